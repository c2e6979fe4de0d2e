// The boot-time fallback from the whole program: a package with flag bit 3
// on a machine where Windows shows no optical drive.
#include "app/program_run_fixture.h"

#include "package/boot_time.h"
#include "platform/session.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

constexpr const char* kWin7x64 = R"({"processorArchitecture": "x64", "wow64": true})";
constexpr const char* k2003R2 =
    R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3, "serverR2Metric": 1})";
constexpr const char* kFwBin = "C:\\Windows\\System32\\FW.bin";
constexpr const char* kBootMessage =
    "Error: 1.Unable to detect any drive, flash will be continued at next boot\n"
    "2.System must be completed off, please turn power on manually\n";
constexpr const char* kNoDrive =
    "Error: No matched drive detected !\nThis utility is only for VEXO DVD+-RW QX-3N4TR drive.\n\nDetected drives :\n";

class BootTimeRun : public test::ProgramRun {
 protected:
  // One enciphered slot and the Windows 7 programs; `flags` as packaged.
  void usePackage(std::uint8_t flags) {
    pack::PackageDescription d;
    d.tag = "boot";
    d.title = "Boot";
    d.model = "VEXO DVD+-RW QX-3N4TR";
    d.options = "000000000100000000000000000211";
    d.flags = flags;
    d.scrambleSeed = 5;
    sim::FirmwareDescription image;
    image.identity.revision = "KQ27";
    image.size = 128 * 1024;
    image_ = sim::makeFirmwareImage(image);
    pack::SlotDescription slot;
    slot.image = image_;
    slot.start = 0;
    slot.newRevision = "KQ27";
    d.slots = {slot};
    d.helpers = {{BootSlot::Win7X64, "win7x64.exe", {'M', 'Z', 7, 64}}, {CopyHelper::Win7, "copy.exe", {'M', 'Z', 1}}};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }

  int runOn(const char* windows, std::vector<std::string> arguments = {}) {
    return runProgram(nlohmann::json{{"windows", nlohmann::json::parse(windows)}}, "", false, std::move(arguments));
  }

  std::vector<std::uint32_t> sessionFlags() const {
    std::vector<std::uint32_t> flags;
    for (const auto& r : machine_->sessionRequests()) flags.push_back(r.flags);
    return flags;
  }

  std::vector<std::uint8_t> image_;
};

TEST_F(BootTimeRun, WithAProgramForTheReleaseTheNextBootIsPreparedAndTheMachineShutDown) {
  usePackage(0x08);
  EXPECT_EQ(runOn(kWin7x64), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{kBootMessage});
  EXPECT_EQ(sessionFlags(), std::vector<std::uint32_t>{platform::kEwxShutdown | platform::kEwxForce});
  EXPECT_EQ(machine_->files.read(kFwBin), image_);  // deciphered
  EXPECT_EQ(machine_->files.read("C:\\Windows\\System32\\Brimsel.exe"), (std::vector<std::uint8_t>{'M', 'Z', 7, 64}));
  EXPECT_EQ(machine_->shellStarts().size(), 2u);  // testprog.exe, then the copy helper through cmd.exe
}

TEST_F(BootTimeRun, TheMessageAndShutdownComeEvenWithTheSilentSwitch) {
  usePackage(0x08);
  EXPECT_EQ(runOn(kWin7x64, {"/S"}), 0);
  EXPECT_EQ(boxes(), std::vector<std::string>{kBootMessage});
  EXPECT_EQ(sessionFlags().size(), 1u);
}

// Nothing can run at the next boot of a release without a program, so the
// user is told that no drive was found and the machine stays on; without
// bit 3 the same report comes without any preparation.
TEST_F(BootTimeRun, WithoutAProgramOrWithoutTheFlagNoDriveIsReportedAndNothingShutsDown) {
  struct Case {
    const char* name;
    const char* windows;
    std::uint8_t flags;
  };
  for (const Case& c : {Case{"2003 R2", k2003R2, 0x08}, Case{"flag clear", kWin7x64, 0x00}}) {
    platform::trace::clearCaptured();
    usePackage(c.flags);
    EXPECT_EQ(runOn(c.windows), 0) << c.name;
    EXPECT_EQ(boxes(), std::vector<std::string>{kNoDrive}) << c.name;
    EXPECT_TRUE(machine_->sessionRequests().empty()) << c.name;
    EXPECT_FALSE(machine_->files.exists(kFwBin)) << c.name;
    EXPECT_TRUE(machine_->shellStarts().empty()) << c.name;
    app_.reset();
    installed_.reset();
  }
}

}  // namespace
}  // namespace zeffra
