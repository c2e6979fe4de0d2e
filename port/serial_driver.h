// TSerialDriver: the direct flash engine for drives whose controller keeps
// its firmware in a serial (SPI) flash chip. It reaches the drive's ATA
// registers through the port kit and the register primitives: it scans the
// legacy channels and the controllers' I/O ranges for drives, and flashes
// the selected one: wake and unlock, flash access mode, controller family,
// chip identification, erase by chip type, 256-byte pages programmed and
// read back, flash mode left.
#pragma once

#include "port/ata_primitives.h"
#include "port/dev_mgr.h"
#include "port/nt_port.h"
#include "port/serial_chip_table.h"
#include "system/drive_entry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zeffra {

enum class SerialResult : std::int32_t {
  Success = 0,
  NoBasePort = 1,
  NoEntrySelected = 2,
  FlashModeFailed = 3,
  ChipNotRecognized = 4,  // controller family or flash chip
  NoEraseProcedure = 5,
  VerifyFailed = 6,
};

// The steps of the flash sequence with their status texts, in order.
enum class SerialStep : std::uint8_t { Initial, ClearUnitAttention, Unlock, EnterFlashMode, CheckFlashType, Update, LeaveFlashMode };
struct SerialStepText {
  SerialStep step;
  std::string_view text;
};
inline constexpr std::array<SerialStepText, 7> kSerialSteps{{
    {SerialStep::Initial, "Initial variable ..."},
    {SerialStep::ClearUnitAttention, "Clear unit attention ..."},
    {SerialStep::Unlock, "Unlock low level flash ..."},
    {SerialStep::EnterFlashMode, "Entering flash mode ..."},
    {SerialStep::CheckFlashType, "Checking flash type ..."},
    {SerialStep::Update, "Updating ..."},
    {SerialStep::LeaveFlashMode, "Leaving flash mode ..."},
}};

inline constexpr std::array<std::uint16_t, 2> kLegacyChannelBases{0x1F0, 0x170};
inline constexpr std::size_t kSerialPageSize = 256;
inline constexpr int kSerialMaxEntries = 16;

class TSerialDriver {
 public:
  using ProgressCallback = std::function<void(int percent, int remainder)>;
  using StatusCallback = std::function<void(const char* text)>;

  TSerialDriver();
  ~TSerialDriver();
  TSerialDriver(const TSerialDriver&) = delete;
  TSerialDriver& operator=(const TSerialDriver&) = delete;

  // Creates the port kit and the device manager object (the process's
  // seams); true when both exist.
  bool Prepare();
  // The same with given objects (tests).
  bool Prepare(std::unique_ptr<TNtPort> kit, std::unique_ptr<TDevMgr> devices);
  bool PortReady() const;

  void Scan(bool removeCdroms);
  bool Select(int index);
  const DRIVE_ENTRY* EntryAt(int index) const;
  const char* CurrentIdentity() const;
  int EntryCount() const { return entryCount; }
  int CurrentIndex() const { return currentIndex; }

  void SetImage(const std::uint8_t* image, std::uint32_t length);
  bool Flash(bool noSkip);
  SerialResult Result() const { return static_cast<SerialResult>(result); }

  // After a flash: the matched chip row, the chip type and the chip total.
  const SerialChipRow* MatchedChip() const { return matched_; }
  SerialChipType ChipType() const { return chipType_; }
  std::uint32_t ChipTotal() const { return chipTotal_; }

  ProgressCallback progress;
  StatusCallback status;
  int currentIndex = -1;
  int entryCount = 0;
  std::int32_t result = 0;
  DRIVE_ENTRY entries[kSerialMaxEntries]{};

 private:
  void probe(std::uint16_t base);
  void showStatus(SerialStep step);
  void trace(std::string_view step, std::string_view detail);

  bool DetectFamily();
  bool IdentifyChip();
  bool EraseChip();
  bool ProgramImage();
  bool programPages();
  // True, with the result set, when the controller stopped answering.
  bool stoppedAnswering(const char* step);

  // The command layer.
  bool PrepareCommand(SerialOp op);
  void LoadCommand();
  void loadCommand(SerialOp op);
  void WriteEnable();
  std::uint8_t ReadFlashStatus();
  void WaitFlashStatus(std::uint8_t value);
  void WriteFlashStatus(std::uint8_t value);
  void transfer(std::uint16_t readCount, std::uint16_t writeCount);
  void putAddress(std::uint32_t address);

  // The erase procedures, named after what they send.
  bool eraseWalk(std::uint8_t opcode, std::uint32_t step);
  bool chipErase(std::uint8_t opcode);
  bool eraseD8Boot2M();
  bool waitWhileBusy();

  std::unique_ptr<TNtPort> kit_;
  std::unique_ptr<TDevMgr> devices_;
  std::unique_ptr<AtaPrimitives> ata_;

  // The engine state, reset by every flash.
  SerialChipType chipType_ = SerialChipType::None;
  std::uint8_t commandLength_ = 0;
  std::array<std::uint16_t, 2> commandSlots_{};
  std::array<std::uint8_t, 2> commandBytes_{};
  std::uint32_t chipTotal_ = 0;
  const SerialChipRow* matched_ = nullptr;
  const std::uint8_t* image_ = nullptr;
  std::uint32_t imageLength_ = 0;
  std::vector<std::uint8_t> verify_;
};

}  // namespace zeffra
