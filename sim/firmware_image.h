// Synthetic firmware images for the simulated drives and for tests: a given
// size, deterministic content, and the drive's INQUIRY answer inside, as a
// real image carries it. A simulated drive reads its identification from
// the image in its flash, so a drive flashed with another image reports
// that image's revision.
//
// The image convention (offsets from the start of the image):
//
//   0x0000  an 8-byte start block (a jump and the text "MTKF"), then
//           deterministic filler: pseudo-random bytes from the seed, with
//           the last 256 bytes erased (FFh), so the image has no text tail.
//   0x0100  the boot block's INQUIRY template, 36 bytes: 05h 80h 00h "2"
//           1Fh, three zero bytes, vendor (8 blanks), product "BOOT" and 12
//           blanks, revision "0100". Present unless `bootBlock` is false.
//   0x4000  the drive's INQUIRY template, 96 bytes: the standard INQUIRY
//           answer the drive gives. Bytes 0-4 are 05h (CD/DVD device),
//           80h (removable), 00h, "2" (32h) and 5Bh (91 more bytes); bytes
//           8-15 vendor, 16-31 product, 32-35 revision, 36-55 vendor
//           specific (blank-padded), 56-95 zero.
//   0x4060  when the image carries an extended revision: "XREV" and the
//           7-character extended revision with a NUL (12 bytes).
//
// The template header is the one the command-line revision scan looks for:
// five bytes 05h 80h 00h {"2","1","!"} {1Fh,5Bh,8Bh} directly before the
// position n, with the revision at n + 27, the product at n + 11 and the
// vendor at n + 3. The scan skips the boot block's template (identification
// "BOOT", revision beginning with "0") and stops at the drive's template,
// whose revision must therefore neither begin with "0" nor have characters
// 2-4 that read as a decimal number. The filler never holds either header
// form of the scan by chance: the generator breaks any it would produce.
//
// A drive reads its identification from the template at 0x4000. When that
// template is damaged it answers with the boot block's; when both are
// damaged it answers INQUIRY with a hardware error (04h/44h/00h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeffra::sim {

inline constexpr std::size_t kBootTemplateOffset = 0x0100;
inline constexpr std::size_t kInquiryTemplateOffset = 0x4000;
inline constexpr std::size_t kInquiryTemplateSize = 96;
inline constexpr std::size_t kBootTemplateSize = 36;
inline constexpr std::size_t kExtendedRevisionOffset = kInquiryTemplateOffset + kInquiryTemplateSize;
inline constexpr std::size_t kMinimumImageSize = 0x8000;
inline constexpr std::size_t kMaximumImageSize = 16u << 20;

class FirmwareError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The identification an INQUIRY template holds. Texts are exactly as in the
// answer: vendor 8, product 16, revision 4 characters, blank-padded;
// vendor specific up to 20 characters.
struct FirmwareIdentity {
  std::string vendor = "VEXO    ";
  std::string product = "DVD+-RW QX-3N4TR";
  std::string revision = "KQ26";
  std::string vendorSpecific = "2009/05/12";
  std::string extendedRevision;  // empty: the image carries none
  bool operator==(const FirmwareIdentity&) const = default;
};

struct FirmwareDescription {
  FirmwareIdentity identity;
  std::size_t size = 1u << 20;
  std::uint64_t seed = 1;
  bool bootBlock = true;
  // Printable text appended after `size` bytes (a text tail), when not empty.
  std::string textTail;
};

// Builds the image; throws FirmwareError naming the field at fault (a text
// too long or with a character outside 20h-7Eh, a size out of range, a
// revision the scan would skip).
std::vector<std::uint8_t> makeFirmwareImage(const FirmwareDescription& description);

// Writes a 96-byte INQUIRY template for `identity` at `offset` (any place:
// tests build images with several templates). Throws FirmwareError when the
// template does not fit or a text is bad.
void placeInquiryTemplate(std::span<std::uint8_t> image, std::size_t offset, const FirmwareIdentity& identity,
                          std::uint8_t responseFormat = '2');

// What a drive holding `image` reports: its INQUIRY answer (96 bytes) from
// the template at 0x4000, else the boot block's (36 bytes, padded with
// zeros to 96), else nothing. The extended revision comes from 0x4060.
struct DriveIdentity {
  std::vector<std::uint8_t> inquiry;  // 96 bytes
  FirmwareIdentity identity;
  bool fromBootBlock = false;
};
std::optional<DriveIdentity> readDriveIdentity(std::span<const std::uint8_t> image);

// Pads or checks a text for an INQUIRY field; throws FirmwareError naming
// `field` when it is longer than `width` or not printable.
std::string fieldText(const std::string& text, std::size_t width, const std::string& field);

}  // namespace zeffra::sim
