/*
 * Reads and writes the deviceManager section of a machine file. parseDeviceManager walks the node
 * list through FieldReader, turning the short class names into their class GUIDs, accepting any
 * other braced GUID in upper case, and checking instance IDs and I/O port ranges.
 * deviceManagerToJson does the reverse, turning known GUIDs back into short names and writing io,
 * removed and reenumerated only when they are set, so a file read and written again keeps its
 * form.
 */
#include "sim/device_nodes.h"

#include <algorithm>
#include <cctype>

namespace zeffra::sim {
using nlohmann::json;

namespace {
// Byte-wise upper case, so a known class GUID written in lower case in the file still matches the
// constants and is written back under its short name.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Inverse of the parse mapping; a GUID of any other class is written as it is stored.
std::string className(const std::string& guid) {
  if (guid == kCdromClassGuid) return "cdrom";
  if (guid == kIdeClassGuid) return "ide";
  if (guid == kScsiClassGuid) return "scsi";
  return guid;
}
}  // namespace

DeviceManagerSettings parseDeviceManager(const json& value, const std::string& path) {
  FieldReader r(value, path);
  DeviceManagerSettings s;
  s.setupApi = r.boolean("setupApi", true);
  if (const auto* list = r.array("nodes")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      FieldReader nr((*list)[i], r.pathOf("nodes") + "[" + std::to_string(i) + "]");
      DeviceNode n;
      n.instanceId = nr.string("instanceId", "");
      // An absent instanceId reads as empty and so fails the same 1-to-255 length rule.
      if (n.instanceId.empty() || n.instanceId.size() > 255) nr.fail("instanceId", "must be a device instance ID of 1 to 255 characters");
      const auto c = nr.string("class", "");
      if (c == "cdrom") {
        n.classGuid = kCdromClassGuid;
      } else if (c == "ide") {
        n.classGuid = kIdeClassGuid;
      } else if (c == "scsi") {
        n.classGuid = kScsiClassGuid;
      } else if (c.size() == 38 && c.front() == '{' && c.back() == '}') {
        n.classGuid = upper(c);
      } else {
        nr.fail("class", "must be \"cdrom\", \"ide\", \"scsi\" or a class GUID in braces");
      }
      n.present = nr.boolean("present", true);
      n.removed = nr.boolean("removed", false);
      // Bounded to 0..FFFFFFFFh, so the cast to 32 bits cannot truncate.
      n.reenumerated = static_cast<std::uint32_t>(nr.integer("reenumerated", 0, 0, 0xFFFFFFFF));
      if (const auto* io = nr.array("io")) {
        for (const auto& range : *io) {
          // Each range must be a two-integer array, checked as signed values before they are read
          // as unsigned, so a negative port fails here rather than wrapping; [53248, 53255]
          // passes, [10, 5] fails.
          if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() || !range[1].is_number_integer() ||
              range[0].get<std::int64_t>() < 0 || range[1].get<std::int64_t>() < range[0].get<std::int64_t>() ||
              range[1].get<std::int64_t>() > 0xFFFF) {
            nr.fail("io", "must be a list of [first, last] port pairs with first <= last <= 65535");
          }
          n.io.emplace_back(range[0].get<std::uint64_t>(), range[1].get<std::uint64_t>());
        }
      }
      // Each node is finished with its own reader, so its fields are accounted for under its own
      // path before the next node starts.
      nr.finish();
      s.nodes.push_back(std::move(n));
    }
  }
  r.finish();
  return s;
}

json deviceManagerToJson(const DeviceManagerSettings& s) {
  json nodes = json::array();
  for (const auto& n : s.nodes) {
    json e = {{"instanceId", n.instanceId}, {"class", className(n.classGuid)}, {"present", n.present}};
    if (!n.io.empty()) {
      json io = json::array();
      // Pairs go back as two-element arrays, the form the parser reads.
      for (const auto& [first, last] : n.io) io.push_back({first, last});
      e["io"] = io;
    }
    if (n.removed) e["removed"] = true;
    if (n.reenumerated) e["reenumerated"] = n.reenumerated;
    nodes.push_back(e);
  }
  return {{"setupApi", s.setupApi}, {"nodes", nodes}};
}

}  // namespace zeffra::sim
