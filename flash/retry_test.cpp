#include "flash/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace zeffra {
namespace {

// An attempt that fails until its call number reaches succeedAt (0: never).
struct Case {
  int tries;
  int succeedAt;
  bool result;
  int calls;
};

TEST(TryUpTo, StopsAtTheFirstSuccessAndNeverPassesTheBound) {
  const Case cases[] = {
      {3, 1, true, 1},   // good at once: no second command
      {3, 3, true, 3},   // the last permitted try succeeds
      {3, 4, false, 3},  // would have succeeded one try too late
      {3, 0, false, 3},
      {0, 1, false, 0},  // a bound of 0 sends nothing
  };
  for (const Case& c : cases) {
    std::vector<int> numbers;
    const bool ok = tryUpTo(c.tries, [&](int number) {
      numbers.push_back(number);
      return number == c.succeedAt;
    });
    EXPECT_EQ(ok, c.result) << c.tries << " tries, good at " << c.succeedAt;
    ASSERT_EQ(static_cast<int>(numbers.size()), c.calls);
    for (int i = 0; i < c.calls; ++i) EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i + 1);
  }
}

TEST(TryUpTo, TakesAnAttemptWithoutItsNumber) {
  int calls = 0;
  EXPECT_FALSE(tryUpTo(kTransferAttempts, [&] { return ++calls > 5; }));
  EXPECT_EQ(calls, kTransferAttempts);
}

}  // namespace
}  // namespace zeffra
