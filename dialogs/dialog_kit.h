// Small helpers the dialog forms share while they lay themselves out: the
// design fonts, placing a control, the warning picture and the top-most
// show handler. Internal to the dialogs.
#pragma once

#include <string_view>

#include "ui/form.h"

namespace zeffra::dialog_kit {

struct DesignFont {
  std::string_view name = "Tahoma";
  int pixels = 11;  // character height
  bool bold = false;
  bool underline = false;
  ui::Color color = ui::clBlack;
};

ui::Font font(const DesignFont& design);

// A label that sizes itself to its text: font and text first, then the
// place, so a right-aligned label keeps its designed left edge as the
// place of its text.
void autoLabel(ui::Label& label, int left, int top, std::string_view text, const DesignFont& design,
               ui::Alignment alignment = ui::Alignment::Left);
// A label of fixed size, word-wrapped or not.
void fixedLabel(ui::Label& label, int left, int top, int width, int height, std::string_view text,
                const DesignFont& design, bool wordWrap, ui::Alignment alignment = ui::Alignment::Left);

void button(ui::Button& button, int left, int top, int width, int height, std::string_view text,
            const DesignFont& design);

// The warning picture (32x32) in a picture control; `autoSize` makes the
// control as large as the picture.
void warningPicture(ui::Picture& picture, int left, int top, int width, int height, bool autoSize = false);

// No minimize, maximize or close box, no system menu.
ui::BorderIcons noTitleBarButtons();
// The close box only.
ui::BorderIcons closeBoxOnly();

}  // namespace zeffra::dialog_kit
