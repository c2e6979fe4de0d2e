/*
 * Design fonts become ui::Font values here, and each placing helper sets font, alignment and text
 * before the bounds, so size and place are worked out from the final text. The picture helper
 * loads the large warning image and lets the control size itself only on request. The two
 * BorderIcons helpers give the title-bar sets the dialogs pick from.
 */
#include "dialogs/dialog_kit.h"

#include "dialogs/warning_icon.h"

namespace zeffra::dialog_kit {

ui::Font font(const DesignFont& design) {
  ui::Font f;
  f.name = std::string(design.name);
  // A negative height asks for that character height in pixels, so 11 becomes -11.
  f.height = -design.pixels;
  f.style.bold = design.bold;
  f.style.underline = design.underline;
  f.color = design.color;
  // The charset is always reset to the default here; a caller that needs another charset must set
  // it after this call.
  f.charset = ui::kDefaultCharset;
  return f;
}

void autoLabel(ui::Label& label, int left, int top, std::string_view text, const DesignFont& design,
               ui::Alignment alignment) {
  label.font = font(design);
  label.alignment = alignment;
  label.wordWrap = false;
  // autoSize is switched on before the caption is set, so adjustSize measures the new text rather
  // than the old one.
  label.autoSize = true;
  label.left = 0;
  label.top = 0;
  label.caption = text;
  label.adjustSize();
  // The place is set only after the size is known, so the final left and top are the given ones
  // whatever width the text produced.
  label.left = left;
  label.top = top;
}

void fixedLabel(ui::Label& label, int left, int top, int width, int height, std::string_view text,
                const DesignFont& design, bool wordWrap, ui::Alignment alignment) {
  label.font = font(design);
  label.alignment = alignment;
  label.wordWrap = wordWrap;
  label.autoSize = false;
  label.caption = text;
  label.setBounds(left, top, width, height);
}

void button(ui::Button& button, int left, int top, int width, int height, std::string_view text,
            const DesignFont& design) {
  button.font = font(design);
  // The text colour is forced to the window-text colour, whatever colour the design font names.
  button.font.color = ui::clWindowText;
  button.caption = text;
  button.setBounds(left, top, width, height);
}

void warningPicture(ui::Picture& picture, int left, int top, int width, int height, bool autoSize) {
  picture.picture = warningIconImages().large;
  picture.autoSize = autoSize;
  picture.setBounds(left, top, width, height);
  // adjustSize runs after setBounds, so with autoSize the given width and height give way to the
  // picture's size.
  picture.adjustSize();
}

ui::BorderIcons noTitleBarButtons() { return {false, false, false, false}; }

ui::BorderIcons closeBoxOnly() { return {true, false, false, false}; }

}  // namespace zeffra::dialog_kit
