// The simulated device manager's node operations (declared in sim_ports.h).
#include "sim/backend/sim_ports.h"

namespace zeffra::sim {

// Every device-node operation here holds the machine's deviceManagerMutex, so it sees and changes
// the nodes as one step.
bool SimDevices::setupAvailable() {
  std::lock_guard lock(m_.deviceManagerMutex);
  return m_.deviceManager.setupApi;
}

// Fails only when the setup API is off. Every CD-ROM class node not yet removed becomes removed
// and absent, and the call is true even when no node matched.
bool SimDevices::removeCdromDevices() {
  std::lock_guard lock(m_.deviceManagerMutex);
  if (!m_.deviceManager.setupApi) return false;
  for (auto& n : m_.deviceManager.nodes) {
    if (n.classGuid != kCdromClassGuid || n.removed) continue;
    n.removed = true;
    n.present = false;
  }
  return true;
}

// Only present nodes are listed. The number is the node's index among all nodes, zero-padded to
// four digits: for i = 3, "10003" loses its first character and gives "0003".
std::optional<std::vector<platform::DeviceManager::DeviceNode>> SimDevices::presentDevices() {
  std::lock_guard lock(m_.deviceManagerMutex);
  if (!m_.deviceManager.setupApi) return std::nullopt;
  std::vector<DeviceNode> list;
  for (std::size_t i = 0; i < m_.deviceManager.nodes.size(); ++i) {
    const auto& n = m_.deviceManager.nodes[i];
    if (!n.present) continue;
    // A driver key: the class GUID and the instance's number in its class.
    list.push_back({n.instanceId, n.classGuid + "\\" + std::to_string(10000 + i).substr(1)});
  }
  return list;
}

// Returns the ranges of the first present node with this id, or nothing. This call does not check
// the setup API.
std::optional<std::vector<platform::DeviceManager::IoRange>> SimDevices::ioRanges(const std::string& instanceId) {
  std::lock_guard lock(m_.deviceManagerMutex);
  for (const auto& n : m_.deviceManager.nodes) {
    if (n.instanceId != instanceId || !n.present) continue;
    std::vector<IoRange> ranges;
    for (const auto& [first, last] : n.io) ranges.push_back({first, last});
    return ranges;
  }
  return std::nullopt;
}

// Every present node with the id is counted as reenumerated. If any matched, every removed CD-ROM
// node comes back, whichever controller it hangs from.
bool SimDevices::reenumerate(const std::string& instanceId) {
  std::lock_guard lock(m_.deviceManagerMutex);
  if (!m_.deviceManager.setupApi) return false;
  bool found = false;
  for (auto& n : m_.deviceManager.nodes) {
    if (n.instanceId == instanceId && n.present) {
      ++n.reenumerated;
      found = true;
    }
  }
  // The controllers' children come back: removed CD-ROM devices are found again.
  if (found) {
    for (auto& n : m_.deviceManager.nodes) {
      if (n.classGuid == kCdromClassGuid && n.removed) {
        n.removed = false;
        n.present = true;
      }
    }
  }
  return found;
}

}  // namespace zeffra::sim
