// The updater as a program: run on a copy of a machine folder, as a person
// or an installer would, and read what it left behind.
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("zeffra-program-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    machine_ = folder_ / "machine";
    fs::copy(ZEFFRA_SOURCE_DIR "/examples/machines/demo", machine_, fs::copy_options::recursive);
    // Virtual time: the demo machine runs in real time for a person watching.
    auto file = nlohmann::json::parse(std::ifstream(machine_ / "machine.json"));
    file["clock"] = {{"mode", "virtual"}};
    std::ofstream(machine_ / "machine.json") << file.dump(2);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs a program of the build on the machine; its exit status.
  int run(const std::string& program, const std::string& arguments = "") {
    const std::string command = "ZEFFRA_UI=headless ZEFFRA_MACHINE='" + machine_.string() + "' ZEFFRA_TRACE='" +
                                trace().string() + "' ZEFFRA_ANSWERS= '" + std::string(ZEFFRA_BINARY_DIR) + "/" +
                                program + "' " + arguments + " >'" + (folder_ / "output.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path trace() const { return folder_ / "trace.jsonl"; }
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(trace());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  fs::path folder_;
  fs::path machine_;
};

TEST_F(Program, TemplateBuildSaysItCarriesNoFirmwareAndLeavesAValidMachine) {
  EXPECT_EQ(run("zeffra"), 0);
  const auto trace = lines();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace.back(), (nlohmann::json{{"type", "exit"}, {"code", 0}}));
  bool box = false;
  for (const auto& line : trace) box = box || (line["type"] == "message" && line["text"] == "No F/W in executable !");
  EXPECT_TRUE(box);
  EXPECT_NO_THROW(sim::Machine::load(machine_));
}

// Installers rely on the window-less end of a refused argument; the reason
// goes to standard error and to the trace.
TEST_F(Program, RefusedArgumentEndsWithoutAWindowAndSaysWhy) {
  EXPECT_EQ(run("zeffra", "/X"), 0);
  std::ifstream in(folder_ / "output.txt");
  const std::string output(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(output, "zeffra: unknown argument \"/X\" (not a switch, and no file of that name)\n");
  const auto trace = lines();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], (nlohmann::json{{"type", "error"},
                                      {"text", "unknown argument \"/X\" (not a switch, and no file of that name)"}}));
  EXPECT_EQ(trace[1], (nlohmann::json{{"type", "exit"}, {"code", 0}}));
}

TEST_F(Program, BadMachineFileEndsWithoutTouchingTheFolder) {
  std::ofstream(machine_ / "machine.json") << R"({"windows": {"platfromId": 2}})";
  EXPECT_EQ(run("zeffra"), 1);
  std::ifstream in(folder_ / "output.txt");
  const std::string output(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(output.find("windows.platfromId"), std::string::npos) << output;
  // The trace says why, and ends with the exit line as every run does.
  const auto trace = lines();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0]["type"], "error");
  EXPECT_NE(trace[0]["text"].get<std::string>().find("windows.platfromId"), std::string::npos) << trace[0];
  EXPECT_EQ(trace[1], (nlohmann::json{{"type", "exit"}, {"code", 1}}));
  std::ifstream file(machine_ / "machine.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"({"windows": {"platfromId": 2}})");
}

TEST_F(Program, DemoPackageShowsTheDriveWithItsNewRevision) {
  if (!fs::exists(ZEFFRA_BINARY_DIR "/zeffra-demo")) GTEST_SKIP() << "the demo package is not built";
  EXPECT_EQ(run("zeffra-demo"), 0);
  const auto trace = lines();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back()["type"], "exit");
  bool window = false;
  for (const auto& line : trace) {
    if (line["type"] != "window" || line.value("event", "") != "shown") continue;
    const auto& controls = line["controls"];
    if (!controls.contains("lblOldFW")) continue;
    window = true;
    EXPECT_EQ(controls["lblOldFW"]["text"], "KQ26");
    EXPECT_EQ(controls["lblNewFW"]["text"], "KQ27");
    EXPECT_TRUE(controls["cmdUpdate"]["enabled"].get<bool>());
  }
  EXPECT_TRUE(window);
}

}  // namespace
}  // namespace zeffra
