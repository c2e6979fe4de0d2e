// AtapiDevice: the drive table — scanning by drive letter or through ASPI,
// the address order, selection, identification and the vendor page.
#include "drive/atapi_device.h"

#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>

namespace zeffra {
namespace {

// Identify is tried up to 10 times per drive during a scan and up to 1000 times by
// RefreshIdentity; RefindDrive searches for at most 120 seconds.
constexpr int kIdentifyAttempts = 10;
constexpr int kRefreshAttempts = 1000;
constexpr double kRefindSeconds = 120.0;

// Copies n raw bytes and terminates them.
template <std::size_t N>
void copyField(char (&to)[N], const void* from, std::size_t n) {
  static_assert(N > 0);
  // Copies at most N - 1 bytes and zero-fills the rest of to, so the result is always terminated;
  // into char[5] from 8 bytes it keeps 4 and a zero.
  n = std::min(n, N - 1);
  std::memcpy(to, from, n);
  std::memset(to + n, 0, N - n);
}

template <std::size_t N>
void copyText(char (&to)[N], const char* from) {
  // strnlen stops at N - 1, so a source without a terminator is read for at most N - 1 bytes.
  copyField(to, from, strnlen(from, N - 1));
}

// Orders by adapter, then path, then target, then lun: adapter 1, path 0, target 2, lun 0 gives
// 4096 + 32 = 4128.
int sortKey(const DRIVE_ENTRY& e) { return e.adapter * 4096 + e.pathId * 256 + e.target * 16 + e.lun; }

// Compares without regard to case; strings of different lengths never match.
bool sameDrive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Zeroes all five current fields, so a failed Identify leaves nothing behind from the drive
// before.
void AtapiDevice::clearCurrentIdentification() {
  std::memset(currentVendor, 0, sizeof currentVendor);
  std::memset(currentProduct, 0, sizeof currentProduct);
  std::memset(currentRevision, 0, sizeof currentRevision);
  std::memset(currentExtendedRevision, 0, sizeof currentExtendedRevision);
  std::memset(currentVendorSpecific, 0, sizeof currentVendorSpecific);
}

void AtapiDevice::copyIdentificationTo(DRIVE_ENTRY& e) const {
  // vendorProduct is zeroed and then gets the 8 vendor bytes followed by the 16 product bytes; the
  // other fields are copied with the entry's own sizes.
  std::memset(e.vendorProduct, 0, sizeof e.vendorProduct);
  std::memcpy(e.vendorProduct, currentVendor, 8);
  std::memcpy(e.vendorProduct + 8, currentProduct, 16);
  std::memcpy(e.vendor, currentVendor, sizeof e.vendor);
  std::memcpy(e.product, currentProduct, sizeof e.product);
  std::memcpy(e.revision, currentRevision, sizeof e.revision);
  std::memcpy(e.extendedRevision, currentExtendedRevision, sizeof e.extendedRevision);
  std::memcpy(e.vendorSpecific, currentVendorSpecific, sizeof e.vendorSpecific);
}

// ---------------------------------------------------------------- the table

const DRIVE_ENTRY* AtapiDevice::EntryAt(int index) const {
  // Null for a negative index, for one at or past count or the table size, and for a slot not
  // marked present.
  if (index < 0 || index >= count || index >= kMaxDriveEntries || !drives[index].present) return nullptr;
  return &drives[index];
}

DRIVE_ENTRY* AtapiDevice::EntryAt(int index) {
  // The non-const overload reuses the const checks and casts the constness back off; the object
  // itself is non-const here.
  return const_cast<DRIVE_ENTRY*>(static_cast<const AtapiDevice*>(this)->EntryAt(index));
}

const DRIVE_ENTRY* AtapiDevice::CurrentEntry() const { return EntryAt(currentIndex); }
DRIVE_ENTRY* AtapiDevice::CurrentEntry() { return EntryAt(currentIndex); }

bool AtapiDevice::IsPresent(int index) const {
  // Unlike EntryAt, this ignores count and checks only the table bounds and the present flag.
  return index >= 0 && index < kMaxDriveEntries && drives[index].present != 0;
}

// Rebuilds the table from scratch: clears it, fills it through ASPI or through drive letters as
// useAspi says, counts the present entries and marks each with the method used, sorts them by
// address, then selects each in turn to read its identification.
void AtapiDevice::ScanDrives() {
  std::memset(drives, 0, sizeof drives);
  count = 0;
  if (useAspi) {
    EnumerateAspi();
  } else {
    EnumerateDriveLetters();
  }
  for (auto& e : drives) {
    if (!e.present) continue;
    ++count;
    e.viaAspi = useAspi ? 1 : 0;
  }
  // Sorting also packs present entries to the front, which the loop below needs, because
  // drive-letter enumeration can leave empty slots between them.
  SortDrives();
  for (int j = 0; j < count; ++j) {
    SelectDrive(static_cast<std::int16_t>(j));
    bool identified = false;
    // A drive that never answers within 10 attempts keeps the blank identification the clear left.
    for (int attempt = 0; attempt < kIdentifyAttempts && !identified; ++attempt) identified = Identify();
    if (identified) copyIdentificationTo(drives[j]);
    // The no-data probe runs only on the first drive after sorting, and its result is kept for the
    // whole table.
    if (j == 0) noDataWorkaround = ProbeNoDataCommands();
    // Each drive is closed after its turn, so the scan ends with no drive selected.
    CloseDrive();
  }
}

// Opens root only to ask for its address. Returns false when it cannot open (the error goes to
// lastOpenError) or when the address comes back with Length 0. When the query itself fails, it
// still returns true with port and target set to -1, and pathId and lun left as passed in.
bool AtapiDevice::QueryScsiAddress(const std::string& root, std::int16_t& port, std::int16_t& pathId,
                                   std::int16_t& target, std::int16_t& lun) {
  auto& scsi = platform::scsi();
  const auto opened = scsi.open(root);
  if (opened.handle == platform::kInvalidDeviceHandle) {
    lastOpenError = opened.error;
    return false;
  }
  platform::ScsiAddress address;
  std::uint32_t error = 0;
  bool result = true;
  if (!scsi.getAddress(opened.handle, address, error)) {
    port = -1;
    target = -1;
  } else if (address.Length == 0) {
    result = false;
  } else {
    port = address.PortNumber;
    pathId = address.PathId;
    target = address.TargetId;
    lun = address.Lun;
  }
  // The handle is closed on every path after a successful open.
  scsi.close(opened.handle);
  return result;
}

void AtapiDevice::EnumerateDriveLetters() {
  auto& scsi = platform::scsi();
  const auto roots = scsi.driveRoots();
  if (!roots) return;
  int index = 0;
  std::int16_t withoutAddress = 0;
  for (const auto& root : *roots) {
    if (index >= kMaxDriveEntries) break;
    if (scsi.driveType(root) != platform::DriveType::CdRom) continue;
    // index advances before the checks below, so a root skipped after this point leaves its slot
    // unmarked and still uses up one of the kMaxDriveEntries slots.
    DRIVE_ENTRY& e = drives[index++];
    // A root that does not fit the field would open the wrong device.
    if (root.size() >= sizeof e.rootPath) continue;
    copyField(e.rootPath, root.data(), root.size());
    e.viaAspi = 0;
    std::int16_t port = 0, pathId = 0, target = 0, lun = 0;
    // A root that will not open or reports Length 0 stays out of the table.
    if (!QueryScsiAddress(root, port, pathId, target, lun)) continue;
    if (port == -1 && target == -1) {
      // Opens, but no address (USB drives): numbered after the IDE ports.
      e.adapter = static_cast<std::int16_t>(2 + withoutAddress++);
      e.target = e.lun = e.pathId = 0;
    } else {
      e.adapter = port;
      e.pathId = pathId;
      e.target = target;
      e.lun = lun;
    }
    e.present = 1;
  }
}

// Asks for the adapter count first. It then sends each adapter its own inquiry and probes targets
// 0-15 and luns 0-7, taking every device whose type is CD-ROM. A failed adapter inquiry ends the
// whole enumeration; once the table is full, probing goes on but adds nothing.
void AtapiDevice::EnumerateAspi() {
  if (!aspiLoaded) return;
  auto& aspi = platform::aspi();
  platform::SrbHaInquiry first;
  first.SRB_Cmd = platform::kScHaInquiry;
  aspi.sendCommand(first);
  if (first.SRB_Status != platform::kSsComp) return;
  int index = 0;
  for (int h = 0; h < first.HA_Count; ++h) {
    platform::SrbHaInquiry inquiry;
    inquiry.SRB_Cmd = platform::kScHaInquiry;
    inquiry.SRB_HaId = static_cast<std::uint8_t>(h);
    aspi.sendCommand(inquiry);
    if (inquiry.SRB_Status != platform::kSsComp) return;
    for (int t = 0; t < 16; ++t) {
      for (int l = 0; l < 8; ++l) {
        platform::SrbGDevBlock device;
        device.SRB_Cmd = platform::kScGetDevType;
        device.SRB_HaId = static_cast<std::uint8_t>(h);
        device.SRB_Target = static_cast<std::uint8_t>(t);
        device.SRB_Lun = static_cast<std::uint8_t>(l);
        aspi.sendCommand(device);
        if (device.SRB_Status != platform::kSsComp || device.SRB_DeviceType != platform::kDtypeCdrom) continue;
        if (index >= kMaxDriveEntries) continue;
        DRIVE_ENTRY& e = drives[index++];
        e.adapter = static_cast<std::int16_t>(h);
        e.target = static_cast<std::int16_t>(t);
        e.lun = static_cast<std::int16_t>(l);
        e.pathId = 0;
        e.present = 1;
      }
    }
  }
}

// Selection sort into a scratch table: each pass picks the untaken present entry with the smallest
// sortKey, and ties go to the lower slot because only a strictly smaller key replaces best.
// Present entries end up at the front in key order, with zeroed slots after them.
void AtapiDevice::SortDrives() {
  DRIVE_ENTRY sorted[kMaxDriveEntries];
  std::memset(sorted, 0, sizeof sorted);
  bool taken[kMaxDriveEntries] = {};
  int n = 0;
  for (;;) {
    int best = -1;
    for (int i = 0; i < kMaxDriveEntries; ++i) {
      if (!drives[i].present || taken[i]) continue;
      if (best < 0 || sortKey(drives[i]) < sortKey(drives[best])) best = i;
    }
    if (best < 0) break;
    taken[best] = true;
    sorted[n++] = drives[best];
  }
  std::memcpy(drives, sorted, sizeof drives);
}

// ---------------------------------------------------------------- selection

bool AtapiDevice::SelectDrive(std::int16_t index) {
  // An index without a present entry is refused before anything is touched, so a failed call of
  // this kind keeps the current drive open.
  if (!IsPresent(index)) return false;
  // The previous handle is closed before the new entry's fields are taken.
  CloseDrive();
  const DRIVE_ENTRY& e = drives[index];
  useAspi = e.viaAspi != 0;
  currentIndex = index;
  currentAdapter = e.adapter;
  currentTarget = e.target;
  currentLun = e.lun;
  currentPathId = e.pathId;
  copyText(currentVendor, e.vendor);
  copyText(currentProduct, e.product);
  copyText(currentRevision, e.revision);
  copyText(currentVendorSpecific, e.vendorSpecific);
  // A handle is opened only on NT and only for drives found by letter; an ASPI drive, or any drive
  // on another system, keeps the invalid handle CloseDrive left.
  if (osInfo.IsNT() && !useAspi) {
    const auto opened = platform::scsi().open(e.rootPath);
    if (opened.handle == platform::kInvalidDeviceHandle) {
      lastOpenError = opened.error;
      // A failed open leaves no drive selected, with the error kept in lastOpenError.
      currentIndex = -1;
      currentAdapter = currentTarget = currentLun = currentPathId = -1;
      return false;
    }
    deviceHandle = opened.handle;
  }
  return true;
}

void AtapiDevice::CloseDrive() {
  // With no open handle, only the fields are reset.
  if (deviceHandle != platform::kInvalidDeviceHandle) platform::scsi().close(deviceHandle);
  deviceHandle = platform::kInvalidDeviceHandle;
  currentAdapter = currentTarget = currentLun = currentPathId = -1;
  currentIndex = kNoDriveSelected;
}

// ---------------------------------------------------------------- identity

// Only what the drive sent counts. Vendor, product and revision need the
// first 36 bytes: a shorter answer identifies nothing. The vendor-specific
// field (bytes 36-51) is optional data: an answer without all of it leaves
// the field empty. The extended revision needs its 7 bytes; fewer count as
// a failed read.
bool AtapiDevice::Identify() {
  // Clearing first means every failure below returns with empty identification fields.
  clearCurrentIdentification();
  if (!readBuffer || !Inquiry(false, false, 0, 96, 0)) return false;
  if (!answered(36)) return false;
  const std::uint8_t* rb = readBuffer.get();
  copyField(currentVendor, rb + 8, 8);
  copyField(currentProduct, rb + 16, 16);
  copyField(currentRevision, rb + 32, 4);
  if (answered(52)) copyField(currentVendorSpecific, rb + 36, 16);
  // The drive counts as named when any vendor or product byte (8-31) is nonzero; an all-zero
  // answer fails the attempt even though its fields were copied.
  const bool named = std::any_of(rb + 8, rb + 32, [](std::uint8_t b) { return b != 0; });
  if (extendedRevisionMode) {
    if (ReadExtendedRevision() && answered(7)) {
      copyField(currentExtendedRevision, readBuffer.get(), 7);
    } else {
      // With extendedRevisionMode set, a failed or short read is replaced by the 4-byte revision.
      copyField(currentExtendedRevision, currentRevision, 4);
    }
  }
  return named;
}

bool AtapiDevice::RefreshIdentity() {
  // Retries until Identify succeeds, up to 1000 times, then writes the result into the selected
  // entry if there is one; success with no entry selected still returns true.
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    if (!Identify()) continue;
    if (auto* e = CurrentEntry()) copyIdentificationTo(*e);
    return true;
  }
  return false;
}

// The page counts when it carries a signature and a vendor area of 10 bytes
// or more, and the drive sent the whole area its length announces (bytes
// 106 to 105 + length): nothing beyond what came is read as the page.
bool AtapiDevice::VendorInquiry() {
  if (!readBuffer) return false;
  std::memset(readBuffer.get(), 0, 512);
  // 240 bytes are asked for with 40h in the control byte; 106 bytes must come so that the
  // signature at 96-103 and the length at 104-105 can be read.
  if (!Inquiry(false, false, 0, 240, 0x40) || !answered(106)) return false;
  const std::uint8_t* rb = readBuffer.get();
  // The 8 bytes at 96 must match one of the two signatures exactly.
  const bool signed_ = std::memcmp(rb + 96, "TARNVELD", 8) == 0 || std::memcmp(rb + 96, "DUVUVERU", 8) == 0;
  const unsigned length = static_cast<unsigned>(rb[104] << 8 | rb[105]);
  // A length of 20, for example, needs answered(126), so all of bytes 106-125 must have come.
  return signed_ && length >= 10 && answered(106 + length);
}

bool AtapiDevice::ReadExtendedRevision() {
  // A fixed block of F3h, 0Eh, 02h and zeros, asking for 16 bytes.
  return ExecuteCommand({0xF3, 0x0E, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}, TransferDirection::In, 16);
}

// Runs only under WOW64; elsewhere it returns false. It reads the lock state, asks for the
// opposite state with a plain prevent/allow and reads again, then repeats this with the persistent
// bit set. It returns true only when neither command changed the state read back; when one did, it
// sends the prior value again and returns false.
bool AtapiDevice::ProbeNoDataCommands() {
  if (!isWow64) return false;
  noDataWorkaround = false;
  // The lock state is bit 1 of answer byte 14; an answer that stops short
  // of it is a failed read.
  const auto lockState = [this]() -> int {
    if (!readBuffer || !ModeSense10(true, 0, 0x2A, 240, 0) || !answered(15)) return -1;
    return (readBuffer[14] >> 1) & 1;
  };
  const int locked = lockState();
  if (locked < 0) return false;
  const bool l = locked == 1;
  if (!PreventAllowRemoval(!l, false, 0)) return false;
  int now = lockState();
  if (now < 0) return false;
  if ((now == 1) != l) {
    PreventAllowRemoval(l, false, 0);
    return false;
  }
  if (!PreventAllowRemoval(!l, true, 0)) return false;
  now = lockState();
  if (now < 0) return false;
  if ((now == 1) != l) {
    PreventAllowRemoval(l, true, 0);
    return false;
  }
  return true;
}

bool AtapiDevice::RefindDrive(std::string_view drive) {
  auto& scsi = platform::scsi();
  if (deviceHandle != platform::kInvalidDeviceHandle) scsi.close(deviceHandle);
  deviceHandle = platform::kInvalidDeviceHandle;
  HiTimer timer;
  timer.Start(true);
  // The plain clock bounds the search too, for a machine without a
  // high-resolution counter (the timer then reads 0).
  const auto end = platform::clock().now() + std::chrono::seconds(static_cast<int>(kRefindSeconds));
  // The loop ends when either bound runs out, so a timer stuck at 0 still stops after the plain
  // clock's 120 seconds.
  while (timer.ElapsedSeconds() < kRefindSeconds && platform::clock().now() < end) {
    if (const auto roots = scsi.driveRoots()) {
      for (const auto& root : *roots) {
        // Roots are matched by their drive, ignoring case; a matching root whose address cannot be
        // read ends this pass, and the next pass comes after a one-second pause.
        if (!sameDrive(platform::driveOfRoot(root), drive)) continue;
        std::int16_t port = 0, pathId = 0, target = 0, lun = 0;
        if (!QueryScsiAddress(root, port, pathId, target, lun)) break;
        // The no-address marker leaves the entry's address as the scan set it, for example adapter
        // 2 for the first drive without one.
        if (auto* e = CurrentEntry(); e && !(port == -1 && target == -1)) {
          e->adapter = port;
          e->pathId = pathId;
          e->target = target;
          e->lun = lun;
        }
        // Reporting success while the drive cannot be opened would only
        // move the failure to the next command.
        return SelectDrive(currentIndex);
      }
    }
    HiTimer pause;
    pause.WaitSeconds(1.0);
  }
  return false;
}

bool AtapiDevice::QueryStorageProperty(const std::string& rootPath,
                                       std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer) {
  auto& scsi = platform::scsi();
  const auto opened = scsi.open(rootPath);
  if (opened.handle == platform::kInvalidDeviceHandle) return false;
  std::uint32_t error = 0;
  const bool ok = scsi.queryStorageProperty(opened.handle, buffer, error);
  scsi.close(opened.handle);
  return ok;
}

}  // namespace zeffra
