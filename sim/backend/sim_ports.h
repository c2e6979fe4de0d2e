// The simulated machine's port access, service control manager and device
// manager: the seams of the port-level engines.
//
// Port access reaches the machine's IDE channels and PCI configuration
// space (sim/ide_channel.h). On the 9x family every program may touch the
// ports; on the NT family only while a kernel-driver service of the machine
// runs whose binary file is on drive C: (a driver that grants port access).
//
// Services live in the machine file's "services" object, by name:
//   {"MTK": {"displayName": "...", "type": 2, "start": 3, "errorControl": 0,
//            "binary": "System32\\Drivers\\mtk.sys", "running": false}}
// The manager opens with full access for an administrator only. Starting a
// service needs its binary file (relative to the Windows directory) and
// fails when it runs already; stopping one that does not run fails.
//
// The device manager lists a CD-ROM device for every drive with a drive
// letter ("CDROM\\D:") and records every stop and start.
#pragma once

#include "platform/devices.h"
#include "platform/port_io.h"
#include "platform/services.h"
#include "sim/machine.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zeffra::sim {

class SimPorts final : public platform::PortIo {
 public:
  explicit SimPorts(Machine& m) : m_(m) {}
  bool open(std::string& error) override;
  std::uint32_t read(std::uint16_t port, platform::PortWidth width) override;
  void write(std::uint16_t port, std::uint32_t value, platform::PortWidth width) override;

 private:
  Machine& m_;
  IdeBus* bus_ = nullptr;  // set once access is granted
};

class SimServices final : public platform::ServiceManager {
 public:
  explicit SimServices(Machine& m) : m_(m) {}
  bool available() override;
  bool create(const platform::ServiceConfig& config) override;
  bool exists(const std::string& name) override;
  bool stop(const std::string& name) override;
  bool remove(const std::string& name) override;
  bool start(const std::string& name) override;

 private:
  nlohmann::json* find(const std::string& name);
  Machine& m_;
};

class SimDevices final : public platform::DeviceManager {
 public:
  explicit SimDevices(Machine& m) : m_(m) {}
  std::optional<std::vector<std::string>> cdromDevices() override;
  bool change(const std::string& device, platform::DeviceChange change) override;
  // The serial engine's control, over the machine's device nodes
  // (sim/device_nodes.h; sim_device_nodes.cpp).
  bool setupAvailable() override;
  bool removeCdromDevices() override;
  std::optional<std::vector<DeviceNode>> presentDevices() override;
  std::optional<std::vector<IoRange>> ioRanges(const std::string& instanceId) override;
  bool reenumerate(const std::string& instanceId) override;

  std::vector<std::pair<std::string, platform::DeviceChange>> changes() const;

 private:
  Machine& m_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, platform::DeviceChange>> changes_;
};

// Whether a running kernel-driver service of the machine grants port access.
bool portDriverRunning(Machine& m);

}  // namespace zeffra::sim
