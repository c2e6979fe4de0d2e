#include "package/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace zeffra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// iconv names, preferred first. The Windows variants come first because the
// tools that write package texts use them; the plain names are the fallback
// for an iconv that lacks them.
std::vector<const char*> iconvNames(CodePage codePage) {
  switch (codePage) {
    case CodePage::Big5:
      return {"CP950", "BIG5"};
    case CodePage::ShiftJis:
      return {"CP932", "WINDOWS-31J", "SHIFT_JIS"};
    case CodePage::Windows1252:
      break;
  }
  return {"CP1252", "WINDOWS-1252"};
}

class Converter {
 public:
  explicit Converter(CodePage codePage) {
    for (const char* name : iconvNames(codePage)) {
      handle_ = iconv_open("UTF-8", name);
      if (handle_ != invalid()) break;
    }
  }
  ~Converter() {
    if (handle_ != invalid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return handle_ != invalid(); }

  std::string convert(std::string_view text) {
    std::string out;
    std::vector<char> input(text.begin(), text.end());
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[256];
    while (inLeft > 0) {
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      std::size_t result = iconv(handle_, &in, &inLeft, &outPtr, &outLeft);
      out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
      if (result != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      // EILSEQ (invalid sequence) or EINVAL (sequence cut off at the end):
      // mark it and go on with the next byte.
      out.append(kReplacement);
      ++in;
      --inLeft;
      iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    }
    return out;
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
  iconv_t handle_ = invalid();
};

// Without a converter only plain ASCII can be trusted.
std::string asciiOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

}  // namespace

CodePage codePageForLanguage(int language) {
  switch (language) {
    case 1:
      return CodePage::Big5;
    case 2:
      return CodePage::ShiftJis;
    default:
      return CodePage::Windows1252;
  }
}

std::string toUtf8(std::string_view text, CodePage codePage) {
  if (text.empty()) return {};
  Converter converter(codePage);
  if (!converter.ok()) return asciiOnly(text);
  return converter.convert(text);
}

}  // namespace zeffra
