// The package descriptor: the fixed-layout block (package/layout.h) that says
// which drives the package is for, where its images lie, which revision each
// installs and which behaviours are switched on, with the scramble tables, the
// image area, the helper-executable slots and the key table after it.
//
// PackageDescriptor is a view onto such a block. It works on the executable's
// own block (ownPackage()) and on any byte buffer of the same layout, which is
// how the tests and the packaging tool build packages in memory. Nothing in the
// view searches for a key text: every field is reached by its offset.
//
// Texts are single-byte in the package's code page (chosen by the language
// digit, option position 1); the text accessors return them as UTF-8. Fields
// compared against drive data (match rows, new revisions) stay raw bytes.
// Numbers are ten-digit decimal texts read like atol, never past their field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "package/codepage.h"
#include "package/layout.h"
#include "system/boot_execute.h"

namespace zeffra {

// One drive-match row. An empty field (first byte NUL, or blank after
// trimming) places no constraint; see the drive matching for the tests.
struct MatchRow {
  char revisionLow[layout::kRowRevisionLowSize];
  char revisionHigh[layout::kRowRevisionHighSize];
  char vendor[layout::kRowVendorSize];
  char product[layout::kRowProductSize];
  char busKind[layout::kRowBusKindSize];

  // A field's text up to its first NUL, never past the field.
  template <std::size_t N>
  static std::string_view text(const char (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return {field, n};
  }
  // Writes text into a field, NUL-padded; text longer than the field is cut
  // at the field's width (a text of exactly the width has no NUL).
  template <std::size_t N>
  static void fill(char (&field)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : '\0';
  }

  // A row the packaging tool has not filled: revisionLow begins with "#FLS"
  // and vendor, revisionHigh and product each begin with "#".
  bool isPlaceholder() const;

  // Turns the row into a placeholder: revisionLow "#FLSH" followed by the two
  // numbers, "#" in revisionHigh, vendor and product; busKind is kept.
  void makePlaceholder(int first, int second);
};
static_assert(sizeof(MatchRow) == layout::kMatchRowSize);
static_assert(alignof(MatchRow) == 1);

static_assert(kBootSlotCount == static_cast<std::size_t>(layout::kNativeHelperCount));

// The two file-copy helpers that follow the ten native boot-time programs.
enum class CopyHelper : int { Win7, Server2008 };

// One of the twelve helper-executable slots, by its place in the size table:
// the ten native programs in BootSlot order, then the two copy helpers.
class HelperSlot {
 public:
  constexpr HelperSlot(BootSlot slot) : index_(static_cast<int>(slot)) {}
  constexpr HelperSlot(CopyHelper helper) : index_(layout::kNativeHelperCount + static_cast<int>(helper)) {}
  // The slot at place `index` (0..11) of the size table.
  static constexpr HelperSlot at(int index) { return HelperSlot(index, 0); }
  constexpr int index() const { return index_; }
  constexpr bool operator==(const HelperSlot&) const = default;

 private:
  constexpr HelperSlot(int index, int) : index_(index) {}
  int index_;
};

class PackageDescriptor {
 public:
  // A view onto bytes laid out as a package block. The block must live as
  // long as the view.
  explicit PackageDescriptor(std::span<std::uint8_t, layout::kPackageSize> bytes);

  // A view onto the first kPackageSize bytes of a buffer; none when the
  // buffer is shorter than a package block.
  static std::optional<PackageDescriptor> over(std::span<std::uint8_t> bytes);

  std::span<std::uint8_t, layout::kPackageSize> bytes() { return bytes_; }
  std::span<const std::uint8_t, layout::kPackageSize> bytes() const { return bytes_; }

  // ---- Texts (UTF-8) -------------------------------------------------------

  // Code page of the package's texts: from the language digit (position 1
  // of the option string); a digit that is not 1 or 2, or no digit, is
  // Windows-1252.
  CodePage codePage() const;

  std::string programVersion() const;
  std::string windowTitle() const;
  std::string modelText() const;
  // The main window's caption: windowTitle, then programVersion in
  // parentheses, with no blank between ("%s(%s)").
  std::string windowCaption() const;

  // ---- Single values ---------------------------------------------------------

  // True when the 20th character of the package tag is "*".
  bool tagFlag() const;
  // Transfer block size of the vendor-command flash protocol.
  std::int64_t flashBlockSize() const;
  // Eject-and-load cycles after flashing.
  std::int64_t trayCycles() const;

  // ---- Match rows ------------------------------------------------------------

  // Row r (1..8) of slot s (1..4); throws std::out_of_range for other
  // numbers, which only a programming error can produce.
  MatchRow& row(int s, int r);
  const MatchRow& row(int s, int r) const;

  // True when any row's revisionLow (at most 7 characters), trimmed, is longer
  // than 4 characters and the untrimmed text does not contain "#FLS". All 32
  // rows count, whatever the image count.
  bool extendedRevisionMode() const;

  // Start-up normalisation: NUL into byte 7 of revisionLow and of revisionHigh
  // of all 32 rows, so at most 7 characters of each count.
  void normaliseRows();

  // ---- Option area (raw; PackageOptions decodes it) -------------------------

  std::int8_t editionCode() const;
  // The option text: up to 30 characters from the first option digit, ending
  // at the first NUL.
  std::string_view optionDigits() const;
  std::uint8_t packageFlags() const;

  // ---- Slots (s = 1..4) ------------------------------------------------------
  // Out-of-range slot numbers give 0, an empty text or an empty span.

  // Offset of the slot's image from the start of the image area, and its size.
  std::int64_t imageStart(int s) const;
  std::int64_t imageSize(int s) const;
  // Character 1 or 10 (any of 1..11) of the slot's image-size key: the kind
  // codes. 0 for other character numbers.
  char slotKind(int s, int character) const;
  // True when character 10 of the slot's kind is not "B": the worker takes
  // its alternative path.
  bool alternativePath(int s) const;
  // The revision the slot installs (raw, up to 7 characters, up to its NUL).
  std::string_view newRevision(int s) const;

  std::span<const std::uint8_t, layout::kScrambleTableSize> scrambleTable(int s) const;
  std::span<std::uint8_t, layout::kScrambleTableSize> scrambleTable(int s);

  // The whole image area.
  std::span<const std::uint8_t, layout::kImageAreaSize> imageArea() const;
  std::span<std::uint8_t, layout::kImageAreaSize> imageArea();

  // True when the slot's start and size are not negative and the image lies
  // inside the image area.
  bool imageFits(int s) const;
  // The slot's image inside the image area; empty when it does not fit.
  std::span<const std::uint8_t> image(int s) const;
  std::span<std::uint8_t> image(int s);

  // True when an image count from the option string describes images this
  // package really holds: 1..4 slots, each non-empty and inside the image
  // area. A package for which this is false carries no usable firmware.
  bool carriesFirmware(int imageCount) const;

  // ---- Helper executables and key table -------------------------------------

  // The whole slot (its capacity), its size entry, and the program in it: the
  // first size-entry bytes, or none when the entry is negative or larger than
  // the slot.
  std::span<const std::uint8_t> helperSlot(HelperSlot slot) const;
  std::span<std::uint8_t> helperSlot(HelperSlot slot);
  std::int64_t helperSize(HelperSlot slot) const;
  std::optional<std::span<const std::uint8_t>> helperProgram(HelperSlot slot) const;

  // The ten native programs as the boot-time registration takes them; a
  // slot whose size entry does not fit it is empty.
  BootSlots bootSlots() const;

  std::span<const std::uint8_t, layout::kKeyTableSize> keyTable() const;
  std::span<std::uint8_t, layout::kKeyTableSize> keyTable();

  // ---- Changes ---------------------------------------------------------------

  // Loads a firmware file's bytes as the image of slot 1: copies them to the
  // start of the image area and makes slot 1 describe them (start 0, size
  // their count). False, with nothing changed, when they do not fit the
  // image area.
  bool replaceImage(std::span<const std::uint8_t> image);

  // Ten-digit zero-padded numbers ("%010u").
  void setImageStart(int s, std::uint32_t offset);
  void setImageSize(int s, std::uint32_t size);
  void setHelperSize(HelperSlot slot, std::uint32_t size);

  // Writes up to 7 characters to the start of the slot's new revision and
  // keeps the bytes after them (a revision found in a firmware file replaces
  // only the first four characters).
  void overwriteNewRevision(int s, std::string_view text);
  // Replaces the whole new revision, NUL-padded.
  void setNewRevision(int s, std::string_view text);

  // Raw texts in the package's code page, cut to leave a NUL at the end.
  void setProgramVersion(std::string_view raw);
  void setWindowTitle(std::string_view raw);
  void setModelText(std::string_view raw);
  void setTagFlag(bool on);

  void setEditionCode(std::int8_t code);
  // Writes the option characters from the first position; positions past the
  // end of the text become NUL.
  void setOptionDigits(std::string_view digits);
  void setPackageFlags(std::uint8_t flags);

 private:
  std::string_view rawText(std::size_t offset, std::size_t width) const;
  std::int64_t number(std::size_t offset, std::size_t width) const;
  void writeNumber(std::size_t offset, std::uint32_t value);
  void writeText(std::size_t offset, std::size_t width, std::string_view text);

  std::span<std::uint8_t, layout::kPackageSize> bytes_;
};

// Reads a decimal number the way atol does (leading white space, an optional
// sign, digits up to the first non-digit; no digits gives 0), looking at no
// byte past the field. Saturates instead of overflowing.
std::int64_t readDecimal(std::span<const std::uint8_t> field);

// Trims characters up to and including the blank from both ends.
std::string_view trimText(std::string_view text);

// The executable's own package block, as the packaging tool left it in the
// file (changed in memory only by the start-up and a firmware file).
PackageDescriptor ownPackage();

// Address of the first byte of the executable's own block, for code that has
// to locate it in the loaded image.
const std::uint8_t* packageBlockAddress();

}  // namespace zeffra
