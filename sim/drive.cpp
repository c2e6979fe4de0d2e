#include "sim/drive.h"

#include "sim/loader_download.h"
#include "sim/loader_legacy.h"
#include "sim/post_flash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zeffra::sim {
namespace {

using std::chrono::nanoseconds;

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

constexpr std::size_t kReceivedKept = 4096;
constexpr double kCommandSeconds = 0.0005;

nanoseconds seconds(double s) {
  if (!std::isfinite(s) || s > 1e9) return nanoseconds(std::numeric_limits<std::int64_t>::max() / 2);
  return nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

std::uint32_t be16(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 8 | c[at + 1]);
}
std::uint32_t be24(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 16 | c[at + 1] << 8 | c[at + 2]);
}
std::uint32_t be32(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at]) << 24 | be24(c, at + 1);
}

// The CDB length a command needs, by its group code.
std::size_t cdbLengthOf(std::uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    default: return 12;  // groups 3, 5 and the vendor groups 6, 7
  }
}

// READ BUFFER of the download buffer: the download loader's read-back.
bool isDownloadReadBack(std::span<const std::uint8_t> cdb) {
  const std::uint8_t mode = cdb[1] & 0x1F;
  return cdb[2] == 0x01 && (mode == 0x01 || mode == 0x02);
}

bool allowedWhileAttention(std::uint8_t opcode) {
  // INQUIRY, REQUEST SENSE, GET CONFIGURATION and GET EVENT STATUS
  // NOTIFICATION neither report nor clear a unit attention.
  return opcode == 0x12 || opcode == 0x03 || opcode == 0x46 || opcode == 0x4A;
}

}  // namespace

std::array<std::uint8_t, kSenseSize> senseBytes(const Sense& sense) {
  std::array<std::uint8_t, kSenseSize> s{};
  s[0] = 0x70;
  s[2] = sense.key & 0x0F;
  s[7] = 10;
  s[12] = sense.asc;
  s[13] = sense.ascq;
  return s;
}

struct SimDrive::Answer {
  std::optional<Sense> sense;
  std::vector<std::uint8_t> data;
  double seconds = kCommandSeconds;
  std::uint32_t consumed = 0;  // data-out bytes taken

  static Answer good(std::vector<std::uint8_t> data = {}) { return Answer{std::nullopt, std::move(data)}; }
  static Answer check(const Sense& s) { return Answer{s, {}}; }
  Answer& truncate(std::size_t allocation) {
    if (data.size() > allocation) data.resize(allocation);
    return *this;
  }
};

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
  return std::nullopt;
}

SimDrive::SimDrive(DriveSettings settings, std::vector<std::uint8_t> flash, platform::Clock& clock)
    : settings_(std::move(settings)),
      flash_(std::move(flash), settings_.hardware.flashSectorSize, clock),
      loadedFlash_(flash_.contents()),
      download_(std::make_unique<DownloadLoader>(flash_.size())),
      legacy_(std::make_unique<LegacyLoader>(flash_.size())),
      postFlash_(std::make_unique<PostFlashCommands>(settings_.seed, settings_.loader.guardBytes)),
      clock_(clock),
      random_(settings_.seed) {
  identity_ = readDriveIdentity(flash_.contents());
  if (settings_.hardware.vendorDataMarker) {
    vendorData_[0x2C6] = static_cast<std::uint8_t>(settings_.hardware.vendorDataMarker);
  }
}

SimDrive::~SimDrive() = default;

// ---------------------------------------------------------------- public

bool SimDrive::present() {
  std::lock_guard lock(mutex_);
  settle();
  return goneUntil_.count() == 0;
}

std::uint64_t SimDrive::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

DriveSettings SimDrive::settings() {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::vector<std::uint8_t> SimDrive::flash() {
  std::lock_guard lock(mutex_);
  return flash_.contents();
}

void SimDrive::setFlash(std::vector<std::uint8_t> flash) {
  std::lock_guard lock(mutex_);
  flash_.replace(std::move(flash));
  identity_ = readDriveIdentity(flash_.contents());
  download_->resize(flash_.size());
  legacy_->resize(flash_.size());
}

bool SimDrive::flashChanged() {
  std::lock_guard lock(mutex_);
  return flash_.contents() != loadedFlash_;
}

std::optional<DriveIdentity> SimDrive::identity() {
  std::lock_guard lock(mutex_);
  return identity_;
}

void SimDrive::powerOnReset() {
  std::lock_guard lock(mutex_);
  restartUntil_ = nanoseconds(0);
  download_->reset();
  legacy_->reset();
  postFlash_->reset();
  identity_ = readDriveIdentity(flash_.contents());
  settings_.state.unitAttention = kPowerOnReset;
  pendingMediaAttention_ = false;
  busyUntil_ = nanoseconds(0);
  busyForever_ = false;
  if (settings_.state.medium != Medium::None && !settings_.state.trayOpen) {
    readyAt_ = now() + seconds(settings_.hardware.spinUpSeconds);
  }
}

void SimDrive::insertMedium(Medium medium) {
  std::lock_guard lock(mutex_);
  settings_.state.medium = medium;
  if (!settings_.state.trayOpen) becomeReady(0);
}

std::vector<ReceivedCommand> SimDrive::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void SimDrive::clearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

DriveResponse SimDrive::execute(std::span<const std::uint8_t> cdb, DataDirection direction,
                                std::span<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  settle();
  if (goneUntil_.count() != 0) {
    DriveResponse r;
    r.kind = DriveResponse::Kind::TransportError;
    r.error = 1167;  // the device is not connected
    return r;
  }
  bool corrupt = false;
  std::uint32_t corruptByte = 0;
  if (auto faulted = applyFaults(cdb, data, direction, corrupt, corruptByte)) return *faulted;
  DriveResponse r = run(cdb, direction, data);
  if (corrupt && r.transferred > corruptByte) data[corruptByte] ^= 0xFF;
  return r;
}

// ---------------------------------------------------------------- internals

void SimDrive::settle() {
  const auto t = now();
  if (goneUntil_.count() != 0 && t >= goneUntil_) {
    // Back on the bus after a reset of its own.
    goneUntil_ = nanoseconds(0);
    settings_.state.unitAttention = kPowerOnReset;
    pendingMediaAttention_ = false;
    if (settings_.state.medium != Medium::None && !settings_.state.trayOpen) {
      readyAt_ = t + seconds(settings_.hardware.spinUpSeconds);
    }
  }
  if (!busyForever_ && busyUntil_.count() != 0 && t >= busyUntil_) busyUntil_ = nanoseconds(0);
  if (restartUntil_.count() != 0 && t >= restartUntil_) restart();
  if (pendingMediaAttention_ && t >= readyAt_) {
    pendingMediaAttention_ = false;
    if (!settings_.state.unitAttention) settings_.state.unitAttention = kMediumChanged;
  }
}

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

std::optional<Sense> SimDrive::mediumNotReady() {
  const auto& s = settings_.state;
  if (s.trayOpen && settings_.hardware.loader == Loader::Tray) return kNoMediumTrayOpen;
  if (now() < readyAt_) return kBecomingReady;
  if (s.medium == Medium::None) return kNoMediumTrayClosed;
  return std::nullopt;
}

std::uint16_t SimDrive::currentProfile() {
  const auto p = profileOf(settings_.state.medium);
  if (!p || mediumNotReady()) return 0;
  const auto& list = settings_.hardware.profiles;
  return std::find(list.begin(), list.end(), *p) != list.end() ? *p : 0;
}

std::optional<DriveResponse> SimDrive::applyFaults(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                                   DataDirection direction, bool& corrupt,
                                                   std::uint32_t& corruptByte) {
  for (auto& f : settings_.faults) {
    if (f.command.size() > cdb.size() || !std::equal(f.command.begin(), f.command.end(), cdb.begin())) continue;
    ++f.seen;
    if (f.seen <= f.skip) continue;
    if (f.count && f.acted >= *f.count) continue;
    if (f.probability < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= f.probability) continue;
    ++f.acted;
    DriveResponse r;
    switch (f.effect) {
      case DriveFault::Effect::Sense:
        r.status = 0x02;
        r.sense = f.sense;
        lastSense_ = f.sense;
        clock_.sleepFor(seconds(kCommandSeconds));
        return r;
      case DriveFault::Effect::NoAnswer:
        if (f.seconds <= 0) {
          r.kind = DriveResponse::Kind::NoAnswer;
          r.delaySeconds = std::numeric_limits<double>::infinity();
          return r;
        }
        r = run(cdb, direction, data);
        r.delaySeconds = f.seconds;
        return r;
      case DriveFault::Effect::TransportError:
        r.kind = DriveResponse::Kind::TransportError;
        r.error = f.error;
        return r;
      case DriveFault::Effect::Busy:
        busyForever_ = f.seconds <= 0;
        busyUntil_ = now() + seconds(busyForever_ ? 1.0 : f.seconds);
        break;
      case DriveFault::Effect::Vanish:
        goneUntil_ = now() + seconds(f.seconds <= 0 ? 1e12 : f.seconds);
        ++generation_;
        r.kind = DriveResponse::Kind::TransportError;
        r.error = 1167;
        return r;
      case DriveFault::Effect::Corrupt:
        corrupt = true;
        corruptByte = f.byte;
        break;
    }
  }
  return std::nullopt;
}

DriveResponse SimDrive::run(std::span<const std::uint8_t> cdbIn, DataDirection direction,
                            std::span<std::uint8_t> data) {
  ReceivedCommand rc{{cdbIn.begin(), cdbIn.end()}, direction, static_cast<std::uint32_t>(data.size())};
  if (received_.size() >= kReceivedKept) received_.erase(received_.begin());
  received_.push_back(std::move(rc));

  // Bytes the transport did not give read as zero.
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(cdbIn.begin(), std::min(cdbIn.size(), bytes.size()), bytes.begin());
  const std::span<const std::uint8_t> cdb(bytes);
  const std::uint8_t opcode = cdbIn.empty() ? 0xFF : cdb[0];

  Answer a;
  if (cdbIn.empty() || cdbIn.size() < cdbLengthOf(opcode)) {
    a = Answer::check(kInvalidField);
  } else if (settings_.state.unitAttention && !allowedWhileAttention(opcode)) {
    a = Answer::check(*settings_.state.unitAttention);
    settings_.state.unitAttention.reset();
  } else if ((busyForever_ || busyUntil_.count() != 0 || restartUntil_.count() != 0) &&
             !allowedWhileAttention(opcode)) {
    a = Answer::check(kBecomingReady);
  } else {
    switch (opcode) {
      case 0x00: a = testUnitReady(); break;
      case 0x03: a = requestSense(cdb); break;
      case 0x12: a = inquiry(cdb); break;
      case 0x1B: a = startStopUnit(cdb); break;
      case 0x1E: a = preventAllow(cdb); break;
      case 0x3B: a = loader(cdb, direction, data); break;  // download mode
      case 0x3C:  // the download buffer's read-back is the download loader's
        a = isDownloadReadBack(cdb) && settings_.hardware.readBuffer01 ? loader(cdb, direction, data) : readBuffer(cdb);
        break;
      case 0x46: a = getConfiguration(cdb); break;
      case 0x4A: a = getEventStatus(cdb); break;
      case 0x51: a = readDiscInformation(cdb); break;
      case 0x5A: a = modeSense10(cdb); break;
      case 0x5B: a = closeTrackSession(cdb); break;
      case 0xDF: a = PostFlashCommands::handles(cdb) ? loader(cdb, direction, data) : vendor(cdb); break;
      case 0xF2: a = loader(cdb, direction, data); break;  // the legacy loader
      case 0xF3: a = extendedRevision(cdb); break;
      default: a = Answer::check(kInvalidOpcode); break;
    }
  }

  DriveResponse r;
  if (a.sense) {
    r.status = 0x02;
    r.sense = *a.sense;
    lastSense_ = *a.sense;
  } else {
    r.status = 0x00;
    lastSense_ = Sense{};
    if (direction == DataDirection::In && !a.data.empty()) {
      const std::size_t n = std::min(a.data.size(), data.size());
      std::copy_n(a.data.begin(), n, data.begin());
      r.transferred = static_cast<std::uint32_t>(n);
    } else if (direction == DataDirection::Out) {
      r.transferred = static_cast<std::uint32_t>(std::min<std::size_t>(a.consumed, data.size()));
    }
  }
  clock_.sleepFor(seconds(a.seconds));
  return r;
}

// ---------------------------------------------------------------- commands

SimDrive::Answer SimDrive::testUnitReady() {
  if (auto s = mediumNotReady()) return Answer::check(*s);
  return Answer::good();
}

SimDrive::Answer SimDrive::requestSense(std::span<const std::uint8_t> cdb) {
  Sense s = lastSense_;
  if (settings_.state.unitAttention) {
    s = *settings_.state.unitAttention;
    settings_.state.unitAttention.reset();
  } else if (auto nr = mediumNotReady()) {
    s = *nr;
  }
  const auto bytes = senseBytes(s);
  return Answer::good({bytes.begin(), bytes.end()}).truncate(cdb[4]);
}

std::vector<std::uint8_t> SimDrive::standardInquiry() {
  std::vector<std::uint8_t> d = identity_->inquiry;
  // The vendor-specific bytes 84-87 come from the drive's own template, not
  // from the boot block's.
  const auto& marker = settings_.hardware.inquiryMarker;
  if (!identity_->fromBootBlock && d.size() >= 88) {
    std::copy_n(marker.begin(), std::min<std::size_t>(4, marker.size()), d.begin() + 84);
  }
  return d;
}

std::vector<std::uint8_t> SimDrive::vendorPage() {
  const auto& v = settings_.vendorPage;
  std::vector<std::uint8_t> p = standardInquiry();
  p.resize(kVendorPageSize, 0);
  p[4] = static_cast<std::uint8_t>(kVendorPageSize - 5);
  std::copy_n(v.signature.begin(), std::min<std::size_t>(8, v.signature.size()), p.begin() + 96);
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

SimDrive::Answer SimDrive::inquiry(std::span<const std::uint8_t> cdb) {
  const bool evpd = cdb[1] & 0x01;
  const bool cmdDt = cdb[1] & 0x02;
  const std::uint32_t allocation = be16(cdb, 3);
  if (cmdDt) return Answer::check(kInvalidField);
  if (evpd) {
    if (cdb[2] == 0x00) return Answer::good({0x05, 0x00, 0x00, 0x02, 0x00, 0x80}).truncate(allocation);
    if (cdb[2] == 0x80) {
      const auto& serial = settings_.hardware.serialNumber;
      std::vector<std::uint8_t> d{0x05, 0x80, 0x00, static_cast<std::uint8_t>(serial.size())};
      d.insert(d.end(), serial.begin(), serial.end());
      return Answer::good(std::move(d)).truncate(allocation);
    }
    return Answer::check(kInvalidField);
  }
  if (cdb[2] != 0) return Answer::check(kInvalidField);
  if (!identity_) return Answer::check(kInternalFailure);  // nothing to boot from
  // Bit 6 of the control byte (vendor specific) asks for the vendor page.
  if ((cdb[5] & 0x40) && settings_.vendorPage.present && !identity_->fromBootBlock) {
    return Answer::good(vendorPage()).truncate(allocation);
  }
  return Answer::good(standardInquiry()).truncate(allocation);
}

SimDrive::Answer SimDrive::startStopUnit(std::span<const std::uint8_t> cdb) {
  const bool immediate = cdb[1] & 0x01;
  const std::uint8_t powerCondition = cdb[4] >> 4;
  const bool loadEject = cdb[4] & 0x02;
  const bool start = cdb[4] & 0x01;
  auto& s = settings_.state;
  const auto& hw = settings_.hardware;
  Answer a = Answer::good();
  if (powerCondition != 0) return a;  // a power-state change only
  if (loadEject && !start) {
    if (s.prevent || s.persistentPrevent) return Answer::check(kRemovalPrevented);
    if (hw.loader == Loader::Tray) {
      if (!s.trayOpen) {
        s.trayOpen = true;
        if (!immediate) a.seconds += hw.trayMoveSeconds;
        if (s.medium != Medium::None) mediaEvent_ = 3;  // media removal
      }
    } else if (s.medium != Medium::None) {
      s.medium = Medium::None;  // the disc comes out of the slot
      mediaEvent_ = 3;
      if (!immediate) a.seconds += hw.trayMoveSeconds;
    }
    readyAt_ = nanoseconds(0);
    pendingMediaAttention_ = false;
    return a;
  }
  if (loadEject && start) {
    if (hw.loader == Loader::Tray && s.trayOpen) {
      s.trayOpen = false;
      if (!immediate) a.seconds += hw.trayMoveSeconds;
      becomeReady(immediate ? hw.trayMoveSeconds : a.seconds);
    }
    return a;
  }
  if (!start) return a;  // stop the spindle
  if (auto nr = mediumNotReady(); nr && nr->asc == 0x3A) return Answer::check(*nr);
  return a;
}

SimDrive::Answer SimDrive::preventAllow(std::span<const std::uint8_t> cdb) {
  const bool prevent = cdb[4] & 0x01;
  const bool persistent = cdb[4] & 0x02;
  if (persistent) {
    settings_.state.persistentPrevent = prevent;
  } else {
    settings_.state.prevent = prevent;
  }
  return Answer::good();
}

SimDrive::Answer SimDrive::readBuffer(std::span<const std::uint8_t> cdb) {
  const std::uint8_t mode = cdb[1] & 0x1F;
  const std::uint8_t id = cdb[2];
  const std::uint32_t offset = be24(cdb, 3);
  const std::uint32_t length = be24(cdb, 6);
  std::span<const std::uint8_t> buffer;
  std::size_t size = 0;
  if (id == 0x01 && settings_.hardware.readBuffer01) {
    size = download_->bufferSize();  // modes 1 and 2 are the download loader's read-back
  } else if (id == 0xE2) {
    buffer = vendorData_;
  } else if (id == 0xF0 && settings_.hardware.readBufferF0) {
    buffer = flash_.contents();
  } else {
    return Answer::check(kInvalidField);
  }
  if (!buffer.empty()) size = buffer.size();
  if (mode == 0x03) {  // descriptor: offset boundary and capacity
    const auto capacity = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFF));
    return Answer::good({0x00, static_cast<std::uint8_t>(capacity >> 16), static_cast<std::uint8_t>(capacity >> 8),
                         static_cast<std::uint8_t>(capacity)})
        .truncate(length);
  }
  if (mode != 0x01 && mode != 0x02) return Answer::check(kInvalidField);
  if (offset > buffer.size() || buffer.size() - offset < length) return Answer::check(kInvalidField);
  if (id == 0xF0) return flashRead(offset, length);
  return Answer::good({buffer.begin() + offset, buffer.begin() + offset + length});
}

std::vector<std::uint8_t> SimDrive::feature(std::uint16_t code, bool& known) {
  const auto& hw = settings_.hardware;
  const auto has = [&](std::uint16_t p) { return std::find(hw.profiles.begin(), hw.profiles.end(), p) != hw.profiles.end(); };
  const bool mediumIn = currentProfile() != 0;
  known = true;
  switch (code) {
    case 0x0000: {
      std::vector<std::uint8_t> f{0x00, 0x00, 0x03, static_cast<std::uint8_t>(4 * hw.profiles.size())};
      const auto current = currentProfile();
      for (auto p : hw.profiles) {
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

SimDrive::Answer SimDrive::getConfiguration(std::span<const std::uint8_t> cdb) {
  const std::uint8_t rt = cdb[1] & 0x03;
  const std::uint16_t start = static_cast<std::uint16_t>(be16(cdb, 2));
  const std::uint32_t allocation = be16(cdb, 7);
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
  const auto length = static_cast<std::uint32_t>(d.size() - 4);
  d[0] = static_cast<std::uint8_t>(length >> 24);
  d[1] = static_cast<std::uint8_t>(length >> 16);
  d[2] = static_cast<std::uint8_t>(length >> 8);
  d[3] = static_cast<std::uint8_t>(length);
  return Answer::good(std::move(d)).truncate(allocation);
}

SimDrive::Answer SimDrive::getEventStatus(std::span<const std::uint8_t> cdb) {
  const bool polled = cdb[1] & 0x01;
  const std::uint8_t classes = cdb[4];
  const std::uint32_t allocation = be16(cdb, 7);
  if (!polled) return Answer::check(kInvalidField);  // no asynchronous notification
  constexpr std::uint8_t kSupported = 0x14;          // power management and media
  const auto& s = settings_.state;
  if (classes & 0x10) {
    const bool open = s.trayOpen && settings_.hardware.loader == Loader::Tray;
    const std::uint8_t status = static_cast<std::uint8_t>((open ? 0x01 : 0) | (s.medium != Medium::None ? 0x02 : 0));
    std::vector<std::uint8_t> d{0x00, 0x06, 0x04, kSupported, mediaEvent_, status, 0x00, 0x00};
    mediaEvent_ = 0;
    return Answer::good(std::move(d)).truncate(allocation);
  }
  if (classes & 0x04) {
    return Answer::good({0x00, 0x06, 0x02, kSupported, 0x00, 0x01, 0x00, 0x00}).truncate(allocation);
  }
  return Answer::good({0x00, 0x02, 0x80, kSupported}).truncate(allocation);
}

SimDrive::Answer SimDrive::readDiscInformation(std::span<const std::uint8_t> cdb) {
  const std::uint32_t allocation = be16(cdb, 7);
  if (cdb[1] & 0x07) return Answer::check(kInvalidField);
  if (auto nr = mediumNotReady()) return Answer::check(*nr);
  const auto m = settings_.state.medium;
  const bool erasable = m == Medium::CdRw || m == Medium::DvdRw || m == Medium::DvdPlusRw || m == Medium::DvdRam;
  std::vector<std::uint8_t> d(34, 0);
  d[1] = 0x20;
  d[2] = static_cast<std::uint8_t>((erasable ? 0x10 : 0) | 0x0C | 0x02);  // last session and disc complete
  d[3] = 1;
  d[4] = 1;
  d[5] = 1;
  d[6] = 1;
  d[7] = static_cast<std::uint8_t>(settings_.state.backgroundFormat & 0x03);
  return Answer::good(std::move(d)).truncate(allocation);
}

std::vector<std::uint8_t> SimDrive::capabilitiesPage(std::uint8_t pageControl) {
  const auto& hw = settings_.hardware;
  const auto has = [&](std::uint16_t p) { return std::find(hw.profiles.begin(), hw.profiles.end(), p) != hw.profiles.end(); };
  std::vector<std::uint8_t> p(30, 0);
  p[0] = 0x2A;
  p[1] = 0x1C;
  if (pageControl == 1) return p;  // nothing can be changed
  const bool cdRead = has(0x08);
  p[2] = static_cast<std::uint8_t>((cdRead ? 0x07 : 0) | (has(0x10) ? 0x18 : 0) | (has(0x12) ? 0x20 : 0));
  p[3] = static_cast<std::uint8_t>((has(0x09) ? 0x05 : 0) | (has(0x0A) ? 0x02 : 0) | (has(0x11) ? 0x10 : 0) |
                                   (has(0x12) ? 0x20 : 0));
  p[4] = static_cast<std::uint8_t>(0x40 | (cdRead ? 0x01 : 0));
  p[5] = 0x23;
  const bool locked = pageControl == 0 && (settings_.state.prevent || settings_.state.persistentPrevent);
  const std::uint8_t mechanism = hw.loader == Loader::Tray ? 1 : 0;
  p[6] = static_cast<std::uint8_t>(mechanism << 5 | 0x08 | (locked ? 0x02 : 0) | 0x01);
  p[12] = 0x08;  // 2048 KiB buffer
  return p;
}

SimDrive::Answer SimDrive::modeSense10(std::span<const std::uint8_t> cdb) {
  const std::uint8_t pageControl = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint32_t allocation = be16(cdb, 7);
  if (pageControl == 3) return Answer::check(kSavingNotSupported);
  if (page != 0x2A && page != 0x3F) return Answer::check(kInvalidField);
  // An 8-byte header without block descriptors, then the page.
  std::vector<std::uint8_t> d(8, 0);
  const auto p = capabilitiesPage(pageControl);
  d.insert(d.end(), p.begin(), p.end());
  const auto length = static_cast<std::uint16_t>(d.size() - 2);
  d[0] = static_cast<std::uint8_t>(length >> 8);
  d[1] = static_cast<std::uint8_t>(length);
  return Answer::good(std::move(d)).truncate(allocation);
}

SimDrive::Answer SimDrive::closeTrackSession(std::span<const std::uint8_t> cdb) {
  if (auto nr = mediumNotReady()) return Answer::check(*nr);
  const std::uint8_t function = cdb[2] & 0x07;
  Answer a = Answer::good();
  if (function == 0 && settings_.state.backgroundFormat == 2) settings_.state.backgroundFormat = 1;
  if (!(cdb[1] & 0x01)) a.seconds += 0.5;
  return a;
}

std::uint8_t SimDrive::readMemory(std::uint32_t address) {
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

SimDrive::Answer SimDrive::vendor(std::span<const std::uint8_t> cdb) {
  switch (cdb[1]) {
    case 0x83: {  // flash page read: selector FFh, 24-bit address (byte 6 the bank, 7-8 the offset in it)
      if (cdb[4] != 0xFF) return Answer::check(kInvalidField);
      const std::size_t address = be24(cdb, 6);
      if (address > flash_.size() || flash_.size() - address < 128) return Answer::check(kAddressOutOfRange);
      return flashRead(address, 128);
    }
    case 0x03: {  // memory and register read
      if (cdb[2] != 0 || cdb[3] != 0 || cdb[4] != 0x01) return Answer::check(kInvalidField);
      const std::uint32_t address = be32(cdb, 5);
      std::vector<std::uint8_t> d(128);
      for (std::uint32_t i = 0; i < 128; ++i) d[i] = readMemory(address + i);
      return Answer::good(std::move(d));
    }
    case 0x04:  // memory and register write
      if (cdb[2] != 0 || cdb[3] != 0 || cdb[4] != 0x01) return Answer::check(kInvalidField);
      settings_.memory[be32(cdb, 5)] = cdb[9];
      return Answer::good();
    case 0x11: {  // flash identifier
      std::vector<std::uint8_t> d(128, 0);
      if (settings_.hardware.flashId) std::copy_n(settings_.hardware.flashId->begin(), 4, d.begin());
      return Answer::good(std::move(d));
    }
    case 0x8A:  // NVRAM byte write
      settings_.nvram[be16(cdb, 7)] = cdb[9];
      return Answer::good();
    default:
      return Answer::check(kInvalidField);
  }
}

SimDrive::Answer SimDrive::extendedRevision(std::span<const std::uint8_t> cdb) {
  if (cdb[1] != 0x0E || cdb[2] != 0x02) return Answer::check(kInvalidField);
  if (!identity_ || identity_->identity.extendedRevision.empty()) return Answer::check(kInvalidOpcode);
  std::vector<std::uint8_t> d(16, 0);
  const auto& ext = identity_->identity.extendedRevision;
  std::copy_n(ext.begin(), std::min<std::size_t>(7, ext.size()), d.begin());
  return Answer::good(std::move(d));
}

// ---------------------------------------------------------------- loaders

DownloadSetup SimDrive::downloadSetup() {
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
  const auto& bytes = flash_.contents();
  const std::span<const std::uint8_t> plain(bytes.data() + address, length);
  if (!pageAsksEncryption()) return Answer::good({plain.begin(), plain.end()});
  if (length % 16 != 0) return Answer::check(kInvalidField);
  const auto s = downloadSetup();
  return Answer::good(encryptFlashPieces(plain, s.key, s.chain));
}

SimDrive::Answer SimDrive::loader(std::span<const std::uint8_t> cdb, DataDirection direction,
                                  std::span<std::uint8_t> data) {
  const LoaderCommand command{cdb, direction, data};
  const bool legacy = settings_.loader.family == LoaderFamily::Legacy;
  LoaderAnswer l;
  switch (cdb[0]) {
    case 0x3B:
      l = legacy ? LoaderAnswer::refuse(kInvalidOpcode) : download_->write(command, downloadSetup());
      break;
    case 0x3C:
      l = download_->readBack(command);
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
  for (const auto& w : l.program) flash_.eraseAndProgram(w.address, w.bytes);
  if (l.restart) restartUntil_ = std::max(now(), flash_.readyAt()) + seconds(kRestartSeconds);
  Answer a{l.sense, std::move(l.data), l.seconds};
  a.consumed = l.consumed;
  return a;
}

// The end of the restart after a commit: the drive starts the code it now
// holds.
void SimDrive::restart() {
  restartUntil_ = nanoseconds(0);
  identity_ = readDriveIdentity(flash_.contents());
  download_->reset();
  legacy_->reset();
  postFlash_->reset();
  settings_.state.unitAttention = kPowerOnReset;
  pendingMediaAttention_ = false;
  if (settings_.state.medium != Medium::None && !settings_.state.trayOpen) {
    readyAt_ = now() + seconds(settings_.hardware.spinUpSeconds);
  }
}

}  // namespace zeffra::sim
