// The backup of a drive's flash against simulated drives: the read commands
// chosen by the drive, the drive's key where its page asks for encryption,
// reads that fail or disagree (no file left behind), the side file and its
// check, and the opt-in backup at the start of a job.
#include "flash/backup.h"
#include "flash/engine_test_support.h"
#include "flash/worker.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zeffra::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k128k = 128 << 10;
constexpr std::size_t k256k = 256 << 10;
constexpr const char* kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json readJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// ZEFFRA_BACKUP for one test.
class ScopedBackupFolder {
 public:
  explicit ScopedBackupFolder(const fs::path& folder) { setenv(kBackupFolderVariable, folder.c_str(), 1); }
  ~ScopedBackupFolder() { unsetenv(kBackupFolderVariable); }
};

class Backup : public EngineTest {
 protected:
  Backup() {
    folder = fs::temp_directory_path() /
             ("zeffra-backup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~Backup() override { fs::remove_all(folder); }

  std::vector<std::string> filesLeft() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path folder;
};

TEST(Sha256, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256Hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Whatever way the drive reads its flash, the backup holds the flash byte for
// byte, and the side file says how it was read.
TEST_F(Backup, SavesTheWholeFlashWithTheDrivesOwnReads) {
  struct Case {
    const char* name;
    std::size_t size;
    json vendorPage;
    json hardware;
    const char* readCommand;
    bool deciphered;
  };
  const Case cases[] = {
      {"Plain", k128k, json::object(), json::object(), "readBuffer", false},
      {"PageAsksForEncryption", k128k, {{"encryption", 1}, {"key", kKey}}, json::object(), "readBuffer", true},
      // Without READ BUFFER F0h the size is found by reading the last chunk
      // of each size until the drive refuses.
      {"RefusesReadBufferF0", k256k, json::object(), {{"readBufferF0", false}}, "vendorRead", false},
      {"VendorReadEnciphered", k128k, {{"encryption", 1}, {"key", kKey}}, {{"readBufferF0", false}}, "vendorRead",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(engineDrive(c.size, c.vendorPage, c.hardware));
    const fs::path path = folder / (std::string(c.name) + ".bin");
    std::string error;
    ASSERT_TRUE(backupDrive(*device, path.string(), error)) << error;

    const auto flash = sim().flash();
    EXPECT_EQ(readFile(path), flash);
    const json side = readJson(path.string() + ".json");
    EXPECT_EQ(side["format"], "zeffra-flash-backup");
    EXPECT_EQ(side["image"], path.filename().string());
    EXPECT_EQ(side["flashSize"], c.size);
    EXPECT_EQ(side["readCommand"], c.readCommand);
    EXPECT_EQ(side["deciphered"], c.deciphered);
    EXPECT_EQ(side["revision"], "KQ26");
    EXPECT_EQ(side["drive"]["revision"], "KQ26");
    EXPECT_EQ(side["drive"]["index"], 0);
    EXPECT_EQ(side["sha256"], sha256Hex(flash));
    EXPECT_TRUE(side["date"].is_string());
    // Every chunk was read twice.
    const auto reads = sent(std::string(c.readCommand) == "readBuffer" ? std::vector<std::uint8_t>{0x3C, 0x01, 0xF0}
                                                                        : std::vector<std::uint8_t>{0xDF, 0x83});
    EXPECT_GE(reads.size(), 2 * c.size / 128);
    // The key does not stay in the device.
    EXPECT_FALSE(device->encryptBank);
    EXPECT_EQ(device->flashKey, (std::array<std::uint8_t, 16>{}));
  }
}

// A read that fails half way or answers differently the second time ends the
// backup with an error naming the place, and leaves no file behind.
TEST_F(Backup, AFailedOrInconsistentReadLeavesNoFile) {
  struct Case {
    const char* name;
    std::size_t size;
    json hardware;
    json faults;
    const char* says;
  };
  const json vendorRead = {{"readBufferF0", false}};
  const Case cases[] = {
      {"ReadBufferFailsHalfWay", k128k, json::object(),
       {{{"command", "3C 01 F0"}, {"skip", 700}, {"count", 1}, {"effect", "sense"}, {"sense", "03/11/00"}}},
       "did not answer the read of 128 bytes at"},
      {"VendorReadFailsHalfWay", k128k, vendorRead,
       {{{"command", "DF 83"}, {"skip", 700}, {"count", 1}, {"effect", "sense"}, {"sense", "04/00/00"}}},
       "did not answer the read of 128 bytes at"},
      {"ReadsDisagree", k128k, json::object(),
       {{{"command", "3C 01 F0"}, {"skip", 500}, {"count", 1}, {"effect", "corrupt"}, {"byte", 9}}}, "differ"},
      // No backup the updater could not take back, and none cut short.
      {"FlashOfAnotherSize", 192 << 10, json::object(), json::array(), "not a size the updater can flash back"},
      {"FlashLargerThanAnyBackup", 4 << 20, vendorRead, json::array(), "larger than 2048 KiB"},
      {"NoAnswerWhileTheSizeIsSought", k128k, vendorRead,
       {{{"command", "DF 83"}, {"effect", "transportError"}}}, "while its flash size was sought"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(engineDrive(c.size, json::object(), c.hardware, c.faults));
    const fs::path path = folder / "backup.bin";
    std::string error;
    EXPECT_FALSE(backupDrive(*device, path.string(), error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_TRUE(filesLeft().empty());
    const auto lines = flashLines("backup");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], "failed");
  }
}

TEST(BackupSideFile, TheImageMustStillMatchItsDigest) {
  const std::vector<std::uint8_t> image(4096, 0x5A);
  const json side = {{"format", "zeffra-flash-backup"}, {"sha256", sha256Hex(image)}};
  EXPECT_EQ(checkBackupSideFile(image, side.dump()), std::nullopt);
  json upper = side;
  upper["sha256"] = [&] {
    std::string s = sha256Hex(image);
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  EXPECT_EQ(checkBackupSideFile(image, upper.dump()), std::nullopt);

  auto changed = image;
  changed[1234] ^= 0x01;
  const auto refusal = checkBackupSideFile(changed, side.dump());
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("does not match"), std::string::npos);

  // Not a backup's side file: no check. A broken one, or one without its
  // digest, is refused.
  EXPECT_EQ(checkBackupSideFile(image, R"({"notes": "mine"})"), std::nullopt);
  EXPECT_TRUE(checkBackupSideFile(image, "{not json"));
  EXPECT_TRUE(checkBackupSideFile(image, R"({"format": "zeffra-flash-backup"})"));
  EXPECT_TRUE(checkBackupSideFile(image, R"({"format": "zeffra-flash-backup", "sha256": "12ab"})"));
}

TEST(BackupSideFile, AFormatThatIsNoTextMakesNoBackupAndThrowsNothing) {
  const std::vector<std::uint8_t> image(4096, 0x5A);
  for (const char* side : {R"({"format": 7})", R"({"format": null, "sha256": 1})", R"({"format": ["zeffra-flash-backup"]})",
                           R"({"format": {"x": 1}})", R"(["format"])", R"("zeffra-flash-backup")", "12"}) {
    SCOPED_TRACE(side);
    std::optional<std::string> refusal{"not run"};
    EXPECT_NO_THROW(refusal = checkBackupSideFile(image, side));
    EXPECT_EQ(refusal, std::nullopt);
  }
  EXPECT_TRUE(checkBackupSideFile(image, R"({"format": "zeffra-flash-backup", "sha256": 12})"));
}

// ---------------------------------------------------------------- before a job

class BackupBeforeFlash : public Backup {
 protected:
  STRUCT_THREAD_PARAMETER jobFor(const std::vector<std::uint8_t>& image) {
    copy = image;
    STRUCT_THREAD_PARAMETER job;
    job.device = device.get();
    job.image = copy.data();
    job.imageSize = static_cast<std::int32_t>(copy.size());
    job.imageFromFile = true;  // not de-scrambled
    job.newRevision = "KQ27";
    return job;
  }
  std::vector<std::uint8_t> copy;
};

TEST_F(BackupBeforeFlash, TheOldFlashIsKeptThenTheDriveIsFlashed) {
  start(engineDrive(k256k, {{"flags", 0x01}, {"encryption", 1}, {"key", kKey}}));
  const auto old = sim().flash();
  const auto image = newImage(k256k);
  const ScopedBackupFolder backups(folder / "kept");
  EXPECT_EQ(runJob(jobFor(image)), kFlashSucceeded);
  EXPECT_EQ(sim().flash(), image);

  const fs::path kept = folder / "kept" / "drive0_VEXO_DVD+-RW_QX-3N4TR_KQ26.bin";
  ASSERT_TRUE(fs::exists(kept)) << ::testing::PrintToString(filesLeft());
  EXPECT_EQ(readFile(kept), old);
  EXPECT_EQ(readJson(kept.string() + ".json")["sha256"], sha256Hex(old));
  const auto lines = flashLines("backupBeforeFlash");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "ok");
}

TEST_F(BackupBeforeFlash, NoBackupNoFlash) {
  start(engineDrive(k256k, json::object(), json::object(),
                    json::array({{{"command", "3C 01 F0"}, {"skip", 100}, {"effect", "sense"}, {"sense", "03/11/00"}}})));
  const auto old = sim().flash();
  const ScopedBackupFolder backups(folder);
  EXPECT_EQ(runJob(jobFor(newImage(k256k))), kFlashFailed);
  EXPECT_EQ(device->resultCode, kFlashFailed);
  EXPECT_EQ(sim().flash(), old);
  EXPECT_TRUE(downloadWrites().empty());
  EXPECT_TRUE(filesLeft().empty());
  const auto lines = flashLines("backupBeforeFlash");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"], "failed");
  EXPECT_NE(lines[0]["reason"].get<std::string>().find("no backup, so no flash"), std::string::npos);
  EXPECT_EQ(flashLines("result").back()["code"], kFlashFailed);
}

// Without ZEFFRA_BACKUP a job sends exactly what it sent before; with it, the
// same commands follow the backup's reads.
TEST_F(BackupBeforeFlash, WithoutTheVariableTheCommandsStayTheSame) {
  const json drive = engineDrive(k256k, {{"flags", 0x01}});
  const auto image = newImage(k256k);
  const auto commandsOf = [&](bool backup) {
    start(drive);
    std::optional<ScopedBackupFolder> backups;
    if (backup) backups.emplace(folder);
    EXPECT_EQ(runJob(jobFor(image)), kFlashSucceeded);
    return sent({});
  };
  const auto plain = commandsOf(false);
  const auto withBackup = commandsOf(true);
  ASSERT_GT(withBackup.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), withBackup.end() - static_cast<std::ptrdiff_t>(plain.size())));
  const auto isFlashRead = [](const std::vector<std::uint8_t>& c) {
    return (c[0] == 0x3C && c[2] == 0xF0) || (c[0] == 0xDF && c[1] == 0x83);
  };
  EXPECT_EQ(std::count_if(plain.begin(), plain.end(), isFlashRead), 0);
}

// Update, then the backup flashed back: the drive holds its old flash again,
// byte for byte, and reports its old revision.
TEST_F(BackupBeforeFlash, RoundTripRestoresTheOldFirmware) {
  start(engineDrive(k256k, {{"flags", 0x01}, {"encryption", 1}, {"key", kKey}}));
  const auto old = sim().flash();
  const fs::path path = folder / "kq26.bin";
  std::string error;
  ASSERT_TRUE(backupDrive(*device, path.string(), error)) << error;

  ASSERT_EQ(runJob(jobFor(newImage(k256k))), kFlashSucceeded);
  ASSERT_NE(sim().flash(), old);
  EXPECT_STREQ(AtapiDevice().EntryAt(0)->revision, "KQ27");

  auto restore = jobFor(readFile(path));
  restore.newRevision = "KQ26";
  restore.option23 = true;  // the drive must report the backup's revision
  restore.option18 = true;  // and read back as the backup
  EXPECT_EQ(runJob(restore), kFlashSucceeded);
  EXPECT_EQ(sim().flash(), old);
  EXPECT_STREQ(AtapiDevice().EntryAt(0)->revision, "KQ26");
}

}  // namespace
}  // namespace zeffra::testing
