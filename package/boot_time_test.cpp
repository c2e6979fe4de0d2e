/*
 * Tests prepareBootTimeFlash against a simulated machine. Each test copies the package template
 * into its own bytes and gives slot 1 a 1000-byte patterned image. It also gives every helper slot
 * a distinct small program. A test then picks a Windows release as JSON, installs a SimBackend
 * over a fresh Machine, runs the preparation, and inspects the machine's files, its BootExecute
 * value and its shell starts. storeImage must run before prepare so the image area holds the
 * expected bytes. use must also run before prepare, because the preparation reaches the machine
 * only through the installed backend.
 */
#include "package/boot_time.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/rijndael.h"
#include "package/image_prep.h"
#include "sim/backend/sim_backend.h"

namespace zeffra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the preparation leaves FW.bin, the boot program and the copy helper on the simulated
// machine. The checks read the machine's file store at exactly these paths.
constexpr const char* kImagePath = "C:\\Windows\\System32\\FW.bin";
constexpr const char* kProgramPath = "C:\\Windows\\System32\\Brimsel.exe";
constexpr const char* kCopyPath = "C:\\Windows\\SysWOW64\\CopyFile.exe";
const std::string kSessionManager = std::string("HKLM\\") + kSessionManagerKey;

// Each string becomes the value of machine.json's "windows" key. kWin7x64 names only the
// architecture and wow64, and the case table expects the Windows 7 slot from it.
constexpr const char* kXp = R"({"platformId": 2, "majorVersion": 5, "minorVersion": 1, "productType": 1})";
constexpr const char* kVista64 =
    R"({"platformId": 2, "majorVersion": 6, "minorVersion": 0, "productType": 1, "processorArchitecture": "x64",
        "wow64": true})";
constexpr const char* k2008R2x64 =
    R"({"platformId": 2, "majorVersion": 6, "minorVersion": 1, "productType": 3, "processorArchitecture": "x64",
        "wow64": true})";
constexpr const char* kWin7x64 = R"({"processorArchitecture": "x64", "wow64": true})";
constexpr const char* k2003R2 =
    R"({"platformId": 2, "majorVersion": 5, "minorVersion": 2, "productType": 3, "serverR2Metric": 1})";
constexpr const char* k2000 = R"({"platformId": 2, "majorVersion": 5, "minorVersion": 0, "productType": 1})";

// Byte i is seed + 7·i, modulo 256: seed 3 gives 3, 10, 17, and so on. A shifted, truncated or
// still-enciphered image therefore never compares equal.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// A package from the template with a 1000-byte image in slot 1 (stored
// enciphered or plain) and every helper slot holding a small program of its
// own: helper k is k + 1 bytes of 0xA0 + k.
class BootTime : public ::testing::Test {
 protected:
  // The template copy spans the whole fixed-size block, so over() cannot give none here. Slot 1
  // starts at 0 and is 1000 bytes long.
  BootTime() : bytes_(ownPackage().bytes().begin(), ownPackage().bytes().end()), package_(*PackageDescriptor::over(bytes_)) {
    plain_ = pattern(1000, 3);
    package_.setImageStart(1, 0);
    package_.setImageSize(1, static_cast<std::uint32_t>(plain_.size()));
    for (int k = 0; k < layout::kHelperCount; ++k) {
      const auto slot = HelperSlot::at(k);
      // Helper k is k + 1 bytes of 0xA0 + k: k = 0 gives one 0xA0, and k = 2 gives three 0xA2.
      // Picking the wrong slot changes both the size and the content.
      const Bytes program(static_cast<std::size_t>(k + 1), static_cast<std::uint8_t>(0xA0 + k));
      std::copy(program.begin(), program.end(), package_.helperSlot(slot).begin());
      package_.setHelperSize(slot, static_cast<std::uint32_t>(program.size()));
    }
  }

  // Zeroes 1008 bytes, which is 1000 rounded up to whole 16-byte blocks, so the padding of the
  // last block is fixed. When enciphered, those blocks are enciphered in ECB with the package's
  // own image key, which is the key bootImage deciphers with.
  void storeImage(bool enciphered) {
    auto area = package_.imageArea();
    std::fill_n(area.begin(), 1008, 0);
    std::copy(plain_.begin(), plain_.end(), area.begin());
    if (!enciphered) return;
    const ImageKey key = buildImageKey(package_);
    CRijndael cipher;
    cipher.SetKey(key.bytes(), {}, 16);
    const auto blocks = area.first(static_cast<std::size_t>(cipheredLength(1000)));
    cipher.EncryptData(blocks, blocks, CipherMode::Ecb);
  }

  Bytes helper(HelperSlot slot) const {
    return Bytes(static_cast<std::size_t>(slot.index() + 1), static_cast<std::uint8_t>(0xA0 + slot.index()));
  }

  // Tears down in dependency order: the ScopedBackend refers to the backend, and the backend to
  // the machine. `extra` is spliced into the JSON object after the windows value, so it must begin
  // with a comma.
  void use(const std::string& windows, const std::string& extra = "") {
    installed_.reset();
    backend_.reset();
    machine_ = sim::Machine::fromJson(nlohmann::json::parse(R"({"windows": )" + windows + extra + "}"));
    backend_ = std::make_unique<sim::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
  }

  // A fresh OSInfo on each call, so the release comes from the backend installed by the last
  // use().
  BootPreparation prepare(bool decipher = true) {
    OSInfo os;
    return prepareBootTimeFlash(package_, decipher, os);
  }

  std::optional<Bytes> file(const char* path) const { return machine_->files.read(path); }
  // True only when the Session Manager's BootExecute value contains "Brimsel FW.bin". A missing
  // value counts as not registered.
  bool registered() const {
    const auto list = machine_->registry.read(kSessionManager, kBootExecuteValue);
    if (!list) return false;
    const std::string text(list->data.begin(), list->data.end());
    return text.find("Brimsel FW.bin") != std::string::npos;
  }

  Bytes bytes_;
  PackageDescriptor package_;
  Bytes plain_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
};

// On every release with a program: the image deciphered, the program of the
// release registered, testprog.exe started hidden; the copy helper only on
// the 64-bit 2008, 2008 R2 and 7 systems, from the slot of its release.
TEST_F(BootTime, PreparesTheNextBootOfEachRelease) {
  struct Case {
    const char* name;
    const char* windows;
    BootSlot program;
    std::optional<CopyHelper> copy;
  };
  const Case cases[] = {
      {"XP", kXp, BootSlot::XpX86, std::nullopt},
      {"Vista x64", kVista64, BootSlot::VistaX64, std::nullopt},
      {"2008 R2 x64", k2008R2x64, BootSlot::Server2008X64, CopyHelper::Server2008},
      {"7 x64", kWin7x64, BootSlot::Win7X64, CopyHelper::Win7},
  };
  // The image is stored once; each case then runs on a fresh machine but on the same package
  // bytes.
  storeImage(true);
  for (const auto& c : cases) {
    use(c.windows);
    EXPECT_EQ(prepare(), BootPreparation::Prepared) << c.name;
    EXPECT_EQ(file(kImagePath), plain_) << c.name;
    EXPECT_EQ(file(kProgramPath), helper(c.program)) << c.name;
    EXPECT_TRUE(registered()) << c.name;
    // Starts are compared in order: testprog.exe always comes first, and cmd.exe follows only when
    // the release needs the copy helper.
    std::vector<sim::ShellStart> starts = {{"testprog.exe", "", true, false}};
    if (c.copy) {
      EXPECT_EQ(file(kCopyPath), helper(*c.copy)) << c.name;
      starts.push_back({"cmd.exe", std::string("/c ") + kCopyPath, true, true});
    } else {
      EXPECT_FALSE(file(kCopyPath)) << c.name;
    }
    EXPECT_EQ(machine_->shellStarts(), starts) << c.name;
  }
}

// With decipher false, slot 1's bytes go to FW.bin unchanged.
TEST_F(BootTime, APlainImageIsWrittenAsItIs) {
  storeImage(false);
  use(kXp);
  EXPECT_EQ(prepare(false), BootPreparation::Prepared);
  EXPECT_EQ(file(kImagePath), plain_);
}

// A boot that could not flash is not prepared: nothing is left behind.
TEST_F(BootTime, RefusesWhenTheNextBootCouldNotFlash) {
  // The image is enciphered once up front. Each case's package change is undone at the end of its
  // iteration.
  storeImage(true);
  struct Case {
    const char* name;
    const char* windows;
    std::function<void(PackageDescriptor&)> change;
    std::string extra;
    BootPreparation outcome;
  };
  const Case cases[] = {
      {"2000", k2000, {}, "", BootPreparation::NoProgramForRelease},
      {"2003 R2", k2003R2, {}, "", BootPreparation::NoProgramForRelease},
      {"empty slot", kXp, [](PackageDescriptor& p) { p.setHelperSize(BootSlot::XpX86, 0); }, "",
       BootPreparation::NoProgramForRelease},
      {"size past the slot", kXp, [](PackageDescriptor& p) { p.setHelperSize(BootSlot::XpX86, 262145); }, "",
       BootPreparation::NoProgramForRelease},
      {"image outside the area", kXp, [](PackageDescriptor& p) { p.setImageStart(1, 4194368); }, "",
       BootPreparation::ImageNotWritten},
      {"system directory read-only", kXp, {}, R"(, "disk": {"readOnly": ["C:\\Windows\\System32"]})",
       BootPreparation::ImageNotWritten},
      {"no Session Manager key", kXp, {}, R"(, "registry": {})", BootPreparation::RegistrationFailed},
  };
  for (const auto& c : cases) {
    // Restoring the saved bytes keeps one case's slot or image change from leaking into the next
    // case.
    const Bytes saved = bytes_;
    if (c.change) c.change(package_);
    use(c.windows, c.extra);
    EXPECT_EQ(prepare(), c.outcome) << c.name;
    EXPECT_FALSE(file(kImagePath)) << c.name;
    EXPECT_FALSE(file(kProgramPath)) << c.name;
    EXPECT_FALSE(registered()) << c.name;
    // testprog.exe is started before the registration is tried, so a RegistrationFailed case has
    // one start. Shell starts are checked only for the other outcomes.
    if (c.outcome != BootPreparation::RegistrationFailed) {
      EXPECT_TRUE(machine_->shellStarts().empty()) << c.name;
    }
    bytes_ = saved;
  }
}

}  // namespace
}  // namespace zeffra
