// How the Qt renderer turns the form library's fonts, colours and images into
// Qt's: font names of the model are kept as the first choice and backed by
// installed families (DejaVu Sans for Latin text, Noto Sans CJK for the
// Japanese and Chinese character sets and fonts), colours are 00BBGGRR or a
// system colour index resolved to the classic desktop scheme, and built-in
// icons are drawn with plain shapes.
#pragma once

#include "ui/graphics.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include <string_view>

namespace zeffra::ui::qt {

// Installed families the model's fonts map to.
inline constexpr std::string_view kLatinFamily = "DejaVu Sans";
inline constexpr std::string_view kJapaneseFamily = "Noto Sans CJK JP";
inline constexpr std::string_view kChineseFamily = "Noto Sans CJK TC";
// Fixed-pitch fonts (the drive list's "Courier New") keep their columns.
inline constexpr std::string_view kMonospaceFamily = "DejaVu Sans Mono";

// The installed family that stands in for `font` (one of the four above).
QString substituteFamily(const Font& font);
// The Qt font: the model's name first, then the substitute; a negative
// height is the character height in pixels, a positive one the cell height.
// Latin text is set semi-condensed, near the width of the desktop's dialog
// fonts.
QFont qtFont(const Font& font);
// A colour of the model; system colours resolve to the classic scheme.
QColor qtColor(Color color);
// An image of the model at its own size: the ARGB pixels, or the built-in
// icon drawn at width x height (a null image when it is empty).
QImage qtImage(const Image& image);
// A built-in icon ("warning", "error", ...) drawn at `size` pixels; unknown
// names give a grey square outline.
QImage builtInIcon(std::string_view name, int size);

inline QString qtText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace zeffra::ui::qt
