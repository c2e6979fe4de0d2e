#include "port/serial_driver.h"

#include "platform/platform.h"
#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace zeffra {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kImageSize = 32u << 10;  // the smallest image: every page costs some thousand port accesses

Bytes firmware(const std::string& revision, std::uint64_t seed) {
  sim::FirmwareDescription d;
  d.identity.vendor = "VEXO    ";
  d.identity.product = "DVD-RW SX-16    ";
  d.identity.revision = revision;
  d.size = kImageSize;
  d.seed = seed;
  return sim::makeFirmwareImage(d);
}

json driveFile(const std::string& revision) {
  return {{"letter", "D:"},
          {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", revision}, {"size", kImageSize}}}};
}

// A simulated machine with drives with serial flash access on IDE
// positions, its backend installed, and the engine prepared and scanned.
class SerialEngine : public ::testing::Test {
 protected:
  void make(json positions, json drives = json::array({driveFile("SA01")})) {
    TearDown();
    machine = sim::Machine::fromJson({{"drives", drives}, {"ide", {{"positions", positions}}}});
    backend = std::make_unique<sim::SimBackend>(*machine);
    scoped = std::make_unique<platform::ScopedBackend>(*backend);
    driver = std::make_unique<TSerialDriver>();
    ASSERT_TRUE(driver->Prepare());
    ASSERT_TRUE(driver->PortReady());
    driver->status = [this](const char* text) { statuses.emplace_back(text); };
    driver->progress = [this](int percent, int remainder) { progress.emplace_back(percent, remainder); };
    driver->Scan(true);
  }
  static json serial(const std::string& chip, int family, const std::string& position = "master") {
    return {{"channel", "primary"}, {"position", position}, {"drive", 0}, {"flashAccess", "serial"}, {"family", family}, {"spiChip", chip}};
  }
  void TearDown() override {
    driver.reset();
    scoped.reset();
    backend.reset();
  }
  sim::SpiFlashChip* chip() { return machine->ideBus().spiChip(sim::IdeChannelIndex::Primary, sim::IdePosition::Master); }
  std::string revision() { return machine->drives[0]->identity()->identity.revision; }

  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::SimBackend> backend;
  std::unique_ptr<platform::ScopedBackend> scoped;
  std::unique_ptr<TSerialDriver> driver;
  std::vector<std::string> statuses;
  std::vector<std::pair<int, int>> progress;
};

const std::vector<std::string> kAllSteps{"Initial variable ...",  "Clear unit attention ...", "Unlock low level flash ...",
                                         "Entering flash mode ...", "Checking flash type ...", "Updating ...",
                                         "Leaving flash mode ..."};

// Every chip type the sequence knows, through both controller families:
// the chip ends up holding the image and the drive reports its revision.
TEST_F(SerialEngine, FlashesEveryChipTypeThroughBothFamilies) {
  struct Case {
    std::string chip;
    int family;
    std::string_view row;
    SerialChipType type;
    std::uint32_t total;
  };
  const Case cases[] = {
      // RES (ABh) answers 12h twice with an address: the M25P040 row, and
      // a maker outside the list gives type 1 with its erase walk.
      {"M25P40", 0x72, "M25P040/NX25P40/SA25F040", SerialChipType::Generic, 512 * kSerialKiB},
      {"LE25FW406", 0x73, "SANYO(LE25FW406)", SerialChipType::Generic, 512 * kSerialKiB},
      {"SST25LF020A", 0x72, "SST(25LF020A)", SerialChipType::Sst, 256 * kSerialKiB},
      {"SST25VF016B", 0x73, "SST(25VF016B)", SerialChipType::Sst, 2 * kSerialMiB},
      {"W25B40", 0x72, "NEX(NX25B40)", SerialChipType::Winbond, 512 * kSerialKiB},
      {"PM25LV040", 0x73, "PMC(PM25LV040)", SerialChipType::Pmc, 512 * kSerialKiB},
      {"MX25L4005", 0x72, "MX25L4005", SerialChipType::Mxic, 512 * kSerialKiB},
      // Answers 9Fh only, without an address: found in the second mode.
      {"S25FL016A", 0x73, "SPANSION(S25FL016A)", SerialChipType::Spansion, 2 * kSerialMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chip + " " + std::to_string(c.family));
    statuses.clear();
    progress.clear();
    make(json::array({serial(c.chip, c.family)}));
    ASSERT_EQ(driver->EntryCount(), 1);
    EXPECT_STREQ(driver->CurrentIdentity(), "VEXO    DVD-RW SX-16    SA01");
    const Bytes image = firmware("SB02", 7);
    driver->SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
    EXPECT_TRUE(driver->Flash(true));
    EXPECT_EQ(driver->Result(), SerialResult::Success);
    ASSERT_NE(driver->MatchedChip(), nullptr);
    EXPECT_EQ(driver->MatchedChip()->name, c.row);
    EXPECT_EQ(driver->ChipType(), c.type);
    EXPECT_EQ(driver->ChipTotal(), c.total);
    EXPECT_EQ(statuses, kAllSteps);
    EXPECT_GT(chip()->erases(), 0u);
    EXPECT_TRUE(machine->drives[0]->flash() == image);
    EXPECT_EQ(revision(), "SB02");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0, 0));
    EXPECT_EQ(progress.back(), std::make_pair(100, 0));
  }
}

// Port access that goes dead on demand: reads answer 0, writes are lost,
// as when the controller stops answering in the middle of a flash.
class DyingPorts final : public platform::PortIo {
 public:
  explicit DyingPorts(platform::PortIo& inner) : inner_(inner) {}
  bool open(std::string& error) override { return inner_.open(error); }
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override { return gone ? 0 : inner_.read(port, width); }
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override {
    if (!gone) inner_.write(port, value, width);
  }
  bool gone = false;

 private:
  platform::PortIo& inner_;
};

TEST_F(SerialEngine, AControllerThatStopsAnsweringWhileProgrammingFailsAfterOneWait) {
  make(json::array({serial("M25P40", 0x72)}));
  DyingPorts ports(backend->ports());
  TSerialDriver dying;
  ASSERT_TRUE(dying.Prepare(std::make_unique<TNtPort>(NtPortSeams{ports, backend->registry(), backend->files(),
                                                                  backend->services(), backend->facts()}),
                            std::make_unique<TDevMgr>()));
  dying.Scan(false);
  ASSERT_EQ(dying.EntryCount(), 1);
  dying.status = [&](const char* text) {
    if (std::string_view(text) == "Updating ...") ports.gone = true;
  };
  const Bytes image = firmware("SB02", 7);
  dying.SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
  const auto before = machine->clock().now();
  EXPECT_FALSE(dying.Flash(true));
  EXPECT_EQ(dying.Result(), SerialResult::VerifyFailed);
  // One status wait of 3 s, not one for each byte of 128 pages.
  EXPECT_LT(std::chrono::duration<double>(machine->clock().now() - before).count(), 60.0);
  EXPECT_EQ(revision(), "SA01");
}

TEST_F(SerialEngine, FailuresEndWithTheirCodeAndLeaveFlashModeAfterEnteringIt) {
  struct Case {
    std::string name;
    json position;
    SerialResult result;
    std::vector<std::string> steps;
  };
  auto none = serial("M25P40", 0x72);
  none["flashAccess"] = "none";
  none.erase("family");
  none.erase("spiChip");
  const std::vector<std::string> toFamily(kAllSteps.begin(), kAllSteps.begin() + 5);
  auto withLeave = [](std::vector<std::string> v) {
    v.push_back("Leaving flash mode ...");
    return v;
  };
  const Case cases[] = {
      {"a drive without flash access mode", none, SerialResult::FlashModeFailed,
       std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + 4)},
      {"a controller of family 71h", serial("M25P40", 0x71), SerialResult::ChipNotRecognized, withLeave(toFamily)},
      // The Atmel chip is identified (type 3) but has no erase procedure:
      // nothing is erased or programmed.
      {"an Atmel chip", serial("AT25F2048", 0x72), SerialResult::NoEraseProcedure, kAllSteps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses.clear();
    make(json::array({c.position}));
    const Bytes before = machine->drives[0]->flash();
    const Bytes image = firmware("SB02", 7);
    driver->SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
    EXPECT_FALSE(driver->Flash(true));
    EXPECT_EQ(driver->Result(), c.result);
    EXPECT_EQ(statuses, c.steps);
    EXPECT_TRUE(machine->drives[0]->flash() == before);
    if (auto* spi = chip()) {
      EXPECT_EQ(spi->erases(), 0u);
      EXPECT_EQ(spi->programmedBytes(), 0u);
    }
    EXPECT_EQ(revision(), "SA01");
  }
}

TEST_F(SerialEngine, NoEntrySelectedFailsBeforeAnyStatus) {
  make(json::array());
  EXPECT_EQ(driver->EntryCount(), 0);
  EXPECT_EQ(driver->CurrentIdentity(), nullptr);
  EXPECT_FALSE(driver->Flash(true));
  EXPECT_EQ(driver->Result(), SerialResult::NoEntrySelected);
  EXPECT_TRUE(statuses.empty());
}

TEST_F(SerialEngine, ALengthNotAMultipleOfThePageProgramsWholePagesOnly) {
  make(json::array({serial("M25P40", 0x72)}));
  const Bytes image = firmware("SB02", 7);
  driver->SetImage(image.data(), 1000);
  EXPECT_TRUE(driver->Flash(true));
  const Bytes flash = machine->drives[0]->flash();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 768, flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + 768, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
  // Progress: the remainder of the length by 256, then of each step.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 232}, {25, 600}, {51, 200}, {76, 800}}));
}

TEST_F(SerialEngine, ScanFindsSlaveBeforeMasterOnEachLegacyChannel) {
  json drives = json::array({driveFile("SA01"), driveFile("SA02"), driveFile("SA03")});
  drives[1]["letter"] = "E:";
  drives[2]["letter"] = "F:";
  json positions = json::array({serial("M25P40", 0x72, "master"),
                                {{"channel", "primary"}, {"position", "slave"}, {"drive", 1}, {"flashAccess", "none"}},
                                {{"channel", "secondary"}, {"position", "master"}, {"drive", 2}, {"flashAccess", "none"}},
                                {{"channel", "secondary"}, {"position", "slave"}, {"disk", json::object()}}});
  make(positions, drives);
  ASSERT_EQ(driver->EntryCount(), 3);
  struct Want {
    const char* revision;
    std::int16_t lun;
    std::uint16_t base;
  };
  const Want want[] = {{"SA02", 1, 0x1F0}, {"SA01", 0, 0x1F0}, {"SA03", 0, 0x170}};
  for (int i = 0; i < 3; ++i) {
    const auto* e = driver->EntryAt(i);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->vendor, "VEXO    ");
    EXPECT_STREQ(e->product, "DVD-RW SX-16    ");
    EXPECT_STREQ(e->revision, want[i].revision);
    EXPECT_EQ(e->lun, want[i].lun);
    EXPECT_EQ(e->portWord, want[i].base);
    EXPECT_EQ(e->present, 1);
  }
  EXPECT_EQ(driver->CurrentIndex(), 0);
  EXPECT_FALSE(driver->Select(3));
  EXPECT_EQ(driver->EntryAt(3), nullptr);
}

TEST_F(SerialEngine, ADeviceThatNeverAnswersInquiryIsListedAsAbnormal) {
  json drives = json::array({driveFile("SA01")});
  drives[0]["faults"] = json::array({{{"command", "12"}, {"effect", "noAnswer"}}});
  make(json::array({serial("M25P40", 0x72)}), drives);
  ASSERT_EQ(driver->EntryCount(), 1);
  EXPECT_STREQ(driver->CurrentIdentity(), "ABNORMAL DEVICE");
  // The timed-out INQUIRY reset the device after the probe's own reset.
  EXPECT_EQ(machine->ideBus().commandsSeen(sim::IdeChannelIndex::Primary, sim::IdePosition::Master, 0x08), 2u);
}

}  // namespace
}  // namespace zeffra

namespace zeffra {
namespace {

// A controller that stops answering (it stays busy, or the drive is gone
// from its position) fails the flash at once: with 6 while erasing or
// programming, as the page's read-back would, instead of spending three
// seconds on each of the thousands of commands left; with 4 while the chip
// is identified. The faults strike at operations counted from a clean run:
// those of the scan, then the flash's.
TEST_F(SerialEngine, AControllerThatStopsAnsweringEndsTheSequenceAtOnce) {
  const Bytes image = firmware("SB02", 9);
  auto operations = [&] { return machine->ideBus().operations(sim::IdeChannelIndex::Primary, sim::IdePosition::Master); };
  make(json::array({serial("MX25L4005", 0x72)}));
  const auto scan = operations();
  driver->SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
  ASSERT_TRUE(driver->Flash(true));
  const auto total = operations();
  struct Case {
    const char* name;
    json fault;
    SerialResult result;
  };
  const Case cases[] = {
      {"busy while programming", {{"kind", "staysBusy"}, {"at", total - 2000}}, SerialResult::VerifyFailed},
      {"gone while programming", {{"kind", "vanishes"}, {"at", total - 2000}}, SerialResult::VerifyFailed},
      {"busy while erasing", {{"kind", "staysBusy"}, {"at", scan + 30}}, SerialResult::VerifyFailed},
      {"busy while identifying", {{"kind", "staysBusy"}, {"at", scan + 6}}, SerialResult::ChipNotRecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto position = serial("MX25L4005", 0x72);
    position["faults"] = json::array({c.fault});
    make(json::array({position}));
    ASSERT_EQ(driver->EntryCount(), 1);
    driver->SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
    const double before = std::chrono::duration<double>(machine->clock().now()).count();
    EXPECT_FALSE(driver->Flash(true));
    EXPECT_EQ(driver->Result(), c.result);
    const double seconds = std::chrono::duration<double>(machine->clock().now()).count() - before;
    EXPECT_LT(seconds, 30.0);
    EXPECT_NE(machine->drives[0]->flash(), image);
  }
}

}  // namespace
}  // namespace zeffra
