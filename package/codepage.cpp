/*
 * A plain switch: 1 and 2 pick the double-byte pages; every other number, negatives included, gets
 * Windows-1252.
 */
#include "package/codepage.h"

namespace zeffra {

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

}  // namespace zeffra
