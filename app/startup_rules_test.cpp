/*
 * Checks the battery rule against each kind of power status and the starting exit code of editions
 * 0 to 10, using a table and a loop.
 */
#include "app/startup_rules.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

TEST(StartupRules, BatteryRefusesOnlyOffTheMainsWithExactlyLowOrCritical) {
  struct Case {
    std::optional<platform::PowerStatus> status;
    bool refuses;
  } cases[] = {
      {platform::PowerStatus{0, 2, 10}, true},   {platform::PowerStatus{0, 4, 2}, true},
      {platform::PowerStatus{1, 4, 2}, false},   // on AC, even critical
      {platform::PowerStatus{0, 1, 90}, false},  // high
      {platform::PowerStatus{0, 8, 50}, false},  // charging
      {platform::PowerStatus{0, 10, 20}, false}, // low and charging
      {platform::PowerStatus{255, 2, 10}, false},
      {std::nullopt, false},
  };
  // A failing case is named by its line status and battery flag, or by "none" for a failed query.
  for (const auto& c : cases) {
    EXPECT_EQ(batteryRefuses(c.status), c.refuses)
        << (c.status ? std::to_string(c.status->acLineStatus) + "/" + std::to_string(c.status->batteryFlag) : "none");
  }
}

TEST(StartupRules, InstallerEditionsStartWithFailure) {
  // Only 8 and 10 expect 259, so edition 9 between them stays at 0.
  for (int edition = 0; edition <= 10; ++edition) {
    EXPECT_EQ(initialExitCode(edition), edition == 8 || edition == 10 ? 259 : 0) << edition;
  }
}

}  // namespace
}  // namespace zeffra
