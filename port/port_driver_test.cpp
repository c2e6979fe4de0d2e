/*
 * Runs the port driver over a simulated machine built from JSON and checks its replies and the
 * chip and bus state that requests leave behind. The fixture's make builds the machine, grants
 * port access as a loaded driver would, opens the ports and creates a driver of the machine's
 * family. change and probe set the selection, while identify, simple and writeBlock pack request
 * blocks and unpack the status. Tests read the machine's clock to bound how long a chip that never
 * finishes keeps a request waiting.
 */
#include "port/port_driver.h"

#include "port/port_test_machine.h"
#include "sim/backend/sim_backend.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

using nlohmann::json;
using testing::onPosition;
using testing::portDrive;

// The port driver over the simulated machine's ports, with typed requests.
class Driver : public ::testing::Test {
 protected:
  // The windows entry is added only when given; platformId 2 then selects NT, any other value the
  // 9x family.
  void make(json ide, json drives, json windows = json::object()) {
    json file = {{"drives", drives}, {"ide", ide}};
    if (!windows.empty()) file["windows"] = windows;
    machine = std::make_unique<testing::TestMachine>(file);
    std::string error;
    // Port access as a loaded driver grants it.
    machine->machine().services["PORTS"] = {{"type", 1}, {"running", true}, {"binary", "System32\\Drivers\\ports.sys"}};
    std::vector<std::uint8_t> file1(16, 0);
    platform::files().writeFile("C:\\Windows\\System32\\Drivers\\ports.sys", file1);
    ASSERT_TRUE(platform::ports().open(error)) << error;
    family = machine->machine().windows.version.platformId == 2 ? DriverFamily::Nt : DriverFamily::Win9x;
    driver = std::make_unique<PortDriver>(platform::ports(), family);
  }
  sim::IdeBus& bus() { return machine->machine().ideBus(); }

  // A request with no number in this family is sent as FFFFFFFFh; error is copied out only when
  // asked for.
  bool send(MtkRequest r, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t* error = nullptr) {
    std::uint32_t returned = 0;
    std::uint32_t e = 0;
    const bool ok = driver->deviceControl(codeFor(r, family).value_or(0xFFFFFFFF), in, out, returned, e);
    if (error) *error = e;
    return ok;
  }
  // Base at 0, select at 4 and 1 at 8 in a 16-byte block; the reply's first double word must be 1.
  void change(std::uint16_t base, std::uint8_t select) {
    std::array<std::uint8_t, 16> in{};
    std::array<std::uint8_t, 4> out{};
    storeLe32(in, 0, base);
    storeLe32(in, 4, select);
    storeLe32(in, 8, 1);
    ASSERT_TRUE(send(MtkRequest::ChangeDevice, in, out));
    EXPECT_EQ(loadLe32(out, 0), 1u);
  }
  std::array<std::uint8_t, kProbeBlock> probe(std::uint16_t base, std::uint8_t select) {
    change(base, select);
    std::array<std::uint8_t, kProbeBlock> block{};
    std::array<std::uint8_t, kProbeBlock> in{};
    EXPECT_TRUE(send(MtkRequest::ProbeDevice, in, block));
    return block;
  }
  // The flag goes in at offset 8 and the same bytes serve as input; maker and device come back in
  // the low bytes of the double words at 0 and 4, status at 12.
  std::uint32_t identify(bool alternate, std::uint8_t& maker, std::uint8_t& device) {
    std::array<std::uint8_t, 16> block{};
    storeLe32(block, 8, alternate);
    std::array<std::uint8_t, 16> in = block;
    send(MtkRequest::IdentifyFlash, in, block);
    maker = block[0];
    device = block[4];
    return loadLe32(block, 12);
  }
  // The flag goes in at offset 8 of a zeroed block; returns the reply's status double word.
  std::uint32_t simple(MtkRequest r, std::uint32_t flag = 0) {
    std::array<std::uint8_t, kIdentifyBlock> in{};
    storeLe32(in, 8, flag);
    std::array<std::uint8_t, 4> out{};
    send(r, in, out);
    return loadLe32(out, 0);
  }
  // Fills 128 data bytes with one value for the given address and returns the status.
  std::uint32_t writeBlock(MtkRequest r, std::uint32_t address, std::uint8_t value) {
    std::array<std::uint8_t, kDataBlock> in{};
    storeLe32(in, 0, address);
    std::fill(in.begin() + kDataBytesAt, in.begin() + kDataBytesAt + 128, value);
    std::array<std::uint8_t, 4> out{};
    send(r, in, out);
    return loadLe32(out, 0);
  }
  // The current contents of the chip behind the drive at that index.
  std::vector<std::uint8_t> flash(int drive = 0) { return machine->drive(static_cast<std::size_t>(drive)).flash(); }

  std::unique_ptr<testing::TestMachine> machine;
  DriverFamily family = DriverFamily::Nt;
  std::unique_ptr<PortDriver> driver;
};

TEST_F(Driver, ProbeTellsNothingAnAtaDiskAndAnAtapiDeviceApart) {
  // Primary master and secondary master hold chips, primary slave an ATA disk; secondary slave and
  // the channel at 1E8h hold nothing.
  make({{"positions",
         {onPosition("primary", "master", 0, "SST39SF512"),
          {{"channel", "primary"}, {"position", "slave"}, {"disk", {{"model", "SIMDISK 80G"}}}},
          onPosition("secondary", "master", 1, "SST39SF512")}}},
       {portDrive("D:", "PA01"), portDrive("E:", "PB02")});
  struct Case {
    std::uint16_t base;
    std::uint8_t select;
    std::uint32_t status;
    ProbeKind kind;
  };
  const Case cases[] = {
      {0x1F0, 0xA0, 1, ProbeKind::Atapi},   {0x1F0, 0xB0, 1, ProbeKind::AtaDisk}, {0x170, 0xA0, 1, ProbeKind::Atapi},
      {0x170, 0xB0, 1, ProbeKind::None},    // nothing beside a drive: the probe completes
      {0x1E8, 0xA0, 0, ProbeKind::None},    // an empty channel floats: busy, never completes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.base << " " << int{c.select});
    const auto reply = probe(c.base, c.select);
    EXPECT_EQ(loadLe32(reply, kProbeStatusAt), c.status);
    EXPECT_EQ(loadLe32(reply, kProbeKindAt), static_cast<std::uint32_t>(c.kind));
    // Inquiry bytes 8 to 15 and identify bytes from 54 on carry model text, which each branch's
    // byte order keeps readable.
    if (c.kind == ProbeKind::Atapi) {
      EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 16), "VEXO    ");
    }
    if (c.kind == ProbeKind::AtaDisk) {
      EXPECT_EQ(std::string(reply.begin() + 54, reply.begin() + 65), "SIMDISK 80G");
    }
  }
  // The disk's flag makes the channel's requests check it.
  change(0x1F0, 0xA0);
  // The primary channel holds the disk the probe found, the secondary none.
  EXPECT_TRUE(driver->hdConnected());
  change(0x170, 0xA0);
  EXPECT_FALSE(driver->hdConnected());
}

TEST_F(Driver, ABusyDiskOnTheChannelFailsFlashRequestsBeforeAnyRegisterIsWritten) {
  // The disk is primary master and the chip primary slave; probing the master flags the disk, so
  // selecting the slave sets the disk flag.
  make({{"positions",
         {onPosition("primary", "slave", 0, "SST39SF512"),
          {{"channel", "primary"}, {"position", "master"}, {"disk", {{"model", "SIMDISK"}}}}}}},
       {portDrive("D:", "PA01")});
  probe(0x1F0, 0xA0);
  change(0x1F0, 0xB0);
  std::uint8_t maker = 0;
  std::uint8_t device = 0;
  EXPECT_EQ(identify(false, maker, device), 1u);
  EXPECT_EQ(maker, 0xBF);
  // After the request the disk's position is selected again.
  EXPECT_EQ(bus().read(0x1F6, 1) & 0x10, 0u);
  // Count of 80h commands the slave has seen so far, used to show that none of the refused
  // requests below entered flash mode.
  const auto entries = bus().commandsSeen(sim::IdeChannelIndex::Primary, sim::IdePosition::Slave, 0x80);
  bus().setDiskBusy(sim::IdeChannelIndex::Primary, sim::IdePosition::Master, true);
  EXPECT_EQ(identify(false, maker, device), 0u);
  EXPECT_EQ(simple(MtkRequest::EraseChip), 0u);
  EXPECT_EQ(writeBlock(MtkRequest::WriteBytes, 0, 0x00), 0u);
  EXPECT_EQ(bus().commandsSeen(sim::IdeChannelIndex::Primary, sim::IdePosition::Slave, 0x80), entries);
  bus().setDiskBusy(sim::IdeChannelIndex::Primary, sim::IdePosition::Master, false);
  // Once the disk is idle again the same request succeeds.
  EXPECT_EQ(identify(false, maker, device), 1u);
}

TEST_F(Driver, AlternateAddressingFindsTheChipAndStaysUntilTheNextIdentify) {
  make({{"positions", {onPosition("primary", "master", 0, "M29W400BB")}}}, {portDrive("D:", "PA01")});
  change(0x1F0, 0xA0);
  std::uint8_t maker = 0;
  std::uint8_t device = 0;
  // Normal addressing reaches no ID mode: the array answers.
  ASSERT_EQ(identify(false, maker, device), 1u);
  EXPECT_EQ(maker, flash()[0]);
  // Alternate addressing reaches the ID mode and is kept in the driver.
  ASSERT_EQ(identify(true, maker, device), 1u);
  EXPECT_EQ(maker, 0x20);
  EXPECT_EQ(device, 0xEF);
  EXPECT_TRUE(driver->alternateAddressing());
  // The erase uses the alternate unlock and polls DQ7.
  EXPECT_EQ(simple(MtkRequest::EraseChip, 1), 1u);
  EXPECT_EQ(flash(), std::vector<std::uint8_t>(64 * 1024, 0xFF));
  EXPECT_EQ(bus().chip(sim::IdeChannelIndex::Primary, sim::IdePosition::Master)->chipErases(), 1u);
  // Identify without the flag: the normal addresses are back, and an erase
  // with them does nothing to this chip (its final read is erased anyway).
  identify(false, maker, device);
  EXPECT_FALSE(driver->alternateAddressing());
  // The request still reports 1: with nothing toggling, the toggle wait ends at once and the
  // controller stays ready.
  EXPECT_EQ(writeBlock(MtkRequest::WriteBytes, 0x100, 0x00), 1u);  // no unlock: nothing programmed
  EXPECT_EQ(flash()[0x100], 0xFF);
}

TEST_F(Driver, ByteAndPageWritesProgramBlocksAndAnErasedChipErasesAtOnce) {
  make({{"positions", {onPosition("primary", "master", 0, "SST39SF512"), onPosition("primary", "slave", 1, "W29EE512")}}},
       {portDrive("D:", "PA01"), portDrive("E:", "PA02")});
  change(0x1F0, 0xA0);
  std::uint8_t maker = 0;
  std::uint8_t device = 0;
  identify(false, maker, device);
  // Identify under normal addressing first, so the erase uses the standard unlock.
  EXPECT_EQ(simple(MtkRequest::EraseChip), 1u);
  EXPECT_EQ(simple(MtkRequest::EraseChip), 1u);  // erased already: ends at once
  // 128 bytes from 80h fill 80h through FFh and leave 100h erased.
  EXPECT_EQ(writeBlock(MtkRequest::WriteBytes, 0x0080, 0x5A), 1u);
  EXPECT_EQ(flash()[0x80], 0x5A);
  EXPECT_EQ(flash()[0xFF], 0x5A);
  EXPECT_EQ(flash()[0x100], 0xFF);

  // The slave chip takes a page write of the same size.
  change(0x1F0, 0xB0);
  identify(false, maker, device);
  EXPECT_EQ(device, 0xC8);
  EXPECT_EQ(writeBlock(MtkRequest::WritePage, 0x0200, 0xA5), 1u);
  EXPECT_EQ(flash(1)[0x200], 0xA5);
  EXPECT_EQ(flash(1)[0x27F], 0xA5);
  // One-sector read and one-byte read.
  std::array<std::uint8_t, 256> sector{};
  std::array<std::uint8_t, kSectorReadBlock> in{};
  // The destination pointer rides inside the input block; the 256 bytes land in sector, not in
  // out.
  std::uint8_t* destination = sector.data();
  storeLe32(in, 0, 0x200);
  std::memcpy(in.data() + kSectorReadDestinationAt, &destination, sizeof destination);
  std::array<std::uint8_t, 4> out{};
  ASSERT_TRUE(send(MtkRequest::ReadOneSector, in, out));
  EXPECT_EQ(loadLe32(out, 0), 1u);
  const auto contents = flash(1);
  EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.end()),
            std::vector<std::uint8_t>(contents.begin() + 0x200, contents.begin() + 0x300));
}

TEST_F(Driver, APageWriteThatNeverReadsBackFailsAfterItsPolls) {
  make({{"positions", {onPosition("primary", "master", 0, "W29EE512", {{"badPageWrites", "all"}})}}}, {portDrive("D:", "PA01")});
  change(0x1F0, 0xA0);
  // Every page write of this chip fails to read back, so data polling runs out and the status is
  // 0.
  EXPECT_EQ(writeBlock(MtkRequest::WritePage, 0, 0x11), 0u);
}

TEST_F(Driver, EachFamilyAnswersItsOwnNumberingAndRefusesBadBlocks) {
  make({{"positions", {onPosition("primary", "master", 0, "SST39SF512")}}}, {portDrive("D:", "PA01")}, testing::windows98());
  ASSERT_EQ(family, DriverFamily::Win9x);
  std::uint32_t error = 0;
  std::array<std::uint8_t, kSectorReadBlock> in{};
  std::array<std::uint8_t, 4> out{};
  EXPECT_FALSE(send(MtkRequest::ReadOneSector, in, out, &error));
  EXPECT_EQ(error, kErrorNotSupported);
  std::uint32_t returned = 0;
  // An NT number sent to the 9x driver is unknown there and gets not supported.
  EXPECT_FALSE(driver->deviceControl(*requestCode(MtkRequest::IdentifyFlash).nt, in, out, returned, error));
  EXPECT_EQ(error, kErrorNotSupported);

  PortDriver nt(platform::ports(), DriverFamily::Nt);
  // The NT driver answers this code with bad parameter.
  EXPECT_FALSE(nt.deviceControl(4107, in, out, returned, error));
  EXPECT_EQ(error, kErrorBadParameter);
  std::array<std::uint8_t, 8> shortBlock{};
  // An 8-byte block is too short for a page write: bad parameter.
  EXPECT_FALSE(nt.deviceControl(*requestCode(MtkRequest::WritePage).nt, shortBlock, out, returned, error));
  EXPECT_EQ(error, kErrorBadParameter);
}

}  // namespace
}  // namespace zeffra

namespace zeffra {
namespace {

// A chip that never finishes (its toggle bit toggles for good) fails the
// program or erase request once its wait has run past what any part takes,
// and every later request at once, instead of reading for hours: the flash
// procedure's retries of it then cost their pauses only.
TEST_F(Driver, AChipThatNeverFinishesFailsItsRequestsInBoundedTime) {
  // Machine clock time in seconds.
  auto seconds = [&] { return std::chrono::duration<double>(machine->machine().clock().now()).count(); };
  const json hung = {{"faults", {{{"kind", "flashNeverFinishes"}, {"at", 1}}}}};
  struct Case {
    const char* name;
    MtkRequest first;
    double atMost;  // seconds the first request may take
  };
  // The erase must take more than 100 s and less than 121 s, the byte program between 5 ms and 100
  // ms.
  for (const Case c : {Case{"erase", MtkRequest::EraseChip, 121.0}, Case{"byte program", MtkRequest::WriteBytes, 0.1}}) {
    SCOPED_TRACE(c.name);
    driver.reset();
    machine.reset();  // one backend at a time
    make({{"positions", {onPosition("primary", "master", 0, "SST39SF512", hung)}}}, {portDrive("D:", "PA01")});
    change(0x1F0, 0xA0);
    std::uint8_t maker = 0;
    std::uint8_t device = 0;
    // Identify still answers with the chip's maker code before the failing request.
    identify(false, maker, device);
    ASSERT_EQ(maker, 0xBF);
    const auto before = flash();
    double start = seconds();
    EXPECT_EQ(c.first == MtkRequest::EraseChip ? simple(c.first) : writeBlock(c.first, 0, 0x00), 0u);
    EXPECT_GT(seconds() - start, c.first == MtkRequest::EraseChip ? 100.0 : 0.005);
    EXPECT_LT(seconds() - start, c.atMost);
    start = seconds();
    // With the chip still toggling, chipBusy refuses both requests right after entry, so together
    // they take under 50 ms.
    EXPECT_EQ(simple(MtkRequest::EraseChip), 0u);
    EXPECT_EQ(writeBlock(MtkRequest::WriteBytes, 0, 0x00), 0u);
    EXPECT_LT(seconds() - start, 0.05);
    // None of the failed requests changed the chip's contents.
    EXPECT_EQ(flash(), before);
  }
}

}  // namespace
}  // namespace zeffra
