// A simulated optical drive with a MediaTek controller: a device model that
// answers the packet commands the updater sends, written from the drive's
// side of the cable. It keeps its firmware in a flash memory and reads its
// identification from the image there; it has a tray (or a slot), a medium,
// a removal lock, a background format, not-ready and unit-attention phases
// after a load or a reset, controller memory and registers, a non-volatile
// memory, and the vendor INQUIRY page. It answers with the sense data real
// drives give and refuses what a real drive refuses.
//
// How the drive is attached to the machine (drive letter, SCSI address,
// bus, ASPI address) is part of its settings; the transports of the
// simulated machine (sim/backend/sim_scsi.h) use it. Faults from the
// machine file act on matching commands, drawn from the drive's own seeded
// generator (sim/split_mix64.h) so that every run repeats on every build.
//
// What the drive checks, in this order (the first that fails ends the
// command with CHECK CONDITION and moves no data; a refused data-in command
// has run by then, as on a real drive whose data phase fails):
//   1. The command block: an opcode it does not have 05h/20h/00h; a block
//      shorter than the command's length, a subcommand it does not have, or
//      a reserved bit set 05h/24h/00h. ATAPI packets are 12 bytes: the pad
//      bytes after a 6- or 10-byte command are not looked at, as on real
//      drives. The vendor bits 6-7 of the control byte are the drive's own
//      (INQUIRY asks for the vendor page with 40h); NACA and link are not
//      supported and count as reserved.
//   2. A pending unit attention is reported (and cleared), except by the
//      commands that may run during one; a busy drive answers 02h/04h/01h.
//   3. Commands that need a medium answer 02h/3Ah or 02h/04h/01h without one.
//   4. Data out: a command whose parameter list length is not 0 needs a
//      data-out transfer of at least that many bytes. Anything else (data
//      in, no data, or fewer bytes) ends the command before it acts, with
//      ABORTED COMMAND, DATA PHASE ERROR (0Bh/4Bh/00h): the drive waits for
//      bytes that never come, the host's driver gives up on the phase.
//   5. The command runs; its own checks of fields refuse with 05h/24h/00h,
//      state with the sense of that state.
//   6. Data in: the answer is cut to the allocation length (or to the
//      command's fixed length). A command whose allocation length is not 0
//      needs a data-in transfer of at least the allocation length; data
//      out, no data, or a shorter buffer end the command with 0Bh/4Bh/00h.
//      This holds the host to what its command block announces even when
//      the answer happens to be shorter: an updater that asks for 96 bytes
//      into a 36-byte buffer is wrong whatever this drive answers.
//      Otherwise the answer moves and the transport reports the bytes
//      moved (the residual), never more.
//   A command without data (or with an allocation or parameter list length
//   of 0) accepts a transfer the host offers in either direction and moves
//   nothing: this is what lets a 64-bit system send TEST UNIT READY as a
//   16-byte data-in transfer.
//
// Commands answered (the table kCommands in drive.cpp holds dispatch and
// policy; DFh has a sub-table by its byte 1):
//   00h TEST UNIT READY, 03h REQUEST SENSE, 12h INQUIRY (standard data, the
//   serial-number page, and the vendor page when the control byte has 40h),
//   1Bh START STOP UNIT, 1Eh PREVENT ALLOW MEDIUM REMOVAL, 3Bh WRITE BUFFER
//   (mode 05h into buffer 01h: the download loader), 3Ch READ BUFFER (mode
//   1/2: buffer 01h the download loader's read-back, E2h vendor data, F0h
//   flash; mode 3 descriptors), 46h GET CONFIGURATION, 4Ah GET EVENT STATUS
//   NOTIFICATION, 51h READ DISC INFORMATION, 5Ah MODE SENSE(10) page 2Ah, 5Bh
//   CLOSE TRACK/SESSION, DFh vendor commands (83h flash page read, 03h/04h
//   memory and register read and write, 11h flash identifier, 8Ah NVRAM
//   write, and the handshake 89h/00h 0Ah, marker 00h 40h and final command
//   0Ah of sim/post_flash.h), F2h the legacy loader, F3h 0Eh 02h extended
//   revision, and the older families' FDh F1h, FAh, F0h, CBh and CCh.
// The drive's firmware loader is one family, chosen in the machine file:
// download mode (3Bh WRITE BUFFER mode 05h with the read-back 3Ch 01h 01h,
// sim/loader_download.h), the legacy F2h set (sim/loader_legacy.h), buffer
// mode 6/7 (sim/loader_buffer_mode.h), the checksummed FAh family
// (sim/loader_checksummed.h), the tray-open FAh family
// (sim/loader_tray_open.h) or the CBh/CCh family (sim/loader_cc.h); a
// drive answers another family's opcode with 05h/20h/00h. A loader's commit
// programs the flash (sim/flash_memory.h) and restarts the drive: not ready
// (02h/04h/01h) while the flash is busy and for a moment after, then unit
// attention 06h/29h/00h and the identification read from the new flash
// contents (a CBh/CCh drive reads it from its main area at 30000h; after
// its boot area it leaves the machine while it resets, then comes back).
// The flash reads (READ BUFFER buffer F0h, DFh 83h) return every 128-byte
// piece AES-128-CBC-enciphered from the page's chain value when the vendor
// page asks for encryption.
//
// Adding a command (a loader protocol adds rows, not branches):
//   1. declare its handler below, `Answer name(const Request&)`, and write
//      it (a loader protocol in a file of its own, sim/drive_<name>.cpp);
//      it sees the command block padded to 16 bytes and, for data out,
//      exactly the parameter list; it returns Answer::good(data) or
//      Answer::check(sense), with no cutting: the dispatch cuts to the
//      allocation length;
//   2. add one row to kCommands (or to a sub-table, for an opcode whose
//      subcommand decides direction and length, like DFh): opcode, CDB
//      length, data phase, where the allocation or parameter list length
//      sits (or its fixed size), whether it runs during a unit attention,
//      whether it needs a medium, and the reserved bits of each CDB byte.
//   The table self-check in drive_model_test.cpp keeps codes unique and
//   lengths inside their command blocks.
#pragma once

#include "platform/clock.h"
#include "sim/firmware_image.h"
#include "sim/flash_memory.h"
#include "sim/split_mix64.h"

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// How long a command takes at the drive unless it says otherwise.
inline constexpr double kCommandSeconds = 0.0005;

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

// Which commands without data the pass-through path drops.
enum class NoDataLoss {
  None,
  All,
  // Plain ones are dropped, but a PREVENT ALLOW MEDIUM REMOVAL with the
  // persistent bit (byte 4 bit 1) reaches the drive.
  AllButPersistentPrevent,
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
  NoDataLoss noDataCommandsLost = NoDataLoss::None;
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
  // Bytes of standard INQUIRY data the drive returns (0-96); its additional
  // length (byte 4) says as much. The vendor page is not cut.
  std::uint8_t inquiryLength = static_cast<std::uint8_t>(kInquiryTemplateSize);
  bool strap = false;                       // the strap bit read at 4814h bit 1 while 4816h bit 0 is set
  char vendorDataMarker = 0;                // byte 2C6h of buffer E2h ("P" on some models)
  double spinUpSeconds = 3.0;               // not ready after a load
  double trayMoveSeconds = 1.5;
  std::string serialNumber = "SIM0000001";
  std::size_t flashSectorSize = 4096;       // erase unit of the flash part
};

// The drive's firmware loader.
enum class LoaderFamily { Download, Legacy, BufferMode, Checksummed, TrayOpen, Cc };

struct LoaderSettings {
  LoaderFamily family = LoaderFamily::Download;
  std::optional<std::uint32_t> largestBlock;  // download writes longer than this: 05h/24h/00h
  std::array<std::uint8_t, 2> guardBytes{0x6B, 0x1D};  // bytes 10-11 of the final command
  // The guard bytes the older families take (the updater's own choice;
  // a drive given others refuses the updater's).
  std::array<std::uint8_t, 4> signature{'Q', 'X', 'F', 'W'};  // FDh F1h bytes 2-5
  std::array<std::uint8_t, 10> unlockGuard{'Q', 'X', 'K', 'U', 'N', 'L', 'O', 'C', 'K', 0xA7};  // F0h 00h bytes 2-11
  std::vector<std::array<std::uint8_t, 4>> selectCodes{  // CC select bytes 4-7
      {'M', '3', '5', '0'}, {'R', '1', '7', '2'}, {'T', '6', '0', '4'}, {'V', '9', '1', '8'}};
  // CBh/CCh: how long the drive is gone from the machine while it resets
  // after its boot area was programmed.
  double resetSeconds = 10;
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
  // The world around the drive. Another program holds the disc: this many
  // eject commands are refused (05h/53h/02h) before it lets go.
  std::uint32_t ejectRefusals = 0;
  // Somebody takes the disc from the tray as soon as an eject brings it out.
  bool discTakenOnEject = false;
  // A tray without a motor to close it: this many load commands leave it
  // open before somebody pushes it in.
  std::uint32_t trayStaysOpen = 0;
  std::optional<Sense> unitAttention;  // reported once by the next command
};

struct DriveFault {
  enum class Effect { Sense, NoAnswer, TransportError, Busy, Vanish, Corrupt, ShortAnswer, NeverFinishes };
  std::vector<std::uint8_t> command;  // CDB prefix the fault acts on; empty: every command
  std::uint32_t skip = 0;              // matching commands let through first
  std::optional<std::uint32_t> count;  // how often it acts; none: always
  double probability = 1.0;
  Effect effect = Effect::Sense;
  Sense sense;                          // Sense
  std::uint32_t error = 1117;           // TransportError
  double seconds = 0;                   // Busy/Vanish: how long; NoAnswer: when the answer comes at last (0 never)
  std::uint32_t byte = 0;               // Corrupt: the answer byte that is flipped
  std::uint32_t bytes = 0;              // ShortAnswer: the answer is cut to this many bytes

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
class BufferModeLoader;
class ChecksummedLoader;
class TrayOpenLoader;
class CcLoader;
struct LoaderAnswer;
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
  // The controller's side of the IDE channel model (sim/ide_channel.h): the
  // flash memory its external bus reaches, used with the lock held, and a
  // restart of the controller, which then reads its identification from the
  // flash again (as after a loader's restart).
  FlashMemory& flashBus() { return flash_; }
  std::unique_lock<std::mutex> lockFlashBus() { return std::unique_lock(mutex_); }
  void controllerReset();

  std::vector<ReceivedCommand> received();
  void clearReceived();

  static std::optional<std::uint16_t> profileOf(Medium medium);

 // ------------------------------------------------------------ command table
  //
  // The handlers' side of the dispatch (see "Adding a command" above).

  // What a command's data phase carries, seen from the host.
  enum class Phase : std::uint8_t { None, In, Out };

  // Where a command's allocation length (data in) or parameter list length
  // (data out) sits in its block: `width` big-endian bytes from `at`; a
  // width of 0 is a command of fixed length `fixed` (vendor commands).
  struct LengthField {
    std::uint8_t at = 0;
    std::uint8_t width = 0;
    std::uint32_t fixed = 0;
  };
  static constexpr LengthField lengthAt(std::uint8_t at, std::uint8_t width) { return {at, width, 0}; }
  static constexpr LengthField fixedLength(std::uint32_t bytes) { return {0, 0, bytes}; }

  // A command as its handler sees it: the block, zero-padded to 16 bytes,
  // and for data out exactly the parameter list.
  struct Request {
    std::span<const std::uint8_t> cdb;
    std::span<const std::uint8_t> dataOut;
  };

  // A handler's answer: CHECK CONDITION with `sense`, or good with `data`
  // (the whole answer: the dispatch cuts it to the allocation length), and
  // the time the command takes.
  struct Answer {
    std::optional<Sense> sense;
    std::vector<std::uint8_t> data;
    double seconds = kCommandSeconds;
    std::uint32_t taken = 0;  // bytes of data out the drive took (set by the dispatch)

    static Answer good(std::vector<std::uint8_t> data = {}) { return Answer{std::nullopt, std::move(data)}; }
    static Answer check(const Sense& s) { return Answer{s, {}}; }
  };

  using Handler = Answer (SimDrive::*)(const Request&);

  struct CommandRow {
    std::uint8_t code = 0;       // the opcode; in a sub-table, CDB byte 1
    std::uint8_t cdbLength = 12; // 6, 10 or 12; sub-table rows 12
    Phase phase = Phase::None;
    LengthField length;          // allocation or parameter list length (not for Phase::None)
    bool duringAttention = false;  // runs while a unit attention is pending, neither reporting nor clearing it
    bool needsMedium = false;      // answers 02h/3Ah or 02h/04h/01h while no medium is ready
    std::array<std::uint8_t, 12> reserved{};  // the bits of each CDB byte that must be zero
    Handler handler = nullptr;   // null for an opcode with a sub-table
    std::span<const CommandRow> sub;  // rows keyed by CDB byte `subAt`
    std::uint8_t subAt = 1;
  };

  // The drive's commands (for the table self-check).
  static std::span<const CommandRow> commandTable();

  // The announced length of a command block under a row.
  static std::uint32_t announcedLength(const CommandRow& row, std::span<const std::uint8_t> cdb);

 private:
  using Clock = std::chrono::nanoseconds;
  // Changes a fault makes to an answer before it moves.
  struct AnswerChange {
    std::optional<std::uint32_t> corruptByte;
    std::optional<std::uint32_t> cutTo;
  };

  DriveResponse run(std::span<const std::uint8_t> cdb, DataDirection direction, std::span<std::uint8_t> data,
                    const AnswerChange& change);
  Answer dispatch(std::span<const std::uint8_t> cdb, std::size_t given, DataDirection direction,
                  std::span<std::uint8_t> data, const AnswerChange& change);
  std::optional<DriveResponse> applyFaults(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                           DataDirection direction, AnswerChange& change);
  Clock now() { return clock_.now(); }
  void settle();
  std::optional<Sense> mediumNotReady();

  Answer testUnitReady(const Request& rq);
  Answer requestSense(const Request& rq);
  Answer inquiry(const Request& rq);
  Answer startStopUnit(const Request& rq);
  Answer preventAllow(const Request& rq);
  Answer readBuffer(const Request& rq);
  Answer getConfiguration(const Request& rq);
  Answer getEventStatus(const Request& rq);
  Answer readDiscInformation(const Request& rq);
  Answer modeSense10(const Request& rq);
  Answer closeTrackSession(const Request& rq);
  Answer vendorFlashPage(const Request& rq);
  Answer vendorReadMemory(const Request& rq);
  Answer vendorWriteMemory(const Request& rq);
  Answer vendorFlashId(const Request& rq);
  Answer vendorNvramWrite(const Request& rq);
  Answer extendedRevision(const Request& rq);
  // Download mode (3Bh mode 05h, 3Ch 01h 01h), the legacy set (F2h) and the
  // post-flash DFh commands: the loader answers, the drive carries out its
  // effects.
  Answer downloadWrite(const Request& rq);
  Answer legacyCommand(const Request& rq);
  Answer postFlashCommand(const Request& rq);
  // The older families' opcodes (FDh, FAh, F0h, CBh, CCh); a drive of
  // another family answers them 05h/20h/00h.
  Answer familyCommand(const Request& rq);
  Answer loader(const Request& rq, DataDirection direction);
  // What a loader asked for: program, then restart (or vanish and come back).
  void carryOut(LoaderAnswer& answer);
  // The tray has closed (the tray-open family programs then).
  void trayClosed();
  bool trayIsOpen() const;
  std::optional<DriveIdentity> readIdentity();
  DownloadSetup downloadSetup();
  bool pageAsksEncryption();
  Answer flashRead(std::size_t address, std::size_t length);
  void restart();

  static const CommandRow kVendorExchangeCommands[];
  static const CommandRow kVendorControlCommands[];
  static const CommandRow kLegacyCommands[];
  static const CommandRow kSignatureCommands[];
  static const CommandRow kCbCommands[];
  static const CommandRow kCcCommands[];
  static const CommandRow kVendorCommands[];
  static const CommandRow kCommands[];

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
  // The older families: only the drive's own is there.
  std::unique_ptr<BufferModeLoader> bufferMode_;
  std::unique_ptr<ChecksummedLoader> checksummed_;
  std::unique_ptr<TrayOpenLoader> trayOpen_;
  std::unique_ptr<CcLoader> cc_;
  std::unique_ptr<PostFlashCommands> postFlash_;
  std::array<std::uint8_t, 1024> vendorData_{};
  std::optional<DriveIdentity> identity_;
  platform::Clock& clock_;
  SplitMix64 random_;

  Clock readyAt_{0};            // media commands answer 02h/04h/01h until then
  bool pendingMediaAttention_ = false;  // 06h/28h once the medium is ready
  Clock busyUntil_{0};          // a busy fault: 02h/04h/01h to almost everything
  bool busyForever_ = false;
  // A neverFinishes fault acted on the command being run: should its loader
  // program the flash, the part erases and then hangs.
  bool programHangs_ = false;
  Clock goneUntil_{0};          // a vanish fault: the drive is off the machine
  Clock restartUntil_{0};       // restarting after its loader programmed the flash
  std::uint64_t generation_ = 0;
  std::uint8_t mediaEvent_ = 0;  // media event code pending for GET EVENT STATUS
  Sense lastSense_;
  std::deque<ReceivedCommand> received_;  // the last kReceivedKept, oldest first
};

}  // namespace zeffra::sim
