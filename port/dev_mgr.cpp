/*
 * Wraps the platform device manager for the serial engine. Set-up availability is read once at
 * construction, and without it every call except GetIoRanges returns false or zero without calling
 * the device manager. Class listing matches GUIDs regardless of case and feeds
 * ReenumerateControllers. Removal and re-enumeration each write one trace record with their
 * result.
 */
#include "port/dev_mgr.h"

#include "platform/platform.h"
#include "platform/trace.h"

#include <algorithm>
#include <cctype>

namespace zeffra {

namespace {
std::string upper(std::string_view s) {
  std::string u(s);
  // Converts through unsigned char so that bytes above 127 never reach toupper as negative values.
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return u;
}
}  // namespace

TDevMgr::TDevMgr(platform::DeviceManager& devices) : devices_(devices), available_(devices.setupAvailable()) {}

TDevMgr::TDevMgr() : TDevMgr(platform::devices()) {}

bool TDevMgr::RemoveCdromDevices() {
  if (!available_) return false;
  const bool ok = devices_.removeCdromDevices();
  platform::trace::write({{"type", "serial"}, {"step", "remove CD-ROM devices"}, {"result", ok}});
  return ok;
}

std::size_t TDevMgr::ListClassDevices(std::string_view classGuid, std::vector<DeviceRecord>& records) {
  records.clear();
  if (!available_) return 0;
  const auto list = devices_.presentDevices();
  if (!list) return 0;
  const std::string guid = upper(classGuid);
  for (const auto& node : *list) {
    if (records.size() == kMaxClassDevices) break;
    // A substring test on the upper-cased driver key, so a GUID given in lower case matches too.
    if (upper(node.driverKey).find(guid) == std::string::npos) continue;
    records.push_back({node.instanceId});
  }
  return records.size();
}

bool TDevMgr::GetIoRanges(const std::string& instanceId, IoRangeList& ranges) {
  ranges = IoRangeList{};
  const auto list = devices_.ioRanges(instanceId);
  if (!list) return false;
  for (const auto& r : *list) {
    if (ranges.count == kMaxIoRanges) break;
    // Checking end < start first keeps the unsigned subtraction from wrapping. 0x1E8–0x1EF gives 8
    // ports and is kept, while 0x3EC–0x3EF gives 4 and is skipped.
    if (r.end < r.start || r.end - r.start + 1 != kChannelPorts) continue;
    ranges.ranges[ranges.count++] = r;
  }
  return ranges.count > 0;
}

bool TDevMgr::ReenumerateControllers() {
  if (!available_) return false;
  bool all = true;
  for (auto guid : {kIdeControllerClass, kScsiAdapterClass}) {
    std::vector<DeviceRecord> records;
    ListClassDevices(guid, records);
    // The call stands before &&, so every controller is asked even after an earlier one has
    // failed.
    for (const auto& r : records) all = devices_.reenumerate(r.instanceId) && all;
  }
  platform::trace::write({{"type", "serial"}, {"step", "re-enumerate controllers"}, {"result", all}});
  return all;
}

}  // namespace zeffra
