// The package's single-byte code pages and their conversion to UTF-8.
//
// Texts inside a package are in the code page of the package's language:
// Big5 for Traditional Chinese, Shift-JIS for Japanese and Windows-1252 for
// everything else. They are converted to UTF-8 once, where they are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeffra {

enum class CodePage {
  Windows1252,
  Big5,      // the Windows variant (code page 950)
  ShiftJis,  // the Windows variant (code page 932): 5Ch is "\", 7Eh is "~"
};

// Code page of a language value (option position 1): 1 Big5, 2 Shift-JIS,
// anything else Windows-1252.
CodePage codePageForLanguage(int language);

// Converts package text to UTF-8. A byte sequence that is not valid in the
// code page becomes U+FFFD and the conversion goes on after it, so a damaged
// text still shows everything around the damage. Conversion stops at nothing:
// the caller passes the text without its NUL.
std::string toUtf8(std::string_view text, CodePage codePage);

// Converts UTF-8 text to the code page; none when a character has no place
// in it (or the text is not UTF-8).
std::optional<std::string> fromUtf8(std::string_view text, CodePage codePage);

}  // namespace zeffra
