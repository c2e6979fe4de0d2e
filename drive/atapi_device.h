// AtapiDevice: the one object through which the updater talks to optical
// drives with SCSI/MMC packet commands.
//
// Transport: on the NT family commands go through the pass-through seam to
// the drive opened by its letter; on the 9x family through the ASPI layer,
// loaded at construction. Every command is a 12-byte command block sent by
// ExecuteCommand, which records the outcome in `outcome`; data moves only
// through the two 64 KiB buffers.
//
// Drive table: the constructor scans the machine's drives (drive letters,
// or ASPI host adapters), orders them by SCSI address, reads each one's
// INQUIRY identification and leaves no drive open. SelectDrive opens one for
// commands.
//
// Command set: one operation per command the updater sends, and the tests
// that interpret their answers (tray open, no medium, features, slot
// loader, background format, drive kind).
//
// Member data is public, as the flash engine and the main window use it
// directly (buffers, `blockSize`, `lastOpenError`, `resultCode`, the flash
// crypto state).
#pragma once

#include "crypto/rijndael.h"
#include "drive/drive_entry.h"
#include "platform/aspi.h"
#include "platform/scsi.h"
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

// Data direction of a command; the numbers of the pass-through request.
enum class TransferDirection : std::uint8_t { Out = 0, In = 1, None = 2 };

using Cdb = std::array<std::uint8_t, 12>;

// The outcome of the last command that reached a transport.
struct CommandOutcome {
  std::uint8_t status = 0;  // 1 good; 2 CHECK CONDITION (sense valid); 0 failed without usable sense
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  double elapsedSeconds = 0;
  std::uint32_t bytesTransferred = 0;
  bool timedOut = false;
  Cdb lastCdb{};
};

inline constexpr std::uint32_t kTransferBufferSize = 65536;
inline constexpr int kMaxDriveEntries = 16;
inline constexpr std::int16_t kNoDriveSelected = 127;
inline constexpr std::uint32_t kDefaultTimeoutSeconds = 108000;

// Drive kinds of DriveKind.
inline constexpr int kDriveKindUnknown = 0;
inline constexpr int kDriveKindCdRom = 1;
inline constexpr int kDriveKindDvdRom = 2;
inline constexpr int kDriveKindCdRw = 3;
inline constexpr int kDriveKindCombo = 4;
inline constexpr int kDriveKindDvdMinusR = 5;
inline constexpr int kDriveKindDvdPlusR = 6;
inline constexpr int kDriveKindDvdPlusRw = 7;  // never returned
inline constexpr int kDriveKindDvdMinusRw = 8;
inline constexpr int kDriveKindDvdPlusRPlusRw = 9;
inline constexpr int kDriveKindDvdMinusRMinusRw = 10;
inline constexpr int kDriveKindDvdDual = 11;

// "DVD DUAL" for 11; "UNKNOWN" for numbers outside the table.
const char* DriveKindName(int kind);

class AtapiDevice {
 public:
  AtapiDevice();
  // Mode 1 sets `extendedRevisionMode` before the scan.
  explicit AtapiDevice(int mode);
  ~AtapiDevice();
  AtapiDevice(const AtapiDevice&) = delete;
  AtapiDevice& operator=(const AtapiDevice&) = delete;

  // ------------------------------------------------------------ transport

  // Sends one command to the selected drive: data out from the first
  // `length` bytes of writeBuffer, data in into readBuffer. True exactly
  // when it completed good. A call that cannot reach a transport (no drive
  // open, no address, a length over 64 KiB) returns false and leaves
  // `outcome` as it was.
  //
  // Before a data-in command the first `length` bytes of readBuffer are
  // cleared, so that no earlier answer is taken for this one. A drive may
  // answer fewer bytes than asked: `outcome.bytesTransferred` says how many
  // came (the pass-through reports it; ASPI reports no residual, so there
  // it is the whole length when the command completed good, the rest
  // reading as zeros). Readers of an answer use only that many bytes and
  // treat an answer too short for what they read as a negative answer.
  bool ExecuteCommand(const Cdb& cdb, TransferDirection direction, std::uint32_t length);
  void SetTimeout(std::uint32_t seconds);
  std::uint8_t* ReadBuffer() { return readBuffer.get(); }
  std::uint8_t* WriteBuffer() { return writeBuffer.get(); }
  bool SenseIs(std::uint8_t senseKey, std::uint8_t asc) const;
  bool SenseKeyIs(std::uint8_t senseKey) const;
  // Polls TEST UNIT READY every 300 ms while the drive is becoming ready
  // (02h/04h), reports a unit attention, or does not answer; 0 or less
  // waits without limit. False when the time ran out.
  bool WaitReady(std::int32_t seconds);
  void ClearUnitAttention();
  bool LoadAspi();
  void UnloadAspi();

  // ------------------------------------------------------------ drive table

  void ScanDrives();
  std::uint16_t DriveCount() const { return count; }
  std::int16_t CurrentIndex() const { return currentIndex; }
  // The entry when the index is below the count and it is present; else null.
  const DRIVE_ENTRY* EntryAt(int index) const;
  DRIVE_ENTRY* EntryAt(int index);
  const DRIVE_ENTRY* CurrentEntry() const;
  DRIVE_ENTRY* CurrentEntry();
  bool IsPresent(int index) const;
  bool SelectDrive(std::int16_t index);
  void CloseDrive();
  bool Identify();
  bool RefreshIdentity();
  bool VendorInquiry();  // on true readBuffer holds the vendor page
  bool ReadExtendedRevision();
  bool ProbeNoDataCommands();
  // Re-finds the current drive by its drive ("D:", or a device path) after
  // it left the machine, and reopens it; gives up after 120 seconds.
  bool RefindDrive(std::string_view drive);
  // The storage-property query on a 40-byte buffer the caller filled.
  bool QueryStorageProperty(const std::string& rootPath,
                            std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer);

  void EnumerateDriveLetters();
  void EnumerateAspi();
  void SortDrives();
  // Opens the root and asks for its address. False when it cannot be
  // opened (`lastOpenError` set) or the driver answers without an address;
  // true with port -1 and target -1 when the driver refuses the query.
  bool QueryScsiAddress(const std::string& root, std::int16_t& port, std::int16_t& pathId, std::int16_t& target,
                        std::int16_t& lun);

  // ------------------------------------------------------------ commands

  bool TestUnitReady();
  bool StartStopUnit(bool immed, std::uint8_t powerCondition, bool loadEject, bool start);
  bool EjectTray();
  bool LoadTray();
  bool StopSpindle();
  bool PreventAllowRemoval(bool prevent, bool persistent, std::uint8_t ctl);
  bool Inquiry(bool cmdDt, bool evpd, std::uint8_t page, std::uint8_t length, std::uint8_t ctl);
  bool ReadBufferData(std::uint8_t mode, std::uint8_t bufferId, std::uint8_t ctl, std::uint32_t length,
                      std::uint32_t offset);
  bool WriteBufferData(std::uint8_t mode, std::uint8_t bufferId, std::uint8_t ctl, std::uint32_t length,
                       std::uint32_t offset);
  bool ModeSense10(bool dbd, std::uint8_t pageControl, std::uint8_t pageCode, std::uint16_t length, std::uint8_t ctl);
  bool GetConfiguration(std::uint8_t rt, std::uint16_t feature, std::uint16_t length, std::uint8_t ctl);
  bool GetEventStatus(bool polled, std::uint8_t notificationClass, std::uint16_t length, std::uint8_t ctl);
  bool ReadDiscInformation(std::uint16_t length, std::uint8_t ctl);
  bool CloseTrackSession(bool immed, std::uint8_t function, std::uint16_t number, std::uint8_t ctl);
  bool VendorReadPage(std::uint8_t selector, std::uint8_t bank, std::uint16_t offset);
  bool VendorReadMemory(std::uint32_t address);
  bool VendorWriteMemory(std::uint32_t address, std::uint8_t value);
  // The 4-byte flash identifier at the start of readBuffer: from the vendor
  // page when it carries one, else from DFh 11h.
  bool ReadFlashId();

  bool IsTrayOpen();
  bool NoMedium();
  bool HasFeature(std::uint16_t feature);
  bool IsSlotLoader();
  int BackgroundFormatStatus();  // 0-3, or 4 when the disc information cannot be read
  int DriveKind();

  // ------------------------------------------------------------ download mode
  // The flash protocols and the steps after a flash; the bodies live in
  // flash/, one file per concern (download.cpp, transfer.cpp, legacy.cpp,
  // post_flash.cpp, alternative_protocols.cpp).

  // Entry points: true when the drive accepted and programmed the image.
  bool FlashImage(std::span<const std::uint8_t> image, bool option5);
  bool FlashImage128k(std::span<const std::uint8_t> image, std::uint32_t blockSize, bool option5);
  bool FlashLegacy128k(std::span<const std::uint8_t> image);
  // The flash profile for the chip the drive reports (or none, or the
  // 16-byte zero block), encrypted when the drive asks for it.
  bool SendProfile();
  // One 64 KiB bank (bank 255: the whole image, whole blocks only) or the
  // whole image (with a short last block), each block written and read back,
  // up to three attempts.
  bool WriteBankVerified(std::span<const std::uint8_t> image, std::uint8_t bank, std::uint32_t blockSize);
  bool WriteImageVerified(std::span<const std::uint8_t> image);
  // flashKey and flashChain from the vendor page in readBuffer (the bytes
  // the drive transferred); false when the page is too short to hold them.
  bool DeriveFlashKey();
  bool DownloadWrite(std::uint32_t offset, std::uint32_t length, std::uint8_t control);
  bool DownloadWriteBank(std::uint32_t offset, std::uint32_t length, std::uint8_t control, std::uint8_t bank);
  bool DownloadReadBack(std::uint32_t offset, std::uint32_t length);
  bool LegacyEnter();
  bool LegacyWriteBlock(std::uint32_t offset, std::span<const std::uint8_t> block);
  bool LegacyCommit(std::uint32_t imageSize);
  // Post-flash commands.
  bool WriteNvramByte(std::uint16_t address, std::uint8_t value);
  bool Handshake();
  bool SendFinalCommand();
  // The other loader families, one file each in flash/ (buffer_mode.cpp,
  // checksummed.cpp, tray_open.cpp, cc.cpp).
  //
  // Buffer mode 6/7: the image written in blocks into the drive's buffer
  // (mode 6) and read back (mode 2), then activated (mode 7).
  bool IsBufferModeDrive();
  bool FlashBufferMode(std::span<const std::uint8_t> image, std::uint32_t blockSize);
  bool WriteBufferModeVerified(std::span<const std::uint8_t> image, std::uint32_t blockSize);
  bool BufferModeWrite(std::uint32_t offset, std::uint32_t length);  // 3Bh 06h, from writeBuffer
  bool BufferModeRead(std::uint32_t offset, std::uint32_t length);   // 3Ch 02h, into readBuffer
  bool BufferModeActivate();                                         // 3Bh 07h
  // FDh F1h with the loader signature, and without (bytes 2-11 zero).
  bool SignatureCommand();
  bool PlainSignatureCommand();
  // The checksummed FAh family: a 36-byte header, the payload, and its two
  // 16-bit sums S and R (little-endian) as a trailer.
  bool FlashChecksummed(std::span<const std::uint8_t> image);
  // One 16 384-byte chunk from writeBuffer.
  bool ChecksummedWrite(std::uint16_t sum, std::uint16_t rotatingSum, std::uint8_t chunk, std::uint8_t chunks);
  // The tray-open FAh family (the worker's FlashSpecialDrive runs it).
  bool UnlockTrayOpenLoader();  // F0h 00h with the guard, 32 bytes in
  bool TrayOpenWrite(std::uint32_t sum, std::uint8_t chunkCode);  // one 16 384-byte chunk from writeBuffer
  // The CBh/CCh family: a boot area (image bytes 0-7FFFh) and a main area
  // programmed at 30000h; the drive resets itself after the boot area.
  bool IsCcDrive();
  bool FlashCc(std::span<const std::uint8_t> image, bool option5, std::uint32_t blockSize);
  bool WriteBootArea(std::span<const std::uint8_t> image, std::uint32_t blockSize);
  bool WriteMainArea(std::span<const std::uint8_t> data, std::uint32_t blockSize);
  bool CcRead(std::uint32_t address, std::uint16_t length);   // CCh 00h, into readBuffer
  bool CbWrite(std::uint32_t address, std::uint16_t length);  // CBh 00h, from writeBuffer
  // CBh 01h from writeBuffer: byte 9 = 01h for the boot area, 00h for the main area.
  bool CbProgram(std::uint32_t offset, std::uint32_t length, bool bootArea);
  bool CbFinish();                 // CBh 02h, byte 7 = 80h, byte 9 = 01h
  bool CbStep(std::uint8_t step, std::uint8_t n);  // CBh 02h (step two) or CBh 04h (step four)
  bool CcSelect(std::uint8_t s);   // each of the four codes in turn until one is taken
  bool CcValue(std::uint16_t v, bool bootArea);

  // ------------------------------------------------------------ data

  HiTimer waitTimer;
  HiTimer commandTimer;
  platform::PassThroughBlock sptiBlock;  // the 80-byte pass-through request block
  // An ASPI request: the block and its own data buffer. The layer moves
  // data through the request's buffer, never through readBuffer or
  // writeBuffer: data out is copied in before the request is sent, data in
  // is copied to readBuffer only when the request completed in time. A
  // request abandoned still pending keeps its block and buffer with the
  // layer, and the next command gets a fresh request, so a late completion
  // writes nothing of ours.
  struct AspiRequest {
    platform::SrbExecScsiCmd srb;
    std::unique_ptr<std::uint8_t[]> data;  // kTransferBufferSize bytes
  };
  std::unique_ptr<AspiRequest> aspiRequest;
  bool aspiLoaded = false;  // the layer and both entry points are there
  std::uint16_t count = 0;
  DRIVE_ENTRY drives[kMaxDriveEntries];
  std::int16_t currentIndex = kNoDriveSelected;
  std::uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
  std::int16_t currentAdapter = -1;
  std::int16_t currentTarget = -1;
  std::int16_t currentLun = -1;
  std::int16_t currentPathId = -1;
  platform::DeviceHandle deviceHandle = platform::kInvalidDeviceHandle;
  std::unique_ptr<std::uint8_t[]> readBuffer;
  std::unique_ptr<std::uint8_t[]> writeBuffer;
  bool extendedRevisionMode = false;
  bool isWow64 = false;
  bool noDataWorkaround = false;
  std::uint32_t lastIoError = 0;
  char currentVendor[9];
  char currentProduct[17];
  char currentRevision[5];
  char currentExtendedRevision[8];
  char currentVendorSpecific[17];
  OSInfo osInfo;
  bool useAspi = false;
  std::uint32_t blockSize = 4096;  // the main window sets it from the package
  std::uint32_t lastOpenError = 0;
  CRijndael rijndael;
  // Flash crypto state of the download protocol.
  bool skipProfile = false;
  bool zeroProfile = false;
  bool encryptBank = false;
  std::int32_t encryptedBank = 0;
  std::array<std::uint8_t, 16> flashKey{};
  std::array<std::uint8_t, 16> flashChain{};
  std::array<std::uint8_t, 16> flashMac{};
  CommandOutcome outcome;
  std::uint8_t resultCode = 0;

 private:
  struct Abandoned {
    std::unique_ptr<AspiRequest> request;
    platform::AspiEvent event;
  };

  void initialise();
  bool executeSpti(const Cdb& cdb, TransferDirection direction, std::uint32_t length);
  bool executeAspi(const Cdb& cdb, TransferDirection direction, std::uint32_t length);
  // After a request timed out still pending: asks the layer to abort it;
  // true when it stays pending and was handed over to the layer.
  bool abandonAspiRequest(platform::AspiEvent event);
  void traceCommand(const char* transport, TransferDirection direction, std::uint32_t length);
  // The last command moved at least `bytes` bytes: the answer holds them.
  bool answered(std::uint32_t bytes) const { return outcome.bytesTransferred >= bytes; }
  void clearCurrentIdentification();
  void copyIdentificationTo(DRIVE_ENTRY& entry) const;

  std::vector<Abandoned> abandoned_;
};

}  // namespace zeffra
