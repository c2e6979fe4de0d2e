// The warning picture every dialog of this family shows in its top-left
// corner: a yellow triangle with a black border and a black exclamation
// mark, drawn in a handful of solid colours on a transparent ground. The
// icon carries two images, 32x32 for the dialogs and 16x16 for small places.
#pragma once

#include "ui/graphics.h"

namespace zeffra {

// Colours of the picture (AARRGGBB).
inline constexpr std::uint32_t kIconTransparent = 0x00000000;
inline constexpr std::uint32_t kIconYellow = 0xFFFFFF00;
inline constexpr std::uint32_t kIconBlack = 0xFF000000;

// The picture at `size` x `size` pixels (sizes below 8 are drawn at 8).
ui::Image warningIcon(int size = 32);

struct WarningIcon {
  ui::Image large;  // 32x32
  ui::Image small;  // 16x16
};
const WarningIcon& warningIconImages();

}  // namespace zeffra
