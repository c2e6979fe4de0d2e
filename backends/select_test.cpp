#include "backends/select.h"

#include <gtest/gtest.h>

namespace zeffra::backends {
namespace {

TEST(BackendSelection, MachineFolderErrorIsReported) {
  std::string error;
  EXPECT_EQ(openSimulatedMachine("/nonexistent/zeffra-machine", error), nullptr);
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

  auto demo = openSimulatedMachine(ZEFFRA_SOURCE_DIR "/examples/machines/demo", error);
  ASSERT_NE(demo, nullptr) << error;
  EXPECT_NE(demo->name().find("simulated"), std::string::npos);
}

}  // namespace
}  // namespace zeffra::backends
