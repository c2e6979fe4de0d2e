/*
 * Checks makeFirmwareImage and readDriveIdentity against an independent copy of the revision scan
 * and a header counter. The cases cover determinism, the scan's result, headers left in the
 * filler, the erased end and text tail, identification fallback, and the error message for each
 * bad description.
 */
#include "sim/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zeffra::sim {
namespace {

// The command-line revision scan, written here from its rule so that the
// generator is checked against the rule and not against itself.
std::optional<std::string> scanRevision(const std::vector<std::uint8_t>& b) {
  // Does no bounds check; the loop bound keeps each read inside b.
  auto text = [&](std::size_t at, std::size_t n) { return std::string(reinterpret_cast<const char*>(&b[at]), n); };
  // An all-blank string becomes empty: the first erase removes everything, and npos + 1 wraps to
  // 0.
  auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  // The header is the five bytes before n, and n + 31 keeps the revision at n+27..n+30 inside b.
  // For the drive template at 0x4000, n is 0x4005 and the revision sits at 0x4020, template byte
  // 32.
  for (std::size_t n = 5; n + 31 <= b.size(); ++n) {
    const std::uint8_t* h = &b[n - 5];
    const bool a = h[0] == 0x05 && h[1] == 0x80 && h[2] == 0x00 && (h[3] == '2' || h[3] == '1' || h[3] == '!') &&
                   (h[4] == 0x1F || h[4] == 0x5B || h[4] == 0x8B);
    if (a) {
      const auto candidate = text(n + 27, 4);
      const auto identification = trim(text(n + 11, 16) + text(n + 3, 8));
      const auto tail = candidate.substr(1);
      const bool digits = std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
      // The boot template is skipped both for its leading "0" and for "BOOT". A revision whose
      // characters 2-4 are digits is skipped as well.
      if (candidate[0] == '0' || identification == "BOOT" || digits) continue;
      return candidate;
    }
    // Form B returns the text at n + 26 with no skip rules at all.
    if (h[0] == 0x80 && h[1] == 0x00 && h[2] == '2' && h[3] == '3') return text(n + 26, 4);
  }
  return std::nullopt;
}

// Counts matches at every position, templates included. A clean image with a boot block gives 2.
std::size_t headerCount(const std::vector<std::uint8_t>& b) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 5 <= b.size(); ++i) {
    const std::uint8_t* h = &b[i];
    if (h[0] == 0x05 && h[1] == 0x80 && h[2] == 0x00 && (h[3] == '2' || h[3] == '1' || h[3] == '!') &&
        (h[4] == 0x1F || h[4] == 0x5B || h[4] == 0x8B)) {
      ++count;
    }
    if (h[0] == 0x80 && h[1] == 0x00 && h[2] == '2' && h[3] == '3') ++count;
  }
  return count;
}

FirmwareDescription described(const std::string& revision, std::size_t size = 1u << 20, std::uint64_t seed = 1) {
  FirmwareDescription d;
  d.identity.revision = revision;
  d.size = size;
  d.seed = seed;
  return d;
}

// A different seed changes only the filler: the 96 template bytes depend on the identity alone.
TEST(FirmwareImage, DeterministicForItsDescription) {
  const auto a = makeFirmwareImage(described("KQ26"));
  EXPECT_EQ(a.size(), 1u << 20);
  EXPECT_EQ(a, makeFirmwareImage(described("KQ26")));
  const auto b = makeFirmwareImage(described("KQ26", 1u << 20, 2));
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::equal(a.begin() + kInquiryTemplateOffset, a.begin() + kInquiryTemplateOffset + 96,
                         b.begin() + kInquiryTemplateOffset));
}

// "1.02" and "HC0B" pass the digit rule because characters 2-4 are not all digits. The scan must
// still pass over the boot template, which comes first.
TEST(FirmwareImage, TheRevisionScanFindsTheDriveTemplateAfterTheBootBlock) {
  for (const char* revision : {"KQ26", "1.02", "ZZ9A", "HC0B"}) {
    const auto image = makeFirmwareImage(described(revision));
    EXPECT_EQ(scanRevision(image), revision);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[kBootTemplateOffset + 16]), 4), "BOOT");
  }
}

// The count of 2 is the boot and drive templates. Anything more would be a filler header left
// unbroken.
TEST(FirmwareImage, FillerNeverHoldsAHeaderTheScanCouldFind) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const auto image = makeFirmwareImage(described("KQ26", 2u << 20, seed));
    EXPECT_EQ(headerCount(image), 2u) << "seed " << seed;
  }
  auto noBoot = described("KQ26", 1u << 17);
  noBoot.bootBlock = false;
  EXPECT_EQ(headerCount(makeFirmwareImage(noBoot)), 1u);
}

// The 17-character tail grows the image by exactly 17 bytes past its erased end.
TEST(FirmwareImage, EndsErasedUnlessATextTailIsAsked) {
  const auto plain = makeFirmwareImage(described("KQ26", 1u << 17));
  EXPECT_TRUE(std::all_of(plain.end() - 16, plain.end(), [](std::uint8_t b) { return b == 0xFF; }));
  auto tailed = described("KQ26", 1u << 17);
  tailed.textTail = "VEXO-KQ26-RELEASE";
  const auto image = makeFirmwareImage(tailed);
  EXPECT_EQ(image.size(), (1u << 17) + 17);
  EXPECT_EQ(std::string(image.end() - 17, image.end()), "VEXO-KQ26-RELEASE");
}

TEST(FirmwareImage, DriveIdentityFromTheTemplateOrTheBootBlock) {
  auto d = described("KQ26", 1u << 17);
  d.identity.extendedRevision = "KQ26-1A";
  auto image = makeFirmwareImage(d);
  auto id = readDriveIdentity(image);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->fromBootBlock);
  EXPECT_EQ(id->identity.revision, "KQ26");
  EXPECT_EQ(id->identity.vendor, "VEXO    ");
  EXPECT_EQ(id->identity.product, "DVD+-RW QX-3N4TR");
  EXPECT_EQ(id->identity.extendedRevision, "KQ26-1A");
  ASSERT_EQ(id->inquiry.size(), 96u);
  EXPECT_EQ(id->inquiry[0], 0x05);

  // Breaking byte 0 makes isHeaderA fail, so the boot template answers with its padded product.
  image[kInquiryTemplateOffset] = 0xFF;  // a half-written flash
  id = readDriveIdentity(image);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->fromBootBlock);
  EXPECT_EQ(id->identity.product, "BOOT            ");
  EXPECT_EQ(id->identity.revision, "0100");

  image[kBootTemplateOffset] = 0xFF;
  EXPECT_FALSE(readDriveIdentity(image));
}

// `name` becomes the test's name, and `expected` must appear in the error message.
struct BadDescription {
  const char* name;
  FirmwareDescription description;
  const char* expected;
};

class FirmwareErrors : public ::testing::TestWithParam<BadDescription> {};

// Passes only on a FirmwareError whose message holds the expected text. Any other exception
// escapes and fails the test.
TEST_P(FirmwareErrors, NameWhatIsWrong) {
  try {
    makeFirmwareImage(GetParam().description);
    FAIL() << "accepted";
  } catch (const FirmwareError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
  }
}

// Starts from a valid 128 KiB "KQ26" description, so only the change made by `change` can be at
// fault.
FirmwareDescription with(void (*change)(FirmwareDescription&)) {
  auto d = described("KQ26", 1u << 17);
  change(d);
  return d;
}

// "KQ260" is five characters, "VEXO CORP" is nine, 1024 is below 0x8000, and 32 MiB is above 16
// MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareErrors,
    ::testing::Values(
        BadDescription{"RevisionBeginsWithZero", described("0K26"), "revision"},
        BadDescription{"RevisionEndsInDigits", described("A123"), "revision"},
        BadDescription{"RevisionTooLong", described("KQ260"), "revision"},
        BadDescription{"VendorTooLong", with([](FirmwareDescription& d) { d.identity.vendor = "VEXO CORP"; }), "vendor"},
        BadDescription{"ProductNotPrintable", with([](FirmwareDescription& d) { d.identity.product = "DVD\x01"; }), "product"},
        BadDescription{"BootIdentification",
                       with([](FirmwareDescription& d) { d.identity.vendor = ""; d.identity.product = "BOOT"; }), "BOOT"},
        BadDescription{"TooSmall", described("KQ26", 1024), "size"},
        BadDescription{"TooLarge", described("KQ26", 32u << 20), "size"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zeffra::sim
