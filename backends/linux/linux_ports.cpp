/*
 * Gives the port-level engines raw x86 I/O on a fixed set of ports and a sysfs-backed view of
 * CD-ROMs and PCI controllers. LinuxPorts must be opened once, as root, before read and write
 * touch hardware; until then, and for any port outside kRanges, reads return all ones and writes
 * are dropped. LinuxDevices reads and writes files under its sysfs root. Deleting an sr device
 * records its SCSI host in removedHosts_, and a later reenumerate of any controller, or the
 * destructor, rescans those hosts so the drives return.
 */
#include "backends/linux/linux_ports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
// Defined only on x86 targets; without it open always fails and read and write never reach inb or
// outb.
#define ZEFFRA_HAS_PORT_IO 1
#endif

namespace zeffra::backends {
namespace fs = std::filesystem;
using platform::PortWidth;

namespace {
struct Range {
  std::uint16_t first;
  std::uint16_t count;
};
// Base and length of each granted block. open requests exactly these from the kernel, and granted
// checks accesses against the same list.
constexpr Range kRanges[] = {{0x1F0, 8}, {0x3F6, 1}, {0x170, 8}, {0x376, 1}, {0x1E8, 8},
                             {0x3EE, 1}, {0x168, 8}, {0x36E, 1}, {0xCF8, 8}};

// Access width in bytes; any value other than Byte or Word counts as four.
int bytesOf(PortWidth w) { return w == PortWidth::Byte ? 1 : w == PortWidth::Word ? 2 : 4; }

// The setup classes the driver keys begin with (as on Windows).
constexpr const char* kIdeControllerGuid = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kScsiAdapterGuid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
// PCI base class and subclass, the upper two bytes of the three-byte class code.
constexpr unsigned kPciClassIde = 0x0101;
constexpr unsigned kPciClassRaid = 0x0104;
// IORESOURCE_IO in a resource line's flags.
constexpr std::uint64_t kResourceIo = 0x100;

// Whole file contents, or nullopt when the file cannot be opened or a read error occurs; an empty
// file gives an empty string.
std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

// Writes only to a file that already exists, so a missing sysfs attribute makes the call fail
// instead of creating an ordinary file. Success is judged after close, since a write error may
// surface only when the stream is flushed.
bool writeText(const fs::path& file, const std::string& text) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::ofstream out(file);
  out << text;
  out.close();
  return !out.fail();
}

// "host:channel:target:lun" with numbers only.
bool parseScsiAddress(const std::string& device, unsigned& h, unsigned& c, unsigned& t, unsigned& l) {
  // The trailing %c catches any character after the lun: "2:0:1:0x" assigns five fields, so only
  // an exact four-number address returns true.
  char tail = 0;
  return std::sscanf(device.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) == 4;
}

// A PCI address is a plain name under bus/pci/devices, never a path.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}
}  // namespace

// The whole access must fit in one range. As a word, 0x1F7 touches 0x1F7..0x1F8, but the channel
// at 0x1F0 ends at 0x1F7, so it is refused; 0xCFC as a double word ends at 0xCFF and is granted.
bool LinuxPorts::granted(std::uint16_t port, PortWidth width) {
  const int n = bytesOf(width);
  for (const auto& r : kRanges) {
    if (port >= r.first && port + n <= r.first + r.count) return true;
  }
  return false;
}

bool LinuxPorts::open(std::string& error) {
#ifdef ZEFFRA_HAS_PORT_IO
  // A second open after success does nothing more and keeps the grant.
  if (open_) return true;
  // Checked up front so a non-root caller gets a plain reason instead of an ioperm error.
  if (geteuid() != 0) {
    error = "port access needs root";
    return false;
  }
  for (const auto& r : kRanges) {
    if (ioperm(r.first, r.count, 1) != 0) {
      error = std::string("port access refused: ") + std::strerror(errno);
      // Revokes every range, including ones never granted, so a partial failure leaves the process
      // with no port access at all.
      for (const auto& back : kRanges) ioperm(back.first, back.count, 0);
      return false;
    }
  }
  open_ = true;
  return true;
#else
  error = "port access exists only on x86 processors";
  return false;
#endif
}

std::uint32_t LinuxPorts::read(std::uint16_t port, PortWidth width) {
  // All ones is returned for an unopened object or an ungranted port, and the same value falls
  // through on non-x86 builds.
  if (!open_ || !granted(port, width)) return 0xFFFFFFFF;
#ifdef ZEFFRA_HAS_PORT_IO
  switch (width) {
    case PortWidth::Byte: return inb(port);
    case PortWidth::Word: return inw(port);
    case PortWidth::DoubleWord: return inl(port);
  }
#endif
  return 0xFFFFFFFF;
}

void LinuxPorts::write(std::uint16_t port, std::uint32_t value, PortWidth width) {
  // Dropped silently under the same rule that makes read refuse.
  if (!open_ || !granted(port, width)) return;
#ifdef ZEFFRA_HAS_PORT_IO
  switch (width) {
    case PortWidth::Byte: outb(static_cast<unsigned char>(value), port); return;
    case PortWidth::Word: outw(static_cast<unsigned short>(value), port); return;
    case PortWidth::DoubleWord: outl(value, port); return;
  }
#else
  (void)value;
#endif
}

// Each sr entry of class/block is followed through its device link to the SCSI device folder,
// whose name is the address; entries whose link does not resolve are skipped. The list is sorted
// as strings, and nullopt means class/block is not a directory.
std::optional<std::vector<std::string>> LinuxDevices::cdromDevices() {
  std::error_code ec;
  const fs::path block = fs::path(sysfs_) / "class" / "block";
  if (!fs::is_directory(block, ec)) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& e : fs::directory_iterator(block, ec)) {
    const auto name = e.path().filename().string();
    if (name.rfind("sr", 0) != 0) continue;
    const auto device = fs::canonical(e.path() / "device", ec);
    if (ec) continue;
    list.push_back(device.filename().string());
  }
  std::sort(list.begin(), list.end());
  return list;
}

// Only a full four-number address is accepted. Stop writes "1" to the device's delete attribute;
// any other change writes "channel target lun" to its host's scan attribute, so "2:0:1:0" rescans
// host2 with "0 1 0". Either fails if that attribute file does not exist.
bool LinuxDevices::change(const std::string& device, platform::DeviceChange change) {
  unsigned h = 0, c = 0, t = 0, l = 0;
  if (!parseScsiAddress(device, h, c, t, l)) return false;
  fs::path file;
  std::string text;
  if (change == platform::DeviceChange::Stop) {
    file = fs::path(sysfs_) / "class" / "scsi_device" / device / "device" / "delete";
    text = "1";
  } else {
    file = fs::path(sysfs_) / "class" / "scsi_host" / ("host" + std::to_string(h)) / "scan";
    text = std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(l);
  }
  return writeText(file, text);
}

// Hosts still in removedHosts_ are those no reenumerate has rescanned successfully; failures here
// are ignored.
LinuxDevices::~LinuxDevices() {
  // A machine without IDE or RAID controllers re-enumerates nothing; its
  // CD-ROMs come back here at the latest.
  for (const unsigned h : removedHosts_) rescanHost(h);
}

// Returns false when the host has no scan attribute or the write fails.
bool LinuxDevices::rescanHost(unsigned host) {
  // Every channel, target and lun.
  return writeText(fs::path(sysfs_) / "class" / "scsi_host" / ("host" + std::to_string(host)) / "scan", "- - -");
}

// True only when both the PCI device list and the block class exist under the sysfs root.
bool LinuxDevices::setupAvailable() {
  std::error_code ec;
  return fs::is_directory(fs::path(sysfs_) / "bus" / "pci" / "devices", ec) &&
         fs::is_directory(fs::path(sysfs_) / "class" / "block", ec);
}

// A host is recorded only when its device's delete write succeeded, so only those hosts get
// rescanned later. Individual failures do not change the result; false means only that the CD-ROM
// list could not be read.
bool LinuxDevices::removeCdromDevices() {
  const auto list = cdromDevices();
  if (!list) return false;
  for (const auto& device : *list) {
    unsigned h = 0, c = 0, t = 0, l = 0;
    if (parseScsiAddress(device, h, c, t, l) && change(device, platform::DeviceChange::Stop)) removedHosts_.insert(h);
  }
  return true;
}

// Every PCI function is listed, even one whose class file is missing, and such a function gets an
// empty driver key. For "0x01018a" the class is (0x01018a >> 8) & 0xFFFF = 0x0101, an IDE
// controller; "0x010601" gives 0x0106 and no key. Sorting by instance ID makes the order
// independent of directory iteration.
std::optional<std::vector<platform::DeviceManager::DeviceNode>> LinuxDevices::presentDevices() {
  std::error_code ec;
  const fs::path pci = fs::path(sysfs_) / "bus" / "pci" / "devices";
  fs::directory_iterator it(pci, ec);
  if (ec) return std::nullopt;
  std::vector<DeviceNode> list;
  for (const auto& e : it) {
    DeviceNode node;
    node.instanceId = e.path().filename().string();
    // "0x010185": base class, subclass, programming interface.
    const auto text = readText(e.path() / "class");
    unsigned long code = 0;
    if (text && std::sscanf(text->c_str(), "%lx", &code) == 1) {
      const unsigned cls = static_cast<unsigned>(code >> 8) & 0xFFFF;
      if (cls == kPciClassIde) node.driverKey = std::string(kIdeControllerGuid) + "\\" + node.instanceId;
      if (cls == kPciClassRaid) node.driverKey = std::string(kScsiAdapterGuid) + "\\" + node.instanceId;
    }
    list.push_back(std::move(node));
  }
  std::sort(list.begin(), list.end(), [](const DeviceNode& a, const DeviceNode& b) { return a.instanceId < b.instanceId; });
  return list;
}

// plainName keeps the ID from leaving bus/pci/devices, so "../0000:00:01.1" or "" gives nullopt,
// as does a missing resource file. A device with no I/O resources gives an empty list.
std::optional<std::vector<platform::DeviceManager::IoRange>> LinuxDevices::ioRanges(const std::string& instanceId) {
  if (!plainName(instanceId)) return std::nullopt;
  const auto text = readText(fs::path(sysfs_) / "bus" / "pci" / "devices" / instanceId / "resource");
  if (!text) return std::nullopt;
  // One line per resource: start, end and flags in hex; unused ones are 0.
  std::vector<IoRange> list;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(pos, end - pos);
    // Skips the newline; a last line without one ends the loop at the end of the text.
    pos = end + 1;
    unsigned long long first = 0, last = 0, flags = 0;
    if (std::sscanf(line.c_str(), "%llx %llx %llx", &first, &last, &flags) != 3) continue;
    // Keeps only lines with the I/O flag set and a nonempty span. Flags 0x110 and 0x40101 include
    // 0x100 and are kept, while 0x40200 lacks it and the all-zero rows are unused.
    if (!(flags & kResourceIo) || last < first || (first == 0 && last == 0)) continue;
    list.push_back({first, last});
  }
  return list;
}

// Resolves the controller's real path and rescans each hostN whose own real path lies below it,
// plus every host still in removedHosts_. A successful rescan removes the host from that set, so
// it is not rescanned again. Returns false for an unknown or unsafe ID or if any rescan fails, and
// true when there was nothing to rescan.
bool LinuxDevices::reenumerate(const std::string& instanceId) {
  std::error_code ec;
  if (!plainName(instanceId)) return false;
  const fs::path controller = fs::canonical(fs::path(sysfs_) / "bus" / "pci" / "devices" / instanceId, ec);
  if (ec) return false;
  // The trailing slash stops 0000:00:01.1 from matching a sibling such as 0000:00:01.10.
  const std::string prefix = controller.string() + "/";
  const fs::path hosts = fs::path(sysfs_) / "class" / "scsi_host";
  bool all = true;
  for (const auto& e : fs::directory_iterator(hosts, ec)) {
    const std::string name = e.path().filename().string();
    unsigned h = 0;
    char tail = 0;
    // Exactly one assigned field means the name is "host" plus digits and nothing after.
    if (std::sscanf(name.c_str(), "host%u%c", &h, &tail) != 1) continue;
    std::error_code hostError;
    const fs::path where = fs::canonical(e.path(), hostError);
    const bool below = !hostError && where.string().rfind(prefix, 0) == 0;
    if (!below && !removedHosts_.count(h)) continue;
    const bool scanned = rescanHost(h);
    if (scanned) removedHosts_.erase(h);
    all = scanned && all;
  }
  return all;
}

}  // namespace zeffra::backends
