/*
 * Tests how Machine reads and writes a machine file's drives. A table of malformed files must each
 * throw MachineFileError, and the message must quote the path of the offending field. Round-trip
 * tests then load, change and save drives. Folder gives a test a fresh temporary directory, where
 * machine.json and flash files are written and read back. The round-trip tests reparse the written
 * JSON and compare its toJson with the first output, so every field must survive parsing and
 * writing unchanged.
 */
#include "sim/drive_file.h"

#include "sim/field_reader.h"
#include "sim/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zeffra::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scratch machine folder named after the current test. It is wiped on creation, which removes
// anything an earlier run of the same test left behind, and wiped again on destruction.
class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() /
            ("zeffra-drives-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The ofstream temporary is flushed and closed at the end of the statement, so a later load sees
  // the whole file.
  void write(const json& j) const { std::ofstream(path_ / "machine.json") << j.dump(2); }
  json read() const { return json::parse(std::ifstream(path_ / "machine.json")); }

 private:
  fs::path path_;
};

// The smallest firmware description these tests use: a 65536-byte image built from a revision
// text. Passing another revision makes the description itself invalid.
json small(const std::string& revision = "KQ26") { return {{"revision", revision}, {"size", 65536}}; }

// One refused machine file. `name` becomes the gtest case name, and `field` is searched for in the
// error text.
struct BadDrive {
  const char* name;
  json file;
  const char* field;  // named in the message
};

class DriveFileErrors : public ::testing::TestWithParam<BadDrive> {};

TEST_P(DriveFileErrors, NameTheField) {
  try {
    Machine::fromJson(GetParam().file);
    FAIL() << "accepted";
  } catch (const MachineFileError& e) {
    // Each expected field includes its surrounding quotes, so it matches only the whole quoted
    // path. For example, "drives[0].flash" plus its closing quote cannot be found inside a message
    // about "drives[0].flashTexts".
    EXPECT_NE(std::string(e.what()).find(GetParam().field), std::string::npos) << e.what();
  }
}

// Each case breaks one thing in an otherwise loadable drive. SameLetterTwice shows that "D:" and
// "d" count as the same letter and that the error names the later entry. FlashTextPastTheImage
// puts 7 bytes at 0xFFFA, ending at 0x10001, past the 0x10000-byte image. TooManyRanges expects
// the error on the list itself, not on one of its empty entries. CcFlashTooSmall pairs the cc
// loader with a 64 KiB image; the cc round-trip test below uses 0x200000 bytes.
// FlashTextsWithoutFirmware refuses texts when the drive has only a flash file and no description.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveFileErrors,
    ::testing::Values(
        BadDrive{"UnknownField", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"lettre", 1}}}}}, "\"drives[0].lettre\""},
        BadDrive{"SystemDiskLetter", {{"drives", {{{"letter", "C:"}, {"firmware", small()}}}}}, "\"drives[0].letter\""},
        BadDrive{"NotAttached", {{"drives", {{{"firmware", small()}}}}}, "\"drives[0].letter\""},
        BadDrive{"NoFlash", {{"drives", {{{"letter", "D:"}}}}}, "\"drives[0].flash\""},
        BadDrive{"FlashPath", {{"drives", {{{"letter", "D:"}, {"flash", "../x.bin"}}}}}, "\"drives[0].flash\""},
        BadDrive{"BadRevision", {{"drives", {{{"letter", "D:"}, {"firmware", small("0K26")}}}}}, "\"drives[0].firmware\""},
        BadDrive{"BadAddress", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"address", {{"port", 300}}}}}}},
                 "\"drives[0].address.port\""},
        BadDrive{"AddressWord", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"address", "none"}}}}},
                 "\"drives[0].address\""},
        BadDrive{"SameLetterTwice",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}}, {{"letter", "d"}, {"firmware", small()}}}}},
                 "\"drives[1].letter\""},
        BadDrive{"Medium", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"state", {{"medium", "floppy"}}}}}}},
                 "\"drives[0].state.medium\""},
        BadDrive{"FlashId", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"hardware", {{"flashId", "BF B4"}}}}}}},
                 "\"drives[0].hardware.flashId\""},
        BadDrive{"FaultEffect",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"faults", {{{"command", "12"}, {"effect", "explode"}}}}}}}},
                 "\"drives[0].faults[0].effect\""},
        BadDrive{"FaultSense",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"faults", {{{"command", "12"}, {"effect", "sense"}, {"sense", "5-24-0"}}}}}}}},
                 "\"drives[0].faults[0].sense\""},
        BadDrive{"FaultCommand",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"faults", {{{"command", "1"}, {"effect", "busy"}}}}}}}},
                 "\"drives[0].faults[0].command\""},
        BadDrive{"TooManyRanges",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"vendorPage", {{"ranges", json::array({json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object(), json::object()})}}}}}}},
                 "\"drives[0].vendorPage.ranges\""},
        BadDrive{"InquiryMarker", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"hardware", {{"inquiryMarker", "QUILT"}}}}}}},
                 "\"drives[0].hardware.inquiryMarker\""},
        BadDrive{"FlashTextPastTheImage", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"flashTexts", {{"0xFFFA", "DVD-ROM"}}}}}}},
                 "\"drives[0].flashTexts.0xFFFA\""},
        BadDrive{"FlashTextNotPrintable", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"flashTexts", {{"0x100", "a\tb"}}}}}}},
                 "\"drives[0].flashTexts.0x100\""},
        BadDrive{"FlashTextsWithoutFirmware", {{"drives", {{{"letter", "D:"}, {"flash", "d.bin"}, {"flashTexts", {{"0x100", "x"}}}}}}},
                 "\"drives[0].flashTexts\""},
        BadDrive{"InquiryLength", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"hardware", {{"inquiryLength", 97}}}}}}},
                 "\"drives[0].hardware.inquiryLength\""},
        BadDrive{"ShortAnswerWithoutBytes",
                 {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"faults", {{{"command", "12"}, {"effect", "shortAnswer"}}}}}}}},
                 "\"drives[0].faults[0].bytes\""},
        BadDrive{"NoDataCommandsLost", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"noDataCommandsLost", "sometimes"}}}}},
                 "\"drives[0].noDataCommandsLost\""},
        BadDrive{"LoaderFamily", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"loader", "slot"}}}}}, "\"drives[0].loader\""},
        BadDrive{"LargestBlock", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"largestBlock", 0}}}}}, "\"drives[0].largestBlock\""},
        BadDrive{"GuardBytes", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"guardBytes", "6B"}}}}}, "\"drives[0].guardBytes\""},
        BadDrive{"Signature", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"signature", "QXF"}}}}}, "\"drives[0].signature\""},
        BadDrive{"UnlockGuard", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"unlockGuard", "51 58 4B 55 4E 4C 4F 43 4B"}}}}},
                 "\"drives[0].unlockGuard\""},
        BadDrive{"SelectCode", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"selectCodes", {"t604"}}}}}}, "\"drives[0].selectCodes\""},
        BadDrive{"ResetSeconds", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"resetSeconds", -1}}}}}, "\"drives[0].resetSeconds\""},
        BadDrive{"CcFlashTooSmall", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"loader", "cc"}}}}}, "\"drives[0].firmware\""},
        BadDrive{"FlashSectorSize", {{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"hardware", {{"flashSectorSize", 3000}}}}}}},
                 "\"drives[0].hardware.flashSectorSize\""},
        BadDrive{"AspiTarget", {{"drives", {{{"aspi", {{"target", 16}}}, {"firmware", small()}}}}}, "\"drives[0].aspi.target\""},
        BadDrive{"AspiField", {{"aspi", {{"installed", false}}}}, "\"aspi.installed\""}),
    [](const auto& info) { return info.param.name; });

TEST(DriveFile, FlashIsSavedToItsFileOnlyOnceItChanged) {
  Folder folder;
  folder.write({{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"state", {{"medium", "dvd+rw"}}}}}}});
  {
    auto m = Machine::load(folder.path());
    m->save();
  }
  EXPECT_FALSE(fs::exists(folder.path() / "drive-d.bin")) << "the description makes the same image again";
  EXPECT_FALSE(folder.read()["drives"][0].contains("flash"));

  // A different revision gives an image the description cannot rebuild, so the next save has to
  // write the flash out. The file takes its name from the drive letter.
  FirmwareDescription next;
  next.identity.revision = "KQ27";
  next.size = 65536;
  const auto image = makeFirmwareImage(next);
  {
    auto m = Machine::load(folder.path());
    m->drives[0]->setFlash(image);
    // START STOP UNIT with byte 4 = 02h (LoEj set, Start clear) ejects the disc. The save must
    // keep this state.
    m->drives[0]->execute(std::vector<std::uint8_t>{0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, {});
    m->save();
  }
  EXPECT_EQ(folder.read()["drives"][0]["flash"], "drive-d.bin");
  EXPECT_EQ(fs::file_size(folder.path() / "drive-d.bin"), image.size());
  // drive-d.bin now exists, so the reload takes the flash from it, and the identity comes from
  // that image rather than from the description's KQ26.
  auto again = Machine::load(folder.path());
  EXPECT_EQ(again->drives[0]->flash(), image);
  EXPECT_EQ(again->drives[0]->identity()->identity.revision, "KQ27");
  EXPECT_TRUE(again->drives[0]->settings().state.trayOpen) << "the ejected tray stays open";
  EXPECT_EQ(again->drives[0]->settings().state.medium, Medium::DvdPlusRw);
}

// Nearly every drive field is set away from its default, together with the top-level "aspi"
// object, and the result goes through fromJson and toJson twice.
TEST(DriveFile, EverythingWrittenReadsBackTheSame) {
  const json drive = {{"letter", "E:"},
                      {"address", "fails"},
                      {"bus", "usb"},
                      {"openError", 5},
                      {"aspi", {{"adapter", 1}, {"target", 2}, {"lun", 0}}},
                      {"noDataCommandsLost", "exceptPersistentPrevent"},
                      {"firmware", {{"revision", "KQ26"}, {"size", 65536}, {"extendedRevision", "KQ26-1A"}, {"seed", 9}}},
                      {"hardware", {{"flashId", "C2 20 00 16"}, {"loader", "slot"}, {"profiles", {"0x10", 8}}, {"strap", true},
                                    {"vendorDataMarker", "P"}, {"readBuffer01", false}, {"inquiryMarker", "QUIL"},
                                    {"inquiryLength", 36},
                                    {"flashSectorSize", 65536}}},
                      {"loader", "legacy"},
                      {"largestBlock", 512},
                      {"guardBytes", "12 AB"},
                      {"flashTexts", {{"0x8100", "DVD-ROM QX-1200A"}}},
                      {"vendorPage", {{"signature", "DUVUVERU"}, {"length", 9}, {"flags", 17}, {"ranges", {{{"kind", 1}, {"first", 4608}, {"last", 4863}}}},
                                      {"key", "000102030405060708090A0B0C0D0E0F"}}},
                      {"state", {{"medium", "cd-rw"}, {"prevent", true}, {"backgroundFormat", 2}, {"unitAttention", "06/29/00"},
                                 {"ejectRefusals", 3}, {"discTakenOnEject", true}, {"trayStaysOpen", 2}}},
                      {"memory", {{"0x4810", "01 02"}}},
                      {"nvram", {{"0x01D0", "4D 54"}}},
                      {"faults", {{{"command", "DF 83"}, {"effect", "corrupt"}, {"byte", 3}, {"skip", 2}, {"count", 1}},
                                  {{"command", "12"}, {"effect", "shortAnswer"}, {"bytes", 36}, {"probability", 0.5}}}},
                      {"seed", 4}};
  auto m = Machine::fromJson({{"aspi", {{"hostAdapters", 3}, {"events", false}}}, {"drives", {drive}}});
  const auto written = m->toJson();
  // Equality of the second output with the first shows that what the writer produces reads back to
  // the same settings.
  auto again = Machine::fromJson(written);
  EXPECT_EQ(again->toJson(), written);
  const auto s = again->drives[0]->settings();
  // The text "usb" is stored as bus type 7.
  EXPECT_EQ(s.attachment.busType, 7u);
  EXPECT_EQ(s.attachment.addressQuery, AddressQuery::Fails);
  // Profiles accept hex text and plain numbers alike: "0x10" and 8 give 0x10 and 0x08.
  EXPECT_EQ(s.hardware.profiles, (std::vector<std::uint16_t>{0x10, 0x08}));
  EXPECT_EQ(s.vendorPage.length, 9);
  // A byte string under an address fills consecutive bytes: "01 02" at 0x4810 puts 2 at 0x4811.
  EXPECT_EQ(s.memory.at(0x4811), 2);
  EXPECT_EQ(s.hardware.inquiryMarker, "QUIL");
  EXPECT_FALSE(s.hardware.readBuffer01);
  const auto flash = again->drives[0]->flash();
  // flashTexts are written into the generated image: the 16 characters occupy 0x8100 to 0x810F.
  EXPECT_EQ(std::string(flash.begin() + 0x8100, flash.begin() + 0x8110), "DVD-ROM QX-1200A");
  EXPECT_EQ(s.nvram.at(0x01D1), 0x54);
  EXPECT_EQ(s.faults.at(0).skip, 2u);
  EXPECT_EQ(s.faults.at(1).effect, DriveFault::Effect::ShortAnswer);
  EXPECT_EQ(s.faults.at(1).bytes, 36u);
  EXPECT_EQ(s.hardware.inquiryLength, 36);
  EXPECT_EQ(s.attachment.noDataCommandsLost, NoDataLoss::AllButPersistentPrevent);
  EXPECT_FALSE(again->aspi.events);
  EXPECT_EQ(again->aspi.hostAdapters, 3);
  EXPECT_EQ(s.loader.family, LoaderFamily::Legacy);
  EXPECT_EQ(s.loader.largestBlock, 512u);
  EXPECT_EQ(s.loader.guardBytes, (std::array<std::uint8_t, 2>{0x12, 0xAB}));
  EXPECT_EQ(s.hardware.flashSectorSize, 65536u);
  EXPECT_EQ(s.state.ejectRefusals, 3u);
  EXPECT_TRUE(s.state.discTakenOnEject);
  EXPECT_EQ(s.state.trayStaysOpen, 2u);
}

// The cc loader family on a 0x200000-byte image, with its own signature, 10-byte unlock guard,
// select codes and reset time, goes through the same round trip.
TEST(DriveFile, OlderLoaderFamiliesKeepTheirGuardBytes) {
  const json drive = {{"letter", "D:"},
                      {"firmware", {{"revision", "KQ26"}, {"size", 0x200000}}},
                      {"loader", "cc"},
                      {"signature", "ABCD"},
                      {"unlockGuard", "00 01 02 03 04 05 06 07 08 09"},
                      {"selectCodes", {"T604", "A000"}},
                      {"resetSeconds", 30}};
  auto m = Machine::fromJson({{"drives", {drive}}});
  const auto written = m->toJson();
  auto again = Machine::fromJson(written);
  EXPECT_EQ(again->toJson(), written);
  const auto s = again->drives[0]->settings();
  EXPECT_EQ(s.loader.family, LoaderFamily::Cc);
  // Signature and select codes are stored as the raw character bytes of their text, four bytes
  // each.
  EXPECT_EQ(s.loader.signature, (std::array<std::uint8_t, 4>{'A', 'B', 'C', 'D'}));
  EXPECT_EQ(s.loader.unlockGuard[9], 0x09);
  ASSERT_EQ(s.loader.selectCodes.size(), 2u);
  EXPECT_EQ(s.loader.selectCodes[1], (std::array<std::uint8_t, 4>{'A', '0', '0', '0'}));
  EXPECT_EQ(s.loader.resetSeconds, 30);
  // The firmware lives in the main area at 30000h; the boot area is erased.
  const auto flash = again->drives[0]->flash();
  ASSERT_EQ(flash.size(), 0x200000u);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x30000, [](std::uint8_t b) { return b == 0xFF; }));
  // The identity must still be found even though the first 0x30000 bytes hold only FFh.
  ASSERT_TRUE(again->drives[0]->identity());
  EXPECT_EQ(again->drives[0]->identity()->identity.revision, "KQ26");
}

// A run that flashes the drive through its loader leaves the programmed
// flash in the machine folder.
TEST(DriveFile, FlashProgrammedByTheLoaderIsSaved) {
  Folder folder;
  folder.write({{"drives", {{{"letter", "D:"}, {"firmware", small()}, {"vendorPage", {{"flags", 4}}}}}}});
  FirmwareDescription next;
  next.identity.revision = "KQ27";
  next.size = 65536;
  next.seed = 5;
  // Revision KQ27 differs from the description's KQ26, so the programmed image cannot be rebuilt
  // from the description and must reach a file.
  const auto image = makeFirmwareImage(next);
  {
    auto m = Machine::load(folder.path());
    auto& d = *m->drives[0];
    // Sends the image in 4096-byte blocks with WRITE BUFFER mode 05h, buffer 01h. Byte 4 carries
    // at >> 8 as the middle byte of the 3-byte offset in bytes 3-5, and bytes 6-8 give the length
    // 001000h = 4096. For at = 0x3000, byte 4 is 30h and the offset is 003000h. This works only
    // because at is a multiple of 256 and below 0x10000.
    for (std::uint32_t at = 0; at < image.size(); at += 4096) {
      std::vector<std::uint8_t> block(image.begin() + at, image.begin() + at + 4096);
      const std::vector<std::uint8_t> write{0x3B, 0x05, 0x01, 0, static_cast<std::uint8_t>(at >> 8), 0, 0, 0x10, 0, 0, 0, 0};
      ASSERT_EQ(d.execute(write, DataDirection::Out, block).status, 0);
    }
    // A WRITE BUFFER with the same mode and buffer, but no length and no data, ends the
    // programming before the save.
    const std::vector<std::uint8_t> commit{0x3B, 0x05, 0x01, 0, 0, 0, 0, 0, 0, 0xA0, 0, 0};
    ASSERT_EQ(d.execute(commit, DataDirection::None, {}).status, 0);
    m->save();
  }
  EXPECT_EQ(folder.read()["drives"][0]["flash"], "drive-d.bin");
  auto again = Machine::load(folder.path());
  EXPECT_EQ(again->drives[0]->flash(), image);
  EXPECT_EQ(again->drives[0]->identity()->identity.revision, "KQ27");
}

TEST(DriveFile, FlashFileOfTheWrongSizeIsRefused) {
  Folder folder;
  // The text written is 9 bytes, far from the 65536 bytes the description gives.
  std::ofstream(folder.path() / "d.bin") << "too short";
  folder.write({{"drives", {{{"letter", "D:"}, {"flash", "d.bin"}, {"firmware", small()}}}}});
  // Because the file named by "flash" exists, its wrong size is refused rather than replaced by
  // the description's image.
  try {
    Machine::load(folder.path());
    FAIL();
  } catch (const MachineFileError& e) {
    EXPECT_NE(std::string(e.what()).find("\"drives[0].flash\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zeffra::sim
