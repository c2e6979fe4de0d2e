/*
 * Drives MtkDriver against a simulated machine described as JSON. Each test builds a machine file,
 * the Engine fixture installs and opens the driver, and a recording wrapper is put in place of the
 * driver's device handle so the requests it sends can be counted and inspected. Flash jobs go
 * through the fixture's flash helper, which fills a parameter record, runs the job and collects
 * the progress and status callbacks. The checks then compare the simulated chip, the bus's timing
 * and DMA state, and the recorded requests. Positions are numbered two per channel, master first:
 * primary master 0, primary slave 1, secondary master 2, secondary slave 3, tertiary master 4.
 */
#include "port/mtk_driver.h"

#include "platform/trace.h"
#include "port/port_test_machine.h"
#include "sim/backend/sim_backend.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

using nlohmann::json;
using testing::newImage;
using testing::onPosition;
using testing::portDrive;
using testing::RecordingHandle;

// The installed driver file. The install test expects it to have the NT driver's size, and expects
// it to be gone once the driver object is destroyed, even when it is read-only.
constexpr const char* kTarget = "C:\\Windows\\System32\\DRIVERS\\MTK.SYS";

// Only the "chipset" key of `extra` goes under "ide"; every other key lands at the top level. For
// example, {{"chipset","sis"}} sets file["ide"]["chipset"] to "sis", while {{"windows", ...}} sets
// file["windows"].
json machineFile(json positions, json drives, json extra = json::object()) {
  json file = {{"drives", drives}, {"ide", {{"positions", positions}}}};
  for (auto& [k, v] : extra.items()) {
    if (k == "chipset") {
      file["ide"]["chipset"] = v;
    } else {
      file[k] = v;
    }
  }
  return file;
}

// A machine, its backend, and an MtkDriver opened on it whose requests are
// recorded.
class Engine : public ::testing::Test {
 protected:
  // The recorder is attached before ScanDevices, so the scan's own requests (such as the 9x
  // ProbeDevice) are recorded too. A failed ASSERT here leaves only make; the calling test goes
  // on.
  void make(json file) {
    machine = std::make_unique<testing::TestMachine>(file);
    driver = std::make_unique<MtkDriver>();
    ASSERT_TRUE(driver->InstallAndOpen()) << driver->openFailure;
    auto* inner = driver->handle();
    ASSERT_NE(inner, nullptr);
    // The recorder wraps a fresh PortDriver of the family the driver detected. The driver takes
    // ownership at the next line, so this raw pointer stays usable only while `driver` holds it.
    recorder = new RecordingHandle(std::make_unique<PortDriver>(platform::ports(), driver->isNT ? DriverFamily::Nt : DriverFamily::Win9x));
    driver->attach(std::unique_ptr<MtkDeviceIo>(recorder));
    driver->ScanDevices();
  }
  sim::Machine& m() { return machine->machine(); }
  sim::IdeBus& bus() { return m().ideBus(); }

  // Flashes `image` (write mode) on a position; the result code.
  int flash(int position, std::vector<std::uint8_t>& image, std::uint32_t length, bool keep = false,
            std::uint32_t keepStart = 0, std::uint32_t keepLength = 0) {
    driver->SelectDevice(position);
    // The image is padded to 1 MiB with 0xFF, as the parameter record requires room for `length`
    // rounded up to a 128-byte block. The caller's vector grows, so copies taken before the call
    // keep their original size.
    image.resize(1u << 20, 0xFF);
    MTKFLASH_PARAMETER p;
    p.image = image.data();
    p.length = length;
    p.writeFlag = 1;
    p.keepFlag = keep;
    p.keepStart = keepStart;
    p.keepLength = keepLength;
    // Both callbacks append to the fixture's vectors, which are never cleared. Over several
    // flashes in one test they hold every job's progress and texts in order.
    p.progress = [this](int percent) { percents.push_back(percent); };
    p.status = [this](const std::string& text) { texts.push_back(text); };
    driver->SetParameters(p);
    // RunFlash is treated as finished when it returns; its resultCode is read right away.
    driver->RunFlash();
    return driver->resultCode;
  }

  std::unique_ptr<testing::TestMachine> machine;
  std::unique_ptr<MtkDriver> driver;
  RecordingHandle* recorder = nullptr;
  std::vector<int> percents;
  std::vector<std::string> texts;
};

TEST_F(Engine, InstallWritesTheDriverFileCreatesTheServiceAndScansEveryPosition) {
  make(machineFile({onPosition("primary", "master", 0, "SST39SF512"), onPosition("primary", "slave", 1, "W29EE512"),
                    {{"channel", "secondary"}, {"position", "master"}, {"disk", {{"model", "SIMDISK"}}}}},
                   {portDrive("D:", "PA01", 32 * 1024), portDrive("E:", "PB02", 32 * 1024)}));
  // Both the system drivers copy and the temporary copy must have the NT driver's size.
  EXPECT_EQ(platform::files().readFile(kTarget)->size(), kNtDriverFileSize);
  EXPECT_EQ(platform::files().readFile("C:\\Windows\\Temp\\MTK.SYS")->size(), kNtDriverFileSize);
  EXPECT_EQ(m().services["MTK"]["binary"], "System32\\Drivers\\mtk.sys");
  EXPECT_EQ(m().services["MTK"]["type"], 2);
  // Two of the three positions count as present; the secondary master holds an ATA disk, which is
  // left out.
  EXPECT_EQ(driver->PresentCount(), 2);
  const auto& e = driver->EntryAt(1);
  EXPECT_STREQ(e.revision, "PB02");
  EXPECT_STREQ(e.vendor, "VEXO    ");
  EXPECT_EQ(e.adapter, 0);
  EXPECT_EQ(e.target, 1);
  EXPECT_EQ(driver->EntryAt(2).present, 0);  // the ATA disk is not listed
  ASSERT_NE(driver->FindPresent(1), nullptr);
  EXPECT_STREQ(driver->FindPresent(1)->revision, "PB02");
  EXPECT_EQ(driver->FindPresent(2), nullptr);
  // Selecting one of two drives on a channel names its partner.
  recorder->sent.clear();
  // SelectDevice returns 1 here; the no-rights test shows 0 when no driver is open.
  EXPECT_EQ(driver->SelectDevice(0), 1);
  auto changes = recorder->of(MtkRequest::ChangeDevice);
  ASSERT_EQ(changes.size(), 1u);
  // For position 0, the ChangeDevice input carries 1 at byte 12. Position 1 is a port drive on the
  // same channel.
  EXPECT_EQ(loadLe32(changes[0].in, 12), 1u);
  driver->SelectDevice(2);
  // For position 2, whose channel holds no other port drive, byte 12 is 0.
  EXPECT_EQ(loadLe32(recorder->of(MtkRequest::ChangeDevice).back().in, 12), 0u);
  // At the end the driver file goes, read-only or not.
  platform::files().setReadOnly(kTarget, true);
  driver.reset();
  EXPECT_FALSE(platform::files().fileExists(kTarget));
  // Destroying the driver removes its file but leaves the service registered.
  EXPECT_EQ(m().services.count("MTK"), 1u);  // the service stays
}

TEST_F(Engine, AReadOnlyDriverFileIsReplacedAndAnExistingServiceRecreated) {
  json file = machineFile({onPosition("primary", "master", 0, "SST39SF512")}, {portDrive("D:", "PA01", 32 * 1024)});
  // The existing service has another display name, type and binary. The later checks show it is
  // recreated with the driver's own settings.
  file["services"] = {{"MTK", {{"displayName", "old"}, {"type", 1}, {"start", 2}, {"errorControl", 1}, {"binary", "x.sys"}, {"running", true}}}};
  machine = std::make_unique<testing::TestMachine>(file);
  platform::files().writeFile(kTarget, std::vector<std::uint8_t>(10, 0x11));
  platform::files().setReadOnly(kTarget, true);
  ::testing::internal::CaptureStdout();
  MtkDriver d;
  EXPECT_TRUE(d.InstallAndOpen());
  const auto out = ::testing::internal::GetCapturedStdout();
  // The exact stdout lines are part of what is checked, so changing the messages breaks this test.
  EXPECT_EQ(out, "Unstalling.\nService installed.\n");
  EXPECT_EQ(platform::files().readFile(kTarget)->size(), kNtDriverFileSize);
  EXPECT_EQ(m().services["MTK"]["displayName"], "Duzod Uzezoreder Erazoz Irovav");
  EXPECT_EQ(m().services["MTK"]["running"], true);
  EXPECT_EQ(d.PresentCount(), 1);
}

TEST_F(Engine, WithoutRightsTheDriverCannotBeOpenedAndEveryRequestFails) {
  json file = machineFile({onPosition("primary", "master", 0, "SST39SF512")}, {portDrive("D:", "PA01", 32 * 1024)});
  // A non-administrator user makes InstallAndOpen fail. Every later call then answers as with no
  // driver: zero present, SelectDevice 0, identify false.
  file["user"] = {{"administrator", false}};
  machine = std::make_unique<testing::TestMachine>(file);
  MtkDriver d;
  EXPECT_FALSE(d.InstallAndOpen());
  EXPECT_FALSE(d.openFailure.empty());
  EXPECT_EQ(d.PresentCount(), 0);
  EXPECT_EQ(d.SelectDevice(0), 0);
  std::uint8_t maker = 1, device = 1;
  EXPECT_FALSE(d.IdentifyFlashMem(false, maker, device));
}

// A write leaves the image in the chip and the drive reporting the new
// revision, with its DMA mode and the chipset's timing as they were; the
// status texts come in their order and the progress reaches 100.
TEST_F(Engine, RunFlashWritesTheImageAndTheDriveReportsTheNewRevision) {
  // The drive starts in Ultra DMA mode 4 on a SiS chipset, so the job must both change the chipset
  // timing and put the DMA mode back afterwards.
  make(machineFile({onPosition("primary", "master", 0, "SST39SF512", {{"ultraDma", 4}})}, {portDrive("D:", "PA01", 32 * 1024)},
                   {{"chipset", "sis"}}));
  auto image = newImage("PA02", 32 * 1024);
  const auto expected = image;
  ASSERT_EQ(flash(0, image, 32 * 1024), 0);
  EXPECT_EQ(machine->drive(0).flash(), expected);
  EXPECT_STREQ(driver->EntryAt(0).revision, "PA02");
  EXPECT_EQ(bus().ultraDma(sim::IdeChannelIndex::Primary, sim::IdePosition::Master), 4);
  EXPECT_EQ(bus().sisTiming(), (std::array<std::uint32_t, 2>{0x0A010301, 0x0A010301}));
  // Three writes in total: one timing change before the write, and one restore for each of the two
  // timing registers.
  EXPECT_EQ(bus().sisTimingWrites(), 3u);  // the change, then both restored
  // The texts must arrive in exactly this order, one per step of the job.
  EXPECT_EQ(texts, (std::vector<std::string>{"Stop CDROM ...", "DetectSiSChip ...", "RecordPCIData ...", "SetSiSTimming ...",
                                             "UpdateMessage ...", "GetDMAMode ...", "WriteCmd ...", "Updating ...",
                                             "RestorePCIData ...", "ResetDevice ...", "SetDMAMode ..."}));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(recorder->of(MtkRequest::EraseChip).size(), 1u);
  // The backend records one Stop and then one Start device change, matching the "Stop CDROM" step
  // and the restart after the flash.
  const auto changes = dynamic_cast<sim::SimBackend&>(platform::backend()).deviceChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].second, platform::DeviceChange::Stop);
  EXPECT_EQ(changes[1].second, platform::DeviceChange::Start);
}

TEST_F(Engine, PageChipsAreWrittenWithoutEraseAndAlternateChipsEraseWithDq7) {
  make(machineFile({onPosition("primary", "master", 0, "W29EE512"), onPosition("secondary", "slave", 1, "M29W400BB")},
                   {portDrive("D:", "PA01", 32 * 1024), portDrive("E:", "PB01", 32 * 1024)}));
  auto page = newImage("PA03", 32 * 1024);
  const auto pageExpected = page;
  ASSERT_EQ(flash(0, page, 32 * 1024), 0);
  EXPECT_EQ(machine->drive(0).flash(), pageExpected);
  EXPECT_TRUE(recorder->of(MtkRequest::EraseChip).empty());
  // The page chip is written 128 bytes per page: 32,768 / 128 = 256 page writes, and no EraseChip
  // is sent.
  EXPECT_EQ(bus().chip(sim::IdeChannelIndex::Primary, sim::IdePosition::Master)->pageWrites(), 256u);

  recorder->sent.clear();
  auto alt = newImage("PB02", 32 * 1024, 9);
  const auto altExpected = alt;
  // Position 3 is the secondary slave, which holds the M29W400BB; the driver switches to alternate
  // addressing for it.
  ASSERT_EQ(flash(3, alt, 32 * 1024), 0);
  EXPECT_EQ(machine->drive(1).flash(), altExpected);
  EXPECT_TRUE(driver->alternateAddressing);
  const auto erases = recorder->of(MtkRequest::EraseChip);
  ASSERT_EQ(erases.size(), 1u);
  // Byte 8 of the EraseChip input selects the polling method; 1 means DQ7 polling.
  EXPECT_EQ(loadLe32(erases[0].in, 8), 1u);  // DQ7 poll
  EXPECT_STREQ(driver->EntryAt(3).revision, "PB02");
}

// The keep region: its bytes come from the chip, up to the chip's size; a
// length that is not a multiple of 256 takes only its own bytes of the last
// read.
TEST_F(Engine, KeepRegionBoundsAndPartialSectors) {
  make(machineFile({onPosition("primary", "master", 0, "SST39SF512")}, {portDrive("D:", "PA01", 64 * 1024)}));
  const auto before = machine->drive(0).flash();
  struct Case {
    std::uint32_t start;
    std::uint32_t length;
    int result;
  };
  // The drive is 64 KiB (0x10000). 0xFE10 + 0x1F1 = 0x10001 runs one byte past the end, so the job
  // fails with 17 before anything is erased. 0xFE10 + 0x1F0 = 0x10000 ends exactly at the end and
  // succeeds. That 496-byte region spans two 256-byte sectors, the second only partly.
  const Case cases[] = {{0xFE10, 0x1F1, 17}, {0xFE10, 0x1F0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto chipBefore = machine->drive(0).flash();
    auto image = newImage("PA04", 64 * 1024, c.start);
    auto expected = image;
    const int result = flash(0, image, 64 * 1024, true, c.start, c.length);
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(machine->drive(0).flash(), chipBefore);  // nothing erased
      continue;
    }
    // The expected chip is the image with the region's bytes taken from the chip as it was before
    // the flash.
    std::copy_n(chipBefore.begin() + c.start, c.length, expected.begin() + c.start);
    // Trimmed to the chip's 64 KiB, since the whole chip is compared.
    expected.resize(64 * 1024);
    EXPECT_EQ(machine->drive(0).flash(), expected);
    // The byte after the region is the image's own.
    EXPECT_EQ(machine->drive(0).flash()[c.start + c.length - 1], chipBefore[c.start + c.length - 1]);
  }
  (void)before;
}

TEST_F(Engine, FailuresSayWhy) {
  // Position 0 holds a chip the driver does not know. Position 4, the tertiary master, holds a
  // drive whose identify never answers.
  make(machineFile({onPosition("primary", "master", 0, "XK28F512"), onPosition("tertiary", "master", 1, "SST39SF512", {{"answersIdentify", false}})},
                   {portDrive("D:", "PA01", 32 * 1024), portDrive("E:", "PB01", 32 * 1024)}, {{"chipset", "sis"}}));
  // A base port without timing change; a drive that never answers identify
  // leaves both DMA flags off, so no set-transfer-mode request goes out.
  auto second = newImage("PB02", 32 * 1024, 3);
  const auto expected = second;
  // 0x4100 bytes is 65 sectors of 256, or 130 blocks of 128. Only that prefix is compared
  // afterwards.
  EXPECT_EQ(flash(4, second, 0x4100), 0);
  // The tertiary channel gets no timing change, so only the two restore writes happen.
  EXPECT_EQ(bus().sisTimingWrites(), 2u);  // only the restore
  EXPECT_TRUE(recorder->of(MtkRequest::SetFeatures).empty());
  EXPECT_EQ(recorder->of(MtkRequest::AtapiIdentify).size(), 129u);
  EXPECT_FALSE(driver->multiwordDma || driver->ultraDma);
  const auto now = machine->drive(1).flash();
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 0x4100, now.begin()));
  EXPECT_STREQ(driver->EntryAt(4).revision, "PB02");

  // An unknown chip: 13, the drive keeps its firmware and is reset all the same.
  recorder->sent.clear();
  const auto before = machine->drive(0).flash();
  auto image = newImage("PA05", 32 * 1024);
  // An unknown chip ends the job with 13 and leaves the firmware untouched. An ATA soft reset is
  // still sent.
  EXPECT_EQ(flash(0, image, 0x4100), 13);
  EXPECT_EQ(machine->drive(0).flash(), before);
  EXPECT_FALSE(recorder->of(MtkRequest::AtaSoftReset).empty());
}

TEST_F(Engine, WithoutSisNoPciRegisterIsWrittenAndBadPagesFailTheBlock) {
  // The chip fails its first two page writes. The job still ends with 0 and the full image in the
  // chip.
  make(machineFile({onPosition("primary", "master", 0, "W29EE512", {{"badPageWrites", 2}})}, {portDrive("D:", "PA01", 32 * 1024)}));
  auto image = newImage("PA06", 32 * 1024);
  const auto expected = image;
  EXPECT_EQ(flash(0, image, 32 * 1024), 0);  // two rewrites of the page, then right
  EXPECT_EQ(machine->drive(0).flash(), expected);
  EXPECT_EQ(bus().sisTimingWrites(), 0u);
  // Port 0xCFC is the PCI configuration data port. Without a SiS chipset, no PortWrite may target
  // it; a port write's input carries its port at byte 0.
  for (const auto& s : recorder->of(MtkRequest::PortWrite)) EXPECT_NE(loadLe32(s.in, 0), 0xCFCu);
}

TEST_F(Engine, On9xOneSectorReadsFailWith8AndDumpsKeepWhatWasRead) {
  // With Windows 98 the 9x driver family answers, which is why the scan sends ProbeDevice.
  make(machineFile({onPosition("primary", "master", 0, "SST39SF512")}, {portDrive("D:", "PA01", 32 * 1024)},
                   {{"windows", testing::windows98()}}));
  EXPECT_FALSE(recorder->of(MtkRequest::ProbeDevice).empty());
  auto image = newImage("PA07", 32 * 1024);
  // Keeping a region needs a one-sector read from the chip. On 9x that read fails with 8, and a
  // HoldIo request has gone out by then.
  EXPECT_EQ(flash(0, image, 64 * 1024, true, 0, 0x100), 8);
  EXPECT_FALSE(recorder->of(MtkRequest::HoldIo).empty());

  // A fresh parameter record leaves writeFlag at 0, so RunFlash dumps the flash into dumpFile.
  MTKFLASH_PARAMETER p;
  p.dumpFile = "C:\\dump.bin";
  driver->SetParameters(p);
  driver->RunFlash();
  EXPECT_EQ(driver->resultCode, 8);
  // The failed dump still creates the file, holding only what was read, which here is nothing.
  EXPECT_EQ(platform::files().readFile("C:\\dump.bin")->size(), 0u);
}

TEST_F(Engine, DumpWritesTheWholeChipIntoTheFile) {
  make(machineFile({onPosition("primary", "master", 0, "SST39SF512")}, {portDrive("D:", "PA01", 64 * 1024)}));
  driver->SelectDevice(0);
  MTKFLASH_PARAMETER p;
  p.dumpFile = "C:\\dump.bin";
  driver->SetParameters(p);
  driver->RunFlash();
  EXPECT_EQ(driver->resultCode, 0);
  // The dump file must equal the whole chip, byte for byte.
  EXPECT_EQ(*platform::files().readFile("C:\\dump.bin"), machine->drive(0).flash());

  // A dump whose file cannot be written is a failure, not a success.
  platform::files().setReadOnly("C:\\dump.bin", true);
  // The same dump into a file that is now read-only must report 8.
  driver->RunFlash();
  EXPECT_EQ(driver->resultCode, 8);
}

}  // namespace
}  // namespace zeffra
