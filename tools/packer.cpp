/*
 * Builds a filled updater executable from a JSON package description in four stages. First it
 * reads and checks the description: texts are converted to the package's code page, and the option
 * string, slots with their images and match rows, and helper programs are checked. Next it finds
 * the package block inside a template executable by searching for the key texts copied from this
 * program's own block. It then overwrites that block with a fresh copy of the own block, filled
 * from the description, and finally writes the result through a temporary file that is renamed
 * onto the output. packExecutable fixes the order: readDescription, then readFile,
 * findPackageBlock, fillPackage and writeOutput. placeImages and checkHelpers run both while
 * parsing and again inside fillPackage. Every check throws PackError with the field it concerns.
 */
#include "tools/packer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "crypto/rijndael.h"
#include "crypto/scramble.h"
#include "package/codepage.h"
#include "package/image_prep.h"
#include "package/layout.h"
#include "package/options.h"

namespace zeffra::pack {
namespace {

using nlohmann::json;
using namespace layout;

// An image of this size is never de-scrambled by the updater.
constexpr std::size_t kUnscrambledImageSize = 2031624;

// The tray-open model: the updater never de-scrambles the image it flashes
// into a drive whose identification holds this text.
constexpr std::string_view kTrayOpenModel = "DVD RW QX-K770B";

bool namesTrayOpenModel(const RowDescription& row) {
  // Vendor and product are joined before the search, so the model text also matches when it is
  // split across the two fields.
  return (row.vendor + row.product).find(kTrayOpenModel) != std::string::npos;
}

// The tag is written as "[" + tag + blanks + "]" so that the bracket (or the
// tag flag's "*") is the 20th character.
constexpr std::size_t kTagTextSize = kTagFlag - 1;

// ---- Small checks ----------------------------------------------------------------

bool printableAscii(std::string_view text) {
  // Accepts bytes 0x20 to 0x7E only. An empty text counts as printable.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string slotField(std::size_t i, const std::string& name) {
  // For example, (1, "start") gives "slots[1].start" and (0, "") gives "slots[0]". Indices are
  // zero-based, as in the JSON list.
  return "slots[" + std::to_string(i) + "]" + (name.empty() ? "" : "." + name);
}

// ---- Code page conversion --------------------------------------------------------

// UTF-8 to the package's code page; none when a character has no place in it.
std::optional<std::string> encode(std::string_view text, CodePage codePage) {
  // Printable ASCII is returned unchanged. Only other texts go through fromUtf8, which can fail.
  if (printableAscii(text)) return std::string(text);
  return fromUtf8(text, codePage);
}

// ---- JSON access -----------------------------------------------------------------

void requireObject(const json& value, const std::string& field) {
  if (!value.is_object()) throw PackError(field, "must be a JSON object");
}

// Throws on the first key that is not in known. The reported field is prefix + key, for example
// "slots[0].rows[2]." followed by the bad key.
void rejectUnknown(const json& object, std::initializer_list<const char*> known,
                   const std::string& prefix) {
  for (const auto& item : object.items()) {
    // A named variable, not a structured binding: clang 14 cannot capture those.
    const std::string& key = item.key();
    bool found = std::any_of(known.begin(), known.end(), [&](const char* k) { return key == k; });
    if (!found) throw PackError(prefix + key, "unknown field");
  }
}

std::optional<std::string> optionalString(const json& object, const char* key,
                                          const std::string& field) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A key that is present but not a string throws. So JSON null is rejected rather than treated as
  // absent.
  if (!it->is_string()) throw PackError(field, "must be a text");
  return it->get<std::string>();
}

std::string requiredString(const json& object, const char* key, const std::string& field) {
  std::optional<std::string> text = optionalString(object, key, field);
  if (!text) throw PackError(field, "missing");
  return *text;
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key,
                                            const std::string& field, std::int64_t low,
                                            std::int64_t high) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_integer()) throw PackError(field, "must be a whole number");
  // Unsigned values are compared with high before the signed conversion. This way a value of 2^63
  // or more is rejected instead of turning into a negative number.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
    throw PackError(field, "must be " + std::to_string(low) + " to " + std::to_string(high));
  }
  std::int64_t value = it->get<std::int64_t>();
  // For example, trayCycles 120 with the range 0 to 99 gives "must be 0 to 99, not 120".
  if (value < low || value > high) {
    throw PackError(field, "must be " + std::to_string(low) + " to " + std::to_string(high) +
                               ", not " + std::to_string(value));
  }
  return value;
}

// A package text: converted to the code page, no control characters, and
// short enough to leave its NUL in a field of `width` bytes.
std::string packageText(const std::string& utf8, std::size_t width, CodePage codePage,
                        const std::string& field) {
  // This test runs on the UTF-8 bytes, so it only catches C0 controls and DEL. Multi-byte
  // characters go on to the encoder.
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      throw PackError(field, "holds a control character");
    }
  }
  std::optional<std::string> raw = encode(utf8, codePage);
  if (!raw) throw PackError(field, "has characters the package's code page cannot hold");
  // The width includes the NUL, so a field of 64 bytes holds at most 63 bytes. The length is
  // measured after encoding, so a double-byte code page can run out of room before 63 characters
  // are reached.
  if (raw->size() > width - 1) {
    throw PackError(field, "is " + std::to_string(raw->size()) + " bytes long; the field holds " +
                               std::to_string(width - 1));
  }
  return *raw;
}

// A text compared against drive data: printable ASCII, at most maxSize.
std::string asciiText(const std::string& text, std::size_t maxSize, const std::string& field) {
  // Printability is checked before length. An empty text passes both checks.
  if (!printableAscii(text)) throw PackError(field, "must be printable ASCII");
  if (text.size() > maxSize) {
    throw PackError(field, "is " + std::to_string(text.size()) + " characters long; at most " +
                               std::to_string(maxSize) + " fit");
  }
  return text;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path, const std::string& field) {
  std::error_code error;
  // With an error_code this check does not throw. A directory, a missing path or a failed status
  // check all give "no such file".
  if (!std::filesystem::is_regular_file(path, error)) {
    throw PackError(field, "cannot read " + inQuotes(path.string()) + ": no such file");
  }
  // Opening at the end (ate) lets tellg report the file size before the read starts again from the
  // beginning.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw PackError(field, "cannot read " + inQuotes(path.string()));
  std::streamoff size = in.tellg();
  if (size < 0) throw PackError(field, "cannot read " + inQuotes(path.string()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A short read sets the stream's fail state, so a file that shrinks between tellg and read is
  // reported here.
  if (!in) throw PackError(field, "cannot read " + inQuotes(path.string()));
  return bytes;
}

// ---- Description parts -------------------------------------------------------------

// The characters of a UTF-8 text, each as its own byte sequence; none when
// the text is not well-formed UTF-8.
std::optional<std::vector<std::string>> utf8Characters(std::string_view text) {
  std::vector<std::string> characters;
  std::size_t i = 0;
  // The lead byte fixes the sequence length: below 80 gives 1 byte, C2 to DF gives 2, E0 to EF
  // gives 3 and F0 to F4 gives 4. Any other lead byte, including a stray continuation byte, makes
  // the text invalid.
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else {
      return std::nullopt;
    }
    // A sequence cut short by the end of the text makes the whole text invalid.
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      // Every following byte must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    characters.emplace_back(text.substr(i, length));
    i += length;
  }
  return characters;
}

// C0 and C1 control characters and DEL, as UTF-8.
bool controlCharacter(std::string_view c) {
  if (c.size() == 1) return static_cast<unsigned char>(c[0]) < 0x20 || c[0] == 0x7F;
  // The two-byte forms C2 80 to C2 9F are the C1 controls U+0080 to U+009F.
  return c.size() == 2 && static_cast<unsigned char>(c[0]) == 0xC2 && static_cast<unsigned char>(c[1]) < 0xA0;
}

const char* codePageName(CodePage codePage) {
  // Windows1252 falls through to the shared return, and so does any value outside the enum.
  switch (codePage) {
    case CodePage::Big5:
      return "Big5";
    case CodePage::ShiftJis:
      return "Shift-JIS";
    case CodePage::Windows1252:
      break;
  }
  return "Windows-1252";
}

// Checks the option text (UTF-8, counted in characters) and returns it as
// the package stores it: 30 bytes in the package's code page. Every read
// position is a digit; positions 15 and 24 are not read and may hold any
// character that the code page of the language digit (position 1) holds
// in one byte, but no control character: the option text must not end or
// break there.
std::string checkOptions(const std::string& text, std::size_t slotCount) {
  const std::string field = "options";
  const auto characters = utf8Characters(text);
  if (!characters) throw PackError(field, "is not UTF-8 text");
  // Length is counted in characters, not bytes. Thirty characters with a two-byte character at
  // position 15 are 31 input bytes and are still accepted.
  if (characters->size() != static_cast<std::size_t>(PackageOptions::kPositionCount)) {
    throw PackError(field, "must be 30 characters, not " + std::to_string(characters->size()));
  }
  std::string stored;
  for (std::size_t i = 0; i < characters->size(); ++i) {
    // Positions are 1-based to match the option numbers used in the description and in optionSet.
    const int position = static_cast<int>(i) + 1;
    const std::string& c = (*characters)[i];
    if (position == 15 || position == 24) {
      if (controlCharacter(c)) {
        throw PackError(field, "position " + std::to_string(position) + " must not be a control character");
      }
      // Position 1 has been checked to be a digit by now.
      const CodePage codePage = codePageForLanguage(stored[0] - '0');
      const std::optional<std::string> raw = encode(c, codePage);
      // A character the code page lacks is rejected, and so is one it stores in two bytes. This
      // keeps stored exactly 30 bytes with one byte per position.
      if (!raw || raw->size() != 1) {
        throw PackError(field, "position " + std::to_string(position) + " holds " + inQuotes(c) +
                                   ", which the package's code page (" + codePageName(codePage) +
                                   ") cannot store in one byte");
      }
      stored += *raw;
    } else if (c.size() != 1 || c[0] < '0' || c[0] > '9') {
      throw PackError(field, "position " + std::to_string(position) + " must be a digit, not " + inQuotes(c));
    } else {
      stored += c;
    }
  }
  // stored[9] is position 10, already checked to be a digit, so count is 0 to 9. Because
  // parseDescription allows only 1 to 4 slots, 0 and 5 to 9 always fail here.
  std::size_t count = static_cast<std::size_t>(stored[9] - '0');
  if (count != slotCount) {
    throw PackError(field, "position 10 (image count) is " + std::to_string(count) + ", but " +
                               std::to_string(slotCount) + " slot(s) are described");
  }
  return stored;
}

bool optionSet(const std::string& options, int position) {
  // Positions are 1-based. Any character other than '0' counts as set, and a string shorter than
  // the position counts as unset.
  return options.size() >= static_cast<std::size_t>(position) &&
         options[static_cast<std::size_t>(position - 1)] != '0';
}

RowDescription parseRow(const json& object, const std::string& field) {
  requireObject(object, field);
  rejectUnknown(object, {"revisionLow", "revisionHigh", "vendor", "product", "busKind"}, field + ".");
  // Every row field is optional and defaults to empty. width includes the field's NUL, so width -
  // 1 characters fit.
  auto get = [&](const char* key, std::size_t width) {
    std::string name = field + "." + key;
    return asciiText(optionalString(object, key, name).value_or(""), width - 1, name);
  };
  RowDescription row;
  row.revisionLow = get("revisionLow", kRowRevisionLowSize);
  row.revisionHigh = get("revisionHigh", kRowRevisionHighSize);
  row.vendor = get("vendor", kRowVendorSize);
  row.product = get("product", kRowProductSize);
  row.busKind = get("busKind", kRowBusKindSize);
  // Only empty, "EXT" or "INT" are allowed here. The "#" placeholder is written by fillPackage
  // alone, for rows that are not described.
  if (!row.busKind.empty() && row.busKind != "EXT" && row.busKind != "INT") {
    throw PackError(field + ".busKind", "must be \"EXT\", \"INT\" or empty");
  }
  return row;
}

SlotDescription parseSlot(const json& object, std::size_t i, const std::filesystem::path& baseDir) {
  const std::string field = slotField(i, "");
  requireObject(object, field);
  rejectUnknown(object, {"firmware", "start", "newRevision", "kind", "rows"}, field + ".");

  SlotDescription slot;
  slot.firmwarePath = requiredString(object, "firmware", slotField(i, "firmware"));
  // The file name is joined onto baseDir, and an absolute firmware path replaces baseDir under
  // std::filesystem's operator/. The image is read now, while parsing.
  slot.image = readFile(baseDir / slot.firmwarePath, slotField(i, "firmware"));
  if (slot.image.empty()) throw PackError(slotField(i, "firmware"), "the file is empty");
  // Here start may lie anywhere from 0 to the image area size. placeImages decides later whether
  // the image actually fits there.
  if (auto start = optionalInteger(object, "start", slotField(i, "start"), 0,
                                   static_cast<std::int64_t>(kImageAreaSize))) {
    slot.start = static_cast<std::uint32_t>(*start);
  }

  slot.newRevision = asciiText(requiredString(object, "newRevision", slotField(i, "newRevision")),
                               kNewRevisionValueSize, slotField(i, "newRevision"));
  if (slot.newRevision.empty()) throw PackError(slotField(i, "newRevision"), "must not be empty");

  if (auto kind = optionalString(object, "kind", slotField(i, "kind"))) {
    if (kind->size() != 2 || !printableAscii(*kind)) {
      throw PackError(slotField(i, "kind"), "must be two characters (character 1 and character 10 "
                                            "of the size key)");
    }
    // Only the first character is restricted. The second can be any printable ASCII, but
    // updaterDescrambles scrambles only when it is 'B'.
    if (std::string_view("BSLP").find((*kind)[0]) == std::string_view::npos) {
      throw PackError(slotField(i, "kind"), "its first character must be B, S, L or P");
    }
    slot.kindFirst = (*kind)[0];
    slot.kindTenth = (*kind)[1];
  }

  if (auto rows = object.find("rows"); rows != object.end()) {
    if (!rows->is_array()) throw PackError(slotField(i, "rows"), "must be a list of rows");
    // More than kRowsPerSlot rows are rejected. Fewer leave the rest to fillPackage, which makes
    // them placeholders.
    if (rows->size() > static_cast<std::size_t>(kRowsPerSlot)) {
      throw PackError(slotField(i, "rows"), "holds " + std::to_string(rows->size()) +
                                                " rows; a slot has 8");
    }
    for (std::size_t r = 0; r < rows->size(); ++r) {
      slot.rows.push_back(parseRow((*rows)[r], slotField(i, "rows[" + std::to_string(r) + "]")));
    }
  }
  // The tray-open model takes its image as stored, every other drive
  // de-scrambled: one image cannot serve both.
  auto trayOpen = std::count_if(slot.rows.begin(), slot.rows.end(), namesTrayOpenModel);
  // Either every row of the slot names the model or none does, and a slot with no rows passes. For
  // example, three rows of which one names the model are rejected.
  if (trayOpen > 0 && static_cast<std::size_t>(trayOpen) < slot.rows.size()) {
    throw PackError(slotField(i, "rows"),
                    "rows for the " + std::string(kTrayOpenModel) +
                        " (whose image is flashed without de-scrambling) cannot share a slot with "
                        "rows for other drives");
  }
  return slot;
}

// Where each slot's image goes, checked: inside the image area (whole 16-byte
// blocks when the images are enciphered, since the updater deciphers whole
// blocks) and no two overlapping.
std::vector<std::uint32_t> placeImages(const PackageDescription& description) {
  // Option 29 means the images are enciphered, so each extent grows to its ciphered length in
  // whole blocks.
  const bool enciphered = optionSet(description.options, 29);
  const auto area = static_cast<std::int64_t>(kImageAreaSize);
  std::vector<std::uint32_t> starts;
  std::vector<std::pair<std::int64_t, std::int64_t>> extents;
  std::int64_t next = 0;
  for (std::size_t i = 0; i < description.slots.size(); ++i) {
    const SlotDescription& slot = description.slots[i];
    auto size = static_cast<std::int64_t>(slot.image.size());
    std::int64_t extent = enciphered ? cipheredLength(size) : size;
    if (extent > area) {
      throw PackError(slotField(i, "firmware"), "the image (" + std::to_string(size) +
                                                    " bytes) is larger than the image area (" +
                                                    std::to_string(area) + " bytes)");
    }
    // A slot without start goes right after the previous slot's rounded end. The first default
    // start is 0.
    std::int64_t start = slot.start ? static_cast<std::int64_t>(*slot.start) : next;
    // Written as a subtraction rather than start + extent > area. extent is already known to be at
    // most area, so the right side cannot go negative.
    if (start > area - extent) {
      throw PackError(slot.start ? slotField(i, "start") : slotField(i, "firmware"),
                      "the image at " + std::to_string(start) + " with " + std::to_string(extent) +
                          " bytes does not fit the image area (" + std::to_string(area) +
                          " bytes)");
    }
    for (std::size_t k = 0; k < extents.size(); ++k) {
      // The extents are half-open, so [0,100) and [100,200) touch but do not overlap. The message
      // numbers the earlier slot from 1, while the field name numbers from 0.
      if (start < extents[k].second && extents[k].first < start + extent) {
        throw PackError(slotField(i, "start"),
                        "the image [" + std::to_string(start) + ", " +
                            std::to_string(start + extent) + ") overlaps slot " +
                            std::to_string(k + 1) + "'s image [" +
                            std::to_string(extents[k].first) + ", " +
                            std::to_string(extents[k].second) + ")");
      }
    }
    starts.push_back(static_cast<std::uint32_t>(start));
    extents.emplace_back(start, start + extent);
    // The end is rounded with cipheredLength even for plain images, so a default start always
    // lands on a block boundary.
    next = cipheredLength(start + extent);
  }
  return starts;
}

void checkHelpers(const PackageDescription& description) {
  for (const HelperDescription& helper : description.helpers) {
    // An exact fit is allowed. Only a program larger than its slot's capacity is rejected.
    std::size_t capacity = helperSlotSize(helper.slot.index());
    if (helper.program.size() > capacity) {
      throw PackError("helpers." + helperName(helper.slot),
                      "the program (" + std::to_string(helper.program.size()) +
                          " bytes) is larger than its slot (" + std::to_string(capacity) +
                          " bytes)");
    }
  }
}

// ---- Key texts -----------------------------------------------------------------------

struct KeyText {
  // Offset of the text from the start of the package block.
  std::size_t offset;  // in the block
  std::vector<std::uint8_t> text;
  // Places inside the text that hold package data: the kind codes of the
  // image-size keys.
  std::vector<std::size_t> free;
  // A helper label is a key text only while its slot is empty (size 0).
  int helper = -1;

  bool fixedAt(std::size_t i) const { return std::find(free.begin(), free.end(), i) == free.end(); }

  // The longest stretch without free places, to search for on its own.
  std::pair<std::size_t, std::size_t> fixedStretch() const {
    // i runs one step past the end so that the last stretch is also closed. On a tie the first
    // longest stretch wins. For example, 10 bytes with free places 0 and 9 give {1, 9}.
    std::pair<std::size_t, std::size_t> best{0, 0};
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || !fixedAt(i)) {
        if (i - begin > best.second - best.first) best = {begin, i};
        begin = i + 1;
      }
    }
    return best;
  }

  // Used for messages: NUL bytes are dropped and free places are shown as '?'.
  std::string name() const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != 0) out.push_back(fixedAt(i) ? static_cast<char>(text[i]) : '?');
    }
    return out;
  }
};

std::size_t labelLength(std::span<const std::uint8_t> slot) {
  // The length up to the first NUL, or the whole span when there is none.
  return static_cast<std::size_t>(std::find(slot.begin(), slot.end(), 0) - slot.begin());
}

// Every key text of the package, read from this program's own block. The
// first is the one the search starts from; the size table comes before the
// helper labels, whose presence depends on it.
std::vector<KeyText> keyTexts() {
  // The texts come from this program's own unfilled block, so a template is found only if its
  // block carries the same bytes at the same offsets.
  const PackageDescriptor own = ownPackage();
  std::span<const std::uint8_t> block = own.bytes();
  std::vector<KeyText> keys;
  // Copies size bytes from offset and returns the new entry. Each caller uses that reference at
  // once, before the next push_back can move the vector.
  auto add = [&](std::size_t offset, std::size_t size) -> KeyText& {
    keys.push_back({offset,
                    std::vector<std::uint8_t>(block.begin() + static_cast<long>(offset),
                                              block.begin() + static_cast<long>(offset + size)),
                    {},
                    -1});
    return keys.back();
  };
  // The block size key must stay first: findPackageBlock searches the file for this one and checks
  // the others relative to it.
  add(kBlockSizeKey, kBlockSizeKeySize);
  add(kTrayCyclesKey, kTrayCyclesKeySize);
  add(kOptionKey, kOptionKeySize);
  for (int s = 1; s <= kSlotCount; ++s) add(imageStartEntry(s), kNumberKeySize);
  for (int s = 1; s <= kSlotCount; ++s) {
    // Characters 1 and 10 of each image-size key hold the slot's kind, which is package data.
    // Their offsets, relative to the entry, are marked free.
    add(imageSizeEntry(s), kNumberKeySize).free = {slotKindChar(s, 1) - imageSizeEntry(s),
                                                   slotKindChar(s, 10) - imageSizeEntry(s)};
  }
  for (int s = 1; s <= kSlotCount; ++s) add(newRevisionEntry(s), kNewRevisionKeySize);
  for (int i = 0; i < kHelperCount; ++i) add(sizeEntry(i), kSizeKeyLengths[static_cast<std::size_t>(i)]);
  for (int i = 0; i < kHelperCount; ++i) {
    // The label with its NUL.
    std::size_t length = labelLength(block.subspan(helperSlot(i), helperSlotSize(i)));
    // length + 1 keeps the NUL, so a label matches only when it ends where the own label ends.
    add(helperSlot(i), length + 1).helper = i;
  }
  return keys;
}

std::vector<std::size_t> occurrences(std::span<const std::uint8_t> file,
                                     std::span<const std::uint8_t> text) {
  std::vector<std::size_t> found;
  // An empty text would match at every position, so no positions are returned for it.
  if (text.empty()) return found;
  const std::boyer_moore_horspool_searcher searcher(text.begin(), text.end());
  for (auto from = file.begin(); from != file.end();) {
    const auto match = std::search(from, file.end(), searcher);
    if (match == file.end()) break;
    found.push_back(static_cast<std::size_t>(match - file.begin()));
    // Resuming one byte past each match also finds occurrences that overlap.
    from = match + 1;
  }
  return found;
}

// True when the key text stands at its place for a block starting at base
// (which lies wholly inside the file), or need not stand there.
bool standsAt(std::span<const std::uint8_t> file, std::size_t base, const KeyText& key) {
  if (key.helper >= 0) {
    // For a helper label, the slot's size value is read first. A nonzero size means a program has
    // overwritten the label, so the label is not required.
    std::int64_t size = readDecimal(file.subspan(base + sizeValue(key.helper), kNumberValueSize));
    if (size != 0) return true;  // a filled slot holds its program instead
  }
  for (std::size_t i = 0; i < key.text.size(); ++i) {
    if (key.fixedAt(i) && file[base + key.offset + i] != key.text[i]) return false;
  }
  return true;
}

// ---- Filling -------------------------------------------------------------------------

void writeField(PackageDescriptor& package, std::size_t offset, std::size_t width,
                std::string_view text) {
  std::span<std::uint8_t> bytes = package.bytes();
  for (std::size_t i = 0; i < width; ++i) {
    // Pads the field with NUL up to width. A text longer than width is cut at width.
    bytes[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
  }
}

std::vector<std::uint8_t> makeScrambleTable(std::mt19937_64& random) {
  std::vector<std::uint8_t> table(layout::kScrambleTableSize);
  // No zero entries: every position the table names is changed by its XOR.
  for (auto& b : table) b = static_cast<std::uint8_t>(1 + random() % 255);
  return table;
}

std::mt19937_64 scrambleRandom(const std::optional<std::uint64_t>& seed) {
  // A given seed makes every table repeatable. Without one, eight random_device words seed the
  // generator.
  if (seed) return std::mt19937_64(*seed);
  std::random_device device;
  std::seed_seq sequence{device(), device(), device(), device(), device(), device(), device(),
                         device()};
  return std::mt19937_64(sequence);
}

void writeOutput(const std::filesystem::path& output, std::span<const std::uint8_t> bytes,
                 std::filesystem::perms mode) {
  // A name no other packing step writes to at the same time.
  std::random_device device;
  // The partial file sits in the output's own folder, hidden by a leading dot, so the rename stays
  // within one directory. For example, out/pkg.exe is first written as
  // out/.pkg.exe.partial-<number>.
  std::filesystem::path partial =
      output.parent_path() / ("." + output.filename().string() + ".partial-" + std::to_string(device()));
  std::error_code error;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError("output", "cannot create " + inQuotes(partial.string()));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(partial, error);
      throw PackError("output", "cannot write " + inQuotes(partial.string()));
    }
  }
  using std::filesystem::perms;
  // The template's permissions plus owner read, write and execute, so the output is always
  // runnable by its owner.
  std::filesystem::permissions(partial, mode | perms::owner_exec | perms::owner_read | perms::owner_write,
                               error);
  // rename replaces an existing output file. If it fails, the partial file is removed and the
  // error's message is reported.
  std::filesystem::rename(partial, output, error);
  if (error) {
    std::filesystem::remove(partial, error);
    throw PackError("output", "cannot write " + inQuotes(output.string()) + ": " + error.message());
  }
}

}  // namespace

// ---- Helper names ----------------------------------------------------------------------

std::string helperName(HelperSlot slot) {
  // The slot's label without its "EXE_" prefix, from this program's own block.
  std::span<const std::uint8_t> label = ownPackage().helperSlot(slot);
  // Takes the label up to its NUL and drops the first four characters, so "EXE_XP_X86" becomes
  // "XP_X86". A label of four characters or fewer is returned whole.
  std::string text(label.begin(), label.begin() + static_cast<long>(labelLength(label)));
  return text.size() > 4 ? text.substr(4) : text;
}

std::optional<HelperSlot> helperByName(const std::string& name) {
  // Tries every helper slot in order and compares names exactly, so the match is case-sensitive.
  for (int i = 0; i < kHelperCount; ++i) {
    auto slot = HelperSlot::at(i);
    if (helperName(slot) == name) return slot;
  }
  return std::nullopt;
}

// ---- Description ---------------------------------------------------------------------

PackageDescription parseDescription(const json& root, const std::filesystem::path& baseDir) {
  // The top level may hold only the listed keys. A misspelt key is an error, not a silently
  // ignored field.
  requireObject(root, "description");
  rejectUnknown(root,
                {"tag", "tagFlag", "version", "title", "model", "contact", "buildDate", "freeText",
                 "blockSize", "trayCycles", "edition", "options", "flags", "scrambleSeed", "slots",
                 "helpers"},
                "");

  PackageDescription d;

  // The slots first: the option string is checked against their number.
  auto slots = root.find("slots");
  if (slots == root.end()) throw PackError("slots", "missing");
  if (!slots->is_array()) throw PackError("slots", "must be a list of slots");
  // The description needs from 1 to kSlotCount slots.
  if (slots->empty()) throw PackError("slots", "at least one slot is needed");
  if (slots->size() > static_cast<std::size_t>(kSlotCount)) {
    throw PackError("slots", "holds " + std::to_string(slots->size()) + " slots; at most 4 fit");
  }

  // Only the number of slot entries is used here. The slots themselves, with their image files,
  // are parsed after all the texts.
  d.options = checkOptions(requiredString(root, "options", "options"), slots->size());
  // options[0] is a digit, guaranteed by checkOptions. It selects the code page for every package
  // text below.
  const CodePage codePage = codePageForLanguage(d.options[0] - '0');

  std::string tag = asciiText(requiredString(root, "tag", "tag"), kTagTextSize, "tag");
  // For example, tag "ABC" later becomes "[ABC", fifteen blanks and "]", so the bracket is the
  // 20th character.
  if (tag.empty()) throw PackError("tag", "must not be empty");
  d.tag = tag;
  if (auto it = root.find("tagFlag"); it != root.end()) {
    if (!it->is_boolean()) throw PackError("tagFlag", "must be true or false");
    d.tagFlag = it->get<bool>();
  }
  if (auto version = optionalString(root, "version", "version")) {
    d.version = packageText(*version, kProgramVersionSize, codePage, "version");
  }
  d.title = packageText(requiredString(root, "title", "title"), kWindowTitleSize, codePage, "title");
  d.model = packageText(requiredString(root, "model", "model"), kModelTextSize, codePage, "model");
  if (auto contact = optionalString(root, "contact", "contact")) {
    d.contact = packageText(*contact, kContactTextSize, codePage, "contact");
  }
  if (auto date = optionalString(root, "buildDate", "buildDate")) {
    // Only the shape is checked: ten characters with slashes at index 4 and 7 and digits
    // elsewhere. "9999/99/99" passes.
    bool shaped = date->size() == 10 && (*date)[4] == '/' && (*date)[7] == '/';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
      shaped = shaped && (*date)[i] >= '0' && (*date)[i] <= '9';
    }
    if (!shaped) throw PackError("buildDate", "must read YYYY/MM/DD");
    d.buildDate = *date;
  }
  if (auto freeText = optionalString(root, "freeText", "freeText")) {
    d.freeText = packageText(*freeText, kFreeTextSize, codePage, "freeText");
  }

  if (auto value = optionalInteger(root, "blockSize", "blockSize", 1,
                                   std::numeric_limits<std::int32_t>::max())) {
    d.blockSize = static_cast<std::uint32_t>(*value);
  }
  if (auto value = optionalInteger(root, "trayCycles", "trayCycles", 0, 99)) {
    d.trayCycles = static_cast<int>(*value);
  }
  if (auto value = optionalInteger(root, "edition", "edition", -128, 127)) {
    d.edition = static_cast<std::int8_t>(*value);
  }
  if (auto value = optionalInteger(root, "flags", "flags", 0, 255)) {
    // 0x0B covers bits 0, 1 and 3. For example, 4 (bit 2) is rejected and 9 (bits 0 and 3) is
    // accepted.
    if ((*value & ~0x0B) != 0) throw PackError("flags", "only bits 0, 1 and 3 have a meaning");
    d.flags = static_cast<std::uint8_t>(*value);
  }
  if (auto it = root.find("scrambleSeed"); it != root.end()) {
    // The parser stores non-negative integers as unsigned. So 0 and positive whole numbers pass,
    // while negative and fractional values are rejected.
    if (!it->is_number_unsigned()) throw PackError("scrambleSeed", "must be a whole number >= 0");
    d.scrambleSeed = it->get<std::uint64_t>();
  }

  for (std::size_t i = 0; i < slots->size(); ++i) {
    // Each slot reads its image file now, so a missing firmware file is reported before any helper
    // problem.
    d.slots.push_back(parseSlot((*slots)[i], i, baseDir));
  }

  if (auto helpers = root.find("helpers"); helpers != root.end()) {
    requireObject(*helpers, "helpers");
    for (const auto& [name, value] : helpers->items()) {
      const std::string field = "helpers." + name;
      // Names are matched against the labels in this program's own block, without the "EXE_"
      // prefix.
      std::optional<HelperSlot> slot = helperByName(name);
      if (!slot) throw PackError(field, "no helper slot has this name");
      if (!value.is_string()) throw PackError(field, "must be a file name");
      HelperDescription helper{*slot, value.get<std::string>(), {}};
      helper.program = readFile(baseDir / helper.path, field);
      if (helper.program.empty()) throw PackError(field, "the file is empty");
      d.helpers.push_back(std::move(helper));
    }
  }

  // The start positions are thrown away. This call is made only for its checks, and fillPackage
  // works the starts out again.
  placeImages(d);
  checkHelpers(d);
  return d;
}

PackageDescription readDescription(const std::filesystem::path& file,
                                   const std::optional<std::filesystem::path>& baseDir) {
  std::vector<std::uint8_t> bytes = readFile(file, "description");
  // With exceptions turned off, a failed parse returns a discarded value. The second parse runs
  // only to get the parser's message.
  json root = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (root.is_discarded()) {
    // Parse again for the parser's own account of the fault.
    try {
      root = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error& error) {
      throw PackError("description", inQuotes(file.string()) + " is not valid JSON: " + error.what());
    }
  }
  // A given baseDir takes precedence. A description named without a folder has an empty parent
  // path, so relative names are resolved from the working directory.
  std::filesystem::path base = baseDir ? *baseDir : file.parent_path();
  return parseDescription(root, base);
}

// ---- Template --------------------------------------------------------------------------

std::size_t findPackageBlock(std::span<const std::uint8_t> file) {
  const std::vector<KeyText> keys = keyTexts();
  const KeyText& first = keys.front();

  std::vector<std::size_t> bases;
  std::size_t bestBase = 0;
  std::size_t bestMatches = 0;
  bool cutOff = false;
  // Each occurrence of the first key's text proposes a block base: its position minus the key's
  // offset.
  for (std::size_t position : occurrences(file, first.text)) {
    // Skips occurrences that lie too close to the start of the file to sit at the key's offset.
    if (position < first.offset) continue;
    std::size_t base = position - first.offset;
    // A base whose block would run past the end is only noted. It is reported just when no other
    // base matches.
    if (base + kPackageSize > file.size()) {
      cutOff = true;
      continue;
    }
    std::size_t matches = 0;
    while (matches < keys.size() && standsAt(file, base, keys[matches])) ++matches;
    if (matches == keys.size()) {
      bases.push_back(base);
    } else if (matches > bestMatches) {
      bestMatches = matches;
      bestBase = base;
    }
  }

  // Exactly one base where every key stands is the block to fill.
  if (bases.size() == 1) return bases.front();
  if (bases.size() > 1) {
    throw PackError("template", "the key texts stand complete at " + std::to_string(bases.size()) +
                                    " places; which package block to fill is unclear");
  }
  // The first key always stands at a base derived from its own occurrence. So zero matches means
  // there was no occurrence within range.
  if (bestMatches == 0) {
    if (cutOff) throw PackError("template", "the package block runs past the end of the file");
    throw PackError("template", "key text " + inQuotes(first.name()) + " is missing");
  }
  const KeyText& bad = keys[bestMatches];
  auto [from, to] = bad.fixedStretch();
  // The failing key's longest fixed stretch is searched for anywhere in the file, to tell a
  // missing text from a misplaced one.
  std::span<const std::uint8_t> stretch = std::span<const std::uint8_t>(bad.text).subspan(from, to - from);
  if (occurrences(file, stretch).empty()) {
    throw PackError("template", "key text " + inQuotes(bad.name()) + " is missing");
  }
  throw PackError("template", "key text " + inQuotes(bad.name()) + " does not stand at offset " +
                                  std::to_string(bad.offset) + " from the block found by " +
                                  inQuotes(first.name()) + " (file offset " +
                                  std::to_string(bestBase + bad.offset) + ")");
}

// ---- Filling ----------------------------------------------------------------------------

bool updaterDescrambles(const PackageDescription& description, int s) {
  // Slots outside the described ones are never de-scrambled.
  if (s < 1 || static_cast<std::size_t>(s) > description.slots.size()) return false;
  const SlotDescription& slot = description.slots[static_cast<std::size_t>(s - 1)];
  // The image is used as stored in any of these cases: options 20 and 11 select the serial engine,
  // package flag bit 3 is set, a row names the tray-open model, the kind's tenth character is not
  // 'B', or the size equals kUnscrambledImageSize.
  bool serialEngine = optionSet(description.options, 20) && !optionSet(description.options, 11);
  bool bootFallback = (description.flags & 0x08) != 0;
  bool trayOpenModel = std::any_of(slot.rows.begin(), slot.rows.end(), namesTrayOpenModel);
  return !serialEngine && !bootFallback && !trayOpenModel && slot.kindTenth == 'B' &&
         slot.image.size() != kUnscrambledImageSize;
}

void fillPackage(PackageDescriptor& package, const PackageDescription& d) {
  // Both checks run again, so a description that did not come through parseDescription is still
  // placed and size-checked before anything is written.
  const std::vector<std::uint32_t> starts = placeImages(d);
  checkHelpers(d);

  // Start from this program's own block, the unfilled template: whatever the
  // block held before (an earlier package) is gone, and every area the
  // description leaves alone is as the updater was built.
  const PackageDescriptor own = ownPackage();
  // Copying over the whole target block first is what makes an already packed template come out
  // the same as an unpacked one.
  std::copy(own.bytes().begin(), own.bytes().end(), package.bytes().begin());

  // Head.
  std::string tag = "[" + d.tag + std::string(kTagTextSize - d.tag.size(), ' ') + "]";
  writeField(package, kPackageTag, kPackageTagSize, tag);
  package.setTagFlag(d.tagFlag);
  // An optional field that is absent keeps the template's text, from the copy above.
  if (d.version) writeField(package, kProgramVersion, kProgramVersionSize, *d.version);
  if (d.contact) writeField(package, kContactText, kContactTextSize, *d.contact);
  writeField(package, kWindowTitle, kWindowTitleSize, d.title);
  if (d.buildDate) writeField(package, kBuildDate, kBuildDateSize, *d.buildDate);
  if (d.freeText) writeField(package, kFreeText, kFreeTextSize, *d.freeText);
  writeField(package, kModelText, kModelTextSize, d.model);
  writeField(package, kBlockSizeValue, kBlockSizeValueSize, std::to_string(d.blockSize));
  char cycles[3];
  // %02d writes two digits, so 7 becomes "07". trayCycles is 0 to 99, so the result always fits
  // the three-byte buffer with its NUL.
  std::snprintf(cycles, sizeof cycles, "%02d", d.trayCycles);
  writeField(package, kTrayCyclesValue, kTrayCyclesValueSize, std::string_view(cycles, 2));

  // Rows: the described ones, placeholders everywhere else.
  for (int s = 1; s <= kSlotCount; ++s) {
    for (int r = 1; r <= kRowsPerSlot; ++r) {
      MatchRow& row = package.row(s, r);
      // rows is null for slots past the described ones, so all their rows become placeholders.
      const std::vector<RowDescription>* rows =
          static_cast<std::size_t>(s) <= d.slots.size() ? &d.slots[static_cast<std::size_t>(s - 1)].rows
                                                         : nullptr;
      if (rows && static_cast<std::size_t>(r) <= rows->size()) {
        const RowDescription& given = (*rows)[static_cast<std::size_t>(r - 1)];
        MatchRow::fill(row.revisionLow, given.revisionLow);
        MatchRow::fill(row.revisionHigh, given.revisionHigh);
        MatchRow::fill(row.vendor, given.vendor);
        MatchRow::fill(row.product, given.product);
        MatchRow::fill(row.busKind, given.busKind);
      } else {
        // Placeholder rows get busKind "#", which no described row can carry because parseRow
        // allows only empty, EXT or INT.
        row.makePlaceholder(s, r);
        MatchRow::fill(row.busKind, "#");
      }
    }
  }

  // Options.
  package.setEditionCode(d.edition);
  package.setOptionDigits(d.options);
  package.setPackageFlags(d.flags);

  // Slots and images.
  std::span<std::uint8_t> area = package.imageArea();
  // One generator serves every slot in order. With a fixed seed, each table follows from the seed
  // and the slot's position.
  std::mt19937_64 random = scrambleRandom(d.scrambleSeed);
  for (int s = 1; s <= kSlotCount; ++s) {
    auto table = package.scrambleTable(s);
    // An unused slot gets start 0, size 0 and revision "N/A    ". Its scramble table keeps the
    // template's bytes.
    if (static_cast<std::size_t>(s) > d.slots.size()) {
      package.setImageStart(s, 0);
      package.setImageSize(s, 0);
      package.setNewRevision(s, "N/A    ");
      continue;
    }
    const SlotDescription& slot = d.slots[static_cast<std::size_t>(s - 1)];
    std::uint32_t start = starts[static_cast<std::size_t>(s - 1)];
    package.setImageStart(s, start);
    package.setImageSize(s, static_cast<std::uint32_t>(slot.image.size()));
    package.bytes()[slotKindChar(s, 1)] = static_cast<std::uint8_t>(slot.kindFirst);
    package.bytes()[slotKindChar(s, 10)] = static_cast<std::uint8_t>(slot.kindTenth);
    package.setNewRevision(s, slot.newRevision);

    std::vector<std::uint8_t> fresh = makeScrambleTable(random);
    std::copy(fresh.begin(), fresh.end(), table.begin());
    std::span<std::uint8_t> image = package.image(s);
    std::copy(slot.image.begin(), slot.image.end(), image.begin());
    if (updaterDescrambles(d, s)) {
      // The scramble key is built from the revision read back from the block, so it uses the text
      // exactly as setNewRevision stored it.
      scramble(image, package.scrambleTable(s), scrambleKeyFor(package.newRevision(s)));
    }
  }
  // Encipherment runs after scrambling. It covers each slot's whole-block extent from starts,
  // including the bytes from the image's end up to the block's end.
  if (optionSet(d.options, 29)) {
    // The key the updater will build from the key table it carries (the
    // template's, copied in above).
    ImageKey key = buildImageKey(package);
    for (std::size_t i = 0; i < d.slots.size(); ++i) {
      auto length = static_cast<std::size_t>(cipheredLength(static_cast<std::int64_t>(d.slots[i].image.size())));
      std::span<std::uint8_t> blocks = area.subspan(starts[i], length);
      CRijndael cipher;
      // Each slot gets a fresh cipher with the same 16-byte key and is enciphered in place in ECB
      // mode, one block at a time.
      cipher.SetKey(key.bytes(), {}, 16);
      cipher.EncryptData(blocks, blocks, CipherMode::Ecb);
    }
  }

  // Helpers.
  for (const HelperDescription& helper : d.helpers) {
    std::span<std::uint8_t> slot = package.helperSlot(helper.slot);
    // The slot is cleared first, so neither the label nor earlier bytes remain after a shorter
    // program.
    std::fill(slot.begin(), slot.end(), 0);
    std::copy(helper.program.begin(), helper.program.end(), slot.begin());
    package.setHelperSize(helper.slot, static_cast<std::uint32_t>(helper.program.size()));
  }
}

void packExecutable(const PackRequest& request) {
  // The description is read and fully checked before the template is loaded, so description faults
  // are reported first.
  PackageDescription description = readDescription(request.descriptionPath, request.baseDir);
  std::vector<std::uint8_t> file = readFile(request.templatePath, "template");
  std::size_t base = findPackageBlock(file);
  // The descriptor views kPackageSize bytes of file at base, so fillPackage changes file in place
  // and file is then written out whole.
  PackageDescriptor package(std::span<std::uint8_t>(file).subspan(base).first<kPackageSize>());
  fillPackage(package, description);

  std::error_code error;
  std::filesystem::perms perms = std::filesystem::status(request.templatePath, error).permissions();
  // If the template's status cannot be read, the output falls back to owner read, write and
  // execute.
  if (error) perms = std::filesystem::perms::owner_all;
  writeOutput(request.outputPath, file, perms);
}

}  // namespace zeffra::pack
