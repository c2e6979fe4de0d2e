// Colours, fonts, images and text measurement of the form library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {

// A colour as 00BBGGRR, or a system colour (high byte FFh, low byte the
// system colour index) that the renderer resolves.
using Color = std::uint32_t;

inline constexpr Color clBlack = 0x000000;
inline constexpr Color clMaroon = 0x000080;
inline constexpr Color clGreen = 0x008000;
inline constexpr Color clOlive = 0x008080;
inline constexpr Color clNavy = 0x800000;
inline constexpr Color clPurple = 0x800080;
inline constexpr Color clTeal = 0x808000;
inline constexpr Color clGray = 0x808080;
inline constexpr Color clSilver = 0xC0C0C0;
inline constexpr Color clRed = 0x0000FF;
inline constexpr Color clLime = 0x00FF00;
inline constexpr Color clYellow = 0x00FFFF;
inline constexpr Color clBlue = 0xFF0000;
inline constexpr Color clWhite = 0xFFFFFF;

inline constexpr Color kSystemColor = 0xFF000000;
inline constexpr Color clWindow = kSystemColor | 5;
inline constexpr Color clWindowText = kSystemColor | 8;
inline constexpr Color clHighlight = kSystemColor | 13;
inline constexpr Color clBtnFace = kSystemColor | 15;
inline constexpr Color clBtnText = kSystemColor | 18;
inline constexpr Color cl3DLight = kSystemColor | 22;
inline constexpr Color clHotLight = kSystemColor | 26;

// Character sets of a font.
inline constexpr int kAnsiCharset = 0;
inline constexpr int kDefaultCharset = 1;
inline constexpr int kShiftJisCharset = 128;
inline constexpr int kChineseBig5Charset = 136;

struct FontStyle {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  bool operator==(const FontStyle&) const = default;
};

struct Font {
  std::string name = "MS Sans Serif";
  // Character height in pixels; negative as the form files give it (-11 is an
  // 11-pixel character). Measurement uses the magnitude.
  int height = -11;
  FontStyle style;
  Color color = clWindowText;
  int charset = kDefaultCharset;

  // Size in points at 96 pixels per inch, and the setter that turns points
  // into a (negative) height: size 8 is height -11.
  int size() const;
  void setSize(int points);

  bool operator==(const Font&) const = default;
};

// An image: a pixel buffer, or a built-in icon that the renderer draws.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // AARRGGBB, row by row, width x height
  std::string icon;                   // name of a built-in icon, or empty

  bool empty() const { return icon.empty() && pixels.empty(); }
  static Image builtIn(std::string_view name, int size = 32);
  bool operator==(const Image&) const = default;
};

// Built-in icons.
inline constexpr std::string_view kIconWarning = "warning";          // yellow triangle, black "!"
inline constexpr std::string_view kIconError = "error";              // red circle, white cross
inline constexpr std::string_view kIconInformation = "information";  // blue "i"
inline constexpr std::string_view kIconQuestion = "question";        // blue "?"
inline constexpr std::string_view kIconCheck = "check";              // green tick
inline constexpr std::string_view kIconCross = "cross";              // red cross

struct TextSize {
  int width = 0;
  int height = 0;
  bool operator==(const TextSize&) const = default;
};

// The size of `text` in `font`, measured by the application's renderer (the
// headless metric when no application runs). Lines end at "\n", "\r\n" or
// "\r".
TextSize measureText(const Font& font, std::string_view text);

// The headless metric, the same on every machine: each character is
// ceil(|height| x 0.55) pixels wide, East Asian wide and full-width
// characters twice that; a line is ceil(|height| x 1.2) pixels high. A
// height of 0 counts as 11.
TextSize headlessTextSize(const Font& font, std::string_view text);

// Breaks `text` into lines no wider than `width` (at spaces where possible),
// as a word-wrapped label shows it. Existing line breaks are kept.
std::vector<std::string> wrapText(const Font& font, std::string_view text, int width);

}  // namespace zeffra::ui
