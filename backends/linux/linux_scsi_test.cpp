/*
 * Tests the Linux backend against a throwaway device folder and sysfs tree under the temporary
 * directory, so no real drive is touched. FakeSystem lays out each drive as the kernel does. The
 * tests check the errno mapping, the address and bus type read from sysfs, the drive list and its
 * roots, the drive names over their whole range, and requests that are turned down without any
 * device.
 */
#include "backends/linux/linux_scsi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

namespace zeffra::backends {
using namespace platform;
namespace {

namespace fs = std::filesystem;

// A device folder and a sysfs tree shaped like the kernel's: the block
// device links into the device hierarchy, whose last SCSI level is the
// host:channel:target:lun folder.
class FakeSystem {
 public:
  FakeSystem() {
    // Each test gets its own folder named after it, and anything an earlier run left there is
    // removed first.
    root_ = fs::temp_directory_path() / ("zeffra-linux-scsi-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(dev());
    fs::create_directories(block());
  }
  ~FakeSystem() { fs::remove_all(root_); }
  fs::path dev() const { return root_ / "dev"; }
  fs::path block() const { return root_ / "sys" / "class" / "block"; }

  // `devicePath` such as "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0".
  void add(const std::string& name, const std::string& devicePath) {
    const auto device = root_ / "sys" / "devices" / devicePath;
    fs::create_directories(device / "block" / name);
    // The "device" link in the block folder leads back to the device folder, so the
    // host:channel:target:lun level can be reached from class/block/<name>.
    fs::create_directory_symlink(device, device / "block" / name / "device");
    fs::create_directory_symlink(device / "block" / name, block() / name);
    // An empty file makes <dev>/<name> exist, but it is no block device, which is why driveType
    // below gives NoRootDir.
    std::ofstream(dev() / name) << "";
  }

 private:
  fs::path root_;
};

TEST(LinuxScsi, ErrnoBecomesTheWindowsCodeCallersTestFor) {
  EXPECT_EQ(windowsErrorOf(EACCES), kErrorAccessDenied);
  EXPECT_EQ(windowsErrorOf(EPERM), kErrorAccessDenied);
  EXPECT_EQ(windowsErrorOf(ETIMEDOUT), kErrorSemTimeout);
  EXPECT_EQ(windowsErrorOf(ENOENT), kErrorFileNotFound);
  EXPECT_EQ(windowsErrorOf(ENOMEDIUM), kErrorNotReady);
  EXPECT_EQ(windowsErrorOf(EIO), kErrorIoDevice);
}

TEST(LinuxScsi, AddressAndBusFromSysfs) {
  FakeSystem sys;
  // sr0 sits under ata3 and 2:0:0:0, so the expected bus is ATAPI with port 2 and path 0. sr1 sits
  // under usb2, and sr10 under neither, so it gets the SCSI bus.
  sys.add("sr0", "pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0");
  sys.add("sr1", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0");
  sys.add("sr10", "platform/host9/target9:1:4/9:1:4:2");
  const auto a = scsiAddressFromSysfs(sys.block().string(), "sr0");
  EXPECT_EQ(a.Length, 8u);
  EXPECT_EQ(a.PortNumber, 2);
  EXPECT_EQ(a.PathId, 0);
  const auto c = scsiAddressFromSysfs(sys.block().string(), "sr10");
  EXPECT_EQ(c.PortNumber, 9);
  EXPECT_EQ(c.PathId, 1);
  EXPECT_EQ(c.TargetId, 4);
  EXPECT_EQ(c.Lun, 2);
  // sr7 was never added, so its lookup fails and Length is 0.
  EXPECT_EQ(scsiAddressFromSysfs(sys.block().string(), "sr7").Length, 0u);
  EXPECT_EQ(busTypeFromSysfs(sys.block().string(), "sr0"), kBusTypeAtapi);
  EXPECT_EQ(busTypeFromSysfs(sys.block().string(), "sr1"), kBusTypeUsb);
  EXPECT_EQ(busTypeFromSysfs(sys.block().string(), "sr10"), kBusTypeScsi);

  LinuxScsi scsi(sys.dev().string(), sys.block().string());
  EXPECT_EQ(scsi.driveRoots(), (std::vector<std::string>{"s0:" + (sys.dev() / "sr0").string(),
                                                         "s1:" + (sys.dev() / "sr1").string(),
                                                         "sa:" + (sys.dev() / "sr10").string()}))
      << "in number order";
  EXPECT_EQ(scsi.driveType("s0:" + (sys.dev() / "sr0").string()), DriveType::NoRootDir) << "a plain file is no drive";
  EXPECT_EQ(scsi.open((sys.dev() / "null").string()).error, kErrorFileNotFound);
  EXPECT_EQ(srNameOf(sys.dev().string(), (sys.dev() / "sr12").string()), "sr12");
  EXPECT_EQ(srNameOf(sys.dev().string(), "/elsewhere/sr0"), "");
}

// The two characters the list shows for a drive, and the device path its
// root opens.
TEST(LinuxScsi, DriveNamesReadAsDrivesAndKeepTheDevicePath) {
  struct Case {
    const char* path;
    const char* root;
  };
  // sr36 gives t0 because 36 is one full round of 36 digits, which moves the first character one
  // step past s. sr287 is 7 rounds and 35 over, giving zz, and sr288 has no name.
  for (const Case& c : {Case{"/dev/sr0", "s0:/dev/sr0"}, Case{"/dev/sr9", "s9:/dev/sr9"}, Case{"/dev/sr10", "sa:/dev/sr10"},
                        Case{"/dev/sr35", "sz:/dev/sr35"}, Case{"/dev/sr36", "t0:/dev/sr36"},
                        Case{"/dev/sr287", "zz:/dev/sr287"}, Case{"/dev/sr288", ""}, Case{"/dev/sda", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(linuxRootOf(c.path), c.root);
    if (*c.root) {
      EXPECT_EQ(devicePathOfRoot(c.root), c.path);
      EXPECT_EQ(driveOfRoot(c.root), std::string(c.root, 2)) << "re-found by its name, as a drive letter is";
    }
  }
  std::set<std::string> names;
  // Walking all 288 numbers checks every name's length and characters, and the set catches any two
  // drives that would share a name.
  for (unsigned n = 0; n < 288; ++n) {
    const auto name = linuxDriveName(n);
    ASSERT_EQ(name.size(), 2u) << n;
    EXPECT_NE(name[0], '0');
    EXPECT_NE(name[1], ':');
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 288u) << "every drive has its own name";
  EXPECT_EQ(devicePathOfRoot("/dev/sr3"), "/dev/sr3") << "a bare device path is taken as it is";
  EXPECT_EQ(devicePathOfRoot("s1:/dev/sr0"), "") << "a name that is not the device's";
  LinuxScsi scsi("/dev", "/sys/class/block");
  EXPECT_EQ(scsi.open("s1:/dev/sr0").error, kErrorFileNotFound);
}

TEST(LinuxScsi, RequestsAreCheckedBeforeTheDevice) {
  // Neither root exists, so the drive list comes back as nullopt, not as an empty list.
  LinuxScsi scsi("/nonexistent-dev", "/nonexistent-sys");
  EXPECT_EQ(scsi.driveRoots(), std::nullopt);
  PassThroughBlock b;
  std::uint32_t error = 0;
  EXPECT_FALSE(scsi.passThrough(kInvalidDeviceHandle, b, error));
  EXPECT_EQ(error, kErrorInvalidHandle);
  EXPECT_FALSE(scsi.passThrough(0, b, error)) << "Length is not that of a request";
  EXPECT_EQ(error, kErrorInvalidParameter);
}

}  // namespace
}  // namespace zeffra::backends
