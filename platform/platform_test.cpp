/*
 * Unit tests for SID parsing, for the message pump's rule of running only on the installing
 * thread, and for the trace writer's one-JSON-object-per-line output.
 */
#include "platform/platform.h"
#include "platform/pump.h"
#include "platform/trace.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zeffra::platform {
namespace {

TEST(Sid, ParsesAndPrintsAndRejectsGarbage) {
  auto admins = Sid::parse("S-1-5-32-544");
  ASSERT_TRUE(admins);
  EXPECT_EQ(admins->authority, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(admins->subAuthorities, (std::vector<std::uint32_t>{32, 544}));
  EXPECT_EQ(admins->toString(), "S-1-5-32-544");
  // Each string is expected to fail parsing, among them an empty one, a trailing dash, an empty
  // field and a sub-authority above 32 bits.
  for (const char* bad : {"", "S-1", "S-2-5", "S-1-5-", "X-1-5-32", "S-1-5-32-99999999999", "S-1-5--3"}) {
    EXPECT_FALSE(Sid::parse(bad)) << bad;
  }
}

TEST(MessagePump, RunsOnlyOnTheUserInterfaceThread) {
  int pumped = 0;
  setMessagePump([&] { ++pumped; });
  processMessages();
  EXPECT_TRUE(onUserInterfaceThread());
  // processMessages on another thread must not run the pump, so pumped stays at 1 after the join.
  std::thread other([] {
    EXPECT_FALSE(onUserInterfaceThread());
    processMessages();
  });
  other.join();
  EXPECT_EQ(pumped, 1);
  // Clearing the pump also forgets the user-interface thread, so the next processMessages does
  // nothing.
  setMessagePump({});
  processMessages();
  EXPECT_EQ(pumped, 1);
}

TEST(Trace, AppendsOneJsonObjectPerLine) {
  // The process id in the name keeps concurrent test runs from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("zeffra-trace-test.jsonl." + std::to_string(::getpid()));
  std::filesystem::remove(file);
  ASSERT_TRUE(trace::open(file.string()));
  // A byte that is not valid UTF-8; the test only requires that each line still parses back as
  // JSON.
  trace::write({{"type", "message"}, {"caption", "Error"}, {"text", "bad \xff byte"}});
  trace::write({{"type", "exit"}, {"code", 0}});
  trace::close();
  std::ifstream in(file);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["caption"], "Error");
  EXPECT_EQ(lines[1], (nlohmann::json{{"type", "exit"}, {"code", 0}}));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace zeffra::platform
