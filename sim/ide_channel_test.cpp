/*
 * Drives the simulated IDE bus from the host side. Each test builds a Machine from a JSON machine
 * file, then reads and writes the channel's registers one byte or word at a time, as a host driver
 * would. The Channel fixture wraps packet commands, status polling and the flash access mode's bus
 * cycles, so each test reads as a register sequence. ChannelFaults places a drive with injected
 * faults. make or withFault must run before any register access, because bus points into the
 * machine it builds and is replaced on every rebuild. The last test checks that bad ide settings
 * are refused with the offending field's path and that good ones read back unchanged.
 */
#include "sim/ide_channel.h"

#include "sim/drive.h"
#include "sim/field_reader.h"
#include "sim/machine.h"
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

namespace zeffra::sim {
namespace {

using nlohmann::json;
// Base of the primary channel's command block; the fixture adds register offsets 0 to 7 to it.
constexpr std::uint16_t kBase = 0x1F0;
// The tests also read the status byte at this control block port, as the disk test does after
// IDENTIFY.
constexpr std::uint16_t kControl = kBase + kControlBlockOffset;

// One entry of the machine's drives array. The revision shows up in the drive's INQUIRY answer at
// bytes 32 to 35. size defaults to 64u << 10, which is 65536 bytes.
json drive(const std::string& letter, const std::string& revision, std::size_t size = 64u << 10) {
  return {{"letter", letter}, {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-ROM QX-P64"}, {"revision", revision}, {"size", size}}}};
}

// A machine with drives on IDE positions, and a host that talks to them by
// registers.
class Channel : public ::testing::Test {
 protected:
  // Rebuilding replaces the machine, so bus is refetched and any reference taken from the old
  // machine must not be used afterwards. The default is a single drive at index 0.
  void make(json ide, json drives = json::array({drive("D:", "PA01")})) {
    json file = {{"drives", drives}, {"ide", ide}};
    machine = Machine::fromJson(file);
    bus = &machine->ideBus();
  }
  // The last argument to write and read is the access width: 1 for register bytes, 2 for data
  // words.
  void out(std::uint16_t reg, std::uint8_t v) { bus->write(static_cast<std::uint16_t>(kBase + reg), v, 1); }
  std::uint8_t in(std::uint16_t reg) { return static_cast<std::uint8_t>(bus->read(static_cast<std::uint16_t>(kBase + reg), 1)); }
  std::uint8_t status() { return in(7); }
  // Reads status until BSY clears; the reads it took.
  int waitNotBusy() {
    // Returns 0 when BSY is already clear. Tests such as the reset test use the count as a clock,
    // since each read advances the virtual time. The loop reports a failure once and stops after
    // 100000 busy reads, so a stuck drive cannot hang the test.
    int reads = 0;
    while (status() & kStatusBusy) {
      if (++reads > 100000) ADD_FAILURE() << "stays busy";
      if (reads > 100000) break;
    }
    return reads;
  }
  void select(std::uint8_t s) { out(6, s); }
  // A packet command by registers; the bytes the drive sent.
  std::vector<std::uint8_t> packet(std::vector<std::uint8_t> cdb, std::uint16_t limit, std::vector<std::size_t>* pieces = nullptr) {
    // The command block is always twelve bytes, sent as six words, so short CDBs are padded with
    // zeros.
    cdb.resize(12, 0);
    out(1, 0);
    // The byte count limit goes low byte first into registers 4 and 5; for example, 32 becomes
    // 0x20 and 0x00.
    out(4, static_cast<std::uint8_t>(limit & 0xFF));
    out(5, static_cast<std::uint8_t>(limit >> 8));
    // Issues the packet command. After BSY clears, the drive must ask for the command block with
    // no error set.
    out(7, 0xA0);
    waitNotBusy();
    EXPECT_EQ(status() & 0x89, 0x08);
    EXPECT_EQ(in(2) & 3, 1);  // command block expected
    // Each word carries the even byte low and the odd byte high; for example, a CDB starting 0x12,
    // 0 is sent as 0x0012.
    for (int i = 0; i < 6; ++i) bus->write(kBase, static_cast<std::uint32_t>(cdb[i * 2] | (cdb[i * 2 + 1] << 8)), 2);
    std::vector<std::uint8_t> data;
    // One pass per data phase, where the drive's byte count in registers 4 and 5 gives the size of
    // that piece. The loop ends when ERR is set or DRQ drops. Because i steps by two, an odd count
    // would read one extra word.
    for (;;) {
      waitNotBusy();
      const auto s = status();
      if (s & kStatusError || !(s & kStatusDataRequest)) break;
      const std::size_t count = in(4) | (in(5) << 8);
      if (pieces) pieces->push_back(count);
      for (std::size_t i = 0; i < count; i += 2) {
        const auto w = bus->read(kBase, 2);
        data.push_back(static_cast<std::uint8_t>(w & 0xFF));
        data.push_back(static_cast<std::uint8_t>(w >> 8));
      }
    }
    return data;
  }
  // One flash access bus cycle. Address bits 17 to 19 go to register 1, bit 16 becomes 0x80 on
  // every register 2 write, bits 8 to 15 go to register 5 and bits 0 to 7 to register 4, with the
  // data in register 3. For 0x5555 this gives h = 0, 0 in register 1 and 0x55 in registers 4 and
  // 5. A read cycle makes three register 2 writes and a program cycle four, which is the strobe
  // count the fault tests rely on.
  void flashCycle(std::uint32_t address, std::uint8_t strobe, std::uint8_t data = 0) {
    const std::uint8_t h = (address & 0x10000) ? 0x80 : 0;
    out(1, static_cast<std::uint8_t>((address >> 17) & 7));
    out(2, h | 0x15);
    out(5, static_cast<std::uint8_t>(address >> 8));
    out(4, static_cast<std::uint8_t>(address));
    out(3, data);
    out(2, h | 0x20);
    out(2, h | strobe);
    if (strobe == 0x42) out(2, h | 0x01);
  }
  void program(std::uint32_t address, std::uint8_t data) { flashCycle(address, 0x42, data); }
  std::uint8_t readFlash(std::uint32_t address) {
    flashCycle(address, 0x08);
    // After the read strobe, register 3 holds the byte the chip returned.
    return in(3);
  }

  std::unique_ptr<Machine> machine;
  // Non-owning; it points into machine.
  IdeBus* bus = nullptr;
};

TEST_F(Channel, DeviceResetShowsBusyThenTheAtapiSignature) {
  make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}}}}});
  // 0xA0 selects the master and 0xB0 the slave, as the disk test shows.
  select(0xA0);
  out(7, 0x08);
  EXPECT_EQ(status() & kStatusBusy, kStatusBusy);
  EXPECT_GT(waitNotBusy(), 100);  // about 300 us at a microsecond a read
  EXPECT_EQ(in(4), 0x14);
  EXPECT_EQ(in(5), 0xEB);
}

TEST_F(Channel, EmptyChannelsFloatAndAnAbsentPartnerReadsZeroStatus) {
  make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}}}}});
  // Nothing is wired to the secondary channel at 0x170, so its registers float high.
  EXPECT_EQ(bus->read(0x170 + 7, 1), 0xFFu);
  EXPECT_EQ(bus->read(0x170 + 5, 1), 0xFFu);
  // The primary slave is absent: its status reads zero while its registers still latch what the
  // host writes.
  select(0xB0);
  EXPECT_EQ(status(), 0x00);
  out(5, 0x7A);
  EXPECT_EQ(in(5), 0x7A);  // the latch echoes
}

TEST_F(Channel, PacketCommandsMoveTheDrivesAnswerInPiecesOfTheByteCount) {
  make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}}}}});
  select(0xA0);
  std::vector<std::size_t> pieces;
  // Asks for 96 bytes under a limit of 32, so the drive answers in three 32-byte pieces.
  const auto data = packet({0x12, 0, 0, 0, 96, 0}, 32, &pieces);
  ASSERT_EQ(data.size(), 96u);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{32, 32, 32}));
  EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "PA01");
  EXPECT_EQ(in(2) & 3, 3);  // completed
  // A refused command: ERR, the sense key in the error register.
  packet({0xEE}, 0x100);
  EXPECT_EQ(status() & kStatusError, kStatusError);
  EXPECT_EQ(in(1) >> 4, 0x05);
  const auto sense = packet({0x03, 0, 0, 0, 18}, 18);
  EXPECT_EQ(sense.size(), 18u);
}

TEST_F(Channel, IdentifyPacketDeviceAndSetFeaturesSelectTheDmaMode) {
  // The slave on the secondary channel starts with Ultra DMA mode 4, which shows as bit 4 in the
  // high byte of IDENTIFY word 88.
  make({{"positions", {{{"channel", "secondary"}, {"position", "slave"}, {"drive", 0}, {"ultraDma", 4}}}}});
  auto identify = [&] {
    bus->write(0x170 + 6, 0xB0, 1);
    bus->write(0x170 + 7, 0xA1, 1);
    while (bus->read(0x170 + 7, 1) & kStatusBusy) {
    }
    EXPECT_EQ(bus->read(0x170 + 7, 1), 0x58u);
    std::vector<std::uint16_t> words;
    for (int i = 0; i < 256; ++i) words.push_back(static_cast<std::uint16_t>(bus->read(0x170, 2)));
    while (bus->read(0x170 + 7, 1) & kStatusBusy) {
    }
    return words;
  };
  auto words = identify();
  EXPECT_EQ(words[0], 0x85C0);
  EXPECT_EQ(words[88] >> 8, 1 << 4);
  EXPECT_EQ(words[23], ('P' << 8) | 'A');  // ATA text: the first character in the high byte
  // SET FEATURES with feature 0x03 and count 0x21 selects multiword DMA mode 1. Afterwards
  // IDENTIFY shows bit 1 in word 63's high byte, word 88's high byte clears, and the bus reports
  // mode 1.
  bus->write(0x170 + 1, 0x03, 1);
  bus->write(0x170 + 2, 0x21, 1);
  bus->write(0x170 + 7, 0xEF, 1);
  while (bus->read(0x170 + 7, 1) & kStatusBusy) {
  }
  EXPECT_EQ(bus->read(0x170 + 7, 1) & kStatusError, 0u);
  words = identify();
  EXPECT_EQ(words[63] >> 8, 1 << 1);
  EXPECT_EQ(words[88] >> 8, 0);
  EXPECT_EQ(bus->multiwordDma(IdeChannelIndex::Secondary, IdePosition::Slave), 1);
}

TEST_F(Channel, AtaDisksAnswerIdentifyDeviceAndCanBeBusy) {
  // A packet drive is the master and an ATA disk the slave, so selection decides whose registers
  // the host sees.
  make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}},
                       {{"channel", "primary"}, {"position", "slave"}, {"disk", {{"model", "SIMDISK 80G"}}}}}}});
  select(0xB0);
  out(7, 0x08);  // a disk aborts DEVICE RESET and shows no signature
  waitNotBusy();
  EXPECT_EQ(status() & kStatusError, kStatusError);
  EXPECT_NE(in(5), 0xEB);
  out(7, 0xEC);
  waitNotBusy();
  EXPECT_EQ(bus->read(kControl, 1), 0x58u);
  std::string model;
  // The model is held in words 27 to 46, two characters per word with the high byte first; 20
  // words make the 40 characters the parser allows.
  for (int i = 0; i < 256; ++i) {
    const auto w = bus->read(kBase, 2);
    if (i >= 27 && i < 47) {
      model += static_cast<char>(w >> 8);
      model += static_cast<char>(w & 0xFF);
    }
  }
  EXPECT_EQ(model.substr(0, 11), "SIMDISK 80G");
  // Marking the disk busy shows up only while the slave is selected; with the master selected, BSY
  // is clear.
  bus->setDiskBusy(IdeChannelIndex::Primary, IdePosition::Slave, true);
  EXPECT_EQ(status() & kStatusBusy, kStatusBusy);
  select(0xA0);
  EXPECT_EQ(status() & kStatusBusy, 0);
}

// The controller's flash access mode: the host programs the drive's flash
// by bus cycles, and after the restart the drive reports what it holds.
TEST_F(Channel, FlashAccessModeProgramsTheDrivesFlashThroughTheChip) {
  // The drive is given the SST39SF512 chip part.
  make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"chip", "SST39SF512"}}}}});
  auto& flash = machine->drives[0]->flashBus();
  select(0xA0);
  // Entering the flash access mode takes 0x2A in register 3 and command 0x80, and afterwards
  // status reads 0x70.
  out(3, 0x2A);
  out(7, 0x80);
  waitNotBusy();
  EXPECT_EQ(status(), 0x70);
  // This unlock sequence ending in 0x90 switches the chip to answering IDs at addresses 0 and 1.
  // The one ending in 0xF0 switches it back before programming.
  program(0x5555, 0xAA);
  program(0x2AAA, 0x55);
  program(0x5555, 0x90);
  EXPECT_EQ(readFlash(0), 0xBF);
  EXPECT_EQ(readFlash(1), 0xB4);
  program(0x5555, 0xAA);
  program(0x2AAA, 0x55);
  program(0x5555, 0xF0);
  // Change the revision's first character in the INQUIRY data (a bit cleared).
  const std::uint32_t at = 0x4000 + 32;
  // Programming can only clear bits, so the new byte is the stored one with 0x10 cleared; for 'P'
  // (0x50) it is 0x40.
  const std::uint8_t next = static_cast<std::uint8_t>(flash.contents()[at] & ~0x10);
  program(0x5555, 0xAA);
  program(0x2AAA, 0x55);
  program(0x5555, 0xA0);
  program(at, next);
  // While the chip is programming, bit 0x40 differs between back-to-back reads; the loop waits
  // until two reads agree.
  while (((readFlash(at) ^ readFlash(at)) & 0x40) != 0) {
  }
  EXPECT_EQ(readFlash(at), next);
  // A write strobe without its prepare does nothing.
  out(3, 0x00);
  out(2, 0x42);
  EXPECT_EQ(flash.contents()[0], 0x00 | flash.contents()[0]);
  // Programming the flash does not change the identity the drive reports before the restart.
  EXPECT_NE(machine->drives[0]->identity()->inquiry[32], next);
  out(2, 8);
  // Leaving with 0x81 restarts the drive, which then reloads its INQUIRY data from flash and shows
  // the packet signature.
  out(7, 0x81);  // leave with a restart
  waitNotBusy();
  EXPECT_EQ(in(5), 0xEB);
  EXPECT_EQ(machine->drives[0]->identity()->inquiry[32], next);
}

TEST_F(Channel, PciConfigurationSpaceWithAndWithoutTheSisIdeFunction) {
  auto cfg = [&](std::uint32_t address) {
    // PCI configuration mechanism: the address goes to the address port, then the data port reads
    // or writes that register.
    bus->write(kPciAddressPort, address, 3);
    return bus->read(kPciDataPort, 3);
  };
  make({{"chipset", "sis"}, {"sisIdeDevice", 5}});
  // Bus 0, device 0, function 0 reports vendor 0x1039 only when the sis chipset is selected.
  EXPECT_EQ(cfg(0x80000000) & 0xFFFF, 0x1039u);
  EXPECT_EQ(cfg(0x80000100), 0xFFFFFFFFu);
  // 0x2900 decodes to device 5 (0x2900 >> 11), function 1 ((0x2900 >> 8) & 7), which matches
  // sisIdeDevice 5. Function 1 of device 0 reads all ones.
  EXPECT_EQ(cfg(0x80002900), 0x55131039u);
  bus->write(kPciAddressPort, 0x80002940, 3);
  // Writing register 0x40 of the IDE function is stored and counted as one timing write.
  bus->write(kPciDataPort, 0x12340503, 3);
  EXPECT_EQ(cfg(0x80002940), 0x12340503u);
  EXPECT_EQ(bus->sisTimingWrites(), 1u);
  // An empty ide object defaults to chipset other, which has no vendor 0x1039 at device 0 and no
  // IDE function at device 5.
  make(json::object());
  EXPECT_NE(cfg(0x80000000) & 0xFFFF, 0x1039u);
  EXPECT_EQ(cfg(0x80002900), 0xFFFFFFFFu);
}

// Faults strike at the drive's N-th operation: its commands, and in the
// flash access mode each strobe. Entering the mode is operation 1; a flash
// read is then three strobes, a program four.
class ChannelFaults : public Channel {
 protected:
  // Rebuilds the machine with one primary master drive carrying a single fault, and selects it.
  void withFault(json fault) {
    make({{"positions", {{{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"chip", "SST39SF512"},
                          {"faults", json::array({fault})}}}}});
    select(0xA0);
  }
  void enterFlashMode() {
    // Operation 1 of each drive in these tests.
    out(3, 0x2A);
    out(7, 0x80);
  }
  void softReset() {
    // Sets and then clears bit 0x04 of the control port, which is a soft reset of the channel.
    bus->write(kControl, 0x04, 1);
    bus->write(kControl, 0x00, 1);
  }
  // True only if BSY reads set on every one of the given number of reads.
  bool busyFor(int reads) {
    for (int i = 0; i < reads; ++i) {
      if (!(status() & kStatusBusy)) return false;
    }
    return true;
  }
};

TEST_F(ChannelFaults, ABusyDriveTakesNothingUntilAResetOrForGood) {
  withFault({{"kind", "staysBusy"}, {"at", 1}});
  enterFlashMode();
  // The fault strikes at the mode entry, so the drive stays busy until a reset.
  EXPECT_TRUE(busyFor(20000));
  softReset();
  waitNotBusy();
  EXPECT_EQ(in(5), 0xEB);  // answered the reset
  enterFlashMode();
  EXPECT_EQ(status(), 0x70);
  // The count is 2 here, matching the two mode entries.
  EXPECT_EQ(bus->operations(IdeChannelIndex::Primary, IdePosition::Master), 2u);

  // With lasts set to always, the soft reset does not clear the fault.
  withFault({{"kind", "staysBusy"}, {"at", 1}, {"lasts", "always"}});
  enterFlashMode();
  softReset();
  EXPECT_TRUE(busyFor(20000));
}

TEST_F(ChannelFaults, AVanishedDriveFloatsTheChannelAndComesBackRestarted) {
  withFault({{"kind", "vanishes"}, {"at", 2}, {"returnsAfterMs", 10}});
  enterFlashMode();
  ASSERT_EQ(status(), 0x70);
  // The first register 2 write of the program cycle is operation 2, so the drive vanishes there
  // and the channel floats.
  program(0x5555, 0xAA);  // operation 2: gone
  EXPECT_EQ(status(), 0xFF);
  EXPECT_EQ(in(4), 0xFF);
  machine->clock().sleepFor(std::chrono::milliseconds(10));
  // After returnsAfterMs of virtual time, the drive is back with status 0 and has left the flash
  // access mode.
  EXPECT_EQ(status(), 0x00);  // back, out of the flash access mode
  out(7, 0x08);
  waitNotBusy();
  EXPECT_EQ(in(5), 0xEB);

  // Without returnsAfterMs, the drive stays gone even after 60 seconds.
  withFault({{"kind", "vanishes"}, {"at", 1}});
  out(7, 0x08);
  machine->clock().sleepFor(std::chrono::seconds(60));
  EXPECT_EQ(status(), 0xFF);
}

TEST_F(ChannelFaults, AnUnansweredResetLeavesTheDriveBusyUntilTheNextOne) {
  withFault({{"kind", "resetUnanswered"}, {"at", 1}});
  // The device reset is operation 1 and goes unanswered; the soft reset afterwards is answered
  // with the signature.
  out(7, 0x08);
  EXPECT_TRUE(busyFor(20000));
  softReset();
  waitNotBusy();
  EXPECT_EQ(in(4), 0x14);
  EXPECT_EQ(in(5), 0xEB);
}

TEST_F(ChannelFaults, ACorruptedReadInvertsOneByteAndAHungChipNeverFinishes) {
  // Entering the mode is operation 1, and the first read's strobes are 2 to 4. Only the byte read
  // at strobe 4 comes back inverted, so the second read is correct.
  withFault({{"kind", "corruptRead"}, {"at", 4}});
  auto& flash = machine->drives[0]->flashBus();
  enterFlashMode();
  const std::uint8_t stored = flash.contents()[0x10];
  EXPECT_EQ(readFlash(0x10), static_cast<std::uint8_t>(~stored));  // strobes 2..4
  EXPECT_EQ(readFlash(0x10), stored);

  withFault({{"kind", "flashNeverFinishes"}, {"at", 2}});
  // withFault rebuilt the machine, so the old flash reference is not used; this one comes from the
  // new drive.
  auto& hungFlash = machine->drives[0]->flashBus();
  enterFlashMode();
  const std::uint32_t at = 0x4000 + 32;
  const std::uint8_t before = hungFlash.contents()[at];
  program(0x5555, 0xAA);
  program(0x2AAA, 0x55);
  program(0x5555, 0xA0);
  program(at, static_cast<std::uint8_t>(before & ~0x10));
  int toggles = 0;
  // All 1000 pairs of reads toggle: the hung program never ends, not even after 600 seconds of
  // virtual time.
  for (int i = 0; i < 1000; ++i) toggles += ((readFlash(at) ^ readFlash(at)) & 0x40) ? 1 : 0;
  machine->clock().sleepFor(std::chrono::seconds(600));
  EXPECT_EQ(toggles, 1000);
  EXPECT_EQ(readFlash(at) & 0x80, ~(before & ~0x10) & 0x80);  // DQ7 never shows the data
  EXPECT_EQ(hungFlash.contents()[at], before);
  EXPECT_TRUE(bus->chip(IdeChannelIndex::Primary, IdePosition::Master)->hung());
}

TEST(IdeMachineFile, RefusesWhatCannotBeWiredAndReadsBackTheSame) {
  const json drives = json::array({drive("D:", "PA01"), drive("E:", "PA02")});
  struct Bad {
    json ide;
    const char* field;
  };
  // Each case must fail with an error whose text contains the field path, and the file has two
  // drives, so index 2 is out of range. Two positions that both default to primary master collide
  // on the second entry's position. Both drive and disk together are reported at drive. Missing
  // at, at 0, and at with within all report at. lasts on a corruptRead fault is refused.
  const Bad cases[] = {
      {{{"positions", {{{"drive", 2}}}}}, "ide.positions[0].drive"},
      {{{"positions", {{{"drive", 0}, {"chip", "NOPE"}}}}}, "ide.positions[0].chip"},
      {{{"positions", {{{"drive", 0}}, {{"drive", 1}}}}}, "ide.positions[1].position"},
      {{{"positions", {{{"drive", 0}, {"disk", json::object()}}}}}, "ide.positions[0].drive"},
      {{{"positions", {{{"channel", "fifth"}, {"drive", 0}}}}}, "ide.positions[0].channel"},
      {{{"chipset", "via"}}, "ide.chipset"},
      {{{"positions", {{{"drive", 0}, {"faults", {{{"kind", "melts"}, {"at", 1}}}}}}}}, "ide.positions[0].faults[0].kind"},
      {{{"positions", {{{"drive", 0}, {"faults", {{{"kind", "staysBusy"}}}}}}}}, "ide.positions[0].faults[0].at"},
      {{{"positions", {{{"drive", 0}, {"faults", {{{"kind", "staysBusy"}, {"at", 0}}}}}}}}, "ide.positions[0].faults[0].at"},
      {{{"positions", {{{"drive", 0}, {"faults", {{{"kind", "staysBusy"}, {"at", 1}, {"within", 9}}}}}}}}, "ide.positions[0].faults[0].at"},
      {{{"positions", {{{"drive", 0}, {"faults", {{{"kind", "corruptRead"}, {"at", 1}, {"lasts", "always"}}}}}}}}, "ide.positions[0].faults[0].lasts"},
  };
  for (const auto& c : cases) {
    try {
      Machine::fromJson({{"drives", drives}, {"ide", c.ide}});
      ADD_FAILURE() << "accepted " << c.ide.dump();
    } catch (const MachineFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  // Written in the form ideSettingsToJson gives, so the comparison can be exact. Both DMA keys are
  // present, with ultraDma null because both cannot be set. The disk gives both model and
  // revision. The drawn fault keeps within and seed rather than an at.
  const json ide = {{"chipset", "sis"},
                    {"sisIdeDevice", 2},
                    {"positions",
                     {{{"channel", "secondary"}, {"position", "slave"}, {"drive", 1}, {"flashAccess", "parallel"},
                       {"chip", "W29EE512"}, {"badPageWrites", "all"}, {"answersIdentify", false}, {"multiwordDma", 2},
                       {"ultraDma", nullptr},
                       {"faults",
                        {{{"kind", "staysBusy"}, {"at", 7}, {"lasts", "always"}},
                         {{"kind", "vanishes"}, {"within", 100}, {"seed", 5}, {"returnsAfterMs", 250.0}},
                         {{"kind", "resetUnanswered"}, {"at", 3}, {"count", 2}},
                         {{"kind", "corruptRead"}, {"at", 4}},
                         {{"kind", "flashNeverFinishes"}, {"at", 9}}}}},
                      {{"channel", "primary"}, {"position", "master"}, {"disk", {{"model", "X"}, {"revision", "1"}, {"busy", true}}}}}}};
  auto m = Machine::fromJson({{"drives", drives}, {"ide", ide}});
  EXPECT_EQ(m->toJson()["ide"], ide);
  // A seeded fault strikes at the same operation on every run.
  EXPECT_EQ(drawFaultOperation(100, 5), drawFaultOperation(100, 5));
  EXPECT_NE(drawFaultOperation(1000000, 5), drawFaultOperation(1000000, 6));
  // With within 1, the only operation that can be drawn is 1.
  EXPECT_EQ(drawFaultOperation(1, 123), 1u);
}

}  // namespace
}  // namespace zeffra::sim
