/*
 * Reads and writes the JSON description of one simulated drive in a machine file. parseDrive walks
 * a drive object through a FieldReader and hands the attachment, firmware, hardware, loader,
 * vendor page, state, memory and fault sections to helper parsers. driveToJson writes the same
 * settings back under the same field names. The Named tables map lower-case names to enum values
 * both ways, and the hexadecimal helpers turn byte and number texts into values and back.
 * loadFlash then builds a drive's flash from a file or from its firmware description, and
 * checkDrives rejects drives that share a letter, flash file or ASPI address.
 */
#include "sim/drive_file.h"

#include "sim/field_reader.h"
#include "sim/loader_cc.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>

namespace zeffra::sim {
namespace {

using nlohmann::json;

// Returns a lower-case copy so that names match in any case, e.g. "Tray" matches "tray". Going
// through unsigned char keeps tolower defined for bytes above 0x7F.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives the value of one hexadecimal digit in either case, or -1 for any other character; every
// caller treats -1 as a parse failure.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hexadecimal bytes, blanks between them allowed: "BF B4 00 00", "bfb40000".
std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  // high holds the first digit of a pending byte, or -1 when none is pending. A space is accepted
  // only between whole bytes, so "BF B4" gives {0xBF, 0xB4} while "B F" fails. Empty or all-blank
  // text gives an empty vector, not nullopt.
  int high = -1;
  for (char c : text) {
    if (c == ' ') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    const int n = nibble(c);
    if (n < 0) return std::nullopt;
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | n));
      high = -1;
    }
  }
  // An odd count of digits leaves half a byte behind, so "BFB" fails.
  if (high >= 0) return std::nullopt;
  return out;
}

// Writes each byte as two upper-case digits, with single spaces between them when spaced: {0x6B,
// 0x1D} gives "6B 1D" or "6B1D". buf has room for the two digits and the terminator.
std::string hexText(const std::vector<std::uint8_t>& bytes, bool spaced) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (spaced && i) out += ' ';
    out += buf;
  }
  return out;
}

// A hexadecimal number with or without "0x".
std::optional<std::uint64_t> hexNumber(std::string text) {
  // A bare "0x" has size 2, so it is not stripped and then fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  // At most eight digits are allowed, so every result fits in 32 bits while callers can still add
  // sizes to it in 64 bits. "0x1B" gives 27, and "123456789" fails.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const int n = nibble(c);
    if (n < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(n);
  }
  return v;
}

// Pads to at least four digits: 0x30 gives "0x0030" and 0x123456 gives "0x123456". hexNumber reads
// these keys back.
std::string hexAddress(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", a);
  return buf;
}

// Every message names the dotted path of the field, such as drives[0].memory.0x0010, and is thrown
// as MachineFileError.
[[noreturn]] void failAt(const std::string& path, const std::string& what) {
  throw MachineFileError("machine file: field \"" + path + "\" " + what);
}

Sense parseSense(const json& v, const std::string& path) {
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    unsigned key = 0, asc = 0, ascq = 0;
    char tail = 0;
    // Exactly three fields must convert. Trailing text would fill tail and make the count 4, so
    // "05/24/00x" fails. The sense key must fit in four bits.
    if (std::sscanf(s.c_str(), "%2x/%2x/%2x%c", &key, &asc, &ascq, &tail) == 3 && key <= 0x0F) {
      return Sense{static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(asc), static_cast<std::uint8_t>(ascq)};
    }
  }
  failAt(path, "must be a sense triple in hexadecimal such as \"05/24/00\"");
}

// An object of hexadecimal addresses and the bytes from there on.
std::map<std::uint32_t, std::uint8_t> parseMemory(const json& v, const std::string& path, std::uint64_t limit) {
  // Each key is a start address, and its value is a run of bytes stored at consecutive addresses.
  // Where runs overlap, the one written last wins.
  if (!v.is_object()) failAt(path, "must be an object of hexadecimal addresses and bytes");
  std::map<std::uint32_t, std::uint8_t> out;
  for (const auto& [key, bytes] : v.items()) {
    const auto address = hexNumber(key);
    if (!address || *address > limit) failAt(path + "." + key, "must be named by a hexadecimal address up to " + hexAddress(static_cast<std::uint32_t>(limit)));
    std::optional<std::vector<std::uint8_t>> data;
    if (bytes.is_string()) data = hexBytes(bytes.get<std::string>());
    if (!data) failAt(path + "." + key, "must be hexadecimal bytes such as \"00 01 FF\"");
    // The sum is done in 64 bits, so limit + 1 cannot wrap. With limit 0xFFFF, three bytes at
    // 0xFFFE reach 0x10001 > 0x10000 and fail.
    if (*address + data->size() > limit + 1) failAt(path + "." + key, "runs past the end of the address space");
    for (std::size_t i = 0; i < data->size(); ++i) out[static_cast<std::uint32_t>(*address + i)] = (*data)[i];
  }
  return out;
}

// Does the inverse of parseMemory by merging consecutive addresses into one run: {0x10:01,
// 0x11:02, 0x20:03} becomes {"0x0010":"01 02", "0x0020":"03"}.
json memoryToJson(const std::map<std::uint32_t, std::uint8_t>& memory) {
  json out = json::object();
  std::optional<std::uint32_t> start;
  std::vector<std::uint8_t> run;
  auto flush = [&] {
    if (start) out[hexAddress(*start)] = hexText(run, true);
    start.reset();
    run.clear();
  };
  for (const auto& [address, value] : memory) {
    // The map iterates in ascending address order, so any gap ends the current run.
    if (start && *start + run.size() != address) flush();
    if (!start) start = address;
    run.push_back(value);
  }
  // Writes out the last run. An empty map leaves this as a no-op and returns an empty object.
  flush();
  return out;
}

// An object of hexadecimal flash addresses and the printable texts written
// there into the image made from `firmware`.
std::map<std::uint32_t, std::string> parseFlashTexts(const json& v, const std::string& path,
                                                     const std::optional<FirmwareDescription>& firmware) {
  if (!v.is_object()) failAt(path, "must be an object of hexadecimal flash addresses and texts");
  // The image size comes from the firmware description, so parseDrive must parse "firmware" before
  // "flashTexts".
  if (!firmware) failAt(path, "needs \"firmware\": the texts go into the image made from it");
  std::map<std::uint32_t, std::string> out;
  for (const auto& [key, text] : v.items()) {
    const auto address = hexNumber(key);
    if (!address) failAt(path + "." + key, "must be named by a hexadecimal flash address");
    const auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E; };
    if (!text.is_string() || text.get_ref<const std::string&>().empty() ||
        !std::all_of(text.get_ref<const std::string&>().begin(), text.get_ref<const std::string&>().end(), printable)) {
      failAt(path + "." + key, "must be a text of printable characters");
    }
    const auto& s = text.get_ref<const std::string&>();
    // A text may end exactly at the end of the image. In a 4096-byte image, four characters at
    // 0xFFC pass, and five fail.
    if (*address + s.size() > firmware->size) {
      failAt(path + "." + key, "runs past the end of the " + std::to_string(firmware->size) + "-byte image");
    }
    out[static_cast<std::uint32_t>(*address)] = s;
  }
  return out;
}

// Pairs a name as read from the file with an enum value held as int, so one choose and nameOf
// template serves every enum table.
struct Named {
  const char* name;
  int value;
};

// An absent key returns fallback, which callers pass as the current value so defaults survive. A
// string is matched case-insensitively against the names. Anything else, including a non-string,
// goes to r.fail with the list of names.
template <std::size_t N>
int choose(FieldReader& r, const std::string& key, const Named (&names)[N], int fallback) {
  const auto* v = r.member(key);
  if (!v) return fallback;
  if (v->is_string()) {
    const auto s = lower(v->get<std::string>());
    for (const auto& n : names) {
      if (s == n.name) return n.value;
    }
  }
  std::string list;
  // Builds a quoted, comma-separated list, e.g. "tray", "slot", "caddy".
  for (std::size_t i = 0; i < N; ++i) list += (i ? ", \"" : "\"") + std::string(names[i].name) + "\"";
  r.fail(key, "must be one of " + list);
}

// Does the reverse lookup for writing. A value missing from the table falls back to the first
// entry's name, so writing always yields a name.
template <std::size_t N>
const char* nameOf(const Named (&names)[N], int value) {
  for (const auto& n : names) {
    if (n.value == value) return n.name;
  }
  return names[0].name;
}

constexpr Named kLoaders[] = {{"tray", static_cast<int>(Loader::Tray)},
                              {"slot", static_cast<int>(Loader::Slot)},
                              {"caddy", static_cast<int>(Loader::Caddy)}};

constexpr Named kMedia[] = {{"none", static_cast<int>(Medium::None)},
                            {"cd-rom", static_cast<int>(Medium::CdRom)},
                            {"cd-r", static_cast<int>(Medium::CdR)},
                            {"cd-rw", static_cast<int>(Medium::CdRw)},
                            {"dvd-rom", static_cast<int>(Medium::DvdRom)},
                            {"dvd-r", static_cast<int>(Medium::DvdR)},
                            {"dvd-ram", static_cast<int>(Medium::DvdRam)},
                            {"dvd-rw", static_cast<int>(Medium::DvdRw)},
                            {"dvd+rw", static_cast<int>(Medium::DvdPlusRw)},
                            {"dvd+r", static_cast<int>(Medium::DvdPlusR)}};

// parseState turns choose's result back into a bool by comparing it with 1.
constexpr Named kTray[] = {{"closed", 0}, {"open", 1}};

constexpr Named kLoaderFamilies[] = {{"download", static_cast<int>(LoaderFamily::Download)},
                                     {"legacy", static_cast<int>(LoaderFamily::Legacy)},
                                     {"buffermode", static_cast<int>(LoaderFamily::BufferMode)},
                                     {"checksummed", static_cast<int>(LoaderFamily::Checksummed)},
                                     {"trayopen", static_cast<int>(LoaderFamily::TrayOpen)},
                                     {"cc", static_cast<int>(LoaderFamily::Cc)}};

// The names are lower case because choose lowers the text before comparing.
constexpr Named kEffects[] = {{"sense", static_cast<int>(DriveFault::Effect::Sense)},
                              {"noanswer", static_cast<int>(DriveFault::Effect::NoAnswer)},
                              {"transporterror", static_cast<int>(DriveFault::Effect::TransportError)},
                              {"busy", static_cast<int>(DriveFault::Effect::Busy)},
                              {"vanish", static_cast<int>(DriveFault::Effect::Vanish)},
                              {"corrupt", static_cast<int>(DriveFault::Effect::Corrupt)},
                              {"shortanswer", static_cast<int>(DriveFault::Effect::ShortAnswer)},
                              {"neverfinishes", static_cast<int>(DriveFault::Effect::NeverFinishes)}};
// faultToJson indexes this list by the Effect value, so its order must follow the enumeration.
// Reading a written name such as "noAnswer" works because choose lowers it to "noanswer".
constexpr const char* kEffectNames[] = {"sense", "noAnswer", "transportError", "busy", "vanish", "corrupt", "shortAnswer", "neverFinishes"};

struct BusName {
  const char* name;
  std::uint32_t type;
};
// Both "internal" and "atapi" read as 2. Because "internal" comes first, busToJson writes 2 back
// as "internal".
constexpr BusName kBuses[] = {{"internal", 2}, {"atapi", 2}, {"usb", 7}, {"sata", 11}, {"scsi", 1}, {"ata", 3}};

// An absent field gives 2, and a known name gives its number. Any integer from 0 to 0xFFFFFFFF is
// taken as it stands. Every other value is reported through r.fail.
std::uint32_t parseBus(FieldReader& r) {
  const auto* v = r.member("bus");
  if (!v) return 2;
  if (v->is_string()) {
    const auto s = lower(v->get<std::string>());
    for (const auto& b : kBuses) {
      if (s == b.name) return b.type;
    }
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  r.fail("bus", "must be \"internal\", \"usb\", \"sata\", \"scsi\", \"ata\" or a storage bus-type number");
}

// Writes a bus number with no name as a plain number, so parseBus reads it back through its
// integer branch.
json busToJson(std::uint32_t type) {
  if (type == 2) return "internal";
  for (const auto& b : kBuses) {
    if (b.type == type) return b.name;
  }
  return type;
}

// Passes the range 0..max to r.integer. A smaller max narrows the field, as with the ASPI target's
// 0..15.
std::uint8_t byteField(FieldReader& r, const std::string& key, std::uint8_t fallback, int max = 255) {
  return static_cast<std::uint8_t>(r.integer(key, fallback, 0, max));
}

void parseAttachment(FieldReader& r, Attachment& a) {
  const auto letter = r.string("letter", "");
  if (!letter.empty()) {
    // Accepts "D", "D:" and "D:\" in either case. All three are stored as "D:".
    const bool ok = (letter.size() == 2 && letter[1] == ':') || (letter.size() == 3 && letter.substr(1) == ":\\") ||
                    letter.size() == 1;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
    // A single non-letter such as "1" fails the A..Z check. C is refused by name.
    if (!ok || c < 'A' || c > 'Z' || c == 'C') r.fail("letter", "must be a drive letter other than C, such as \"D:\"");
    a.letter = std::string(1, c) + ":";
  }
  // The string forms must match exactly, including case. An absent field leaves the address
  // settings as they were.
  if (const auto* v = r.member("address")) {
    if (v->is_string() && v->get<std::string>() == "fails") {
      a.addressQuery = AddressQuery::Fails;
    } else if (v->is_string() && v->get<std::string>() == "zeroLength") {
      a.addressQuery = AddressQuery::ZeroLength;
    } else if (v->is_object()) {
      // The nested reader carries the path "...address", so errors name the subfield, e.g.
      // address.lun.
      FieldReader ar(*v, r.pathOf("address"));
      a.address.port = byteField(ar, "port", 0);
      a.address.path = byteField(ar, "path", 0);
      a.address.target = byteField(ar, "target", 0);
      a.address.lun = byteField(ar, "lun", 0);
      ar.finish();
    } else {
      r.fail("address", "must be an object with port, path, target and lun, \"fails\" or \"zeroLength\"");
    }
  }
  // Defaults to 0, which driveToJson leaves out when writing.
  a.openError = static_cast<std::uint32_t>(r.integer("openError", 0, 0, 0xFFFFFFFF));
  a.busType = parseBus(r);
  a.storageQueryWorks = r.boolean("storageQuery", true);
  // Sets a.aspi only when the object is given. parseDrive accepts a drive only if this or a letter
  // attaches it.
  if (const auto* v = r.object("aspi")) {
    FieldReader ar(*v, r.pathOf("aspi"));
    AspiAddress s;
    s.adapter = byteField(ar, "adapter", 0, 254);
    s.target = byteField(ar, "target", 0, 15);
    s.lun = byteField(ar, "lun", 0, 7);
    ar.finish();
    a.aspi = s;
  }
  if (const auto* v = r.member("noDataCommandsLost")) {
    if (v->is_boolean()) {
      // true maps to All and false to None. The only string accepted is the exact
      // "exceptPersistentPrevent".
      a.noDataCommandsLost = v->get<bool>() ? NoDataLoss::All : NoDataLoss::None;
    } else if (v->is_string() && v->get<std::string>() == "exceptPersistentPrevent") {
      a.noDataCommandsLost = NoDataLoss::AllButPersistentPrevent;
    } else {
      r.fail("noDataCommandsLost", "must be true, false or \"exceptPersistentPrevent\"");
    }
  }
}

// Takes an integer or hexadecimal text, so 27 and "0x1B" are the same profile. A string "27" is
// read as hexadecimal and gives 39.
std::uint16_t parseProfile(const json& v, const std::string& path) {
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFF) {
    return static_cast<std::uint16_t>(v.get<std::int64_t>());
  }
  if (v.is_string()) {
    auto n = hexNumber(v.get<std::string>());
    if (n && *n <= 0xFFFF) return static_cast<std::uint16_t>(*n);
  }
  failAt(path, "must be a profile number such as \"0x1B\" or 27");
}

// Starts from h's current values and uses each one as the default for its field, so only the
// fields given are changed.
void parseHardware(const json& value, const std::string& path, Hardware& h) {
  FieldReader r(value, path);
  if (const auto* v = r.member("flashId")) {
    // null clears the ID. Any other value must be text of exactly four bytes.
    if (v->is_null()) {
      h.flashId.reset();
    } else {
      std::optional<std::vector<std::uint8_t>> bytes;
      if (v->is_string()) bytes = hexBytes(v->get<std::string>());
      if (!bytes || bytes->size() != 4) r.fail("flashId", "must be four hexadecimal bytes such as \"BF B4 00 00\", or null");
      h.flashId = std::array<std::uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
    }
  }
  h.loader = static_cast<Loader>(choose(r, "loader", kLoaders, static_cast<int>(h.loader)));
  if (const auto* list = r.array("profiles")) {
    h.profiles.clear();
    for (std::size_t i = 0; i < list->size(); ++i) {
      h.profiles.push_back(parseProfile((*list)[i], r.pathOf("profiles") + "[" + std::to_string(i) + "]"));
    }
    // The count is checked after every entry is parsed, so a bad entry is reported before an
    // over-long list.
    if (h.profiles.size() > 60) r.fail("profiles", "must list at most 60 profiles");
  }
  h.readBufferF0 = r.boolean("readBufferF0", h.readBufferF0);
  h.readBuffer01 = r.boolean("readBuffer01", h.readBuffer01);
  h.inquiryMarker = r.string("inquiryMarker", h.inquiryMarker);
  // fieldText is called only to validate; its result is thrown away. Its FirmwareError is turned
  // into an error on this field.
  if (!h.inquiryMarker.empty()) {
    try {
      fieldText(h.inquiryMarker, 4, "inquiryMarker");
    } catch (const FirmwareError&) {
      r.fail("inquiryMarker", "must be up to 4 printable characters, such as \"QUIL\"");
    }
  }
  h.inquiryLength = byteField(r, "inquiryLength", h.inquiryLength, static_cast<int>(kInquiryTemplateSize));
  h.strap = r.boolean("strap", h.strap);
  // The marker is held as a char, with 0 meaning none. In the file it is text of zero or one
  // character.
  const auto marker = r.string("vendorDataMarker", h.vendorDataMarker ? std::string(1, h.vendorDataMarker) : "");
  if (marker.size() > 1) r.fail("vendorDataMarker", "must be one character or empty");
  h.vendorDataMarker = marker.empty() ? 0 : marker[0];
  h.spinUpSeconds = r.number("spinUpSeconds", h.spinUpSeconds, 0.0, 3600.0);
  h.trayMoveSeconds = r.number("trayMoveSeconds", h.trayMoveSeconds, 0.0, 60.0);
  h.serialNumber = r.string("serialNumber", h.serialNumber);
  if (h.serialNumber.size() > 32) r.fail("serialNumber", "must be at most 32 characters");
  h.flashSectorSize = static_cast<std::size_t>(r.integer("flashSectorSize", static_cast<std::int64_t>(h.flashSectorSize),
                                                         static_cast<std::int64_t>(FlashMemory::kMinimumSectorSize),
                                                         static_cast<std::int64_t>(FlashMemory::kMaximumSectorSize)));
  // The value must pass both the range check and this check, so 4096 passes and 6000 fails.
  if (!std::has_single_bit(h.flashSectorSize)) r.fail("flashSectorSize", "must be a power of two, such as 4096 or 65536");
  r.finish();
}

void parseVendorPage(const json& value, const std::string& path, VendorPageSettings& v) {
  // A boolean only switches the page on or off and keeps the other settings. An object always
  // switches it on.
  if (value.is_boolean()) {
    v.present = value.get<bool>();
    return;
  }
  FieldReader r(value, path);
  v.present = true;
  v.signature = r.string("signature", v.signature);
  // The length is checked even when the signature comes from v's existing value rather than from
  // the file.
  if (v.signature.size() != 8) r.fail("signature", "must be 8 characters, such as \"TARNVELD\"");
  // Changed only when given; otherwise v.length keeps what it held.
  if (r.has("length")) v.length = static_cast<std::uint16_t>(r.integer("length", 0, 0, 0xFFFF));
  v.bankModulus = byteField(r, "bankModulus", v.bankModulus);
  v.flags = byteField(r, "flags", v.flags);
  v.encryption = byteField(r, "encryption", v.encryption);
  if (const auto* list = r.array("ranges")) {
    if (list->size() > kMaxRangeRecords) r.fail("ranges", "must hold at most 13 records (the page is 240 bytes)");
    v.ranges.clear();
    for (std::size_t i = 0; i < list->size(); ++i) {
      FieldReader rr((*list)[i], r.pathOf("ranges") + "[" + std::to_string(i) + "]");
      RangeRecord rec;
      rec.kind = byteField(rr, "kind", 0);
      // first and last are each limited to 24 bits.
      rec.first = static_cast<std::uint32_t>(rr.integer("first", 0, 0, 0xFFFFFF));
      rec.last = static_cast<std::uint32_t>(rr.integer("last", 0, 0, 0xFFFFFF));
      rr.finish();
      v.ranges.push_back(rec);
    }
  }
  if (const auto* k = r.member("key")) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (k->is_string()) bytes = hexBytes(k->get<std::string>());
    // The key must be exactly 16 bytes; spaced and unspaced text both parse.
    if (!bytes || bytes->size() != 16) r.fail("key", "must be 16 hexadecimal bytes");
    std::copy(bytes->begin(), bytes->end(), v.key.begin());
  }
  r.finish();
}

void parseState(const json& value, const std::string& path, DriveState& s) {
  FieldReader r(value, path);
  // Maps "closed" and "open" to 0 and 1 and back to the bool.
  s.trayOpen = choose(r, "tray", kTray, s.trayOpen ? 1 : 0) == 1;
  s.medium = static_cast<Medium>(choose(r, "medium", kMedia, static_cast<int>(s.medium)));
  s.prevent = r.boolean("prevent", s.prevent);
  s.persistentPrevent = r.boolean("persistentPrevent", s.persistentPrevent);
  // backgroundFormat is limited to 0..3.
  s.backgroundFormat = byteField(r, "backgroundFormat", s.backgroundFormat, 3);
  s.ejectRefusals = static_cast<std::uint32_t>(r.integer("ejectRefusals", s.ejectRefusals, 0, 0xFFFFFFFF));
  s.discTakenOnEject = r.boolean("discTakenOnEject", s.discTakenOnEject);
  s.trayStaysOpen = static_cast<std::uint32_t>(r.integer("trayStaysOpen", s.trayStaysOpen, 0, 0xFFFFFFFF));
  // null clears the pending unit attention. Otherwise the sense must have key 6, so "06/28/00"
  // passes and "05/24/00" fails.
  if (const auto* v = r.member("unitAttention")) {
    if (v->is_null()) {
      s.unitAttention.reset();
    } else {
      s.unitAttention = parseSense(*v, r.pathOf("unitAttention"));
      if (s.unitAttention->key != 6) r.fail("unitAttention", "must have sense key 06");
    }
  }
  r.finish();
}

DriveFault parseFault(const json& value, const std::string& path) {
  FieldReader r(value, path);
  DriveFault f;
  // The command is matched as a prefix of up to 16 bytes. An empty or absent command parses to an
  // empty vector and is accepted.
  const auto command = r.string("command", "");
  auto bytes = hexBytes(command);
  if (!bytes || bytes->size() > 16) r.fail("command", "must be up to 16 hexadecimal bytes that start the command, such as \"DF 83\"");
  f.command = *bytes;
  f.skip = static_cast<std::uint32_t>(r.integer("skip", 0, 0, 0xFFFFFFFF));
  // count is set only when given. Otherwise it stays empty, and faultToJson writes it only when
  // set.
  if (r.has("count")) f.count = static_cast<std::uint32_t>(r.integer("count", 0, 0, 0xFFFFFFFF));
  f.probability = r.number("probability", 1.0, 0.0, 1.0);
  // This is checked before choose, so a missing effect is reported instead of falling back to the
  // effect with value 0.
  if (!r.has("effect")) {
    r.fail("effect", "is missing: one of \"sense\", \"noAnswer\", \"transportError\", \"busy\", \"vanish\", \"corrupt\", \"shortAnswer\", \"neverFinishes\"");
  }
  f.effect = static_cast<DriveFault::Effect>(choose(r, "effect", kEffects, 0));
  // Only the fields that belong to the chosen effect are read here.
  switch (f.effect) {
    case DriveFault::Effect::Sense:
      if (!r.has("sense")) r.fail("sense", "is needed for the effect \"sense\"");
      // Because has("sense") was checked just above, member returns a value here.
      f.sense = parseSense(*r.member("sense"), r.pathOf("sense"));
      break;
    case DriveFault::Effect::TransportError:
      // A transport error must be at least 1; the default is f.error's current value.
      f.error = static_cast<std::uint32_t>(r.integer("error", f.error, 1, 0xFFFFFFFF));
      break;
    case DriveFault::Effect::NoAnswer:
    case DriveFault::Effect::Busy:
    case DriveFault::Effect::Vanish:
      f.seconds = r.number("seconds", 0.0, 0.0, 1e7);
      break;
    case DriveFault::Effect::Corrupt:
      f.byte = static_cast<std::uint32_t>(r.integer("byte", 0, 0, 65535));
      break;
    case DriveFault::Effect::ShortAnswer:
      if (!r.has("bytes")) r.fail("bytes", "is needed for the effect \"shortAnswer\"");
      f.bytes = static_cast<std::uint32_t>(r.integer("bytes", 0, 0, 65535));
      break;
    case DriveFault::Effect::NeverFinishes:
      break;
  }
  r.finish();
  return f;
}

// Writes skip, count and probability only when they differ from parseFault's defaults of 0, unset
// and 1.0. It adds just the field that the effect uses.
json faultToJson(const DriveFault& f) {
  json j = {{"command", hexText(f.command, true)}, {"effect", kEffectNames[static_cast<int>(f.effect)]}};
  if (f.skip) j["skip"] = f.skip;
  if (f.count) j["count"] = *f.count;
  if (f.probability < 1.0) j["probability"] = f.probability;
  switch (f.effect) {
    case DriveFault::Effect::Sense: j["sense"] = senseText(f.sense); break;
    case DriveFault::Effect::TransportError: j["error"] = f.error; break;
    case DriveFault::Effect::Corrupt: j["byte"] = f.byte; break;
    case DriveFault::Effect::ShortAnswer: j["bytes"] = f.bytes; break;
    case DriveFault::Effect::NoAnswer:
    case DriveFault::Effect::Busy:
    case DriveFault::Effect::Vanish: j["seconds"] = f.seconds; break;
    case DriveFault::Effect::NeverFinishes: break;
  }
  return j;
}

FirmwareDescription parseFirmware(const json& value, const std::string& path) {
  FieldReader r(value, path);
  FirmwareDescription d;
  auto& id = d.identity;
  id.vendor = r.string("vendor", id.vendor);
  id.product = r.string("product", id.product);
  id.revision = r.string("revision", id.revision);
  id.vendorSpecific = r.string("vendorSpecific", id.vendorSpecific);
  id.extendedRevision = r.string("extendedRevision", id.extendedRevision);
  d.size = static_cast<std::size_t>(r.integer("size", static_cast<std::int64_t>(d.size),
                                              static_cast<std::int64_t>(kMinimumImageSize),
                                              static_cast<std::int64_t>(kMaximumImageSize)));
  // Defaults to 1 and is limited to non-negative int64 values, so the cast to uint64 keeps the
  // number.
  d.seed = static_cast<std::uint64_t>(r.integer("seed", 1, 0, INT64_MAX));
  d.bootBlock = r.boolean("bootBlock", true);
  r.finish();
  try {
    // Pads the texts and checks what the image will hold.
    id.vendor = fieldText(id.vendor, 8, "vendor");
    id.product = fieldText(id.product, 16, "product");
    // Builds a trial image at the minimum size with an empty text list. This only checks the
    // identity, seed and boot block; the image itself is thrown away.
    makeFirmwareImage(FirmwareDescription{d.identity, kMinimumImageSize, d.seed, d.bootBlock, {}});
  } catch (const FirmwareError& e) {
    // Turns a FirmwareError into a machine-file error that carries this section's path.
    throw MachineFileError("machine file: field \"" + path + "\": " + e.what());
  }
  return d;
}

// The vendor and product are written in the padded form parseFirmware stored. extendedRevision and
// bootBlock are written only when they differ from their defaults.
json firmwareToJson(const FirmwareDescription& d) {
  json j = {{"vendor", d.identity.vendor},
            {"product", d.identity.product},
            {"revision", d.identity.revision},
            {"vendorSpecific", d.identity.vendorSpecific},
            {"size", d.size},
            {"seed", d.seed}};
  if (!d.identity.extendedRevision.empty()) j["extendedRevision"] = d.identity.extendedRevision;
  if (!d.bootBlock) j["bootBlock"] = false;
  return j;
}

}  // namespace

// Does the inverse of parseSense: key 5, asc 0x24, ascq 0 gives "05/24/00".
std::string senseText(const Sense& s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X/%02X/%02X", s.key, s.asc, s.ascq);
  return buf;
}

// Reads the attachment fields from this same reader, because they sit at the drive's top level.
// Firmware is parsed before flashTexts, which needs its size.
DriveSettings parseDrive(const json& value, const std::string& path) {
  FieldReader r(value, path);
  DriveSettings d;
  parseAttachment(r, d.attachment);
  d.flashFile = r.string("flash", "");
  // The flash name must be a bare file name, with no '/', '\' or ':' and not "." or "..", because
  // loadFlash joins it onto the machine folder.
  if (!d.flashFile.empty() &&
      (d.flashFile.find_first_of("/\\:") != std::string::npos || d.flashFile == "." || d.flashFile == "..")) {
    r.fail("flash", "must be the name of a file in the machine folder");
  }
  if (const auto* f = r.object("firmware")) d.firmware = parseFirmware(*f, r.pathOf("firmware"));
  // A drive needs a flash file, a firmware description, or both.
  if (d.flashFile.empty() && !d.firmware) r.fail("flash", "or \"firmware\" must say what the drive's flash holds");
  if (const auto* h = r.object("hardware")) parseHardware(*h, r.pathOf("hardware"), d.hardware);
  // This top-level "loader" names the loader family. "hardware.loader" names the tray, slot or
  // caddy mechanism.
  d.loader.family = static_cast<LoaderFamily>(choose(r, "loader", kLoaderFamilies, static_cast<int>(d.loader.family)));
  // The block size must be from 16 to 0xFFFFFF; when absent, largestBlock keeps its value.
  if (r.has("largestBlock")) d.loader.largestBlock = static_cast<std::uint32_t>(r.integer("largestBlock", 0, 16, 0xFFFFFF));
  if (const auto* g = r.member("guardBytes")) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (g->is_string()) bytes = hexBytes(g->get<std::string>());
    if (!bytes || bytes->size() != 2) r.fail("guardBytes", "must be two hexadecimal bytes such as \"6B 1D\"");
    d.loader.guardBytes = {(*bytes)[0], (*bytes)[1]};
  }
  if (r.has("signature")) {
    const auto text = r.string("signature", "");
    // Each of the four characters must be printable ASCII from 0x20 to 0x7E.
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
      r.fail("signature", "must be four printable ASCII characters");
    }
    std::copy(text.begin(), text.end(), d.loader.signature.begin());
  }
  if (const auto* g = r.member("unlockGuard")) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (g->is_string()) bytes = hexBytes(g->get<std::string>());
    if (!bytes || bytes->size() != 10) r.fail("unlockGuard", "must be ten hexadecimal bytes");
    std::copy(bytes->begin(), bytes->end(), d.loader.unlockGuard.begin());
  }
  if (const auto* list = r.array("selectCodes")) {
    d.loader.selectCodes.clear();
    for (const auto& code : *list) {
      const std::string text = code.is_string() ? code.get<std::string>() : std::string();
      // Each code is a capital letter and three digits, such as "T604", stored as four bytes.
      if (text.size() != 4 || text[0] < 'A' || text[0] > 'Z' ||
          !std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        r.fail("selectCodes", "must hold codes of a capital letter and three digits, such as \"T604\"");
      }
      d.loader.selectCodes.push_back({static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                      static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])});
    }
  }
  d.loader.resetSeconds = r.number("resetSeconds", d.loader.resetSeconds, 0, 1e9);
  if (const auto* v = r.member("vendorPage")) {
    // parseVendorPage treats any non-boolean as an object, so other types are rejected here first.
    if (!v->is_boolean() && !v->is_object()) r.fail("vendorPage", "must be false, true or an object");
    parseVendorPage(*v, r.pathOf("vendorPage"), d.vendorPage);
  }
  if (const auto* s = r.object("state")) parseState(*s, r.pathOf("state"), d.state);
  // memory spans the full 32-bit address space, while nvram is limited to addresses 0..0xFFFF.
  if (const auto* m = r.member("memory")) d.memory = parseMemory(*m, r.pathOf("memory"), 0xFFFFFFFFull);
  if (const auto* m = r.member("nvram")) d.nvram = parseMemory(*m, r.pathOf("nvram"), 0xFFFF);
  if (const auto* t = r.member("flashTexts")) d.flashTexts = parseFlashTexts(*t, r.pathOf("flashTexts"), d.firmware);
  if (const auto* list = r.array("faults")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      d.faults.push_back(parseFault((*list)[i], r.pathOf("faults") + "[" + std::to_string(i) + "]"));
    }
  }
  d.seed = static_cast<std::uint64_t>(r.integer("seed", 1, 0, INT64_MAX));
  r.finish();
  // A drive must have a drive letter or an ASPI address, or both.
  if (d.attachment.letter.empty() && !d.attachment.aspi) {
    r.fail("letter", "or \"aspi\" must attach the drive to the machine");
  }
  return d;
}

// The flash name comes in as a parameter rather than from d.flashFile, so the caller can supply
// one such as flashFileName's. The hardware, loader and state sections are always written in full.
json driveToJson(const DriveSettings& d, const std::string& flashFile) {
  json j = json::object();
  const auto& a = d.attachment;
  if (!a.letter.empty()) j["letter"] = a.letter;
  switch (a.addressQuery) {
    case AddressQuery::Answers:
      j["address"] = {{"port", a.address.port}, {"path", a.address.path}, {"target", a.address.target},
                      {"lun", a.address.lun}};
      break;
    case AddressQuery::Fails: j["address"] = "fails"; break;
    case AddressQuery::ZeroLength: j["address"] = "zeroLength"; break;
  }
  if (a.openError) j["openError"] = a.openError;
  j["bus"] = busToJson(a.busType);
  if (!a.storageQueryWorks) j["storageQuery"] = false;
  if (a.aspi) j["aspi"] = {{"adapter", a.aspi->adapter}, {"target", a.aspi->target}, {"lun", a.aspi->lun}};
  // None writes nothing. The other two settings write the same forms parseAttachment reads.
  if (a.noDataCommandsLost == NoDataLoss::All) j["noDataCommandsLost"] = true;
  if (a.noDataCommandsLost == NoDataLoss::AllButPersistentPrevent) j["noDataCommandsLost"] = "exceptPersistentPrevent";
  if (!flashFile.empty()) j["flash"] = flashFile;
  if (d.firmware) j["firmware"] = firmwareToJson(*d.firmware);

  const auto& h = d.hardware;
  json profiles = json::array();
  char buf[16];
  for (auto p : h.profiles) {
    // Profiles are written as text such as "0x1B", which parseProfile reads back as hexadecimal.
    std::snprintf(buf, sizeof buf, "0x%02X", p);
    profiles.push_back(buf);
  }
  // An unset flash ID is written as null, which parseHardware reads back as a reset.
  j["hardware"] = {{"flashId", h.flashId ? json(hexText({h.flashId->begin(), h.flashId->end()}, true)) : json(nullptr)},
                   {"loader", nameOf(kLoaders, static_cast<int>(h.loader))},
                   {"profiles", profiles},
                   {"readBufferF0", h.readBufferF0},
                   {"readBuffer01", h.readBuffer01},
                   {"inquiryMarker", h.inquiryMarker},
                   {"inquiryLength", h.inquiryLength},
                   {"strap", h.strap},
                   {"vendorDataMarker", h.vendorDataMarker ? std::string(1, h.vendorDataMarker) : std::string()},
                   {"spinUpSeconds", h.spinUpSeconds},
                   {"trayMoveSeconds", h.trayMoveSeconds},
                   {"serialNumber", h.serialNumber},
                   {"flashSectorSize", h.flashSectorSize}};
  j["loader"] = nameOf(kLoaderFamilies, static_cast<int>(d.loader.family));
  if (d.loader.largestBlock) j["largestBlock"] = *d.loader.largestBlock;
  j["guardBytes"] = hexText({d.loader.guardBytes.begin(), d.loader.guardBytes.end()}, true);
  j["signature"] = std::string(d.loader.signature.begin(), d.loader.signature.end());
  j["unlockGuard"] = hexText({d.loader.unlockGuard.begin(), d.loader.unlockGuard.end()}, true);
  json codes = json::array();
  for (const auto& c : d.loader.selectCodes) codes.push_back(std::string(c.begin(), c.end()));
  j["selectCodes"] = codes;
  j["resetSeconds"] = d.loader.resetSeconds;

  const auto& v = d.vendorPage;
  if (!v.present) {
    j["vendorPage"] = false;
  } else {
    json ranges = json::array();
    for (const auto& r : v.ranges) ranges.push_back({{"kind", r.kind}, {"first", r.first}, {"last", r.last}});
    json page = {{"signature", v.signature}, {"bankModulus", v.bankModulus}, {"flags", v.flags},
                 {"encryption", v.encryption}, {"ranges", ranges}, {"key", hexText({v.key.begin(), v.key.end()}, false)}};
    // length is written only when set, matching parseVendorPage, which sets it only when given.
    if (v.length) page["length"] = *v.length;
    j["vendorPage"] = page;
  }

  const auto& s = d.state;
  j["state"] = {{"tray", s.trayOpen ? "open" : "closed"},
                {"medium", nameOf(kMedia, static_cast<int>(s.medium))},
                {"prevent", s.prevent},
                {"persistentPrevent", s.persistentPrevent},
                {"backgroundFormat", s.backgroundFormat},
                {"ejectRefusals", s.ejectRefusals},
                {"discTakenOnEject", s.discTakenOnEject},
                {"trayStaysOpen", s.trayStaysOpen},
                {"unitAttention", s.unitAttention ? json(senseText(*s.unitAttention)) : json(nullptr)}};
  if (!d.memory.empty()) j["memory"] = memoryToJson(d.memory);
  if (!d.nvram.empty()) j["nvram"] = memoryToJson(d.nvram);
  if (!d.flashTexts.empty()) {
    json texts = json::object();
    for (const auto& [address, text] : d.flashTexts) texts[hexAddress(address)] = text;
    j["flashTexts"] = texts;
  }
  if (!d.faults.empty()) {
    json faults = json::array();
    for (const auto& f : d.faults) faults.push_back(faultToJson(f));
    j["faults"] = faults;
  }
  j["seed"] = d.seed;
  return j;
}

// A plain boolean sets only whether the library is present and leaves every other setting at its
// default.
AspiSettings parseAspi(const json& value, const std::string& path) {
  AspiSettings a;
  if (value.is_boolean()) {
    a.library = value.get<bool>();
    return a;
  }
  FieldReader r(value, path);
  a.library = r.boolean("library", true);
  a.supportInfoEntry = r.boolean("getSupportInfo", true);
  a.sendCommandEntry = r.boolean("sendCommand", true);
  a.supportStatus = byteField(r, "status", 1);
  // hostAdapters stays unset unless it is given, and aspiToJson writes it only when set.
  if (r.has("hostAdapters")) a.hostAdapters = byteField(r, "hostAdapters", 1);
  a.events = r.boolean("events", true);
  a.abortWorks = r.boolean("abort", true);
  r.finish();
  return a;
}

json aspiToJson(const AspiSettings& a) {
  json j = {{"library", a.library},       {"getSupportInfo", a.supportInfoEntry}, {"sendCommand", a.sendCommandEntry},
            {"status", a.supportStatus}, {"events", a.events}, {"abort", a.abortWorks}};
  if (a.hostAdapters) j["hostAdapters"] = *a.hostAdapters;
  return j;
}

std::vector<std::uint8_t> loadFlash(const DriveSettings& d, const std::filesystem::path& folder,
                                    const std::string& path) {
  // A file is used only when a name is given, a folder is given and the file exists. Otherwise the
  // image is built from the firmware description.
  if (!d.flashFile.empty() && !folder.empty()) {
    const auto file = folder / d.flashFile;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      const auto size = std::filesystem::file_size(file, ec);
      // If the size cannot be read, the message reports 0 bytes.
      if (ec || size < kMinimumImageSize || size > kMaximumImageSize) {
        failAt(path + ".flash", "names a file of " + std::to_string(ec ? 0 : size) + " bytes; a flash holds " +
                                    std::to_string(kMinimumImageSize) + " to " + std::to_string(kMaximumImageSize));
      }
      std::ifstream in(file, std::ios::binary);
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // A short read or a failed open leaves the stream failed and is reported with the file's
      // full path.
      if (!in) failAt(path + ".flash", "names a file that cannot be read: " + file.string());
      return bytes;
    }
  }
  // Reached when there is no usable flash file, including a named file that is missing.
  if (!d.firmware) failAt(path + ".flash", "names a file that does not exist, and no \"firmware\" describes the image");
  std::vector<std::uint8_t> image;
  try {
    // The image is kCcMainAreaAddress bytes of 0xFF followed by a firmware image whose size is
    // reduced by that amount, so the total length stays d.firmware->size.
    if (d.loader.family == LoaderFamily::Cc) {
      // A CBh/CCh drive's firmware lives in its main area at 30000h; the
      // boot area before it is erased.
      if (d.firmware->size < kCcMainAreaAddress + kMinimumImageSize) {
        failAt(path + ".firmware", ".size: a CBh/CCh drive's flash holds its main area at 30000h and needs " +
                                       std::to_string(kCcMainAreaAddress + kMinimumImageSize) + " bytes or more");
      }
      FirmwareDescription main = *d.firmware;
      main.size -= kCcMainAreaAddress;
      image.assign(kCcMainAreaAddress, 0xFF);
      const auto code = makeFirmwareImage(main);
      image.insert(image.end(), code.begin(), code.end());
    } else {
      image = makeFirmwareImage(*d.firmware);
    }
  } catch (const FirmwareError& e) {
    failAt(path + ".firmware", std::string(": ") + e.what());
  }
  // Texts are written only into an image built from the description; a flash read from a file is
  // returned above without them.
  for (const auto& [address, text] : d.flashTexts) {
    // Checked against the image size when read.
    if (address <= image.size() && image.size() - address >= text.size()) {
      std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(address));
    }
  }
  return image;
}

// Uses the explicit name first, then one taken from the drive letter, e.g. "E:" gives
// "drive-e.bin". Otherwise it uses the index, so an ASPI-only drive at index 2 gets "drive-2.bin".
std::string flashFileName(const DriveSettings& d, std::size_t index) {
  if (!d.flashFile.empty()) return d.flashFile;
  if (!d.attachment.letter.empty()) {
    return "drive-" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(d.attachment.letter[0])))) +
           ".bin";
  }
  return "drive-" + std::to_string(index) + ".bin";
}

// Each set collects the values already seen, and insert(...).second is false on a repeat. So if
// drives[0] and drives[2] both use "E:", the error names drives[2].letter. Letters are stored as
// "X:", so "e" and "E:\" count as the same letter.
void checkDrives(const std::vector<DriveSettings>& drives) {
  std::set<std::string> letters;
  std::set<std::string> files;
  std::set<std::tuple<int, int, int>> aspi;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const auto& a = drives[i].attachment;
    const std::string path = "drives[" + std::to_string(i) + "]";
    if (!a.letter.empty() && !letters.insert(a.letter).second) failAt(path + ".letter", "is used by another drive");
    if (!drives[i].flashFile.empty() && !files.insert(drives[i].flashFile).second) {
      failAt(path + ".flash", "is the flash file of another drive");
    }
    if (a.aspi && !aspi.insert({a.aspi->adapter, a.aspi->target, a.aspi->lun}).second) {
      failAt(path + ".aspi", "is the address of another drive");
    }
  }
}

}  // namespace zeffra::sim
