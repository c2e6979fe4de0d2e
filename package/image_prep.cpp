/*
 * Derives the AES-128 image key from the package's key table, deciphers the enciphered image slots
 * in place once per object, and gives each update job a private copy of a slot's image.
 * FirmwareImages works through a PackageDescriptor held by value, and its writes reach the bytes
 * the caller's descriptor reads, as the tests check. decipherSlots checks every slot before it
 * changes a byte and then sets deciphered_, so later calls do nothing. Both decipherSlots and
 * prepareJobImage call setCurrentImage, which moves the shared current image from slot to slot.
 */
#include "package/image_prep.h"

#include <algorithm>
#include <utility>

#include "crypto/image_decryptor.h"
#include "crypto/secure_wipe.h"
#include "package/options.h"

namespace zeffra {
namespace {

// The key rule: where the start byte sits in the key table, and the odd
// stride between the picked bytes. An odd stride visits 16 different places
// of the 256-byte table whatever the start.
constexpr std::size_t kKeyStartPosition = 0xC3;
constexpr std::size_t kKeyStride = 0x65;
static_assert(kKeyStride % 2 == 1);
static_assert(kKeyStartPosition < layout::kKeyTableSize);

constexpr auto kImageArea = static_cast<std::int64_t>(layout::kImageAreaSize);

bool validSlot(int s) { return s >= 1 && s <= layout::kSlotCount; }

// True when the slot's whole 16-byte blocks lie inside the image area.
bool blocksFit(const PackageDescriptor& package, int s) {
  std::int64_t start = package.imageStart(s);
  std::int64_t size = package.imageSize(s);
  // Bounding start and size first keeps cipheredLength from overflowing, and comparing with the
  // room left avoids adding start to the length. Example: a start 4095 bytes before the area's end
  // with size 4090 rounds up to 4096 and is refused.
  if (start < 0 || size < 0 || start > kImageArea || size > kImageArea) return false;
  return cipheredLength(size) <= kImageArea - start;
}

}  // namespace

ImageKey::ImageKey(std::span<const std::uint8_t, layout::kKeyTableSize> keyTable) {
  // The start is the value of a key-table byte, 0..255, not a fixed position; the modulo wraps
  // each pick back into the table.
  std::size_t start = keyTable[kKeyStartPosition];
  for (std::size_t i = 0; i < kImageKeySize; ++i) {
    bytes_[i] = keyTable[(start + i * kKeyStride) % layout::kKeyTableSize];
  }
}

ImageKey::~ImageKey() { secureWipe(bytes_.data(), bytes_.size()); }

ImageKey buildImageKey(const PackageDescriptor& package) { return ImageKey(package.keyTable()); }

std::int32_t scrambleKeyFor(std::string_view newRevision) {
  std::int32_t sum = 0;
  // substr clamps to the text, so shorter revisions sum fewer characters; the int8_t cast makes a
  // byte such as 0xE9 count as -23.
  for (char c : newRevision.substr(0, 4)) sum += static_cast<std::int8_t>(c);
  return sum;
}

std::string_view shownRevision(std::string_view newRevision) { return newRevision.substr(0, 4); }

FirmwareImages::FirmwareImages(PackageDescriptor package) : package_(package) {
  current_.image = package_.imageArea().first(0);
  current_.offset = 0;
}

bool FirmwareImages::setCurrentImage(int s) {
  if (!package_.imageFits(s)) return false;
  current_.image = package_.image(s);
  current_.offset = package_.imageStart(s);
  return true;
}

DecipherResult FirmwareImages::decipherSlots(const PackageOptions& options) {
  if (deciphered_ || !options.isSet(29) || options.imageFromFile) return {};
  // A count of zero or less skips every loop below and still reports Deciphered.
  int count = options.imageCount();
  if (count > layout::kSlotCount) return {DecipherOutcome::BadImageCount, 0};
  for (int s = 1; s <= count; ++s) {
    if (!blocksFit(package_, s)) return {DecipherOutcome::OutsideImageArea, s};
  }
  // Deciphering is not idempotent: a byte two slots' blocks share would be
  // deciphered twice.
  const auto blocksOf = [&](int s) {
    const std::int64_t start = package_.imageStart(s);
    return std::pair{start, start + cipheredLength(package_.imageSize(s))};
  };
  // Blocks are half-open ranges, and two clash when each starts before the other ends. Slot 1 at
  // 4096 with size 8190 ends at 12288, so a slot 2 at 12286 is refused and one at 12288 is
  // accepted.
  for (int s = 2; s <= count; ++s) {
    const auto [start, end] = blocksOf(s);
    for (int earlier = 1; earlier < s; ++earlier) {
      const auto [otherStart, otherEnd] = blocksOf(earlier);
      if (start < otherEnd && otherStart < end) return {DecipherOutcome::OverlappingSlots, s};
    }
  }

  ImageKey key = buildImageKey(package_);
  for (int s = 1; s <= count; ++s) {
    setCurrentImage(s);
    auto start = static_cast<std::size_t>(package_.imageStart(s));
    auto size = static_cast<std::size_t>(package_.imageSize(s));
    // The span covers whole blocks, so up to 15 bytes past the image's end are deciphered with it.
    std::span<std::uint8_t> blocks = std::span<std::uint8_t>(package_.imageArea())
                                         .subspan(start, static_cast<std::size_t>(
                                                             cipheredLength(package_.imageSize(s))));
    ImageDecryptor decryptor;
    decryptor.DecryptInPlace(blocks, key.bytes(), size);
  }
  deciphered_ = true;
  return {DecipherOutcome::Deciphered, 0};
}

std::optional<JobImage> FirmwareImages::prepareJobImage(std::size_t j, int s) {
  if (!validSlot(s) || !setCurrentImage(s)) return std::nullopt;
  if (jobImages_.size() <= j) jobImages_.resize(j + 1);
  std::span<const std::uint8_t> source = package_.image(s);
  // A fresh allocation: the earlier copy is freed, not reused.
  jobImages_[j] = std::vector<std::uint8_t>(source.begin(), source.end());

  JobImage job{.image = jobImages_[j],
               .scrambleTable = package_.scrambleTable(s),
               .scrambleKey = scrambleKeyFor(package_.newRevision(s)),
               .imageSize = package_.imageSize(s),
               .alternativePath = package_.alternativePath(s),
               .newRevision = package_.newRevision(s)};
  return job;
}

std::span<const std::uint8_t> FirmwareImages::jobImage(std::size_t j) const {
  if (j >= jobImages_.size()) return {};
  return jobImages_[j];
}

}  // namespace zeffra
