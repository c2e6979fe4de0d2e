/*
 * A simulated optical drive that answers SCSI command blocks. execute takes the lock, lets settle
 * apply the changes that time brings (coming back on the bus, busy ending, restarts, a
 * medium-changed attention), then lets configured faults answer or alter the command before run
 * logs it and dispatch walks the command tables. dispatch checks the block, reserved bits, unit
 * attention, busy and medium in that order, hands data-out to the handler and trims data-in to the
 * allocation length. Vendor and firmware-update commands go through loader, which picks the loader
 * object of the configured family; carryOut then programs the flash and schedules the restart or
 * the absence from the bus, and restart reads the drive's identity again from the flash.
 */
#include "sim/drive.h"

#include "sim/loader_buffer_mode.h"
#include "sim/loader_cc.h"
#include "sim/loader_checksummed.h"
#include "sim/loader_download.h"
#include "sim/loader_legacy.h"
#include "sim/loader_tray_open.h"
#include "sim/post_flash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zeffra::sim {
namespace {

using std::chrono::nanoseconds;

// Sense constants as key, ASC, ASCQ, the order senseBytes lays them out in; handlers return them
// through Answer::check.
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};
constexpr Sense kAddressOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kSavingNotSupported{0x05, 0x39, 0x00};
constexpr Sense kRemovalPrevented{0x05, 0x53, 0x02};
constexpr Sense kBecomingReady{0x02, 0x04, 0x01};
constexpr Sense kNoMediumTrayClosed{0x02, 0x3A, 0x01};
constexpr Sense kNoMediumTrayOpen{0x02, 0x3A, 0x02};
constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
constexpr Sense kPowerOnReset{0x06, 0x29, 0x00};
constexpr Sense kInternalFailure{0x04, 0x44, 0x00};

// Returned when the host's direction or buffer does not match the length the command block
// announces.
constexpr Sense kDataPhaseError{0x0B, 0x4B, 0x00};

// The command log keeps this many entries and drops the oldest first.
constexpr std::size_t kReceivedKept = 4096;

// Seconds as nanoseconds; infinity and anything above 1e9 s become half the int64 range, so
// NoAnswer's infinite delay or a vanish of 1e12 s can still be added to now() without overflowing.
nanoseconds seconds(double s) {
  if (!std::isfinite(s) || s > 1e9) return nanoseconds(std::numeric_limits<std::int64_t>::max() / 2);
  return nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// Big-endian fields of a command block; bytes 01h 80h at at give 0180h = 384. be32 widens the top
// byte before shifting it by 24 so it cannot reach the sign of an int.
std::uint32_t be16(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 8 | c[at + 1]);
}
std::uint32_t be24(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 16 | c[at + 1] << 8 | c[at + 2]);
}
std::uint32_t be32(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at]) << 24 | be24(c, at + 1);
}

// Reserved-bit masks: the bytes of a command block in order, control byte
// included. kControl covers its reserved bits, NACA and link; bits 6-7 are
// the drive's own.
constexpr std::uint8_t kControl = 0x3F;
// A byte with every bit reserved: any set bit is refused as an invalid field.
constexpr std::uint8_t kAll = 0xFF;

// Linear search that returns the first row with the code, or nullptr when the table has none.
const SimDrive::CommandRow* findRow(std::span<const SimDrive::CommandRow> rows, std::uint8_t code) {
  for (const auto& r : rows) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- command table
//
// One row per command: dispatch and policy. See the header for the order of
// the checks and for how to add a row.

using Phase = SimDrive::Phase;

// DFh 00h 0Ah by byte 3: 00h reads the drive's half of the exchange, 01h
// sends the response.
const SimDrive::CommandRow SimDrive::kVendorExchangeCommands[] = {
    {.code = 0x00, .phase = Phase::In, .length = fixedLength(128), .handler = &SimDrive::postFlashCommand},
    {.code = 0x01, .phase = Phase::Out, .length = fixedLength(128), .handler = &SimDrive::postFlashCommand},
};

// Selected by byte 2 of DFh 00h: 40h is handled directly, 0Ah descends one more level by byte 3.
const SimDrive::CommandRow SimDrive::kVendorControlCommands[] = {
    {.code = 0x40, .handler = &SimDrive::postFlashCommand},
    {.code = 0x0A, .sub = kVendorExchangeCommands, .subAt = 3},
};

// F2h by byte 1: the legacy loader. Its checks of the other bytes are its own.
const SimDrive::CommandRow SimDrive::kLegacyCommands[] = {
    {.code = 0x01, .handler = &SimDrive::legacyCommand},
    // The block and its 16-bit sum: bytes 8-9 give their length.
    {.code = 0x03, .phase = Phase::Out, .length = lengthAt(8, 2), .handler = &SimDrive::legacyCommand},
    {.code = 0x04, .handler = &SimDrive::legacyCommand},
};

// FDh by byte 1: the loader signature of the older families.
const SimDrive::CommandRow SimDrive::kSignatureCommands[] = {
    {.code = 0xF1, .handler = &SimDrive::familyCommand},
};

// CBh and CCh by byte 1: the CBh/CCh loader. Its commands are served while a
// unit attention is pending; the loader checks the other bytes.
const SimDrive::CommandRow SimDrive::kCbCommands[] = {
    {.code = 0x00, .phase = Phase::Out, .length = lengthAt(7, 2), .duringAttention = true, .handler = &SimDrive::familyCommand},
    {.code = 0x01, .phase = Phase::Out, .length = lengthAt(6, 3), .duringAttention = true, .handler = &SimDrive::familyCommand},
    {.code = 0x02, .duringAttention = true, .handler = &SimDrive::familyCommand},
    {.code = 0x04, .duringAttention = true, .handler = &SimDrive::familyCommand},
};
// Only CCh 00h carries data (in), with its length in bytes 7-8.
const SimDrive::CommandRow SimDrive::kCcCommands[] = {
    {.code = 0x00, .phase = Phase::In, .length = lengthAt(7, 2), .duringAttention = true, .handler = &SimDrive::familyCommand},
    {.code = 0x01, .duringAttention = true, .handler = &SimDrive::familyCommand},
    {.code = 0x04, .duringAttention = true, .handler = &SimDrive::familyCommand},
};

// DFh by byte 1. Where a row gives reserved masks, only the bytes it uses may be non-zero: for
// 83h, bytes 2, 3, 5 and 9-11 must be zero, while 4, 6, 7 and 8 carry selector, bank and offset.
const SimDrive::CommandRow SimDrive::kVendorCommands[] = {
    // DFh 83h: flash page read; byte 4 selector FFh, byte 6 bank, bytes 7-8 offset within the bank.
    {.code = 0x83, .phase = Phase::In, .length = fixedLength(128),
     .reserved = {0, 0, kAll, kAll, 0, kAll, 0, 0, 0, kAll, kAll, kAll}, .handler = &SimDrive::vendorFlashPage},
    // DFh 03h 00h 00h 01h: 128 bytes of memory and registers from the address in bytes 5-8.
    {.code = 0x03, .phase = Phase::In, .length = fixedLength(128),
     .reserved = {0, 0, 0, 0, 0, 0, 0, 0, 0, kAll, kAll, kAll}, .handler = &SimDrive::vendorReadMemory},
    // DFh 04h 00h 00h 01h: one byte (byte 9) to the address in bytes 5-8.
    {.code = 0x04, .reserved = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kAll, kAll}, .handler = &SimDrive::vendorWriteMemory},
    // DFh 11h: the flash identifier, 128 bytes.
    {.code = 0x11, .phase = Phase::In, .length = fixedLength(128),
     .reserved = {0, 0, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll}, .handler = &SimDrive::vendorFlashId},
    // DFh 8Ah: one NVRAM byte (byte 9) to the address in bytes 7-8.
    {.code = 0x8A, .reserved = {0, 0, kAll, kAll, kAll, kAll, kAll, 0, 0, 0, kAll, kAll},
     .handler = &SimDrive::vendorNvramWrite},
    // DFh 89h: the handshake's challenge, 128 bytes.
    {.code = 0x89, .phase = Phase::In, .length = fixedLength(128), .handler = &SimDrive::postFlashCommand},
    // DFh 00h: the marker (40h) and the handshake's exchange (0Ah), by byte 2.
    {.code = 0x00, .sub = kVendorControlCommands, .subAt = 2},
    // DFh 0Ah 00h 00h F0h ... with the guard bytes in 10-11: the final command.
    {.code = 0x0A, .handler = &SimDrive::postFlashCommand},
};

// The top-level table by opcode. Rows with a sub table descend by a further byte before their
// handler is chosen; the reserved masks index the command block byte by byte, e.g. for 12h byte 1
// may carry only its two low bits, and 1Bh leaves the power condition in the high nibble of byte 4
// free but reserves bits 2-3.
const SimDrive::CommandRow SimDrive::kCommands[] = {
    {.code = 0x00, .cdbLength = 6, .reserved = {0, kAll, kAll, kAll, kAll, kControl},
     .handler = &SimDrive::testUnitReady},
    // Bit 0 of byte 1 asks for descriptor-format sense, which the drive does not have.
    {.code = 0x03, .cdbLength = 6, .phase = Phase::In, .length = lengthAt(4, 1), .duringAttention = true,
     .reserved = {0, kAll, kAll, kAll, 0, kControl}, .handler = &SimDrive::requestSense},
    {.code = 0x12, .cdbLength = 6, .phase = Phase::In, .length = lengthAt(3, 2), .duringAttention = true,
     .reserved = {0, 0xFC, 0, 0, 0, kControl}, .handler = &SimDrive::inquiry},
    {.code = 0x1B, .cdbLength = 6, .reserved = {0, 0xFE, kAll, kAll, 0x0C, kControl},
     .handler = &SimDrive::startStopUnit},
    {.code = 0x1E, .cdbLength = 6, .reserved = {0, kAll, kAll, kAll, 0xFC, kControl},
     .handler = &SimDrive::preventAllow},
    // Byte 9 belongs to the drive's loader (the download protocol's 7Fh, 80h,
    // A0h), and so does byte 10 of the 12-byte packet (the bank).
    {.code = 0x3B, .cdbLength = 10, .phase = Phase::Out, .length = lengthAt(6, 3), .reserved = {0, 0xE0},
     .handler = &SimDrive::downloadWrite},
    {.code = 0x3C, .cdbLength = 10, .phase = Phase::In, .length = lengthAt(6, 3),
     .reserved = {0, 0xE0, 0, 0, 0, 0, 0, 0, 0, kControl}, .handler = &SimDrive::readBuffer},
    {.code = 0x46, .cdbLength = 10, .phase = Phase::In, .length = lengthAt(7, 2), .duringAttention = true,
     .reserved = {0, 0xFC, 0, 0, kAll, kAll, kAll, 0, 0, kControl}, .handler = &SimDrive::getConfiguration},
    {.code = 0x4A, .cdbLength = 10, .phase = Phase::In, .length = lengthAt(7, 2), .duringAttention = true,
     .reserved = {0, 0xFE, kAll, kAll, 0, kAll, kAll, 0, 0, kControl}, .handler = &SimDrive::getEventStatus},
    {.code = 0x51, .cdbLength = 10, .phase = Phase::In, .length = lengthAt(7, 2), .needsMedium = true,
     .reserved = {0, 0xF8, kAll, kAll, kAll, kAll, kAll, 0, 0, kControl}, .handler = &SimDrive::readDiscInformation},
    {.code = 0x5A, .cdbLength = 10, .phase = Phase::In, .length = lengthAt(7, 2),
     .reserved = {0, 0xE7, 0, 0, kAll, kAll, kAll, 0, 0, kControl}, .handler = &SimDrive::modeSense10},
    {.code = 0x5B, .cdbLength = 10, .needsMedium = true,
     .reserved = {0, 0xFE, 0xF8, kAll, 0, 0, kAll, kAll, kAll, kControl}, .handler = &SimDrive::closeTrackSession},
    {.code = 0xCB, .sub = kCbCommands},
    {.code = 0xCC, .sub = kCcCommands},
    {.code = 0xDF, .sub = kVendorCommands},
    {.code = 0xF2, .sub = kLegacyCommands},
    // The FAh families' 16 384-byte chunk; the loader checks the other bytes.
    {.code = 0xFA, .phase = Phase::Out, .length = fixedLength(16384), .handler = &SimDrive::familyCommand},
    {.code = 0xFD, .sub = kSignatureCommands},
    // The tray-open family's unlock: the guard in bytes 2-11, 32 bytes in.
    {.code = 0xF0, .phase = Phase::In, .length = fixedLength(32), .handler = &SimDrive::familyCommand},
    {.code = 0xF3, .phase = Phase::In, .length = fixedLength(16),
     .reserved = {0, 0, 0, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll, kAll}, .handler = &SimDrive::extendedRevision},
};

// The top-level table, for callers outside the class.
std::span<const SimDrive::CommandRow> SimDrive::commandTable() { return kCommands; }

// No data phase gives 0, a fixed length gives that length, otherwise the big-endian field in the
// block; for 12h with lengthAt(3, 2) and bytes 3-4 of 00h FFh, 255. Bytes past the end of the
// block are not read.
std::uint32_t SimDrive::announcedLength(const CommandRow& row, std::span<const std::uint8_t> cdb) {
  if (row.phase == Phase::None) return 0;
  if (row.length.width == 0) return row.length.fixed;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < row.length.width && row.length.at + i < cdb.size(); ++i) n = n << 8 | cdb[row.length.at + i];
  return n;
}

// Fixed-format sense: response code 70h, key in the low nibble of byte 2, ASC and ASCQ in bytes
// 12-13, and byte 7 counting the 10 bytes that follow it.
std::array<std::uint8_t, kSenseSize> senseBytes(const Sense& sense) {
  std::array<std::uint8_t, kSenseSize> s{};
  s[0] = 0x70;
  s[2] = sense.key & 0x0F;
  s[7] = 10;
  s[12] = sense.asc;
  s[13] = sense.ascq;
  return s;
}

// The profile number of each medium; no medium has none.
std::optional<std::uint16_t> SimDrive::profileOf(Medium medium) {
  switch (medium) {
    case Medium::None: return std::nullopt;
    case Medium::CdRom: return 0x08;
    case Medium::CdR: return 0x09;
    case Medium::CdRw: return 0x0A;
    case Medium::DvdRom: return 0x10;
    case Medium::DvdR: return 0x11;
    case Medium::DvdRam: return 0x12;
    case Medium::DvdRw: return 0x14;
    case Medium::DvdPlusRw: return 0x1A;
    case Medium::DvdPlusR: return 0x1B;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

// flash_ is built from settings_ after settings_ has been moved in, so settings_ must be
// initialised first, which follows the members' declaration order. loadedFlash_ keeps the initial
// contents for flashChanged.
SimDrive::SimDrive(DriveSettings settings, std::vector<std::uint8_t> flash, platform::Clock& clock)
    : settings_(std::move(settings)),
      flash_(std::move(flash), settings_.hardware.flashSectorSize, clock),
      loadedFlash_(flash_.contents()),
      download_(std::make_unique<DownloadLoader>(flash_.size())),
      legacy_(std::make_unique<LegacyLoader>(flash_.size())),
      postFlash_(std::make_unique<PostFlashCommands>(settings_.seed, settings_.loader.guardBytes)),
      clock_(clock),
      random_(settings_.seed) {
  // The download and legacy loaders always exist; only the configured family gets one of the other
  // four, and loader refuses the commands of any family whose object is null.
  switch (settings_.loader.family) {
    case LoaderFamily::BufferMode: bufferMode_ = std::make_unique<BufferModeLoader>(flash_.size()); break;
    case LoaderFamily::Checksummed: checksummed_ = std::make_unique<ChecksummedLoader>(flash_.size()); break;
    case LoaderFamily::TrayOpen: trayOpen_ = std::make_unique<TrayOpenLoader>(flash_.size()); break;
    case LoaderFamily::Cc: cc_ = std::make_unique<CcLoader>(flash_.size(), settings_.seed); break;
    case LoaderFamily::Download:
    case LoaderFamily::Legacy: break;
  }
  // May be empty, and then INQUIRY answers an internal failure.
  identity_ = readIdentity();
  if (settings_.hardware.vendorDataMarker) {
    // Set only for a non-zero marker, so a zero marker leaves the vendor buffer as it is.
    vendorData_[0x2C6] = static_cast<std::uint8_t>(settings_.hardware.vendorDataMarker);
  }
}

SimDrive::~SimDrive() = default;

// ---------------------------------------------------------------- public

bool SimDrive::present() {
  // Settles first, so an absence whose time has run out ends (with its restart) before the answer.
  std::lock_guard lock(mutex_);
  settle();
  return goneUntil_.count() == 0;
}

// Bumped each time the drive leaves the bus, by a fault or by a loader, so a handle holder can
// tell that its handle predates the absence.
std::uint64_t SimDrive::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

// A copy under the lock, including the state that commands have changed since start.
DriveSettings SimDrive::settings() {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::vector<std::uint8_t> SimDrive::flash() {
  std::lock_guard lock(mutex_);
  return flash_.contents();
}

// Replaces the flash, re-reads the identity and resizes each loader that exists; it does not
// restart the drive, reset the loaders or update loadedFlash_.
void SimDrive::setFlash(std::vector<std::uint8_t> flash) {
  std::lock_guard lock(mutex_);
  flash_.replace(std::move(flash));
  identity_ = readIdentity();
  download_->resize(flash_.size());
  legacy_->resize(flash_.size());
  if (bufferMode_) bufferMode_->resize(flash_.size());
  if (checksummed_) checksummed_->resize(flash_.size());
  if (trayOpen_) trayOpen_->resize(flash_.size());
  if (cc_) cc_->resize(flash_.size());
}

bool SimDrive::flashChanged() {
  std::lock_guard lock(mutex_);
  // Compared with the flash at construction, so contents given through setFlash also count as
  // changed.
  return flash_.contents() != loadedFlash_;
}

std::optional<DriveIdentity> SimDrive::identity() {
  std::lock_guard lock(mutex_);
  return identity_;
}

// Clears busy, including the never-ending hang of a failed program, which controllerReset leaves
// in place.
void SimDrive::powerOnReset() {
  std::lock_guard lock(mutex_);
  busyUntil_ = nanoseconds(0);
  busyForever_ = false;
  restart();
}

void SimDrive::controllerReset() {
  std::lock_guard lock(mutex_);
  restart();
}

// With the tray closed the drive starts spinning up and later raises a medium-changed attention;
// with it open only the medium is set, and readiness waits for the tray to close.
void SimDrive::insertMedium(Medium medium) {
  std::lock_guard lock(mutex_);
  settings_.state.medium = medium;
  if (!settings_.state.trayOpen) becomeReady(0);
}

std::vector<ReceivedCommand> SimDrive::received() {
  std::lock_guard lock(mutex_);
  // A copy of the log, oldest command first.
  return {received_.begin(), received_.end()};
}

void SimDrive::clearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

// The order matters: settle, then the absence check, then faults, then the command. programHangs_
// is cleared before the faults so only this command's NeverFinishes fault counts, and again
// afterwards so no later caller of carryOut inherits it.
DriveResponse SimDrive::execute(std::span<const std::uint8_t> cdb, DataDirection direction,
                                std::span<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  settle();
  // An absent drive answers before the faults, so their seen counters ignore commands sent while
  // it is away.
  if (goneUntil_.count() != 0) {
    DriveResponse r;
    r.kind = DriveResponse::Kind::TransportError;
    r.error = 1167;  // the device is not connected
    return r;
  }
  AnswerChange change;
  programHangs_ = false;
  // A fault may answer in place of the drive; Busy, Corrupt, ShortAnswer and NeverFinishes only
  // mark the change and let the command run.
  if (auto faulted = applyFaults(cdb, data, direction, change)) {
    programHangs_ = false;
    return *faulted;
  }
  auto response = run(cdb, direction, data, change);
  programHangs_ = false;
  return response;
}

// ---------------------------------------------------------------- internals

void SimDrive::settle() {
  // The transitions time brings, checked in this order: coming back on the bus (with a restart), a
  // timed busy ending, a scheduled restart ending and a pending medium-changed attention.
  const auto t = now();
  if (goneUntil_.count() != 0 && t >= goneUntil_) {
    // Back on the bus after a reset of its own.
    goneUntil_ = nanoseconds(0);
    restart();
  }
  // A never-ending busy keeps busyUntil_ non-zero, so dispatch keeps answering becoming ready.
  if (!busyForever_ && busyUntil_.count() != 0 && t >= busyUntil_) busyUntil_ = nanoseconds(0);
  if (restartUntil_.count() != 0 && t >= restartUntil_) restart();
  // Raised once, when the spin-up is over, and only if no other attention is already pending, so a
  // power-on reset attention is not overwritten.
  if (pendingMediaAttention_ && t >= readyAt_) {
    pendingMediaAttention_ = false;
    if (!settings_.state.unitAttention) settings_.state.unitAttention = kMediumChanged;
  }
}

// Readiness comes after the delay plus the spin-up: with a disc, 2 s delay and 5 s spin-up give
// now + 7 s and then a medium-changed attention; with an empty tray it is now + 2 + min(1, 5) =
// now + 3 s and no attention.
void SimDrive::becomeReady(double afterSeconds) {
  const auto t = now() + seconds(afterSeconds);
  if (settings_.state.medium != Medium::None) {
    readyAt_ = t + seconds(settings_.hardware.spinUpSeconds);
    pendingMediaAttention_ = true;
    mediaEvent_ = 2;  // new media
  } else {
    // An empty tray: the drive looks for a disc for a moment.
    readyAt_ = t + seconds(std::min(1.0, settings_.hardware.spinUpSeconds));
    pendingMediaAttention_ = false;
  }
}

// The order decides the sense: an open tray (tray loaders only), then spin-up, then an empty
// drive. A slot loader marked open is not reported as open here.
std::optional<Sense> SimDrive::mediumNotReady() {
  const auto& s = settings_.state;
  if (s.trayOpen && settings_.hardware.loader == Loader::Tray) return kNoMediumTrayOpen;
  if (now() < readyAt_) return kBecomingReady;
  if (s.medium == Medium::None) return kNoMediumTrayClosed;
  return std::nullopt;
}

// 0 when there is no medium, the drive is not ready, or the drive does not list the medium's
// profile, as for a DVD in a drive that lists only CD profiles.
std::uint16_t SimDrive::currentProfile() {
  const auto p = profileOf(settings_.state.medium);
  if (!p || mediumNotReady()) return 0;
  const auto& list = settings_.hardware.profiles;
  return std::find(list.begin(), list.end(), *p) != list.end() ? *p : 0;
}

// Every fault whose command bytes are a prefix of the block is considered; seen counts each match,
// the first skip matches pass, count caps the actions, and the random draw, made only when the
// probability is below 1, comes from the seeded generator so runs repeat. Sense, NoAnswer,
// TransportError and Vanish return at once, so later faults are not examined.
std::optional<DriveResponse> SimDrive::applyFaults(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                                   DataDirection direction, AnswerChange& change) {
  for (auto& f : settings_.faults) {
    // A one-byte command such as DFh matches every command with that opcode.
    if (f.command.size() > cdb.size() || !std::equal(f.command.begin(), f.command.end(), cdb.begin())) continue;
    ++f.seen;
    if (f.seen <= f.skip) continue;
    if (f.count && f.acted >= *f.count) continue;
    if (f.probability < 1.0 && random_.uniform() >= f.probability) continue;
    ++f.acted;
    DriveResponse r;
    switch (f.effect) {
      case DriveFault::Effect::Sense:
        r.status = 0x02;
        r.sense = f.sense;
        // Kept as the last sense, so a following REQUEST SENSE returns it.
        lastSense_ = f.sense;
        clock_.sleepFor(seconds(kCommandSeconds));
        return r;
      case DriveFault::Effect::NoAnswer:
        // Zero or less: no answer at all. A positive delay runs the command now and attaches the
        // delay, leaving the transport to hold the answer until then.
        if (f.seconds <= 0) {
          r.kind = DriveResponse::Kind::NoAnswer;
          r.delaySeconds = std::numeric_limits<double>::infinity();
          return r;
        }
        r = run(cdb, direction, data, change);
        r.delaySeconds = f.seconds;
        return r;
      case DriveFault::Effect::TransportError:
        r.kind = DriveResponse::Kind::TransportError;
        r.error = f.error;
        return r;
      case DriveFault::Effect::Busy:
        // Zero or less means busy for good; the one second then only makes busyUntil_ non-zero,
        // since settle does not clear it while busyForever_ is set.
        busyForever_ = f.seconds <= 0;
        busyUntil_ = now() + seconds(busyForever_ ? 1.0 : f.seconds);
        break;
      case DriveFault::Effect::Vanish:
        // Zero or less keeps the drive away for 1e12 s; the generation bump marks the handles
        // opened before as stale.
        goneUntil_ = now() + seconds(f.seconds <= 0 ? 1e12 : f.seconds);
        ++generation_;
        r.kind = DriveResponse::Kind::TransportError;
        r.error = 1167;
        return r;
      case DriveFault::Effect::Corrupt:
        change.corruptByte = f.byte;
        break;
      case DriveFault::Effect::ShortAnswer:
        // With several short-answer faults the smallest cut wins: cuts of 20 and 8 give 8.
        change.cutTo = std::min(change.cutTo.value_or(f.bytes), f.bytes);
        break;
      case DriveFault::Effect::NeverFinishes:
        // The command runs; what it would program hangs (carryOut).
        programHangs_ = true;
        break;
    }
  }
  return std::nullopt;
}

DriveResponse SimDrive::run(std::span<const std::uint8_t> cdbIn, DataDirection direction,
                            std::span<std::uint8_t> data, const AnswerChange& change) {
  // Every command that reaches run is logged, including one whose answer a positive NoAnswer fault
  // delays.
  ReceivedCommand rc{{cdbIn.begin(), cdbIn.end()}, direction, static_cast<std::uint32_t>(data.size())};
  if (received_.size() >= kReceivedKept) received_.pop_front();
  received_.push_back(std::move(rc));

  // Bytes the transport did not give read as zero.
  std::array<std::uint8_t, 16> bytes{};
  // Blocks longer than 16 bytes are cut to 16 and shorter ones zero-filled, so handlers may index
  // any of the 16 bytes; the given length goes on separately.
  std::copy_n(cdbIn.begin(), std::min(cdbIn.size(), bytes.size()), bytes.begin());
  Answer a = dispatch(bytes, cdbIn.size(), direction, data, change);

  DriveResponse r;
  if (a.sense) {
    r.status = 0x02;
    r.sense = *a.sense;
    // A good answer clears the last sense, so REQUEST SENSE after it reports no error unless a
    // condition is still present.
    lastSense_ = *a.sense;
  } else {
    r.status = 0x00;
    lastSense_ = Sense{};
    // The dispatch has checked that the host's buffer takes the answer.
    std::copy(a.data.begin(), a.data.end(), data.begin());
    // Bytes moved either way: dispatch clears the data of commands that are not data-in, so at
    // most one of the two terms is non-zero.
    r.transferred = static_cast<std::uint32_t>(a.data.size()) + a.taken;
  }
  // Sleeping on the machine's clock is how command time passes; with a virtual clock it moves the
  // clock forward.
  clock_.sleepFor(seconds(a.seconds));
  return r;
}

SimDrive::Answer SimDrive::dispatch(std::span<const std::uint8_t> cdb, std::size_t given, DataDirection direction,
                                    std::span<std::uint8_t> data, const AnswerChange& change) {
  // 1. The command block.
  if (given == 0) return Answer::check(kInvalidField);
  const CommandRow* row = findRow(kCommands, cdb[0]);
  if (!row) return Answer::check(kInvalidOpcode);
  // Compared against the bytes the transport gave, not the zero-filled 16-byte copy.
  if (given < row->cdbLength) return Answer::check(kInvalidField);
  while (!row->sub.empty()) {
    row = findRow(row->sub, cdb[row->subAt]);
    if (!row) return Answer::check(kInvalidField);
  }
  for (std::size_t i = 0; i < row->cdbLength; ++i) {
    // A TEST UNIT READY with byte 1 = 01h hits its kAll mask and is refused.
    if (cdb[i] & row->reserved[i]) return Answer::check(kInvalidField);
  }
  // 2. Unit attention, busy; 3. medium.
  if (settings_.state.unitAttention && !row->duringAttention) {
    const Sense s = *settings_.state.unitAttention;
    settings_.state.unitAttention.reset();
    return Answer::check(s);
  }
  // A busy or restarting drive answers becoming ready; rows marked duringAttention pass this check
  // too.
  if ((busyForever_ || busyUntil_.count() != 0 || restartUntil_.count() != 0) && !row->duringAttention) {
    return Answer::check(kBecomingReady);
  }
  if (row->needsMedium) {
    if (auto nr = mediumNotReady()) return Answer::check(*nr);
  }
  // 4. Data out comes whole before the command acts.
  const std::uint32_t announced = announcedLength(*row, cdb);
  Request rq{cdb, {}};
  // Data out must come whole before the handler runs: a data-out phase and at least the announced
  // bytes. 3Bh announcing 32768 bytes with a 16 KiB buffer is refused untouched, and the handler
  // sees only the announced bytes.
  if (row->phase == Phase::Out && announced > 0) {
    if (direction != DataDirection::Out || data.size() < announced) return Answer::check(kDataPhaseError);
    rq.dataOut = data.first(announced);
  }
  // 5. The command.
  Answer a = (this->*row->handler)(rq);
  // A refused or non-data-in command returns no data; a good one counts the data-out bytes as
  // taken.
  if (a.sense || row->phase != Phase::In) {
    a.data.clear();
    if (!a.sense) a.taken = static_cast<std::uint32_t>(rq.dataOut.size());
    return a;
  }
  // 6. Data in.
  if (a.data.size() > announced) a.data.resize(announced);
  if (change.cutTo && a.data.size() > *change.cutTo) a.data.resize(*change.cutTo);
  if (change.corruptByte && *change.corruptByte < a.data.size()) a.data[*change.corruptByte] ^= 0xFF;
  // The host must offer a data-in phase and the full announced length even when the answer is
  // shorter. The handler has already run, so its state changes (a cleared attention, say) stay,
  // and its time is kept.
  if (announced > 0 && (direction != DataDirection::In || data.size() < announced)) {
    const double spent = a.seconds;
    a = Answer::check(kDataPhaseError);
    a.seconds = spent;
  }
  return a;
}

// ---------------------------------------------------------------- commands

SimDrive::Answer SimDrive::testUnitReady(const Request&) {
  // Not ready answers with the same sense as mediumNotReady, tray open first.
  if (auto s = mediumNotReady()) return Answer::check(*s);
  return Answer::good();
}

SimDrive::Answer SimDrive::requestSense(const Request&) {
  // A pending attention wins and is cleared; otherwise a not-ready condition; otherwise the
  // previous command's sense.
  Sense s = lastSense_;
  if (settings_.state.unitAttention) {
    s = *settings_.state.unitAttention;
    settings_.state.unitAttention.reset();
  } else if (auto nr = mediumNotReady()) {
    s = *nr;
  }
  const auto bytes = senseBytes(s);
  return Answer::good({bytes.begin(), bytes.end()});
}

std::vector<std::uint8_t> SimDrive::standardInquiry() {
  // Callers must make sure identity_ holds a value.
  std::vector<std::uint8_t> d = identity_->inquiry;
  // The vendor-specific bytes 84-87 come from the drive's own template, not
  // from the boot block's.
  const auto& marker = settings_.hardware.inquiryMarker;
  // Only when the identity is not from the boot block and the template reaches byte 87; up to four
  // marker bytes are copied.
  if (!identity_->fromBootBlock && d.size() >= 88) {
    std::copy_n(marker.begin(), std::min<std::size_t>(4, marker.size()), d.begin() + 84);
  }
  return d;
}

std::vector<std::uint8_t> SimDrive::vendorPage() {
  const auto& v = settings_.vendorPage;
  // The standard data padded to kVendorPageSize. Signature at 96, record-area length at 104-105,
  // flash ID at 106-109 (all FFh without one), modulus, flags, encryption and record count at 111,
  // 112, 114 and 115, 8-byte records from 116, then the key.
  std::vector<std::uint8_t> p = standardInquiry();
  p.resize(kVendorPageSize, 0);
  p[4] = static_cast<std::uint8_t>(kVendorPageSize - 5);
  std::copy_n(v.signature.begin(), std::min<std::size_t>(8, v.signature.size()), p.begin() + 96);
  // Records beyond kMaxRangeRecords are left out; with two records the default length is 26 + 16 =
  // 42 and the key starts at 132.
  const std::size_t n = std::min(v.ranges.size(), kMaxRangeRecords);
  const std::uint16_t length = v.length.value_or(static_cast<std::uint16_t>(26 + 8 * n));
  p[104] = static_cast<std::uint8_t>(length >> 8);
  p[105] = static_cast<std::uint8_t>(length);
  const std::array<std::uint8_t, 4> none{0xFF, 0xFF, 0xFF, 0xFF};
  const auto& id = settings_.hardware.flashId ? *settings_.hardware.flashId : none;
  std::copy(id.begin(), id.end(), p.begin() + 106);
  p[111] = v.bankModulus;
  p[112] = v.flags;
  p[114] = v.encryption;
  p[115] = static_cast<std::uint8_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto* r = &p[116 + 8 * k];
    const auto& rec = v.ranges[k];
    // Each record: kind in byte 0, byte 1 zero, first and last as 24-bit big-endian values in
    // bytes 2-4 and 5-7.
    r[0] = rec.kind;
    r[2] = static_cast<std::uint8_t>(rec.first >> 16);
    r[3] = static_cast<std::uint8_t>(rec.first >> 8);
    r[4] = static_cast<std::uint8_t>(rec.first);
    r[5] = static_cast<std::uint8_t>(rec.last >> 16);
    r[6] = static_cast<std::uint8_t>(rec.last >> 8);
    r[7] = static_cast<std::uint8_t>(rec.last);
  }
  std::copy(v.key.begin(), v.key.end(), p.begin() + static_cast<std::ptrdiff_t>(116 + 8 * n));
  return p;
}

SimDrive::Answer SimDrive::inquiry(const Request& rq) {
  const auto cdb = rq.cdb;
  // CmdDt is refused; EVPD offers only the page list (00h, 80h) and page 80h, whose serial-number
  // length is a single byte.
  const bool evpd = cdb[1] & 0x01;
  const bool cmdDt = cdb[1] & 0x02;
  if (cmdDt) return Answer::check(kInvalidField);
  if (evpd) {
    if (cdb[2] == 0x00) return Answer::good({0x05, 0x00, 0x00, 0x02, 0x00, 0x80});
    if (cdb[2] == 0x80) {
      const auto& serial = settings_.hardware.serialNumber;
      std::vector<std::uint8_t> d{0x05, 0x80, 0x00, static_cast<std::uint8_t>(serial.size())};
      d.insert(d.end(), serial.begin(), serial.end());
      return Answer::good(std::move(d));
    }
    return Answer::check(kInvalidField);
  }
  // Standard data needs a page code of 0.
  if (cdb[2] != 0) return Answer::check(kInvalidField);
  if (!identity_) return Answer::check(kInternalFailure);  // nothing to boot from
  // Bit 6 of the control byte (vendor specific) asks for the vendor page.
  if ((cdb[5] & 0x40) && settings_.vendorPage.present && !identity_->fromBootBlock) {
    return Answer::good(vendorPage());
  }
  // A drive may send fewer bytes of standard data than the template holds;
  // its additional length then says so.
  auto d = standardInquiry();
  // A 96-byte template cut to an inquiryLength of 36 gives 36 bytes with additional length 31.
  d.resize(std::min<std::size_t>(d.size(), settings_.hardware.inquiryLength));
  if (d.size() >= 5) d[4] = static_cast<std::uint8_t>(d.size() - 5);
  return Answer::good(std::move(d));
}

SimDrive::Answer SimDrive::startStopUnit(const Request& rq) {
  const auto cdb = rq.cdb;
  const bool immediate = cdb[1] & 0x01;
  const std::uint8_t powerCondition = cdb[4] >> 4;
  const bool loadEject = cdb[4] & 0x02;
  const bool start = cdb[4] & 0x01;
  auto& s = settings_.state;
  const auto& hw = settings_.hardware;
  Answer a = Answer::good();
  // A non-zero power condition ignores the start and load/eject bits.
  if (powerCondition != 0) return a;  // a power-state change only
  if (loadEject && !start) {
    // Either prevent flag blocks eject; each configured refusal is used up by one refused attempt.
    if (s.prevent || s.persistentPrevent) return Answer::check(kRemovalPrevented);
    if (s.ejectRefusals > 0) {
      --s.ejectRefusals;  // the other program still holds the disc
      return Answer::check(kRemovalPrevented);
    }
    if (hw.loader == Loader::Tray) {
      if (!s.trayOpen) {
        s.trayOpen = true;
        if (!immediate) a.seconds += hw.trayMoveSeconds;
        if (s.medium != Medium::None) mediaEvent_ = 3;  // media removal
      }
      // With discTakenOnEject the disc goes even when the tray was already open.
      if (s.discTakenOnEject) s.medium = Medium::None;
    } else if (s.medium != Medium::None) {
      s.medium = Medium::None;  // the disc comes out of the slot
      mediaEvent_ = 3;
      if (!immediate) a.seconds += hw.trayMoveSeconds;
    }
    // Ejecting cancels readiness and any pending medium-changed attention, so sense then reports
    // tray open or no medium rather than becoming ready.
    readyAt_ = nanoseconds(0);
    pendingMediaAttention_ = false;
    return a;
  }
  if (loadEject && start) {
    // Each count of trayStaysOpen ignores one load and still answers good.
    if (hw.loader == Loader::Tray && s.trayOpen && s.trayStaysOpen > 0) {
      --s.trayStaysOpen;  // nothing moves it: it waits to be pushed in
      return a;
    }
    if (hw.loader == Loader::Tray && s.trayOpen) {
      s.trayOpen = false;
      if (!immediate) a.seconds += hw.trayMoveSeconds;
      // Readiness counts from the end of the tray's move, even when the immediate answer does not
      // wait for it; trayClosed then lets the tray-open loader act.
      becomeReady(immediate ? hw.trayMoveSeconds : a.seconds);
      trayClosed();
    }
    return a;
  }
  // Stopping changes no state.
  if (!start) return a;  // stop the spindle
  // Start is refused only for a missing medium (ASC 3Ah); a drive still spinning up answers good.
  if (auto nr = mediumNotReady(); nr && nr->asc == 0x3A) return Answer::check(*nr);
  return a;
}

SimDrive::Answer SimDrive::preventAllow(const Request& rq) {
  const auto cdb = rq.cdb;
  // The persistent bit picks which flag changes and the prevent bit gives its new value; the two
  // flags are independent.
  const bool prevent = cdb[4] & 0x01;
  const bool persistent = cdb[4] & 0x02;
  if (persistent) {
    settings_.state.persistentPrevent = prevent;
  } else {
    settings_.state.prevent = prevent;
  }
  return Answer::good();
}

SimDrive::Answer SimDrive::readBuffer(const Request& rq) {
  const auto cdb = rq.cdb;
  const std::uint8_t mode = cdb[1] & 0x1F;
  const std::uint8_t id = cdb[2];
  const std::uint32_t offset = be24(cdb, 3);
  const std::uint32_t length = be24(cdb, 6);
  std::span<const std::uint8_t> buffer;
  std::size_t size = 0;
  // A buffer-mode drive's loader owns buffers 00h and 01h.
  if (bufferMode_ && (id == 0x00 || id == 0x01) && mode != 0x03) return loader(rq, DataDirection::In);
  if (id == 0x01 && settings_.hardware.readBuffer01) {
    // Modes 1 and 2 of the download buffer are the download loader's read-back.
    if (mode == 0x01 || mode == 0x02) return loader(rq, DataDirection::In);
    // Only the size is known here; the buffer stays empty, so only the descriptor mode can answer
    // for 01h.
    size = download_->bufferSize();
  } else if (id == 0xE2) {
    buffer = vendorData_;
  } else if (id == 0xF0 && settings_.hardware.readBufferF0) {
    buffer = flash_.contents();
  } else {
    return Answer::check(kInvalidField);
  }
  if (!buffer.empty()) size = buffer.size();
  // Four bytes: offset boundary 0, then the capacity as 24 bits, capped at FFFFFFh; a 65536-byte
  // flash gives 01h 00h 00h.
  if (mode == 0x03) {  // descriptor: offset boundary and capacity
    const auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFF));
    return Answer::good({0x00, static_cast<std::uint8_t>(capacity >> 16), static_cast<std::uint8_t>(capacity >> 8),
                         static_cast<std::uint8_t>(capacity)});
  }
  if (mode != 0x01 && mode != 0x02) return Answer::check(kInvalidField);
  // Written so offset + length cannot overflow: the offset is checked first, then the room left
  // after it.
  if (offset > buffer.size() || buffer.size() - offset < length) return Answer::check(kInvalidField);
  // The flash goes through flashRead, which may encrypt the bytes.
  if (id == 0xF0) return flashRead(offset, length);
  return Answer::good({buffer.begin() + offset, buffer.begin() + offset + length});
}

std::vector<std::uint8_t> SimDrive::feature(std::uint16_t code, bool& known) {
  const auto& hw = settings_.hardware;
  // Each descriptor is built with known set; codes not handled here, or 1Eh and 1Fh on a drive
  // without the matching CD or DVD read profile, come back with known false.
  const auto has = [&](std::uint16_t p) { return std::find(hw.profiles.begin(), hw.profiles.end(), p) != hw.profiles.end(); };
  const bool mediumIn = currentProfile() != 0;
  known = true;
  switch (code) {
    case 0x0000: {
      std::vector<std::uint8_t> f{0x00, 0x00, 0x03, static_cast<std::uint8_t>(4 * hw.profiles.size())};
      const auto current = currentProfile();
      for (auto p : hw.profiles) {
        // Four bytes per profile, with the low bit of byte 2 set on the current one.
        f.insert(f.end(), {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
                           static_cast<std::uint8_t>(p == current ? 1 : 0), 0});
      }
      return f;
    }
    case 0x0001:
      return {0x00, 0x01, 0x0B, 0x08, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00};
    case 0x0002:
      return {0x00, 0x02, 0x07, 0x04, 0x02, 0x00, 0x00, 0x00};
    case 0x0003: {
      const std::uint8_t mechanism = hw.loader == Loader::Tray ? 1 : 0;
      return {0x00, 0x03, 0x07, 0x04, static_cast<std::uint8_t>(mechanism << 5 | 0x08 | 0x01), 0x00, 0x00, 0x00};
    }
    case 0x001E:
      if (has(0x08)) return {0x00, 0x1E, static_cast<std::uint8_t>(0x08 | (mediumIn ? 1 : 0)), 0x04, 0, 0, 0, 0};
      break;
    case 0x001F:
      if (has(0x10)) return {0x00, 0x1F, static_cast<std::uint8_t>(0x04 | (mediumIn ? 1 : 0)), 0x04, 0, 0, 0, 0};
      break;
    default:
      break;
  }
  known = false;
  return {};
}

SimDrive::Answer SimDrive::getConfiguration(const Request& rq) {
  const auto cdb = rq.cdb;
  // Request type 0 lists features from start upward, 1 only current ones (bit 0 of byte 2), 2 only
  // the one named by start; 3 is refused.
  const std::uint8_t rt = cdb[1] & 0x03;
  const std::uint16_t start = static_cast<std::uint16_t>(be16(cdb, 2));
  if (rt == 3) return Answer::check(kInvalidField);
  const std::uint16_t profile = currentProfile();
  std::vector<std::uint8_t> d{0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(profile >> 8),
                              static_cast<std::uint8_t>(profile)};
  const std::uint16_t codes[] = {0x0000, 0x0001, 0x0002, 0x0003, 0x001E, 0x001F};
  for (auto code : codes) {
    if (rt == 2 ? code != start : code < start) continue;
    bool known = false;
    auto f = feature(code, known);
    if (!known || (rt == 1 && !(f[2] & 0x01))) continue;
    d.insert(d.end(), f.begin(), f.end());
  }
  // The length counts everything after its own four bytes; type 2 for feature 0003h gives the
  // 8-byte header plus 8 bytes, length 12.
  const auto length = static_cast<std::uint32_t>(d.size() - 4);
  d[0] = static_cast<std::uint8_t>(length >> 24);
  d[1] = static_cast<std::uint8_t>(length >> 16);
  d[2] = static_cast<std::uint8_t>(length >> 8);
  d[3] = static_cast<std::uint8_t>(length);
  return Answer::good(std::move(d));
}

SimDrive::Answer SimDrive::getEventStatus(const Request& rq) {
  const auto cdb = rq.cdb;
  const bool polled = cdb[1] & 0x01;
  const std::uint8_t classes = cdb[4];
  // Only polled requests are served; when both media and power classes are asked, media wins.
  if (!polled) return Answer::check(kInvalidField);  // no asynchronous notification
  constexpr std::uint8_t kSupported = 0x14;          // power management and media
  const auto& s = settings_.state;
  if (classes & 0x10) {
    // An empty slot loader reports its slot as an open door.
    const bool open = settings_.hardware.loader == Loader::Tray ? s.trayOpen
                      : settings_.hardware.loader == Loader::Slot ? s.medium == Medium::None
                                                                   : false;
    // Bit 0 is the open door, bit 1 a present medium.
    const std::uint8_t status = static_cast<std::uint8_t>((open ? 0x01 : 0) | (s.medium != Medium::None ? 0x02 : 0));
    std::vector<std::uint8_t> d{0x00, 0x06, 0x04, kSupported, mediaEvent_, status, 0x00, 0x00};
    // The media event is reported once, then cleared.
    mediaEvent_ = 0;
    return Answer::good(std::move(d));
  }
  if (classes & 0x04) {
    return Answer::good({0x00, 0x06, 0x02, kSupported, 0x00, 0x01, 0x00, 0x00});
  }
  // No supported class asked: the four-byte header alone.
  return Answer::good({0x00, 0x02, 0x80, kSupported});
}

SimDrive::Answer SimDrive::readDiscInformation(const Request& rq) {
  const auto cdb = rq.cdb;
  // Only data type 0 is served; the row's needsMedium check has already run.
  if (cdb[1] & 0x07) return Answer::check(kInvalidField);  // disc information only
  const auto m = settings_.state.medium;
  const bool erasable = m == Medium::CdRw || m == Medium::DvdRw || m == Medium::DvdPlusRw || m == Medium::DvdRam;
  std::vector<std::uint8_t> d(34, 0);
  d[1] = 0x20;
  d[2] = static_cast<std::uint8_t>((erasable ? 0x10 : 0) | 0x0C | 0x02);  // last session and disc complete
  d[3] = 1;
  d[4] = 1;
  d[5] = 1;
  d[6] = 1;
  // The low two bits of backgroundFormat, which closeTrackSession can change.
  d[7] = static_cast<std::uint8_t>(settings_.state.backgroundFormat & 0x03);
  return Answer::good(std::move(d));
}

std::vector<std::uint8_t> SimDrive::capabilitiesPage(std::uint8_t pageControl) {
  const auto& hw = settings_.hardware;
  const auto has = [&](std::uint16_t p) { return std::find(hw.profiles.begin(), hw.profiles.end(), p) != hw.profiles.end(); };
  // 30 bytes: page code and a page length of 1Ch.
  std::vector<std::uint8_t> p(30, 0);
  p[0] = 0x2A;
  p[1] = 0x1C;
  // Changeable values (page control 1) have no bits set past the header.
  if (pageControl == 1) return p;  // nothing can be changed
  const bool cdRead = has(0x08);
  p[2] = static_cast<std::uint8_t>((cdRead ? 0x07 : 0) | (has(0x10) ? 0x18 : 0) | (has(0x12) ? 0x20 : 0));
  p[3] = static_cast<std::uint8_t>((has(0x09) ? 0x05 : 0) | (has(0x0A) ? 0x02 : 0) | (has(0x11) ? 0x10 : 0) |
                                   (has(0x12) ? 0x20 : 0));
  p[4] = static_cast<std::uint8_t>(0x40 | (cdRead ? 0x01 : 0));
  p[5] = 0x23;
  // The lock bit shows only in current values and when either prevent flag is set.
  const bool locked = pageControl == 0 && (settings_.state.prevent || settings_.state.persistentPrevent);
  const std::uint8_t mechanism = hw.loader == Loader::Tray ? 1 : 0;
  p[6] = static_cast<std::uint8_t>(mechanism << 5 | 0x08 | (locked ? 0x02 : 0) | 0x01);
  p[12] = 0x08;  // 2048 KiB buffer
  return p;
}

SimDrive::Answer SimDrive::modeSense10(const Request& rq) {
  const auto cdb = rq.cdb;
  // Saved values are refused with saving-not-supported; only page 2Ah or 3Fh (all pages) with
  // subpage 0 are served.
  const std::uint8_t pageControl = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  if (pageControl == 3) return Answer::check(kSavingNotSupported);
  if ((page != 0x2A && page != 0x3F) || cdb[3] != 0) return Answer::check(kInvalidField);  // no subpages
  // An 8-byte header without block descriptors, then the page.
  std::vector<std::uint8_t> d(8, 0);
  const auto p = capabilitiesPage(pageControl);
  d.insert(d.end(), p.begin(), p.end());
  // Mode data length excludes its own two bytes: 8 + 30 = 38 gives 36.
  const auto length = static_cast<std::uint16_t>(d.size() - 2);
  d[0] = static_cast<std::uint8_t>(length >> 8);
  d[1] = static_cast<std::uint8_t>(length);
  return Answer::good(std::move(d));
}

SimDrive::Answer SimDrive::closeTrackSession(const Request& rq) {
  const auto cdb = rq.cdb;
  const std::uint8_t function = cdb[2] & 0x07;
  Answer a = Answer::good();
  // Function 0 moves a background format of 2 to 1; without the Immed bit the command takes half a
  // second.
  if (function == 0 && settings_.state.backgroundFormat == 2) settings_.state.backgroundFormat = 1;
  if (!(cdb[1] & 0x01)) a.seconds += 0.5;
  return a;
}

std::uint8_t SimDrive::readMemory(std::uint32_t address) {
  // Addresses never written read as zero.
  const auto get = [&](std::uint32_t a) -> std::uint8_t {
    auto it = settings_.memory.find(a);
    return it == settings_.memory.end() ? 0 : it->second;
  };
  std::uint8_t v = get(address);
  if (address == 0x4814) {
    // The strap shows in bit 1 while bit 0 of 4816h selects it.
    v = static_cast<std::uint8_t>(v & ~0x02);
    if ((get(0x4816) & 0x01) && settings_.hardware.strap) v |= 0x02;
  }
  return v;
}

SimDrive::Answer SimDrive::vendorFlashPage(const Request& rq) {
  const auto cdb = rq.cdb;
  if (cdb[4] != 0xFF) return Answer::check(kInvalidField);  // the only selector: the flash
  // Bank times 64 KiB plus the offset: bank 1, offset 0100h gives 10100h; all 128 bytes must lie
  // inside the flash.
  const std::size_t address = static_cast<std::size_t>(cdb[6]) * 0x10000 + be16(cdb, 7);
  if (address > flash_.size() || flash_.size() - address < 128) return Answer::check(kAddressOutOfRange);
  return flashRead(address, 128);
}

SimDrive::Answer SimDrive::vendorReadMemory(const Request& rq) {
  const auto cdb = rq.cdb;
  if (cdb[2] != 0 || cdb[3] != 0 || cdb[4] != 0x01) return Answer::check(kInvalidField);
  const std::uint32_t address = be32(cdb, 5);
  std::vector<std::uint8_t> d(128);
  // Each byte goes through readMemory, so the strap rule applies inside the range; the address
  // wraps at 32 bits.
  for (std::uint32_t i = 0; i < 128; ++i) d[i] = readMemory(address + i);
  return Answer::good(std::move(d));
}

SimDrive::Answer SimDrive::vendorWriteMemory(const Request& rq) {
  const auto cdb = rq.cdb;
  if (cdb[2] != 0 || cdb[3] != 0 || cdb[4] != 0x01) return Answer::check(kInvalidField);
  // Stored as given; a write to 4814h does not stop its bit 1 from being recomputed on read.
  settings_.memory[be32(cdb, 5)] = cdb[9];
  return Answer::good();
}

SimDrive::Answer SimDrive::vendorFlashId(const Request&) {
  std::vector<std::uint8_t> d(128, 0);
  // Four bytes of flash ID, the rest zero; all zero without one.
  if (settings_.hardware.flashId) std::copy_n(settings_.hardware.flashId->begin(), 4, d.begin());
  return Answer::good(std::move(d));
}

SimDrive::Answer SimDrive::vendorNvramWrite(const Request& rq) {
  // Address from bytes 7-8, value from byte 9; no range is checked.
  settings_.nvram[be16(rq.cdb, 7)] = rq.cdb[9];
  return Answer::good();
}

SimDrive::Answer SimDrive::extendedRevision(const Request& rq) {
  const auto cdb = rq.cdb;
  // Bytes 1-2 must be 0Eh 02h; a drive without an extended revision answers invalid opcode, as if
  // it lacked the command.
  if (cdb[1] != 0x0E || cdb[2] != 0x02) return Answer::check(kInvalidField);
  if (!identity_ || identity_->identity.extendedRevision.empty()) return Answer::check(kInvalidOpcode);
  std::vector<std::uint8_t> d(16, 0);
  const auto& ext = identity_->identity.extendedRevision;
  std::copy_n(ext.begin(), std::min<std::size_t>(7, ext.size()), d.begin());
  return Answer::good(std::move(d));
}

// ---------------------------------------------------------------- loaders

DownloadSetup SimDrive::downloadSetup() {
  // The size, flash ID and largest block always come from the settings; the page's fields and the
  // 16-byte chain from inquiry bytes 16-31 only when the vendor page is present and the drive's
  // own code runs.
  DownloadSetup s;
  s.flashId = settings_.hardware.flashId;
  s.flashSize = flash_.size();
  s.largestBlock = settings_.loader.largestBlock;
  // Without its vendor page (none, or the boot block's code runs) the drive
  // has no flags, no encryption and the default modulus.
  if (settings_.vendorPage.present && identity_ && !identity_->fromBootBlock) {
    const auto& v = settings_.vendorPage;
    s.flags = v.flags;
    s.encryption = v.encryption;
    s.bankModulus = v.bankModulus;
    s.key = v.key;
    std::copy_n(identity_->inquiry.begin() + 16, 16, s.chain.begin());
  }
  return s;
}

bool SimDrive::pageAsksEncryption() { return downloadSetup().encrypted(); }

SimDrive::Answer SimDrive::flashRead(std::size_t address, std::size_t length) {
  // Callers have checked the range. Encrypted reads must be whole 16-byte pieces: 128 bytes pass,
  // 100 are refused.
  const auto& bytes = flash_.contents();
  const std::span<const std::uint8_t> plain(bytes.data() + address, length);
  if (!pageAsksEncryption()) return Answer::good({plain.begin(), plain.end()});
  if (length % 16 != 0) return Answer::check(kInvalidField);
  const auto s = downloadSetup();
  return Answer::good(encryptFlashPieces(plain, s.key, s.chain));
}

// Reached only for 3Bh, and dispatch has already handed over the announced bytes.
SimDrive::Answer SimDrive::downloadWrite(const Request& rq) { return loader(rq, DataDirection::Out); }

SimDrive::Answer SimDrive::legacyCommand(const Request& rq) {
  // Only F2h 03h carries data (out); the other legacy commands have none.
  return loader(rq, rq.cdb[1] == 0x03 ? DataDirection::Out : DataDirection::None);
}

SimDrive::Answer SimDrive::postFlashCommand(const Request& rq) {
  // The direction from the block: DFh 89h and DFh 00h 0Ah 00h are in, DFh 00h 0Ah 01h is out, the
  // rest have no data, matching the rows' phases.
  const bool in = rq.cdb[1] == 0x89 || (rq.cdb[1] == 0x00 && rq.cdb[2] == 0x0A && rq.cdb[3] == 0x00);
  const bool out = rq.cdb[1] == 0x00 && rq.cdb[2] == 0x0A && rq.cdb[3] == 0x01;
  return loader(rq, in ? DataDirection::In : out ? DataDirection::Out : DataDirection::None);
}

// The loaders answer; the drive carries out what they ask: program the
// flash, then restart.
SimDrive::Answer SimDrive::loader(const Request& rq, DataDirection direction) {
  // The loader is chosen by opcode and configured family; a family without the command refuses
  // with invalid opcode (3Ch with invalid field). A buffer-mode loader takes 3Bh/3Ch before the
  // download family. Anything unmatched, DFh included, goes to the post-flash commands.
  const auto cdb = rq.cdb;
  const LoaderCommand command{cdb, direction, rq.dataOut};
  const bool legacy = settings_.loader.family == LoaderFamily::Legacy;
  const bool download = settings_.loader.family == LoaderFamily::Download;
  const BufferModeSetup bufferSetup{flash_.size(), settings_.loader.signature};
  LoaderAnswer l;
  switch (cdb[0]) {
    case 0x3B:
      l = bufferMode_ ? bufferMode_->write(command, bufferSetup)
          : download  ? download_->write(command, downloadSetup())
                      : LoaderAnswer::refuse(kInvalidOpcode);
      break;
    case 0x3C:
      l = bufferMode_ ? bufferMode_->read(command, bufferSetup)
          : download  ? download_->readBack(command)
                      : LoaderAnswer::refuse(kInvalidField);
      break;
    case 0xFD:
      l = bufferMode_    ? bufferMode_->signature(command, bufferSetup)
          : checksummed_ ? checksummed_->signature(command, settings_.loader.signature)
                         : LoaderAnswer::refuse(kInvalidOpcode);
      break;
    case 0xFA:
      l = checksummed_ ? checksummed_->write(command)
          : trayOpen_  ? trayOpen_->write(command, settings_.loader.unlockGuard, trayIsOpen())
                       : LoaderAnswer::refuse(kInvalidOpcode);
      break;
    case 0xCB:
    case 0xCC: {
      if (!cc_) {
        l = LoaderAnswer::refuse(kInvalidOpcode);
        break;
      }
      // Without a flash ID the loader sees FFh in all four bytes.
      CcSetup setup{flash_.size(), {0xFF, 0xFF, 0xFF, 0xFF}, settings_.loader.selectCodes, settings_.loader.resetSeconds};
      if (settings_.hardware.flashId) setup.id = *settings_.hardware.flashId;
      l = cdb[0] == 0xCB ? cc_->cb(command, setup) : cc_->cc(command, setup);
      break;
    }
    case 0xF0:
      l = trayOpen_ ? trayOpen_->unlock(command, settings_.loader.unlockGuard, trayIsOpen())
                    : LoaderAnswer::refuse(kInvalidOpcode);
      break;
    case 0xF2: {
      // A drive running its boot block's code (revision "0...") is in its loader already.
      const bool inLoader = !identity_ || identity_->identity.revision.starts_with('0');
      l = legacy ? legacy_->execute(command, LegacySetup{inLoader, flash_.size()})
                 : LoaderAnswer::refuse(kInvalidOpcode);
      break;
    }
    default:
      l = postFlash_->execute(command);
      break;
  }
  // What the loader asked for is carried out before the answer is built.
  carryOut(l);
  Answer a;
  a.sense = l.sense;
  a.data = std::move(l.data);
  a.seconds = l.seconds;
  return a;
}

SimDrive::Answer SimDrive::familyCommand(const Request& rq) {
  const std::uint8_t op = rq.cdb[0];
  // FAh and CBh 00h/01h carry data out; F0h and CCh 00h carry it in; the rest have none.
  const bool out = op == 0xFA || (op == 0xCB && (rq.cdb[1] == 0x00 || rq.cdb[1] == 0x01));
  const bool in = op == 0xF0 || (op == 0xCC && rq.cdb[1] == 0x00);
  return loader(rq, out ? DataDirection::Out : in ? DataDirection::In : DataDirection::None);
}

void SimDrive::carryOut(LoaderAnswer& l) {
  // Each sector a write touches is erased: with 4096-byte sectors a 200h-byte write at 1F00h ends
  // at 20FFh and erases sectors 1 and 2. Writes starting past the flash are skipped and ends are
  // clamped to it.
  if (programHangs_ && !l.program.empty()) {
    // The part erased what it was to program and never comes back from
    // programming: the drive answers not ready (02h/04h/01h) for good,
    // keeps the identification it had, and never restarts or leaves the bus.
    for (const auto& w : l.program) {
      if (w.bytes.empty() || w.address >= flash_.size()) continue;
      const std::size_t last = std::min<std::size_t>(w.address + w.bytes.size(), flash_.size()) - 1;
      for (std::size_t s = w.address / flash_.sectorSize(); s <= last / flash_.sectorSize(); ++s) flash_.eraseSector(s);
    }
    busyForever_ = true;
    busyUntil_ = now() + seconds(1.0);
    return;
  }
  // Programmed at once; the restart and the return to the bus count from whichever is later, now
  // or the time the flash is ready.
  for (const auto& w : l.program) flash_.eraseAndProgram(w.address, w.bytes);
  if (l.restart) restartUntil_ = std::max(now(), flash_.readyAt()) + seconds(kRestartSeconds);
  if (l.vanishSeconds) {
    // Off the bus until it has started again; handles opened before are stale.
    goneUntil_ = std::max(now(), flash_.readyAt()) + seconds(*l.vanishSeconds);
    ++generation_;
  }
}

bool SimDrive::trayIsOpen() const {
  // A slot loader never has an open tray here.
  return settings_.state.trayOpen && settings_.hardware.loader == Loader::Tray;
}

void SimDrive::trayClosed() {
  // Only the tray-open family reacts, and its answer is carried out like a command's.
  if (!trayOpen_) return;
  auto l = trayOpen_->trayClosed();
  carryOut(l);
}

// A CBh/CCh drive runs the firmware of its main area.
std::optional<DriveIdentity> SimDrive::readIdentity() {
  const auto& bytes = flash_.contents();
  if (settings_.loader.family == LoaderFamily::Cc) {
    // A flash no larger than the main area's start gives no identity, so INQUIRY answers an
    // internal failure.
    if (bytes.size() <= kCcMainAreaAddress) return std::nullopt;
    return readDriveIdentity(std::span<const std::uint8_t>(bytes).subspan(kCcMainAreaAddress));
  }
  return readDriveIdentity(bytes);
}

// The end of a restart (after the loader programmed the flash, a power-on
// reset, or coming back after vanishing): the drive starts the code it now
// holds.
void SimDrive::restart() {
  // Re-reads the identity so newly programmed code answers, resets every loader and the post-flash
  // state, and sets a power-on reset attention that replaces any pending one. Busy is left as it
  // is.
  restartUntil_ = nanoseconds(0);
  identity_ = readIdentity();
  download_->reset();
  legacy_->reset();
  if (bufferMode_) bufferMode_->reset();
  if (checksummed_) checksummed_->reset();
  if (trayOpen_) trayOpen_->reset();
  if (cc_) cc_->reset();
  postFlash_->reset();
  settings_.state.unitAttention = kPowerOnReset;
  pendingMediaAttention_ = false;
  // A loaded disc behind a closed tray spins up again; otherwise readyAt_ is left unchanged.
  if (settings_.state.medium != Medium::None && !settings_.state.trayOpen) {
    readyAt_ = now() + seconds(settings_.hardware.spinUpSeconds);
  }
}

}  // namespace zeffra::sim
