/*
 * Converts font heights to point sizes and measures and wraps text. measureText asks the running
 * application's renderer and falls back to a fixed headless metric when there is none. The
 * headless metric splits the text into lines, decodes it one UTF-8 code point at a time and counts
 * East Asian wide characters as two cells. wrapText measures each candidate string through
 * measureText, so it wraps with whichever metric is active.
 */
#include "ui/graphics.h"

#include "ui/application.h"
#include "ui/internal.h"

#include <algorithm>
#include <cstdlib>

namespace zeffra::ui {

namespace {

// Rounds a x b / c to the nearest integer, as the platform's MulDiv does for
// positive values.
int mulDiv(int a, int b, int c) {
  // The product is formed in 64 bits so a x b cannot overflow int before dividing; adding c/2
  // rounds halves up, e.g. mulDiv(11, 72, 96) = (792 + 48) / 96 = 8.
  const long long product = static_cast<long long>(a) * b;
  return static_cast<int>((product + c / 2) / c);
}

// The measuring height ignores the sign and treats 0 as 11, so a font with no height still gets
// non-zero metrics.
int magnitude(int height) {
  const int h = std::abs(height);
  return h == 0 ? 11 : h;
}

}  // namespace

int Font::size() const {
  const int points = mulDiv(std::abs(height), 72, 96);
  // A negative (character) height gives positive points, e.g. -11 gives 8; a positive height gives
  // the points negated.
  return height < 0 ? points : -points;
}

// The sign of points is dropped, so height is never positive: setSize(8) gives (768 + 36) / 72 =
// 11, stored as -11.
void Font::setSize(int points) { height = -mulDiv(std::abs(points), 96, 72); }

// A square image with no pixels; empty() is false for any non-empty name.
Image Image::builtIn(std::string_view name, int size) {
  Image image;
  image.width = size;
  image.height = size;
  image.icon = std::string(name);
  return image;
}

namespace internal {

// "\r\n" counts as one break. The last line is always pushed, even when empty, so "" gives one
// empty line and "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

// Reads the code point starting at pos, which must be inside text, and returns how many bytes it
// used. An invalid lead byte, a truncated sequence or a bad continuation byte yields U+FFFD and
// consumes one byte, so the caller resumes at the next byte. Example: bytes C3 A9 give value 0x03,
// then (0x03 << 6) | 0x29 = 0xE9, and the function returns 2.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  if (first < 0x80) {
    codePoint = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2;
    value = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    value = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    value = first & 0x07;
  } else {
    codePoint = 0xFFFD;  // a stray byte counts as one narrow character
    return 1;
  }
  // The sequence would run past the end of text.
  if (pos + length > text.size()) {
    codePoint = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      codePoint = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  codePoint = value;
  return length;
}

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) ||    // Hangul Jamo
         (c >= 0x2E80 && c <= 0x303E) ||    // CJK radicals, symbols and punctuation
         (c >= 0x3041 && c <= 0x33FF) ||    // kana, CJK compatibility
         (c >= 0x3400 && c <= 0x4DBF) ||    // CJK extension A
         (c >= 0x4E00 && c <= 0x9FFF) ||    // CJK unified ideographs
         (c >= 0xA000 && c <= 0xA4CF) ||    // Yi
         (c >= 0xAC00 && c <= 0xD7A3) ||    // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // CJK compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||    // CJK compatibility forms
         (c >= 0xFF00 && c <= 0xFF60) ||    // full-width forms
         (c >= 0xFFE0 && c <= 0xFFE6) ||    // full-width signs
         (c >= 0x20000 && c <= 0x3FFFD);    // CJK extensions B and later
}

}  // namespace internal

// Example at height -11: charWidth = (605 + 99) / 100 = 7 and lineHeight = (132 + 9) / 10 = 14, so
// "abc\nx" measures 21 wide and 28 high.
TextSize headlessTextSize(const Font& font, std::string_view text) {
  const int h = magnitude(font.height);
  const int charWidth = (h * 55 + 99) / 100;    // ceil(h x 0.55)
  const int lineHeight = (h * 12 + 9) / 10;     // ceil(h x 1.2)
  TextSize size;
  const auto lines = internal::splitLines(text);
  for (const auto& line : lines) {
    int width = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      char32_t c = 0;
      pos += internal::decodeUtf8(line, pos, c);
      width += internal::isWide(c) ? 2 * charWidth : charWidth;
    }
    size.width = std::max(size.width, width);
  }
  // Every line counts, including an empty last one, so empty text is still one line high.
  size.height = static_cast<int>(lines.size()) * lineHeight;
  return size;
}

TextSize measureText(const Font& font, std::string_view text) {
  if (Application* app = application()) return app->renderer().measureText(font, text);
  return headlessTextSize(font, text);
}

// Each source line is split at single spaces, so doubled spaces give empty words. Words are joined
// greedily while the measured width stays within width, and a word that does not fit on a line of
// its own is cut between code points. Every source line yields at least one output line.
std::vector<std::string> wrapText(const Font& font, std::string_view text, int width) {
  std::vector<std::string> result;
  const auto fits = [&](const std::string& s) { return measureText(font, s).width <= width; };
  for (const auto& line : internal::splitLines(text)) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t space = line.find(' ', pos);
      words.push_back(line.substr(pos, space == std::string::npos ? std::string::npos : space - pos));
      if (space == std::string::npos) break;
      pos = space + 1;
    }
    std::string current;
    bool started = false;
    for (const auto& word : words) {
      const std::string candidate = started ? current + " " + word : word;
      if (fits(candidate)) {
        current = candidate;
        started = true;
        continue;
      }
      // The current line is full: emit it and try the word alone on a fresh line.
      if (started) {
        result.push_back(current);
        current.clear();
        started = false;
        if (fits(word)) {
          current = word;
          started = true;
          continue;
        }
      }
      // A word wider than the line: break it between characters.
      std::string piece;
      for (std::size_t i = 0; i < word.size();) {
        char32_t c = 0;
        const std::size_t n = internal::decodeUtf8(word, i, c);
        std::string next = piece + word.substr(i, n);
        // An empty piece always takes the next character, so each output piece holds at least one
        // character even when a single character is wider than width.
        if (!piece.empty() && !fits(next)) {
          result.push_back(piece);
          piece = word.substr(i, n);
        } else {
          piece = std::move(next);
        }
        i += n;
      }
      // The last fragment starts the current line, so the following words can join it.
      current = piece;
      started = true;
    }
    // An empty source line gives an empty output line here.
    result.push_back(current);
  }
  return result;
}

}  // namespace zeffra::ui
