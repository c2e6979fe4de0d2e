/*
 * Checks that a Parser flashes a simulated drive and calls its handler exactly once, on the thread
 * running the application loop. Also checks that slotImageStoredPlain is true only for a slot
 * whose row names the tray-open model.
 */
#include "app/parser.h"

#include "drive/atapi_device.h"
#include "drive/test_machine.h"
#include "sim/firmware_image.h"
#include "ui/application.h"
#include "ui/headless.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zeffra {
namespace {

using nlohmann::json;

// A KQ27 image is used as the new firmware for a drive that starts at KQ26.
std::vector<std::uint8_t> newImage(std::size_t size) {
  sim::FirmwareDescription d;
  d.identity.revision = "KQ27";
  d.size = size;
  return sim::makeFirmwareImage(d);
}

TEST(Parser, RunsTheJobOnItsThreadAndReportsOnTheInterfaceThread) {
  testing::TestMachine machine(
      {{"drives", json::array({{{"letter", "D:"}, {"firmware", {{"revision", "KQ26"}, {"size", 65536}}}}})}});
  ui::Application app{std::make_unique<ui::HeadlessRenderer>(ui::HeadlessOptions{})};
  AtapiDevice device;
  ASSERT_TRUE(device.SelectDrive(0));
  auto image = newImage(65536);
  const auto expected = image;

  STRUCT_THREAD_PARAMETER record;
  record.device = &device;
  record.image = image.data();
  record.imageSize = static_cast<std::int32_t>(image.size());
  record.imageFromFile = true;  // no scramble table: the image goes as it is
  device.resultCode = 42;       // the worker resets it when it starts

  int handled = 0;
  std::thread::id handledOn;
  Parser::Start(record, [&](ui::Component*) {
    ++handled;
    handledOn = std::this_thread::get_id();
  });
  app.run();  // ends once the worker is gone

  EXPECT_EQ(handled, 1);
  // The handler runs on the test's own thread, the one that called app.run, not on the worker.
  EXPECT_EQ(handledOn, std::this_thread::get_id());
  EXPECT_EQ(device.resultCode, 0);
  // The flash equals the copy taken before the job, byte for byte, because nothing scrambled the
  // image.
  EXPECT_EQ(machine.drive(0).flash(), expected);
}

TEST(SlotImageStoredPlain, OnlyRowsThatNameTheTrayOpenModel) {
  std::vector<std::uint8_t> bytes(ownPackage().bytes().begin(), ownPackage().bytes().end());
  PackageDescriptor package = *PackageDescriptor::over(bytes);
  for (int s = 1; s <= layout::kSlotCount; ++s) {
    // Every row starts as a placeholder, so only the rows filled below can count.
    for (int r = 1; r <= layout::kRowsPerSlot; ++r) package.row(s, r).makePlaceholder(s, r);
  }
  // Slot 1: the tray-open model's own rows; slot 2: placeholders only;
  // slot 3: another drive.
  MatchRow::fill(package.row(1, 1).vendor, "VEXO    ");
  MatchRow::fill(package.row(1, 1).product, "DVD RW QX-K770B ");
  MatchRow::fill(package.row(3, 1).vendor, "VEXO    ");
  // Slot 3 has the same vendor but another product, so the vendor alone does not decide.
  MatchRow::fill(package.row(3, 1).product, "DVD+-RW QX-3N4TR");
  EXPECT_TRUE(slotImageStoredPlain(package, 1));
  EXPECT_FALSE(slotImageStoredPlain(package, 2));
  EXPECT_FALSE(slotImageStoredPlain(package, 3));
  // Slot 5 either holds only placeholders or lies past the last slot, and both give false.
  EXPECT_FALSE(slotImageStoredPlain(package, 5));
}

}  // namespace
}  // namespace zeffra
