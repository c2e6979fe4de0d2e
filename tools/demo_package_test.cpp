// The demo program the build packs: zeffra-demo carries the example package,
// and its one slot deciphers and de-scrambles to the generated image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/scramble.h"
#include "package/image_prep.h"
#include "package/options.h"
#include "sim/firmware_image.h"
#include "tools/packer.h"

namespace zeffra {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readAll(const fs::path& path) {
  std::vector<std::uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The demo program of this build, or the one ZEFFRA_DEMO_PROGRAM names (the
// Windows zeffra-demo.exe, packed by this build's zeffra-pack from the same
// image; scripts/test-windows runs this).
fs::path demoProgram() {
  const char* other = std::getenv("ZEFFRA_DEMO_PROGRAM");
  if (other != nullptr && *other != '\0') return other;
  return fs::path(ZEFFRA_BINARY_DIR) / "zeffra-demo";
}

TEST(DemoPackage, CarriesTheExamplePackageAndItsImage) {
  const fs::path program = demoProgram();
  const fs::path imagePath = fs::path(ZEFFRA_BINARY_DIR) / "tools" / "demo" / "KQ27.bin";
  ASSERT_TRUE(fs::exists(program)) << program;
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  std::vector<std::uint8_t> file = readAll(program);
  std::vector<std::uint8_t> generated = readAll(imagePath);
  ASSERT_EQ(generated.size(), 1048576u);

  // The generated image names the drive it makes.
  std::optional<sim::DriveIdentity> identity = sim::readDriveIdentity(generated);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->identity.revision, "KQ27");
  EXPECT_EQ(identity->identity.vendor, "VEXO    ");
  EXPECT_EQ(identity->identity.product, "DVD+-RW QX-3N4TR");

  std::size_t base = pack::findPackageBlock(file);
  PackageDescriptor package(std::span<std::uint8_t>(file).subspan(base).first<layout::kPackageSize>());
  PackageOptions options;
  ASSERT_FALSE(options.decode(package).has_value());
  EXPECT_EQ(options.imageCount(), 1);
  EXPECT_EQ(package.optionDigits(), "001001001100110110100000000211");
  EXPECT_EQ(package.windowTitle(), "Flash Program for VEXO DVD+-RW QX-3N4TR Ver 1.00");
  EXPECT_EQ(package.modelText(), "VEXO DVD+-RW QX-3N4TR Ver 1.00");
  EXPECT_EQ(MatchRow::text(package.row(1, 1).revisionLow), "KQ!!");
  EXPECT_EQ(MatchRow::text(package.row(1, 1).revisionHigh), "KQ~~");
  EXPECT_EQ(MatchRow::text(package.row(1, 2).revisionLow), "7M!!");
  EXPECT_EQ(MatchRow::text(package.row(1, 2).revisionHigh), "7M~~");
  for (int r = 1; r <= 2; ++r) {
    EXPECT_EQ(MatchRow::text(package.row(1, r).vendor), "VEXO    ");
    EXPECT_EQ(MatchRow::text(package.row(1, r).product), "DVD+-RW QX-3N4TR");
    EXPECT_EQ(MatchRow::text(package.row(1, r).busKind), "");
  }
  EXPECT_TRUE(package.row(1, 3).isPlaceholder());
  EXPECT_EQ(package.newRevision(1), "KQ27");
  EXPECT_EQ(package.imageSize(1), 1048576);
  EXPECT_FALSE(package.alternativePath(1));
  ASSERT_TRUE(package.carriesFirmware(options.imageCount()));

  // Enciphered in the file; the updater's start-up and a job's de-scrambling
  // give back the generated image byte for byte.
  EXPECT_FALSE(std::ranges::equal(package.image(1), generated));
  FirmwareImages images(package);
  ASSERT_EQ(images.decipherSlots(options).outcome, DecipherOutcome::Deciphered);
  EXPECT_FALSE(std::ranges::equal(package.image(1), generated));  // still scrambled
  std::optional<JobImage> job = images.prepareJobImage(0, 1);
  ASSERT_TRUE(job);
  descramble(job->image, job->scrambleTable, job->scrambleKey);
  EXPECT_TRUE(std::ranges::equal(job->image, generated));
}

}  // namespace
}  // namespace zeffra
