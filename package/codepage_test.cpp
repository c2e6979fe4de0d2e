/*
 * Checks how codePageForLanguage chooses a code page, and how toUtf8 converts through the
 * platform's converter, iconv or the Windows tables. Both valid text and damaged byte sequences
 * are covered, so the two converters are held to the same output.
 */
#include "package/codepage.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

// The three UTF-8 bytes that toUtf8 emits for each byte sequence it cannot convert.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(CodePage, LanguageSelectsTheCodePage) {
  EXPECT_EQ(codePageForLanguage(1), CodePage::Big5);
  EXPECT_EQ(codePageForLanguage(2), CodePage::ShiftJis);
  EXPECT_EQ(codePageForLanguage(0), CodePage::Windows1252);
  EXPECT_EQ(codePageForLanguage(3), CodePage::Windows1252);
  EXPECT_EQ(codePageForLanguage(-1), CodePage::Windows1252);
}

TEST(CodePage, ConvertsToUtf8) {
  struct Case {
    const char* name;
    CodePage codePage;
    std::string raw;
    std::string utf8;
  };
  // The empty case checks that no input gives no output, not a replacement character.
  const Case cases[] = {
      {"Big5 title", CodePage::Big5, "\xA5\xFA\xBA\xD0\xBE\xF7 QX-3N4TR",
       "\xE5\x85\x89\xE7\xA2\x9F\xE6\xA9\x9F QX-3N4TR"},
      {"Shift-JIS title", CodePage::ShiftJis, "\x83\x68\x83\x89\x83\x43\x83\x75 Ver 1.00",
       "\xE3\x83\x89\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\x96 Ver 1.00"},
      // Half-width katakana are single bytes.
      {"Shift-JIS half-width", CodePage::ShiftJis, "\xB1", "\xEF\xBD\xB1"},
      // Windows' Japanese code page keeps the ASCII backslash and tilde.
      {"Shift-JIS ASCII", CodePage::ShiftJis, "C:\\A~B", "C:\\A~B"},
      {"Windows-1252", CodePage::Windows1252, "\x80 5 \xE9t\xE9", "\xE2\x82\xAC 5 \xC3\xA9t\xC3\xA9"},
      {"empty", CodePage::Big5, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf8(c.raw, c.codePage), c.utf8) << c.name;
}

// A bad sequence costs one U+FFFD and conversion resumes at the very next byte. In the bad-trail
// case the lead byte alone is replaced, and the newline and "C" after it come through as
// themselves. A lead byte cut off at the end also gives one replacement.
TEST(CodePage, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    CodePage codePage;
    std::string raw;
    std::string utf8;
  };
  const Case cases[] = {
      {"Big5 lead byte at the end", CodePage::Big5, "AB\xA5", "AB" + kBad},
      {"Big5 bad trail byte", CodePage::Big5, "\xA5\x0A" "C", kBad + "\nC"},
      {"Shift-JIS lead byte at the end", CodePage::ShiftJis, "x\x83", "x" + kBad},
      {"Windows-1252 undefined byte", CodePage::Windows1252, "a\x81z", "a" + kBad + "z"},
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf8(c.raw, c.codePage), c.utf8) << c.name;
}

}  // namespace
}  // namespace zeffra
