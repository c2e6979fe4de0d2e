// Code-page conversion through the system's own tables (Windows): the
// package's code pages are Windows code pages 1252, 950 and 932.
#include "package/codepage.h"

#include <windows.h>

#include <string>

namespace zeffra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

UINT windowsCodePage(CodePage codePage) {
  switch (codePage) {
    case CodePage::Big5:
      return 950;
    case CodePage::ShiftJis:
      return 932;
    case CodePage::Windows1252:
      break;
  }
  return 1252;
}

// What the system gives for a byte its code page leaves undefined: the
// replacement character, a C1 control (Windows-1252's 81h, 8Dh, 8Fh, 90h,
// 9Dh) or a private-use character (the code pages' user-defined areas).
// None of them is text a package carries.
bool undefinedThere(wchar_t c) {
  return c == 0xFFFD || (c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF);
}

std::string utf8Of(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::string toUtf8(std::string_view text, CodePage codePage) {
  const UINT cp = windowsCodePage(codePage);
  std::string out;
  // One character at a time (a lead byte takes its trail byte along), so a
  // byte sequence the code page does not know becomes U+FFFD and the
  // conversion goes on with the next byte, as elsewhere.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const int width = (IsDBCSLeadByteEx(cp, byte) && i + 1 < text.size()) ? 2 : 1;
    wchar_t wide[2];
    const int got = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text.data() + i, width, wide, 2);
    if (got <= 0 || (got == 1 && undefinedThere(wide[0]))) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    out += utf8Of(wide, got);
    i += static_cast<std::size_t>(width);
  }
  return out;
}

std::optional<std::string> fromUtf8(std::string_view text, CodePage codePage) {
  if (text.empty()) return std::string();
  if (text.size() > 0x3FFFFFFF) return std::nullopt;
  const int inLength = static_cast<int>(text.size());
  const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), inLength, nullptr, 0);
  if (wideLength <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), inLength, wide.data(), wideLength);
  const UINT cp = windowsCodePage(codePage);
  // No best-fit mapping: a character without its own place in the code page
  // is refused, never replaced by a look-alike.
  BOOL usedDefault = FALSE;
  const int size = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, nullptr, 0, nullptr,
                                       &usedDefault);
  if (size <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), wideLength, out.data(), size, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

}  // namespace zeffra
