// The text order on Windows: the system's own collation (CompareStringEx
// without flags), which is the order the comparison stands for, word sort
// included.
#include "system/text_compare.h"

#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace zeffra {
namespace {

std::wstring wide(std::string_view text) {
  if (text.empty() || text.size() > 0x3FFFFFFF) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

int compareText(std::string_view a, std::string_view b, const std::string& locale) {
  const std::wstring wa = wide(a);
  const std::wstring wb = wide(b);
  const std::wstring name = wide(locale);
  int result = CompareStringEx(name.c_str(), 0, wa.data(), static_cast<int>(wa.size()), wb.data(),
                               static_cast<int>(wb.size()), nullptr, nullptr, 0);
  // A locale the system does not know sorts as en-US.
  if (result == 0) {
    result = CompareStringEx(L"en-US", 0, wa.data(), static_cast<int>(wa.size()), wb.data(),
                             static_cast<int>(wb.size()), nullptr, nullptr, 0);
  }
  if (result == 0) return sign(a.compare(b));  // no collation at all
  return result - CSTR_EQUAL;
}

int compareText(std::string_view a, std::string_view b) {
  return compareText(a, b, platform::facts().userLocale());
}

}  // namespace zeffra
