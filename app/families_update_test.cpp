// Every flash family end to end through the main window's update: a package
// with one slot for a simulated drive of the family, the program started
// headless, Update clicked and the run to its end. Afterwards the program
// has reported success with exit code 0, the drive answers INQUIRY with the
// new revision read from its flash, the window shows that revision, and the
// flash holds what the family programs (and nothing more).
#include "app/main_window.h"
#include "app/program_run_fixture.h"

#include "platform/session.h"
#include "platform/trace.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"
#include "ui/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zeffra {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t k128k = 128 << 10;
constexpr std::size_t k256k = 256 << 10;
constexpr std::size_t kChunk = 16384;  // the FAh families' transfer unit
constexpr std::size_t kCcFlash = 0x200000;
constexpr std::size_t kCcBootArea = 0x8000;
constexpr std::size_t kCcMainAt = 0x30000;
constexpr std::size_t kCcMainBytes = 0x1B0000;
constexpr const char* kTrayOpenProduct = "DVD RW QX-K770B";

// Option digits: the image count 1, close interval 2 s, the images
// enciphered, the register check skipped; 13 shows the success box and
// keeps the window, 23 has the updater check the revision the flashed drive
// reports; plus the positions named.
std::string optionDigits(std::vector<int> set) {
  std::string d = "000000000100000000000000000211";
  set.push_back(13);
  set.push_back(23);
  for (int p : set) d[static_cast<std::size_t>(p - 1)] = '1';
  return d;
}

Bytes firmware(std::size_t size, const std::string& product = "DVD+-RW QX-3N4TR", std::uint64_t seed = 99,
               const std::string& textTail = "") {
  sim::FirmwareDescription d;
  d.identity.product = sim::fieldText(product, 16, "product");
  d.identity.revision = "KQ27";
  d.size = size;
  d.seed = seed;
  d.textTail = textTail;
  return sim::makeFirmwareImage(d);
}

// The checksummed family's file: a 36-byte header, the payload, and the
// payload's sums S (bytes added) and R (rotated right, then added), each
// 16 bits little-endian.
Bytes checksummedFile(const Bytes& payload) {
  std::uint16_t s = 0, r = 0;
  for (const std::uint8_t b : payload) {
    s = static_cast<std::uint16_t>(s + b);
    r = static_cast<std::uint16_t>(static_cast<std::uint16_t>(r >> 1 | r << 15) + b);
  }
  Bytes file(36, 0x5A);
  file.insert(file.end(), payload.begin(), payload.end());
  file.insert(file.end(), {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                           static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)});
  return file;
}

// A CBh/CCh file: what goes before the main area (nothing, or the boot area
// and what lies up to 30000h), the main area's firmware, and the 8-byte
// trailer with the main area's value.
Bytes ccFile(bool withBootArea) {
  Bytes file;
  if (withBootArea) file = firmware(kCcMainAt, "DVD+-RW QX-3N4TR", 3);
  const Bytes main = firmware(withBootArea ? 0x1F0000 - kCcMainAt : kCcMainBytes);
  file.insert(file.end(), main.begin(), main.end());
  file.insert(file.end(), {0x12, 0x34, 0, 0, 0, 0, 0, 0});
  return file;
}

nlohmann::json drive(std::size_t flashSize, nlohmann::json extra = nlohmann::json::object(),
                     const std::string& product = "DVD+-RW QX-3N4TR") {
  nlohmann::json d = {{"letter", "D"},
                      {"address", {{"port", 1}, {"path", 0}, {"target", 0}, {"lun", 0}}},
                      {"firmware", {{"vendor", "VEXO"}, {"product", product}, {"revision", "KQ26"}, {"size", flashSize}}}};
  for (auto& [key, value] : extra.items()) d[key] = value;
  return d;
}

// Flash bytes [flashAt, flashAt + length) hold the slot image's bytes from imageFrom.
struct Programmed {
  std::size_t flashAt;
  std::size_t imageFrom;
  std::size_t length;
};
// Flash bytes [first, end) keep what they held before.
struct Kept {
  std::size_t first;
  std::size_t end;
};

struct FamilyCase {
  const char* name;
  nlohmann::json drive;  // the machine file's entry
  std::string product;   // the slot's rows
  char kindTenth;        // character 10 of the slot's size key
  Bytes image;           // the slot's image, as the firmware file holds it
  std::vector<int> options;
  std::vector<Programmed> programmed;
  std::vector<Kept> kept;
};

std::vector<FamilyCase> families() {
  std::vector<FamilyCase> out;
  out.push_back({"download mode", drive(k256k), "DVD+-RW QX-3N4TR", 'B', firmware(k256k), {}, {{0, 0, k256k}}, {}});
  // A drive without flash identifier or vendor page takes a 128 KiB image
  // through the F2h set.
  out.push_back({"legacy F2h",
                 drive(k128k, {{"loader", "legacy"}, {"vendorPage", false}, {"hardware", {{"flashId", nullptr}}}}),
                 "DVD+-RW QX-3N4TR",
                 'B',
                 firmware(k128k),
                 {},
                 {{0, 0, k128k}},
                 {}});
  // Not a multiple of the block size: the last block goes out short.
  out.push_back({"buffer mode 6/7", drive(k256k, {{"loader", "bufferMode"}}), "DVD+-RW QX-3N4TR", 'B',
                 firmware(k256k - 1000), {}, {{0, 0, k256k - 1000}}, {}});
  // Whole chunks of the payload are programmed; the tail counts in the sums only.
  {
    const Bytes payload = firmware(3 * kChunk + 100);
    out.push_back({"checksummed FAh", drive(k256k, {{"loader", "checksummed"}}), "DVD+-RW QX-3N4TR", 'A',
                   checksummedFile(payload), {}, {{0, 36, 3 * kChunk}}, {{3 * kChunk, k256k}}});
  }
  // The model takes its firmware with the tray open; the image ends in text.
  out.push_back({"tray-open FAh", drive(k256k, {{"loader", "trayOpen"}}, kTrayOpenProduct), kTrayOpenProduct, 'B',
                 firmware(4 * kChunk - 16, kTrayOpenProduct, 99, "QX-K770B KQ27 OK"), {}, {{0, 0, 4 * kChunk}},
                 {{4 * kChunk, k256k}}});
  out.push_back({"CBh/CCh main area", drive(kCcFlash, {{"loader", "cc"}}), "DVD+-RW QX-3N4TR", 'B', ccFile(false), {},
                 {{kCcMainAt, 0, kCcMainBytes}}, {{0, kCcMainAt}, {kCcMainAt + kCcMainBytes, kCcFlash}}});
  // With option 5 the boot area goes too; the drive resets off the bus in between.
  out.push_back({"CBh/CCh boot and main area", drive(kCcFlash, {{"loader", "cc"}}), "DVD+-RW QX-3N4TR", 'B',
                 ccFile(true), {5}, {{0, 0, kCcBootArea}, {kCcMainAt, kCcMainAt, kCcMainBytes}},
                 {{kCcBootArea, kCcMainAt}, {kCcMainAt + kCcMainBytes, kCcFlash}}});
  return out;
}

class FamiliesUpdate : public test::ProgramRun {
 protected:
  void usePackage(const FamilyCase& c) {
    pack::PackageDescription d;
    d.tag = "families";
    d.title = "Update";
    d.model = "VEXO " + c.product;
    d.edition = 0;
    d.options = optionDigits(c.options);
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    slot.image = c.image;
    slot.start = 0;
    slot.newRevision = "KQ27";
    slot.kindTenth = c.kindTenth;
    // The rows hold the identification as the drive answers it, blank-padded.
    slot.rows = {{"KQ!!", "KQ~~", "VEXO    ", sim::fieldText(c.product, 16, "product"), ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
  }

  // Starts the program on a machine with the one drive, clicks Update and
  // runs to the end; returns the exit code.
  int run(const nlohmann::json& driveEntry) {
    const nlohmann::json machine = {{"drives", {driveEntry}}};
    before_ = sim::Machine::fromJson(machine)->drives.at(0)->flash();
    return runProgram(machine, "Information=OK;Error=OK", true);
  }

  // The revision the drive answers a standard INQUIRY with.
  std::string reportedRevision() {
    sim::SimDrive& d = *machine_->drives.at(0);
    if (!d.present()) return "gone";
    const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96, 0};
    Bytes answer(96);
    const auto response = d.execute(cdb, sim::DataDirection::In, answer);
    if (response.kind != sim::DriveResponse::Kind::Done || response.status != 0 || response.transferred < 36) {
      return "no answer";
    }
    return std::string(answer.begin() + 32, answer.begin() + 36);
  }

  Bytes flash() { return machine_->drives.at(0)->flash(); }

  Bytes before_;
};

const char* const kSuccess = "Information: Firmware has been updated successfully !";

TEST_F(FamiliesUpdate, EachFamilyFlashesItsDriveFromThePackageAndTheDriveReportsTheNewRevision) {
  for (const auto& c : families()) {
    SCOPED_TRACE(c.name);
    SetUp();
    usePackage(c);
    EXPECT_EQ(run(c.drive), 0);
    EXPECT_EQ(boxes(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(reportedRevision(), "KQ27");
    EXPECT_EQ(std::string(main_->lblOldFW.caption), "KQ27") << "the window reads the drive anew";

    const Bytes after = flash();
    ASSERT_EQ(after.size(), before_.size());
    for (const auto& p : c.programmed) {
      ASSERT_LE(p.imageFrom + p.length, c.image.size());
      EXPECT_TRUE(std::equal(c.image.begin() + static_cast<std::ptrdiff_t>(p.imageFrom),
                             c.image.begin() + static_cast<std::ptrdiff_t>(p.imageFrom + p.length),
                             after.begin() + static_cast<std::ptrdiff_t>(p.flashAt)))
          << "flash at " << std::hex << p.flashAt;
    }
    for (const auto& k : c.kept) {
      EXPECT_TRUE(std::equal(before_.begin() + static_cast<std::ptrdiff_t>(k.first),
                             before_.begin() + static_cast<std::ptrdiff_t>(k.end),
                             after.begin() + static_cast<std::ptrdiff_t>(k.first)))
          << "flash from " << std::hex << k.first << " to " << k.end;
    }
    TearDown();
  }
}

}  // namespace
}  // namespace zeffra
