/*
 * Tests the device-manager wrapper against a simulated machine whose device nodes each test
 * supplies. Each test first calls make, which installs the machine as the process backend. The
 * test then either drives TDevMgr directly or runs a TSerialDriver scan. It reads back the probed
 * base ports and the removed and reenumerated marks that the simulation keeps on its nodes.
 */
#include "port/dev_mgr.h"

#include "platform/platform.h"
#include "port/serial_driver.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

namespace zeffra {
namespace {

using nlohmann::json;

json driveFile(const std::string& letter, const std::string& revision) {
  return {{"letter", letter},
          {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", revision}, {"size", 32768}}}};
}

// A position that holds the drive file at index `drive` of the drives array that make builds,
// without flash access.
json position(const std::string& channel, const std::string& at, int drive) {
  return {{"channel", channel}, {"position", at}, {"drive", drive}, {"flashAccess", "none"}};
}

// Drives on the primary master, the tertiary slave and the quaternary
// master; the device manager's nodes as each test gives them.
class DeviceManagerControl : public ::testing::Test {
 protected:
  // Must run first in each test: it builds the machine and backend, and the ScopedBackend sends
  // platform calls to them until TearDown resets it.
  void make(json deviceManager) {
    json drives = json::array({driveFile("D:", "SA01"), driveFile("E:", "SA02"), driveFile("F:", "SA03")});
    json positions = json::array({position("primary", "master", 0), position("tertiary", "slave", 1),
                                  position("quaternary", "master", 2)});
    machine = sim::Machine::fromJson(
        {{"drives", drives}, {"ide", {{"positions", positions}}}, {"deviceManager", deviceManager}});
    backend = std::make_unique<sim::SimBackend>(*machine);
    scoped = std::make_unique<platform::ScopedBackend>(*backend);
  }
  void TearDown() override { scoped.reset(); }
  // Throws when no node has the id, so an absent node fails the test rather than yielding a
  // dangling reference.
  const sim::DeviceNode& node(const std::string& id) {
    for (const auto& n : machine->deviceManager.nodes) {
      if (n.instanceId == id) return n;
    }
    throw std::runtime_error("no node " + id);
  }
  // The driver is destroyed on return, so each call covers a whole scan including its end steps.
  // The result lists the entries' base ports in scan order.
  std::vector<std::uint16_t> scannedBases() {
    TSerialDriver driver;
    EXPECT_TRUE(driver.Prepare());
    driver.Scan(true);
    std::vector<std::uint16_t> bases;
    for (int i = 0; i < driver.EntryCount(); ++i) bases.push_back(driver.EntryAt(i)->portWord);
    return bases;
  }

  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::SimBackend> backend;
  std::unique_ptr<platform::ScopedBackend> scoped;
};

const json kNodes = json::array({
    // The legacy channel is probed once, not again as the IDE controller's.
    {{"instanceId", "PCIIDE\\IDECHANNEL\\1"}, {"class", "ide"}, {"io", {{0x1F0, 0x1F7}, {0x3F6, 0x3F6}}}},
    // Two 8-port ranges and a 4-port control range.
    {{"instanceId", "PCI\\VEN_1095\\2"}, {"class", "ide"}, {"io", {{0x1E8, 0x1EF}, {0x3EC, 0x3EF}, {0x168, 0x16F}}}},
    {{"instanceId", "PCI\\RAID\\3"}, {"class", "scsi"}, {"io", {{0x168, 0x16F}}}},
    {{"instanceId", "IDE\\CDROMVEXO\\4"}, {"class", "cdrom"}},
});

// The node also lists 0x3EC–0x3EF, which has 4 ports, so only its two 8-port ranges are kept, in
// the node's order.
TEST_F(DeviceManagerControl, ControllerRangesOfEightPortsAreProbedBesidesTheLegacyChannels) {
  make({{"nodes", kNodes}});
  TDevMgr manager;
  IoRangeList ranges;
  ASSERT_TRUE(manager.GetIoRanges("PCI\\VEN_1095\\2", ranges));
  ASSERT_EQ(ranges.count, 2u);
  EXPECT_EQ(ranges.ranges[0].start, 0x1E8u);
  EXPECT_EQ(ranges.ranges[1].start, 0x168u);
  // Primary (legacy), then the IDE controller's two, then the RAID
  // adapter's range once more (the SCSI class excludes nothing).
  EXPECT_EQ(scannedBases(), (std::vector<std::uint16_t>{0x1F0, 0x1E8, 0x168, 0x168}));
}

// The inner braces end the driver's life inside the test, so what happens at its destruction can
// be checked afterwards.
TEST_F(DeviceManagerControl, CdromDevicesGoAtTheScanAndControllersReenumerateAtTheEnd) {
  make({{"nodes", kNodes}});
  {
    TSerialDriver driver;
    ASSERT_TRUE(driver.Prepare());
    driver.Scan(true);
    EXPECT_TRUE(node("IDE\\CDROMVEXO\\4").removed);
  }
  // Each node of both controller classes is re-enumerated exactly once, the legacy IDE channel
  // included, and the CD-ROM node no longer shows as removed.
  EXPECT_EQ(node("PCIIDE\\IDECHANNEL\\1").reenumerated, 1u);
  EXPECT_EQ(node("PCI\\VEN_1095\\2").reenumerated, 1u);
  EXPECT_EQ(node("PCI\\RAID\\3").reenumerated, 1u);
  EXPECT_FALSE(node("IDE\\CDROMVEXO\\4").removed);
}

// Twenty IDE nodes exceed kMaxClassDevices, and the list keeps the first sixteen in node order.
TEST_F(DeviceManagerControl, AClassListsItsFirstSixteenDevices) {
  json nodes = json::array();
  for (int i = 0; i < 20; ++i) nodes.push_back({{"instanceId", "PCI\\IDE\\" + std::to_string(i)}, {"class", "ide"}});
  nodes.push_back({{"instanceId", "PCI\\SCSI\\0"}, {"class", "scsi"}});
  make({{"nodes", nodes}});
  TDevMgr manager;
  std::vector<DeviceRecord> records;
  // A lower-case GUID still matches, because ListClassDevices upper-cases both sides.
  EXPECT_EQ(manager.ListClassDevices("{4d36e96a-e325-11ce-bfc1-08002be10318}", records), 16u);
  EXPECT_EQ(records.front().instanceId, "PCI\\IDE\\0");
  EXPECT_EQ(records.back().instanceId, "PCI\\IDE\\15");
  EXPECT_EQ(manager.ListClassDevices(kScsiAdapterClass, records), 1u);
}

// With setupApi false, Available is false, so removal, listing and re-enumeration all refuse and
// the scan sees only the legacy channel.
TEST_F(DeviceManagerControl, WithoutTheSetupLibrariesNothingIsRemovedAndOnlyLegacyChannelsAreProbed) {
  make({{"setupApi", false}, {"nodes", kNodes}});
  TDevMgr manager;
  EXPECT_FALSE(manager.RemoveCdromDevices());
  std::vector<DeviceRecord> records;
  EXPECT_EQ(manager.ListClassDevices(kIdeControllerClass, records), 0u);
  EXPECT_FALSE(manager.ReenumerateControllers());
  EXPECT_EQ(scannedBases(), (std::vector<std::uint16_t>{0x1F0}));
  EXPECT_FALSE(node("IDE\\CDROMVEXO\\4").removed);
  EXPECT_EQ(node("PCI\\VEN_1095\\2").reenumerated, 0u);
}

}  // namespace
}  // namespace zeffra
