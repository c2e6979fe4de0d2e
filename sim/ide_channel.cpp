/*
 * Simulates the legacy IDE channels at register level, plus PCI configuration mechanism 1, behind
 * IdeBus::read and IdeBus::write. Each port access takes the bus mutex and advances a virtual
 * clock. It then goes either to the PCI registers or to a channel, whose TaskFile latch the host
 * writes and the selected IdeDevice reads and fills. IdeDevice keeps the timing: a command sets a
 * busy deadline and a deferred step, and the first access after the deadline runs that step,
 * moving the device into a data phase or back to idle. AtapiPort hands each 12-byte command block
 * to SimDrive and can switch into a FlashAccessMode that takes register writes instead; AtaDisk
 * answers only IDENTIFY DEVICE.
 */
#include "sim/ide_channel.h"

#include "sim/drive.h"
#include "sim/serial_controller.h"
#include "sim/split_mix64.h"
#include "sim/virtual_clock.h"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

namespace zeffra::sim {
using std::chrono::microseconds;
using std::chrono::nanoseconds;

namespace {
// Added to a virtual clock on every read and write, so a host that polls status sees busy
// deadlines pass without real waiting.
constexpr nanoseconds kPortAccess = microseconds(1);
// Serves both DEVICE RESET and the release of SRST, on optical drives and ATA disks alike.
constexpr nanoseconds kResetTime = microseconds(300);
// Added to the drive's own reported delay before a packet command's outcome appears.
constexpr nanoseconds kPacketTime = microseconds(50);
constexpr nanoseconds kIdentifyTime = microseconds(20);
constexpr nanoseconds kCommandTime = microseconds(10);
// A drive that never answers IDENTIFY PACKET DEVICE stays busy this long,
// then aborts it.
constexpr nanoseconds kUnansweredIdentify = std::chrono::milliseconds(5);

constexpr std::uint8_t kDeviceControlReset = 0x04;  // SRST

// ATA text fields: two characters per word, the first in the high byte.
void putAtaText(std::array<std::uint8_t, 512>& block, std::size_t firstWord, std::size_t words, std::string text) {
  text.resize(words * 2, ' ');
  for (std::size_t i = 0; i < words; ++i) {
    block[(firstWord + i) * 2] = static_cast<std::uint8_t>(text[i * 2 + 1]);
    block[(firstWord + i) * 2 + 1] = static_cast<std::uint8_t>(text[i * 2]);
  }
}

// Little-endian: word 0 set to 85C0h puts C0h at byte 0 and 85h at byte 1.
void putWord(std::array<std::uint8_t, 512>& block, std::size_t word, std::uint16_t value) {
  block[word * 2] = static_cast<std::uint8_t>(value & 0xFF);
  block[word * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Where a command of the drive's table expects its data, and how much.
struct Transfer {
  // None with length 0 means the command runs with no data phase.
  DataDirection direction = DataDirection::None;
  std::uint32_t length = 0;
};

// Looks the opcode up in the drive's command table, where the last row with a matching code wins.
// For rows with a sub-table it looks up the byte at subAt the same way. The caller passes the 12
// collected bytes, so cdb[0] exists.
Transfer transferOf(std::span<const std::uint8_t> cdb) {
  auto table = SimDrive::commandTable();
  const SimDrive::CommandRow* row = nullptr;
  for (const auto& r : table) {
    if (r.code == cdb[0]) row = &r;
  }
  if (row && !row->sub.empty()) {
    const SimDrive::CommandRow* subRow = nullptr;
    for (const auto& r : row->sub) {
      if (row->subAt < cdb.size() && r.code == cdb[row->subAt]) subRow = &r;
    }
    // A sub-table with no matching entry, or a subAt beyond the block, leaves row null, so the
    // command is treated as having no data.
    row = subRow;
  }
  if (!row || row->phase == SimDrive::Phase::None) return {};
  const auto length = SimDrive::announcedLength(*row, cdb);
  return {row->phase == SimDrive::Phase::In ? DataDirection::In : DataDirection::Out, length};
}
}  // namespace

// ---------------------------------------------------------------- the parallel mode

void ParallelFlashMode::registerWritten(TaskRegister reg, TaskFile& regs) {
  // Only a write of the sector count register acts as a strobe; the other registers just sit in
  // the latch until then.
  if (reg != TaskRegister::SectorCount) return;
  // Bit 7 of the same byte is address bit 16, so it is masked off the strobe code.
  const std::uint8_t strobe = regs[TaskRegister::SectorCount] & 0x7F;
  // Example: features 05h, sector count C2h, cylinder high 12h and low 34h give strobe 42h and
  // address (5 << 17) | (1 << 16) | 1234h = B1234h.
  const std::uint32_t address = (std::uint32_t{regs[TaskRegister::Features] & 7u} << 17) |
                                (std::uint32_t{(regs[TaskRegister::SectorCount] & 0x80u) ? 1u : 0u} << 16) |
                                (std::uint32_t{regs[TaskRegister::CylinderHigh]} << 8) | regs[TaskRegister::CylinderLow];
  switch (strobe) {
    // A prepare arms one following write or read strobe, which clears it again.
    case 0x20: prepared_ = true; return;
    case 0x42:
    case 0x08: {
      // A write or read strobe without a prepare only counts as ignored.
      if (!prepared_) {
        ++ignoredStrobes_;
        return;
      }
      prepared_ = false;
      // The returned lock object is kept until this case returns, around the single chip access.
      auto lock = drive_.lockFlashBus();
      if (strobe == 0x42) {
        chip_.write(address, regs[TaskRegister::SectorNumber]);
      } else {
        // A read puts the byte in the sector number register, passed through deliver so a pending
        // CorruptRead fault inverts it.
        regs[TaskRegister::SectorNumber] = deliver(chip_.read(address));
      }
      return;
    }
    // Address set-up, strobe end and 04h are accepted without effect; the address is taken from
    // the latch at the write or read strobe itself.
    case 0x15:
    case 0x01:
    case 0x04: return;
    // Any other code counts as ignored as well.
    default: ++ignoredStrobes_; return;
  }
}

// ---------------------------------------------------------------- devices

class IdeDevice {
 public:
  // A device moves Idle, then busy, then Packet, DataIn or DataOut, then back to Idle; the bus
  // calls the public methods on every access, and each of them settles first so a finished
  // deferred step takes effect before the access is answered.
  explicit IdeDevice(platform::Clock& clock) : clock_(clock) {}
  virtual ~IdeDevice() = default;

  std::uint8_t status(TaskFile& regs) {
    settle(regs);
    // While busy, status is BSY alone (80h), hiding every other bit.
    if (busy()) return kStatusBusy;
    return currentStatus();
  }
  void commandWritten(std::uint8_t code, TaskFile& regs) {
    // The operation is counted and the code recorded before the busy check, so commands written
    // while busy still count toward faults and in seen(), though they are dropped.
    operation();
    settle(regs);
    ++seen_[code];
    if (busy()) return;  // a device takes no command while busy
    command(code, regs);
  }
  virtual void registerWritten(TaskRegister reg, TaskFile& regs) {
    (void)reg;
    (void)regs;
  }
  std::uint16_t dataRead(TaskFile& regs) {
    settle(regs);
    // Outside a data-in phase, or while busy, a read returns 0 and moves nothing.
    if (busy() || phase_ != Phase::DataIn) return 0;
    std::uint16_t w = 0;
    // Bytes pair little-endian; past the end of the data the missing byte reads as 0, so an odd
    // length ends with a half-filled word.
    if (position_ < data_.size()) w = data_[position_];
    if (position_ + 1 < data_.size()) w = static_cast<std::uint16_t>(w | (data_[position_ + 1] << 8));
    position_ += 2;
    // Reaching the end of the announced piece hands over to pieceDone, which by default ends the
    // command with 50h.
    if (position_ >= pieceEnd_) pieceDone(regs);
    return w;
  }
  void dataWritten(std::uint16_t w, TaskFile& regs) {
    settle(regs);
    if (busy()) return;
    // Words are kept only while a command block or outgoing data is expected; each adds two bytes,
    // low first, and the subclass decides when enough are there.
    if (phase_ == Phase::Packet || phase_ == Phase::DataOut) {
      taken_.push_back(static_cast<std::uint8_t>(w & 0xFF));
      taken_.push_back(static_cast<std::uint8_t>(w >> 8));
      wordsTaken(regs);
    }
  }
  // SRST asserted (true) or released.
  virtual void softReset(bool asserted, TaskFile& regs) {
    // Assertion only marks the device busy; the reset itself runs when SRST is released, and a
    // release without a prior assertion does nothing.
    if (asserted) {
      resetting_ = true;
      return;
    }
    if (!resetting_) return;
    resetting_ = false;
    reset(regs);
  }
  // False while the device is gone from its position.
  virtual bool present() { return true; }
  // Only a device that counts operations overrides this; the base reports zero.
  virtual std::uint64_t operations() const { return 0; }
  std::uint32_t seen(std::uint8_t code) const {
    auto it = seen_.find(code);
    // Codes never written read as 0.
    return it == seen_.end() ? 0 : it->second;
  }

 protected:
  enum class Phase { Idle, Packet, DataIn, DataOut };

  virtual void command(std::uint8_t code, TaskFile& regs) = 0;
  // One operation of the device begins (faults count them).
  virtual void operation() {}
  virtual std::uint8_t currentStatus() { return status_; }
  virtual void wordsTaken(TaskFile& regs) { (void)regs; }
  virtual void reset(TaskFile& regs) = 0;
  virtual void pieceDone(TaskFile& regs) {
    (void)regs;
    complete(kStatusReady | kStatusSeek);
  }

  nanoseconds now() { return clock_.now(); }
  // Any stuck flag or a pending reset keeps BSY set whatever the deadline; stuckForGood_ is never
  // cleared in this file.
  bool busy() { return stuck_ || stuckForGood_ || resetting_ || now() < busyUntil_; }
  // Busy for `time`, then `after` runs (with the latch).
  void busyFor(nanoseconds time, std::function<void(TaskFile&)> after) {
    // A new call replaces any deadline and deferred step still pending.
    busyUntil_ = now() + time;
    after_ = std::move(after);
  }
  void settle(TaskFile& regs) {
    // The step runs once, on the first access after the deadline, and waits while stuck_ is set.
    // It is moved out and cleared before the call, so a step that calls busyFor installs its
    // successor rather than being wiped.
    if (after_ && !stuck_ && now() >= busyUntil_) {
      auto f = std::move(after_);
      after_ = nullptr;
      f(regs);
    }
  }
  void complete(std::uint8_t status) {
    // Ends any phase: the given status becomes current and buffered data is dropped; taken_ is
    // left as it is.
    phase_ = Phase::Idle;
    status_ = status;
    data_.clear();
    position_ = pieceEnd_ = 0;
  }
  void abort(TaskFile& regs) {
    // Features reads as the error register, so the host sees 04h there with status 41h.
    regs[TaskRegister::Features] = 0x04;  // error register: aborted
    complete(kStatusReady | kStatusError);
  }
  void startDataIn(std::vector<std::uint8_t> data, std::size_t pieceLength, std::uint8_t status) {
    phase_ = Phase::DataIn;
    data_ = std::move(data);
    position_ = 0;
    // A piece never runs past the data: a 512-byte piece asked of 300 bytes gives a piece of 300.
    pieceEnd_ = std::min(pieceLength, data_.size());
    status_ = status;
  }

  platform::Clock& clock_;
  Phase phase_ = Phase::Idle;
  // Ready and seek complete, 50h, for a device that has done nothing yet.
  std::uint8_t status_ = kStatusReady | kStatusSeek;
  std::vector<std::uint8_t> data_;
  std::size_t position_ = 0;
  std::size_t pieceEnd_ = 0;
  // Bytes the host has written to the data port for the current packet or data-out phase.
  std::vector<std::uint8_t> taken_;
  nanoseconds busyUntil_{0};
  // The deferred step of the current command; empty when nothing is pending.
  std::function<void(TaskFile&)> after_;
  // stuck_ is set by faults, a drive that gives no answer, or a disk's busy setting, and cleared
  // by the reset and return paths or setBusy; stuckForGood_ is set only by a StaysBusy fault with
  // forGood.
  bool stuck_ = false;
  bool stuckForGood_ = false;
  bool resetting_ = false;
  // How many times each command code was written, busy or not.
  std::map<std::uint8_t, std::uint32_t> seen_;
};

namespace {

// Sector count and number 1 and cylinder 14h/EBh are what a host checks after a reset; features
// 01h is the diagnostic result.
void putSignature(TaskFile& regs) {
  regs[TaskRegister::SectorCount] = 0x01;
  regs[TaskRegister::SectorNumber] = 0x01;
  regs[TaskRegister::CylinderLow] = 0x14;
  regs[TaskRegister::CylinderHigh] = 0xEB;
  regs[TaskRegister::Features] = 0x01;  // diagnostic code: no error
}

class AtapiPort final : public IdeDevice {
 public:
  // Parallel access builds the chip by part name and wires a ParallelFlashMode to it; serial
  // access does the same with an SPI chip and SerialFlashMode. An unknown part name throws; with
  // FlashAccess::None there is no mode_ and 80h is aborted.
  AtapiPort(SimDrive& drive, const IdeDriveSettings& s, platform::Clock& clock) : IdeDevice(clock), drive_(drive), settings_(s) {
    multiword_ = s.multiwordDma;
    ultra_ = s.ultraDma;
    status_ = 0x00;  // after power-on an ATAPI device shows neither DRDY nor DSC
    if (s.access == FlashAccess::Parallel) {
      const auto* part = findParallelPart(s.chip);
      if (!part) throw std::invalid_argument("unknown flash chip " + s.chip);
      chip_ = std::make_unique<ParallelFlashChip>(*part, drive.flashBus(), clock, s.chipFaults);
      mode_ = std::make_unique<ParallelFlashMode>(drive, *chip_);
    }
    if (s.access == FlashAccess::Serial) {
      const auto* part = findSpiPart(s.spiChip);
      if (!part) throw std::invalid_argument("unknown serial flash chip " + s.spiChip);
      spi_ = std::make_unique<SpiFlashChip>(*part, drive.flashBus(), clock);
      mode_ = std::make_unique<SerialFlashMode>(drive, *spi_, clock, s.serialFamily);
    }
  }

  std::uint64_t operations() const override { return operations_; }

  // A vanished drive stays absent until returnsAt_, and for good without one; the bus asks on
  // every access, so the return happens at the first access after that time.
  bool present() override {
    if (!gone_) return true;
    if (!returnsAt_ || now() < *returnsAt_) return false;
    // Back as after power-on: the controller starts from its flash.
    gone_ = false;
    returnsAt_.reset();
    // Leaving flash mode already restarts the controller, so only one of the two restarts happens;
    // any busy state or deferred step is then dropped.
    if (flashMode_) {
      leaveFlashMode(true);
    } else {
      drive_.controllerReset();
    }
    phase_ = Phase::Idle;
    stuck_ = false;
    after_ = nullptr;
    busyUntil_ = {};
    status_ = 0x00;
    return true;
  }

  ParallelFlashChip* chip() { return chip_.get(); }
  SpiFlashChip* spiChip() { return spi_.get(); }
  std::optional<std::uint8_t> ultra() const { return ultra_; }
  std::optional<std::uint8_t> multiword() const { return multiword_; }

  void registerWritten(TaskRegister reg, TaskFile& regs) override {
    // In parallel access (ready value 70h) each sector count write is a strobe and counts as an
    // operation, before the busy check, so a StaysBusy fault striking here already blocks this
    // strobe.
    if (flashMode_ && reg == TaskRegister::SectorCount && mode_->readyStatus() == 0x70) operation();
    // Register writes reach the mode only while the drive is not busy; outside flash mode they
    // stay in the latch alone.
    if (flashMode_ && !busy()) mode_->registerWritten(reg, regs);
  }

  void softReset(bool asserted, TaskFile& regs) override {
    // Leaving flash mode on assertion restarts the controller before the base class marks the
    // reset pending.
    if (asserted && flashMode_) leaveFlashMode(true);
    IdeDevice::softReset(asserted, regs);
  }

 protected:
  // In flash mode status reads come from the mode, so the host sees its ready value, 70h for
  // parallel access.
  std::uint8_t currentStatus() override { return flashMode_ ? mode_->status() : status_; }

  void reset(TaskFile& regs) override {
    (void)regs;
    phase_ = Phase::Idle;
    // Each pending ResetUnanswered count swallows one reset: BSY stays and the deferred step is
    // dropped, so only a later reset or a return after vanishing clears it.
    if (unansweredResets_ > 0) {
      --unansweredResets_;
      stuck_ = true;  // the reset is never answered: BSY stays
      after_ = nullptr;
      return;
    }
    // A normal reset also clears a StaysBusy fault that was not for good.
    stuck_ = false;
    busyFor(kResetTime, [this](TaskFile& r) {
      // The signature is written before complete, which leaves the latch alone.
      putSignature(r);
      complete(0x00);
    });
  }

  void command(std::uint8_t code, TaskFile& regs) override {
    if (flashMode_) {
      // In flash mode a repeated 80h is ignored, 81h leaves the mode, and every other code goes to
      // the mode.
      if (code == 0x80) return;
      if (code == 0x81) {
        // Only sector count 8 restarts the controller and runs a full reset with its 300 us of
        // BSY; any other value leaves at once with status 50h.
        const bool withReset = regs[TaskRegister::SectorCount] == 8;
        leaveFlashMode(withReset);
        if (withReset) {
          reset(regs);
        } else {
          complete(kStatusReady | kStatusSeek);
        }
        return;
      }
      mode_->command(code, regs);
      return;
    }
    // Outside flash mode any new command drops the phase of one left unfinished.
    phase_ = Phase::Idle;
    switch (code) {
      case 0x08: reset(regs); return;
      case 0x80:
        // The switch needs sector number 2Ah and a drive built with a flash access kind; otherwise
        // the command aborts.
        if (regs[TaskRegister::SectorNumber] == 0x2A && mode_) {
          // The controller switches at once: the next status read shows the mode.
          complete(0x00);
          flashMode_ = true;
        } else {
          abort(regs);
        }
        return;
      case 0xA0: {
        // The host's byte count limit, from cylinder low and high: 0801h becomes 0800h, and 0000h
        // or FFFFh become FFFEh, so the limit is even.
        limit_ = static_cast<std::uint16_t>(regs[TaskRegister::CylinderLow] | (regs[TaskRegister::CylinderHigh] << 8));
        if (limit_ == 0 || limit_ == 0xFFFF) limit_ = 0xFFFE;
        limit_ &= 0xFFFE;
        busyFor(kCommandTime, [this](TaskFile& r) {
          // After 10 us the drive asks for the command block with DRQ and interrupt reason 01h;
          // six data words then reach wordsTaken.
          phase_ = Phase::Packet;
          taken_.clear();
          r[TaskRegister::SectorCount] = 0x01;  // command block expected
          status_ = kStatusReady | kStatusDataRequest;
        });
        return;
      }
      case 0xA1:
        if (!settings_.answersIdentify) {
          busyFor(kUnansweredIdentify, [this](TaskFile& r) { abort(r); });
          return;
        }
        busyFor(kIdentifyTime, [this](TaskFile&) {
          startDataIn(identifyBlock(), 512, kStatusReady | kStatusSeek | kStatusDataRequest);
        });
        return;
      case 0xEF: {
        // Features and sector count are copied now because the latch may change before the
        // deferred step runs.
        const std::uint8_t feature = regs[TaskRegister::Features];
        const std::uint8_t count = regs[TaskRegister::SectorCount];
        busyFor(kCommandTime, [this, feature, count](TaskFile& r) {
          if (feature != 0x03 || !setTransferMode(count)) {
            abort(r);
          } else {
            complete(kStatusReady | kStatusSeek);
          }
        });
        return;
      }
      case 0xEC:
        // IDENTIFY DEVICE is refused at once, without busy time; the signature stays in the
        // cylinder registers for the host to read, with the aborted bit in the error register.
        putSignature(regs);
        regs[TaskRegister::Features] = 0x04;
        complete(kStatusReady | kStatusError);
        return;
      default: abort(regs); return;
    }
  }

  void wordsTaken(TaskFile& regs) override {
    if (phase_ == Phase::Packet) {
      // Nothing happens until 12 bytes, six words, have come in.
      if (taken_.size() < 12) return;
      cdb_ = taken_;
      taken_.clear();
      const auto t = transferOf(cdb_);
      // A command that sends data waits for it first: after 10 us the drive asks for min(length,
      // limit) bytes with interrupt reason 00h, and data then collects until expectOut_ bytes are
      // there.
      if (t.direction == DataDirection::Out && t.length > 0) {
        expectOut_ = t.length;
        phase_ = Phase::DataOut;
        busyFor(kCommandTime, [this](TaskFile& r) {
          const auto piece = std::min<std::uint32_t>(expectOut_, limit_);
          r[TaskRegister::CylinderLow] = static_cast<std::uint8_t>(piece & 0xFF);
          r[TaskRegister::CylinderHigh] = static_cast<std::uint8_t>(piece >> 8);
          r[TaskRegister::SectorCount] = 0x00;  // data to the device
          status_ = kStatusReady | kStatusDataRequest;
        });
        return;
      }
      // Commands that read data, or have none, go straight to the drive.
      phase_ = Phase::Idle;
      run(t, {}, regs);
      return;
    }
    // Once the expected number of bytes is in, the collected data goes to the drive with the
    // stored command block.
    if (phase_ == Phase::DataOut && taken_.size() >= expectOut_) {
      auto out = taken_;
      taken_.clear();
      phase_ = Phase::Idle;
      run({DataDirection::Out, expectOut_}, std::move(out), regs);
    }
  }

  void pieceDone(TaskFile& regs) override {
    (void)regs;
    // All data read: after 10 us interrupt reason 03h marks the status phase, and the command ends
    // with 50h.
    if (position_ >= data_.size()) {
      busyFor(kCommandTime, [this](TaskFile& r) {
        r[TaskRegister::SectorCount] = 0x03;  // completed
        complete(kStatusReady | kStatusSeek);
      });
      return;
    }
    // Otherwise the next piece is announced after 10 us: 2048 bytes with a limit of 800h come as
    // one piece, with 200h as four.
    busyFor(kCommandTime, [this](TaskFile& r) {
      pieceEnd_ = std::min(data_.size(), position_ + limit_);
      announcePiece(r, pieceEnd_ - position_);
      status_ = kStatusReady | kStatusDataRequest;
    });
  }

 private:
  // The byte count of a piece goes to cylinder low and high, with interrupt reason 02h for data to
  // the host.
  void announcePiece(TaskFile& r, std::size_t bytes) {
    r[TaskRegister::CylinderLow] = static_cast<std::uint8_t>(bytes & 0xFF);
    r[TaskRegister::CylinderHigh] = static_cast<std::uint8_t>((bytes >> 8) & 0xFF);
    r[TaskRegister::SectorCount] = 0x02;  // data to the host
  }

  // Runs the command block on the drive with a zero-filled buffer of the announced length for
  // reads, or the host's bytes for writes; a zero length runs it with no data direction.
  void run(Transfer t, std::vector<std::uint8_t> out, TaskFile& regs) {
    (void)regs;
    std::vector<std::uint8_t> buffer;
    if (t.direction == DataDirection::In) buffer.assign(t.length, 0);
    if (t.direction == DataDirection::Out) buffer = std::move(out);
    const auto r = drive_.execute(cdb_, t.length ? t.direction : DataDirection::None, buffer);
    // A drive that gives no answer leaves the port busy until a reset clears stuck_.
    if (r.kind == DriveResponse::Kind::NoAnswer) {
      stuck_ = true;  // until a reset
      return;
    }
    // The drive's delay is clamped to 0..60 s and added to the 50 us packet time: 0.002 s gives
    // 2.05 ms of BSY.
    auto seconds = std::max(0.0, r.delaySeconds);
    const auto time = kPacketTime + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(std::min(seconds, 60.0)));
    // A refusal puts the sense key in the error register's high nibble, so key 5 gives 50h; a
    // transport error uses key 0Bh, giving B0h.
    if (r.kind == DriveResponse::Kind::TransportError || r.status != 0) {
      const std::uint8_t key = r.kind == DriveResponse::Kind::Done ? r.sense.key : 0x0B;
      busyFor(time, [key](TaskFile& f) {
        f[TaskRegister::Features] = static_cast<std::uint8_t>(key << 4);
        f[TaskRegister::SectorCount] = 0x03;
      });
      // Wrapping the step just installed makes complete run after its latch writes, so the host
      // sees status 41h with interrupt reason 03h.
      after_ = [this, f = std::move(after_)](TaskFile& regs2) {
        f(regs2);
        complete(kStatusReady | kStatusError);
      };
      return;
    }
    // Only the bytes the drive says it moved, capped at the buffer size, go to the host; for
    // writes nothing comes back.
    const std::size_t moved = t.direction == DataDirection::In ? std::min<std::size_t>(r.transferred, buffer.size()) : 0;
    // No data to return: the command goes straight to the status phase after its delay.
    if (moved == 0) {
      busyFor(time, [this](TaskFile& f) {
        f[TaskRegister::SectorCount] = 0x03;
        complete(kStatusReady | kStatusSeek);
      });
      return;
    }
    buffer.resize(moved);
    // The first piece is min(data, limit) bytes, announced with DRQ; later pieces follow from
    // pieceDone.
    busyFor(time, [this, buffer = std::move(buffer)](TaskFile& f) mutable {
      const std::size_t piece = std::min<std::size_t>(buffer.size(), limit_);
      startDataIn(std::move(buffer), piece, kStatusReady | kStatusDataRequest);
      announcePiece(f, piece);
    });
  }

  // The low three bits give the mode number: 00h to 0Fh select PIO and clear both DMA modes, 22h
  // selects multiword 2, 45h Ultra DMA 5; 23h, 46h or any other group fail and the caller aborts.
  bool setTransferMode(std::uint8_t count) {
    const std::uint8_t n = count & 0x07;
    switch (count & 0xF8) {
      case 0x00:
      case 0x08: multiword_.reset(); ultra_.reset(); return true;
      case 0x20: if (n > 2) return false; multiword_ = n; ultra_.reset(); return true;
      case 0x40: if (n > 5) return false; ultra_ = n; multiword_.reset(); return true;
      default: return false;
    }
  }

  std::vector<std::uint8_t> identifyBlock() {
    std::array<std::uint8_t, 512> b{};
    putWord(b, 0, 0x85C0);  // ATAPI, CD-ROM, 12-byte packets
    std::string model = "SIMULATED DRIVE";
    std::string revision = "????";
    // Model and revision come from INQUIRY bytes 8 to 31 and 32 to 35 when the drive has at least
    // 36 of them; otherwise the fixed text stays.
    if (auto id = drive_.identity(); id && id->inquiry.size() >= 36) {
      model.assign(id->inquiry.begin() + 8, id->inquiry.begin() + 32);
      revision.assign(id->inquiry.begin() + 32, id->inquiry.begin() + 36);
    }
    // Serial number in words 10 to 19, revision 23 to 26, model 27 to 46, each padded with spaces.
    putAtaText(b, 10, 10, drive_.settings().hardware.serialNumber);
    putAtaText(b, 23, 4, revision);
    putAtaText(b, 27, 20, model);
    putWord(b, 49, 0x0F00);
    putWord(b, 53, 0x0006);
    // The selected mode sets its bit in the high byte beside the fixed low byte: multiword 2 gives
    // word 63 = 0407h, Ultra DMA 2 gives word 88 = 043Fh.
    putWord(b, 63, static_cast<std::uint16_t>(0x0007 | (multiword_ ? (1u << *multiword_) << 8 : 0)));
    putWord(b, 88, static_cast<std::uint16_t>(0x003F | (ultra_ ? (1u << *ultra_) << 8 : 0)));
    return {b.begin(), b.end()};
  }

  // Counts from 1 and fires every fault whose at equals the new count, so each fault strikes once
  // and several can strike together.
  void operation() override {
    ++operations_;
    for (const auto& f : settings_.faults) {
      if (f.at != operations_) continue;
      switch (f.kind) {
        case IdeFaultKind::StaysBusy:
          stuck_ = true;
          if (f.forGood) stuckForGood_ = true;
          break;
        case IdeFaultKind::FlashNeverFinishes:
          // Only the chip of this drive's access kind exists; the other pointer is null.
          if (chip_) chip_->hangNextOperation();
          if (spi_) spi_->hangNextOperation();
          break;
        case IdeFaultKind::CorruptRead:
          if (mode_) mode_->corruptNextRead();
          break;
        case IdeFaultKind::Vanishes:
          gone_ = true;
          // Without returnsAfterMs the drive never comes back; 1.5 ms makes returnsAt_ now plus
          // 1,500,000 ns.
          if (f.returnsAfterMs) {
            returnsAt_ = now() + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(*f.returnsAfterMs));
          }
          break;
        // Counts add up: two faults of count 1 make the next two resets go unanswered.
        case IdeFaultKind::ResetUnanswered: unansweredResets_ += f.count; break;
      }
    }
  }

  void leaveFlashMode(bool restartController) {
    // A call outside flash mode does nothing.
    if (!flashMode_) return;
    flashMode_ = false;
    mode_->leave();
    if (restartController) {
      // The controller starts again from its flash, in PIO mode.
      drive_.controllerReset();
      multiword_.reset();
      ultra_.reset();
    }
  }

  SimDrive& drive_;
  IdeDriveSettings settings_;
  std::unique_ptr<ParallelFlashChip> chip_;
  std::unique_ptr<SpiFlashChip> spi_;
  // Null when the drive has no flash access kind.
  std::unique_ptr<FlashAccessMode> mode_;
  bool flashMode_ = false;
  // Byte count limit of the last PACKET command; FFFEh until one arrives.
  std::uint16_t limit_ = 0xFFFE;
  std::vector<std::uint8_t> cdb_;
  // Bytes of outgoing data the current command expects.
  std::uint32_t expectOut_ = 0;
  std::optional<std::uint8_t> multiword_;
  std::optional<std::uint8_t> ultra_;
  std::uint64_t operations_ = 0;
  bool gone_ = false;
  std::optional<nanoseconds> returnsAt_;
  // Resets still to go unanswered.
  std::uint32_t unansweredResets_ = 0;
};

class AtaDisk final : public IdeDevice {
 public:
  // A disk configured busy starts stuck and shows BSY until setBusy(false); its resets do not
  // clear stuck_.
  AtaDisk(const IdeDiskSettings& s, platform::Clock& clock) : IdeDevice(clock), settings_(s) { stuck_ = s.busy; }
  void setBusy(bool busy) { stuck_ = busy; }

 protected:
  std::uint8_t currentStatus() override { return status_; }
  void reset(TaskFile& regs) override {
    (void)regs;
    busyFor(kResetTime, [this](TaskFile& r) {
      // The cylinder registers read 0 here, unlike the 14h/EBh of the packet device signature.
      r[TaskRegister::SectorCount] = 1;
      r[TaskRegister::SectorNumber] = 1;
      r[TaskRegister::CylinderLow] = 0;
      r[TaskRegister::CylinderHigh] = 0;
      complete(kStatusReady | kStatusSeek);
    });
  }
  void command(std::uint8_t code, TaskFile& regs) override {
    // Only IDENTIFY DEVICE is accepted; every other code aborts at once, without busy time.
    if (code != 0xEC) {
      abort(regs);
      return;
    }
    busyFor(kIdentifyTime, [this](TaskFile&) {
      std::array<std::uint8_t, 512> b{};
      putWord(b, 0, 0x0040);  // fixed disk
      putAtaText(b, 10, 10, "SIMDISK0001");
      putAtaText(b, 23, 4, settings_.revision);
      putAtaText(b, 27, 20, settings_.model);
      // One 512-byte piece, read with status 58h.
      startDataIn({b.begin(), b.end()}, 512, kStatusReady | kStatusSeek | kStatusDataRequest);
    });
  }
  void pieceDone(TaskFile& regs) override {
    IdeDevice::pieceDone(regs);
    // Once the 256 words have been read, the disk goes busy if so configured, with status 50h
    // underneath.
    if (settings_.busyAfterIdentify) stuck_ = true;
  }

 private:
  IdeDiskSettings settings_;
};

}  // namespace

// ---------------------------------------------------------------- the bus

struct IdeBus::Channel {
  // First port of the command block; the control port is base + 206h, so 1F0h pairs with 3F6h.
  std::uint16_t base = 0;
  std::array<std::unique_ptr<IdeDevice>, 2> devices;
  // One latch per channel, shared by both positions.
  TaskFile regs;
  // Last byte written to the device control register, kept to detect SRST edges.
  std::uint8_t control = 0;
  // Bit 4 of the drive/head register: 0 master, 1 slave.
  int selected() const { return (regs.value[6] >> 4) & 1; }
  // The device at a position, if it is there now.
  IdeDevice* at(int position) const {
    IdeDevice* d = devices[static_cast<std::size_t>(position)].get();
    // A vanished device counts as absent, and asking may bring it back, since present() handles
    // the return.
    return d && d->present() ? d : nullptr;
  }
  // With both positions absent the channel reads all ones.
  bool empty() const { return !at(0) && !at(1); }
};

// Channels are built in kIdeBasePorts order, so their index matches IdeChannelIndex; virtualClock_
// stays null when the clock is not a VirtualClock, and then no access advances time.
IdeBus::IdeBus(const IdeSettings& settings, const std::vector<std::unique_ptr<SimDrive>>& drives,
               platform::Clock& clock)
    : clock_(clock), virtualClock_(dynamic_cast<VirtualClock*>(&clock)), settings_(settings), sisTiming_(settings.sisTiming) {
  for (auto base : kIdeBasePorts) {
    auto c = std::make_unique<Channel>();
    c->base = base;
    channels_.push_back(std::move(c));
  }
  for (const auto& p : settings.positions) {
    auto& slot = channels_[static_cast<std::size_t>(p.channel)]->devices[static_cast<std::size_t>(p.position)];
    // A drive entry wins over a disk one at the same position, a later entry for a slot replaces
    // an earlier device, and an unknown drive index throws.
    if (p.drive) {
      if (p.drive->drive >= drives.size()) throw std::invalid_argument("no drive " + std::to_string(p.drive->drive));
      slot = std::make_unique<AtapiPort>(*drives[p.drive->drive], *p.drive, clock);
    } else if (p.disk) {
      slot = std::make_unique<AtaDisk>(*p.disk, clock);
    }
  }
}

IdeBus::~IdeBus() = default;

IdeDevice* IdeBus::device(IdeChannelIndex channel, IdePosition position) const {
  // Unlike Channel::at, this returns the device even while it has vanished.
  return channels_[static_cast<std::size_t>(channel)]->devices[static_cast<std::size_t>(position)].get();
}

std::uint32_t IdeBus::read(std::uint16_t port, std::uint8_t width) {
  std::lock_guard lock(mutex_);
  // The clock moves before the access is served, so a status poll loop eventually sees a deadline
  // pass.
  if (virtualClock_) virtualClock_->advance(kPortAccess);
  // PCI ports answer only accesses of width 3; other widths fall through and read all ones.
  if (port == kPciAddressPort && width == 3) return pciAddress_;
  if (port == kPciDataPort && width == 3) return pciRead();
  for (auto& c : channels_) {
    const bool control = port == c->base + kControlBlockOffset;
    // A channel owns base through base + 7 and its control port.
    if (!control && (port < c->base || port > c->base + 7)) continue;
    if (c->empty()) return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
    IdeDevice* d = c->at(c->selected());
    const auto reg = static_cast<TaskRegister>(port - c->base);
    // Status and alternate status read alike and settle the device; a selected position that is
    // empty while its partner is present reads 00h.
    if (control || reg == TaskRegister::Command) return d ? d->status(c->regs) : 0x00;
    if (reg == TaskRegister::Data) return d ? d->dataRead(c->regs) : 0;
    if (d) d->status(c->regs);  // let a finished command put its outputs into the latch
    return c->regs[reg];
  }
  // A port no channel owns reads all ones of the access width.
  return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF;
}

void IdeBus::write(std::uint16_t port, std::uint32_t value, std::uint8_t width) {
  std::lock_guard lock(mutex_);
  if (virtualClock_) virtualClock_->advance(kPortAccess);
  if (port == kPciAddressPort && width == 3) {
    pciAddress_ = value;
    return;
  }
  if (port == kPciDataPort && width == 3) {
    pciWrite(value);
    return;
  }
  for (auto& c : channels_) {
    if (port == c->base + kControlBlockOffset) {
      // Only a change of the SRST bit acts: 0 to 1 asserts and 1 to 0 releases the reset on every
      // present device of the channel, whichever is selected.
      const bool was = c->control & kDeviceControlReset;
      const bool now = value & kDeviceControlReset;
      c->control = static_cast<std::uint8_t>(value);
      if (was != now) {
        for (int i = 0; i < 2; ++i) {
          if (auto* d = c->at(i)) d->softReset(now, c->regs);
        }
      }
      return;
    }
    if (port < c->base || port > c->base + 7) continue;
    const auto reg = static_cast<TaskRegister>(port - c->base);
    IdeDevice* d = c->at(c->selected());
    if (reg == TaskRegister::Data) {
      // Data writes pass the low 16 bits.
      if (d) d->dataWritten(static_cast<std::uint16_t>(value), c->regs);
      return;
    }
    const auto byte = static_cast<std::uint8_t>(value);
    if (reg == TaskRegister::Command) {
      if (d) d->commandWritten(byte, c->regs);
      return;
    }
    // Every other register lands in the latch even while the device is busy; drive/head only
    // selects, so it is not passed on.
    c->regs[reg] = byte;
    if (reg != TaskRegister::DriveHead) {
      if (d) d->registerWritten(reg, c->regs);
    }
    return;
  }
}

// Configuration mechanism 1: bit 31 enables, bus 23..16, device 15..11,
// function 10..8, register 7..2.
std::uint32_t IdeBus::pciRead() {
  // Example: CF8h = 80001140h addresses bus 0, device 2, function 1, register 40h, the first SiS
  // timing register with the default device number.
  if (!(pciAddress_ & 0x80000000u)) return 0xFFFFFFFF;
  const std::uint32_t bus = (pciAddress_ >> 16) & 0xFF;
  const std::uint32_t dev = (pciAddress_ >> 11) & 0x1F;
  const std::uint32_t fn = (pciAddress_ >> 8) & 7;
  // The low two bits are dropped, so reads are dword-aligned.
  const std::uint32_t reg = pciAddress_ & 0xFC;
  if (bus != 0) return 0xFFFFFFFF;
  // Register 0 holds the device ID in the high half and the vendor ID in the low half.
  if (dev == 0 && fn == 0 && reg == 0) return settings_.sisChipset ? 0x06301039 : 0x71908086;
  if (settings_.sisChipset && dev == settings_.sisIdeDevice && fn == 1) {
    if (reg == 0) return 0x55131039;
    if (reg == 0x40) return sisTiming_[0];
    if (reg == 0x44) return sisTiming_[1];
    // Other registers of the IDE function read 0, while absent functions read all ones.
    return 0;
  }
  return 0xFFFFFFFF;
}

void IdeBus::pciWrite(std::uint32_t value) {
  // Writes are ignored unless the SiS IDE function is addressed; only its two timing registers
  // keep values.
  if (!(pciAddress_ & 0x80000000u) || !settings_.sisChipset) return;
  const std::uint32_t dev = (pciAddress_ >> 11) & 0x1F;
  const std::uint32_t fn = (pciAddress_ >> 8) & 7;
  const std::uint32_t reg = pciAddress_ & 0xFC;
  if (((pciAddress_ >> 16) & 0xFF) != 0 || dev != settings_.sisIdeDevice || fn != 1) return;
  if (reg == 0x40 || reg == 0x44) {
    sisTiming_[reg == 0x40 ? 0 : 1] = value;
    // Counted whatever the value.
    ++sisTimingWrites_;
  }
}

ParallelFlashChip* IdeBus::chip(IdeChannelIndex channel, IdePosition position) {
  std::lock_guard lock(mutex_);
  // Null for a disk, an empty slot or a drive without parallel access.
  auto* d = dynamic_cast<AtapiPort*>(device(channel, position));
  return d ? d->chip() : nullptr;
}

SpiFlashChip* IdeBus::spiChip(IdeChannelIndex channel, IdePosition position) {
  std::lock_guard lock(mutex_);
  auto* d = dynamic_cast<AtapiPort*>(device(channel, position));
  return d ? d->spiChip() : nullptr;
}

void IdeBus::setDiskBusy(IdeChannelIndex channel, IdePosition position, bool busy) {
  std::lock_guard lock(mutex_);
  // Does nothing unless an ATA disk sits there.
  if (auto* d = dynamic_cast<AtaDisk*>(device(channel, position))) d->setBusy(busy);
}

std::optional<std::uint8_t> IdeBus::ultraDma(IdeChannelIndex channel, IdePosition position) {
  std::lock_guard lock(mutex_);
  auto* d = dynamic_cast<AtapiPort*>(device(channel, position));
  return d ? d->ultra() : std::nullopt;
}

std::optional<std::uint8_t> IdeBus::multiwordDma(IdeChannelIndex channel, IdePosition position) {
  std::lock_guard lock(mutex_);
  auto* d = dynamic_cast<AtapiPort*>(device(channel, position));
  return d ? d->multiword() : std::nullopt;
}

std::array<std::uint32_t, 2> IdeBus::sisTiming() const {
  std::lock_guard lock(mutex_);
  return sisTiming_;
}

std::uint32_t IdeBus::sisTimingWrites() const {
  std::lock_guard lock(mutex_);
  return sisTimingWrites_;
}

std::uint64_t IdeBus::operations(IdeChannelIndex channel, IdePosition position) const {
  std::lock_guard lock(mutex_);
  auto* d = device(channel, position);
  return d ? d->operations() : 0;
}

std::uint64_t drawFaultOperation(std::uint64_t within, std::uint64_t seed) {
  // A within of 0 gives operation 1. Otherwise the first value of SplitMix64 seeded with seed,
  // modulo within, plus 1, lands in 1 to within.
  if (within == 0) return 1;
  SplitMix64 random(seed);
  return 1 + random.next() % within;
}

std::uint32_t IdeBus::commandsSeen(IdeChannelIndex channel, IdePosition position, std::uint8_t code) const {
  std::lock_guard lock(mutex_);
  auto* d = device(channel, position);
  return d ? d->seen(code) : 0;
}

}  // namespace zeffra::sim
