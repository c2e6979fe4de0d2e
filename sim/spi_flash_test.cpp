/*
 * Tests a simulated SPI flash chip in two ways. First, through `Spi`, where each `cycle` call is
 * one chip-select cycle on a chip whose memory starts at FFh. Then through an IDE drive in serial
 * flash mode, where the `SerialMode` fixture stages bytes in the controller's buffer by task-file
 * registers and starts a transfer. Every test runs on a virtual clock, so busy chips are waited
 * out by advancing it rather than by sleeping.
 */
#include "sim/spi_flash.h"

#include "sim/machine.h"
#include "sim/serial_controller.h"
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <set>

namespace zeffra::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A chip on a drive's flash memory of the part's size, erased, and the
// host's chip-select cycles.
class Spi {
 public:
  // The part name must be in the table, since `findSpiPart`'s result is dereferenced unchecked. A
  // `memorySize` of 0 means the part's own size. Members are built in declaration order: `memory_`
  // reads `part_.size` and `clock_`, and `chip_` needs both, so the member order must stay as it
  // is.
  explicit Spi(std::string_view part, std::size_t memorySize = 0)
      : part_(*findSpiPart(part)),
        memory_(Bytes(memorySize ? memorySize : part_.size, 0xFF), 4096, clock_),
        chip_(part_, memory_, clock_) {}

  // Clocks out every byte of `out`, then returns `in` bytes read after them. For example,
  // `cycle({0x90, 0, 0, 0}, 4)` yields four bytes.
  Bytes cycle(Bytes out, std::size_t in = 0) { return chip_.transfer(out, in); }
  // Bit 0 of the status byte is the busy flag polled by `waitReady`.
  std::uint8_t status() { return cycle({0x05}, 1)[0]; }
  void waitReady() {
    // Up to 100000 tries, each advancing 1 ms, so at most 100 s of virtual time. The loop returns
    // even if the chip is still busy, and the caller's later checks show that.
    for (int i = 0; i < 100000 && (status() & 1); ++i) clock_.advance(milliseconds(1));
  }
  // Write enable, then a status write of 0 to clear the protection bits. The status write leaves
  // the chip busy, hence the wait.
  void unprotect() {
    cycle({0x06});
    cycle({0x01, 0x00});
    waitReady();
  }

  VirtualClock clock_;
  const SpiChipPart& part_;
  FlashMemory memory_;
  SpiFlashChip chip_;
};

// Every row of the part table must have a unique name and a power-of-two size. Its used erase
// opcodes must be distinct, with one chip erase (size 0) and every other erase size dividing the
// part size. It must have at least one identification opcode from the four the chip knows, giving
// 1 to 3 bytes.
TEST(SpiChipParts, TableIsConsistent) {
  std::set<std::string_view> names;
  for (const auto& p : kSpiChipParts) {
    SCOPED_TRACE(std::string(p.name));
    EXPECT_TRUE(names.insert(p.name).second);
    EXPECT_TRUE(std::has_single_bit(p.size));
    bool chipErase = false;
    std::set<std::uint8_t> opcodes;
    for (const auto& e : p.erases) {
      // A zero opcode marks an unused entry.
      if (!e.opcode) continue;
      EXPECT_TRUE(opcodes.insert(e.opcode).second);
      if (e.size == 0) chipErase = true;
      if (e.size) {
        EXPECT_EQ(p.size % e.size, 0u);
      }
    }
    EXPECT_TRUE(chipErase);
    bool anyId = false;
    for (const auto& id : p.ids) {
      if (!id.opcode) continue;
      anyId = true;
      EXPECT_TRUE(id.opcode == 0x90 || id.opcode == 0xAB || id.opcode == 0x15 || id.opcode == 0x9F);
      EXPECT_GE(id.count, 1);
      EXPECT_LE(id.count, 3);
    }
    EXPECT_TRUE(anyId);
  }
}

// What a host reads for each identification opcode: with a three-byte
// address (then four bytes), or right after the opcode.
TEST(SpiFlashChip, AnswersItsOwnIdentificationCommandsOnly) {
  // A part that does not answer an opcode leaves the bus at FFh. For example, M25P40 gives 12h at
  // once after AB with an address, but after a bare AB it gives three FFh and then 12h.
  struct Case {
    std::string_view part;
    std::uint8_t opcode;
    Bytes afterAddress;  // four bytes clocked in after 3 address bytes
    Bytes afterOpcode;   // four bytes clocked in right after the opcode
  };
  const Case cases[] = {
      {"M25P40", 0x90, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"M25P40", 0xAB, {0x12, 0x12, 0x12, 0x12}, {0xFF, 0xFF, 0xFF, 0x12}},
      {"M25P40", 0x9F, {0xFF, 0xFF, 0xFF, 0xFF}, {0x20, 0x20, 0x13, 0xFF}},
      {"SST25LF020A", 0x90, {0xBF, 0x43, 0xBF, 0x43}, {0xFF, 0xFF, 0xFF, 0xBF}},
      {"S25FL016A", 0x90, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"S25FL016A", 0x9F, {0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x02, 0x14, 0xFF}},
      {"AT25F2048", 0x15, {0x1F, 0x63, 0x1F, 0x63}, {0xFF, 0xFF, 0xFF, 0x1F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.opcode));
    Spi spi(c.part);
    EXPECT_EQ(spi.cycle({c.opcode, 0, 0, 0}, 4), c.afterAddress);
    EXPECT_EQ(spi.cycle({c.opcode}, 4), c.afterOpcode);
  }
}

// Each case fills memory with 5Ah, runs its steps and expects exactly one refusal counted for the
// named opcode. Byte 0 must still read 5Ah, so that any erase (FFh) or program that slipped
// through would show.
TEST(SpiFlashChip, RefusesWhatThePartRefuses) {
  struct Case {
    std::string name;
    std::string_view part;
    std::function<void(Spi&)> steps;
    std::uint8_t refusedOpcode;
  };
  const Case cases[] = {
      {"page program without write enable", "M25P40", [](Spi& s) { s.cycle({0x02, 0, 0, 0, 0x12}); }, 0x02},
      {"erase of a protected part", "SST25LF020A",
       [](Spi& s) {
         // The part powers on protected, so a chip erase is refused even after write enable.
         s.cycle({0x06});
         s.cycle({0x60});
       },
       0x60},
      {"status write without enable", "SST25LF020A", [](Spi& s) { s.cycle({0x01, 0x00}); }, 0x01},
      {"a command while erasing", "M25P40",
       [](Spi& s) {
         // A chip erase keeps the chip busy, so the second write enable arrives during it and is
         // refused.
         s.cycle({0x06});
         s.cycle({0xC7});
         s.cycle({0x06});
       },
       0x06},
      {"the other auto-increment opcode", "SST25VF016B",
       [](Spi& s) {
         s.unprotect();
         s.cycle({0x06});
         s.cycle({0xAF, 0, 0, 0, 0x12});
       },
       0xAF},
      {"word auto-increment at an odd address", "SST25VF016B",
       [](Spi& s) {
         s.unprotect();
         s.cycle({0x06});
         // Address 000001h is odd, so a word start there is refused.
         s.cycle({0xAD, 0, 0, 1, 0x12, 0x34});
       },
       0xAD},
      {"a read during auto-increment programming", "SST25LF020A",
       [](Spi& s) {
         s.unprotect();
         s.cycle({0x06});
         s.cycle({0xAF, 0, 0, 0, 0x12});
         // Once the first byte has finished, the chip is still in auto-increment mode until write
         // disable, so the read is refused.
         s.clock_.advance(milliseconds(1));
         s.cycle({0x03, 0, 0, 0}, 1);
       },
       0x03},
      {"an erase opcode of another part", "M25P40",
       [](Spi& s) {
         s.cycle({0x06});
         s.cycle({0x20, 0, 0, 0});
       },
       0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spi spi(c.part);
    spi.memory_.replace(Bytes(spi.part_.size, 0x5A));
    c.steps(spi);
    EXPECT_EQ(spi.chip_.refused(c.refusedOpcode), 1u);
    spi.waitReady();
    // The 06h case follows a real chip erase and the 03h case a real program of 12h at address 0,
    // so byte 0 is no longer 5Ah there.
    if (c.refusedOpcode != 0x06 && c.refusedOpcode != 0x03) {  // those two follow an erase or a program
      EXPECT_EQ(spi.memory_.contents()[0], 0x5A);
    }
  }
}

TEST(SpiFlashChip, PageProgramOnlyClearsBitsAndWrapsInItsPage) {
  Spi spi("M25P40");
  spi.cycle({0x06});
  // Pages are 256 bytes. F0h goes to 1FEh, 0Fh to 1FFh, and then 3Ch wraps to 100h rather than
  // going to 200h.
  Bytes out{0x02, 0x00, 0x01, 0xFE, 0xF0, 0x0F, 0x3C};  // from 1FEh: two bytes, then the page's start
  spi.cycle(out);
  EXPECT_EQ(spi.status() & 0x03, 0x01);  // busy, write enable cleared
  spi.waitReady();
  EXPECT_EQ(spi.cycle({0x03, 0x00, 0x01, 0xFE}, 2), (Bytes{0xF0, 0x0F}));
  // 0Bh takes one dummy byte after the address. Byte 101h was never programmed and still reads
  // FFh.
  EXPECT_EQ(spi.cycle({0x0B, 0x00, 0x01, 0x00, 0x00}, 2), (Bytes{0x3C, 0xFF}));
  spi.cycle({0x06});
  spi.cycle({0x02, 0x00, 0x01, 0xFE, 0x0F});
  spi.waitReady();
  EXPECT_EQ(spi.cycle({0x03, 0x00, 0x01, 0xFE}, 1)[0], 0x00);  // F0h AND 0Fh
  spi.cycle({0x06});
  // The address bytes give 008000h. Its block, 0000h–FFFFh, also holds 1FEh, so that byte returns
  // to FFh.
  spi.cycle({0xD8, 0x00, 0x80, 0x00});  // the 64 KiB block holding 8000h
  spi.waitReady();
  EXPECT_EQ(spi.cycle({0x03, 0x00, 0x01, 0xFE}, 1)[0], 0xFF);
}

TEST(SpiFlashChip, AutoIncrementProgrammingRunsUntilWriteDisable) {
  Spi spi("SST25VF016B");
  // 1Ch is the status byte with its protection bits set.
  EXPECT_EQ(spi.status(), 0x1C);  // protected at power-on
  // 50h comes before the status write here, in place of the 06h that `unprotect` uses.
  spi.cycle({0x50});
  spi.cycle({0x01, 0x00});
  spi.waitReady();
  spi.cycle({0x06});
  // The first word carries the address 001000h. Later AD cycles send only two data bytes and
  // continue at the next word.
  spi.cycle({0xAD, 0x00, 0x10, 0x00, 0x01, 0x02});
  spi.clock_.advance(milliseconds(1));
  spi.cycle({0xAD, 0x03, 0x04});
  spi.clock_.advance(milliseconds(1));
  spi.cycle({0x04});
  spi.cycle({0xAD, 0x05, 0x06});  // after write disable: a new start without address
  EXPECT_EQ(spi.cycle({0x03, 0x00, 0x10, 0x00}, 6), (Bytes{1, 2, 3, 4, 0xFF, 0xFF}));
  // The only refusal is the AD sent after write disable, which is also why 1000h+4 and +5 still
  // read FFh.
  EXPECT_EQ(spi.chip_.refused(0xAD), 1u);
}

// ---------------------------------------------------------------- the controller's transfer buffer

// A drive with serial flash access on the primary master, reached by
// registers.
class SerialMode : public ::testing::Test {
 protected:
  // Builds one drive with serial flash access on the primary master. Writes A0h to register 6, 2Ah
  // to register 3 and command 80h to register 7. It then polls the status register until it equals
  // the family, sleeping 10 µs of virtual time per try for up to 100 tries.
  void make(int family, nlohmann::json faults = nlohmann::json::array()) {
    nlohmann::json file = {
        {"drives", {{{"letter", "D:"}, {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"}, {"size", 512u << 10}}}}}},
        {"ide", {{"positions", {{{"channel", "primary"}, {"drive", 0}, {"flashAccess", "serial"}, {"family", family}, {"spiChip", "MX25L4005"}, {"faults", faults}}}}}}};
    machine = Machine::fromJson(file);
    bus = &machine->ideBus();
    out(6, 0xA0);
    out(3, 0x2A);
    out(7, 0x80);
    for (int i = 0; i < 100 && in(7) != family; ++i) machine->clock().sleepFor(std::chrono::microseconds(10));
  }
  // Register `reg` is at port 1F0h plus `reg`, one byte wide.
  void out(std::uint16_t reg, std::uint8_t v) { bus->write(static_cast<std::uint16_t>(0x1F0 + reg), v, 1); }
  std::uint8_t in(std::uint16_t reg) { return static_cast<std::uint8_t>(bus->read(static_cast<std::uint16_t>(0x1F0 + reg), 1)); }
  // Spins for up to 1000 reads without moving the clock and gives up silently. Callers check the
  // result afterwards.
  void wait(std::uint8_t ready) {
    for (int i = 0; i < 1000 && in(7) != ready; ++i) {
    }
  }
  // The buffer address goes low byte in register 4 and high byte in register 5. The value goes in
  // register 3, and command 01h stores it. `memoryRead` uses command 00h and reads register 3.
  void memoryWrite(std::uint16_t address, std::uint8_t v, std::uint8_t ready) {
    out(4, static_cast<std::uint8_t>(address));
    out(5, static_cast<std::uint8_t>(address >> 8));
    out(3, v);
    out(7, 0x01);
    wait(ready);
  }
  std::uint8_t memoryRead(std::uint16_t address, std::uint8_t ready) {
    out(4, static_cast<std::uint8_t>(address));
    out(5, static_cast<std::uint8_t>(address >> 8));
    out(7, 0x00);
    wait(ready);
    return in(3);
  }

  std::unique_ptr<Machine> machine;
  IdeBus* bus = nullptr;
};

TEST_F(SerialMode, FamiliesPlaceTheBufferAndReadTheCountsTheirWay) {
  struct Case {
    int family;
    std::uint16_t offset;
    std::array<std::uint8_t, 4> counts;  // features, sector count, cylinder low, cylinder high for write 4, read 2
  };
  // Family 72h has its buffer at 8800h and takes the write/read counts in features and cylinder
  // low. Family 73h has its buffer at 0 and takes them in sector count and cylinder high.
  for (const Case c : {Case{0x72, 0x8800, {4, 0, 2, 0}}, Case{0x73, 0x0000, {0, 4, 0, 2}}}) {
    SCOPED_TRACE(c.family);
    make(c.family);
    ASSERT_EQ(in(7), c.family);
    const std::uint8_t ready = static_cast<std::uint8_t>(c.family);
    // Stages 90h 00 00 00, an identification read with a three-byte address.
    for (std::uint16_t i = 0; i < 4; ++i) memoryWrite(static_cast<std::uint16_t>(c.offset + i), i == 0 ? 0x90 : 0x00, ready);
    out(1, c.counts[0]);
    out(2, c.counts[1]);
    out(3, 0);
    out(4, c.counts[2]);
    out(5, c.counts[3]);
    // Command 04h latches the counts and 05h runs the transfer. The two bytes read land right
    // after the four written, at offset+4 and offset+5.
    out(7, 0x04);
    wait(ready);
    out(7, 0x05);
    EXPECT_EQ(in(7), ready | 0x80);  // busy while the bytes are clocked
    wait(ready);
    EXPECT_EQ(memoryRead(static_cast<std::uint16_t>(c.offset + 4), ready), 0xC2);
    EXPECT_EQ(memoryRead(static_cast<std::uint16_t>(c.offset + 5), ready), 0x12);
  }
}

TEST_F(SerialMode, AnotherFamilyAndATransferPastTheMemoryAreRefused) {
  // Family 71h has no buffer memory, so a read returns whatever the data latch last held.
  make(0x71);
  EXPECT_EQ(in(7), 0x71);
  memoryWrite(0x8800, 0x90, 0x71);
  EXPECT_EQ(memoryRead(0x8800, 0x71), 0x90);  // the latch keeps what the host wrote: no memory answers

  make(0x72);
  out(1, 0xFF);
  out(2, 0xFF);  // write count FFFFh from 8800h
  out(4, 0);
  out(5, 0);
  out(7, 0x04);
  wait(0x72);
  out(7, 0x05);
  wait(0x72);
  // A write count of FFFFh from 8800h runs past the buffer's end, so the chip accepts no byte at
  // all.
  EXPECT_EQ(machine->ideBus().spiChip(IdeChannelIndex::Primary, IdePosition::Master)->accepted(0x00), 0u);
}

}  // namespace
}  // namespace zeffra::sim

namespace zeffra::sim {
namespace {

// Operation 1 enters the mode; every controller command is one more.
TEST_F(SerialMode, AHungChipStaysBusyAndACorruptedTransferInvertsItsFirstByteIn) {
  // Operation 1 is the mode entry. The first transfer's four buffer writes are operations 2–5, its
  // 04h is 6 and its 05h is 7, which is where `corruptRead` strikes.
  make(0x72, {{{"kind", "corruptRead"}, {"at", 7}}, {{"kind", "flashNeverFinishes"}, {"at", 2}}});
  ASSERT_EQ(in(7), 0x72);
  auto* chip = machine->ideBus().spiChip(IdeChannelIndex::Primary, IdePosition::Master);
  // Stages `bytes` at 8800h, puts the write count in features and the read count in cylinder low,
  // runs 04h then 05h, and returns the first byte read back.
  auto transfer = [&](std::vector<std::uint8_t> bytes, std::uint8_t read) {
    for (std::size_t i = 0; i < bytes.size(); ++i) memoryWrite(static_cast<std::uint16_t>(0x8800 + i), bytes[i], 0x72);
    out(1, static_cast<std::uint8_t>(bytes.size()));
    out(2, 0);
    out(4, read);
    out(5, 0);
    out(7, 0x04);
    wait(0x72);
    out(7, 0x05);
    wait(0x72);
    return memoryRead(static_cast<std::uint16_t>(0x8800 + bytes.size()), 0x72);
  };
  // ~C2h is 3Dh. Only that one transfer is corrupted, so the next read is clean.
  EXPECT_EQ(transfer({0x90, 0, 0, 0}, 2), static_cast<std::uint8_t>(~0xC2));  // operation 7 is this transfer
  EXPECT_EQ(transfer({0x90, 0, 0, 0}, 2), 0xC2);
  transfer({0x06}, 0);
  const auto before = machine->drives[0]->flashBus().contents()[0x100];
  transfer({0x02, 0x00, 0x01, 0x00, 0x00}, 0);  // the hung program
  // Even 600 s of virtual time does not finish the hung program: the status still shows busy, and
  // byte 100h keeps its old value.
  machine->clock().sleepFor(std::chrono::seconds(600));
  EXPECT_EQ(transfer({0x05}, 1) & 0x01, 0x01);
  EXPECT_TRUE(chip->hung());
  EXPECT_EQ(machine->drives[0]->flashBus().contents()[0x100], before);
}

}  // namespace
}  // namespace zeffra::sim
