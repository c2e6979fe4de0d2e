/*
 * Builds what the drive listing tool reports about optical drives, in two families. Through
 * AtapiDevice, listDrives selects each table entry in turn, asks it a fixed set of questions and
 * closes it; formatDrives turns that JSON into an aligned text table; findDrive resolves a
 * command-line name to a table index; rehearsalMachine writes the drives out as a machine file of
 * simulated twins. For the port-level engines, portDrives builds PortDrive records from either
 * driver's table, and findPortDrive, listPortDrives and formatPortDrives work only on those
 * records. Every successful SelectDrive is followed by CloseDrive before the next drive is
 * handled.
 */
#include "tools/drive_list.h"

#include "platform/trace.h"
#include "port/mtk_driver.h"
#include "port/serial_driver.h"
#include "port/task_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace zeffra::tools {
namespace {

using nlohmann::json;

// Copies a fixed-size char field up to its first NUL, or the whole array when it has none, so
// unterminated fields still end; trailing spaces are kept.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }


// Returns "usb" or "internal" for the drive at root and stores the raw bus type in busType; both
// are null when the storage property query fails. Every bus type other than USB counts as internal
// here.
json busOf(AtapiDevice& d, const std::string& root, json& busType) {
  std::array<std::uint8_t, platform::kStoragePropertyBufferSize> query{};  // device descriptor, standard query
  if (!d.QueryStorageProperty(root, query)) {
    busType = nullptr;
    return nullptr;
  }
  // The bus type is a little-endian 32-bit value in bytes 28 to 31 of the returned descriptor.
  const std::uint32_t type = static_cast<std::uint32_t>(query[28] | query[29] << 8 | query[30] << 16) |
                             static_cast<std::uint32_t>(query[31]) << 24;
  busType = type;
  return type == platform::kBusTypeUsb ? "usb" : "internal";
}

// What TEST UNIT READY says about the medium.
std::string mediumOf(AtapiDevice& d) {
  if (d.TestUnitReady()) return "present";
  // With outcome status zero the sense data is not consulted and the state stays unknown.
  if (d.outcome.status == 0) return "unknown";
  // Sense key 2 with additional code 0x3A is the SCSI not-ready, medium-not-present report.
  if (d.SenseIs(0x02, 0x3A)) return "none";
  // Not ready with code 0x04, or a unit attention (key 6), means the unit is not usable yet rather
  // than empty.
  if (d.SenseIs(0x02, 0x04) || d.SenseKeyIs(0x06)) return "becoming ready";
  return "unknown";
}

// Renders a listing value for the table: null as "-", booleans as yes/no, strings unquoted,
// anything else in its JSON form, e.g. the number 2 becomes "2".
std::string text(const json& v) {
  if (v.is_null()) return "-";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Rows of cells as lines, each column as wide as its widest cell, two
// spaces between columns.
std::string alignedColumns(const std::vector<std::vector<std::string>>& rows) {
  // widths grows to the longest row, so rows of different lengths are allowed.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      // Padding goes only between cells, never after the last one, so lines carry no trailing
      // spaces; with column widths 1 and 7, "#" is followed by two spaces, giving "#  address".
      if (c + 1 < row.size()) out += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

// Every record gets the same set of keys whether or not its drive opens: the keys that need an
// open drive are set to null when SelectDrive fails. CloseDrive runs after every entry, opened or
// not.
json listDrives(AtapiDevice& d) {
  json drives = json::array();
  for (int i = 0; i < d.DriveCount(); ++i) {
    const DRIVE_ENTRY* e = d.EntryAt(i);
    // Empty table slots are skipped, but the record's index stays the table position, which
    // findDrive's index form matches against.
    if (!e) continue;
    json r;
    r["index"] = i;
    r["address"] = {{"adapter", e->adapter}, {"pathId", e->pathId}, {"target", e->target}, {"lun", e->lun}};
    r["root"] = field(e->rootPath, sizeof e->rootPath);
    r["viaAspi"] = e->viaAspi != 0;
    r["vendor"] = field(e->vendor, sizeof e->vendor);
    r["product"] = field(e->product, sizeof e->product);
    r["revision"] = field(e->revision, sizeof e->revision);
    const bool opened = d.SelectDrive(static_cast<std::int16_t>(i));
    r["opened"] = opened;
    if (!opened) {
      for (const char* key : {"extendedRevision", "vendorPage", "flashId", "kind", "kindName", "tray", "medium"}) {
        r[key] = nullptr;
      }
    } else {
      if (d.ReadExtendedRevision()) {
        // The extended revision is the first 7 bytes of the read buffer, cut at the first NUL.
        r["extendedRevision"] = field(reinterpret_cast<const char*>(d.ReadBuffer()), 7);
      } else {
        r["extendedRevision"] = nullptr;
      }
      r["vendorPage"] = d.VendorInquiry();
      r["flashId"] = d.ReadFlashId() ? json(platform::trace::hexBytes({d.ReadBuffer(), 4})) : json(nullptr);
      const int kind = d.DriveKind();
      r["kind"] = kind;
      r["kindName"] = DriveKindName(kind);
      r["tray"] = d.IsTrayOpen() ? "open" : "closed";
      r["medium"] = mediumOf(d);
    }
    json busType;
    // Drives reached through ASPI get no bus query; busOf reads the storage property of the root
    // path, and r["root"] converts back to a string for it.
    r["bus"] = e->viaAspi ? json(nullptr) : busOf(d, r["root"], busType);
    r["busType"] = e->viaAspi ? json(nullptr) : busType;
    d.CloseDrive();
    drives.push_back(r);
  }
  // lastOpenError is reported once for the whole scan, alongside the drives.
  return {{"drives", drives}, {"lastOpenError", d.lastOpenError}};
}

std::optional<int> findDrive(const AtapiDevice& d, const std::string& name, std::string& error) {
  const auto allDigits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto present = [&](int i) { return d.EntryAt(i) != nullptr; };
  if (allDigits(name)) {
    // More than three digits is refused without parsing, so "0000000000007" fails and stoi never
    // sees a value too large for int.
    const int index = name.size() <= 3 ? std::stoi(name) : -1;
    if (index >= 0 && present(index)) return index;
    error = "no drive has index " + name;
    return std::nullopt;
  }
  // An address: four numbers separated by colons.
  int a[4];
  char tail = 0;
  // A fifth conversion succeeding means text trails the fourth number: "1:0:1:0x" returns 5, skips
  // the address form and falls through to root matching, where it fits no drive.
  if (std::sscanf(name.c_str(), "%d:%d:%d:%d%c", &a[0], &a[1], &a[2], &a[3], &tail) == 4) {
    for (int i = 0; i < d.DriveCount(); ++i) {
      const DRIVE_ENTRY* e = d.EntryAt(i);
      if (e && e->adapter == a[0] && e->pathId == a[1] && e->target == a[2] && e->lun == a[3]) return i;
    }
    error = "no drive has the address " + name;
    return std::nullopt;
  }
  // A root: "D:\", "D:" and "D" name the same drive letter.
  const auto canonical = [](std::string s) {
    while (!s.empty() && (s.back() == '\\' || s.back() == ':')) s.pop_back();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  };
  // canonical strips trailing backslashes and colons, then upper-cases, so "e:\\" and "E" both
  // become "E"; a name that strips to nothing, such as ":" or "", matches no drive.
  const std::string wanted = canonical(name);
  std::optional<int> found;
  for (int i = 0; i < d.DriveCount(); ++i) {
    const DRIVE_ENTRY* e = d.EntryAt(i);
    if (!e || wanted.empty() || canonical(field(e->rootPath, sizeof e->rootPath)) != wanted) continue;
    // A second match is an error rather than first-wins, so an ambiguous root never picks a drive
    // silently.
    if (found) {
      error = "more than one drive has the root " + name;
      return std::nullopt;
    }
    found = i;
  }
  if (!found) error = "no drive has the index, address or root " + name;
  return found;
}

namespace {

// A text a machine file takes: printable characters only (others become
// "?"), trailing NULs dropped.
std::string printable(const std::uint8_t* bytes, std::size_t size) {
  // Every byte outside 0x20 to 0x7E becomes '?'; trailing '?' are then dropped only where the
  // source byte was 0, so "AB\0\0" gives "AB" while a trailing 0x01 stays as "?".
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = bytes[i];
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  while (!out.empty() && out.back() == '?' && bytes[out.size() - 1] == 0) out.pop_back();
  return out;
}

// Reads the given number of bytes big-endian, e.g. {0x00, 0x1A} with 2 gives 0x1A; at most 4 bytes
// fit the result.
std::uint32_t be(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// The medium a disc of the drive's current profile is, as a machine file
// names it.
std::string mediumOfProfile(std::uint32_t profile) {
  // The cases are MMC profile codes; 0x13 and 0x14 both map to "dvd-rw", and anything unlisted,
  // including 0 when no profile was read, falls back to "cd-rom".
  switch (profile) {
    case 0x09: return "cd-r";
    case 0x0A: return "cd-rw";
    case 0x10: return "dvd-rom";
    case 0x11: return "dvd-r";
    case 0x12: return "dvd-ram";
    case 0x13:
    case 0x14: return "dvd-rw";
    case 0x1A: return "dvd+rw";
    case 0x1B: return "dvd+r";
    default: return "cd-rom";
  }
}

// Prints at least two hex digits after "0x", e.g. 0x1A gives "0x1A"; the buffer holds up to four
// digits.
std::string hex16(std::uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

// Describes one drive as a machine-file entry. What needs no open drive (letter, address, bus,
// identification) is set first, then the drive is selected for the rest; the letter comes from the
// table index, so index 2 gets "F:" whatever its root is.
json twinOf(AtapiDevice& d, const DRIVE_ENTRY& e, int index) {
  json drive;
  drive["letter"] = std::string(1, static_cast<char>('D' + index)) + ":";
  const std::string root = field(e.rootPath, sizeof e.rootPath);
  std::int16_t port = 0, pathId = 0, target = 0, lun = 0;
  // A query that succeeds but reports port -1 and target -1 counts as failing too.
  if (d.QueryScsiAddress(root, port, pathId, target, lun) && !(port == -1 && target == -1)) {
    drive["address"] = {{"port", port}, {"path", pathId}, {"target", target}, {"lun", lun}};
  } else {
    drive["address"] = "fails";
  }
  json busType;
  // Called only for the raw bus type left in busType; unlike in listDrives, it is asked even for
  // ASPI drives.
  busOf(d, root, busType);
  if (busType.is_null()) {
    drive["storageQuery"] = false;
  } else {
    switch (busType.get<std::uint32_t>()) {
      case platform::kBusTypeAtapi: drive["bus"] = "internal"; break;
      case platform::kBusTypeUsb: drive["bus"] = "usb"; break;
      case platform::kBusTypeSata: drive["bus"] = "sata"; break;
      case platform::kBusTypeScsi: drive["bus"] = "scsi"; break;
      case platform::kBusTypeAta: drive["bus"] = "ata"; break;
      // An unknown bus type is written as its number.
      default: drive["bus"] = busType; break;
    }
  }
  // Lengths 8, 16 and 4 cap each field at the standard INQUIRY widths; strnlen stops earlier at a
  // NUL.
  json firmware = {{"vendor", printable(reinterpret_cast<const std::uint8_t*>(e.vendor), strnlen(e.vendor, 8))},
                   {"product", printable(reinterpret_cast<const std::uint8_t*>(e.product), strnlen(e.product, 16))},
                   {"revision", printable(reinterpret_cast<const std::uint8_t*>(e.revision), strnlen(e.revision, 4))}};
  // Stored now so the early return below still carries the identification; it is stored again
  // further down because the json holds its own copy and later additions go only to the local.
  drive["firmware"] = firmware;
  // A drive that no longer opens keeps what the scan saw of it.
  if (!d.SelectDrive(static_cast<std::int16_t>(index))) return drive;
  auto* rb = d.ReadBuffer();
  json hardware;
  // The standard data as long as the drive gives it, its vendor-specific
  // bytes 36-55 with it.
  if (d.Inquiry(false, false, 0, 96, 0)) {
    // moved is capped at the 96 bytes asked for; bytes 36 to 55 become vendorSpecific, so 96 moved
    // gives 20 characters, 40 moved gives 4, and 36 or fewer gives "".
    const auto moved = std::min<std::uint32_t>(d.outcome.bytesTransferred, 96);
    hardware["inquiryLength"] = moved;
    firmware["vendorSpecific"] = moved > 36 ? printable(rb + 36, std::min<std::uint32_t>(moved, 56) - 36) : "";
  }
  if (d.ReadExtendedRevision()) firmware["extendedRevision"] = printable(rb, 7);
  hardware["flashId"] = d.ReadFlashId() ? json(platform::trace::hexBytes({rb, 4})) : json(nullptr);
  hardware["loader"] = d.IsSlotLoader() ? "slot" : "tray";
  std::uint32_t currentProfile = 0;
  // At least 12 bytes must have arrived before any header or descriptor field below is read.
  if (d.GetConfiguration(0, 0x0000, 248, 0) && d.outcome.bytesTransferred >= 12) {
    // The profile list feature: descriptors of 4 bytes from byte 12.
    const auto received = std::min<std::uint32_t>(d.outcome.bytesTransferred, 248);
    // Bytes 6 and 7 hold the current profile, kept for the state's medium at the end.
    currentProfile = be(rb + 6, 2);
    json profiles = json::array();
    // Only a feature with code 0 carries profile descriptors; rb[11] is its length, so rb[11] = 8
    // with 248 bytes received lists 2 profiles, and the count never reaches past the bytes
    // received.
    if (be(rb + 8, 2) == 0x0000) {
      const auto count = std::min<std::uint32_t>(rb[11] / 4, (received - 12) / 4);
      for (std::uint32_t i = 0; i < count; ++i) profiles.push_back(hex16(be(rb + 12 + 4 * i, 2)));
    }
    // hardware gets no "profiles" key when none were read.
    if (!profiles.empty()) hardware["profiles"] = profiles;
  }
  drive["firmware"] = firmware;
  drive["hardware"] = hardware;
  if (d.VendorInquiry()) {
    // The range count at byte 115 is capped at 13, so the last 8-byte range starts at byte 212 and
    // ends before byte 220.
    const auto n = std::min<std::uint32_t>(rb[115], 13);
    json ranges = json::array();
    for (std::uint32_t k = 0; k < n; ++k) {
      const auto* r = rb + 116 + 8 * k;
      // Each range has its kind in the first byte and first and last as 3-byte big-endian values
      // at offsets 2 and 5.
      ranges.push_back({{"kind", r[0]}, {"first", be(r + 2, 3)}, {"last", be(r + 5, 3)}});
    }
    // The key that follows the ranges is left out: the twin's is zeros.
    drive["vendorPage"] = {{"signature", printable(rb + 96, 8)}, {"length", be(rb + 104, 2)}, {"bankModulus", rb[111]},
                           {"flags", rb[112]}, {"encryption", rb[114]}, {"ranges", ranges}};
  } else {
    drive["vendorPage"] = false;
  }
  // Without a ready unit the medium is "none"; with one it is named from the profile read earlier.
  const bool present = d.TestUnitReady();
  drive["state"] = {{"tray", d.IsTrayOpen() ? "open" : "closed"},
                    {"medium", present ? mediumOfProfile(currentProfile) : "none"}};
  d.CloseDrive();
  return drive;
}

}  // namespace

// Only non-empty table slots become twins, but their letters still follow the table index, so a
// gap in the table leaves a letter unused.
json rehearsalMachine(AtapiDevice& d, const std::string& machineName) {
  json drives = json::array();
  for (int i = 0; i < d.DriveCount(); ++i) {
    if (const DRIVE_ENTRY* e = d.EntryAt(i)) drives.push_back(twinOf(d, *e, i));
  }
  return {{"name", "twin of " + machineName}, {"drives", drives}};
}

// The first row holds the column names, then one row per drive; ASPI drives show "(ASPI)" in the
// root column. An empty listing still prints the header before its note.
std::string formatDrives(const json& listing) {
  const char* const columns[] = {"#", "address", "root", "vendor", "product", "rev", "ext rev", "page",
                                 "flash id", "kind", "bus", "tray", "medium"};
  std::vector<std::vector<std::string>> rows;
  rows.emplace_back(std::begin(columns), std::end(columns));
  for (const auto& r : listing.at("drives")) {
    const auto& a = r.at("address");
    const std::string address = std::to_string(a.at("adapter").get<int>()) + ":" +
                                std::to_string(a.at("pathId").get<int>()) + ":" +
                                std::to_string(a.at("target").get<int>()) + ":" + std::to_string(a.at("lun").get<int>());
    rows.push_back({std::to_string(r.at("index").get<int>()), address, r.at("viaAspi").get<bool>() ? "(ASPI)" : text(r.at("root")),
                    text(r.at("vendor")), text(r.at("product")), text(r.at("revision")),
                    text(r.at("extendedRevision")), text(r.at("vendorPage")), text(r.at("flashId")),
                    text(r.at("kindName")), text(r.at("bus")), text(r.at("tray")), text(r.at("medium"))});
  }
  std::ostringstream out;
  out << alignedColumns(rows);
  if (listing.at("drives").empty()) out << "(no optical drive found)\n";
  return out.str();
}

}  // namespace zeffra::tools

// ---------------------------------------------------------------- port-level engines

namespace zeffra::tools {
namespace {

// Indexed in step with kChannelBase: where a base port sits in that array picks its name here.
constexpr std::array<const char*, 4> kChannelNames{"primary", "secondary", "tertiary", "quaternary"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Pads with zeros to the given number of hex digits, e.g. (0x170, 4) gives "0170" and (0xA0, 2)
// gives "A0".
std::string hexText(unsigned value, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// Only positions where an ATAPI device was found become drives; index is the position, so indexes
// can have gaps, and entry refers to the driver's own entry, so the driver must outlive the list.
std::vector<PortDrive> portDrives(MtkDriver& driver) {
  std::vector<PortDrive> drives;
  for (int position = 0; position < kPositions; ++position) {
    if (!driver.positions[static_cast<std::size_t>(position)].atapiPresent) continue;
    const auto row = portTableRow(position);
    drives.push_back({position, &driver.EntryAt(position), row.basePort, row.driveSelect == kSelectSlave, true});
  }
  return drives;
}

// Indexes follow the serial engine's scan order; the entry's portWord is the base, a nonzero lun
// marks the slave, and no address is claimed.
std::vector<PortDrive> portDrives(const TSerialDriver& driver) {
  std::vector<PortDrive> drives;
  for (int i = 0; i < driver.EntryCount(); ++i) {
    if (const DRIVE_ENTRY* e = driver.EntryAt(i)) drives.push_back({i, e, e->portWord, e->lun != 0, false});
  }
  return drives;
}

std::optional<int> findPortDrive(const std::vector<PortDrive>& drives, const std::string& name, std::string& error) {
  // fits returns the index of the first drive passing the test, not its position in the vector.
  const auto fits = [&](const auto& test) -> std::optional<int> {
    for (const auto& d : drives) {
      if (test(d)) return d.index;
    }
    return std::nullopt;
  };
  // Lower-casing lets "Secondary:Master" and "01F0/b0" match.
  const std::string word = lower(name);
  if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int index = word.size() <= 3 ? std::stoi(word) : -1;
    // Compared with each drive's own index, so on the kernel-driver engine "0" fails when position
    // 0 is empty.
    if (const auto found = fits([&](const PortDrive& d) { return d.index == index; })) return found;
    error = "no drive has index " + name;
    return std::nullopt;
  }
  int a[4];
  char tail = 0;
  // Tried before the channel:position form because both contain colons; only drives withAddress
  // can match.
  if (std::sscanf(word.c_str(), "%d:%d:%d:%d%c", &a[0], &a[1], &a[2], &a[3], &tail) == 4) {
    if (const auto found = fits([&](const PortDrive& d) {
          const DRIVE_ENTRY& e = *d.entry;
          return d.withAddress && e.adapter == a[0] && e.pathId == a[1] && e.target == a[2] && e.lun == a[3];
        })) {
      return found;
    }
    error = "no drive has the address " + name;
    return std::nullopt;
  }
  // Channel and position: "secondary:master".
  if (const auto colon = word.find(':'); colon != std::string::npos) {
    const std::string channel = word.substr(0, colon);
    const std::string position = word.substr(colon + 1);
    const auto named = std::find(kChannelNames.begin(), kChannelNames.end(), channel);
    // An unknown channel or position falls through to the base/select form instead of failing
    // here.
    if (named != kChannelNames.end() && (position == "master" || position == "slave")) {
      const auto base = kChannelBase[static_cast<std::size_t>(named - kChannelNames.begin())];
      if (const auto found = fits([&](const PortDrive& d) { return d.base == base && d.slave == (position == "slave"); })) {
        return found;
      }
      error = "no drive is the " + position + " of the " + channel + " channel";
      return std::nullopt;
    }
  }
  // Base port and drive select: "170/A0".
  unsigned base = 0;
  unsigned select = 0;
  // Base and select are read as hex and select must be exactly the master or slave value; "d:"
  // reads only one number, so it falls through to the final error.
  if (std::sscanf(word.c_str(), "%x/%x%c", &base, &select, &tail) == 2 && (select == kSelectMaster || select == kSelectSlave)) {
    if (const auto found = fits([&](const PortDrive& d) { return d.base == base && d.slave == (select == kSelectSlave); })) {
      return found;
    }
    error = "no drive sits at " + name;
    return std::nullopt;
  }
  error = "no drive has the index, address, channel and position, or base and select " + name;
  return std::nullopt;
}

// channel is null for a base port outside kChannelBase; address appears only for withAddress
// drives, and formatPortDrives shows "-" for the rest.
json listPortDrives(const std::vector<PortDrive>& drives, const std::string& engine) {
  json list = json::array();
  for (const auto& d : drives) {
    const DRIVE_ENTRY& e = *d.entry;
    const auto* channel = std::find(kChannelBase.begin(), kChannelBase.end(), d.base);
    json r = {{"index", d.index},
              {"channel", channel == kChannelBase.end()
                              ? json(nullptr)
                              : json(kChannelNames[static_cast<std::size_t>(channel - kChannelBase.begin())])},
              {"base", hexText(d.base, 4)},
              {"position", d.slave ? "slave" : "master"},
              {"select", hexText(d.slave ? kSelectSlave : kSelectMaster, 2)},
              {"vendor", field(e.vendor, sizeof e.vendor)},
              {"product", field(e.product, sizeof e.product)},
              {"revision", field(e.revision, sizeof e.revision)}};
    if (d.withAddress) r["address"] = {{"adapter", e.adapter}, {"pathId", e.pathId}, {"target", e.target}, {"lun", e.lun}};
    list.push_back(std::move(r));
  }
  return {{"engine", engine}, {"drives", list}};
}

// Same layout rules as formatDrives; base and select share one column, as in "0170/A0".
std::string formatPortDrives(const json& listing) {
  std::vector<std::vector<std::string>> rows{{"#", "address", "channel", "position", "base/select", "vendor", "product", "rev"}};
  for (const auto& r : listing.at("drives")) {
    std::string address = "-";
    if (r.contains("address")) {
      const auto& a = r.at("address");
      address = std::to_string(a.at("adapter").get<int>()) + ":" + std::to_string(a.at("pathId").get<int>()) + ":" +
                std::to_string(a.at("target").get<int>()) + ":" + std::to_string(a.at("lun").get<int>());
    }
    rows.push_back({std::to_string(r.at("index").get<int>()), address, text(r.at("channel")), text(r.at("position")),
                    text(r.at("base")) + "/" + text(r.at("select")), text(r.at("vendor")), text(r.at("product")),
                    text(r.at("revision"))});
  }
  std::ostringstream out;
  out << alignedColumns(rows);
  if (listing.at("drives").empty()) out << "(no drive found)\n";
  return out.str();
}

}  // namespace zeffra::tools
