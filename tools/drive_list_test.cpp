/*
 * Tests the listing, lookup and twin functions against simulated machines, loaded from the example
 * folders or built from JSON. Each test installs a SimBackend through ScopedBackend before
 * creating AtapiDevice or MtkDriver, so their calls reach the simulation. The checks pin down
 * field values, table text, name resolution and error messages, and check that a machine file of
 * twins lists like the drives it came from.
 */
#include "tools/drive_list.h"

#include "drive/test_machine.h"
#include "port/mtk_driver.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zeffra::tools {
namespace {

using nlohmann::json;

// Keeps the example machine's backend installed while the listing is taken; the backend is removed
// when the function returns.
json listingOf(const std::string& folder) {
  auto machine = sim::Machine::load(std::string(ZEFFRA_SOURCE_DIR) + "/examples/machines/" + folder);
  sim::SimBackend backend(*machine);
  platform::ScopedBackend installed(backend);
  AtapiDevice device;
  return listDrives(device);
}

TEST(DriveList, DemoMachineShowsWhatItsFlashHolds) {
  const auto listing = listingOf("demo");
  ASSERT_EQ(listing["drives"].size(), 1u);
  const auto& d = listing["drives"][0];
  EXPECT_EQ(d["root"], "D:\\");
  // The vendor keeps its padding spaces because field cuts only at a NUL.
  EXPECT_EQ(d["vendor"], "VEXO    ");
  EXPECT_EQ(d["product"], "DVD+-RW QX-3N4TR");
  EXPECT_EQ(d["revision"], "KQ26");
  EXPECT_EQ(d["extendedRevision"], nullptr);
  EXPECT_EQ(d["vendorPage"], true);
  EXPECT_EQ(d["flashId"], "BF B4 00 00");
  EXPECT_EQ(d["kindName"], "DVD DUAL");
  EXPECT_EQ(d["bus"], "internal");
  EXPECT_EQ(d["busType"], 2);
  EXPECT_EQ(d["tray"], "closed");
  EXPECT_EQ(d["medium"], "none");
  EXPECT_EQ(d["address"], (json{{"adapter", 1}, {"pathId", 0}, {"target", 0}, {"lun", 0}}));
}

// The listing follows address order, not drive-letter order, so F: at 1:0:0:0 comes first and the
// USB drive on adapter 2 comes last.
TEST(DriveList, ThreeDrivesInAddressOrderWithTheUsbDriveLast) {
  const auto listing = listingOf("three-drives");
  ASSERT_EQ(listing["drives"].size(), 3u);
  std::vector<std::string> order;
  for (const auto& d : listing["drives"]) order.push_back(d["root"].get<std::string>() + " " + d["revision"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"F:\\ KQ26", "E:\\ HB05", "D:\\ KQ27"}));
  const auto& usb = listing["drives"][2];
  EXPECT_EQ(usb["address"]["adapter"], 2);
  EXPECT_EQ(usb["bus"], "usb");
  EXPECT_EQ(usb["tray"], "open");
  const auto& rom = listing["drives"][1];
  EXPECT_EQ(rom["kindName"], "DVD-ROM");
  EXPECT_EQ(rom["vendorPage"], false);
  EXPECT_EQ(rom["flashId"], nullptr);
  EXPECT_EQ(rom["medium"], "present");

  const auto table = formatDrives(listing);
  EXPECT_EQ(table.rfind("#  address", 0), 0u) << table;
  EXPECT_NE(table.find("2:0:0:0  D:\\"), std::string::npos) << table;
  // One header line plus one line per drive makes 4 newlines.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
}

// zeffra-drives --backup names its drive by index, address or root.
TEST(DriveList, FindsADriveByIndexAddressOrRoot) {
  auto machine = sim::Machine::load(std::string(ZEFFRA_SOURCE_DIR) + "/examples/machines/three-drives");
  sim::SimBackend backend(*machine);
  platform::ScopedBackend installed(backend);
  const AtapiDevice device;  // F:\ 1:0:0:0, E:\ 1:0:1:0, D:\ 2:0:0:0 (USB)
  struct Case {
    const char* name;
    int index;  // -1: none, with an error
  };
  // "3" is past the last index, "0000000000007" has more than three digits, "1:0:1:0x" has
  // trailing text, and "" and ":" reduce to nothing; each must fail with an error.
  for (const Case& c : {Case{"0", 0}, Case{"2", 2}, Case{"3", -1}, Case{"0000000000007", -1}, Case{"2:0:0:0", 2},
                        Case{"1:0:1:0", 1}, Case{"1:0:1:0x", -1}, Case{"7:0:0:0", -1}, Case{"E:\\", 1},
                        Case{"e:", 1}, Case{"f", 0}, Case{"Z:", -1}, Case{"", -1}, Case{":", -1}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto found = findDrive(device, c.name, error);
    if (c.index < 0) {
      EXPECT_FALSE(found);
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(found, c.index) << error;
    }
  }
}

// With openError 5 the simulated drive gives no listed entry, but the error still shows in
// lastOpenError and the table prints its empty note.
TEST(DriveList, ADriveThatCannotBeOpenedIsNotListed) {
  auto drive = testing::simDrive("D:", testing::ide(0, 0));
  drive["openError"] = 5;
  testing::TestMachine m({{"drives", {drive}}});
  AtapiDevice device;
  const auto listing = listDrives(device);
  EXPECT_TRUE(listing["drives"].empty());
  EXPECT_EQ(listing["lastOpenError"], 5);
  EXPECT_NE(formatDrives(listing).find("(no optical drive found)"), std::string::npos);
}

// A machine file written from a machine's drives loads, and its twins list
// as the drives did, whatever the machine the twins were taken from.
TEST(DriveList, TheRehearsalTwinsListAsTheDrivesDo) {
  for (const char* folder : {"demo", "three-drives"}) {
    SCOPED_TRACE(folder);
    auto file = json::parse(std::ifstream(std::string(ZEFFRA_SOURCE_DIR) + "/examples/machines/" + folder + "/machine.json"));
    // The twin's key is zeros whatever the drive's is.
    for (auto& d : file["drives"]) {
      // Drives without a vendor page get an empty one, so every object page carries a key the twin
      // file can be searched for.
      if (!d.contains("vendorPage")) d["vendorPage"] = json::object();
      if (d["vendorPage"].is_object()) d["vendorPage"]["key"] = "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A";
    }
    auto machine = sim::Machine::fromJson(file);
    json listing, twinFile;
    {
      sim::SimBackend backend(*machine);
      platform::ScopedBackend installed(backend);
      AtapiDevice device;
      listing = listDrives(device);
      twinFile = rehearsalMachine(device, backend.name());
    }
    // A fresh SimBackend on the same machine gives the name expected after "twin of ".
    EXPECT_EQ(twinFile["name"], "twin of " + sim::SimBackend(*machine).name());
    // The key's bytes must appear nowhere in the twin file, and no "key" field may be written.
    EXPECT_EQ(twinFile.dump().find("5A 5A"), std::string::npos) << "the key is written";
    EXPECT_EQ(twinFile.dump().find("\"key\""), std::string::npos);
    std::unique_ptr<sim::Machine> twin;
    ASSERT_NO_THROW(twin = sim::Machine::fromJson(twinFile)) << twinFile.dump(2);
    sim::SimBackend twinBackend(*twin);
    platform::ScopedBackend installed(twinBackend);
    AtapiDevice device;
    const auto twinListing = listDrives(device);
    ASSERT_EQ(twinListing["drives"].size(), listing["drives"].size());
    for (std::size_t i = 0; i < listing["drives"].size(); ++i) {
      auto a = listing["drives"][i];
      auto b = twinListing["drives"][i];
      // Roots are dropped before comparing because twins get letters from D: in table order, which
      // can differ from the original roots; every other field must match.
      for (auto* l : {&a, &b}) l->erase("root");  // the twins get letters from D: on
      EXPECT_EQ(a, b) << twinFile["drives"][i].dump();
    }
  }
}


// The kernel-driver engine's drives on a machine with a drive on the primary
// channel's slave and one on the secondary's master: each chosen by its
// index (the position), its address, its channel and position, or its base
// and drive select; names that fit no drive are refused with the reason.
TEST(PortDriveChoice, ByIndexAddressChannelOrBase) {
  // Drive 0 sits on the primary slave and drive 1 on the secondary master, giving positions 1 and
  // 2.
  const json file = {
      {"drives",
       {{{"letter", "D"}, {"firmware", {{"revision", "KQ26"}, {"size", 65536}}}},
        {{"letter", "E"}, {"firmware", {{"revision", "HB05"}, {"size", 65536}}}}}},
      {"ide",
       {{"positions",
         {{{"channel", "primary"}, {"position", "slave"}, {"drive", 0}, {"chip", "SST39SF512"}},
          {{"channel", "secondary"}, {"position", "master"}, {"drive", 1}, {"chip", "SST39SF512"}}}}}}};
  auto machine = sim::Machine::fromJson(file);
  sim::SimBackend backend(*machine);
  platform::ScopedBackend installed(backend);
  MtkDriver driver;
  ASSERT_TRUE(driver.InstallAndOpen());
  const auto drives = portDrives(driver);
  const auto listing = listPortDrives(drives, "kernel-driver");
  ASSERT_EQ(listing["drives"].size(), 2u);
  EXPECT_EQ(listing["drives"][0]["index"], 1);
  EXPECT_EQ(listing["drives"][0]["revision"], "KQ26");
  EXPECT_EQ(listing["drives"][1]["channel"], "secondary");
  EXPECT_EQ(listing["drives"][1]["base"], "0170");
  EXPECT_EQ(listing["drives"][1]["address"], (json{{"adapter", 1}, {"pathId", 0}, {"target", 0}, {"lun", 0}}));
  const auto table = formatPortDrives(listing);
  EXPECT_EQ(table.rfind("#  address  channel    position  base/select", 0), 0u) << table;
  // The secondary master's row shows its address, channel, position and base/select on one line.
  EXPECT_NE(table.find("2  1:0:0:0  secondary  master    0170/A0"), std::string::npos) << table;

  struct Case {
    const char* name;
    int index;  // -1: refused
    const char* says;
  };
  // "0" fails because position 0 is empty, "1F0/A0" is the primary master where nothing sits, and
  // "D:" fits no form.
  const Case cases[] = {
      {"2", 2, ""},
      {"1", 1, ""},
      {"0", -1, "no drive has index 0"},
      {"1:0:0:0", 2, ""},
      {"0:0:1:0", 1, ""},
      {"0:0:0:0", -1, "no drive has the address"},
      {"Secondary:Master", 2, ""},
      {"primary:slave", 1, ""},
      {"primary:master", -1, "no drive is the master of the primary channel"},
      {"170/A0", 2, ""},
      {"01F0/b0", 1, ""},
      {"1F0/A0", -1, "no drive sits at"},
      {"D:", -1, "no drive has the index, address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto found = findPortDrive(drives, c.name, error);
    if (c.index < 0) {
      EXPECT_FALSE(found);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    } else {
      EXPECT_EQ(found, c.index);
    }
  }
}

}  // namespace
}  // namespace zeffra::tools
