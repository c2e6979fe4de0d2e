#include "tools/drive_list.h"

#include "platform/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace zeffra::tools {
namespace {

using nlohmann::json;

std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }


json busOf(AtapiDevice& d, const std::string& root, json& busType) {
  std::array<std::uint8_t, platform::kStoragePropertyBufferSize> query{};  // device descriptor, standard query
  if (!d.QueryStorageProperty(root, query)) {
    busType = nullptr;
    return nullptr;
  }
  const std::uint32_t type = static_cast<std::uint32_t>(query[28] | query[29] << 8 | query[30] << 16) |
                             static_cast<std::uint32_t>(query[31]) << 24;
  busType = type;
  return type == platform::kBusTypeUsb ? "usb" : "internal";
}

// What TEST UNIT READY says about the medium.
std::string mediumOf(AtapiDevice& d) {
  if (d.TestUnitReady()) return "present";
  if (d.outcome.status == 0) return "unknown";
  if (d.SenseIs(0x02, 0x3A)) return "none";
  if (d.SenseIs(0x02, 0x04) || d.SenseKeyIs(0x06)) return "becoming ready";
  return "unknown";
}

std::string text(const json& v) {
  if (v.is_null()) return "-";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

json listDrives(AtapiDevice& d) {
  json drives = json::array();
  for (int i = 0; i < d.DriveCount(); ++i) {
    const DRIVE_ENTRY* e = d.EntryAt(i);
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
    r["bus"] = e->viaAspi ? json(nullptr) : busOf(d, r["root"], busType);
    r["busType"] = e->viaAspi ? json(nullptr) : busType;
    d.CloseDrive();
    drives.push_back(r);
  }
  return {{"drives", drives}, {"lastOpenError", d.lastOpenError}};
}

std::optional<int> findDrive(const AtapiDevice& d, const std::string& name, std::string& error) {
  const auto allDigits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto present = [&](int i) { return d.EntryAt(i) != nullptr; };
  if (allDigits(name)) {
    const int index = name.size() <= 3 ? std::stoi(name) : -1;
    if (index >= 0 && present(index)) return index;
    error = "no drive has index " + name;
    return std::nullopt;
  }
  // An address: four numbers separated by colons.
  int a[4];
  char tail = 0;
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
  const std::string wanted = canonical(name);
  std::optional<int> found;
  for (int i = 0; i < d.DriveCount(); ++i) {
    const DRIVE_ENTRY* e = d.EntryAt(i);
    if (!e || wanted.empty() || canonical(field(e->rootPath, sizeof e->rootPath)) != wanted) continue;
    if (found) {
      error = "more than one drive has the root " + name;
      return std::nullopt;
    }
    found = i;
  }
  if (!found) error = "no drive has the index, address or root " + name;
  return found;
}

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
  std::vector<std::size_t> widths(std::size(columns), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::ostringstream out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
  if (listing.at("drives").empty()) out << "(no optical drive found)\n";
  return out.str();
}

}  // namespace zeffra::tools
