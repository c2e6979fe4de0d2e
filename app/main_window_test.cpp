/*
 * Drives the updater's start-up and main window against a simulated machine, using no real drives
 * or power state. The Startup fixture copies the executable's package into bytes_ and patches
 * edition and option digits through package(). useMachine installs a simulated backend, and run()
 * builds the window and returns its exit code. The trace is captured in memory, and messages()
 * picks out the boxes shown. MainWindow keeps its application alive so that controls can be
 * inspected after construction. Case loops call SetUp() again so that each case starts from a
 * fresh package and an empty trace.
 */
#include "app/main_window.h"

#include "sim/backend/sim_backend.h"
#include "platform/trace.h"
#include "ui/application.h"
#include "ui/headless.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

// The start-up on a simulated machine with a package built in memory from
// the executable's template.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy, so patches made by a test never touch the executable's own block.
    auto own = ownPackage();
    bytes_.assign(own.bytes().begin(), own.bytes().end());
    platform::trace::captureInMemory(true);
    platform::trace::clearCaptured();
  }
  void TearDown() override {
    platform::trace::captureInMemory(false);
    platform::trace::clearCaptured();
  }

  // Each call gives a descriptor over bytes_. Setters called on these temporaries are expected to
  // land in the shared buffer, which is how usePackage's edits survive.
  PackageDescriptor package() { return *PackageDescriptor::over(bytes_); }

  void usePackage(int edition, const char* optionDigits) {
    package().setEditionCode(static_cast<std::int8_t>(edition));
    package().setOptionDigits(optionDigits);
  }

  // Gives the package one image of 128 KiB at the start of the image area.
  void giveImage() {
    // 128 KiB filled with 0x5A. The tenth option digit is then set to '1'; the enciphered-slots
    // test sets that digit to '2' for two images. ASSERT_TRUE returns from this void helper on
    // failure.
    std::vector<std::uint8_t> image(128 * 1024, 0x5A);
    ASSERT_TRUE(package().replaceImage(image));
    std::string digits(package().optionDigits());
    digits[9] = '1';
    package().setOptionDigits(digits);
  }

  void useMachine(const char* json) {
    // Torn down in reverse of construction: the installed scope refers to the backend, and the
    // backend to the machine, so neither may outlive what it points at.
    installed_.reset();
    backend_.reset();
    machine_ = sim::Machine::fromJson(nlohmann::json::parse(json));
    backend_ = std::make_unique<sim::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
  }

  // Runs the program's start-up and loop; returns the exit code.
  int run(std::vector<std::string> arguments = {}) {
    // Without a machine chosen, an empty one is used, with no drives and default power.
    if (!machine_) useMachine("{}");
    ui::Application app;
    app.initialize();
    // The whole start-up runs inside createForm. stopped() is read before the loop, since refusals
    // ask for termination from the constructor.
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
    // The name carries the process id, and the same path is reused, so a second call in one
    // process overwrites the first file. Every byte is 1.
    const auto path = fs::temp_directory_path() / ("zeffra-startup-fw.bin." + std::to_string(::getpid()));
    std::vector<char> bytes(size, 1);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
  bool stopped_ = false;
};

// Option string used where the exact options do not matter. Its ninth digit is '1', so the
// start-up notice appears.
constexpr const char* kExample = "001001001100110110100000000211";

// The tenth digit is '0' and no image is given, so every case ends at the no-firmware box. Edition
// 8 exits with 259 instead of 0. The first digit picks the language: '0', '1' and '2' give the
// three texts.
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
    // SetUp is called again to restore the package and clear the trace; the fixture's own TearDown
    // runs only once, after the loop.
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

// A refused argument ends the program without a window, but the trace says
// why (and so does standard error).
TEST_F(Startup, CommandLineEndingsShowNoBoxButSayWhy) {
  // 1000000 bytes is the size the test expects to be refused as a firmware size.
  const std::string wrongSize = file(1000000);
  struct Case {
    std::string argument;
    std::string reason;
  } cases[] = {
      {"/?", "unknown argument \"/?\" (not a switch, and no file of that name)"},
      {"/whatever", "unknown argument \"/whatever\" (not a switch, and no file of that name)"},
      {wrongSize, "firmware file \"" + wrongSize + "\": 1000000 bytes is not a firmware size"},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(0, kExample);
    // Each refusal exits with 0 and shows no box. Exactly one error line in the trace carries the
    // reason, and the text compared is exact.
    EXPECT_EQ(run({c.argument}), 0) << c.argument;
    EXPECT_TRUE(messages().empty()) << c.argument;
    EXPECT_TRUE(stopped_);
    std::vector<std::string> errors;
    for (const auto& line : platform::trace::captured()) {
      if (line.value("type", "") == "error") errors.push_back(line.value("text", ""));
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.reason});
  }
  fs::remove(wrongSize);
}

TEST_F(Startup, HelpBoxInTheInstallerEdition) {
  usePackage(10, kExample);
  // The same "/?" that edition 0 refuses silently gives a Help box in edition 10, with exit code
  // 259.
  EXPECT_EQ(run({"/?"}), 259);
  const auto boxes = messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["caption"], "Help");
}

// The cases differ in the eighteenth digit (named option19). On battery, flags 2 and 4 are
// refused; AC power, flag 10, the option off, or a failed query let the start-up go on.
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
  // The lowercase switch is accepted too. In the second run the twenty-seventh digit set brings
  // the no-firmware box back despite it.
  run({"/s"});
  EXPECT_TRUE(messages().empty());

  SetUp();
  usePackage(0, "001001001000110110100000001211");
  run({"/s"});
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Startup, UnconvertibleOptionIsRefusedWithItsPosition) {
  // The twenty-sixth digit is not a number. The start-up exits with 1 and names that position in
  // the box.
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
  // Language digit '2' and ninth digit '0' (no notice). The window is only constructed, so the
  // texts and fonts can be read before any loop runs.
  usePackage(0, "201001000100110110100000000211");
  giveImage();
  useMachine(R"({"drives": [{"letter": "D", "firmware": {"vendor": "VEXO", "product": "DVD+-RW QX-3N4TR", "revision": "KQ26", "size": 65536}}]})");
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

namespace zeffra {
namespace {

// Builds one simulated drive whose address is port 1, path 0, the given target and lun 0. The list
// shows it as " 1-0-<target>-0 ".
nlohmann::json drive(const char* letter, const char* vendor, const char* product, const char* revision, int target) {
  return {{"letter", letter},
          {"address", {{"port", 1}, {"path", 0}, {"target", target}, {"lun", 0}}},
          {"firmware", {{"vendor", vendor}, {"product", product}, {"revision", revision}, {"size", 65536}}}};
}

// The main window over a machine with drives, kept open for inspection.
class MainWindow : public Startup {
 protected:
  TZeffraMain& open(const nlohmann::json& machine, std::vector<std::string> arguments = {}) {
    // The previous application is destroyed before the backend it used is replaced.
    app_.reset();
    useMachine(machine.dump().c_str());
    app_ = std::make_unique<ui::Application>();
    app_->initialize();
    return app_->createForm<TZeffraMain>(package(), arguments);
  }
  void TearDown() override {
    app_.reset();
    Startup::TearDown();
  }
  std::unique_ptr<ui::Application> app_;
};

// D and F carry the product the template package matches; E does not. D already has KQ26, and F is
// older at KQ25.
const nlohmann::json kThreeDrives = {
    {"drives",
     {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0), drive("E", "OTHER", "CD-ROM X1", "1.00", 1),
      drive("F", "VEXO", "DVD+-RW QX-3N4TR", "KQ25", 0)}}};

// The twelfth digit is '0', so unmatched E is listed too. The selection lands on F, the last
// matched entry. Each entry ends in a newline, hence three equal-length entries plus 3.
TEST_F(MainWindow, ListsEveryDriveAndSelectsTheLastMatchedOne) {
  usePackage(0, "001001000100110110100000000211");  // no notice
  giveImage();
  auto& main = open(kThreeDrives);
  ASSERT_FALSE(main.stopped());
  ASSERT_EQ(main.cboDrives.items.size(), 3u);
  EXPECT_EQ(main.cboDrives.items[0].substr(0, 9), " 1-0-0-0 ");
  EXPECT_NE(main.cboDrives.items[0].find("D:"), std::string::npos);
  EXPECT_NE(main.cboDrives.items[0].find("KQ26"), std::string::npos);
  const int selected = main.cboDrives.itemIndex;
  EXPECT_EQ(main.atapi->EntryAt(main.driveAt(selected))->revision, std::string("KQ25"));
  EXPECT_TRUE(main.cmdUpdate.enabled);
  EXPECT_EQ(std::string(main.lblOldFW.caption), "KQ25");
  EXPECT_EQ(std::string(main.lblNewFW.caption), "KQ27");
  EXPECT_EQ(main.driveListText.size(), main.cboDrives.items[0].size() * 3 + 3);
}

TEST(ListEntry, ThreeFormats) {
  DRIVE_ENTRY e{};
  std::snprintf(e.vendorProduct, sizeof e.vendorProduct, "%s", "VEXO    DVD+-RW QX-3N4TR");
  std::snprintf(e.revision, sizeof e.revision, "%s", "KQ26");
  std::snprintf(e.rootPath, sizeof e.rootPath, "%s", "0:\\");
  e.adapter = 1;
  e.target = 1;
  // The serial form shows portWord as four hex digits. The letter after the slash follows the lun:
  // A for 0, B for 1.
  e.portWord = 0x170;
  EXPECT_EQ(listEntryText(e, ListFormat::WithAddress), " 1-0-1-0  :VEXO    DVD+-RW QX-3N4TR KQ26");
  EXPECT_EQ(listEntryText(e, ListFormat::WithoutAddress), " :VEXO    DVD+-RW QX-3N4TR KQ26");
  EXPECT_EQ(listEntryText(e, ListFormat::SerialPort), "[0170/A0] VEXO    DVD+-RW QX-3N4TR");
  e.lun = 1;
  EXPECT_EQ(listEntryText(e, ListFormat::SerialPort), "[0170/B0] VEXO    DVD+-RW QX-3N4TR");
}

TEST_F(MainWindow, OnlyMatchedDrivesWithOption12AndEditionTwoFormat) {
  // Edition 2 with the twelfth digit '1': E is filtered out, and entries start with the drive
  // letter instead of the address.
  usePackage(2, "001001000101110110100000000211");
  giveImage();
  auto& main = open(kThreeDrives);
  ASSERT_EQ(main.cboDrives.items.size(), 2u);
  EXPECT_EQ(main.cboDrives.items[0].substr(0, 2), "D:");
}

TEST_F(MainWindow, SelectingADriveThatDoesNotMatch) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  auto& main = open(kThreeDrives);
  int other = -1;
  for (int i = 0; i < static_cast<int>(main.cboDrives.items.size()); ++i) {
    if (main.cboDrives.items[static_cast<std::size_t>(i)].find("CD-ROM X1") != std::string::npos) other = i;
  }
  ASSERT_GE(other, 0);
  // Selecting unmatched E disables the button and hides the revisions.
  main.cboDrives.select(other);
  EXPECT_FALSE(main.cmdUpdate.enabled);
  EXPECT_FALSE(main.lblOldFW.visible);
  EXPECT_FALSE(main.lblNewFW.visible);
  EXPECT_EQ(std::string(main.lblUpdateMsg.caption), "This drive is not allowed to be updated.");
  EXPECT_EQ(main.lblUpdateMsg.font.color, ui::clMaroon);
}

TEST_F(MainWindow, ADriveThatCannotBeOpenedIsShownAsNotUpdatable) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  nlohmann::json gone = drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ25", 0);
  // The drive leaves the machine for good when its tray is ejected.
  gone["faults"] = {{{"command", "1B"}, {"effect", "vanish"}, {"seconds", 0}}};
  auto& main = open({{"drives", {gone, drive("E", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 1)}}});
  ASSERT_EQ(main.cboDrives.items.size(), 2u);
  // Index 1 is the last matched drive, as in the three-drive list.
  ASSERT_EQ(main.cboDrives.itemIndex, 1);
  ASSERT_TRUE(main.cmdUpdate.enabled);
  ASSERT_TRUE(main.atapi->SelectDrive(0));
  main.atapi->EjectTray();

  main.cboDrives.select(0);
  EXPECT_FALSE(main.cmdUpdate.enabled);
  EXPECT_FALSE(main.lblOldFW.visible);
  EXPECT_FALSE(main.lblTo.visible);
  EXPECT_FALSE(main.lblNewFW.visible);
  EXPECT_EQ(std::string(main.lblUpdateMsg.caption), "This drive is not allowed to be updated.");
  EXPECT_EQ(main.lblUpdateMsg.font.color, ui::clMaroon);
}

// The register check sets bit 0 of drive register 4816h and waits 250 ms
// twice while window messages run. A pick of another drive delivered in
// that wait must not start a second drive operation: the first drive's
// register is restored, the second drive receives nothing until the check
// has ended, and the pick is shown after it.
TEST_F(MainWindow, APickDuringTheRegisterCheckWaitsForIt) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  nlohmann::json first = drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ25", 0);
  first["hardware"] = {{"flashId", "C2 20 00 16"}, {"strap", true}};
  first["memory"] = {{"0x4810", "11 22 33 44 00 66 A4 88"}};
  nlohmann::json second = drive("E", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 1);
  second["memory"] = {{"0x4810", "11 22 33 44 00 66 5C 88"}};
  auto& main = open({{"drives", {first, second}}});
  ASSERT_EQ(main.cboDrives.items.size(), 2u);
  // Reads the register byte at 0x4816, the seventh of the eight bytes written at 0x4810: A4 for
  // the first drive, 5C for the second. With bit 0 set, the first drive's value reads A5.
  const auto selectRegister = [&](int d) { return machine_->drives[static_cast<std::size_t>(d)]->settings().memory.at(0x4816); };

  // Posted again every round until the first drive's register shows the
  // check under way, then the user picks the second drive.
  bool delivered = false;
  std::size_t sentToSecondByThePick = 0;
  int rounds = 0;
  // Reposts itself, up to 1000 rounds, until the first drive shows A5. Then it picks the second
  // drive and counts the commands that drive received during the pick.
  std::function<void()> pickSecond = [&] {
    if (selectRegister(0) != 0xA5) {
      if (++rounds < 1000) app_->post(pickSecond);
      return;
    }
    delivered = true;
    const auto before = machine_->drives[1]->received().size();
    main.cboDrives.select(1);
    sentToSecondByThePick = machine_->drives[1]->received().size() - before;
  };
  // Posted before the select so that it runs inside the check's message-pumping waits, not after
  // them.
  app_->post(pickSecond);
  main.cboDrives.select(0);

  ASSERT_TRUE(delivered);
  EXPECT_EQ(sentToSecondByThePick, 0u) << "no drive operation starts while one is in progress";
  EXPECT_EQ(selectRegister(0), 0xA4) << "restored on the drive it was changed on";
  EXPECT_EQ(selectRegister(1), 0x5C) << "never written";
  // The deferred pick was replayed after the check, leaving the second drive current.
  EXPECT_EQ(main.atapi->CurrentIndex(), 1);
  EXPECT_EQ(std::string(main.lblOldFW.caption), "KQ26") << "the pick is shown once the check has ended";
  EXPECT_TRUE(main.cmdUpdate.enabled);
}

// A row with a revision longer than 4 characters puts the package into the
// extended-revision mode; a firmware file turns every row into a
// placeholder and so takes it out again. The drive objects and the matching
// follow the one decision made once the rows are final.
TEST_F(MainWindow, TheRevisionModeIsDecidedOnceTheRowsAreFinal) {
  struct Case {
    bool firmwareFile;
    bool extended;
  } cases[] = {{false, true}, {true, false}};
  // 128 KiB, the size the refused 1000000-byte file was not.
  const std::string firmware = file(128 * 1024);  // carries no INQUIRY template: the new revision stays
  for (const auto& c : cases) {
    SetUp();
    usePackage(0, "001001000100110110100000000211");
    giveImage();
    // A seven-character revision in row (1,1) puts the package into the extended mode. The drive
    // reports KQ27 normally and KQ27-1A in extended form, so both modes match.
    MatchRow::fill(package().row(1, 1).revisionLow, "KQ!!-!!");
    package().setNewRevision(1, "KQ27-1A");
    nlohmann::json d = drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ27", 0);
    d["firmware"]["extendedRevision"] = "KQ27-1A";
    auto& main = open({{"drives", {d}}}, c.firmwareFile ? std::vector<std::string>{firmware}
                                                        : std::vector<std::string>{});
    ASSERT_FALSE(main.stopped()) << c.firmwareFile;
    EXPECT_EQ(main.options.extendedRevisionMode, c.extended) << c.firmwareFile;
    EXPECT_EQ(main.atapi->extendedRevisionMode, c.extended) << c.firmwareFile;
    const DRIVE_ENTRY* entry = main.atapi->EntryAt(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->matched, 1) << c.firmwareFile;
    // "KQ27-1A" against "KQ27-1A", or "KQ27" against its first 4 characters.
    EXPECT_EQ(entry->sameRevision, 1) << c.firmwareFile;
  }
  fs::remove(firmware);
}

TEST_F(MainWindow, EditionThreeShowsTheSameRevisionAsNotNeedingAnUpdate) {
  usePackage(3, "001001000100110110100000000211");
  giveImage();
  // Edition 3 with a drive already at KQ27 keeps the button disabled and says no update is needed.
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ27", 0)}}});
  EXPECT_FALSE(main.cmdUpdate.enabled);
  EXPECT_EQ(std::string(main.lblUpdateMsg.caption),
            "This drive already has the latest firmware and does not need to be updated.");
}

// Only an unmatched CD-ROM is present. Edition 8 exits with 258, edition 4 shows nothing, and
// editions 1 and 9 show the TNoProperDrive dialog. The silent switch suppresses both the box and
// the dialog.
TEST_F(MainWindow, NoMatchByEdition) {
  struct Case {
    int edition;
    int exitCode;
    const char* box;  // caption of the window shown, or "" for none
    bool silent = false;
  } cases[] = {
      {0, 0, "Error"},
      {8, 258, "Error"},
      {4, 0, ""},
      {1, 0, "TNoProperDrive"},
      {9, 0, "TNoProperDrive"},
      // The silent switch hides the refusal, the dialog as well as the box.
      {1, 0, "", true},
      {0, 0, "", true},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(c.edition, "001001000100110110100000000211");
    giveImage();
    useMachine(R"({"drives": [{"letter": "E", "firmware": {"vendor": "OTHER", "product": "CD-ROM X1", "revision": "1.00", "size": 65536}}]})");
    EXPECT_EQ(run(c.silent ? std::vector<std::string>{"/S"} : std::vector<std::string>{}), c.exitCode) << c.edition;
    const auto boxes = messages();
    if (std::string(c.box).empty()) {
      EXPECT_TRUE(boxes.empty()) << c.edition;
    } else {
      ASSERT_FALSE(boxes.empty()) << c.edition;
      if (std::string(c.box) == "Error") {
        EXPECT_EQ(boxes[0]["caption"], "Error");
        EXPECT_NE(boxes[0]["text"].get<std::string>().find("No matched drive detected !"), std::string::npos);
        EXPECT_NE(boxes[0]["text"].get<std::string>().find("CD-ROM X1"), std::string::npos);
      }
    }
  }
}

TEST_F(MainWindow, EncipheredSlotsThatShareBytesAreRefusedAsNoFirmware) {
  usePackage(0, "001001000200110110100000000211");  // two images, enciphered (position 29)
  std::vector<std::uint8_t> image(128 * 1024, 0x5A);
  ASSERT_TRUE(package().replaceImage(image));
  package().setImageStart(2, 64 * 1024);
  package().setImageSize(2, 4096);
  const std::vector<std::uint8_t> before(package().imageArea().begin(), package().imageArea().end());
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}});
  EXPECT_TRUE(main.stopped());
  const auto boxes = messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], "No F/W in executable !");
  EXPECT_TRUE(std::ranges::equal(package().imageArea(), before)) << "nothing deciphered";
}

// With position 25 the start-up's refusal dialogs of editions 1 and 9 close
// by themselves in every language: the close timer is given the caption the
// language step chose (the owner's caption in Traditional Chinese).
TEST_F(MainWindow, RefusalDialogsCloseByThemselvesWhenUnattended) {
  // 2 editions, 2 dialogs and 3 languages: twelve start-ups, each refused by one dialog.
  const nlohmann::json standardUser = {{"user", {{"administrator", false}}},
                                       {"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}};
  const nlohmann::json otherDrive = {{"drives", {drive("E", "OTHER", "CD-ROM X1", "1.00", 0)}}};
  struct Case {
    const char* dialog;
    const nlohmann::json* machine;
  } dialogs[] = {{"TInvalidUser", &standardUser}, {"TNoProperDrive", &otherDrive}};
  for (const int edition : {1, 9}) {
    for (const auto& d : dialogs) {
      for (const char language : {'0', '1', '2'}) {
        SCOPED_TRACE(std::string(d.dialog) + " edition " + std::to_string(edition) + " language " + language);
        SetUp();
        std::string digits = "001001000100110110100000100211";  // position 25, 2 seconds
        digits[0] = language;
        usePackage(edition, digits.c_str());
        giveImage();
        useMachine(d.machine->dump().c_str());
        // The headless loop says how each window ended: "(closed)" for a
        // close request, "(nobody answered: default)" when it gave up.
        std::ostringstream screen;
        ui::Application app(std::make_unique<ui::HeadlessRenderer>(ui::HeadlessOptions{true, &screen}));
        app.initialize();
        auto& main = app.createForm<TZeffraMain>(package(), std::vector<std::string>{});
        EXPECT_TRUE(main.stopped());
        const auto boxes = messages();
        ASSERT_EQ(boxes.size(), 1u);
        // The headless renderer writes one line per closed window. The expected line names the
        // box's own caption, which in Traditional Chinese is the owner's caption.
        EXPECT_NE(screen.str().find("[dialog] \"" + boxes[0]["caption"].get<std::string>() + "\" -> Cancel (closed)"),
                  std::string::npos)
            << screen.str();
      }
    }
  }
}

TEST_F(MainWindow, RightsCheck) {
  struct Case {
    const char* digits;
    bool refused;
  } cases[] = {
      {"001001000100110110100000000211", true},
      {"001001000100110110100100000211", false},  // position 22 skips the check
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(0, c.digits);
    giveImage();
    useMachine(R"({"user": {"administrator": false}, "drives": [{"letter": "D", "firmware": {"vendor": "VEXO", "product": "DVD+-RW QX-3N4TR", "revision": "KQ26", "size": 65536}}]})");
    run();
    const auto boxes = messages();
    const bool rightsBox = !boxes.empty() && boxes[0]["text"].get<std::string>().find("Access denied") == 0;
    EXPECT_EQ(rightsBox, c.refused) << c.digits;
  }
}

TEST_F(MainWindow, StartupNotice) {
  struct Case {
    int edition;
    const char* digits;
    const char* answers;
    bool stopped;
    bool item3;
    const char* buttons;
    // The answers script replies to the box captioned Warning. Ninth digit '2' adds item 3 to the
    // notice. With the twenty-fifth digit set and no answer, the box offers OK only.
    const char* starts;
  } cases[] = {
      {0, "001001001100110110100000000211", "Warning=Yes", false, false, "Yes", "This flash utility only supports "},
      {0, "001001001100110110100000000211", "Warning=No", true, false, "Yes", "This flash utility only supports "},
      {0, "001001002100110110100000000211", "Warning=Yes", false, true, "Yes", "This flash utility only supports "},
      // Unattended: OK only, closed by the close timer.
      {0, "001001001100110110100000100211", "", false, false, "OK", "This flash utility only supports "},
      // Edition 1's checklist: OK goes on, Cancel ends the program.
      {1, "001001001100110110100000000211", "Warning=OK", false, false, "OK", "Before updating the firmware"},
      {1, "001001001100110110100000000211", "Warning=Cancel", true, false, "OK", "Before updating the firmware"},
  };
  for (const auto& c : cases) {
    SetUp();
    usePackage(c.edition, c.digits);
    giveImage();
    useMachine(R"({"drives": [{"letter": "D", "firmware": {"vendor": "VEXO", "product": "DVD+-RW QX-3N4TR", "revision": "KQ26", "size": 65536}}]})");
    ui::Application app;
    app.initialize();
    std::string scriptError;
    app.answers().parse(c.answers, scriptError);
    auto& main = app.createForm<TZeffraMain>(package(), std::vector<std::string>{});
    EXPECT_EQ(main.stopped(), c.stopped) << c.digits;
    const auto boxes = messages();
    ASSERT_EQ(boxes.size(), 1u) << c.digits;
    const auto text = boxes[0]["text"].get<std::string>();
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_EQ(text.find("3> Don't remove the adapter") != std::string::npos, c.item3) << c.digits;
    EXPECT_EQ(boxes[0]["buttons"][0], c.buttons) << c.digits;
  }
}

TEST_F(MainWindow, SilentSwitchKeepsTheNoticeButHidesTheWindow) {
  usePackage(0, kExample);
  giveImage();
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}}, {"/S"});
  // /S hides the main form but not the start-up notice, which remains the only box.
  EXPECT_FALSE(app_->showMainForm);
  EXPECT_FALSE(main.stopped());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0]["caption"], "Warning");
}

TEST_F(MainWindow, ProgressTimerTexts) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}});
  // A maximum of 360 and two positions, 0 and 360. The start gives "Programming ."; the full
  // position with lblNewFW "KD30" gives the long wait text with ten dots.
  main.pbar.max = 360;
  main.pbar.position = 0;
  main.tmrTimer(&main.tmr);
  EXPECT_EQ(std::string(main.lblMsg.caption), "Programming .");
  main.lblNewFW.caption = "KD30";
  main.pbar.position = 360;
  main.tmrTimer(&main.tmr);
  EXPECT_EQ(std::string(main.lblMsg.caption),
            "This may take as long as two minutes. Please wait for the process to complete. ..........");
}

TEST_F(MainWindow, ProgressFromAWorkerThreadReachesTheWindowOnItsOwnThread) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}});
  // The calls come from another thread and only queue work; the labels change when processMessages
  // runs on the test's thread.
  std::thread worker([&] {
    main.reportStatus("Updating ...");
    main.reportProgress(42);
  });
  worker.join();
  // Nothing changes until the user-interface thread runs its messages.
  EXPECT_EQ(std::string(main.lblMsg.caption), "");
  app_->processMessages();
  EXPECT_EQ(std::string(main.lblMsg.caption), "Updating ...");
  EXPECT_EQ(main.pbar.position, 42);
  EXPECT_EQ(std::string(main.lblPercent.caption), "42 %");
}

TEST_F(MainWindow, PowerQueryIsDeniedOnlyWhileUpdating) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}});
  ui::WindowMessage idle{ui::kMessagePowerBroadcast, 0, 0};
  // Not handled while idle. After setUpdating(true) the query is denied with that result value and
  // a box.
  EXPECT_FALSE(app_->broadcast(idle));
  main.setUpdating(true);
  ui::WindowMessage busy{ui::kMessagePowerBroadcast, 0, 0};
  EXPECT_TRUE(app_->broadcast(busy));
  EXPECT_EQ(busy.result, 0x424D5144);
  EXPECT_EQ(messages().back()["text"], "Firmware is updating, all power change events are denied !");
}

TEST_F(MainWindow, MachineSuspendQueryIsAnsweredByTheWindow) {
  usePackage(0, "001001000100110110100000000211");
  giveImage();
  auto& main = open({{"drives", {drive("D", "VEXO", "DVD+-RW QX-3N4TR", "KQ26", 0)}}});
  EXPECT_FALSE(machine_->deliverSuspendQuery());
  main.setUpdating(true);
  EXPECT_TRUE(machine_->sleepHeld());
  EXPECT_TRUE(machine_->deliverSuspendQuery());
  main.setUpdating(false);
  EXPECT_FALSE(machine_->sleepHeld());
  // Answers are recorded in order: false before the update, true during it. The sleep hold follows
  // setUpdating both ways.
  EXPECT_EQ(machine_->suspendQueryAnswers(), (std::vector<bool>{false, true}));
  // A query whose suspend already failed (event code 2) is not answered.
  main.setUpdating(true);
  ui::WindowMessage failed{ui::kMessagePowerBroadcast, 2, 0};
  main.sendMessage(failed);
  EXPECT_FALSE(failed.handled);
}

}  // namespace
}  // namespace zeffra
