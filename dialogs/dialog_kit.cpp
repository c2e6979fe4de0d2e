#include "dialogs/dialog_kit.h"

#include "dialogs/warning_icon.h"

namespace zeffra::dialog_kit {

ui::Font font(const FontSpec& spec) {
  ui::Font f;
  f.name = std::string(spec.name);
  f.height = -spec.pixels;
  f.style.bold = spec.bold;
  f.style.underline = spec.underline;
  f.color = spec.color;
  f.charset = ui::kDefaultCharset;
  return f;
}

void autoLabel(ui::Label& label, int left, int top, std::string_view text, const FontSpec& spec,
               ui::Alignment alignment) {
  label.font = font(spec);
  label.alignment = alignment;
  label.wordWrap = false;
  label.autoSize = true;
  label.left = 0;
  label.top = 0;
  label.caption = text;
  label.adjustSize();
  label.left = left;
  label.top = top;
}

void fixedLabel(ui::Label& label, int left, int top, int width, int height, std::string_view text,
                const FontSpec& spec, bool wordWrap, ui::Alignment alignment) {
  label.font = font(spec);
  label.alignment = alignment;
  label.wordWrap = wordWrap;
  label.autoSize = false;
  label.caption = text;
  label.setBounds(left, top, width, height);
}

void button(ui::Button& button, int left, int top, int width, int height, std::string_view text,
            const FontSpec& spec) {
  button.font = font(spec);
  button.font.color = ui::clWindowText;
  button.caption = text;
  button.setBounds(left, top, width, height);
}

void warningPicture(ui::Picture& picture, int left, int top, int width, int height, bool autoSize) {
  picture.picture = warningIconImages().large;
  picture.autoSize = autoSize;
  picture.setBounds(left, top, width, height);
  picture.adjustSize();
}

ui::BorderIcons noTitleBarButtons() { return {false, false, false, false}; }

ui::BorderIcons closeBoxOnly() { return {true, false, false, false}; }

}  // namespace zeffra::dialog_kit
