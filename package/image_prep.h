// Firmware image preparation: the image key, the start-up deciphering of the
// package's image slots, and the private copy of a slot's image that each job
// of an update hands to its flash worker.
//
// The images lie in the package's image area (package/descriptor.h). When
// option 29 is set they are stored enciphered with AES-128, block by block; the
// key is picked out of the package's key table at run time and is never kept
// whole anywhere. The packaging tool (tools/) builds its key with the same
// ImageKey, so the rule lives here only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "package/descriptor.h"
#include "package/layout.h"

namespace zeffra {

class PackageOptions;

inline constexpr std::size_t kImageKeySize = 16;
// The images are enciphered in 16-byte blocks.
inline constexpr std::int64_t kCipherBlockSize = 16;

// The AES-128 image key. Key byte i is the key-table byte at
// (start + i * stride) mod 256, where start is itself a key-table byte at a
// fixed position and stride a fixed odd number. The object wipes the key when
// it goes away and cannot be copied.
class ImageKey {
 public:
  explicit ImageKey(std::span<const std::uint8_t, layout::kKeyTableSize> keyTable);
  ~ImageKey();
  ImageKey(const ImageKey&) = delete;
  ImageKey& operator=(const ImageKey&) = delete;

  std::span<const std::uint8_t, kImageKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kImageKeySize> bytes_{};
};

// Builds the image key from the package's key table.
ImageKey buildImageKey(const PackageDescriptor& package);

// Bytes that deciphering an image of size bytes touches: the size rounded up to
// whole 16-byte blocks.
constexpr std::int64_t cipheredLength(std::int64_t size) {
  return (size + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
}

// The de-scrambling key byte of a slot: the sum of the first four characters
// of its new revision (fewer when the text is shorter), each taken as a signed
// byte.
std::int32_t scrambleKeyFor(std::string_view newRevision);

// The new revision as it is shown to the user: its first four characters.
std::string_view shownRevision(std::string_view newRevision);

// The image being handled: the slot that the deciphering loop or the last job
// took, as its place in the image area (offset) and its bytes there.
struct CurrentImage {
  std::span<std::uint8_t> image;  // address and size
  std::int64_t offset = 0;        // from the start of the image area
};

// What a job hands to its flash worker.
struct JobImage {
  std::span<std::uint8_t> image;  // the job's private copy
  std::span<const std::uint8_t, layout::kScrambleTableSize> scrambleTable;
  std::int32_t scrambleKey = 0;
  std::int64_t imageSize = 0;
  bool alternativePath = false;
  std::string_view newRevision;  // inside the package block
};

enum class DecipherOutcome {
  NothingToDo,     // option 29 clear, image loaded from a file, or already done
  Deciphered,      // every used slot deciphered in place
  BadImageCount,   // the image count names more slots than the package has
  OutsideImageArea,  // a slot's 16-byte blocks would reach outside the image area
  OverlappingSlots,  // two slots' 16-byte blocks share bytes
};

struct DecipherResult {
  DecipherOutcome outcome = DecipherOutcome::NothingToDo;
  int slot = 0;  // the refused slot for OutsideImageArea and OverlappingSlots
};

// The package's images as the updater prepares them. Owned by the main
// window; it keeps the current image and the job copies.
class FirmwareImages {
 public:
  // The current image starts as (start of the image area, size 0, offset 0).
  explicit FirmwareImages(PackageDescriptor package);

  // Start-up deciphering: only when option 29 is set and no image was loaded
  // from a file, and once per object. For each slot 1..image count in order:
  // the current image becomes the slot, and ceil(size / 16) blocks from its
  // start are deciphered in place with a fresh ImageDecryptor, so a size that
  // is not a multiple of 16 deciphers up to 15 bytes past the image. Before
  // anything is changed every slot is checked: its blocks must lie inside the
  // image area, and no two slots' blocks may share a byte (slots at one
  // offset, or a last block that reaches into the next slot, would be
  // deciphered twice and garbled); otherwise nothing is deciphered and the
  // slot is named (for an overlap the later of the two).
  DecipherResult decipherSlots(const PackageOptions& options);

  // Makes job j's image a fresh copy of slot s (replacing and freeing the
  // job's earlier copy) and the current image slot s. None, with nothing
  // changed, when s is not 1..4 or the slot's image does not lie inside the
  // image area. The copy stays valid until job j is prepared again.
  std::optional<JobImage> prepareJobImage(std::size_t j, int s);

  // The current image becomes slot s; false (unchanged) when its image does
  // not lie inside the image area.
  bool setCurrentImage(int s);
  const CurrentImage& currentImage() const { return current_; }

  // Job j's copy; empty when job j has none.
  std::span<const std::uint8_t> jobImage(std::size_t j) const;

  // True once decipherSlots has deciphered the image area.
  bool deciphered() const { return deciphered_; }

 private:
  PackageDescriptor package_;
  CurrentImage current_;
  std::vector<std::vector<std::uint8_t>> jobImages_;
  bool deciphered_ = false;
};

}  // namespace zeffra
