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
constexpr Range kRanges[] = {{0x1F0, 8}, {0x3F6, 1}, {0x170, 8}, {0x376, 1}, {0x1E8, 8},
                             {0x3EE, 1}, {0x168, 8}, {0x36E, 1}, {0xCF8, 8}};

int bytesOf(PortWidth w) { return w == PortWidth::Byte ? 1 : w == PortWidth::Word ? 2 : 4; }
}  // namespace

bool LinuxPorts::granted(std::uint16_t port, PortWidth width) {
  const int n = bytesOf(width);
  for (const auto& r : kRanges) {
    if (port >= r.first && port + n <= r.first + r.count) return true;
  }
  return false;
}

bool LinuxPorts::open(std::string& error) {
#ifdef ZEFFRA_HAS_PORT_IO
  if (open_) return true;
  if (geteuid() != 0) {
    error = "port access needs root";
    return false;
  }
  for (const auto& r : kRanges) {
    if (ioperm(r.first, r.count, 1) != 0) {
      error = std::string("port access refused: ") + std::strerror(errno);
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

bool LinuxDevices::change(const std::string& device, platform::DeviceChange change) {
  // "host:channel:target:lun", numbers only.
  unsigned h = 0, c = 0, t = 0, l = 0;
  char tail = 0;
  if (std::sscanf(device.c_str(), "%u:%u:%u:%u%c", &h, &c, &t, &l, &tail) != 4) return false;
  fs::path file;
  std::string text;
  if (change == platform::DeviceChange::Stop) {
    file = fs::path(sysfs_) / "class" / "scsi_device" / device / "device" / "delete";
    text = "1";
  } else {
    file = fs::path(sysfs_) / "class" / "scsi_host" / ("host" + std::to_string(h)) / "scan";
    text = std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(l);
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::ofstream out(file);
  out << text;
  out.close();
  return !out.fail();
}

}  // namespace zeffra::backends
