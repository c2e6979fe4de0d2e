// Code-page conversion through iconv (every system but Windows).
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

std::string toUtf8(std::string_view text, CodePage codePage) {
  if (text.empty()) return {};
  Converter converter(codePage);
  if (!converter.ok()) return asciiOnly(text);
  return converter.convert(text);
}

std::optional<std::string> fromUtf8(std::string_view text, CodePage codePage) {
  iconv_t handle = reinterpret_cast<iconv_t>(-1);
  for (const char* name : iconvNames(codePage)) {
    handle = iconv_open(name, "UTF-8");
    if (handle != reinterpret_cast<iconv_t>(-1)) break;
  }
  if (handle == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::vector<char> input(text.begin(), text.end());
  std::string out(text.size() * 2 + 16, '\0');
  char* in = input.data();
  std::size_t inLeft = input.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  std::size_t result = iconv(handle, &in, &inLeft, &outPtr, &outLeft);
  iconv_close(handle);
  if (result == static_cast<std::size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace zeffra
