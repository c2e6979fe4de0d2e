/*
 * Maps SCSI pass-through onto the Linux sg interface for sr devices and reports results in Windows
 * terms. Each sr node under devRoot_ gets a root made of a two-character name plus its path, e.g.
 * "s0:/dev/sr0". driveType and open turn a root back into a path and accept only sr nodes directly
 * in devRoot_. Handles are file descriptors, and nameOf recovers the sr name from /proc/self/fd.
 * getAddress and queryStorageProperty use that name to look up the address and bus in sysfs, while
 * errno values and sg status become Windows error codes.
 */
#include "backends/linux/linux_scsi.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zeffra::backends {
using namespace platform;
namespace {

namespace fs = std::filesystem;

constexpr unsigned kHostTimeOut = 0x03;     // DID_TIME_OUT
constexpr unsigned kDriverTimeout = 0x06;   // DRIVER_TIMEOUT
constexpr unsigned kDriverSense = 0x08;     // DRIVER_SENSE: sense data follows, not a failure

// Needs at least one digit after "sr" and nothing but digits, so "sr" and "sr0a" are refused.
bool isSrName(const std::string& name) {
  return name.size() > 2 && name.compare(0, 2, "sr") == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stores v least significant byte first; le32 reads such a value back.
void putLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Maps an errno from open or ioctl to the nearest Windows error code; anything unlisted becomes
// the general failure.
std::uint32_t windowsErrorOf(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOENT:
    case ENXIO:
    case ENODEV: return kErrorFileNotFound;
    case EBUSY: return kErrorSharingViolation;
    case ETIMEDOUT: return kErrorSemTimeout;
    case EINVAL: return kErrorInvalidParameter;
    case EFAULT: return kErrorNoAccess;
    case EBADF: return kErrorInvalidHandle;
    case EIO: return kErrorIoDevice;
    case ENOMEDIUM: return kErrorNotReady;
    default: return kErrorGenFailure;
  }
}

// The first character is a letter from s to z for number / 36, the second a base-36 digit for
// number % 36. Thus 0 gives "s0" and 37 gives "t1", while 288 and beyond, past "zz", give an empty
// string.
std::string linuxDriveName(unsigned number) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr unsigned kBase = 36;
  if (number >= kBase * ('z' - 's' + 1)) return "";
  return {static_cast<char>('s' + number / kBase), kDigits[number % kBase]};
}

// Only a file named sr with at most three digits gets a root, so "/dev/sr1" becomes "s1:/dev/sr1".
// An empty result means no root can be formed.
std::string linuxRootOf(const std::string& devicePath) {
  const auto name = fs::path(devicePath).filename().string();
  if (!isSrName(name) || name.size() > 5) return "";
  const auto drive = linuxDriveName(static_cast<unsigned>(std::strtoul(name.c_str() + 2, nullptr, 10)));
  return drive.empty() ? "" : drive + ":" + devicePath;
}

// A string without the "xx:" shape is returned unchanged. Otherwise the path after the colon is
// returned only when it yields exactly this root again, so "t0:/dev/sr0" gives an empty path.
std::string devicePathOfRoot(const std::string& root) {
  if (root.size() < 4 || root[2] != ':') return root;
  const auto path = root.substr(3);
  return linuxRootOf(path) == root ? path : "";
}

// The path must sit directly in devRoot and end in an sr name; anything else, including a deeper
// path, gives an empty string.
std::string srNameOf(const std::string& devRoot, const std::string& path) {
  const fs::path p(path);
  if (p.parent_path() != fs::path(devRoot)) return "";
  const auto name = p.filename().string();
  return isSrName(name) ? name : "";
}

// The device link resolves to a folder named host:channel:target:lun, and a found address has
// Length 8. A name with extra characters or any part above 255 gives the empty address, which
// getAddress recognises by its Length of 0.
ScsiAddress scsiAddressFromSysfs(const std::string& sysBlockRoot, const std::string& name) {
  std::error_code ec;
  // device -> .../host2/target2:0:0/2:0:0:0
  const auto device = fs::canonical(fs::path(sysBlockRoot) / name / "device", ec);
  if (ec) return {};
  const auto hctl = device.filename().string();
  unsigned h = 0, c = 0, t = 0, l = 0;
  char tail = 0;
  if (std::sscanf(hctl.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) != 4 || h > 255 || c > 255 || t > 255 ||
      l > 255) {
    return {};
  }
  return ScsiAddress{8, static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(t),
                     static_cast<std::uint8_t>(l)};
}

// Walks the resolved block path twice so that a usb component anywhere outranks an ata one: a path
// holding both usb1 and ata3 reports USB. An ata component counts only with a digit after it, as
// in "ata3", and an unresolvable name or any other path counts as SCSI.
std::uint32_t busTypeFromSysfs(const std::string& sysBlockRoot, const std::string& name) {
  std::error_code ec;
  const auto path = fs::canonical(fs::path(sysBlockRoot) / name, ec).string();
  if (ec) return kBusTypeScsi;
  for (const auto& part : fs::path(path)) {
    const auto s = part.string();
    if (s.rfind("usb", 0) == 0) return kBusTypeUsb;
  }
  for (const auto& part : fs::path(path)) {
    const auto s = part.string();
    if (s.rfind("ata", 0) == 0 && s.size() > 3 && std::isdigit(static_cast<unsigned char>(s[3]))) return kBusTypeAtapi;
  }
  return kBusTypeScsi;
}

LinuxScsi::LinuxScsi(std::string devRoot, std::string sysBlockRoot)
    : devRoot_(std::move(devRoot)), sysBlockRoot_(std::move(sysBlockRoot)) {}

// Names are sorted by their number, so sr10 follows sr2; a failure reading devRoot_ gives nullopt.
std::optional<std::vector<std::string>> LinuxScsi::driveRoots() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(devRoot_, ec)) {
    const auto name = entry.path().filename().string();
    if (isSrName(name)) names.push_back(name);
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::strtoul(a.c_str() + 2, nullptr, 10) < std::strtoul(b.c_str() + 2, nullptr, 10);
  });
  std::vector<std::string> roots;
  for (const auto& n : names) {
    // A drive past the last name cannot be told apart in the list: it is
    // left out, as a drive past the last letter is on Windows.
    auto root = linuxRootOf((fs::path(devRoot_) / n).string());
    if (!root.empty()) roots.push_back(std::move(root));
  }
  return roots;
}

DriveType LinuxScsi::driveType(const std::string& root) {
  const auto path = devicePathOfRoot(root);
  if (srNameOf(devRoot_, path).empty()) return DriveType::NoRootDir;
  struct stat st {};
  // The node must also exist and be a block device.
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return DriveType::NoRootDir;
  return DriveType::CdRom;
}

OpenResult LinuxScsi::open(const std::string& root) {
  const auto path = devicePathOfRoot(root);
  if (srNameOf(devRoot_, path).empty()) return {kInvalidDeviceHandle, kErrorFileNotFound};
  // Opened read-write so SG_IO can be issued; a failed open reports the translated errno.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {kInvalidDeviceHandle, windowsErrorOf(errno)};
  return {fd, 0};
}

void LinuxScsi::close(DeviceHandle handle) {
  // Values outside the int range are not descriptors and are ignored.
  if (handle >= 0 && handle <= INT_MAX) ::close(static_cast<int>(handle));
}

std::string LinuxScsi::nameOf(DeviceHandle handle) {
  if (handle < 0 || handle > INT_MAX) return "";
  std::error_code ec;
  // The descriptor's /proc link names the file it was opened on, which must still be an sr node in
  // devRoot_.
  const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(handle), ec);
  if (ec) return "";
  return srNameOf(devRoot_, target.string());
}

bool LinuxScsi::getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) {
  const auto name = nameOf(handle);
  const auto found = name.empty() ? ScsiAddress{} : scsiAddressFromSysfs(sysBlockRoot_, name);
  if (found.Length == 0) {
    // No name means the handle is not an open sr device. A name without a sysfs address means the
    // request cannot be answered for that device.
    error = name.empty() ? kErrorInvalidHandle : kErrorInvalidFunction;
    return false;
  }
  address = found;
  return true;
}

bool LinuxScsi::passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) {
  auto& r = block.sptd;
  if (handle < 0 || handle > INT_MAX) {
    error = kErrorInvalidHandle;
    return false;
  }
  if (!checkPassThroughRequest(block, error)) return false;
  // An unspecified direction or a zero length sends no data buffer at all.
  const bool noData = r.DataIn == kScsiDataUnspecified || r.DataTransferLength == 0;
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmd_len = r.CdbLength;
  io.cmdp = r.Cdb.data();
  io.mx_sb_len = r.SenseInfoLength;
  io.sbp = block.sense.data();
  io.dxfer_direction = noData ? SG_DXFER_NONE : (r.DataIn == kScsiDataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
  io.dxfer_len = noData ? 0 : r.DataTransferLength;
  io.dxferp = noData ? nullptr : r.DataBuffer;
  // TimeOutValue is in seconds and sg takes milliseconds; clamping first keeps the product within
  // unsigned, so 30 becomes 30000.
  io.timeout = std::min<std::uint32_t>(r.TimeOutValue, UINT_MAX / 1000) * 1000;
  if (::ioctl(static_cast<int>(handle), SG_IO, &io) < 0) {
    error = windowsErrorOf(errno);
    return false;
  }
  // Only the low four bits of driver_status carry the driver code compared here.
  const unsigned driver = io.driver_status & 0x0F;
  if (io.host_status == kHostTimeOut || driver == kDriverTimeout) {
    error = kErrorSemTimeout;
    return false;
  }
  // Sense data with no other error counts as success: ScsiStatus and the sense buffer tell the
  // caller what the device said.
  if (io.host_status != 0 || (driver != 0 && driver != kDriverSense)) {
    error = kErrorIoDevice;
    return false;
  }
  r.ScsiStatus = io.status;
  // Bytes moved are the requested length less the residue, never below zero: asking for 2048 with
  // 48 left over gives 2000.
  r.DataTransferLength = noData ? 0 : static_cast<std::uint32_t>(std::max(0, static_cast<int>(io.dxfer_len) - io.resid));
  return true;
}

bool LinuxScsi::queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                     std::uint32_t& error) {
  const auto name = nameOf(handle);
  if (name.empty()) {
    error = kErrorInvalidHandle;
    return false;
  }
  // The first two little-endian words of the caller's buffer must both be zero, or the query is
  // refused.
  if (le32(buffer.data()) != 0 || le32(buffer.data() + 4) != 0) {
    error = kErrorInvalidParameter;
    return false;
  }
  // The answer overwrites the whole buffer. Both leading words hold the buffer size, fixed values
  // go to bytes 8 and 10, and the bus type from sysfs goes to its offset.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  putLe32(buffer.data(), static_cast<std::uint32_t>(kStoragePropertyBufferSize));
  putLe32(buffer.data() + 4, static_cast<std::uint32_t>(kStoragePropertyBufferSize));
  buffer[8] = 0x05;
  buffer[10] = 1;
  putLe32(buffer.data() + kStorageBusTypeOffset, busTypeFromSysfs(sysBlockRoot_, name));
  return true;
}

}  // namespace zeffra::backends
