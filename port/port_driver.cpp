/*
 * Carries out each request of the request set on the selected IDE channel: deviceControl finds the
 * code in the family's numbering, checks the block sizes and hands the blocks to one private
 * method per request. Each flash method builds a Flash from the driver's selection and addressing
 * and first checks for a busy ATA disk. If that check passes, it enters the controller's flash
 * access mode, drives the chip's JEDEC cycles through the strobe registers, and leaves the mode
 * before it returns 1 or 0. The probe, identify, start-unit, set-features and soft-reset methods
 * issue ATA and ATAPI commands on the same task file window. The mutex held across deviceControl
 * keeps each sequence whole, while changeDevice, probe and identifyFlash set the state that later
 * requests read.
 */
#include "port/port_driver.h"

#include "platform/platform.h"
#include "port/bounds.h"

#include <cstring>

namespace zeffra {
namespace {
using R = TaskRegister;

// Status the controller shows in flash mode once it has taken a step; every waitEqual in this file
// waits for this value.
constexpr std::uint8_t kFlashReady = 0x70;
// Entry also needs kFlashModeKey in the sector number register first, as enter and softReset write
// it.
constexpr std::uint8_t kEnterFlashMode = 0x80;
constexpr std::uint8_t kLeaveFlashMode = 0x81;
constexpr std::uint8_t kFlashModeKey = 0x2A;

// Strobe codes of the sector count register in flash mode.
constexpr std::uint8_t kStrobeAddress = 0x15;
// Each is ORed with highBit in the sector count register: prepare then write moves the sector
// number byte into the chip, prepare then read brings the chip's byte back, and end closes a write
// cycle.
constexpr std::uint8_t kStrobePrepare = 0x20;
constexpr std::uint8_t kStrobeWrite = 0x42;
constexpr std::uint8_t kStrobeEnd = 0x01;
constexpr std::uint8_t kStrobeRead = 0x08;

// JEDEC commands.
constexpr std::uint8_t kProgramCommand = 0xA0;
// Each goes out as the third cycle of Flash::command, after the two unlock cycles.
constexpr std::uint8_t kSoftwareIdEntry = 0x90;
constexpr std::uint8_t kSoftwareIdExit = 0xF0;
constexpr std::uint8_t kEraseSetup = 0x80;
constexpr std::uint8_t kChipErase = 0x10;

// Address bit 16 moved to bit 7 of the sector count value: 1ABCDh gives 80h, 0ABCDh gives 00h.
std::uint8_t highBit(std::uint32_t address) { return (address & 0x10000) ? 0x80 : 0x00; }
}  // namespace

// The common sub-steps of the flash requests, on the selected channel.
struct PortDriver::Flash {
  // Window, drive select, disk flag and addressing are copied from the driver when a Flash is
  // built, once per request, so later changes to the driver's fields do not reach it.
  TaskFileWindow w;
  std::uint8_t select;
  bool hdConnected;
  bool alternate;

  void selectDevice() { w.write(R::DriveHead, select); }
  // Up to kStatusWaitReads + 1 status reads, each after a fresh device select; true at the first
  // read equal to value, false if it never appears.
  bool waitEqual(std::uint8_t value) {
    for (int reads = 0; reads <= kStatusWaitReads; ++reads) {
      selectDevice();
      if (w.status() == value) return true;
    }
    return false;
  }
  // Same loop as waitEqual, but it succeeds once none of the mask's bits is set, for example kBusy
  // clearing after a command.
  bool waitClear(std::uint8_t mask) {
    for (int reads = 0; reads <= kStatusWaitReads; ++reads) {
      selectDevice();
      if ((w.status() & mask) == 0) return true;
    }
    return false;
  }
  // A busy ATA disk on the channel: the request fails before any register
  // is written.
  bool busyCheck() {
    (void)w.read(R::DriveHead);
    // The disk's state comes from the alternate status; with no disk flagged on the channel the
    // check always passes.
    const std::uint8_t alt = w.alternateStatus();
    return !(hdConnected && (alt & kBusyOrDataRequest));
  }
  // Writes the key, then the enter command, and reselects the device before waiting for
  // kFlashReady; on false, callers still go on to leave.
  bool enter() {
    selectDevice();
    w.write(R::SectorNumber, kFlashModeKey);
    w.write(R::Command, kEnterFlashMode);
    selectDevice();
    return waitEqual(kFlashReady);
  }
  // Only address bits 17 to 19 go into the features register: 1ABCDh gives 0, E0000h gives 7.
  void features(std::uint32_t address) {
    selectDevice();
    w.write(R::Features, static_cast<std::uint8_t>((address >> 17) & 7));
  }
  // Latches a full address; for 1ABCDh it writes 0 to features, 95h to sector count, ABh to
  // cylinder high and CDh to cylinder low, then waits for kFlashReady to learn whether the
  // controller took it.
  bool setAddress(std::uint32_t address) {
    selectDevice();
    w.write(R::Features, static_cast<std::uint8_t>((address >> 17) & 7));
    w.write(R::SectorCount, highBit(address) | kStrobeAddress);
    w.write(R::CylinderHigh, static_cast<std::uint8_t>(address >> 8));
    w.write(R::CylinderLow, static_cast<std::uint8_t>(address));
    return waitEqual(kFlashReady);
  }
  // One bus write to the chip with bit 16 carried on each strobe; it does not wait for the chip,
  // so callers poll afterwards.
  bool program(std::uint32_t address, std::uint8_t data) {
    if (!setAddress(address)) return false;
    const std::uint8_t h = highBit(address);
    selectDevice();
    w.write(R::SectorNumber, data);
    w.write(R::SectorCount, h | kStrobePrepare);
    w.write(R::SectorCount, h | kStrobeWrite);
    w.write(R::SectorCount, h | kStrobeEnd);
    return true;
  }
  // After these two strobes the sector number register holds the chip's byte at the latched
  // address; the caller passes highBit of that address.
  void readStrobes(std::uint8_t h) {
    w.write(R::SectorCount, h | kStrobePrepare);
    w.write(R::SectorCount, h | kStrobeRead);
  }
  bool read(std::uint32_t address, std::uint8_t& data) {
    if (!setAddress(address)) return false;
    readStrobes(highBit(address));
    data = w.read(R::SectorNumber);
    return true;
  }
  // JEDEC unlock and command: AAh to u1, 55h to u2, then code to u1, with 5555h and 2AAAh normally
  // and AAAAh and 5555h under alternate addressing; it stops at the first cycle whose address is
  // refused.
  bool command(std::uint8_t code) {
    const std::uint32_t u1 = alternate ? 0xAAAA : 0x5555;
    const std::uint32_t u2 = alternate ? 0x5555 : 0x2AAA;
    return program(u1, 0xAA) && program(u2, 0x55) && program(u1, code);
  }
  // Between the reads of a long wait: after the first few, a sleep on the
  // machine's clock; false once `limit` has passed since `start`.
  static bool pause(int reads, std::chrono::nanoseconds start, std::chrono::nanoseconds limit) {
    // Callers pass min(count, kPollReadsAtOnce), so the first polls run back to back and every
    // later one sleeps kPollSlice and checks the limit.
    if (reads < kPollReadsAtOnce) return true;
    auto& clock = platform::clock();
    if (clock.now() - start > limit) return false;
    clock.sleepFor(kPollSlice);
    return true;
  }
  // DQ6 stops toggling when the chip has finished. A chip still toggling
  // after `limit` has not finished and will not: the wait fails.
  bool toggleWait(std::chrono::nanoseconds limit) {
    // The limit counts from here, not from the command, and every read goes to address 0.
    const auto start = platform::clock().now();
    std::uint8_t last = 0;
    std::uint8_t now = 0;
    if (!read(0, last) || !read(0, now)) return false;
    for (std::uint32_t repeat = 0; repeat < kToggleWaitRepeats; ++repeat) {
      last = now;
      if (!read(0, now)) return false;
      // Bit 6 equal in two successive reads means the toggling has stopped.
      if (((last ^ now) & 0x40) == 0) return true;
      if (!pause(static_cast<int>(std::min<std::uint32_t>(repeat, kPollReadsAtOnce)), start, limit)) return false;
    }
    return true;
  }
  // The chip is still at work on something earlier (DQ6 toggles).
  bool chipBusy() {
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    return read(0, a) && read(0, b) && ((a ^ b) & 0x40) != 0;
  }
  void leave() {
    // Sector count 4 goes in with the leave command; when an ATA disk shares the channel, flipping
    // bit 4 of the drive select addresses the other position on the channel again.
    w.write(R::SectorCount, 4);
    w.write(R::Command, kLeaveFlashMode);
    if (hdConnected) w.write(R::DriveHead, static_cast<std::uint8_t>(select ^ 0x10));
  }
};

// Every table entry is tried and the last one whose number in this family equals code wins;
// returned starts at 0 so a refused request reports no bytes.
bool PortDriver::deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                               std::uint32_t& returned, std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  returned = 0;
  const MtkRequestCode* found = nullptr;
  for (const auto& r : kMtkRequestCodes) {
    if (codeFor(r.request, family_) == code) found = &r;
  }
  // The 9x driver knows the one-sector read's number but does not have it.
  if (!found || (family_ == DriverFamily::Win9x && found->request == MtkRequest::ReadOneSector)) {
    error = family_ == DriverFamily::Nt ? kErrorBadParameter : kErrorNotSupported;
    return false;
  }
  // Fails with bad parameter when either block is shorter than the request reads or writes; longer
  // blocks are accepted.
  auto needs = [&](std::size_t inSize, std::size_t outSize) {
    if (in.size() < inSize || out.size() < outSize) {
      error = kErrorBadParameter;
      return false;
    }
    return true;
  };
  // Status double word of the flash and ATA requests, little-endian in out's first four bytes.
  auto reply = [&](std::uint32_t status) {
    storeLe32(out, 0, status);
    returned = 4;
    return true;
  };
  switch (found->request) {
    case MtkRequest::PortRead:
      if (!needs(kSmallBlock, 4)) return false;
      return portRead(in, out, returned);
    case MtkRequest::PortWrite:
      if (!needs(kSmallBlock, 0)) return false;
      return portWrite(in);
    case MtkRequest::PciRead: {
      // The value read goes into the input block's second double word; the
      // caller passes the same memory as output.
      if (!needs(8, 8)) return false;
      return pciRead(in, out);
    }
    case MtkRequest::PciWrite:
      if (!needs(8, 0)) return false;
      // PCI configuration mechanism: address to port CF8h, data double word to CFCh; nothing comes
      // back.
      io_.outDouble(0xCF8, loadLe32(in, 0));
      io_.outDouble(0xCFC, loadLe32(in, 4));
      return true;
    // Takes no blocks and does nothing; returned stays 0.
    case MtkRequest::HoldIo: return true;
    case MtkRequest::ChangeDevice:
      if (!needs(kSmallBlock, 4)) return false;
      changeDevice(in, out, returned);
      return true;
    case MtkRequest::ProbeDevice:
      // The input must be as large as the output, though probe reads nothing from in.
      if (!needs(kProbeBlock, kProbeBlock)) return false;
      probe(out);
      returned = kProbeBlock;
      return true;
    case MtkRequest::ReadFlashMem: {
      if (!needs(kSmallBlock, kSmallBlock)) return false;
      const std::uint32_t address = loadLe32(in, 0);
      std::uint8_t data = 0;
      const std::uint32_t status = readFlashByte(address, data);
      // Reply: address at 0, data byte at 4, status at 12, all other bytes zero.
      std::fill(out.begin(), out.begin() + kSmallBlock, 0);
      storeLe32(out, 0, address);
      out[4] = data;
      storeLe32(out, 12, status);
      returned = kSmallBlock;
      return true;
    }
    case MtkRequest::ReadOneSector: {
      if (!needs(kSectorReadBlock, 4)) return false;
      std::uint8_t* destination = nullptr;
      // The input block carries a raw pointer; the sector's kFlashSector bytes are written through
      // it, not into out.
      std::memcpy(&destination, in.data() + kSectorReadDestinationAt, sizeof destination);
      if (!destination) {
        error = kErrorBadParameter;
        return false;
      }
      return reply(readSector(loadLe32(in, 0), destination));
    }
    case MtkRequest::WritePage:
    case MtkRequest::WriteBytes: {
      if (!needs(kDataBlock, 4)) return false;
      // kFlashBlock data bytes start at kDataBytesAt; the address is the first double word.
      const auto data = in.subspan(kDataBytesAt, kFlashBlock);
      const std::uint32_t address = loadLe32(in, 0);
      return reply(found->request == MtkRequest::WritePage ? writePage(address, data) : writeBytes(address, data));
    }
    case MtkRequest::IdentifyFlash: {
      if (!needs(kSmallBlock, kSmallBlock)) return false;
      std::uint8_t maker = 0;
      std::uint8_t device = 0;
      // The double word at 8 selects alternate addressing, which identifyFlash keeps for later
      // requests.
      const std::uint32_t status = identifyFlash(loadLe32(in, 8) != 0, maker, device);
      std::fill(out.begin(), out.begin() + kSmallBlock, 0);
      storeLe32(out, 0, maker);
      storeLe32(out, 4, device);
      storeLe32(out, 12, status);
      returned = kSmallBlock;
      return true;
    }
    case MtkRequest::EraseChip:
      if (!needs(kSmallBlock, 4)) return false;
      // The double word at 8 turns on DQ7 polling before the toggle wait.
      return reply(eraseChip(loadLe32(in, 8) != 0));
    case MtkRequest::StartUnit:
      if (!needs(0, 4)) return false;
      return reply(startUnit());
    case MtkRequest::AtaSoftReset:
      if (!needs(0, 4)) return false;
      return reply(softReset());
    case MtkRequest::AtapiIdentify: {
      if (!needs(0, kIdentifyBlock)) return false;
      const std::uint32_t status = atapiIdentify(out);
      // Status follows the 512 identify bytes.
      storeLe32(out, 512, status);
      returned = kIdentifyBlock;
      return true;
    }
    case MtkRequest::SetFeatures:
      if (!needs(2, 4)) return false;
      {
        const std::uint8_t feature = in[0];
        const std::uint8_t count = in[1];
        return reply(setFeatures(feature, count));
      }
  }
  // Reached only for a request the switch has no case for.
  error = kErrorBadParameter;
  return false;
}

// Double word 0 is the port, cut to 16 bits, and double word 8 the width: 1 byte, 2 word, 3 double
// word; any other width reads nothing, replies 0 and still succeeds.
bool PortDriver::portRead(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned) {
  const auto port = static_cast<std::uint16_t>(loadLe32(in, 0));
  const std::uint32_t size = loadLe32(in, 8);
  window().write(R::DriveHead, select_);
  std::uint32_t value = 0;
  switch (size) {
    case 1: value = io_.inByte(port); break;
    case 2: value = io_.inWord(port); break;
    case 3: value = io_.inDouble(port); break;
    default: break;
  }
  storeLe32(out, 0, value);
  returned = 4;
  return true;
}

// Same layout as portRead, with the value in double word 4 cut to the chosen width.
bool PortDriver::portWrite(std::span<const std::uint8_t> in) {
  const auto port = static_cast<std::uint16_t>(loadLe32(in, 0));
  const std::uint32_t value = loadLe32(in, 4);
  window().write(R::DriveHead, select_);
  switch (loadLe32(in, 8)) {
    case 1: io_.outByte(port, static_cast<std::uint8_t>(value)); break;
    case 2: io_.outWord(port, static_cast<std::uint16_t>(value)); break;
    case 3: io_.outDouble(port, value); break;
    default: break;
  }
  return true;
}

// The address is echoed into out's first double word and the value read goes into its second.
bool PortDriver::pciRead(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::uint32_t address = loadLe32(in, 0);
  io_.outDouble(0xCF8, address);
  const std::uint32_t value = io_.inDouble(0xCFC);
  storeLe32(out, 0, address);
  storeLe32(out, 4, value);
  return true;
}

void PortDriver::changeDevice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned) {
  base_ = static_cast<std::uint16_t>(loadLe32(in, 0));
  select_ = static_cast<std::uint8_t>(loadLe32(in, 4));
  // Only NT writes the new select to the drive/head register at once.
  if (family_ == DriverFamily::Nt) window().write(R::DriveHead, select_);
  // positionOf with the master select gives the channel's first position and position / 2 the
  // channel; NT allows four channels, 9x two, and the disk flag is set when probe marked either
  // position on that channel.
  const int position = positionOf(base_, kSelectMaster);
  const int channels = family_ == DriverFamily::Nt ? 4 : 2;
  hdConnected_ = position >= 0 && position / 2 < channels &&
                 (ataDisk_[static_cast<std::size_t>(position)] || ataDisk_[static_cast<std::size_t>(position + 1)]);
  // The reply is always 1.
  storeLe32(out, 0, 1);
  returned = 4;
}

void PortDriver::probe(std::span<std::uint8_t> block) {
  // Starts zeroed, so a probe that finds nothing reports status 0 and kind None.
  std::fill(block.begin(), block.begin() + kProbeBlock, 0);
  std::uint32_t status = 0;
  ProbeKind kind = ProbeKind::None;
  Flash f{window(), select_, hdConnected_, alternate_};
  auto& w = f.w;
  // The select and old status are saved before anything is written; the select is restored at the
  // end.
  const std::uint8_t savedSelect = w.read(R::DriveHead);
  const std::uint8_t oldStatus = w.alternateStatus();

  // Register echo, then DEVICE RESET and the ATAPI signature.
  bool atapi = false;
  f.selectDevice();
  // Only a register that echoes 7Ah gets the reset and signature check; otherwise the ATA branch
  // runs, and only if the old status was not busy.
  w.write(R::CylinderHigh, 0x7A);
  if (w.read(R::CylinderHigh) == 0x7A) {
    f.selectDevice();
    w.write(R::Features, 0);
    w.write(R::SectorCount, 0);
    w.write(R::CylinderLow, 0);
    w.write(R::CylinderHigh, 0);
    // DEVICE RESET; an ATAPI device then leaves 14h and EBh in cylinder low and high once BSY
    // clears.
    w.write(R::Command, 0x08);
    f.selectDevice();
    atapi = f.waitClear(kBusy) && w.read(R::CylinderLow) == 0x14 && w.read(R::CylinderHigh) == 0xEB;
  }
  if (atapi) {
    // INQUIRY with allocation length 64, read as 64 words.
    f.selectDevice();
    w.write(R::Features, 0);
    w.write(R::CylinderLow, 0x80);
    w.write(R::CylinderHigh, 0);
    // The packet goes out even if BSY never clears; only the second wait and DRQ decide the
    // result.
    w.write(R::Command, 0xA0);
    bool ok = f.waitClear(kBusy);
    for (std::uint16_t word : {0x0012, 0x0000, 0x0040, 0x0000, 0x0000, 0x0000}) w.writeData(word);
    ok = f.waitClear(kBusy) && ok;
    if (ok && (w.status() & kDataRequest)) {
      kind = ProbeKind::Atapi;
      status = 1;
      (void)w.read(R::CylinderHigh);
      (void)w.read(R::CylinderHigh);
      // Stored low byte first, unlike the ATA branch, so the inquiry bytes keep their order.
      for (std::size_t i = 0; i < 64; ++i) {
        const std::uint16_t word = w.readData();
        block[i * 2] = static_cast<std::uint8_t>(word & 0xFF);
        block[i * 2 + 1] = static_cast<std::uint8_t>(word >> 8);
      }
    }
  } else if (!(oldStatus & kBusy)) {
    f.selectDevice();
    // A device that is busy or requesting data now is left alone, with status 0.
    if (!(w.alternateStatus() & kBusyOrDataRequest)) {
      status = 1;
      f.selectDevice();
      w.write(R::Features, 0);
      w.write(R::CylinderLow, 0x80);
      w.write(R::CylinderHigh, 0);
      // IDENTIFY DEVICE; the busy wait is retried up to kProbeIdentifyWaits rounds and status
      // drops to 0 if BSY never clears.
      w.write(R::Command, 0xEC);
      bool cleared = false;
      for (int i = 0; i < kProbeIdentifyWaits && !cleared; ++i) cleared = f.waitClear(kBusy);
      if (!cleared) status = 0;
      // 58h is ready, seek complete and data request; only then is the position flagged, which
      // changeDevice later turns into the channel's disk flag.
      if (w.alternateStatus() == 0x58) {
        const int position = positionOf(base_, select_);
        if (position >= 0) ataDisk_[static_cast<std::size_t>(position)] = true;
        kind = ProbeKind::AtaDisk;
        // Each word stored high byte first, so the text fields read in order.
        for (std::size_t i = 0; i < 256; ++i) {
          const std::uint16_t word = w.readData();
          block[i * 2] = static_cast<std::uint8_t>(word >> 8);
          block[i * 2 + 1] = static_cast<std::uint8_t>(word & 0xFF);
        }
      }
    }
  }
  w.write(R::DriveHead, savedSelect);
  storeLe32(block, kProbeStatusAt, status);
  storeLe32(block, kProbeKindAt, static_cast<std::uint32_t>(kind));
}

std::uint32_t PortDriver::readFlashByte(std::uint32_t address, std::uint8_t& data) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  // After a failed entry the read cycle still runs.
  bool ok = f.enter();
  f.features(address);
  ok = f.setAddress(address) && ok;
  f.selectDevice();
  f.readStrobes(highBit(address));
  data = f.w.read(R::SectorNumber);
  f.leave();
  // Status is 1 only if entry and the address latch both saw kFlashReady; the byte is returned
  // either way.
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::readSector(std::uint32_t address, std::uint8_t* destination) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  bool ok = f.enter();
  // Nothing is read when entry fails, unlike readFlashByte.
  if (ok) {
    f.features(address);
    // Features and bit 16 from the start address: a run stays in its 64 KiB.
    const std::uint32_t high = address & ~0xFFFFu;
    // Stops at the first address not taken; bytes already stored stay in the destination and the
    // status is 0.
    for (std::uint32_t i = 0; i < kFlashSector && ok; ++i) {
      // For start 1FF80h, offset 80h gives 10000h rather than 20000h.
      const std::uint32_t a = high | ((address + i) & 0xFFFF);
      ok = f.setAddress(a);
      if (!ok) break;
      f.readStrobes(highBit(a));
      destination[i] = f.w.read(R::SectorNumber);
    }
  }
  f.leave();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::writePage(std::uint32_t address, std::span<const std::uint8_t> data) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  // After a failed entry the program command is still issued.
  bool ok = f.enter();
  // A chip still writing an earlier page that never finished takes nothing.
  if (ok && f.chipBusy()) {
    f.leave();
    return 0;
  }
  f.features(address);
  // One unlock and program command for the whole block, then kFlashBlock bare byte writes,
  // stopping at the first refused address.
  ok = f.command(kProgramCommand) && ok;
  const std::uint32_t high = address & ~0xFFFFu;
  for (std::uint32_t i = 0; i < kFlashBlock && ok; ++i) ok = f.program(high | ((address + i) & 0xFFFF), data[i]);
  ok = ok && f.waitEqual(kFlashReady);
  // The block's last byte in the same 64 KiB window, which the polling below reads back.
  const std::uint32_t last = high | ((address + kFlashBlock - 1) & 0xFFFF);
  ok = ok && f.setAddress(last) && f.waitEqual(kFlashReady);
  if (ok) {
    // Data polling: the last byte reads back as written once the page is done.
    ok = false;
    // Up to kPagePollReads reads; a byte that never matches fails the request after all of them.
    for (int reads = 0; reads < kPagePollReads && !ok; ++reads) {
      f.readStrobes(highBit(last));
      ok = f.w.read(R::SectorNumber) == data[kFlashBlock - 1];
    }
  }
  f.leave();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::writeBytes(std::uint32_t address, std::span<const std::uint8_t> data) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  bool ok = f.enter();
  // A chip still at work on an earlier program that never finished takes
  // nothing: the request fails at once.
  ok = ok && !f.chipBusy();
  if (ok) {
    f.features(address);
    const std::uint32_t high = address & ~0xFFFFu;
    // Each byte gets its own unlock and program command, then a toggle wait bounded by
    // kProgramFinishLimit; the first failure ends the loop.
    for (std::uint32_t i = 0; i < kFlashBlock && ok; ++i) {
      ok = f.command(kProgramCommand);
      f.selectDevice();
      ok = ok && f.program(high | ((address + i) & 0xFFFF), data[i]);
      f.selectDevice();
      ok = ok && f.toggleWait(kProgramFinishLimit);
    }
    ok = ok && f.waitEqual(kFlashReady);
    ok = ok && f.setAddress(high | ((address + kFlashBlock - 1) & 0xFFFF)) && f.waitEqual(kFlashReady);
  }
  f.leave();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::identifyFlash(bool alternate, std::uint8_t& maker, std::uint8_t& device) {
  // The addressing stays in force for every later flash command.
  alternate_ = alternate;
  // alternate_ is set before the busy check, so even a refused request changes the addressing.
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  bool ok = f.enter();
  ok = ok && f.command(kSoftwareIdEntry);
  ok = ok && f.read(0, maker);
  // Maker code at address 0; device code at 1 under normal and at 2 under alternate addressing.
  ok = ok && f.read(alternate ? 2 : 1, device);
  ok = ok && f.command(kSoftwareIdExit);
  f.leave();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::eraseChip(bool pollDq7) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  bool ok = f.enter();
  // A chip still at work on an earlier erase that never finished takes
  // nothing: the request fails at once, and so do the procedure's retries.
  ok = ok && !f.chipBusy();
  // Two unlocked commands, 80h then 10h, make the chip erase.
  ok = ok && f.command(kEraseSetup) && f.command(kChipErase);
  // DQ7 polling counts its limit from here; the toggle wait below starts its own.
  const auto start = platform::clock().now();
  if (ok && pollDq7) {
    std::uint8_t byte = 0;
    bool set = false;
    // Reads address 0 until bit 7 is set, sleeping once past kPollReadsAtOnce reads, and fails
    // once kEraseFinishLimit has passed.
    for (std::uint32_t reads = 0; reads < kEraseDq7Reads && ok && !set; ++reads) {
      ok = f.read(0, byte);
      set = (byte & 0x80) != 0;
      if (ok && !set) ok = Flash::pause(static_cast<int>(std::min<std::uint32_t>(reads, kPollReadsAtOnce)), start, kEraseFinishLimit);
    }
    ok = ok && set;
  }
  ok = ok && f.toggleWait(kEraseFinishLimit);
  std::uint8_t last = 0;
  // The erase counts only if the byte at 0 then reads with bit 7 set, as erased memory does.
  ok = ok && f.read(0, last) && (last & 0x80);
  f.leave();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::startUnit() {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  auto& w = f.w;
  // The result is the AND of all three waits; the command still goes out when the first fails.
  bool ok = f.waitClear(kBusyOrDataRequest);
  f.selectDevice();
  w.write(R::Features, 0);
  w.write(R::CylinderLow, 0);
  // PACKET with byte count limit C00h; the packet sent as little-endian words is opcode 1Bh with
  // 03h in byte 4.
  w.write(R::CylinderHigh, 0x0C);
  w.write(R::Command, 0xA0);
  f.selectDevice();
  ok = f.waitClear(kBusy) && ok;
  for (std::uint16_t word : {0x001B, 0x0000, 0x0003, 0x0000, 0x0000, 0x0000}) w.writeData(word);
  ok = f.waitClear(kBusyOrDataRequest) && ok;
  (void)w.alternateStatus();
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::softReset() {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  auto& w = f.w;
  f.selectDevice();
  // Same key and enter command as Flash::enter, without waiting for the ready status.
  w.write(R::SectorNumber, kFlashModeKey);
  w.write(R::Command, kEnterFlashMode);
  // Only with the master selected is the device control register pulsed.
  if (select_ == kSelectMaster) {
    w.deviceControl(0x0C);  // SRST with interrupts off
    w.deviceControl(0x08);
  }
  f.selectDevice();
  // The leave command goes with sector count 8 here, not 4 as in Flash::leave.
  w.write(R::SectorCount, 8);
  w.write(R::Command, kLeaveFlashMode);
  bool cleared = false;
  // Waits up to kSoftResetWaits rounds for BSY and DRQ to clear; the outcome is not used.
  for (int i = 0; i < kSoftResetWaits && !cleared; ++i) cleared = f.waitClear(kBusyOrDataRequest);
  return 1;  // the busy check alone decides
}

std::uint32_t PortDriver::atapiIdentify(std::span<std::uint8_t> block) {
  std::fill(block.begin(), block.begin() + kIdentifyBlock, 0);
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  auto& w = f.w;
  if (!f.waitClear(kBusyOrDataRequest)) return 0;
  f.selectDevice();
  w.write(R::Features, 0);
  w.write(R::CylinderLow, 0);
  w.write(R::CylinderHigh, 0x0C);
  // IDENTIFY PACKET DEVICE; all 256 words are read even if BSY never cleared, in which case only
  // the status is 0.
  w.write(R::Command, 0xA1);
  const bool ok = f.waitClear(kBusy);
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint16_t word = w.readData();
    block[i * 2] = static_cast<std::uint8_t>(word & 0xFF);
    block[i * 2 + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return ok ? 1 : 0;
}

std::uint32_t PortDriver::setFeatures(std::uint8_t feature, std::uint8_t count) {
  Flash f{window(), select_, hdConnected_, alternate_};
  if (!f.busyCheck()) return 0;
  if (!f.waitClear(kBusy)) return 0;
  f.selectDevice();
  f.w.write(R::Features, feature);
  f.w.write(R::SectorCount, count);
  // SET FEATURES; status 1 only if BSY cleared both before and after the command.
  f.w.write(R::Command, 0xEF);
  return f.waitClear(kBusy) ? 1 : 0;
}

}  // namespace zeffra
