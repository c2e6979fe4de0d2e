/*
 * PackageDescriptor is a non-owning view over a package block of exactly kPackageSize bytes, and
 * every accessor reads or writes a field at a layout offset. Numbers are stored as decimal text:
 * readDecimal reads them leniently, and writeNumber stores ten zero-padded digits and a NUL. Texts
 * are NUL-padded and converted to UTF-8 only when read, in the code page the first option digit
 * selects. Slot numbers run from 1 to kSlotCount. For a bad slot, getters give 0, empty or NUL,
 * setters do nothing, and row() throws. Image and helper spans are bounds-checked against their
 * areas before they are handed out.
 */
#include "package/descriptor.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "package/block.h"

namespace zeffra {
namespace {

using namespace layout;

// "#FLS" marks a placeholder row and keeps a row out of the extended mode.
constexpr std::string_view kPlaceholderMark = "#FLS";

// Slots are numbered from 1; slot 0 is invalid.
bool validSlot(int s) { return s >= 1 && s <= kSlotCount; }

int helperIndex(HelperSlot slot) { return slot.index(); }

// Space, tab, newline, vertical tab, form feed and carriage return, as isspace treats them in the
// C locale.
bool isSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// ---- MatchRow ----------------------------------------------------------------

bool MatchRow::isPlaceholder() const {
  // All four fields must start with '#', and the low revision with "#FLS"; a row with only some of
  // them is not a placeholder.
  return text(revisionLow).starts_with(kPlaceholderMark) && text(vendor).starts_with('#') &&
         text(revisionHigh).starts_with('#') && text(product).starts_with('#');
}

// For example, first 2 and second 5 give "#FLSH25", cut to leave the field's last byte for the
// NUL. The other three fields become "#".
void MatchRow::makePlaceholder(int first, int second) {
  std::string low = "#FLSH" + std::to_string(first) + std::to_string(second);
  fill(revisionLow, std::string_view(low).substr(0, sizeof revisionLow - 1));
  fill(revisionHigh, "#");
  fill(vendor, "#");
  fill(product, "#");
}

// ---- Free helpers ----------------------------------------------------------------

std::int64_t readDecimal(std::span<const std::uint8_t> field) {
  // Skips leading whitespace, takes one optional sign, then reads digits up to the first non-digit
  // or the end of the field. " 0000001000" gives 1000. An empty field, or one that starts with a
  // letter, gives 0.
  std::size_t i = 0;
  while (i < field.size() && isSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    int digit = field[i] - '0';
    // This is value·10 + digit > kMax rearranged so that the test itself cannot overflow. Once
    // saturated, the value stays at the maximum, and a '-' sign gives its negation.
    if (value > (kMax - digit) / 10) {
      value = kMax;  // saturate; keep consuming digits
      continue;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string_view trimText(std::string_view text) {
  // Every byte up to 0x20 counts as blank, so NULs and control characters are trimmed as well as
  // spaces.
  auto blankish = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blankish(text.front())) text.remove_prefix(1);
  while (!text.empty() && blankish(text.back())) text.remove_suffix(1);
  return text;
}

PackageDescriptor ownPackage() { return PackageDescriptor(detail::ownPackageBlock()); }

const std::uint8_t* packageBlockAddress() { return detail::ownPackageBlock().data(); }

// ---- PackageDescriptor ---------------------------------------------------------

PackageDescriptor::PackageDescriptor(std::span<std::uint8_t, kPackageSize> bytes) : bytes_(bytes) {}

// A longer span is accepted, but only its first kPackageSize bytes are used; a shorter one gives
// none.
std::optional<PackageDescriptor> PackageDescriptor::over(std::span<std::uint8_t> bytes) {
  if (bytes.size() < kPackageSize) return std::nullopt;
  return PackageDescriptor(bytes.first<kPackageSize>());
}

// Stops at the first NUL. A field filled to its full width has no NUL and yields all `width`
// bytes, never more.
std::string_view PackageDescriptor::rawText(std::size_t offset, std::size_t width) const {
  const char* begin = reinterpret_cast<const char*>(bytes_.data() + offset);
  std::size_t n = 0;
  while (n < width && begin[n] != '\0') ++n;
  return {begin, n};
}

std::int64_t PackageDescriptor::number(std::size_t offset, std::size_t width) const {
  return readDecimal(std::span<const std::uint8_t>(bytes_).subspan(offset, width));
}

// 1000 is written as "0000001000" followed by a NUL, so kNumberDigits + 1 bytes change. The widest
// uint32, 4294967295, still has ten digits.
void PackageDescriptor::writeNumber(std::size_t offset, std::uint32_t value) {
  char digits[kNumberDigits + 1];
  std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(value));
  std::copy_n(digits, kNumberDigits, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  bytes_[offset + kNumberDigits] = 0;
}

// The text is cut to width − 1 bytes and the rest of the field is zeroed, so a NUL always ends it.
// `width` must be at least 1.
void PackageDescriptor::writeText(std::size_t offset, std::size_t width, std::string_view text) {
  // Leave room for the NUL.
  std::size_t n = std::min(text.size(), width - 1);
  for (std::size_t i = 0; i < width; ++i) {
    bytes_[offset + i] = i < n ? static_cast<std::uint8_t>(text[i]) : 0;
  }
}

// Option position 1, the first option digit, is the language. A byte that is not a digit, NUL
// included, selects Windows-1252.
CodePage PackageDescriptor::codePage() const {
  std::uint8_t language = bytes_[kOptionDigits];
  if (language >= '0' && language <= '9') return codePageForLanguage(language - '0');
  return CodePage::Windows1252;
}

std::string PackageDescriptor::programVersion() const {
  return toUtf8(rawText(kProgramVersion, kProgramVersionSize), codePage());
}

std::string PackageDescriptor::windowTitle() const {
  return toUtf8(rawText(kWindowTitle, kWindowTitleSize), codePage());
}

std::string PackageDescriptor::modelText() const {
  return toUtf8(rawText(kModelText, kModelTextSize), codePage());
}

// Title and version joined with no space, for example "Title(1.00)".
std::string PackageDescriptor::windowCaption() const {
  return windowTitle() + "(" + programVersion() + ")";
}

// '*' means on; setTagFlag writes ']' for off. Any other byte also reads as off.
bool PackageDescriptor::tagFlag() const { return bytes_[kPackageTag + kTagFlag] == '*'; }

std::int64_t PackageDescriptor::flashBlockSize() const {
  return number(kBlockSizeValue, kBlockSizeValueSize);
}

std::int64_t PackageDescriptor::trayCycles() const {
  return number(kTrayCyclesValue, kTrayCyclesValueSize);
}

// Rows are numbered from 1 in both dimensions. An out-of-range pair throws rather than pointing
// outside the block.
MatchRow& PackageDescriptor::row(int s, int r) {
  if (!validSlot(s) || r < 1 || r > kRowsPerSlot) throw std::out_of_range("match row number");
  return *reinterpret_cast<MatchRow*>(bytes_.data() + matchRow(s, r));
}

const MatchRow& PackageDescriptor::row(int s, int r) const {
  if (!validSlot(s) || r < 1 || r > kRowsPerSlot) throw std::out_of_range("match row number");
  return *reinterpret_cast<const MatchRow*>(bytes_.data() + matchRow(s, r));
}

// True as soon as any row's low revision, trimmed, is longer than 4 characters and does not
// contain "#FLS". "1.02A" has 5 characters and turns the mode on, while "#FLSH12" never does.
bool PackageDescriptor::extendedRevisionMode() const {
  for (int s = 1; s <= kSlotCount; ++s) {
    for (int r = 1; r <= kRowsPerSlot; ++r) {
      // Byte 7 is forced to NUL at start-up: at most 7 characters count.
      std::string_view low = rawText(matchRow(s, r) + kRowRevisionLow, kRowRevisionLowSize - 1);
      if (trimText(low).size() > 4 && low.find(kPlaceholderMark) == std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

// Puts a NUL in the last byte of both revision fields of every row. This is the start-up step that
// the revision scan's 7-character limit relies on.
void PackageDescriptor::normaliseRows() {
  for (int s = 1; s <= kSlotCount; ++s) {
    for (int r = 1; r <= kRowsPerSlot; ++r) {
      MatchRow& match = row(s, r);
      match.revisionLow[kRowRevisionLowSize - 1] = '\0';
      match.revisionHigh[kRowRevisionHighSize - 1] = '\0';
    }
  }
}

std::int8_t PackageDescriptor::editionCode() const {
  return static_cast<std::int8_t>(bytes_[kEditionCode]);
}

std::string_view PackageDescriptor::optionDigits() const {
  return rawText(kOptionDigits, kOptionDigitCount);
}

std::uint8_t PackageDescriptor::packageFlags() const { return bytes_[kPackageFlags]; }

// Both image getters give 0 for a bad slot, and a stored value that is not a number also reads as
// 0.
std::int64_t PackageDescriptor::imageStart(int s) const {
  return validSlot(s) ? number(imageStartValue(s), kNumberValueSize) : 0;
}

std::int64_t PackageDescriptor::imageSize(int s) const {
  return validSlot(s) ? number(imageSizeValue(s), kNumberValueSize) : 0;
}

char PackageDescriptor::slotKind(int s, int character) const {
  if (!validSlot(s) || character < 1 || character > static_cast<int>(kNumberKeySize)) return '\0';
  return static_cast<char>(bytes_[slotKindChar(s, character)]);
}

// Any kind character other than 'B' in position 10 selects the alternative path; a bad slot never
// does.
bool PackageDescriptor::alternativePath(int s) const {
  return validSlot(s) && slotKind(s, 10) != 'B';
}

std::string_view PackageDescriptor::newRevision(int s) const {
  if (!validSlot(s)) return {};
  return rawText(newRevisionValue(s), kNewRevisionValueSize);
}

std::span<const std::uint8_t, kScrambleTableSize> PackageDescriptor::scrambleTable(int s) const {
  // An out-of-range slot gets slot 1's table rather than memory outside the block.
  return std::span<const std::uint8_t>(bytes_)
      .subspan(layout::scrambleTable(validSlot(s) ? s : 1))
      .first<kScrambleTableSize>();
}

// The writable table falls back to slot 1 in the same way as the read-only one.
std::span<std::uint8_t, kScrambleTableSize> PackageDescriptor::scrambleTable(int s) {
  return std::span<std::uint8_t>(bytes_)
      .subspan(layout::scrambleTable(validSlot(s) ? s : 1))
      .first<kScrambleTableSize>();
}

std::span<const std::uint8_t, kImageAreaSize> PackageDescriptor::imageArea() const {
  return std::span<const std::uint8_t>(bytes_).subspan(kImageArea).first<kImageAreaSize>();
}

std::span<std::uint8_t, kImageAreaSize> PackageDescriptor::imageArea() {
  return std::span<std::uint8_t>(bytes_).subspan(kImageArea).first<kImageAreaSize>();
}

// Compares size with area − start rather than start + size with the area, so saturated values from
// readDecimal cannot overflow. Negative values fail the test. A start equal to the area size with
// a size of 0 fits, as an empty span at the end.
bool PackageDescriptor::imageFits(int s) const {
  if (!validSlot(s)) return false;
  std::int64_t start = imageStart(s);
  std::int64_t size = imageSize(s);
  constexpr auto kArea = static_cast<std::int64_t>(kImageAreaSize);
  return start >= 0 && size >= 0 && start <= kArea && size <= kArea - start;
}

// A slot that does not fit gives an empty span, the same as a slot of size 0.
std::span<const std::uint8_t> PackageDescriptor::image(int s) const {
  if (!imageFits(s)) return {};
  return std::span<const std::uint8_t>(imageArea()).subspan(
      static_cast<std::size_t>(imageStart(s)), static_cast<std::size_t>(imageSize(s)));
}

std::span<std::uint8_t> PackageDescriptor::image(int s) {
  if (!imageFits(s)) return {};
  return std::span<std::uint8_t>(imageArea()).subspan(static_cast<std::size_t>(imageStart(s)),
                                                      static_cast<std::size_t>(imageSize(s)));
}

// Every slot from 1 to imageCount must fit and be non-empty. A count outside 1 to kSlotCount is
// false.
bool PackageDescriptor::carriesFirmware(int imageCount) const {
  if (imageCount < 1 || imageCount > kSlotCount) return false;
  for (int s = 1; s <= imageCount; ++s) {
    if (!imageFits(s) || imageSize(s) == 0) return false;
  }
  return true;
}

std::span<const std::uint8_t> PackageDescriptor::helperSlot(HelperSlot slot) const {
  int i = helperIndex(slot);
  return std::span<const std::uint8_t>(bytes_).subspan(layout::helperSlot(i), helperSlotSize(i));
}

std::span<std::uint8_t> PackageDescriptor::helperSlot(HelperSlot slot) {
  int i = helperIndex(slot);
  return std::span<std::uint8_t>(bytes_).subspan(layout::helperSlot(i), helperSlotSize(i));
}

std::int64_t PackageDescriptor::helperSize(HelperSlot slot) const {
  return number(sizeValue(helperIndex(slot)), kNumberValueSize);
}

// None when the stored size is negative or larger than the slot. A size of 0 gives an empty
// program, which callers must check for themselves.
std::optional<std::span<const std::uint8_t>> PackageDescriptor::helperProgram(
    HelperSlot slot) const {
  std::int64_t size = helperSize(slot);
  std::span<const std::uint8_t> area = helperSlot(slot);
  if (size < 0 || size > static_cast<std::int64_t>(area.size())) return std::nullopt;
  return area.first(static_cast<std::size_t>(size));
}

// Helper indices below kNativeHelperCount are the boot slots. An unusable program is passed on as
// an empty span rather than left out.
BootSlots PackageDescriptor::bootSlots() const {
  BootSlots slots;
  for (int k = 0; k < kNativeHelperCount; ++k) {
    const auto slot = static_cast<BootSlot>(k);
    slots[slot] = helperProgram(slot).value_or(std::span<const std::uint8_t>());
  }
  return slots;
}

std::span<const std::uint8_t, kKeyTableSize> PackageDescriptor::keyTable() const {
  return std::span<const std::uint8_t>(bytes_).subspan(kKeyTable).first<kKeyTableSize>();
}

std::span<std::uint8_t, kKeyTableSize> PackageDescriptor::keyTable() {
  return std::span<std::uint8_t>(bytes_).subspan(kKeyTable).first<kKeyTableSize>();
}

// Bytes of the area beyond the new image keep their old contents; only slot 1's start and size are
// rewritten.
bool PackageDescriptor::replaceImage(std::span<const std::uint8_t> image) {
  if (image.size() > kImageAreaSize) return false;
  std::copy(image.begin(), image.end(), imageArea().begin());
  // Slot 1 describes the bytes loaded, wherever the package had put its
  // own image.
  setImageStart(1, 0);
  setImageSize(1, static_cast<std::uint32_t>(image.size()));
  return true;
}

void PackageDescriptor::setImageStart(int s, std::uint32_t offset) {
  if (validSlot(s)) writeNumber(imageStartValue(s), offset);
}

void PackageDescriptor::setImageSize(int s, std::uint32_t size) {
  if (validSlot(s)) writeNumber(imageSizeValue(s), size);
}

void PackageDescriptor::setHelperSize(HelperSlot slot, std::uint32_t size) {
  writeNumber(sizeValue(helperIndex(slot)), size);
}

// Copies at most kNewRevisionValueSize bytes, with no NUL and no clearing, so a shorter text
// leaves the old tail in place. setNewRevision, by contrast, pads the field with NULs.
void PackageDescriptor::overwriteNewRevision(int s, std::string_view text) {
  if (!validSlot(s)) return;
  std::size_t n = std::min(text.size(), kNewRevisionValueSize);
  std::copy_n(text.begin(), n, bytes_.begin() + static_cast<std::ptrdiff_t>(newRevisionValue(s)));
}

// The width is one more than the value's size, so a full-length revision is still followed by a
// NUL.
void PackageDescriptor::setNewRevision(int s, std::string_view text) {
  if (validSlot(s)) writeText(newRevisionValue(s), kNewRevisionValueSize + 1, text);
}

void PackageDescriptor::setProgramVersion(std::string_view raw) {
  writeText(kProgramVersion, kProgramVersionSize, raw);
}

void PackageDescriptor::setWindowTitle(std::string_view raw) {
  writeText(kWindowTitle, kWindowTitleSize, raw);
}

void PackageDescriptor::setModelText(std::string_view raw) {
  writeText(kModelText, kModelTextSize, raw);
}

void PackageDescriptor::setTagFlag(bool on) { bytes_[kPackageTag + kTagFlag] = on ? '*' : ']'; }

void PackageDescriptor::setEditionCode(std::int8_t code) {
  bytes_[kEditionCode] = static_cast<std::uint8_t>(code);
}

// Digits beyond kOptionDigitCount are dropped, and missing positions become NUL. The first digit
// also changes codePage().
void PackageDescriptor::setOptionDigits(std::string_view digits) {
  for (std::size_t i = 0; i < kOptionDigitCount; ++i) {
    bytes_[kOptionDigits + i] = i < digits.size() ? static_cast<std::uint8_t>(digits[i]) : 0;
  }
}

void PackageDescriptor::setPackageFlags(std::uint8_t flags) { bytes_[kPackageFlags] = flags; }

}  // namespace zeffra
