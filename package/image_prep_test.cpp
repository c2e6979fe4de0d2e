/*
 * Tests the image key, start-up deciphering and job copies against packages built in memory from
 * the template. Each fixture test places slots into its own copy of the template bytes, sets the
 * option digits, and enciphers the slots with a separate AES-128 implementation. It then checks
 * that decipherSlots either restores the plaintext or refuses the package untouched. The cases
 * cover block rounding at the area's end and between slots, the once-only rule, and what
 * prepareJobImage hands a job, and the last test checks the revision helpers without a package.
 */
#include "package/image_prep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "crypto/rijndael.h"
#include "package/options.h"

namespace zeffra {
namespace {

using namespace layout;

// Deterministic filler from a linear congruential step, keeping bits 16..23 of the state;
// different seeds give different images, so a copy taken from the wrong slot shows up.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// Enciphers blocks in place with an independent AES-128 (CRijndael, ECB).
void encipher(std::span<std::uint8_t> blocks, std::span<const std::uint8_t, 16> key) {
  CRijndael cipher;
  cipher.SetKey(key, {}, 16);
  cipher.EncryptData(blocks, blocks, CipherMode::Ecb);
}

// A package in memory, made from the template: slots are placed with place(),
// the option string gets the image count and option 29.
class ImagePrepTest : public ::testing::Test {
 protected:
  // package_ is a descriptor over bytes_, the test's own copy of the template, so place() and
  // deciphering write into that copy only.
  ImagePrepTest()
      : bytes_(ownPackage().bytes().begin(), ownPackage().bytes().end()),
        package_(*PackageDescriptor::over(bytes_)) {}

  void place(int s, std::size_t start, const std::vector<std::uint8_t>& image) {
    package_.setImageStart(s, static_cast<std::uint32_t>(start));
    package_.setImageSize(s, static_cast<std::uint32_t>(image.size()));
    std::copy(image.begin(), image.end(), package_.imageArea().begin() + static_cast<long>(start));
  }

  void setOptions(int imageCount, bool enciphered) {
    std::string digits(package_.optionDigits());
    // Digit index 9 carries the image count and index 28 the flag that decipherSlots reads as
    // option 29; the assertion expects decode to return no value for these digits.
    digits[9] = static_cast<char>('0' + imageCount);
    digits[28] = enciphered ? '1' : '0';
    package_.setOptionDigits(digits);
    ASSERT_FALSE(options_.decode(package_).has_value());
  }

  // Enciphers the blocks of the area that cover [start, start + size).
  void encipherRange(std::size_t start, std::size_t size) {
    ImageKey key = buildImageKey(package_);
    // Rounding up to whole blocks matches decipherSlots, so bytes past an image's end are
    // enciphered too and come back unchanged.
    auto length = static_cast<std::size_t>(cipheredLength(static_cast<std::int64_t>(size)));
    encipher(std::span<std::uint8_t>(package_.imageArea()).subspan(start, length), key.bytes());
  }

  std::vector<std::uint8_t> area() const {
    return {package_.imageArea().begin(), package_.imageArea().end()};
  }

  std::vector<std::uint8_t> bytes_;
  PackageDescriptor package_;
  PackageOptions options_;
};

TEST_F(ImagePrepTest, KeyComesFromTheKeyTableAlone) {
  ImageKey key = buildImageKey(package_);
  std::vector<std::uint8_t> first(key.bytes().begin(), key.bytes().end());

  // The template's table is a permutation, so the picked bytes all differ.
  EXPECT_EQ(std::set<std::uint8_t>(first.begin(), first.end()).size(), kImageKeySize);

  // Another image, other options: the same key.
  place(1, 0, pattern(4096, 1));
  setOptions(1, true);
  ImageKey same = buildImageKey(package_);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), same.bytes().begin()));

  // Every key-table byte is a possible start: changing all of them changes the key.
  for (auto& b : package_.keyTable()) b = static_cast<std::uint8_t>(b ^ 0x5A);
  ImageKey other = buildImageKey(package_);
  EXPECT_FALSE(std::equal(first.begin(), first.end(), other.bytes().begin()));
}

TEST_F(ImagePrepTest, DeciphersEveryUsedSlotInPlace) {
  // Slot 1 fills the first 1 MiB and slot 2 starts at 2 MiB, so their blocks are far apart and the
  // overlap check passes.
  auto one = pattern(1048576, 1);
  auto two = pattern(4096, 2);
  place(1, 0, one);
  place(2, 2 * 1048576, two);
  setOptions(2, true);
  encipherRange(0, one.size());
  encipherRange(2 * 1048576, two.size());
  // Guards against a vacuous test: the enciphered slot must differ from the plaintext before
  // deciphering.
  ASSERT_FALSE(std::equal(one.begin(), one.end(), package_.image(1).begin()));

  FirmwareImages images(package_);
  DecipherResult result = images.decipherSlots(options_);
  EXPECT_EQ(result.outcome, DecipherOutcome::Deciphered);
  EXPECT_TRUE(std::ranges::equal(package_.image(1), one));
  EXPECT_TRUE(std::ranges::equal(package_.image(2), two));
  // The loop leaves the last slot as the current image.
  EXPECT_EQ(images.currentImage().offset, 2 * 1048576);
  // The current image is a span into the package's area, not a copy.
  EXPECT_EQ(images.currentImage().image.data(), package_.image(2).data());
  EXPECT_EQ(images.currentImage().image.size(), two.size());

  // Once per process: a second run would garble the plaintext.
  EXPECT_EQ(images.decipherSlots(options_).outcome, DecipherOutcome::NothingToDo);
  EXPECT_TRUE(std::ranges::equal(package_.image(1), one));
}

TEST_F(ImagePrepTest, PlainPackagesAndFileImagesAreNotDeciphered) {
  place(1, 0, pattern(4096, 1));
  setOptions(1, false);
  auto before = area();
  FirmwareImages images(package_);
  EXPECT_EQ(images.decipherSlots(options_).outcome, DecipherOutcome::NothingToDo);
  EXPECT_EQ(area(), before);

  setOptions(1, true);
  // With the image marked as loaded from a file, option 29 alone is not enough. The same object
  // has never deciphered, so it keeps its empty initial current image.
  options_.applyImageFromFile();
  EXPECT_EQ(images.decipherSlots(options_).outcome, DecipherOutcome::NothingToDo);
  EXPECT_EQ(area(), before);
  EXPECT_EQ(images.currentImage().image.size(), 0u);
}

TEST_F(ImagePrepTest, SizeNotAMultipleOfSixteenDeciphersTheWholeLastBlock) {
  // 1 048 580 bytes: 65 537 blocks, 12 bytes past the image.
  auto image = pattern(1048580, 3);
  place(1, 0, image);
  setOptions(1, true);
  // The marker sits on the first byte after the last block; deciphering must stop before it.
  const std::size_t end = 1048592;
  package_.imageArea()[end] = 0xA5;
  encipherRange(0, image.size());  // the 12 zero bytes past the image with it

  FirmwareImages images(package_);
  ASSERT_EQ(images.decipherSlots(options_).outcome, DecipherOutcome::Deciphered);
  EXPECT_TRUE(std::ranges::equal(package_.image(1), image));
  // These bytes return as zeros because their block was enciphered and deciphered whole.
  for (std::size_t i = image.size(); i < end; ++i) EXPECT_EQ(package_.imageArea()[i], 0) << i;
  EXPECT_EQ(package_.imageArea()[end], 0xA5);
}

// Deciphering a byte twice garbles it: slots whose 16-byte blocks share a
// byte are refused before anything is deciphered.
TEST_F(ImagePrepTest, RefusesSlotsWhoseBlocksShareBytes) {
  struct Case {
    const char* name;
    std::size_t start2;
    std::size_t size1;
    std::size_t size2;
    DecipherOutcome outcome;
  };
  // Slot 1 sits at 4096 in every case. With size 8190 or 8180 its blocks end at 4096 + 8192 =
  // 12288, so a slot 2 at 12286 shares two bytes and a slot 2 at 12288 shares none.
  const Case cases[] = {
      {"two slots at one offset", 4096, 8192, 8192, DecipherOutcome::OverlappingSlots},
      {"the second starts inside the first", 8192, 8192, 8192, DecipherOutcome::OverlappingSlots},
      {"the first's last block reaches into the second", 4096 + 8190, 8190, 4096,
       DecipherOutcome::OverlappingSlots},
      {"the first's last block ends where the second begins", 4096 + 8192, 8180, 4096,
       DecipherOutcome::Deciphered},
      {"side by side", 4096 + 8192, 8192, 4096, DecipherOutcome::Deciphered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the template before each case, so nothing from the previous case remains in the
    // area.
    std::copy(ownPackage().bytes().begin(), ownPackage().bytes().end(), bytes_.begin());
    const auto one = pattern(c.size1, 4);
    const auto two = pattern(c.size2, 5);
    place(1, 4096, one);
    place(2, c.start2, two);
    setOptions(2, true);
    encipherRange(4096, one.size());
    encipherRange(c.start2, two.size());
    const auto before = area();

    FirmwareImages images(package_);
    const DecipherResult result = images.decipherSlots(options_);
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome == DecipherOutcome::OverlappingSlots) {
      // The later slot of the clashing pair is the one named.
      EXPECT_EQ(result.slot, 2);
      EXPECT_EQ(area(), before) << "nothing is deciphered";
    } else {
      EXPECT_TRUE(std::ranges::equal(package_.image(1), one));
      EXPECT_TRUE(std::ranges::equal(package_.image(2), two));
    }
  }
}

TEST_F(ImagePrepTest, RefusesSlotsWhoseBlocksLeaveTheImageArea) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::int64_t size;
    DecipherOutcome outcome;
  };
  const auto area = static_cast<std::int64_t>(kImageAreaSize);
  // Slot 1 at offset 0 with 4096 bytes always fits, so slot 2 decides each case. At 4095 bytes
  // before the area's end, 4090 bytes round up to 4096, one more than is left.
  const Case cases[] = {
      {"image ends at the area's end", area - 4096, 4096, DecipherOutcome::Deciphered},
      {"image fits, its last block does not", area - 4095, 4090, DecipherOutcome::OutsideImageArea},
      {"image reaches past the area", area - 16, 32, DecipherOutcome::OutsideImageArea},
      {"start past the area", area + 16, 16, DecipherOutcome::OutsideImageArea},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own package outside the fixture, so it starts from untouched template
    // bytes.
    std::vector<std::uint8_t> fresh(ownPackage().bytes().begin(), ownPackage().bytes().end());
    PackageDescriptor package = *PackageDescriptor::over(fresh);
    package.setImageStart(1, 0);
    package.setImageSize(1, 4096);
    package.setImageStart(2, static_cast<std::uint32_t>(c.start));
    package.setImageSize(2, static_cast<std::uint32_t>(c.size));
    std::string digits(package.optionDigits());
    digits[9] = '2';
    digits[28] = '1';
    package.setOptionDigits(digits);
    PackageOptions options;
    ASSERT_FALSE(options.decode(package).has_value());
    std::vector<std::uint8_t> before(package.imageArea().begin(), package.imageArea().end());

    FirmwareImages images(package);
    DecipherResult result = images.decipherSlots(options);
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome == DecipherOutcome::OutsideImageArea) {
      EXPECT_EQ(result.slot, 2);
      // Slot 1 was fine, but nothing is deciphered once a slot is refused.
      EXPECT_TRUE(std::ranges::equal(package.imageArea(), before));
    }
  }
}

TEST_F(ImagePrepTest, ImageCountBeyondTheSlotsIsRefused) {
  place(1, 0, pattern(4096, 1));
  setOptions(1, true);
  // Sets option 10, the image count, to 5, one more than kSlotCount, after decoding. decipherSlots
  // must refuse before it looks at any slot.
  options_.setValue(10, 5);
  auto before = area();
  FirmwareImages images(package_);
  EXPECT_EQ(images.decipherSlots(options_).outcome, DecipherOutcome::BadImageCount);
  EXPECT_EQ(area(), before);
}

TEST_F(ImagePrepTest, EachJobGetsACopyOfItsOwnSlot) {
  auto one = pattern(65536, 5);
  auto two = pattern(131072, 6);
  place(1, 0, one);
  place(2, 65536, two);
  package_.setNewRevision(1, "KQ27");
  package_.setNewRevision(2, "\xE9Z");  // a signed byte counts negative
  // prepareJobImage does not read the options, and with enciphering off the slots hold the
  // plaintext as placed.
  setOptions(2, false);

  FirmwareImages images(package_);
  std::optional<JobImage> first = images.prepareJobImage(0, 1);
  std::optional<JobImage> second = images.prepareJobImage(1, 2);
  ASSERT_TRUE(first && second);

  EXPECT_TRUE(std::ranges::equal(first->image, one));
  EXPECT_NE(first->image.data(), package_.image(1).data());  // a copy, not the slot
  EXPECT_EQ(first->imageSize, 65536);
  EXPECT_EQ(first->scrambleKey, 'K' + 'Q' + '2' + '7');
  EXPECT_EQ(first->scrambleTable.data(), package_.scrambleTable(1).data());
  EXPECT_FALSE(first->alternativePath);
  EXPECT_EQ(first->newRevision, "KQ27");

  EXPECT_TRUE(std::ranges::equal(second->image, two));
  // 0xE9 taken as a signed byte is -23, and the two-character revision adds only 'Z' to it.
  EXPECT_EQ(second->scrambleKey, -23 + 'Z');
  EXPECT_EQ(second->scrambleTable.data(), package_.scrambleTable(2).data());
  EXPECT_TRUE(second->alternativePath);  // the template's slot 2 kind is not "B"
  // The second preparation left slot 2, at offset 65536, as the current image.
  EXPECT_EQ(images.currentImage().offset, 65536);

  // The copies belong to the jobs: flashing one never touches the package.
  first->image[0] ^= 0xFF;
  // The flip changed only the job's buffer.
  EXPECT_EQ(package_.image(1)[0], one[0]);

  // The next update replaces job 0's copy.
  std::optional<JobImage> again = images.prepareJobImage(0, 2);
  ASSERT_TRUE(again);
  // Job 0 now holds a copy of slot 2, job 1 keeps its earlier copy, and index 2 was never
  // prepared, so it is empty.
  EXPECT_TRUE(std::ranges::equal(images.jobImage(0), two));
  EXPECT_TRUE(std::ranges::equal(images.jobImage(1), two));
  EXPECT_TRUE(images.jobImage(2).empty());
}

TEST_F(ImagePrepTest, NoJobImageForABadSlot) {
  place(1, 0, pattern(4096, 1));
  // Slot 2 starts 10 bytes before the area's end and claims 100 bytes, so it cannot fit.
  package_.setImageStart(2, static_cast<std::uint32_t>(kImageAreaSize - 10));
  package_.setImageSize(2, 100);
  FirmwareImages images(package_);
  ASSERT_TRUE(images.prepareJobImage(0, 1));
  EXPECT_FALSE(images.prepareJobImage(0, 2));
  // Slot numbers 0 and 5 fall outside 1..4 and are refused before any bounds check.
  EXPECT_FALSE(images.prepareJobImage(0, 0));
  EXPECT_FALSE(images.prepareJobImage(0, 5));
  // Nothing changed by the refusals.
  EXPECT_EQ(images.jobImage(0).size(), 4096u);
  // The current image is still slot 1 from the one successful call.
  EXPECT_EQ(images.currentImage().offset, 0);
  EXPECT_EQ(images.currentImage().image.size(), 4096u);
}

TEST(RevisionTexts, ShownRevisionAndScrambleKeyUseFourCharacters) {
  EXPECT_EQ(shownRevision("KQ27ABC"), "KQ27");
  EXPECT_EQ(shownRevision("N/A    "), "N/A ");
  EXPECT_EQ(shownRevision("KQ"), "KQ");
  EXPECT_EQ(scrambleKeyFor("KQ27ABC"), scrambleKeyFor("KQ27"));
  // Characters past the fourth are ignored by both helpers. The empty revision sums to 0, and four
  // 0x80 bytes give 4 × -128 = -512.
  EXPECT_EQ(scrambleKeyFor("KQ"), 'K' + 'Q');
  EXPECT_EQ(scrambleKeyFor(""), 0);
  EXPECT_EQ(scrambleKeyFor("\x80\x80\x80\x80"), -512);
}

}  // namespace
}  // namespace zeffra
