// MtkDriver: the host side of the kernel-driver engine. It installs and
// opens the port driver, probes the eight positions of the four legacy IDE
// channels for ATAPI devices, keeps the device table the main window lists,
// and runs the port-level flash procedure on the selected drive: CD-ROM
// devices stopped, SiS IDE timing fixed, DMA mode saved, the flash chip
// identified, the image written in 128-byte blocks with verification (or
// the flash dumped into a file), then the drive reset, DMA mode, timing and
// CD-ROM devices restored and the channels scanned again.
//
// Every register-level action is a request of the request set
// (mtk_requests.h) sent to the driver handle; the handle is our port driver
// (port_driver.h) running over the PortIo seam. On Windows the driver file
// is written and its service "MTK" created and started as the original
// installation does; opening then means getting port access. On Linux
// there is no service: opening is getting port access (x86, root), and
// anything else leaves a driver that cannot be opened.
#pragma once

#include "port/bounds.h"
#include "port/chip_table.h"
#include "port/mtk_parameter.h"
#include "port/mtk_requests.h"
#include "port/task_file.h"
#include "system/drive_entry.h"
#include "system/hi_timer.h"
#include "system/os_info.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra {

// Result codes of the procedure.
enum class MtkResult : std::uint8_t {
  Success = 0,
  SectorReadFailed = 8,     // a 256-byte flash read failed (keep region or dump)
  BlockWriteFailed = 9,     // writing a 128-byte block failed in six attempts
  EraseFailed = 10,
  VerifyFailed = 11,        // verifying a 128-byte block failed in six attempts
  ChipNotIdentified = 13,
  KeepBeyondChip = 17,      // the keep region ends beyond the chip size
};

// The procedure's steps, each announced by its status text before it runs.
enum class FlashStep : std::uint8_t {
  StopCdrom,
  DetectSis,
  RecordPci,
  SetSisTiming,
  UpdateMessage,
  GetDmaMode,
  WriteCmd,
  RestorePci,
  ResetDevice,
  SetDmaMode,
  Updating,  // inside the write, before the first block
};

struct FlashStepText {
  FlashStep step;
  std::string_view name;  // for the trace
  std::string_view text;  // the status text
};

inline constexpr std::array<FlashStepText, 11> kFlashSteps{{
    {FlashStep::StopCdrom, "stopCdrom", "Stop CDROM ..."},
    {FlashStep::DetectSis, "detectSis", "DetectSiSChip ..."},
    {FlashStep::RecordPci, "recordPci", "RecordPCIData ..."},
    {FlashStep::SetSisTiming, "setSisTiming", "SetSiSTimming ..."},
    {FlashStep::UpdateMessage, "select", "UpdateMessage ..."},
    {FlashStep::GetDmaMode, "getDmaMode", "GetDMAMode ..."},
    {FlashStep::WriteCmd, "write", "WriteCmd ..."},
    {FlashStep::RestorePci, "restorePci", "RestorePCIData ..."},
    {FlashStep::ResetDevice, "resetDevice", "ResetDevice ..."},
    {FlashStep::SetDmaMode, "setDmaMode", "SetDMAMode ..."},
    {FlashStep::Updating, "updating", "Updating ..."},
}};

// The driver images written at installation: our own small files of the
// sizes the installation expects (docs/port-driver.md says what they hold).
inline constexpr std::size_t kNtDriverFileSize = 17536;
inline constexpr std::size_t k9xDriverFileSize = 23692;
std::vector<std::uint8_t> driverFileImage(bool nt);

class MtkDriver {
 public:
  MtkDriver();
  ~MtkDriver();
  MtkDriver(const MtkDriver&) = delete;
  MtkDriver& operator=(const MtkDriver&) = delete;

  // ---- Installation, table, selection ---------------------------------
  bool InstallAndOpen();
  bool OpenDriver();
  void InstallService();
  void StartDriverService();
  void ScanDevices();
  std::uint8_t SelectDevice(int position);
  void RescanCurrent();
  int PresentCount() const;
  DRIVE_ENTRY& EntryAt(int position);
  DRIVE_ENTRY& CurrentEntry() { return EntryAt(currentPosition); }
  DRIVE_ENTRY* FindPresent(int n);
  bool opened() const { return handle_ != nullptr; }
  // Puts another handle in place of the opened one (tests watch the
  // requests through it).
  void attach(std::unique_ptr<MtkDeviceIo> handle) { handle_ = std::move(handle); }
  MtkDeviceIo* handle() { return handle_.get(); }

  // ---- Typed requests (failure at once without a handle) ----------------
  std::uint32_t PortRead(std::uint16_t port, std::uint32_t size);
  void PortWrite(std::uint16_t port, std::uint32_t value, std::uint32_t size);
  std::uint32_t PciConfigRead(std::uint32_t address);
  void PciConfigWrite(std::uint32_t address, std::uint32_t value);
  bool HoldIo();
  std::uint32_t ChangeDevice(std::uint16_t base, std::uint8_t driveSelect, std::uint32_t partner);
  bool ProbeDevice();
  bool ReadFlashMem(std::uint32_t address, std::uint8_t& data);
  bool ReadOneSector(std::uint32_t address, std::uint8_t* destination);
  bool WritePage(std::uint32_t address, std::span<const std::uint8_t> data);
  bool WriteBytes(std::uint32_t address, std::span<const std::uint8_t> data);
  bool IdentifyFlashMem(bool alternate, std::uint8_t& maker, std::uint8_t& device);
  bool EraseChip(bool pollDq7);
  bool StartUnit();
  bool AtaSoftReset();
  bool AtapiIdentify(std::span<std::uint8_t, kIdentifyBlock> block);
  bool SetFeatures(std::uint8_t feature, std::uint8_t count);

  // ---- The flash procedure ----------------------------------------------
  void SetParameters(const MTKFLASH_PARAMETER& parameter);
  void RunFlash();
  std::uint8_t resultCode = 0;
  // Requests sent to the handle since the procedure started.
  std::uint64_t requestsSent = 0;

  // ---- The backup read ----------------------------------------------------
  // The procedure with the selected drive's whole flash read into memory
  // instead of written: every 256-byte sector read twice, and both answers
  // must agree. True with the chip's bytes in `image`; otherwise the result
  // code says why (13: no chip identified; 8: a read failed or two reads
  // differ, `readFailure` names the address). `progress` hears the percent
  // read. The drive is reset and the channels scanned afterwards, as after
  // a flash.
  bool ReadFlash(std::vector<std::uint8_t>& image, const std::function<void(int percent)>& progress = {});
  std::string readFailure;

  // ---- State ----------------------------------------------------------------
  OSInfo osInfo;
  bool isNT = true;
  std::uint16_t basePort = 0x1F0;
  std::uint8_t driveSelect = kSelectMaster;
  int currentPosition = 0;
  // The last drive-open error the rights check reads: 0 (the port access
  // refused for lack of rights shows in OSInfo::IsAdministrator).
  std::uint32_t lastOpenError = 0;
  // Why the driver could not be opened (empty when it was).
  std::string openFailure;
  std::string tempDirectory;
  std::string tempDriverPath;

  struct Position {
    bool atapiPresent = false;
    char identity[32] = {};
    char revision[8] = {};
    DRIVE_ENTRY entry{};
  };
  std::array<Position, kPositions> positions{};
  std::array<std::uint8_t, kProbeBlock> probeReply{};

  // Procedure state (public for the worker and the tests).
  std::array<std::uint8_t*, 32> banks{};
  int mode = 0;  // 1 dump, 2 write, 3 read for a backup (ReadFlash)
  MTKFLASH_PARAMETER parameter;
  std::array<std::uint8_t, kFlashSector> readBuffer{};
  std::size_t chipRow = kNoChipRow;
  bool alternateAddressing = false;
  bool sisFound = false;
  std::uint32_t sisAddress = 0;
  std::uint32_t savedTiming40 = 0;
  std::uint32_t savedTiming44 = 0;
  bool multiwordDma = false;
  std::uint8_t multiwordMode = 0;
  bool ultraDma = false;
  std::uint8_t ultraMode = 0;
  std::vector<std::string> cdromDevices;

  // Steps (named after the status text they follow).
  void StopCdromDevices();
  void DetectSisChip();
  void RecordPciData();
  void SetSisTiming();
  void GetDmaMode();
  std::uint8_t WriteImage();
  std::uint8_t DumpFlash();
  std::uint8_t ReadFlashTwice();
  void RestorePciData();
  void SetDmaMode();
  void StartCdromDevices();
  bool IdentifyFlash();

 private:
  bool request(MtkRequest r, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  bool probeAt(std::uint16_t base, std::uint8_t driveSelect);
  void takeProbe(int position);
  bool retry(const RetryBound& bound, const std::function<bool()>& send);
  void wait(int milliseconds);
  void status(FlashStep step);
  void progress(int percent);
  bool writeBlock(std::uint32_t address, const std::uint8_t* data, int& code);
  std::string driverTargetPath();

  std::unique_ptr<MtkDeviceIo> handle_;
  HiTimer timer_;
  std::vector<std::uint8_t> readImage_;
};

}  // namespace zeffra
