#include "backends/linux/linux_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace zeffra::backends {
namespace {
namespace fs = std::filesystem;
using platform::PortWidth;

TEST(LinuxPorts, OnlyTheChannelsAndThePciPortsAreAskedFor) {
  EXPECT_TRUE(LinuxPorts::granted(0x1F7, PortWidth::Byte));
  EXPECT_TRUE(LinuxPorts::granted(0x1F0, PortWidth::Word));
  EXPECT_TRUE(LinuxPorts::granted(0x376, PortWidth::Byte));
  EXPECT_TRUE(LinuxPorts::granted(0xCFC, PortWidth::DoubleWord));
  EXPECT_FALSE(LinuxPorts::granted(0x1F7, PortWidth::Word));  // runs past the channel
  EXPECT_FALSE(LinuxPorts::granted(0x80, PortWidth::Byte));
  EXPECT_FALSE(LinuxPorts::granted(0xCFE, PortWidth::DoubleWord));
}

// Nothing reaches a port before access is granted; without root it is not.
// (No port is touched after a granted open.)
TEST(LinuxPorts, WithoutAccessReadsAreAllOnesAndOpeningSaysWhy) {
  LinuxPorts ports;
  EXPECT_EQ(ports.read(0x1F7, PortWidth::Byte), 0xFFFFFFFFu);
  ports.write(0x1F6, 0xA0, PortWidth::Byte);
  std::string error;
  const bool opened = ports.open(error);
  if (geteuid() != 0) {
    EXPECT_FALSE(opened);
  }
  // As root it depends on the raw I/O capability; a refusal says why.
  EXPECT_TRUE(opened || !error.empty());
}

TEST(LinuxDevices, StopDeletesTheScsiDeviceAndStartRescansItsHost) {
  const fs::path root = fs::temp_directory_path() / ("zeffra-sysfs-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path device = root / "devices" / "pci0" / "host2" / "target2:0:1" / "2:0:1:0";
  fs::create_directories(device);
  fs::create_directories(root / "class" / "block" / "sr0");
  fs::create_directory_symlink(device, root / "class" / "block" / "sr0" / "device");
  fs::create_directories(root / "class" / "scsi_device" / "2:0:1:0");
  fs::create_directory_symlink(device, root / "class" / "scsi_device" / "2:0:1:0" / "device");
  std::ofstream(device / "delete") << "";
  fs::create_directories(root / "class" / "scsi_host" / "host2");
  std::ofstream(root / "class" / "scsi_host" / "host2" / "scan") << "";

  LinuxDevices devices(root.string());
  const auto list = devices.cdromDevices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, std::vector<std::string>{"2:0:1:0"});
  EXPECT_TRUE(devices.change("2:0:1:0", platform::DeviceChange::Stop));
  EXPECT_TRUE(devices.change("2:0:1:0", platform::DeviceChange::Start));
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(device / "delete"), "1");
  EXPECT_EQ(text(root / "class" / "scsi_host" / "host2" / "scan"), "0 1 0");
  EXPECT_FALSE(devices.change("2:0:1", platform::DeviceChange::Stop));
  EXPECT_FALSE(devices.change("9:0:0:0", platform::DeviceChange::Start));
  fs::remove_all(root);
  EXPECT_FALSE(LinuxDevices(root.string()).cdromDevices().has_value());
}

}  // namespace
}  // namespace zeffra::backends
