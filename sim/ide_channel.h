// The machine's legacy IDE channels at register level, and PCI
// configuration space, as the port-level engines reach them by port I/O.
//
// Four channels (bases 1F0h, 170h, 1E8h, 168h; the control block at base +
// 206h), each with a master and a slave position holding nothing, an
// optical drive (its ATAPI side answered by the simulated drive's command
// table, sim/drive.h) or an ATA disk. The task-file registers of a channel
// are one latch that the host writes; the selected device answers status
// reads and the data port and puts its outputs (signature, byte counts,
// interrupt reason) into the latch. A channel with no device reads all ones.
//
// Timing: every port access takes one microsecond of the machine's clock
// (advanced here when the clock is virtual), and a device stays busy (BSY)
// for a while after a command: DEVICE RESET and the soft reset 300 us, a
// packet command 50 us after its command block, IDENTIFY 20 us, other
// commands 10 us. A host that does not wait for BSY to clear finds its
// writes to the command register ignored.
//
// An optical drive speaks:
//   08h DEVICE RESET       the ATAPI signature 14h/EBh in the cylinder registers
//   A0h PACKET             DRQ for the 12-byte command block (six words), then
//                          the drive's answer in pieces of the byte count the
//                          host gave, or the bytes it expects out; status 41h
//                          with the sense key in the error register when the
//                          drive refuses (REQUEST SENSE fetches the rest)
//   A1h IDENTIFY PACKET DEVICE  256 words: model and revision from the
//                          drive's INQUIRY data, DMA modes in words 63 and 88
//   EFh SET FEATURES 03h   selects a multiword (20h+n) or Ultra DMA (40h+n)
//                          mode, or PIO (08h+n)
//   ECh IDENTIFY DEVICE    aborted, the signature in the cylinder registers
//   80h with sector number 2Ah  the controller's flash access mode, when the
//                          drive has one: status then reads the mode's ready
//                          value and register writes go to the mode until
//                          81h leaves it (sector count 8: with a restart of
//                          the controller, which reads its firmware from the
//                          flash again; 4: without)
// A soft reset (SRST in the device control register) resets both devices;
// a drive in flash mode restarts its controller.
//
// An ATA disk answers IDENTIFY DEVICE with 256 words (status 58h during the
// data phase), aborts other commands, and can be made busy: then it shows
// BSY and takes nothing.
//
// PCI configuration mechanism 1 (CF8h address, CFCh data, 32-bit): the host
// bridge at bus 0 device 0 function 0 (SiS or another maker), and with a
// SiS chipset the SiS 5513 IDE function (1039h/5513h) at function 1 of a
// device, whose timing registers 40h and 44h read back what was written.
#pragma once

#include "platform/clock.h"
#include "sim/parallel_flash.h"
#include "sim/spi_flash.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::sim {

class SimDrive;
class VirtualClock;

enum class IdeChannelIndex : std::uint8_t { Primary, Secondary, Tertiary, Quaternary };
enum class IdePosition : std::uint8_t { Master, Slave };

inline constexpr std::array<std::uint16_t, 4> kIdeBasePorts{0x1F0, 0x170, 0x1E8, 0x168};
inline constexpr std::uint16_t kControlBlockOffset = 0x206;
inline constexpr std::uint16_t kPciAddressPort = 0xCF8;
inline constexpr std::uint16_t kPciDataPort = 0xCFC;

enum class TaskRegister : std::uint8_t {
  Data = 0,
  Features = 1,  // error on read
  SectorCount = 2,
  SectorNumber = 3,
  CylinderLow = 4,
  CylinderHigh = 5,
  DriveHead = 6,
  Command = 7,  // status on read
};

// Status bits.
inline constexpr std::uint8_t kStatusBusy = 0x80;
inline constexpr std::uint8_t kStatusReady = 0x40;
inline constexpr std::uint8_t kStatusSeek = 0x10;
inline constexpr std::uint8_t kStatusDataRequest = 0x08;
inline constexpr std::uint8_t kStatusError = 0x01;

// The channel's register latch.
struct TaskFile {
  std::array<std::uint8_t, 8> value{};
  std::uint8_t& operator[](TaskRegister r) { return value[static_cast<std::size_t>(r)]; }
};

// The controller's flash access mode: how a drive's controller exposes its
// flash while the host holds it in that mode. A drive has one kind (the
// port driver's parallel-flash access is one; others plug in here).
class FlashAccessMode {
 public:
  virtual ~FlashAccessMode() = default;
  // The status value while the mode is idle (70h for parallel access).
  virtual std::uint8_t readyStatus() const = 0;
  // What the status register reads in the mode.
  virtual std::uint8_t status() { return readyStatus(); }
  // A task-file register was written (the latch holds the new value).
  virtual void registerWritten(TaskRegister reg, TaskFile& regs) = 0;
  // A command other than 80h and 81h.
  virtual void command(std::uint8_t code, TaskFile& regs) {
    (void)code;
    (void)regs;
  }
  // The controller leaves the mode.
  virtual void leave() {}
  // The next byte the mode reads from the flash chip for the host comes
  // back with every bit inverted.
  void corruptNextRead() { corruptNext_ = true; }

 protected:
  // The byte as the host gets it (inverted once after corruptNextRead).
  std::uint8_t deliver(std::uint8_t byte) {
    if (!corruptNext_) return byte;
    corruptNext_ = false;
    return static_cast<std::uint8_t>(~byte);
  }

 private:
  bool corruptNext_ = false;
};

// Parallel flash access: features = address bits 17..19, cylinder high/low
// = bits 8..15/0..7, sector count bit 7 = bit 16 and bits 0..6 the strobe
// code (15h address set-up, 20h strobe prepare, 42h write strobe, 08h read
// strobe, 01h strobe end), sector number the data byte. A write or read
// strobe needs a prepare before it; otherwise it is ignored.
class ParallelFlashMode final : public FlashAccessMode {
 public:
  ParallelFlashMode(SimDrive& drive, ParallelFlashChip& chip) : drive_(drive), chip_(chip) {}
  std::uint8_t readyStatus() const override { return 0x70; }
  void registerWritten(TaskRegister reg, TaskFile& regs) override;

  std::uint32_t ignoredStrobes() const { return ignoredStrobes_; }

 private:
  SimDrive& drive_;
  ParallelFlashChip& chip_;
  bool prepared_ = false;
  std::uint32_t ignoredStrobes_ = 0;
};

enum class FlashAccess : std::uint8_t { None, Parallel, Serial };

// A fault of a drive on an IDE position, from the machine file. It strikes
// at the drive's N-th operation: a command written to its command register,
// and in the flash access mode a strobe written to the sector count
// register (parallel access) or a controller command (serial access).
// Counting starts at 1 when the machine starts.
enum class IdeFaultKind : std::uint8_t {
  StaysBusy,           // BSY from then on: until a reset, or for good
  FlashNeverFinishes,  // the flash chip's next program or erase never ends
  CorruptRead,         // the next byte read from the flash comes back inverted
  Vanishes,            // no device at the position; back after a while, or never
  ResetUnanswered,     // the next resets (DEVICE RESET, SRST) leave it busy for good
};

struct IdeFault {
  IdeFaultKind kind = IdeFaultKind::StaysBusy;
  std::uint64_t at = 1;  // the operation it strikes at
  // Where the machine file gave "within" and "seed" instead of "at": kept
  // to be written back as they were.
  std::optional<std::uint64_t> within;
  std::uint64_t seed = 0;
  bool forGood = false;                   // StaysBusy: even a reset does not clear it
  std::optional<double> returnsAfterMs;   // Vanishes: absent = never comes back
  std::uint32_t count = 1;                // ResetUnanswered: how many resets go unanswered
};

// "within" M with "seed" S: the operation, from 1 to M, that the seed draws.
std::uint64_t drawFaultOperation(std::uint64_t within, std::uint64_t seed);

// What the machine file says of one channel position.
struct IdeDriveSettings {
  std::size_t drive = 0;  // index into the machine's drives
  FlashAccess access = FlashAccess::Parallel;
  std::string chip = "SST39SF040";
  ParallelChipFaults chipFaults;
  // Serial access (sim/serial_controller.h): the controller family (71h,
  // 72h or 73h) and the SPI chip on its serial bus.
  std::uint8_t serialFamily = 0x72;
  std::string spiChip = "M25P40";
  bool answersIdentify = true;           // IDENTIFY PACKET DEVICE
  std::optional<std::uint8_t> multiwordDma;  // selected mode at power-on
  std::optional<std::uint8_t> ultraDma = 2;
  std::vector<IdeFault> faults;
};

struct IdeDiskSettings {
  std::string model = "SIMULATED ATA DISK";
  std::string revision = "1.0";
  bool busy = false;               // busy from the start
  bool busyAfterIdentify = false;  // turns busy once it has answered IDENTIFY DEVICE
};

struct IdePositionSettings {
  IdeChannelIndex channel = IdeChannelIndex::Primary;
  IdePosition position = IdePosition::Master;
  std::optional<IdeDriveSettings> drive;
  std::optional<IdeDiskSettings> disk;
};

struct IdeSettings {
  bool sisChipset = false;
  std::uint8_t sisIdeDevice = 2;  // the PCI device number of the SiS IDE function
  std::array<std::uint32_t, 2> sisTiming{0x0A010301, 0x0A010301};  // registers 40h, 44h at power-on
  std::vector<IdePositionSettings> positions;
};

class IdeDevice;

class IdeBus {
 public:
  // `drives` are the machine's drives (positions name them by index).
  IdeBus(const IdeSettings& settings, const std::vector<std::unique_ptr<SimDrive>>& drives, platform::Clock& clock);
  ~IdeBus();

  std::uint32_t read(std::uint16_t port, std::uint8_t width);
  void write(std::uint16_t port, std::uint32_t value, std::uint8_t width);

  // Tests and the machine's writer look inside.
  ParallelFlashChip* chip(IdeChannelIndex channel, IdePosition position);
  SpiFlashChip* spiChip(IdeChannelIndex channel, IdePosition position);
  void setDiskBusy(IdeChannelIndex channel, IdePosition position, bool busy);
  std::optional<std::uint8_t> ultraDma(IdeChannelIndex channel, IdePosition position);
  std::optional<std::uint8_t> multiwordDma(IdeChannelIndex channel, IdePosition position);
  std::array<std::uint32_t, 2> sisTiming() const;
  std::uint32_t sisTimingWrites() const;
  std::uint32_t commandsSeen(IdeChannelIndex channel, IdePosition position, std::uint8_t code) const;
  // Operations of the drive at the position so far (see IdeFault).
  std::uint64_t operations(IdeChannelIndex channel, IdePosition position) const;

 private:
  struct Channel;
  IdeDevice* device(IdeChannelIndex channel, IdePosition position) const;
  std::uint32_t pciRead();
  void pciWrite(std::uint32_t value);

  mutable std::mutex mutex_;
  platform::Clock& clock_;
  VirtualClock* virtualClock_;
  IdeSettings settings_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::uint32_t pciAddress_ = 0;
  std::array<std::uint32_t, 2> sisTiming_{};
  std::uint32_t sisTimingWrites_ = 0;
};

}  // namespace zeffra::sim
