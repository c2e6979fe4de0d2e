/*
 * Builds deterministic synthetic firmware images and reads a drive's identification back out of
 * them. makeFirmwareImage checks every identity text through fieldText, fills the image with
 * seeded bytes from Filler, and writes the start block and erased end. It then places the boot and
 * drive INQUIRY templates and the optional extended revision. Only after that does it break any
 * scan header left in the filler and append the text tail. The break pass must run after the
 * templates are placed, because it spares only the two template start offsets. readDriveIdentity
 * reads the drive template first and falls back to the boot template.
 */
#include "sim/firmware_image.h"

#include <algorithm>
#include <cstring>

namespace zeffra::sim {
namespace {

// splitmix64: small, fast and the same everywhere.
class Filler {
 public:
  explicit Filler(std::uint64_t seed) : state_(seed) {}
  // Each 64-bit word is handed out low byte first, and a new word is drawn every 8 bytes, so one
  // seed always yields the same byte sequence.
  std::uint8_t next() {
    if (left_ == 0) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    const auto b = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --left_;
    return b;
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// Needs five readable bytes at p; this is the scan's first header form, the one every template
// starts with.
bool isHeaderA(const std::uint8_t* p) {
  return p[0] == 0x05 && p[1] == 0x80 && p[2] == 0x00 && (p[3] == '2' || p[3] == '1' || p[3] == '!') &&
         (p[4] == 0x1F || p[4] == 0x5B || p[4] == 0x8B);
}

// The scan's second header form. A template never matches it, because a template's byte 4 is 1Fh
// or 5Bh, never "3".
bool isHeaderB(const std::uint8_t* p) { return p[0] == 0x80 && p[1] == 0x00 && p[2] == '2' && p[3] == '3'; }

std::string text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// An empty string is not a number.
bool decimalNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trims blanks only. An all-blank string gives "", and "  AB " gives "AB".
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Does no bounds check; each caller keeps offset plus length inside the image.
void put(std::span<std::uint8_t> image, std::size_t offset, const std::string& s) {
  std::memcpy(image.data() + offset, s.data(), s.size());
}

// Zeroes 36 bytes, then writes the header, blank vendor, "BOOT" product and "0100" revision. The
// scan skips it both for the leading "0" and for "BOOT". The minimum image size of 0x8000 always
// leaves room for it.
void placeBootTemplate(std::span<std::uint8_t> image) {
  std::uint8_t* t = image.data() + kBootTemplateOffset;
  std::fill(t, t + kBootTemplateSize, std::uint8_t{0});
  const std::uint8_t header[] = {0x05, 0x80, 0x00, '2', 0x1F};
  std::memcpy(t, header, sizeof header);
  put(image, kBootTemplateOffset + 8, "        ");
  put(image, kBootTemplateOffset + 16, "BOOT            ");
  put(image, kBootTemplateOffset + 32, "0100");
}

}  // namespace

// Length is checked before content, and the result is blank-padded to `width`, so "KQ2" at width 4
// becomes "KQ2 " and "" becomes four blanks.
std::string fieldText(const std::string& value, std::size_t width, const std::string& field) {
  if (value.size() > width) {
    throw FirmwareError("firmware: " + field + " \"" + value + "\" is longer than " + std::to_string(width) +
                        " characters");
  }
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      throw FirmwareError("firmware: " + field + " must hold printable ASCII characters only");
    }
  }
  return value + std::string(width - value.size(), ' ');
}

void placeInquiryTemplate(std::span<std::uint8_t> image, std::size_t offset, const FirmwareIdentity& identity,
                          std::uint8_t responseFormat) {
  // The bound is written as a subtraction so that a huge offset cannot overflow offset + size.
  if (offset > image.size() || image.size() - offset < kInquiryTemplateSize) {
    throw FirmwareError("firmware: an INQUIRY template at " + std::to_string(offset) + " does not fit the image");
  }
  // All four texts are checked before any byte is written, so a bad text leaves the image
  // untouched.
  const auto vendor = fieldText(identity.vendor, 8, "vendor");
  const auto product = fieldText(identity.product, 16, "product");
  const auto revision = fieldText(identity.revision, 4, "revision");
  const auto specific = fieldText(identity.vendorSpecific, 20, "vendorSpecific");
  std::uint8_t* t = image.data() + offset;
  // The zero fill supplies bytes 5-7 and 56-95.
  std::fill(t, t + kInquiryTemplateSize, std::uint8_t{0});
  const std::uint8_t header[] = {0x05, 0x80, 0x00, responseFormat, 0x5B};
  std::memcpy(t, header, sizeof header);
  put(image, offset + 8, vendor);
  put(image, offset + 16, product);
  put(image, offset + 32, revision);
  put(image, offset + 36, specific);
}

std::vector<std::uint8_t> makeFirmwareImage(const FirmwareDescription& d) {
  if (d.size < kMinimumImageSize || d.size > kMaximumImageSize) {
    throw FirmwareError("firmware: size must be from " + std::to_string(kMinimumImageSize) + " to " +
                        std::to_string(kMaximumImageSize) + " bytes");
  }
  const auto& id = d.identity;
  const auto revision = fieldText(id.revision, 4, "revision");
  // The check runs on the padded revision, and substr(1) is characters 2-4. "A123" leaves "123"
  // and is rejected, while "1.02" leaves ".02" and passes.
  if (revision[0] == '0' || decimalNumber(revision.substr(1))) {
    throw FirmwareError("firmware: revision \"" + id.revision +
                        "\" would be skipped by the revision scan (it begins with \"0\" or ends in three digits)");
  }
  // Product comes before vendor, the order the scan uses. Vendor "" with product "BOOT" trims to
  // "BOOT".
  if (trimmed(fieldText(id.product, 16, "product") + fieldText(id.vendor, 8, "vendor")) == "BOOT") {
    throw FirmwareError("firmware: the identification \"BOOT\" is the boot block's");
  }
  // These two calls only validate. With width equal to its own size, the tail is checked for
  // printable characters alone.
  fieldText(id.extendedRevision, 7, "extendedRevision");
  fieldText(d.textTail, d.textTail.size(), "textTail");

  std::vector<std::uint8_t> image(d.size);
  Filler filler(d.seed ^ 0x5A45464652414D4Bull);
  for (auto& b : image) b = filler.next();
  const std::uint8_t start[] = {0x02, 0x00, 0x40, 0x00, 'M', 'T', 'K', 'F'};
  std::memcpy(image.data(), start, sizeof start);
  // The last 256 bytes are erased. Templates are written afterwards, over the filler.
  std::fill(image.end() - 256, image.end(), std::uint8_t{0xFF});

  if (d.bootBlock) placeBootTemplate(image);
  placeInquiryTemplate(image, kInquiryTemplateOffset, id);
  // The 12 bytes at 0x4060 directly follow the 96-byte drive template. A text of at most 7
  // characters in the 8 zeroed bytes always leaves a NUL after it.
  if (!id.extendedRevision.empty()) {
    put(image, kExtendedRevisionOffset, "XREV");
    std::fill(image.begin() + kExtendedRevisionOffset + 4, image.begin() + kExtendedRevisionOffset + 12,
              std::uint8_t{0});
    put(image, kExtendedRevisionOffset + 4, id.extendedRevision);
  }

  // Break every header the scan could find in the filler. Both forms need
  // 80h at a known place, which in a template is only its own byte 1; a
  // match elsewhere has its 80h in the filler, and 81h appears in neither.
  for (std::size_t n = 0; n + 5 <= image.size(); ++n) {
    // Only the two template starts are spared, so a form-A header anywhere else gets its 80h
    // turned into 81h.
    const bool templateStart = n == kInquiryTemplateOffset || (d.bootBlock && n == kBootTemplateOffset);
    if (!templateStart && isHeaderA(&image[n])) image[n + 1] = 0x81;
    // Form B is broken at its own 80h byte. It needs no exemption, since no template matches it.
    if (isHeaderB(&image[n])) image[n] = 0x81;
  }

  // The tail is appended after the pass, so it is never rewritten. Being printable, it holds
  // neither 05h nor 80h, and the erased bytes before it keep any header from spanning the join.
  image.insert(image.end(), d.textTail.begin(), d.textTail.end());
  return image;
}

std::optional<DriveIdentity> readDriveIdentity(std::span<const std::uint8_t> image) {
  auto read = [&](std::size_t offset, bool boot) -> std::optional<DriveIdentity> {
    // The bound uses 96 bytes even for the boot template. Any header form A is accepted, whatever
    // its response-format byte.
    if (image.size() < offset + kInquiryTemplateSize || !isHeaderA(&image[offset])) return std::nullopt;
    DriveIdentity out;
    out.fromBootBlock = boot;
    // Byte 4 picks the length to copy. For the boot template, 1Fh copies 36 bytes, which the
    // resize pads with 60 zeros, and byte 4 is then rewritten to 91.
    const std::size_t length = image[offset + 4] == 0x1F ? kBootTemplateSize : kInquiryTemplateSize;
    out.inquiry.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
                       image.begin() + static_cast<std::ptrdiff_t>(offset + length));
    out.inquiry.resize(kInquiryTemplateSize, 0);
    out.inquiry[4] = static_cast<std::uint8_t>(kInquiryTemplateSize - 5);
    const std::uint8_t* t = out.inquiry.data();
    // Texts come from the padded copy, so a boot answer's vendor-specific field is 20 zero bytes.
    out.identity.vendor = text(t + 8, 8);
    out.identity.product = text(t + 16, 16);
    out.identity.revision = text(t + 32, 4);
    out.identity.vendorSpecific = text(t + 36, 20);
    // Only the drive template takes the extended revision, and only when "XREV" is present. strlen
    // cuts the 7 bytes at the first NUL.
    if (!boot && image.size() >= kExtendedRevisionOffset + 12 && text(&image[kExtendedRevisionOffset], 4) == "XREV") {
      std::string ext = text(&image[kExtendedRevisionOffset + 4], 7);
      ext.resize(std::strlen(ext.c_str()));
      out.identity.extendedRevision = ext;
    }
    return out;
  };
  // The boot template is consulted only when the drive template is absent or damaged.
  if (auto main = read(kInquiryTemplateOffset, false)) return main;
  return read(kBootTemplateOffset, true);
}

}  // namespace zeffra::sim
