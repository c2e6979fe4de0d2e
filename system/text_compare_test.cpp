#include "system/text_compare.h"

#include <gtest/gtest.h>

#include "sim/backend/sim_backend.h"

namespace zeffra {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Pairs in the order the system sorts them with the given user locale; each
// is also checked the other way round.
TEST(TextCompare, SortsAsTheSystemDoesForTheLocale) {
  struct Case {
    const char* locale;
    const char* a;
    const char* b;
    int order;  // -1: a first, 0: equal
  };
  const Case cases[] = {
      // Letters without regard to case first, lower case first on a tie.
      {"en-US", "KQ2b", "KQ2C", -1},
      {"en-US", "kq27", "KQ27", -1},
      {"en-US", "KQ27", "KQ27", 0},
      {"en-US", "b", "C", -1},
      // Punctuation and symbols, then digits, then letters.
      {"en-US", "KQ!!", "KQ27", -1},
      {"en-US", "KQ27", "KQAA", -1},
      {"en-US", "KQ~~", "KQ00", -1},
      {"en-US", "KQ ", "KQ0", -1},
      {"en-US", "KQ", "KQ!!", -1},
      // Hyphen and apostrophe weigh only on an otherwise equal text.
      {"en-US", "KQ271B", "KQ27-B", -1},
      {"en-US", "coop", "co-op", -1},
      {"en-US", "its", "it's", -1},
      {"en-US", "KQ27-1A", "KQ27-1B", -1},
      {"en-US", "KQ27-!A", "KQ27-1A", -1},
      // Other punctuation keeps its place before the digits.
      {"en-US", "KQ!Z", "KQ27", -1},
      // Accented letters sort with their base letter in English...
      {"en-US", "KQ2\u00C4", "KQ2Z", -1},
      // ...and after "Z" in Swedish; Danish reads "AA" as its last letter.
      {"sv-SE", "KQ2Z", "KQ2\u00C4", -1},
      {"da-DK", "KQAB", "KQAA", -1},
      {"en-US", "KQAA", "KQAB", -1},
      // A locale the data does not know sorts as the root order.
      {"qq-QQ", "KQ2b", "KQ2C", -1},
      {"", "kq27", "KQ27", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compareText(c.a, c.b, c.locale)), c.order) << c.locale << ": " << c.a << " / " << c.b;
    EXPECT_EQ(sign(compareText(c.b, c.a, c.locale)), -c.order) << c.locale << ": " << c.b << " / " << c.a;
  }
}

// Without a locale named, the order is that of the running machine's user.
TEST(TextCompare, FollowsTheMachinesUserLocale) {
  for (const auto& [locale, order] : {std::pair{"en-US", -1}, std::pair{"da-DK", 1}}) {
    auto m = sim::Machine::fromJson(nlohmann::json{{"windows", {{"userLocale", locale}}}});
    sim::SimBackend backend(*m);
    platform::ScopedBackend installed(backend);
    EXPECT_EQ(sign(compareText("KQAA", "KQAB")), order) << locale;
    EXPECT_EQ(sign(compareText("KQ2b", "KQ2C")), -1) << locale;
  }
}

}  // namespace
}  // namespace zeffra
