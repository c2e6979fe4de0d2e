// The system's locale-aware, case-sensitive text comparison: the order in
// which CompareStringA sorts two texts with the user's default locale and
// no flags. Drive matching compares identifications and revisions with it,
// so that "KQ2b" sorts before "KQ2C" on every computer, and in the user's
// language where that differs.
//
// Texts are UTF-8 (package texts are converted from their code page
// first). The order, as the system sorts:
//   - letters compare without regard to case first ("KQ2b" < "KQ2C"); only
//     texts that differ in case alone are ordered lower case first
//     ("kq27" < "KQ27");
//   - punctuation and symbols sort before digits, digits before letters
//     ("KQ!!" < "KQ27" < "KQAA");
//   - hyphen and apostrophe count only where the texts are otherwise equal
//     ("word sort": "KQ27-B" sorts after "KQ271B", "coop" before "co-op");
//   - letters follow the locale's alphabet ("Ä" after "Z" in Swedish, "AA"
//     as "Å" after "Z" in Danish).
#pragma once

#include <string>
#include <string_view>

namespace zeffra {

// Negative, zero or positive as a sorts before, with or after b, in the
// order of the running system's user locale (platform::facts().userLocale()).
int compareText(std::string_view a, std::string_view b);

// The same in the order of the given locale ("en-US", "sv-SE"); a locale
// the collation data does not know sorts as the root order, which is
// en-US's.
int compareText(std::string_view a, std::string_view b, const std::string& locale);

}  // namespace zeffra
