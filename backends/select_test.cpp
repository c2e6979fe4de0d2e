/*
 * Tests the backend selection functions against a temporary two-drive machine folder. The fixture
 * writes that folder, runs the drive listing through recordPassThrough to produce a JSON-lines
 * recording, and can read and rewrite that file. The tests then replay it, alter its lines to
 * force mismatches or broken data, and check the names, errors and listings that come back.
 */
#include "backends/select.h"

#include "drive/test_machine.h"
#include "tools/drive_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace zeffra::backends {
namespace {

// A missing folder must give a "cannot read" message; the demo folder in the source tree must open
// as a simulated machine.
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

namespace zeffra::backends {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written into drive D's vendor page; the recording must never contain it.
constexpr const char* kKey = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// A machine folder with a drive whose vendor page carries a key and asks
// for the encrypted bank, and a drive without a page; and the recording
// and listings of one run of the drive listing on it.
class RecordedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name keeps tests apart; removing it first clears what an earlier,
    // aborted run left.
    dir_ = fs::temp_directory_path() /
           ("zeffra-record-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "machine");
    // Drive D gets a vendor page with a key, an encryption field of 1 and one range; drive E has
    // no page and an open tray.
    auto keyed = testing::simDrive("D:", testing::ide(1, 0));
    keyed["vendorPage"] = {{"encryption", 1}, {"ranges", {{{"kind", 1}, {"first", 4608}, {"last", 4863}}}}, {"key", kKey}};
    auto plain = testing::simDrive("E:", testing::ide(1, 1), "HB05");
    plain["vendorPage"] = false;
    plain["state"] = {{"tray", "open"}};
    // The name here reappears as `simulated machine "two drives"` in backend names and in the
    // recording's header line.
    std::ofstream(dir_ / "machine" / "machine.json") << json{{"name", "two drives"}, {"drives", {keyed, plain}}}.dump();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string recording() const { return (dir_ / "recording.jsonl").string(); }

  // The listing through `backend`; `then` runs with it still installed.
  static json list(platform::Backend& backend, const std::function<void(AtapiDevice&)>& then = {}) {
    // The listing and `then` both run while `installed` lives, so every call goes through
    // `backend`.
    platform::ScopedBackend installed(backend);
    AtapiDevice device;
    auto listing = tools::listDrives(device);
    if (then) then(device);
    return listing;
  }

  // The backend, and the recorder in it, is destroyed when this returns, before lines() reads the
  // file.
  json record(const std::function<void(AtapiDevice&)>& then = {}) {
    std::string error;
    auto backend = recordPassThrough(openSimulatedMachine((dir_ / "machine").string(), error), recording(), error);
    EXPECT_NE(backend, nullptr) << error;
    EXPECT_EQ(backend->name(), "simulated machine \"two drives\"");
    return list(*backend, then);
  }

  // One JSON object per line; a line that does not parse makes json::parse throw.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::ifstream in(recording());
    for (std::string text; std::getline(in, text);) out.push_back(json::parse(text));
    return out;
  }
  // Reads every line, lets `change` edit them, then truncates the file and writes each back on its
  // own line.
  void rewrite(const std::function<void(std::vector<json>&)>& change) const {
    auto all = lines();
    change(all);
    std::ofstream out(recording(), std::ios::trunc);
    for (const auto& l : all) out << l.dump() << '\n';
  }

  fs::path dir_;
};

// The environment: a replay before a machine folder, a recording around
// either; a file that cannot be read or written stops the start.
TEST_F(RecordedRun, TheEnvironmentChoosesTheMachineAndTheRecording) {
  const auto machine = (dir_ / "machine").string();
  struct Case {
    const char* replay;
    const char* folder;
    std::string record;
    const char* nameOrError;
  };
  const Case cases[] = {
      {"", machine.c_str(), "", "simulated machine \"two drives\""},
      {"", machine.c_str(), recording(), "simulated machine \"two drives\""},
      {"", machine.c_str(), (dir_ / "no-such-folder" / "r.jsonl").string(), "cannot write the recording"},
      {(dir_ / "missing.jsonl").c_str(), machine.c_str(), "", "cannot read the recording"},
      {"", "", "", "this Linux machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameOrError);
    // Overwriting all three each time keeps one case's settings from reaching the next; an empty
    // value counts as unset.
    setenv("ZEFFRA_REPLAY", c.replay, 1);
    setenv("ZEFFRA_MACHINE", c.folder, 1);
    setenv("ZEFFRA_RECORD", c.record.c_str(), 1);
    std::string error;
    auto backend = openBackend(error);
    const std::string said = backend ? backend->name() : error;
    EXPECT_NE(said.find(c.nameOrError), std::string::npos) << said;
  }
  unsetenv("ZEFFRA_REPLAY");
  unsetenv("ZEFFRA_MACHINE");
  unsetenv("ZEFFRA_RECORD");
  // Only the second case records into an existing folder, so the file can exist only if that
  // recorder created it.
  EXPECT_TRUE(fs::exists(recording())) << "the recording was started";
}

TEST_F(RecordedRun, AReplayGivesTheSameListingWithoutTheKey) {
  const auto recorded = record();
  ASSERT_EQ(recorded["drives"].size(), 2u);
  const auto all = lines();
  // The header line must come first and be followed by more than ten calls.
  ASSERT_GT(all.size(), 10u);
  EXPECT_EQ(all[0]["op"], "recording");
  EXPECT_EQ(all[0]["machine"], "simulated machine \"two drives\"");
  std::set<std::string> ops;
  int keyLeftOut = 0;
  for (const auto& l : all) {
    ops.insert(l["op"].get<std::string>());
    if (l.value("keyLeftOut", false)) ++keyLeftOut;
  }
  EXPECT_EQ(ops, (std::set<std::string>{"recording", "driveRoots", "driveType", "open", "close", "getAddress",
                                        "passThrough", "storageProperty"}));
  // At least one line must say a vendor key was left out, proving drive D's page passed through
  // the recorder.
  EXPECT_GE(keyLeftOut, 1) << "the keyed drive's page went through";
  std::ifstream in(recording());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string spaced;
  // The key's 32 hex digits as 16 two-digit groups joined by single spaces, looked for anywhere in
  // the file.
  for (std::size_t i = 0; i < 32; i += 2) spaced += (i ? " " : "") + std::string(kKey + i, 2);
  EXPECT_EQ(text.find(spaced), std::string::npos) << "the key is written";
  EXPECT_NE(text.find("\"sense\":"), std::string::npos);
  EXPECT_NE(text.find("\"seconds\":"), std::string::npos);

  std::string error;
  auto replay = openReplay(recording(), error);
  ASSERT_NE(replay, nullptr) << error;
  EXPECT_EQ(replay->name(), "simulated machine \"two drives\"");
  auto replayed = list(*replay);
  // The key bytes are zeros in the replay; the listing does not show them.
  EXPECT_EQ(replayed, recorded);
  EXPECT_TRUE(backendRanTrue(*replay, error)) << error;
}

// Once the keyed page has been read, a 16-byte WRITE BUFFER (opcode 3Bh) filled with A7h must be
// recorded without its data, with only its length kept.
TEST_F(RecordedRun, EncipheredDataIsLeftOutAfterAKeyedPage) {
  record([](AtapiDevice& device) {
    ASSERT_TRUE(device.SelectDrive(0));
    ASSERT_TRUE(device.VendorInquiry());
    std::fill_n(device.WriteBuffer(), 16, std::uint8_t{0xA7});
    device.WriteBufferData(0x05, 0x01, 0x00, 16, 0);
  });
  const auto all = lines();
  // The device may close after the write, so the write is either the last line or the one before
  // it.
  const auto& write = all.back().at("op") == "close" ? all[all.size() - 2] : all.back();
  ASSERT_EQ(write["cdb"].get<std::string>().rfind("3B 05 01", 0), 0u) << write;
  EXPECT_TRUE(write["dataOut"].is_null());
  EXPECT_EQ(write["dataLeftOut"], true);
  EXPECT_EQ(write["length"], 16);
}

TEST_F(RecordedRun, AReplayFailsOnTheFirstCallThatDiffers) {
  const auto recorded = record();
  std::string error;
  struct Case {
    const char* name;
    std::function<void(std::vector<json>&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"another command",
       [](std::vector<json>& all) {
         for (auto& l : all) {
           // The first INQUIRY is changed into one that asks for a vital product page, so its CDB
           // no longer matches.
           if (l["op"] == "passThrough" && l["cdb"].get<std::string>().rfind("12 ", 0) == 0) {
             l["cdb"] = "12 01 80 00 FF 00";
             return;
           }
         }
       },
       "differs from line"},
      {"another drive opened",
       [](std::vector<json>& all) {
         for (auto& l : all) {
           if (l["op"] == "open") {
             l["root"] = "F:\\";
             return;
           }
         }
       },
       "differs from line"},
      {"a recording that ends early", [](std::vector<json>& all) { all.resize(all.size() / 2); }, "ends before"},
      {"calls left over", [](std::vector<json>& all) { all.push_back(all.back()); }, "were not made"},
  };
  // Each case starts from this unaltered copy, so changes never stack.
  const auto original = lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite([&](std::vector<json>& all) {
      all = original;
      c.change(all);
    });
    auto replay = openReplay(recording(), error);
    ASSERT_NE(replay, nullptr) << error;
    ::testing::internal::CaptureStderr();
    // Anything the failing replay writes to stderr is captured and dropped.
    const auto replayed = list(*replay);
    ::testing::internal::GetCapturedStderr();
    // Each case must fail at the end of the run with its own message.
    EXPECT_FALSE(backendRanTrue(*replay, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(RecordedRun, ABrokenRecordingIsRefusedOrAnsweredSafely) {
  record();
  std::string error;
  // A missing file and a file whose second line is not JSON are both refused when the replay is
  // opened.
  EXPECT_EQ(openReplay((dir_ / "missing.jsonl").string(), error), nullptr);
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  std::ofstream(dir_ / "bad.jsonl") << "{\"op\":\"recording\"}\nnot json\n";
  EXPECT_EQ(openReplay((dir_ / "bad.jsonl").string(), error), nullptr);
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;

  // Answers longer than the request, broken hex, wrong types: cut, zeros, failures.
  rewrite([](std::vector<json>& all) {
    for (auto& l : all) {
      if (l["op"] != "passThrough" || !l.contains("dataIn")) continue;
      // INQUIRY answers become far longer than requested; the other answers get unreadable hex and
      // a number as their sense.
      if (l["cdb"].get<std::string>().rfind("12 ", 0) == 0) {
        l["bytes"] = 100000;
        l["dataIn"] = std::string(200000, 'F');
      } else {
        l["dataIn"] = "zz";
        l["sense"] = 7;
      }
    }
  });
  auto replay = openReplay(recording(), error);
  ASSERT_NE(replay, nullptr) << error;
  const auto replayed = list(*replay);
  // Those answers are cut, zeroed or failed, yet the listing still finds both drives.
  EXPECT_EQ(replayed["drives"].size(), 2u);
}

}  // namespace
}  // namespace zeffra::backends
