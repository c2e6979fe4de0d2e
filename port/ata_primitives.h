// The ATA register primitives of the serial engine: an optical drive on an
// IDE channel driven by programmed I/O through the port kit (TNtPort).
// PACKET commands with their data phases and sense retrieval, DEVICE RESET
// and the ATAPI signature, INQUIRY, unit ready, the unlock command, the
// controller's flash access mode and, in it, the controller's memory and
// transfers between its transfer buffer and the serial flash chip.
//
// One selection at a time (base port and drive select), shared by all
// primitives; the flash sequence sets the controller family's parameters.
#pragma once

#include "port/nt_port.h"
#include "port/task_file.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zeffra {


enum class AtaDriveSelect : std::uint8_t { Master = 0xA0, Slave = 0xB0 };

// Data direction of a PACKET command, by its number.
enum class PacketDirection : std::uint8_t { Out = 0, In = 1, None = 2 };

// How the controller family takes its transfer counts.
enum class CountLayout : std::uint8_t { None, A, B };

// A typed window onto one channel's task-file registers through the kit.
class AtaRegisterWindow {
 public:
  AtaRegisterWindow(TNtPort& kit, std::uint16_t base) : kit_(kit), base_(base) {}
  std::uint8_t read(TaskRegister r) { return kit_.Inport(port(r)); }
  void write(TaskRegister r, std::uint8_t v) { kit_.Outport(port(r), v); }
  std::uint16_t readData() { return kit_.InportW(base_); }
  void writeData(std::uint16_t v) { kit_.OutportW(base_, v); }
  std::uint8_t status() { return read(TaskRegister::Command); }

 private:
  std::uint16_t port(TaskRegister r) const { return static_cast<std::uint16_t>(base_ + static_cast<std::uint16_t>(r)); }
  TNtPort& kit_;
  std::uint16_t base_;
};

// The outcome of the last PACKET command (as the drive transports keep it).
struct AtaCommandOutcome {
  std::uint8_t status = 0;  // 1 good; 2 sense valid; 0 failed without usable sense
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  double elapsedSeconds = 0;
  std::uint32_t bytesTransferred = 0;
  bool timedOut = false;
  std::array<std::uint8_t, 12> lastCdb{};
};

using AtaCdb = std::array<std::uint8_t, 12>;
inline constexpr AtaCdb kInquiryCdb{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0};
inline constexpr AtaCdb kRequestSenseCdb{0x03, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0};
inline constexpr AtaCdb kTestUnitReadyCdb{};
// The unlock command: DFh with the drive's two guard values at bytes 2 and 5.
inline constexpr std::uint8_t kUnlockGuard2 = 0x5A;
inline constexpr std::uint8_t kUnlockGuard5 = 0xC3;
inline constexpr AtaCdb kUnlockCdb{0xDF, 0, kUnlockGuard2, 0, 0, kUnlockGuard5, 0, 0, 0, 0, 0, 0};

inline constexpr std::size_t kIdentityLength = 28;
inline constexpr std::string_view kAbnormalDevice = "ABNORMAL DEVICE";

class AtaPrimitives {
 public:
  explicit AtaPrimitives(TNtPort& kit);

  // ---- the module's selection and family parameters
  void setSelection(std::uint16_t base, AtaDriveSelect select);
  std::uint16_t base() const { return base_; }
  AtaDriveSelect driveSelect() const { return select_; }
  void setCommandTimeout(double seconds) { timeoutSeconds_ = seconds; }
  double commandTimeout() const { return timeoutSeconds_; }
  void setFamily(std::uint16_t memoryOffset, CountLayout layout, std::uint8_t readyValue);
  const AtaCommandOutcome& outcome() const { return outcome_; }

  // ---- commands (on an explicit device, which becomes the selection)
  bool PacketCommand(std::uint16_t base, AtaDriveSelect select, const AtaCdb& cdb, AtaCommandOutcome& outcome,
                     std::span<std::uint8_t> buffer, std::uint16_t byteLimit, PacketDirection direction);
  bool ResetAndCheckSignature(std::uint16_t base, AtaDriveSelect select);
  // Up to 28 identity characters, or "ABNORMAL DEVICE" for a device that
  // gives the signature but no INQUIRY answer; false when no ATAPI device.
  bool InquiryAt(std::uint16_t base, AtaDriveSelect select, std::string& text);

  // ---- on the selection
  bool TestUnitReady();
  bool WaitUnitReady(double seconds, double pauseMs);
  void UnlockFlashAccess();
  bool EnterFlashMode();
  void LeaveFlashMode();
  bool WaitStatusValue(std::uint8_t value);
  // While giving up is on, a controller that once did not come back to the
  // status value in time is taken as gone: every later wait fails at once
  // instead of waiting its 3 s again for each byte of a page. Turning it on
  // or off forgets an earlier timeout.
  void setGiveUpAfterTimeout(bool on) {
    giveUp_ = on;
    timedOut_ = false;
  }
  bool statusTimedOut() const { return timedOut_; }
  bool MemoryWrite(std::uint16_t slot, std::uint8_t byte);
  std::uint8_t MemoryRead(std::uint16_t slot);
  bool SetTransferCounts(std::uint16_t readCount, std::uint16_t writeCount);
  bool ExecuteTransfer();
  // The status register of the selection (select first).
  std::uint8_t ReadStatus();

 private:
  AtaRegisterWindow window() { return AtaRegisterWindow(kit_, base_); }
  void select(AtaRegisterWindow& w) { w.write(TaskRegister::DriveHead, static_cast<std::uint8_t>(select_)); }

  TNtPort& kit_;
  std::uint16_t base_ = 0x1F0;
  AtaDriveSelect select_ = AtaDriveSelect::Master;
  double timeoutSeconds_ = 1.0;
  std::uint16_t memoryOffset_ = 0;
  CountLayout layout_ = CountLayout::None;
  std::uint8_t readyValue_ = 0;
  bool giveUp_ = false;
  bool timedOut_ = false;
  AtaCommandOutcome outcome_;
  std::vector<std::uint8_t> shared_ = std::vector<std::uint8_t>(65536);
};

}  // namespace zeffra
