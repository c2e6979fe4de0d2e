#include "app/main_window.h"

#include "platform/sim/sim_backend.h"
#include "platform/trace.h"
#include "ui/application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

// The start-up on a simulated machine with a package built in memory from
// the executable's template.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto own = ownPackage();
    bytes_.assign(own.bytes().begin(), own.bytes().end());
    platform::trace::captureInMemory(true);
    platform::trace::clearCaptured();
  }
  void TearDown() override {
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  PackageDescriptor package() { return *PackageDescriptor::over(bytes_); }

  void usePackage(int edition, const char* optionDigits) {
    package().setEditionCode(static_cast<std::int8_t>(edition));
    package().setOptionDigits(optionDigits);
  }

  // Gives the package one image of 128 KiB at the start of the image area.
  void giveImage() {
    std::vector<std::uint8_t> image(128 * 1024, 0x5A);
    ASSERT_TRUE(package().replaceImage(image));
    std::string digits(package().optionDigits());
    digits[9] = '1';
    package().setOptionDigits(digits);
  }

  void useMachine(const char* json) {
    installed_.reset();
    backend_.reset();
    machine_ = sim::Machine::fromJson(nlohmann::json::parse(json));
    backend_ = std::make_unique<platform::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
  }

  // Runs the program's start-up and loop; returns the exit code.
  int run(std::vector<std::string> arguments = {}) {
    if (!machine_) useMachine("{}");
    ui::Application app;
    app.initialize();
    auto& main = app.createForm<TZeffraMain>(package(), arguments);
    stopped_ = main.stopped();
    app.run();
    return main.exitCode;
  }

  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == "message") out.push_back(line);
    }
    return out;
  }

  std::string file(std::size_t size) {
    const auto path = fs::temp_directory_path() / "zeffra-startup-fw.bin";
    std::vector<char> bytes(size, 1);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<platform::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
  bool stopped_ = false;
};

constexpr const char* kExample = "001001001100110110100000000211";

TEST_F(Startup, TemplatePackageHasNoFirmware) {
  struct Case {
    int edition;
    const char* digits;
    int exitCode;
    const char* text;
  } cases[] = {
      {0, "001001001000110110100000000211", 0, "No F/W in executable !"},
      {8, "001001001000110110100000000211", 259, "No F/W in executable !"},
      {0, "101001001000110110100000000211", 0, "執行檔並無韌體檔案存在 !"},
      {0, "201001001000110110100000000211", 0, "EXE FILEにファムウェアが見つかりません。"},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(c.edition, c.digits);
    EXPECT_EQ(run(), c.exitCode) << c.edition;
    const auto boxes = messages();
    ASSERT_EQ(boxes.size(), 1u) << c.edition;
    EXPECT_EQ(boxes[0]["caption"], "Error");
    EXPECT_EQ(boxes[0]["text"], c.text);
    EXPECT_TRUE(stopped_);
  }
}

TEST_F(Startup, CommandLineEndingsShowNoBox) {
  const std::string wrongSize = file(1000000);
  const std::vector<std::vector<std::string>> cases = {{"/?"}, {"/whatever"}, {wrongSize}};
  for (const auto& arguments : cases) {
    SetUp();
    usePackage(0, kExample);
    EXPECT_EQ(run(arguments), 0) << arguments[0];
    EXPECT_TRUE(messages().empty()) << arguments[0];
    EXPECT_TRUE(stopped_);
  }
  fs::remove(wrongSize);
}

TEST_F(Startup, HelpBoxInTheInstallerEdition) {
  usePackage(10, kExample);
  EXPECT_EQ(run({"/?"}), 259);
  const auto boxes = messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], "Help");
}

TEST_F(Startup, BatteryCheck) {
  struct Case {
    const char* power;
    bool option19;
    bool refused;
  } cases[] = {
      {R"({"power": {"acLineStatus": 0, "batteryFlag": 2}})", true, true},
      {R"({"power": {"acLineStatus": 0, "batteryFlag": 4}})", true, true},
      {R"({"power": {"acLineStatus": 1, "batteryFlag": 4}})", true, false},
      {R"({"power": {"acLineStatus": 0, "batteryFlag": 10}})", true, false},
      {R"({"power": {"acLineStatus": 0, "batteryFlag": 2}})", false, false},
      {R"({"power": {"queryWorks": false}})", true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(0, c.option19 ? "001001001000110110100000000211" : "001001001000110110000000000211");
    giveImage();
    useMachine(c.power);
    // The silent switch cannot hide the battery box: the command line is not read yet.
    run({"/S"});
    const auto boxes = messages();
    const bool batteryBox = !boxes.empty() && boxes[0]["caption"] == "Warning";
    EXPECT_EQ(batteryBox, c.refused) << c.power;
    if (c.refused) {
      EXPECT_EQ(boxes[0]["text"], "The electric consumption of the battery is insufficient, please use AC power !");
    }
  }
}

TEST_F(Startup, SilentSwitchHidesTheNoFirmwareBoxUnlessPosition27) {
  usePackage(0, "001001001000110110100000000211");
  run({"/s"});
  EXPECT_TRUE(messages().empty());

  SetUp();
  usePackage(0, "001001001000110110100000001211");
  run({"/s"});
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Startup, UnconvertibleOptionIsRefusedWithItsPosition) {
  usePackage(0, "0010010011001101101000000x0211");
  EXPECT_EQ(run(), 1);
  const auto boxes = messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0]["text"].get<std::string>().find("26"), std::string::npos) << boxes[0]["text"];
}

TEST_F(Startup, UnattendedBoxClosesItself) {
  // Position 25 set, 2 s: nobody answers, the close timer finds the box.
  usePackage(0, "001001001000110110100000100211");
  EXPECT_EQ(run(), 0);
  const auto boxes = messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], "Error");
}

TEST_F(Startup, WindowCaptionAndTextsFollowThePackage) {
  usePackage(0, "201001001100110110100000000211");
  giveImage();
  useMachine("{}");
  ui::Application app;
  app.initialize();
  auto& main = app.createForm<TZeffraMain>(package(), std::vector<std::string>{});
  EXPECT_FALSE(main.stopped());
  EXPECT_EQ(std::string(main.caption), package().windowCaption());
  EXPECT_EQ(std::string(main.Label1.caption), "対象ドライブを選択して下さい。");
  EXPECT_EQ(main.cmdUpdate.font.name, "MS Gothic");
  EXPECT_FALSE(main.cmdUpdate.font.style.bold);
  EXPECT_EQ(main.cmdUpdate.font.size(), 8);
  EXPECT_EQ(std::string(main.lblPercent.caption), "0 %");
}

}  // namespace
}  // namespace zeffra
