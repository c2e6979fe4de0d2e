/*
 * Drives a port-level kernel driver for ATAPI drives: it installs and opens the driver, keeps a
 * table of probed drive positions, and runs the flash procedure. Every register-level action is
 * packed into a little-endian block by a typed request method, then sent through `request` to the
 * handle that `OpenDriver` creates. The procedure methods share the object's fields: the selected
 * `basePort`/`driveSelect`, the saved PCI timing, the DMA flags and the identified `chipRow`.
 * `RunFlash` calls them in a fixed order so that each later restore step undoes an earlier change.
 * `InstallAndOpen` must succeed before any request does anything, because without a handle every
 * request fails at once.
 */
#include "port/mtk_driver.h"

#include "platform/platform.h"
#include "platform/trace.h"
#include "port/port_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zeffra {
namespace {

// Service and file names used at installation; the display name is passed to the service manager
// unchanged.
constexpr const char* kServiceName = "MTK";
constexpr const char* kServiceDisplayName = "Duzod Uzezoreder Erazoz Irovav";
constexpr const char* kServiceBinary = "System32\\Drivers\\mtk.sys";
constexpr const char* kNtDriverName = "MTK.SYS";
constexpr const char* k9xDriverName = "MTKVXD.VXD";

// A PCI configuration address with only the enable bit set, so it points at register 0 of bus 0,
// device 0, function 0 (the host bridge), whose low 16 bits hold the vendor ID.
constexpr std::uint32_t kPciHostBridge = 0x80000000;
constexpr std::uint32_t kSisVendor = 0x1039;
// Register 0 of a function holds device ID above vendor ID, so its low half equals `kSisVendor`.
constexpr std::uint32_t kSisIde = 0x55131039;

// Does nothing unless tracing is enabled. Writes one JSON line that starts with `type` and `step`;
// each field is then added in order, and a field with the same key replaces those two.
void traceLine(const char* step, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  if (!platform::trace::enabled()) return;
  nlohmann::ordered_json line = {{"type", "kernelDriver"}, {"step", step}};
  for (auto& [key, value] : fields.items()) line[key] = value;
  platform::trace::write(line);
}

// Strips only spaces, not tabs or newlines; an all-space string becomes empty.
std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Copies at most `room - 1` bytes and always ends with a NUL. For example, `identity[32]` with n =
// 24 takes 24 bytes and puts the terminator at index 24.
void copyText(char* to, std::size_t room, const std::uint8_t* from, std::size_t n) {
  const std::size_t count = std::min(n, room - 1);
  std::memcpy(to, from, count);
  to[count] = 0;
}

// Returns the index of the highest set bit, e.g. 0x07 gives 2. Both 0 and 1 give 0, so callers
// check for zero first.
int highestBit(std::uint8_t value) {
  int bit = 0;
  for (int i = 0; i < 8; ++i) {
    if (value & (1 << i)) bit = i;
  }
  return bit;
}
}  // namespace

// A zero-filled buffer of the size expected for the NT or 9x driver, with a short text line at its
// start.
std::vector<std::uint8_t> driverFileImage(bool nt) {
  std::vector<std::uint8_t> file(nt ? kNtDriverFileSize : k9xDriverFileSize, 0);
  const std::string text = std::string("Zeffra port driver stand-in (") + (nt ? "NT" : "9x") +
                           "): the request set runs inside the updater over port I/O; this file only takes the "
                           "driver's place on disk.\n";
  std::copy(text.begin(), text.end(), file.begin());
  return file;
}

MtkDriver::MtkDriver() : isNT(osInfo.IsNT()) {}

// Removes the copied driver file from the system directory; the read-only flag is cleared first so
// that it cannot block the deletion.
MtkDriver::~MtkDriver() {
  auto& files = platform::files();
  const auto target = driverTargetPath();
  if (!target.empty() && files.fileExists(target)) {
    files.setReadOnly(target, false);
    files.deleteFile(target);
  }
}

// Builds the driver path under the system directory, e.g. "C:\WINDOWS\SYSTEM32" +
// "\DRIVERS\MTK.SYS" on NT. It returns empty when no system directory is known, and callers then
// skip the copy. Paths longer than the 520-byte buffer are cut short by snprintf.
std::string MtkDriver::driverTargetPath() {
  const auto system = platform::files().systemDirectory();
  if (system.empty()) return {};
  char path[520];
  std::snprintf(path, sizeof path, "%s%s", system.c_str(), isNT ? "\\DRIVERS\\MTK.SYS" : "\\MTKVXD.VXD");
  return path;
}

// ---------------------------------------------------------------- installation

bool MtkDriver::InstallAndOpen() {
  // Where port access can never be had, the driver file and its service
  // would only be left behind: nothing is installed, and the driver stays
  // one that cannot be opened.
  if (auto& ports = platform::ports(); !ports.canEverOpen()) {
    openFailure.clear();
    ports.open(openFailure);  // opens nothing; says why
    if (openFailure.empty()) openFailure = "this system gives no port access";
    traceLine("open", {{"ok", false}, {"reason", openFailure}});
    return false;
  }
  auto& files = platform::files();
  // The directory is chosen in order: the temp directory, then the Windows directory, then "C:\".
  tempDirectory = trimmed(files.tempDirectory());
  if (tempDirectory.empty()) tempDirectory = trimmed(files.windowsDirectory());
  if (tempDirectory.empty()) tempDirectory = "C:\\";
  // Adds a separator that matches the path style, so "/tmp" becomes "/tmp/" while "C:\TEMP"
  // becomes "C:\TEMP\".
  if (tempDirectory.back() != '\\' && tempDirectory.back() != '/') tempDirectory += tempDirectory.find('/') != std::string::npos ? "/" : "\\";
  tempDriverPath = tempDirectory + (isNT ? kNtDriverName : k9xDriverName);
  const auto image = driverFileImage(isNT);
  const bool written = files.writeFile(tempDriverPath, image);
  const auto target = driverTargetPath();
  // The system-directory copy is made only after the temp copy was written, and any existing file
  // there is replaced.
  if (!target.empty() && written) {
    if (files.fileExists(target)) {
      files.setReadOnly(target, false);
      files.deleteFile(target);
    }
    files.writeFile(target, image);
  }
  traceLine("install", {{"file", tempDriverPath}, {"target", target}});
  // Its failure leaves `openFailure` set and no handle. On success the position table is filled
  // straight away, so callers can list drives.
  if (!OpenDriver()) {
    traceLine("open", {{"ok", false}, {"reason", openFailure}});
    return false;
  }
  traceLine("open", {{"ok", true}});
  ScanDevices();
  return true;
}

bool MtkDriver::OpenDriver() {
  // Each attempt repeats the whole sequence: on NT, service creation and start; on 9x, the check
  // that the driver file exists. It repeats until port access opens or `kOpenRetry` runs out.
  const bool ok = retry(kOpenRetry, [this] {
    if (isNT) {
      InstallService();
      StartDriverService();
    } else if (!platform::files().fileExists(driverTargetPath())) {
      openFailure = "the 9x driver file is missing";
      return false;
    }
    // Cleared before `open` so that an empty value after a failure means the platform gave no
    // reason.
    openFailure.clear();
    if (!platform::ports().open(openFailure)) return false;
    // An absent CD-ROM list, not an empty one, fails the attempt.
    if (isNT && !platform::devices().cdromDevices()) {
      // The setup API's entry points: without them the NT attempt fails.
      openFailure = "the device manager cannot list the CD-ROM devices";
      return false;
    }
    // The handle exists only after a successful open; its presence is what `opened()` and
    // `request` test.
    handle_ = std::make_unique<PortDriver>(platform::ports(), isNT ? DriverFamily::Nt : DriverFamily::Win9x);
    return true;
  });
  return ok;
}

void MtkDriver::InstallService() {
  auto& services = platform::services();
  if (!services.available()) return;
  platform::ServiceConfig config{kServiceName, kServiceDisplayName, platform::kServiceFileSystemDriver,
                                 platform::kServiceDemandStart, platform::kServiceErrorIgnore, kServiceBinary};
  // A successful create, or a failure with no existing service, ends here. Only a create refused
  // because "MTK" already exists leads to stop, remove and one more create.
  if (services.create(config) || !services.exists(kServiceName)) return;
  std::fputs("Unstalling.\n", stdout);
  services.stop(kServiceName);
  services.remove(kServiceName);
  std::fputs(services.create(config) ? "Service installed.\n" : "CreateService failed.\n", stdout);
  traceLine("service", {{"recreated", true}});
}

void MtkDriver::StartDriverService() { platform::services().start(kServiceName); }

// ---------------------------------------------------------------- table

void MtkDriver::ScanDevices() {
  // Clears every position before probing, so positions that no longer answer read as absent.
  for (auto& p : positions) {
    p.atapiPresent = false;
    std::memset(p.identity, 0, sizeof p.identity);
    std::memset(p.revision, 0, sizeof p.revision);
  }
  for (int position = 0; position < kPositions; ++position) {
    const auto row = portTableRow(position);
    // Only a reply whose kind field says ATAPI is taken; other devices that answer are left
    // absent.
    if (probeAt(row.basePort, row.driveSelect) && loadLe32(probeReply, kProbeKindAt) == static_cast<std::uint32_t>(ProbeKind::Atapi)) {
      takeProbe(position);
    }
  }
  traceLine("scan", {{"present", PresentCount()}});
}

void MtkDriver::takeProbe(int position) {
  auto& p = positions[static_cast<std::size_t>(position)];
  p.atapiPresent = true;
  // The probe reply carries the inquiry strings at fixed offsets: 24 bytes of vendor and product
  // from offset 8 (8 vendor, 16 product) and 4 bytes of revision from offset 32.
  copyText(p.identity, sizeof p.identity, probeReply.data() + 8, 24);
  copyText(p.revision, sizeof p.revision, probeReply.data() + 32, 4);
  DRIVE_ENTRY& e = p.entry;
  e = DRIVE_ENTRY{};
  copyText(e.vendorProduct, sizeof e.vendorProduct, probeReply.data() + 8, 24);
  copyText(e.vendor, sizeof e.vendor, probeReply.data() + 8, 8);
  copyText(e.product, sizeof e.product, probeReply.data() + 16, 16);
  copyText(e.revision, sizeof e.revision, probeReply.data() + 32, 4);
  // Two positions per channel: position 5 gives adapter 2, target 1.
  e.adapter = static_cast<std::int16_t>(position / 2);
  e.target = static_cast<std::int16_t>(position % 2);
  e.lun = 0;
  e.pathId = 0;
  e.present = 1;
}

// Selects the device with partner 0, then probes until the reply's status field is nonzero or
// `kProbeRetry` runs out. `ProbeDevice` sends the previous `probeReply` as input.
bool MtkDriver::probeAt(std::uint16_t base, std::uint8_t select) {
  ChangeDevice(base, select, 0);
  return retry(kProbeRetry, [&] { return ProbeDevice() && loadLe32(probeReply, kProbeStatusAt) != 0; });
}

// Out-of-range positions return 0 and change nothing. Otherwise the chosen port and select are
// stored for the procedure, and the low byte of the ChangeDevice reply is returned; `RunFlash`
// retries until it is nonzero.
std::uint8_t MtkDriver::SelectDevice(int position) {
  if (position < 0 || position >= kPositions) return 0;
  currentPosition = position;
  const auto row = portTableRow(position);
  basePort = row.basePort;
  driveSelect = row.driveSelect;
  // The other drive on the same channel: 4 pairs with 5, and 5 with 4. The driver is told whether
  // that partner is an ATAPI device.
  const int partner = position % 2 == 0 ? position + 1 : position - 1;
  return static_cast<std::uint8_t>(
      ChangeDevice(basePort, driveSelect, positions[static_cast<std::size_t>(partner)].atapiPresent ? 1 : 0) & 0xFF);
}

// Probes the stored port and select again and refreshes only the current position's row.
void MtkDriver::RescanCurrent() {
  if (probeAt(basePort, driveSelect) && loadLe32(probeReply, kProbeKindAt) == static_cast<std::uint32_t>(ProbeKind::Atapi)) {
    takeProbe(currentPosition);
  }
}

// Counts `atapiPresent`, while `FindPresent` walks `entry.present`.
int MtkDriver::PresentCount() const {
  return static_cast<int>(std::count_if(positions.begin(), positions.end(), [](const Position& p) { return p.atapiPresent; }));
}

// Clamps rather than fails: -3 gives position 0, and 99 gives the last position.
DRIVE_ENTRY& MtkDriver::EntryAt(int position) {
  return positions[static_cast<std::size_t>(std::clamp(position, 0, kPositions - 1))].entry;
}

// Zero-based: n = 1 returns the second present entry. A negative n or too few entries give
// nullptr.
DRIVE_ENTRY* MtkDriver::FindPresent(int n) {
  int count = 0;
  for (auto& p : positions) {
    if (p.entry.present == 1 && ++count == n + 1) return &p.entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------- requests

bool MtkDriver::request(MtkRequest r, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // With no handle the request is not counted and `out` keeps what the caller put there; every
  // caller zero-initializes it.
  if (!handle_) return false;
  ++requestsSent;
  // A request with no code for this driver family fails like a refused one.
  const auto code = codeFor(r, isNT ? DriverFamily::Nt : DriverFamily::Win9x);
  std::uint32_t returned = 0;
  std::uint32_t error = 0;
  if (!code || !handle_->deviceControl(*code, in, out, returned, error)) {
    // The zero-filled reply reads as failure.
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  return true;
}

// Input layout: port at offset 0, size at 8. A failed request reads as 0.
std::uint32_t MtkDriver::PortRead(std::uint16_t port, std::uint32_t size) {
  std::array<std::uint8_t, kSmallBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 0, port);
  storeLe32(in, 8, size);
  request(MtkRequest::PortRead, in, out);
  return loadLe32(out, 0);
}

void MtkDriver::PortWrite(std::uint16_t port, std::uint32_t value, std::uint32_t size) {
  std::array<std::uint8_t, kSmallBlock> in{};
  storeLe32(in, 0, port);
  storeLe32(in, 4, value);
  storeLe32(in, 8, size);
  request(MtkRequest::PortWrite, in, {});
}

// On NT it goes through the standard PCI configuration ports: the address is written to 0xCF8,
// then the data is read at 0xCFC. On 9x one request carries the address at offset 0 and gets the
// value back at offset 4 of the same 8-byte block.
std::uint32_t MtkDriver::PciConfigRead(std::uint32_t address) {
  if (isNT) {
    PortWrite(0xCF8, address, 3);
    return PortRead(0xCFC, 3);
  }
  std::array<std::uint8_t, 8> block{};
  storeLe32(block, 0, address);
  std::array<std::uint8_t, 8> in = block;
  request(MtkRequest::PciRead, in, block);
  return loadLe32(block, 4);
}

void MtkDriver::PciConfigWrite(std::uint32_t address, std::uint32_t value) {
  if (isNT) {
    PortWrite(0xCF8, address, 3);
    PortWrite(0xCFC, value, 3);
    return;
  }
  std::array<std::uint8_t, 8> in{};
  storeLe32(in, 0, address);
  storeLe32(in, 4, value);
  request(MtkRequest::PciWrite, in, {});
}

bool MtkDriver::HoldIo() { return request(MtkRequest::HoldIo, {}, {}); }

// Input layout: base, select, a constant 1, then the partner flag, one 32-bit word each.
std::uint32_t MtkDriver::ChangeDevice(std::uint16_t base, std::uint8_t select, std::uint32_t partner) {
  std::array<std::uint8_t, kSmallBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 0, base);
  storeLe32(in, 4, select);
  storeLe32(in, 8, 1);
  storeLe32(in, 12, partner);
  request(MtkRequest::ChangeDevice, in, out);
  return loadLe32(out, 0);
}

bool MtkDriver::ProbeDevice() {
  std::array<std::uint8_t, kProbeBlock> in = probeReply;
  return request(MtkRequest::ProbeDevice, in, probeReply);
}

bool MtkDriver::ReadFlashMem(std::uint32_t address, std::uint8_t& data) {
  std::array<std::uint8_t, kSmallBlock> in{};
  std::array<std::uint8_t, kSmallBlock> out{};
  storeLe32(in, 0, address);
  storeLe32(in, 8, 1);
  request(MtkRequest::ReadFlashMem, in, out);
  data = out[4];
  return loadLe32(out, 12) != 0;
}

// The destination pointer's own bytes are placed in the input block. The driver is expected to
// fill 256 bytes there, and the reply's first word signals success.
bool MtkDriver::ReadOneSector(std::uint32_t address, std::uint8_t* destination) {
  std::array<std::uint8_t, kSectorReadBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 0, address);
  std::memcpy(in.data() + kSectorReadDestinationAt, &destination, sizeof destination);
  request(MtkRequest::ReadOneSector, in, out);
  return loadLe32(out, 0) != 0;
}

// At most `kFlashBlock` bytes are copied after `kDataBytesAt`; shorter data leaves the rest of the
// block zero. `WriteBytes` has the same layout but a different request.
bool MtkDriver::WritePage(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDataBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 0, address);
  std::copy_n(data.begin(), std::min(data.size(), kFlashBlock), in.begin() + kDataBytesAt);
  request(MtkRequest::WritePage, in, out);
  return loadLe32(out, 0) != 0;
}

bool MtkDriver::WriteBytes(std::uint32_t address, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kDataBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 0, address);
  std::copy_n(data.begin(), std::min(data.size(), kFlashBlock), in.begin() + kDataBytesAt);
  request(MtkRequest::WriteBytes, in, out);
  return loadLe32(out, 0) != 0;
}

// The alternate flag goes at offset 8; the reply brings the maker byte at 0, the device byte at 4
// and a success word at 12.
bool MtkDriver::IdentifyFlashMem(bool alternate, std::uint8_t& maker, std::uint8_t& device) {
  std::array<std::uint8_t, kSmallBlock> block{};
  storeLe32(block, 8, alternate ? 1 : 0);
  std::array<std::uint8_t, kSmallBlock> in = block;
  request(MtkRequest::IdentifyFlash, in, block);
  maker = block[0];
  device = block[4];
  return loadLe32(block, 12) != 0;
}

bool MtkDriver::EraseChip(bool pollDq7) {
  std::array<std::uint8_t, kSmallBlock> in{};
  std::array<std::uint8_t, 4> out{};
  storeLe32(in, 8, pollDq7 ? 1 : 0);
  request(MtkRequest::EraseChip, in, out);
  return loadLe32(out, 0) != 0;
}

bool MtkDriver::StartUnit() {
  std::array<std::uint8_t, 4> out{};
  request(MtkRequest::StartUnit, {}, out);
  return loadLe32(out, 0) != 0;
}

bool MtkDriver::AtaSoftReset() {
  std::array<std::uint8_t, 4> out{};
  request(MtkRequest::AtaSoftReset, {}, out);
  return loadLe32(out, 0) != 0;
}

// The reply holds the 512-byte ATA identify data, followed by a success word at offset 512.
bool MtkDriver::AtapiIdentify(std::span<std::uint8_t, kIdentifyBlock> block) {
  std::array<std::uint8_t, kIdentifyBlock> in{};
  request(MtkRequest::AtapiIdentify, in, block);
  return loadLe32(block, 512) != 0;
}

bool MtkDriver::SetFeatures(std::uint8_t feature, std::uint8_t count) {
  std::array<std::uint8_t, kIdentifyBlock> in{};
  std::array<std::uint8_t, 4> out{};
  in[0] = feature;
  in[1] = count;
  request(MtkRequest::SetFeatures, in, out);
  return loadLe32(out, 0) != 0;
}

// ---------------------------------------------------------------- waits

// A request that needed more than one send, or failed every time, leaves a
// line with the number of sends, so a reader can check them against the
// bound.
bool MtkDriver::retry(const RetryBound& bound, const std::function<bool()>& send) {
  // `send` is counted on each call. `retryWithin` decides how often to call it and waits through
  // the timer between calls.
  int sends = 0;
  const bool ok = retryWithin(
      bound,
      [&] {
        ++sends;
        return send();
      },
      [this](int ms) { wait(ms); });
  // A first-try success leaves no trace line.
  if (sends > 1 || !ok) {
    traceLine("retry", {{"what", std::string(bound.what)}, {"sends", sends}, {"result", ok ? "ok" : "failed"}});
  }
  return ok;
}

void MtkDriver::wait(int milliseconds) { timer_.WaitMilliseconds(milliseconds); }

void MtkDriver::status(FlashStep step) {
  // Indexes `kFlashSteps` by the enum's value, so the table must stay in enum order.
  const auto& s = kFlashSteps[static_cast<std::size_t>(step)];
  traceLine("status", {{"name", std::string(s.name)}, {"text", std::string(s.text)}});
  if (parameter.status) parameter.status(std::string(s.text));
}

void MtkDriver::progress(int percent) {
  if (parameter.progress) parameter.progress(percent);
}

// ---------------------------------------------------------------- the procedure

void MtkDriver::SetParameters(const MTKFLASH_PARAMETER& p) {
  parameter = p;
  // The image is split into 32 KiB banks: bank k starts k * 32768 bytes in, e.g. bank 3 at 98304.
  // A null image leaves every bank null.
  for (std::size_t k = 0; k < banks.size(); ++k) banks[k] = p.image ? p.image + k * 32768 : nullptr;
  // Mode 1 is a dump and mode 2 a write; `ReadFlash` sets 3 afterwards.
  mode = p.writeFlag ? 2 : 1;
}

// Each restore step runs whatever the result was, so PCI timing, reset, DMA mode and CD-ROM
// devices are put back even after a failed write. `SetSisTiming` uses `basePort`/`driveSelect` as
// last set by `SelectDevice`, or their defaults (0x1F0, master).
void MtkDriver::RunFlash() {
  resultCode = 0;
  requestsSent = 0;
  status(FlashStep::StopCdrom);
  if (isNT) {
    StopCdromDevices();
  } else {
    HoldIo();
  }
  status(FlashStep::DetectSis);
  DetectSisChip();
  status(FlashStep::RecordPci);
  RecordPciData();
  status(FlashStep::SetSisTiming);
  SetSisTiming();
  wait(1000);
  status(FlashStep::UpdateMessage);
  // Its result is not checked; the procedure goes on even if selection never answered.
  retry(kSelectRetry, [this] { return SelectDevice(currentPosition) != 0; });
  status(FlashStep::GetDmaMode);
  GetDmaMode();
  status(FlashStep::WriteCmd);
  // Any value other than 2 or 3 runs the dump.
  resultCode = mode == 2 ? WriteImage() : mode == 3 ? ReadFlashTwice() : DumpFlash();
  traceLine("result", {{"mode", mode == 2 ? "write" : mode == 3 ? "read" : "dump"},
                       {"result", resultCode},
                       {"requests", requestsSent}});
  status(FlashStep::RestorePci);
  RestorePciData();
  status(FlashStep::ResetDevice);
  // Like the selection above, a reset that never succeeds does not stop the remaining steps.
  retry(kSoftResetRetry, [this] { return AtaSoftReset(); });
  wait(3000);
  status(FlashStep::SetDmaMode);
  SetDmaMode();
  wait(1000);
  ScanDevices();
  if (isNT) StartCdromDevices();
}

// At most eight CD-ROM devices are stopped and remembered; `StartCdromDevices` restarts exactly
// that list.
void MtkDriver::StopCdromDevices() {
  auto& devices = platform::devices();
  cdromDevices.clear();
  if (auto list = devices.cdromDevices()) {
    cdromDevices.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(list->size(), 8)));
  }
  for (const auto& d : cdromDevices) devices.change(d, platform::DeviceChange::Stop);
  traceLine("cdrom", {{"stopped", cdromDevices.size()}});
}

void MtkDriver::StartCdromDevices() {
  for (const auto& d : cdromDevices) platform::devices().change(d, platform::DeviceChange::Start);
  traceLine("cdrom", {{"started", cdromDevices.size()}});
}

void MtkDriver::DetectSisChip() {
  sisFound = false;
  // Looks further only when the host bridge's vendor ID is SiS.
  if ((PciConfigRead(kPciHostBridge) & 0xFFFF) != kSisVendor) return;
  // Steps through function 1 of devices 0 to 31 on bus 0: device number sits in bits 11 to 15 and
  // function in bits 8 to 10, so 0x100 is device 0, function 1, and each 0x800 is the next device.
  for (std::uint32_t address = 0x80000100; address <= 0x8000F900; address += 0x800) {
    if (PciConfigRead(address) == kSisIde) {
      sisFound = true;
      sisAddress = address;
      traceLine("sis", {{"address", address}});
      return;
    }
  }
}

void MtkDriver::RecordPciData() {
  if (!sisFound) return;
  savedTiming40 = PciConfigRead(sisAddress | 0x40);
  savedTiming44 = PciConfigRead(sisAddress | 0x44);
}

// Channel 0x1F0 uses register 0x40 and 0x170 uses 0x44; other ports are left alone.
void MtkDriver::SetSisTiming() {
  if (!sisFound) return;
  std::uint32_t reg;
  std::uint32_t saved;
  if (basePort == 0x1F0) {
    reg = 0x40;
    saved = savedTiming40;
  } else if (basePort == 0x170) {
    reg = 0x44;
    saved = savedTiming44;
  } else {
    return;
  }
  // The master uses the low half and the slave the high half: saved 0x12345678 becomes 0x12340503
  // for the master and 0x05035678 for the slave.
  const std::uint32_t value =
      driveSelect == kSelectMaster ? ((saved & 0xFFFF0000u) | 0x0503u) : ((saved & 0x0000FFFFu) | 0x05030000u);
  PciConfigWrite(sisAddress | reg, value);
}

void MtkDriver::RestorePciData() {
  if (!sisFound) return;
  PciConfigWrite(sisAddress | 0x40, savedTiming40);
  PciConfigWrite(sisAddress | 0x44, savedTiming44);
}

// If identify never succeeds, the DMA fields keep their previous values, and `SetDmaMode` acts on
// those.
void MtkDriver::GetDmaMode() {
  std::array<std::uint8_t, kIdentifyBlock> block{};
  if (!retry(kDmaIdentifyRetry, [&] { return AtapiIdentify(block); })) {
    traceLine("dma", {{"identified", false}});
    return;
  }
  multiwordDma = ultraDma = false;
  multiwordMode = ultraMode = 0;
  // The high bytes of identify words 63 and 88 hold the selected multiword DMA and Ultra DMA mode
  // bits, e.g. 0x04 in word 88 gives ultra mode 2.
  const std::uint8_t mw = block[63 * 2 + 1];
  const std::uint8_t ud = block[88 * 2 + 1];
  if (mw) {
    multiwordDma = true;
    multiwordMode = static_cast<std::uint8_t>(highestBit(mw));
  }
  if (ud) {
    ultraDma = true;
    ultraMode = static_cast<std::uint8_t>(highestBit(ud));
  }
  traceLine("dma", {{"identified", true}, {"multiword", multiwordDma}, {"ultra", ultraDma}});
}

void MtkDriver::SetDmaMode() {
  if (!multiwordDma && !ultraDma) return;
  // Set-features subcommand 0x03 sets the transfer mode. Multiword DMA takes precedence and is
  // sent as 0x20 | mode; Ultra DMA is sent as 0x40 | mode.
  const std::uint8_t count =
      multiwordDma ? static_cast<std::uint8_t>(0x20 | multiwordMode) : static_cast<std::uint8_t>(0x40 | ultraMode);
  retry(kSetFeaturesRetry, [&] { return SetFeatures(0x03, count); });
}

bool MtkDriver::IdentifyFlash() {
  chipRow = kNoChipRow;
  // Normal addressing is tried first, then alternate. A chip that does not answer at all stops the
  // search, but unknown IDs move on to the next addressing.
  for (const bool alternate : {false, true}) {
    std::uint8_t maker = 0;
    std::uint8_t device = 0;
    if (!retry(kFlashIdentifyRetry, [&] { return IdentifyFlashMem(alternate, maker, device); })) {
      traceLine("identifyFlash", {{"alternate", alternate}, {"answered", false}});
      return false;
    }
    traceLine("identifyFlash", {{"alternate", alternate}, {"maker", maker}, {"device", device}});
    if (const auto row = findChipRow(maker, device)) {
      chipRow = *row;
      alternateAddressing = alternate;
      traceLine("chip", {{"row", chipRow}, {"name", std::string(kFlashChips[chipRow].name)}});
      return true;
    }
  }
  return false;
}

// Writes one block, then checks every byte against the source. A byte counts as matching if either
// of up to two reads agrees. `code` tells whether the write or the verify failed.
bool MtkDriver::writeBlock(std::uint32_t address, const std::uint8_t* data, int& code) {
  const bool page = kFlashChips[chipRow].method == ChipMethod::Page;
  const std::span<const std::uint8_t> block(data, kFlashBlock);
  if (!retry(kBlockWriteRetry, [&] { return page ? WritePage(address, block) : WriteBytes(address, block); })) {
    code = static_cast<int>(MtkResult::BlockWriteFailed);
    return false;
  }
  for (std::uint32_t i = 0; i < kFlashBlock; ++i) {
    bool same = false;
    for (int compare = 0; compare < 2 && !same; ++compare) {
      std::uint8_t byte = 0;
      if (!retry(kByteReadRetry, [&] { return ReadFlashMem(address + i, byte); })) {
        code = static_cast<int>(MtkResult::VerifyFailed);
        return false;
      }
      same = byte == data[i];
    }
    if (!same) {
      code = static_cast<int>(MtkResult::VerifyFailed);
      return false;
    }
  }
  return true;
}

// The keep region is copied from the chip into the caller's image before anything is erased, so
// those addresses are written back with their old contents.
std::uint8_t MtkDriver::WriteImage() {
  retry(kStartUnitRetry, [this] { return StartUnit(); });
  if (!IdentifyFlash()) return static_cast<std::uint8_t>(MtkResult::ChipNotIdentified);
  const auto& chip = kFlashChips[chipRow];
  if (parameter.keepFlag) {
    // Summed in 64 bits so a start near 4 GiB cannot wrap around and pass the size check.
    const std::uint64_t end = std::uint64_t{parameter.keepStart} + parameter.keepLength;
    if (end > chip.size) return static_cast<std::uint8_t>(MtkResult::KeepBeyondChip);
    for (std::uint64_t a = parameter.keepStart; a < end; a += kFlashSector) {
      const auto address = static_cast<std::uint32_t>(a);
      if (!retry(kSectorReadRetry, [&] { return ReadOneSector(address, readBuffer.data()); })) {
        return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
      }
      // Whole sectors are read, but the last one may be copied in part: start 0x10000 and length
      // 0x180 read sectors 0x10000 and 0x10100, taking 256 bytes and then 128.
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kFlashSector, end - a));
      std::copy_n(readBuffer.begin(), count, parameter.image + address);
    }
    traceLine("keep", {{"start", parameter.keepStart}, {"length", parameter.keepLength}});
  }
  if (chip.method == ChipMethod::Byte) {
    // Byte-method chips are erased whole first. DQ7 polling is asked for only with alternate
    // addressing and maker 0x20, device 0xEF.
    const bool pollDq7 = alternateAddressing && chip.maker == 0x20 && chip.device == 0xEF;
    if (!retry(kEraseRetry, [&] { return EraseChip(pollDq7); })) return static_cast<std::uint8_t>(MtkResult::EraseFailed);
    traceLine("erase", {{"dq7", pollDq7}});
  }
  std::size_t bank = 0;
  std::uint32_t offset = 0;
  std::uint32_t address = 0;
  progress(0);
  status(FlashStep::Updating);
  const std::uint32_t length = parameter.length;
  while (address < length) {
    int code = 0;
    bool written = false;
    // Up to `kBlockAttempts` attempts per block; after the last one fails, its code is returned.
    for (int attempt = 1; attempt <= kBlockAttempts && !written; ++attempt) {
      written = writeBlock(address, banks[bank] + offset, code);
      if (!written) traceLine("block", {{"address", address}, {"attempt", attempt}, {"result", code}});
    }
    if (!written) return static_cast<std::uint8_t>(code);
    address += kFlashBlock;
    offset += kFlashBlock;
    // Moves to the next bank every 32768 bytes: address 32768 reads bank 1 at offset 0.
    if (offset == 32768) {
      offset = 0;
      ++bank;
    }
    // Worked in 64 bits so that address * 100 cannot overflow. A zero length never enters the
    // loop, so it never divides by zero.
    progress(static_cast<int>(std::uint64_t{address} * 100 / length));
  }
  return 0;
}

std::uint8_t MtkDriver::DumpFlash() {
  retry(kStartUnitRetry, [this] { return StartUnit(); });
  if (!IdentifyFlash()) return static_cast<std::uint8_t>(MtkResult::ChipNotIdentified);
  const auto& chip = kFlashChips[chipRow];
  // The file is created before the first read: a dump that cannot be kept
  // is not read at all. Reported as 8 (no flash read can end in the file).
  std::vector<std::uint8_t> dump;
  // Writes an empty file first to prove the path is writable before any flash is read.
  if (!platform::files().writeFile(parameter.dumpFile, dump)) {
    traceLine("dump", {{"file", parameter.dumpFile}, {"written", false}});
    return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
  }
  dump.reserve(chip.size);
  for (std::uint32_t a = 0; a < chip.size; a += kFlashSector) {
    if (!retry(kSectorReadRetry, [&] { return ReadOneSector(a, readBuffer.data()); })) {
      // What was read so far is kept in the file, so the failure shows where.
      platform::files().writeFile(parameter.dumpFile, dump);
      return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
    }
    // Grows in whole sectors, so the file holds complete sectors up to the one that failed.
    dump.insert(dump.end(), readBuffer.begin(), readBuffer.end());
  }
  if (!platform::files().writeFile(parameter.dumpFile, dump)) {
    traceLine("dump", {{"file", parameter.dumpFile}, {"written", false}});
    return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
  }
  return 0;
}

bool MtkDriver::ReadFlash(std::vector<std::uint8_t>& image, const std::function<void(int percent)>& progressTo) {
  MTKFLASH_PARAMETER p;
  p.progress = progressTo;
  SetParameters(p);
  // Set after `SetParameters`, which would otherwise leave mode 1 (a dump).
  mode = 3;
  readFailure.clear();
  readImage_.clear();
  RunFlash();
  if (resultCode != 0) {
    if (readFailure.empty()) {
      readFailure = resultCode == static_cast<std::uint8_t>(MtkResult::ChipNotIdentified)
                        ? "the flash chip was not identified"
                        : "the flash read ended with result " + std::to_string(resultCode);
    }
    readImage_.clear();
    return false;
  }
  // The image is moved out to the caller, so `readImage_` holds nothing after either outcome.
  image = std::move(readImage_);
  readImage_.clear();
  return true;
}

std::uint8_t MtkDriver::ReadFlashTwice() {
  retry(kStartUnitRetry, [this] { return StartUnit(); });
  if (!IdentifyFlash()) return static_cast<std::uint8_t>(MtkResult::ChipNotIdentified);
  const std::uint32_t size = kFlashChips[chipRow].size;
  readImage_.assign(size, 0);
  std::array<std::uint8_t, kFlashSector> second{};
  // Six uppercase hex digits with an "h" suffix: 0x1F00 gives "001F00h".
  const auto hex = [](std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06Xh", v);
    return std::string(text);
  };
  // The 9x driver has no one-sector read (it refuses 4120): there the
  // sector is read a byte per request, as the write's verification reads.
  const auto readSector = [&](std::uint32_t a, std::uint8_t* to) {
    if (isNT) return retry(kSectorReadRetry, [&] { return ReadOneSector(a, to); });
    for (std::uint32_t i = 0; i < kFlashSector; ++i) {
      if (!retry(kByteReadRetry, [&] { return ReadFlashMem(a + i, to[i]); })) return false;
    }
    return true;
  };
  progress(0);
  for (std::uint32_t a = 0; a < size; a += kFlashSector) {
    // Each sector twice: a path that garbles a read shows as two answers
    // that differ.
    if (!readSector(a, readBuffer.data()) || !readSector(a, second.data())) {
      readFailure = "the read of the 256 flash bytes at " + hex(a) + " failed";
      traceLine("read", {{"failedRead", a}});
      return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
    }
    if (readBuffer != second) {
      readFailure = "two reads of the 256 flash bytes at " + hex(a) + " differ";
      traceLine("read", {{"inconsistentRead", a}});
      return static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
    }
    std::copy(readBuffer.begin(), readBuffer.end(), readImage_.begin() + a);
    // Counts the sector just finished: with size 0x40000 the last sector reports 100.
    progress(static_cast<int>(std::uint64_t{a + kFlashSector} * 100 / size));
  }
  traceLine("read", {{"size", size}});
  return 0;
}

}  // namespace zeffra
