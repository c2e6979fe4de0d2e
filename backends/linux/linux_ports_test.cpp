/*
 * Tests the port grant table and unopened port access, then the sysfs side of LinuxDevices against
 * trees built under the temporary directory. The trees place real folders under devices and link
 * them from class and bus, so canonical paths resolve the way LinuxDevices expects. FakeSysfs
 * rebuilds its tree before each test and removes it after. The tests read back the attribute files
 * to see what LinuxDevices wrote into them.
 */
#include "backends/linux/linux_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

namespace zeffra::backends {
namespace {
namespace fs = std::filesystem;
using platform::PortWidth;

// A word at 0x1F0 ends at 0x1F1, inside the primary channel. 0x1F7 as a word and 0xCFE as a double
// word run past the end of their range, and 0x80 lies in none.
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
  // A fresh object has not been opened, so the read returns all ones and the write below must be
  // dropped before any permission exists.
  LinuxPorts ports;
  EXPECT_EQ(ports.read(0x1F7, PortWidth::Byte), 0xFFFFFFFFu);
  ports.write(0x1F6, 0xA0, PortWidth::Byte);
  std::string error;
  const bool opened = ports.open(error);
  // Only a non-root run must fail; as root the outcome varies.
  if (geteuid() != 0) {
    EXPECT_FALSE(opened);
  }
  // As root it depends on the raw I/O capability; a refusal says why.
  EXPECT_TRUE(opened || !error.empty());
}

TEST(LinuxDevices, StopDeletesTheScsiDeviceAndStartRescansItsHost) {
  const fs::path root = fs::temp_directory_path() / ("zeffra-sysfs-" + std::to_string(getpid()));
  fs::remove_all(root);
  // The device folder name is the SCSI address host 2, channel 0, target 1, lun 0.
  const fs::path device = root / "devices" / "pci0" / "host2" / "target2:0:1" / "2:0:1:0";
  fs::create_directories(device);
  fs::create_directories(root / "class" / "block" / "sr0");
  fs::create_directory_symlink(device, root / "class" / "block" / "sr0" / "device");
  fs::create_directories(root / "class" / "scsi_device" / "2:0:1:0");
  fs::create_directory_symlink(device, root / "class" / "scsi_device" / "2:0:1:0" / "device");
  // Empty attribute files must exist beforehand, because writeText refuses to create them.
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
  // Stop wrote "1" into the device's delete file, and Start wrote channel, target and lun into
  // host2's scan file.
  EXPECT_EQ(text(device / "delete"), "1");
  EXPECT_EQ(text(root / "class" / "scsi_host" / "host2" / "scan"), "0 1 0");
  // Three numbers are not an address; host9 has no scan file, so Start fails too.
  EXPECT_FALSE(devices.change("2:0:1", platform::DeviceChange::Stop));
  EXPECT_FALSE(devices.change("9:0:0:0", platform::DeviceChange::Start));
  fs::remove_all(root);
  // With the tree gone, class/block is missing and the list is nullopt.
  EXPECT_FALSE(LinuxDevices(root.string()).cdromDevices().has_value());
}

// A small sysfs: an IDE controller in compatibility mode with its host and
// no drive, a RAID controller with two channels and a control block, a
// SATA controller whose host holds the CD-ROM, and a display adapter.
class FakeSysfs : public ::testing::Test {
 protected:
  static constexpr const char* kIde = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
  static constexpr const char* kScsi = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zeffra-sysfs-pci-" + std::to_string(getpid()));
    fs::remove_all(root_);
    const fs::path bus = root_ / "devices" / "pci0000:00";
    // Class 0x01018a is IDE. Its first four resources are the legacy channel ports with the I/O
    // flag, the fifth is the bus-master block, and the last is an unused all-zero row.
    pciDevice("0000:00:01.1", "0x01018a\n",
              "0x00000000000001f0 0x00000000000001f7 0x0000000000000110\n"
              "0x00000000000003f6 0x00000000000003f6 0x0000000000000110\n"
              "0x0000000000000170 0x0000000000000177 0x0000000000000110\n"
              "0x0000000000000376 0x0000000000000376 0x0000000000000110\n"
              "0x000000000000c000 0x000000000000c00f 0x0000000000040101\n"
              "0x0000000000000000 0x0000000000000000 0x0000000000000000\n");
    // Class 0x010400 is RAID; its lines include one that does not parse and one memory resource,
    // and both must be skipped.
    pciDevice("0000:00:05.0", "0x010400\n",
              "0x000000000000d000 0x000000000000d007 0x0000000000040101\n"
              "0x000000000000d010 0x000000000000d013 0x0000000000040101\n"
              "0x000000000000d020 0x000000000000d027 0x0000000000040101\n"
              "a line the kernel never writes\n"
              "0x00000000fe000000 0x00000000fe0003ff 0x0000000000040200\n");
    // Class 0x010601 is neither IDE nor RAID, so this controller gets no driver key even though
    // its host holds the CD-ROM.
    pciDevice("0000:00:1f.2", "0x010601\n", "0x000000000000e000 0x000000000000e01f 0x0000000000040101\n");
    pciDevice("0000:00:02.0", "0x030000\n", "0x00000000fd000000 0x00000000fdffffff 0x0000000000040200\n");
    // Hosts 0 and 2 sit under the IDE and SATA controllers; the RAID controller gets none.
    host("0000:00:01.1", "ata1", 0);
    host("0000:00:1f.2", "ata3", 2);
    // The CD-ROM at 2:0:0:0, on the SATA controller's host.
    const fs::path cdrom = bus / "0000:00:1f.2" / "ata3" / "host2" / "target2:0:0" / "2:0:0:0";
    fs::create_directories(cdrom);
    std::ofstream(cdrom / "delete") << "";
    fs::create_directories(root_ / "class" / "block" / "sr0");
    fs::create_directory_symlink(cdrom, root_ / "class" / "block" / "sr0" / "device");
    fs::create_directories(root_ / "class" / "scsi_device" / "2:0:0:0");
    fs::create_directory_symlink(cdrom, root_ / "class" / "scsi_device" / "2:0:0:0" / "device");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The real folder sits under devices and bus/pci/devices links to it, so canonical resolves an
  // instance ID to the controller's own path.
  void pciDevice(const std::string& address, const std::string& pciClass, const std::string& resource) {
    const fs::path dir = root_ / "devices" / "pci0000:00" / address;
    fs::create_directories(dir);
    std::ofstream(dir / "class") << pciClass;
    std::ofstream(dir / "resource") << resource;
    fs::create_directories(root_ / "bus" / "pci" / "devices");
    fs::create_directory_symlink(dir, root_ / "bus" / "pci" / "devices" / address);
  }
  // Builds host<number> inside the controller's port folder with an empty scan file, linked from
  // class/scsi_host like sysfs.
  void host(const std::string& address, const std::string& port, int number) {
    const std::string name = "host" + std::to_string(number);
    const fs::path dir = root_ / "devices" / "pci0000:00" / address / port / name / "scsi_host" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "scan") << "";
    fs::create_directories(root_ / "class" / "scsi_host");
    fs::create_directory_symlink(dir, root_ / "class" / "scsi_host" / name);
  }
  std::string text(const fs::path& p) const {
    std::ifstream in(root_ / p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Empties an attribute file so a later read shows whether anything was written to it since.
  void clear(const fs::path& p) const { std::ofstream(root_ / p) << ""; }

  fs::path root_;
};

TEST_F(FakeSysfs, ControllersCarryTheirSetupClassInTheDriverKey) {
  LinuxDevices devices(root_.string());
  EXPECT_TRUE(devices.setupAvailable());
  const auto list = devices.presentDevices();
  ASSERT_TRUE(list.has_value());
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& node : *list) seen.emplace_back(node.instanceId, node.driverKey);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0000:00:01.1", std::string(kIde) + "\\0000:00:01.1"},
      {"0000:00:02.0", ""},
      {"0000:00:05.0", std::string(kScsi) + "\\0000:00:05.0"},
      {"0000:00:1f.2", ""}};
  // String order puts 0000:00:02.0 between the IDE and RAID controllers and 0000:00:1f.2 last.
  EXPECT_EQ(seen, expected);

  // A root that does not exist gives no setup and no device list.
  LinuxDevices missing((root_ / "absent").string());
  EXPECT_FALSE(missing.setupAvailable());
  EXPECT_FALSE(missing.presentDevices().has_value());
}

TEST_F(FakeSysfs, IoRangesAreTheIoResourcesOfTheDevice) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  auto ranges = [&](const std::string& id) -> std::optional<Ranges> {
    // A new LinuxDevices is built for each call, since ioRanges keeps no state.
    const auto list = LinuxDevices(root_.string()).ioRanges(id);
    if (!list) return std::nullopt;
    Ranges out;
    for (const auto& r : *list) out.emplace_back(r.start, r.end);
    return out;
  };
  struct Case {
    const char* id;
    std::optional<Ranges> expected;
  };
  const Case cases[] = {
      // Compatibility mode: the legacy channels and the bus-master block.
      {"0000:00:01.1", Ranges{{0x1F0, 0x1F7}, {0x3F6, 0x3F6}, {0x170, 0x177}, {0x376, 0x376}, {0xC000, 0xC00F}}},
      // Memory resources and a line that does not parse are passed over.
      {"0000:00:05.0", Ranges{{0xD000, 0xD007}, {0xD010, 0xD013}, {0xD020, 0xD027}}},
      {"0000:00:02.0", Ranges{}},
      {"0000:00:09.0", std::nullopt},
      {"../0000:00:01.1", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.id), c.expected) << c.id;
}

// The CD-ROM is deleted; re-enumerating the IDE controller rescans its own
// host and the SATA host the CD-ROM was taken from (once); the RAID
// controller has no host and nothing to rescan.
TEST_F(FakeSysfs, RemovedCdromsComeBackWithTheFirstReenumeration) {
  LinuxDevices devices(root_.string());
  EXPECT_TRUE(devices.removeCdromDevices());
  EXPECT_EQ(text("devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/delete"), "1");
  const fs::path scan0 = "devices/pci0000:00/0000:00:01.1/ata1/host0/scsi_host/host0/scan";
  const fs::path scan2 = "devices/pci0000:00/0000:00:1f.2/ata3/host2/scsi_host/host2/scan";

  // host0 is rescanned because it lies below the IDE controller, and host2 because its CD-ROM was
  // removed.
  EXPECT_TRUE(devices.reenumerate("0000:00:01.1"));
  EXPECT_EQ(text(scan0), "- - -");
  EXPECT_EQ(text(scan2), "- - -");
  clear(scan0);
  clear(scan2);
  // host2 left removedHosts_ on the first rescan and the RAID controller has no host, so nothing
  // is written, yet the call succeeds.
  EXPECT_TRUE(devices.reenumerate("0000:00:05.0"));
  EXPECT_EQ(text(scan0), "");
  EXPECT_EQ(text(scan2), "");
  // An unknown address and a path both fail before any host is touched.
  EXPECT_FALSE(devices.reenumerate("0000:00:09.0"));
  EXPECT_FALSE(devices.reenumerate("../.."));

  fs::remove_all(root_ / "class" / "block");
  // Without class/block the CD-ROM list is unavailable, so removal reports failure.
  EXPECT_FALSE(devices.removeCdromDevices());
}

// Without a controller to re-enumerate, the CD-ROM's host is rescanned when
// the device manager goes, and only then.
TEST_F(FakeSysfs, ACdromNotGivenBackIsRescannedAtTheEnd) {
  const fs::path scan2 = "devices/pci0000:00/0000:00:1f.2/ata3/host2/scsi_host/host2/scan";
  {
    LinuxDevices devices(root_.string());
    EXPECT_TRUE(devices.removeCdromDevices());
    // Removal alone rescans nothing.
    EXPECT_EQ(text(scan2), "");
  }
  EXPECT_EQ(text(scan2), "- - -");
}

}  // namespace
}  // namespace zeffra::backends
