// The port driver: our own code that carries out every request of the
// request set (mtk_requests.h) by register sequences on one IDE channel,
// over the PortIo seam. It answers with the NT or the 9x numbering, as the
// driver image of that family would.
//
// Most requests use the drive controller's flash access mode: sector
// number 2Ah with command 80h enters it (status then reads 70h); in it the
// features register holds flash address bits 17..19, the cylinder registers
// bits 8..15 and 0..7, sector count bit 7 bit 16 and bits 0..6 a strobe
// code; sector number carries the data byte. The host issues the flash
// chip's JEDEC cycles (unlock, program, erase, software ID) one by one.
// The other requests are plain ATA and ATAPI register work: probe,
// identify, set features, start unit, soft reset, and raw port access.
//
// State lives as long as the driver: the selection (base port, drive
// select, bHDConneted: an ATA disk on the selected channel), the alternate
// unlock addressing, and an ATA-disk flag per position. Requests run one at
// a time; each register sequence runs without another request in between.
#pragma once

#include "platform/port_io.h"
#include "port/mtk_requests.h"
#include "port/task_file.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

namespace zeffra {

class PortDriver final : public MtkDeviceIo {
 public:
  PortDriver(platform::PortIo& io, DriverFamily family) : io_(io), family_(family) {}

  bool deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::uint32_t& returned, std::uint32_t& error) override;

  // For tests.
  bool hdConnected() const { return hdConnected_; }
  bool alternateAddressing() const { return alternate_; }
  std::uint16_t basePort() const { return base_; }

 private:
  // One request's work on the window of the selected channel.
  struct Flash;
  bool portRead(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);
  bool portWrite(std::span<const std::uint8_t> in);
  bool pciRead(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  void changeDevice(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t& returned);
  void probe(std::span<std::uint8_t> block);
  std::uint32_t readFlashByte(std::uint32_t address, std::uint8_t& data);
  std::uint32_t readSector(std::uint32_t address, std::uint8_t* destination);
  std::uint32_t writePage(std::uint32_t address, std::span<const std::uint8_t> data);
  std::uint32_t writeBytes(std::uint32_t address, std::span<const std::uint8_t> data);
  std::uint32_t identifyFlash(bool alternate, std::uint8_t& maker, std::uint8_t& device);
  std::uint32_t eraseChip(bool pollDq7);
  std::uint32_t startUnit();
  std::uint32_t softReset();
  std::uint32_t atapiIdentify(std::span<std::uint8_t> block);
  std::uint32_t setFeatures(std::uint8_t feature, std::uint8_t count);

  TaskFileWindow window() { return TaskFileWindow(io_, base_); }

  std::mutex mutex_;  // one request at a time: no other access in between
  platform::PortIo& io_;
  DriverFamily family_;
  std::uint16_t base_ = 0x1F0;
  std::uint8_t select_ = kSelectMaster;
  bool hdConnected_ = false;
  bool alternate_ = false;
  std::array<bool, kPositions> ataDisk_{};
};

}  // namespace zeffra
