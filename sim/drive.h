// A simulated optical drive with a MediaTek controller: a device model that
// answers the packet commands the updater sends, written from the drive's
// side of the cable. It keeps its firmware in a flash memory and reads its
// identification from the image there; it has a tray (or a slot), a medium,
// a removal lock, a background format, not-ready and unit-attention phases
// after a load or a reset, controller memory and registers, a non-volatile
// memory, and the vendor INQUIRY page. It answers with the sense data real
// drives give, and it checks what it receives: a malformed command block, a
// wrong field or a data phase that does not fit is refused with
// ILLEGAL REQUEST.
//
// How the drive is attached to the machine (drive letter, SCSI address,
// bus, ASPI address) is part of its settings; the transports of the
// simulated machine (sim/backend/sim_scsi.h) use it. Faults from the
// machine file act on matching commands, seeded so that every run repeats.
//
// Commands answered:
//   00h TEST UNIT READY, 03h REQUEST SENSE, 12h INQUIRY (standard data, the
//   serial-number page, and the vendor page when the control byte has 40h),
//   1Bh START STOP UNIT, 1Eh PREVENT ALLOW MEDIUM REMOVAL, 3Ch READ BUFFER
//   (mode 1 buffers 01h download buffer, E2h vendor data, F0h flash; mode 3
//   descriptors), 46h GET CONFIGURATION, 4Ah GET EVENT STATUS NOTIFICATION,
//   51h READ DISC INFORMATION, 5Ah MODE SENSE(10) page 2Ah, 5Bh CLOSE
//   TRACK/SESSION, DFh vendor commands (83h flash page read, 03h/04h memory
//   and register read and write, 11h flash identifier, 8Ah NVRAM write, and
//   the handshake, marker and final command of sim/post_flash.h), F3h 0Eh
//   02h extended revision.
// The drive's firmware loader is one of two families, chosen in the machine
// file: download mode (3Bh WRITE BUFFER mode 05h with the read-back 3Ch
// 01h 01h, sim/loader_download.h) or the legacy F2h set
// (sim/loader_legacy.h); a drive answers the other family's opcode with
// 05h/20h/00h. A loader's commit programs the flash (sim/flash_memory.h)
// and restarts the drive: not ready (02h/04h/01h) while the flash is busy
// and for a moment after, then unit attention 06h/29h/00h and the
// identification read from the new flash contents.
// The flash reads (READ BUFFER buffer F0h, DFh 83h) return every 128-byte
// piece AES-128-CBC-enciphered from the page's chain value when the vendor
// page asks for encryption.
#pragma once

#include "platform/clock.h"
#include "sim/firmware_image.h"
#include "sim/flash_memory.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace zeffra::sim {

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
};

inline constexpr std::size_t kSenseSize = 18;

// Fixed-format sense data (response code 70h, additional length 10).
std::array<std::uint8_t, kSenseSize> senseBytes(const Sense& sense);

enum class DataDirection { Out, In, None };

// The outcome of one command at the drive.
struct DriveResponse {
  enum class Kind {
    Done,            // the drive answered with `status`
    NoAnswer,        // the drive does not answer (the transport runs out of time)
    TransportError,  // the request never reached the drive; `error` is the Windows code
  };
  Kind kind = Kind::Done;
  std::uint8_t status = 0;  // SCSI status
  Sense sense;              // valid with CHECK CONDITION
  std::uint32_t transferred = 0;
  std::uint32_t error = 0;
  // A late answer: it comes this many seconds after the command was sent
  // (the data has already moved). The transport decides whether it waits
  // that long.
  double delaySeconds = 0;
};

// A command as the drive received it (for tests).
struct ReceivedCommand {
  std::vector<std::uint8_t> cdb;  // as many bytes as the transport gave
  DataDirection direction = DataDirection::None;
  std::uint32_t length = 0;
};

// ---------------------------------------------------------------- settings

struct AddressSetting {
  std::uint8_t port = 0;
  std::uint8_t path = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  bool operator==(const AddressSetting&) const = default;
};

struct AspiAddress {
  std::uint8_t adapter = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  bool operator==(const AspiAddress&) const = default;
};

enum class AddressQuery {
  Answers,     // the address query gives `address`
  Fails,       // the query is refused (USB drives)
  ZeroLength,  // the query succeeds without an address
};

struct Attachment {
  std::string letter;  // "D:"; empty: the drive has no drive letter
  AddressQuery addressQuery = AddressQuery::Answers;
  AddressSetting address;
  std::uint32_t openError = 0;  // non-zero: opening the drive letter fails with it
  std::uint32_t busType = 2;    // storage bus type: 2 ATAPI (internal), 7 USB, 11 SATA, 1 SCSI
  bool storageQueryWorks = true;
  std::optional<AspiAddress> aspi;  // where the ASPI layer finds it
  // The pass-through path drops commands without data: they complete good
  // without reaching the drive (seen on some 64-bit systems).
  bool noDataCommandsLost = false;
};

enum class Loader { Tray, Slot, Caddy };

struct RangeRecord {
  std::uint8_t kind = 0;
  std::uint32_t first = 0;  // 24-bit
  std::uint32_t last = 0;   // 24-bit
  bool operator==(const RangeRecord&) const = default;
};

inline constexpr std::size_t kVendorPageSize = 240;
inline constexpr std::size_t kMaxRangeRecords = 13;

struct VendorPageSettings {
  bool present = true;
  std::string signature = "TARNVELD";       // 8 characters
  std::optional<std::uint16_t> length;      // bytes 104-105; default: what the page holds
  std::uint8_t bankModulus = 8;             // byte 111
  std::uint8_t flags = 0;                   // byte 112
  std::uint8_t encryption = 0;              // byte 114
  std::vector<RangeRecord> ranges;          // at most 13
  std::array<std::uint8_t, 16> key{};       // the flash cipher key after the ranges
};

struct Hardware {
  std::optional<std::array<std::uint8_t, 4>> flashId = std::array<std::uint8_t, 4>{0xBF, 0xB4, 0x00, 0x00};
  Loader loader = Loader::Tray;
  std::vector<std::uint16_t> profiles{0x2B, 0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08};
  bool readBufferF0 = true;                 // READ BUFFER buffer F0h reads the flash
  bool readBuffer01 = true;                 // READ BUFFER buffer 01h can be read (some drives refuse it)
  std::string inquiryMarker;                // INQUIRY bytes 84-87 (vendor specific), e.g. "QUIL"; empty: zeros
  bool strap = false;                       // the strap bit read at 4814h bit 1 while 4816h bit 0 is set
  char vendorDataMarker = 0;                // byte 2C6h of buffer E2h ("P" on some models)
  double spinUpSeconds = 3.0;               // not ready after a load
  double trayMoveSeconds = 1.5;
  std::string serialNumber = "SIM0000001";
  std::size_t flashSectorSize = 4096;       // erase unit of the flash part
};

// The drive's firmware loader.
enum class LoaderFamily { Download, Legacy };

struct LoaderSettings {
  LoaderFamily family = LoaderFamily::Download;
  std::optional<std::uint32_t> largestBlock;  // download writes longer than this: 05h/24h/00h
  std::array<std::uint8_t, 2> guardBytes{0x6B, 0x1D};  // bytes 10-11 of the final command
};

enum class Medium {
  None, CdRom, CdR, CdRw, DvdRom, DvdR, DvdRam, DvdRw, DvdPlusRw, DvdPlusR,
};

struct DriveState {
  bool trayOpen = false;
  Medium medium = Medium::None;
  bool prevent = false;            // removal prevented
  bool persistentPrevent = false;
  std::uint8_t backgroundFormat = 0;  // 0 none, 1 started and stopped, 2 running, 3 complete
  std::optional<Sense> unitAttention;  // reported once by the next command
};

struct DriveFault {
  enum class Effect { Sense, NoAnswer, TransportError, Busy, Vanish, Corrupt };
  std::vector<std::uint8_t> command;  // CDB prefix the fault acts on; empty: every command
  std::uint32_t skip = 0;              // matching commands let through first
  std::optional<std::uint32_t> count;  // how often it acts; none: always
  double probability = 1.0;
  Effect effect = Effect::Sense;
  Sense sense;                          // Sense
  std::uint32_t error = 1117;           // TransportError
  double seconds = 0;                   // Busy/Vanish: how long; NoAnswer: when the answer comes at last (0 never)
  std::uint32_t byte = 0;               // Corrupt: the answer byte that is flipped

  std::uint32_t seen = 0;   // matching commands so far
  std::uint32_t acted = 0;  // times it acted
};

struct DriveSettings {
  Attachment attachment;
  Hardware hardware;
  LoaderSettings loader;
  VendorPageSettings vendorPage;
  DriveState state;
  std::vector<DriveFault> faults;
  std::uint64_t seed = 1;
  std::map<std::uint32_t, std::uint8_t> memory;  // controller memory and registers
  std::map<std::uint32_t, std::uint8_t> nvram;
  // Texts written into an image made from `firmware`, by flash address (a
  // product identification an older firmware left in some bank).
  std::map<std::uint32_t, std::string> flashTexts;
  // Where the flash comes from: a file in the machine folder, and/or the
  // description of a synthetic image (used when the file does not exist).
  std::string flashFile;
  std::optional<FirmwareDescription> firmware;
};

// The ASPI layer of the machine (Windows 9x family).
struct AspiSettings {
  bool library = true;             // WNASPI32 can be loaded
  bool supportInfoEntry = true;    // it has GetASPI32SupportInfo
  bool sendCommandEntry = true;    // it has SendASPI32Command
  std::uint8_t supportStatus = 1;  // status of the support-information call (1 SS_COMP)
  std::optional<std::uint8_t> hostAdapters;  // default: one past the highest adapter in use, at least 1
  bool events = true;              // events can be created for completion
  bool abortWorks = true;          // an abort request ends a pending command
};

// ---------------------------------------------------------------- the drive

class DownloadLoader;
class LegacyLoader;
class PostFlashCommands;
struct DownloadSetup;

class SimDrive {
 public:
  SimDrive(DriveSettings settings, std::vector<std::uint8_t> flash, platform::Clock& clock);
  ~SimDrive();

  // Executes one command. `data` is the host's buffer for the data phase
  // (its size is the transfer length): read for data out, written for data
  // in. The clock advances by the time the command takes (a late answer's
  // delay is left to the transport).
  DriveResponse execute(std::span<const std::uint8_t> cdb, DataDirection direction, std::span<std::uint8_t> data);

  // Attachment state.
  const Attachment& attachment() const { return settings_.attachment; }
  // False while the drive has vanished from the machine.
  bool present();
  // Bumped each time the drive vanishes: handles opened before are stale.
  std::uint64_t generation();

  // Snapshots for tests and for saving the machine.
  DriveSettings settings();
  std::vector<std::uint8_t> flash();
  void setFlash(std::vector<std::uint8_t> flash);
  bool flashChanged();  // differs from what the drive was loaded with
  std::optional<DriveIdentity> identity();

  // Machine events.
  void powerOnReset();  // unit attention 29h, spin-up when a medium is in
  void insertMedium(Medium medium);

  // The last commands the drive received (at most 4096), oldest first.
  std::vector<ReceivedCommand> received();
  void clearReceived();

  static std::optional<std::uint16_t> profileOf(Medium medium);

 private:
  using Clock = std::chrono::nanoseconds;
  struct Answer;

  DriveResponse run(std::span<const std::uint8_t> cdb, DataDirection direction, std::span<std::uint8_t> data);
  std::optional<DriveResponse> applyFaults(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                           DataDirection direction, bool& corrupt, std::uint32_t& corruptByte);
  Clock now() { return clock_.now(); }
  void settle();
  void refreshIdentity();
  std::optional<Sense> mediumNotReady();

  Answer testUnitReady();
  Answer requestSense(std::span<const std::uint8_t> cdb);
  Answer inquiry(std::span<const std::uint8_t> cdb);
  Answer startStopUnit(std::span<const std::uint8_t> cdb);
  Answer preventAllow(std::span<const std::uint8_t> cdb);
  Answer readBuffer(std::span<const std::uint8_t> cdb);
  Answer getConfiguration(std::span<const std::uint8_t> cdb);
  Answer getEventStatus(std::span<const std::uint8_t> cdb);
  Answer readDiscInformation(std::span<const std::uint8_t> cdb);
  Answer modeSense10(std::span<const std::uint8_t> cdb);
  Answer closeTrackSession(std::span<const std::uint8_t> cdb);
  Answer vendor(std::span<const std::uint8_t> cdb);
  Answer extendedRevision(std::span<const std::uint8_t> cdb);
  // Download mode (3Bh, 3Ch 01h 01h), the legacy set (F2h) and the
  // post-flash DFh commands: the loader answers, the drive carries out its
  // effects.
  Answer loader(std::span<const std::uint8_t> cdb, DataDirection direction, std::span<std::uint8_t> data);
  DownloadSetup downloadSetup();
  bool pageAsksEncryption();
  Answer flashRead(std::size_t address, std::size_t length);
  void restart();

  std::vector<std::uint8_t> standardInquiry();
  std::vector<std::uint8_t> vendorPage();
  std::vector<std::uint8_t> capabilitiesPage(std::uint8_t pageControl);
  std::vector<std::uint8_t> feature(std::uint16_t code, bool& known);
  std::uint8_t readMemory(std::uint32_t address);
  std::uint16_t currentProfile();
  void becomeReady(double afterSeconds);

  std::mutex mutex_;
  DriveSettings settings_;
  FlashMemory flash_;
  std::vector<std::uint8_t> loadedFlash_;
  std::unique_ptr<DownloadLoader> download_;
  std::unique_ptr<LegacyLoader> legacy_;
  std::unique_ptr<PostFlashCommands> postFlash_;
  std::array<std::uint8_t, 1024> vendorData_{};
  std::optional<DriveIdentity> identity_;
  platform::Clock& clock_;
  std::mt19937_64 random_;

  Clock readyAt_{0};            // media commands answer 02h/04h/01h until then
  bool pendingMediaAttention_ = false;  // 06h/28h once the medium is ready
  Clock busyUntil_{0};          // a busy fault: 02h/04h/01h to almost everything
  bool busyForever_ = false;
  Clock goneUntil_{0};          // a vanish fault: the drive is off the machine
  Clock restartUntil_{0};       // restarting after its loader programmed the flash
  std::uint64_t generation_ = 0;
  std::uint8_t mediaEvent_ = 0;  // media event code pending for GET EVENT STATUS
  Sense lastSense_;
  std::vector<ReceivedCommand> received_;
};

}  // namespace zeffra::sim
