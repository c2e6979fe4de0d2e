/*
 * Loads, holds and saves a simulated Windows machine. fromJson reads machine.json section by
 * section through FieldReader into Windows, user, power, directory, disk, registry, record and
 * drive settings. RegistryStore keeps keys and values case-insensitively and turns them back into
 * JSON in the same form. FileStore maps drive C: paths into a drive_c folder on the host, holds
 * writes and removals in memory until apply, and accounts for free space and read-only paths. save
 * applies the file changes, then writes changed flash images and machine.json, each through a .new
 * file that is renamed. Session requests, shell starts and suspend-query answers are recorded
 * under recordsMutex_ and saved back in the file.
 */
#include "sim/machine.h"

#include "sim/drive_file.h"
#include "sim/field_reader.h"
#include "sim/ide_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zeffra::sim {
namespace {

using platform::RegistryType;
using platform::RegistryValue;

// Lowercases through unsigned char, as std::tolower needs for bytes above 7Fh. Every
// case-insensitive lookup in the stores goes through this.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Each SID is its six-byte identifier authority followed by its subauthorities, so these three are
// S-1-5-32-544, S-1-5-32-545 and S-1-1-0.
const platform::Sid kAdministrators{{0, 0, 0, 0, 0, 5}, {32, 544}};
const platform::Sid kUsers{{0, 0, 0, 0, 0, 5}, {32, 545}};
const platform::Sid kEveryone{{0, 0, 0, 0, 0, 1}, {0}};

// The groups a user gets without "user.groups": Everyone, then Administrators only for an
// administrator, then Users, all enabled.
std::vector<platform::TokenGroup> defaultGroups(bool administrator) {
  std::vector<platform::TokenGroup> groups{{kEveryone, platform::kSeGroupEnabled}};
  if (administrator) groups.push_back({kAdministrators, platform::kSeGroupEnabled});
  groups.push_back({kUsers, platform::kSeGroupEnabled});
  return groups;
}

struct TypeName {
  RegistryType type;
  const char* name;
};
// Read both ways: parseRegistryValue finds a type by its name and RegistryStore::toJson finds a
// name by its type. A type missing from this table is saved as REG_BINARY.
constexpr TypeName kTypeNames[] = {
    {RegistryType::None, "REG_NONE"},     {RegistryType::Sz, "REG_SZ"},       {RegistryType::ExpandSz, "REG_EXPAND_SZ"},
    {RegistryType::Binary, "REG_BINARY"}, {RegistryType::Dword, "REG_DWORD"}, {RegistryType::MultiSz, "REG_MULTI_SZ"},
};

// Two lowercase digits per byte, high nibble first: {0Ah, FFh} gives "0aff".
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> bytesOfHex(const std::string& hex) {
  // An odd count of digits cannot make whole bytes. Digits may be of either case, and an empty
  // text gives no bytes.
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The friendly form of a value when its bytes read back exactly from it.
std::optional<nlohmann::json> friendlyValue(const RegistryValue& v) {
  const auto& d = v.data;
  switch (v.type) {
    case RegistryType::Sz:
    case RegistryType::ExpandSz: {
      // A string needs one terminating NUL and no other. Bytes 61 62 00 give "ab", while 61 00 62
      // 00 have no text form that would write them back, so they stay hex.
      if (d.empty() || d.back() != 0) return std::nullopt;
      if (std::find(d.begin(), d.end() - 1, 0) != d.end() - 1) return std::nullopt;
      return std::string(d.begin(), d.end() - 1);
    }
    case RegistryType::MultiSz: {
      // The loop stops before the final NUL, so 61 00 62 00 00 gives ["a", "b"]. The empty list's
      // 00 00 meets a NUL with nothing collected and is saved as hex.
      if (d.size() < 2 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return std::nullopt;
      nlohmann::json list = nlohmann::json::array();
      std::string current;
      for (std::size_t i = 0; i + 1 < d.size(); ++i) {
        if (d[i] == 0) {
          if (current.empty()) return std::nullopt;  // an empty string inside the list
          list.push_back(current);
          current.clear();
        } else {
          current += static_cast<char>(d[i]);
        }
      }
      return list;
    }
    case RegistryType::Dword:
      if (d.size() != 4) return std::nullopt;
      // Little-endian: 01 00 00 00 gives 1, the order parseRegistryValue writes.
      return static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24);
    default:
      return std::nullopt;
  }
}

// Takes a type and exactly one of "value" and "hex". Hex bytes are kept as they are for any type,
// a value is encoded according to the type, and REG_BINARY and REG_NONE take hex only.
RegistryValue parseRegistryValue(const nlohmann::json& json, const std::string& path) {
  FieldReader r(json, path);
  RegistryValue v;
  const std::string typeName = r.string("type", "");
  bool known = false;
  for (const auto& t : kTypeNames) {
    if (typeName == t.name) {
      v.type = t.type;
      known = true;
    }
  }
  if (!known) r.fail("type", "must be one of REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY, REG_NONE");
  const auto* value = r.member("value");
  const auto* hex = r.member("hex");
  if ((value != nullptr) == (hex != nullptr)) r.fail("value", "or \"hex\" must be given, not both");
  if (hex) {
    if (!hex->is_string()) r.fail("hex", "must be a text of hexadecimal digits");
    auto bytes = bytesOfHex(hex->get<std::string>());
    if (!bytes) r.fail("hex", "must be a text of hexadecimal digits");
    v.data = *bytes;
  } else if (v.type == RegistryType::Sz || v.type == RegistryType::ExpandSz) {
    if (!value->is_string()) r.fail("value", "must be a text");
    v = RegistryValue::string(value->get<std::string>());
    // RegistryValue::string sets its own type, so this puts back REG_EXPAND_SZ when that type was
    // asked for.
    v.type = typeName == "REG_SZ" ? RegistryType::Sz : RegistryType::ExpandSz;
  } else if (v.type == RegistryType::MultiSz) {
    if (!value->is_array()) r.fail("value", "must be a list of texts");
    for (const auto& s : *value) {
      if (!s.is_string() || s.get<std::string>().empty()) r.fail("value", "must be a list of non-empty texts");
      const auto text = s.get<std::string>();
      v.data.insert(v.data.end(), text.begin(), text.end());
      v.data.push_back(0);
    }
    // The list's closing NUL: ["a", "b"] becomes 61 00 62 00 00. An empty list gets a second NUL,
    // giving 00 00, so the data always ends in two NULs.
    v.data.push_back(0);
    if (v.data.size() == 1) v.data.push_back(0);
  } else if (v.type == RegistryType::Dword) {
    // Negative and fractional numbers fail is_number_unsigned, and the range is checked in 64 bits
    // before narrowing to 32.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 0xFFFFFFFFull) {
      r.fail("value", "must be a whole number from 0 to 4294967295");
    }
    const auto n = value->get<std::uint32_t>();
    v.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 24)};
  } else {
    r.fail("value", "is only for REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ and REG_DWORD; use \"hex\"");
  }
  r.finish();
  return v;
}

// An absent key keeps the fallback. A name is matched in any case, a number from 0 to FFFFh is
// taken as it is, and anything else fails.
std::uint16_t parseArchitecture(FieldReader& r, const std::string& key, std::uint16_t fallback) {
  const auto* v = r.member(key);
  if (!v) return fallback;
  if (v->is_string()) {
    const auto s = lower(v->get<std::string>());
    if (s == "x86") return platform::kProcessorArchitectureIntel;
    if (s == "x64" || s == "amd64") return platform::kProcessorArchitectureAmd64;
    if (s == "ia64" || s == "itanium") return platform::kProcessorArchitectureIa64;
  } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFF) {
    return v->get<std::uint16_t>();
  }
  r.fail(key, "must be \"x86\", \"x64\", \"ia64\" or a processor-architecture number");
}

// An empty name tells toJson to save the number instead, so an architecture with no name reads
// back unchanged.
std::string architectureName(std::uint16_t a) {
  switch (a) {
    case platform::kProcessorArchitectureIntel: return "x86";
    case platform::kProcessorArchitectureAmd64: return "x64";
    case platform::kProcessorArchitectureIa64: return "ia64";
    default: return "";
  }
}

void parseWindows(const nlohmann::json& json, WindowsRelease& w) {
  // Each field missing from the object keeps the value already in w, so a partial section changes
  // only the fields it names.
  FieldReader r(json, "windows");
  auto& v = w.version;
  v.platformId = static_cast<std::uint32_t>(r.integer("platformId", v.platformId, 0, 0xFFFFFFFF));
  v.majorVersion = static_cast<std::uint32_t>(r.integer("majorVersion", v.majorVersion, 0, 0xFFFFFFFF));
  v.minorVersion = static_cast<std::uint32_t>(r.integer("minorVersion", v.minorVersion, 0, 0xFFFFFFFF));
  v.buildNumber = static_cast<std::uint32_t>(r.integer("buildNumber", v.buildNumber, 0, 0xFFFFFFFF));
  v.csdVersion = r.string("servicePack", v.csdVersion);
  if (v.csdVersion.size() > 127) r.fail("servicePack", "must be at most 127 characters");
  v.servicePackMajor = static_cast<std::uint16_t>(r.integer("servicePackMajor", v.servicePackMajor, 0, 0xFFFF));
  v.servicePackMinor = static_cast<std::uint16_t>(r.integer("servicePackMinor", v.servicePackMinor, 0, 0xFFFF));
  v.suiteMask = static_cast<std::uint16_t>(r.integer("suiteMask", v.suiteMask, 0, 0xFFFF));
  v.productType = static_cast<std::uint8_t>(r.integer("productType", v.productType, 0, 255));
  w.versionCall = r.boolean("versionCall", w.versionCall);
  w.extendedVersionCall = r.boolean("extendedVersionCall", w.extendedVersionCall);
  w.nativeSystemInfoCall = r.boolean("nativeSystemInfoCall", w.nativeSystemInfoCall);
  w.processorArchitecture = parseArchitecture(r, "processorArchitecture", w.processorArchitecture);
  w.wow64Call = r.boolean("wow64Call", w.wow64Call);
  w.wow64 = r.boolean("wow64", w.wow64);
  w.serverR2Metric = static_cast<int>(r.integer("serverR2Metric", w.serverR2Metric, -2147483647, 2147483647));
  w.userLocale = r.string("userLocale", w.userLocale);
  // A locale name: a language, then region or script parts, as "sr-Latn-RS".
  const bool localeShaped =
      !w.userLocale.empty() && w.userLocale.size() <= 84 && w.userLocale.front() != '-' &&
      w.userLocale.back() != '-' && std::all_of(w.userLocale.begin(), w.userLocale.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-';
      });
  // "en-US" passes. "-en", "en_US", an empty text and a text over 84 characters fail.
  if (!localeShaped) r.fail("userLocale", "must be a locale name such as \"en-US\"");
  r.finish();
}

void parseUser(const nlohmann::json& json, UserFacts& u) {
  FieldReader r(json, "user");
  u.securityFunctions = r.boolean("securityFunctions", u.securityFunctions);
  u.tokenOpens = r.boolean("tokenOpens", u.tokenOpens);
  u.shutdownPrivilege = r.boolean("shutdownPrivilege", u.shutdownPrivilege);
  // Read whether or not groups are given, so that naming both fields can be refused. The value
  // counts only when "user.groups" is absent.
  const bool administrator = r.boolean("administrator", true);
  const auto* groups = r.array("groups");
  if (groups && r.has("administrator")) r.fail("administrator", "cannot stand beside \"user.groups\"");
  if (!groups) {
    u.groups = defaultGroups(administrator);
  } else {
    u.groups.clear();
    for (std::size_t i = 0; i < groups->size(); ++i) {
      const auto& g = (*groups)[i];
      const std::string path = "user.groups[" + std::to_string(i) + "]";
      platform::TokenGroup group;
      std::string sidText;
      // A bare SID text keeps a TokenGroup's default attributes. An object may set them, and
      // "denyOnly" replaces them outright with kSeGroupUseForDenyOnly, whatever "attributes" said.
      if (g.is_string()) {
        sidText = g.get<std::string>();
      } else {
        FieldReader gr(g, path);
        sidText = gr.string("sid", "");
        group.attributes = static_cast<std::uint32_t>(gr.integer("attributes", group.attributes, 0, 0xFFFFFFFF));
        if (gr.boolean("denyOnly", false)) group.attributes = platform::kSeGroupUseForDenyOnly;
        gr.finish();
      }
      auto sid = platform::Sid::parse(sidText);
      // Text and object entries both end here, and a SID that does not parse is refused with the
      // entry's own path.
      if (!sid) throw MachineFileError("machine file: field \"" + path + "\" must hold a SID such as \"S-1-5-32-544\"");
      group.sid = *sid;
      u.groups.push_back(group);
    }
  }
  r.finish();
}

void parsePower(const nlohmann::json& json, PowerFacts& p) {
  FieldReader r(json, "power");
  p.queryWorks = r.boolean("queryWorks", p.queryWorks);
  // Set only when given, so a file without "failAfter" keeps the current setting; toJson writes
  // the field only when it is set.
  if (r.has("failAfter")) p.failAfter = static_cast<std::uint32_t>(r.integer("failAfter", 0, 0, 0xFFFFFFFF));
  p.status.acLineStatus = static_cast<std::uint8_t>(r.integer("acLineStatus", p.status.acLineStatus, 0, 255));
  p.status.batteryFlag = static_cast<std::uint8_t>(r.integer("batteryFlag", p.status.batteryFlag, 0, 255));
  p.status.batteryLifePercent =
      static_cast<std::uint8_t>(r.integer("batteryLifePercent", p.status.batteryLifePercent, 0, 255));
  r.finish();
}

// The free space a machine file may give drive C: (what a JSON number holds
// exactly).
constexpr std::int64_t kMaxFreeBytes = std::int64_t{1} << 53;

void checkMachinePath(FieldReader& r, const std::string& key, const std::string& value) {
  if (!FileStore::isMachinePath(value)) r.fail(key, "must be a path on a drive letter, such as \"C:\\\\Windows\"");
}

}  // namespace

// ---------------------------------------------------------------- registry

std::string RegistryStore::canonicalKey(const std::string& key) {
  // Trailing backslashes go, and the root, in either spelling and any case, becomes HKLM or HKCU
  // with the rest kept as written: "hkey_local_machine\Software\" gives "HKLM\Software". Any other
  // root returns key as given, trailing backslashes included.
  std::string k = key;
  while (!k.empty() && k.back() == '\\') k.pop_back();
  const auto slash = k.find('\\');
  std::string root = lower(k.substr(0, slash));
  std::string rest = slash == std::string::npos ? "" : k.substr(slash);
  if (root == "hkey_local_machine") root = "hklm";
  if (root == "hkey_current_user") root = "hkcu";
  if (root == "hklm") return "HKLM" + rest;
  if (root == "hkcu") return "HKCU" + rest;
  return key;
}

void RegistryStore::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

bool RegistryStore::keyExists(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // keys_ is indexed by the lowercase canonical name, so lookups ignore case, and each entry keeps
  // its name as first created.
  return keys_.count(lower(canonicalKey(key))) != 0;
}

void RegistryStore::createKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  const std::string canonical = canonicalKey(key);
  // Parents first, as the registry creates them.
  std::size_t pos = 0;
  // For "HKLM\A\B", searching from pos + 1 yields "HKLM", then "HKLM\A", then the whole name with
  // npos. A part that already exists keeps its first spelling.
  while (true) {
    pos = canonical.find('\\', pos + 1);
    const std::string part = canonical.substr(0, pos);
    auto& k = keys_[lower(part)];
    if (k.name.empty()) k.name = part;
    if (pos == std::string::npos) break;
  }
}

std::optional<RegistryValue> RegistryStore::read(const std::string& key, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto k = keys_.find(lower(canonicalKey(key)));
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.values.find(lower(name));
  if (v == k->second.values.end()) return std::nullopt;
  // Each value is stored under its lowercase name as a pair of the name as first written and the
  // value.
  return v->second.second;
}

bool RegistryStore::write(const std::string& key, const std::string& name, const RegistryValue& value) {
  std::lock_guard lock(mutex_);
  auto k = keys_.find(lower(canonicalKey(key)));
  // Only an existing key takes values. write creates no parents, which is why loadJson calls
  // createKey first.
  if (k == keys_.end()) return false;
  auto& slot = k->second.values[lower(name)];
  // A later write in another case replaces the value but keeps the first spelling of the name.
  if (slot.first.empty()) slot.first = name;
  slot.second = value;
  return true;
}

nlohmann::json RegistryStore::toJson() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::object();
  // Parents made by createKey are listed too, as objects with no values, so "HKLM" stands beside
  // "HKLM\SOFTWARE".
  for (const auto& [lowerName, key] : keys_) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [lowerValue, entry] : key.values) {
      const auto& [valueName, value] = entry;
      nlohmann::json v;
      for (const auto& t : kTypeNames) {
        if (t.type == value.type) v["type"] = t.name;
      }
      if (!v.contains("type")) v["type"] = "REG_BINARY";
      // Values whose bytes the friendly form would not give back exactly are saved as hex.
      if (auto friendly = friendlyValue(value)) {
        v["value"] = *friendly;
      } else {
        v["hex"] = hexOf(value.data);
      }
      values[valueName] = v;
    }
    out[key.name] = values;
  }
  return out;
}

void RegistryStore::loadJson(const nlohmann::json& value, const std::string& path) {
  if (!value.is_object()) throw MachineFileError("machine file: field \"" + path + "\" must be an object");
  for (const auto& [keyName, values] : value.items()) {
    const std::string keyPath = path + "." + keyName;
    const std::string canonical = canonicalKey(keyName);
    // rfind at position 0 tests a prefix, so only names that canonicalKey turned into the two
    // known roots pass.
    if (canonical.rfind("HKLM", 0) != 0 && canonical.rfind("HKCU", 0) != 0) {
      throw MachineFileError("machine file: field \"" + keyPath + "\" must start with HKLM\\ or HKCU\\");
    }
    if (!values.is_object()) throw MachineFileError("machine file: field \"" + keyPath + "\" must be an object");
    createKey(canonical);
    for (const auto& [valueName, v] : values.items()) {
      write(canonical, valueName, parseRegistryValue(v, keyPath + "." + valueName));
    }
  }
}

// ---------------------------------------------------------------- files

namespace {
// Drive C: is case-insensitive: a name that exists in another case on the
// host is used as it stands there.
std::string existingCase(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  // A missing folder, or no entry matching in any case, gives the name as asked. A folder that
  // cannot be opened ends the search through ec.
  if (!std::filesystem::is_directory(dir, ec)) return name;
  const std::string wanted = lower(name);
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string have = entry.path().filename().string();
    if (lower(have) == wanted) return have;
  }
  return name;
}
}  // namespace

bool FileStore::isMachinePath(const std::string& path) {
  // A letter and a colon are enough: "C:" alone counts as a machine path, and any drive letter
  // does.
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

std::string FileStore::key(const std::string& path) {
  // Lowercase, with forward slashes turned into backslashes, so "C:/Temp/A" and "c:\temp\a" are
  // one entry in changes_ and in the read-only lists.
  std::string k = lower(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  return k;
}

std::optional<std::filesystem::path> FileStore::hostPath(const std::string& windowsPath) const {
  // Only drive C: has host files, and they live under root_/drive_c.
  if (!isMachinePath(windowsPath) || std::tolower(static_cast<unsigned char>(windowsPath[0])) != 'c') {
    return std::nullopt;
  }
  std::filesystem::path out = root_ / "drive_c";
  std::string part;
  // The added backslash flushes the last part through the loop. ".." is refused, empty and "."
  // parts are skipped, and each part takes the host's case where one exists, so
  // "C:\Windows\.\x.dll" maps to drive_c/Windows/x.dll.
  const std::string rest = windowsPath.substr(2) + "\\";
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (part == "..") return std::nullopt;
      if (!part.empty() && part != ".") out /= existingCase(out, part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

bool FileStore::readOnly(const std::string& path) const {
  const std::string k = key(path);
  // readOnly takes no lock of its own; write and remove call it while holding mutex_.
  if (readOnlyFiles_.count(k)) return true;
  return std::any_of(readOnlyFolders_.begin(), readOnlyFolders_.end(), [&](const std::string& folder) {
    std::string f = key(folder);
    while (!f.empty() && f.back() == '\\') f.pop_back();
    // A folder covers only what lies below a backslash after it. "C:\Win" does not cover
    // "C:\Windows\x", and the folder's own path is not read-only.
    return k.size() > f.size() && k.compare(0, f.size(), f) == 0 && k[f.size()] == '\\';
  });
}

void FileStore::setReadOnlyFolders(std::vector<std::string> folders) {
  std::lock_guard lock(mutex_);
  readOnlyFolders_ = std::move(folders);
}

bool FileStore::setReadOnlyFile(const std::string& path, bool readOnly) {
  // Only an existing file can be marked. read comes before the lock because read takes mutex_
  // itself.
  if (!read(path)) return false;
  std::lock_guard lock(mutex_);
  if (readOnly) {
    // Keyed by the normalised path but keeping the spelling given, which readOnlyFiles returns and
    // toJson saves.
    readOnlyFiles_[key(path)] = path;
  } else {
    readOnlyFiles_.erase(key(path));
  }
  return true;
}

std::vector<std::string> FileStore::readOnlyFiles() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> list;
  for (const auto& [k, path] : readOnlyFiles_) list.push_back(path);
  return list;
}

std::vector<std::string> FileStore::readOnlyFolders() const {
  std::lock_guard lock(mutex_);
  return readOnlyFolders_;
}

void FileStore::setFreeBytes(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  freeBytes_ = bytes;
}

std::optional<std::uint64_t> FileStore::freeBytes() const {
  std::lock_guard lock(mutex_);
  return freeBytes_;
}

bool FileStore::write(const std::string& path, std::vector<std::uint8_t> bytes) {
  // Paths off drive C: are refused first. The old contents are read before locking, since read
  // locks mutex_.
  if (!hostPath(path)) return false;
  const auto old = read(path);
  std::lock_guard lock(mutex_);
  if (readOnly(path)) return false;  // access denied: nothing is created
  bool complete = true;
  if (freeBytes_) {
    // The old contents go when the file is replaced.
    const std::uint64_t room = *freeBytes_ + (old ? old->size() : 0);
    // With 100 bytes free and a 30-byte old file, room is 130. A 150-byte write then keeps 130
    // bytes, returns false and leaves 0 free.
    if (bytes.size() > room) {
      bytes.resize(static_cast<std::size_t>(room));
      complete = false;
    }
    freeBytes_ = room - bytes.size();
  }
  // Nothing reaches the host until apply, and a write that was cut short is still recorded.
  changes_[key(path)] = {path, std::move(bytes)};
  return complete;
}

std::optional<std::vector<std::uint8_t>> FileStore::read(const std::string& path) const {
  std::filesystem::path host;
  if (isMachinePath(path)) {
    {
      std::lock_guard lock(mutex_);
      // Pending changes come first. A removed file's entry holds no bytes, so it reads as absent
      // even while the host file remains.
      auto it = changes_.find(key(path));
      if (it != changes_.end()) return it->second.second;
    }
    auto mapped = hostPath(path);
    // With no root, no host file is read.
    if (!mapped || root_.empty()) return std::nullopt;
    host = *mapped;
  } else {
    host = path;  // a file of the host, such as a firmware file given on the command line
  }
  std::ifstream in(host, std::ios::binary);
  if (!in || std::filesystem::is_directory(host)) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileStore::remove(const std::string& path) {
  const auto old = read(path);
  if (!old) return false;
  std::lock_guard lock(mutex_);
  if (readOnly(path)) return false;
  // When free space is counted, a removal gives the file's bytes back to it.
  if (freeBytes_) *freeBytes_ += old->size();
  changes_[key(path)] = {path, std::nullopt};
  return true;
}

bool FileStore::exists(const std::string& path) const { return read(path).has_value(); }

// Writes each pending change to the host, making parent folders as needed, and ignores failed
// removals. changes_ is kept, so a later apply writes the same changes again.
void FileStore::apply() const {
  std::lock_guard lock(mutex_);
  if (root_.empty()) return;
  for (const auto& [k, change] : changes_) {
    const auto& [path, bytes] = change;
    auto host = hostPath(path);
    if (!host) continue;
    if (bytes) {
      std::filesystem::create_directories(host->parent_path());
      std::ofstream out(*host, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
      if (!out) throw std::runtime_error("cannot write " + host->string());
    } else {
      std::error_code ec;
      std::filesystem::remove(*host, ec);
    }
  }
}

// ---------------------------------------------------------------- machine

IdeBus& Machine::ideBus() {
  // Made on first use under ideMutex_, from the ide settings, drives and clock as they are at that
  // moment.
  std::lock_guard lock(ideMutex_);
  if (!ideBus_) ideBus_ = std::make_unique<IdeBus>(ide, drives, *clock_);
  return *ideBus_;
}

Machine::Machine() {
  // A 32-bit Windows 7 Professional with service pack 1, the user an
  // administrator, on mains power.
  auto& v = windows.version;
  v.platformId = 2;
  v.majorVersion = 6;
  v.minorVersion = 1;
  v.buildNumber = 7601;
  v.csdVersion = "Service Pack 1";
  v.servicePackMajor = 1;
  v.productType = 1;
  v.suiteMask = 0x0100;
  user.groups = defaultGroups(true);
  registry.createKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  // The bytes end in two NULs, so toJson saves this value as a one-element list.
  registry.write("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager", "BootExecute",
                 {RegistryType::MultiSz, {'a', 'u', 't', 'o', 'c', 'h', 'e', 'c', 'k', ' ', 'a', 'u', 't', 'o', 'c', 'h',
                                          'k', ' ', '*', 0, 0}});
  registry.createKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions");
  registry.write("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                 RegistryValue::string("WinNT"));
  registry.createKey("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
  // The clock starts from runningClock_'s defaults, and fromJson builds it again once the file has
  // been read.
  resetClock();
}

void Machine::resetClock() {
  // Both kinds of clock take highResolutionCounter; only the real one takes the scale.
  if (runningClock_.real) {
    clock_ = std::make_unique<RealClock>(runningClock_.scale, runningClock_.highResolutionCounter);
  } else {
    clock_ = std::make_unique<VirtualClock>(runningClock_.highResolutionCounter);
  }
}

// An unreadable or malformed machine.json becomes a MachineFileError that names the file.
std::unique_ptr<Machine> Machine::load(const std::filesystem::path& folder) {
  const auto file = folder / "machine.json";
  std::ifstream in(file);
  if (!in) throw MachineFileError("machine file: cannot read " + file.string());
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& e) {
    throw MachineFileError("machine file: " + file.string() + " is not valid JSON: " + e.what());
  }
  // An unset ZEFFRA_CLOCK is passed on as an empty text, which keeps the file's clock.
  const char* clock = std::getenv("ZEFFRA_CLOCK");
  return fromJson(json, folder, clock ? clock : "");
}

namespace {

constexpr double kMinScale = 0.001;
constexpr double kMaxScale = 1000.0;

// "virtual", "real" or "real:<scale>" over the file's clock.
ClockSettings overrideClock(std::string_view text, ClockSettings clock) {
  // Always throws; its return type lets each rejection below read as return bad().
  const auto bad = [&]() -> ClockSettings {
    throw MachineFileError("ZEFFRA_CLOCK: \"" + std::string(text) +
                           "\" must be \"virtual\", \"real\" or \"real:<scale>\" with a scale from 0.001 to 1000");
  };
  if (text == "virtual") {
    clock.real = false;
    return clock;
  }
  if (text == "real") {
    clock.real = true;
    // Plain "real" runs at scale 1, whatever the file gave.
    clock.scale = 1.0;
    return clock;
  }
  constexpr std::string_view kScaled = "real:";
  if (!text.starts_with(kScaled)) return bad();
  const std::string number(text.substr(kScaled.size()));
  // Only digits and dots reach strtod, so signs, exponents and spaces fail, and strtod must then
  // use every character. "real:1.2.3" fails, "real:0.5" gives scale 0.5, and "real:0" falls below
  // 0.001.
  if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) return bad();
  char* end = nullptr;
  const double scale = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !(scale >= kMinScale && scale <= kMaxScale)) return bad();
  clock.real = true;
  clock.scale = scale;
  return clock;
}

}  // namespace

// The sections are read in a fixed order onto a freshly constructed machine, so any section or
// field left out keeps the constructor's value. The drives are made last, once the clock exists.
std::unique_ptr<Machine> Machine::fromJson(const nlohmann::json& file, const std::filesystem::path& folder,
                                           std::string_view clock) {
  auto m = std::make_unique<Machine>();
  m->folder_ = folder;
  // The root is set before the "disk" section is read, because the read-only files named there
  // must already exist under it.
  m->files.setRoot(folder);
  FieldReader r(file, "");
  m->name = r.string("name", m->name);
  if (const auto* c = r.object("clock")) {
    FieldReader cr(*c, "clock");
    const auto mode = cr.string("mode", "virtual");
    if (mode != "virtual" && mode != "real") cr.fail("mode", "must be \"virtual\" or \"real\"");
    m->clockSettings.real = mode == "real";
    // The scale is read in virtual mode too, and it is saved whatever the mode.
    m->clockSettings.scale = cr.number("scale", 1.0, kMinScale, kMaxScale);
    m->clockSettings.highResolutionCounter = cr.boolean("highResolutionCounter", true);
    cr.finish();
  }
  if (const auto* w = r.object("windows")) parseWindows(*w, m->windows);
  if (const auto* u = r.object("user")) parseUser(*u, m->user);
  if (const auto* p = r.object("power")) parsePower(*p, m->power);
  if (const auto* d = r.object("directories")) {
    FieldReader dr(*d, "directories");
    m->directories.windows = dr.string("windows", m->directories.windows);
    checkMachinePath(dr, "windows", m->directories.windows);
    m->directories.system = dr.string("system", m->directories.system);
    checkMachinePath(dr, "system", m->directories.system);
    m->directories.temp = dr.string("temp", m->directories.temp);
    checkMachinePath(dr, "temp", m->directories.temp);
    // checkMachinePath above has made temp at least two characters long, so back() has a character
    // to read; temp then always ends in a backslash.
    if (m->directories.temp.back() != '\\') m->directories.temp += '\\';
    dr.finish();
  }
  if (const auto* d = r.object("disk")) {
    FieldReader dr(*d, "disk");
    // With freeBytes absent or null, no limit is set here. Without a limit, write never cuts a
    // file short and toJson saves null.
    if (const auto* free = dr.member("freeBytes"); free && !free->is_null()) {
      m->files.setFreeBytes(static_cast<std::uint64_t>(dr.integer("freeBytes", 0, 0, kMaxFreeBytes)));
    }
    if (const auto* list = dr.array("readOnly")) {
      std::vector<std::string> folders;
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& folder = (*list)[i];
        const std::string key = "readOnly[" + std::to_string(i) + "]";
        if (!folder.is_string() || !FileStore::isMachinePath(folder.get<std::string>())) {
          dr.fail(key, "must be a path on a drive letter, such as \"C:\\\\Windows\\\\System32\"");
        }
        folders.push_back(folder.get<std::string>());
      }
      m->files.setReadOnlyFolders(std::move(folders));
    }
    if (const auto* list = dr.array("readOnlyFiles")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& file = (*list)[i];
        const std::string key = "readOnlyFiles[" + std::to_string(i) + "]";
        // setReadOnlyFile refuses a path with no file behind it, and that fails the field.
        if (!file.is_string() || !m->files.setReadOnlyFile(file.get<std::string>(), true)) {
          dr.fail(key, "must be the path of a file on drive C:");
        }
      }
    }
    dr.finish();
  }
  m->programPath = r.string("programPath", m->programPath);
  if (const auto* s = r.object("session")) {
    FieldReader sr(*s, "session");
    m->sessionAcceptsExit = sr.boolean("acceptsExit", true);
    sr.finish();
  }
  if (const auto* reg = r.object("registry")) {
    // A "registry" section replaces the constructor's keys altogether rather than adding to them.
    m->registry.clear();
    m->registry.loadJson(*reg, "registry");
  }
  // Kept as raw JSON and saved back as it is.
  if (const auto* s = r.object("services")) m->services = *s;
  if (const auto* rec = r.object("records")) {
    FieldReader rr(*rec, "records");
    if (const auto* list = rr.array("sessionRequests")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        FieldReader qr((*list)[i], "records.sessionRequests[" + std::to_string(i) + "]");
        SessionRequest q;
        q.flags = static_cast<std::uint32_t>(qr.integer("flags", 0, 0, 0xFFFFFFFF));
        q.accepted = qr.boolean("accepted", false);
        qr.finish();
        m->sessionRequests_.push_back(q);
      }
    }
    if (const auto* list = rr.array("shellStarts")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        FieldReader qr((*list)[i], "records.shellStarts[" + std::to_string(i) + "]");
        ShellStart start;
        start.file = qr.string("file", "");
        start.parameters = qr.string("parameters", "");
        start.hidden = qr.boolean("hidden", false);
        start.started = qr.boolean("started", false);
        qr.finish();
        m->shellStarts_.push_back(start);
      }
    }
    if (const auto* list = rr.array("suspendQueries")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        FieldReader qr((*list)[i], "records.suspendQueries[" + std::to_string(i) + "]");
        m->suspendQueryAnswers_.push_back(qr.boolean("denied", false));
        qr.finish();
      }
    }
    rr.finish();
  }
  if (const auto* a = r.member("aspi")) {
    // "aspi" may be a boolean or an object; anything else is refused before parseAspi sees it.
    if (!a->is_boolean() && !a->is_object()) r.fail("aspi", "must be false, true or an object");
    m->aspi = parseAspi(*a, "aspi");
  }
  std::vector<DriveSettings> drives;
  if (const auto* list = r.array("drives")) {
    for (std::size_t i = 0; i < list->size(); ++i) drives.push_back(parseDrive((*list)[i], "drives[" + std::to_string(i) + "]"));
    // checkDrives sees the whole list at once, and the ide section is then read against the drive
    // count.
    checkDrives(drives);
  }
  if (const auto* i = r.object("ide")) m->ide = parseIdeSettings(*i, "ide", drives.size());
  if (const auto* d = r.object("deviceManager")) m->deviceManager = parseDeviceManager(*d, "deviceManager");
  r.finish();
  // The override changes only runningClock_. clockSettings keeps the file's values, so toJson
  // saves the file's clock and not ZEFFRA_CLOCK.
  m->runningClock_ = clock.empty() ? m->clockSettings : overrideClock(clock, m->clockSettings);
  // The clock is rebuilt before the drives are made, since each SimDrive is given *m->clock_.
  m->resetClock();
  for (std::size_t i = 0; i < drives.size(); ++i) {
    auto flash = loadFlash(drives[i], folder, "drives[" + std::to_string(i) + "]");
    m->drives.push_back(std::make_unique<SimDrive>(std::move(drives[i]), std::move(flash), *m->clock_));
  }
  return m;
}

nlohmann::json Machine::toJson() const {
  nlohmann::json j;
  j["name"] = name;
  j["clock"] = {{"mode", clockSettings.real ? "real" : "virtual"},
                {"scale", clockSettings.scale},
                {"highResolutionCounter", clockSettings.highResolutionCounter}};
  const auto& v = windows.version;
  nlohmann::json w = {{"platformId", v.platformId},
                      {"majorVersion", v.majorVersion},
                      {"minorVersion", v.minorVersion},
                      {"buildNumber", v.buildNumber},
                      {"servicePack", v.csdVersion},
                      {"servicePackMajor", v.servicePackMajor},
                      {"servicePackMinor", v.servicePackMinor},
                      {"suiteMask", v.suiteMask},
                      {"productType", v.productType},
                      {"versionCall", windows.versionCall},
                      {"extendedVersionCall", windows.extendedVersionCall},
                      {"nativeSystemInfoCall", windows.nativeSystemInfoCall},
                      {"wow64Call", windows.wow64Call},
                      {"wow64", windows.wow64},
                      {"serverR2Metric", windows.serverR2Metric},
                      {"userLocale", windows.userLocale}};
  const auto arch = architectureName(windows.processorArchitecture);
  // An architecture with no name is saved as its number, which parseArchitecture reads back.
  if (arch.empty()) {
    w["processorArchitecture"] = windows.processorArchitecture;
  } else {
    w["processorArchitecture"] = arch;
  }
  j["windows"] = w;
  nlohmann::json groups = nlohmann::json::array();
  // Each group is saved as an object with its sid and attributes, the form parseUser reads back. A
  // deny-only group keeps its flag inside attributes.
  for (const auto& g : user.groups) groups.push_back({{"sid", g.sid.toString()}, {"attributes", g.attributes}});
  j["user"] = {{"securityFunctions", user.securityFunctions},
               {"tokenOpens", user.tokenOpens},
               {"shutdownPrivilege", user.shutdownPrivilege},
               {"groups", groups}};
  j["power"] = {{"queryWorks", power.queryWorks},
                {"acLineStatus", power.status.acLineStatus},
                {"batteryFlag", power.status.batteryFlag},
                {"batteryLifePercent", power.status.batteryLifePercent}};
  if (power.failAfter) j["power"]["failAfter"] = *power.failAfter;
  j["directories"] = {{"windows", directories.windows}, {"system", directories.system}, {"temp", directories.temp}};
  const auto freeBytes = files.freeBytes();
  // No limit is saved as null, which fromJson reads back as no limit.
  j["disk"] = {{"freeBytes", freeBytes ? nlohmann::json(*freeBytes) : nlohmann::json(nullptr)},
               {"readOnly", files.readOnlyFolders()}};
  if (!files.readOnlyFiles().empty()) j["disk"]["readOnlyFiles"] = files.readOnlyFiles();
  j["programPath"] = programPath;
  j["session"] = {{"acceptsExit", sessionAcceptsExit}};
  j["registry"] = registry.toJson();
  j["services"] = services;
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& q : sessionRequests()) requests.push_back({{"flags", q.flags}, {"accepted", q.accepted}});
  nlohmann::json queries = nlohmann::json::array();
  for (bool denied : suspendQueryAnswers()) queries.push_back({{"denied", denied}});
  nlohmann::json starts = nlohmann::json::array();
  for (const auto& s : shellStarts()) {
    starts.push_back({{"file", s.file}, {"parameters", s.parameters}, {"hidden", s.hidden}, {"started", s.started}});
  }
  j["records"] = {{"sessionRequests", requests}, {"shellStarts", starts}, {"suspendQueries", queries}};
  j["aspi"] = aspiToJson(aspi);
  if (!ide.positions.empty() || ide.sisChipset) j["ide"] = ideSettingsToJson(ide);
  if (!deviceManager.nodes.empty() || !deviceManager.setupApi) j["deviceManager"] = deviceManagerToJson(deviceManager);
  nlohmann::json drives = nlohmann::json::array();
  for (std::size_t i = 0; i < this->drives.size(); ++i) {
    auto& drive = *this->drives[i];
    const auto settings = drive.settings();
    // Uses the same test that save uses to write a flash file, so machine.json names only files
    // that were given or that save writes.
    const bool ownFile = !settings.flashFile.empty() || drive.flashChanged();
    drives.push_back(driveToJson(settings, ownFile ? flashFileName(settings, i) : std::string()));
  }
  j["drives"] = drives;
  return j;
}

void Machine::save() const {
  // A machine made without a folder saves nothing.
  if (folder_.empty()) return;
  // File changes reach the host before the flash images and machine.json are written.
  files.apply();
  // A drive's flash goes to its own file when it has one or was changed.
  for (std::size_t i = 0; i < drives.size(); ++i) {
    auto& drive = *drives[i];
    const auto settings = drive.settings();
    if (settings.flashFile.empty() && !drive.flashChanged()) continue;
    const auto target = folder_ / flashFileName(settings, i);
    // Each file is written under a .new name and then renamed over the target. A failed write
    // throws before the rename, which leaves the earlier file in place.
    const auto temp = folder_ / (flashFileName(settings, i) + ".new");
    const auto bytes = drive.flash();
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    std::filesystem::rename(temp, target);
  }
  const auto target = folder_ / "machine.json";
  const auto temp = folder_ / "machine.json.new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << toJson().dump(2) << '\n';
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, target);
}

void Machine::setSuspendQueryHandler(std::function<bool()> handler) {
  std::lock_guard lock(recordsMutex_);
  suspendQueryHandler_ = std::move(handler);
}

// The handler is copied under recordsMutex_ and called without it, so it may call the machine's
// record methods. With no handler the answer is not denied, and each answer is recorded either
// way.
bool Machine::deliverSuspendQuery() {
  std::function<bool()> handler;
  {
    std::lock_guard lock(recordsMutex_);
    handler = suspendQueryHandler_;
  }
  const bool denied = handler ? handler() : false;
  std::lock_guard lock(recordsMutex_);
  suspendQueryAnswers_.push_back(denied);
  return denied;
}

std::vector<bool> Machine::suspendQueryAnswers() const {
  std::lock_guard lock(recordsMutex_);
  return suspendQueryAnswers_;
}

void Machine::holdSleep(bool hold) {
  std::lock_guard lock(recordsMutex_);
  sleepHeld_ = hold;
}

bool Machine::sleepHeld() const {
  std::lock_guard lock(recordsMutex_);
  return sleepHeld_;
}

void Machine::recordSessionRequest(SessionRequest request) {
  std::lock_guard lock(recordsMutex_);
  sessionRequests_.push_back(request);
}

std::vector<SessionRequest> Machine::sessionRequests() const {
  std::lock_guard lock(recordsMutex_);
  return sessionRequests_;
}

bool Machine::shellOpen(const std::string& file, const std::string& parameters, bool hidden) {
  bool found = false;
  // A name containing a backslash is looked for as given. A bare name counts as found when it is
  // cmd.exe in any case, or when it exists in the program's folder, the system folder or the
  // Windows folder. Every call is recorded with its result.
  if (file.find('\\') != std::string::npos) {
    found = files.exists(file);
  } else {
    std::string lower = file;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto slash = programPath.rfind('\\');
    const std::string programFolder = slash == std::string::npos ? std::string() : programPath.substr(0, slash);
    found = lower == "cmd.exe" || (!file.empty() && (files.exists(programFolder + "\\" + file) ||
                                                      files.exists(directories.system + "\\" + file) ||
                                                      files.exists(directories.windows + "\\" + file)));
  }
  std::lock_guard lock(recordsMutex_);
  shellStarts_.push_back({file, parameters, hidden, found});
  return found;
}

std::vector<ShellStart> Machine::shellStarts() const {
  std::lock_guard lock(recordsMutex_);
  return shellStarts_;
}

}  // namespace zeffra::sim
