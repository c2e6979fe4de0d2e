// The drive seams of the simulated machine: the pass-through path of the NT
// family and the ASPI layer of the 9x family, both carrying commands to the
// machine's simulated drives. They answer as Windows does: error codes for
// missing drives and refused queries, 121 when a drive does not answer in
// time, ASPI requests that stay pending while a drive has not answered.
#pragma once

#include "platform/aspi.h"
#include "platform/scsi.h"
#include "sim/machine.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace zeffra::platform {

class SimScsi final : public ScsiPassThrough {
 public:
  explicit SimScsi(sim::Machine& machine) : m_(machine) {}

  std::optional<std::vector<std::string>> driveRoots() override;
  DriveType driveType(const std::string& root) override;
  OpenResult open(const std::string& root) override;
  void close(DeviceHandle handle) override;
  bool getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  struct Open {
    std::size_t drive = 0;
    std::uint64_t generation = 0;
  };
  // The drive behind a handle; nullptr with the error when there is none.
  sim::SimDrive* driveOf(DeviceHandle handle, std::uint32_t& error);
  sim::SimDrive* driveOfLetter(const std::string& root, std::size_t* index = nullptr);

  sim::Machine& m_;
  std::mutex mutex_;
  std::map<DeviceHandle, Open> handles_;
  DeviceHandle next_ = 0x100;
};

class SimAspi final : public AspiLayer {
 public:
  explicit SimAspi(sim::Machine& machine) : m_(machine) {}

  LoadResult load() override;
  void unload() override;
  std::uint32_t getSupportInfo() override;
  std::uint32_t sendCommand(SrbHeader& srb) override;
  AspiEvent createEvent() override;
  bool waitForEvent(AspiEvent event, std::uint32_t milliseconds) override;
  void closeEvent(AspiEvent event) override;

  // Requests still running (tests).
  std::size_t pendingRequests();

 private:
  struct Pending {
    SrbExecScsiCmd* srb = nullptr;
    std::chrono::nanoseconds due{};  // nanoseconds::max(): never
    sim::DriveResponse response;
  };
  std::uint8_t hostAdapterCount() const;
  sim::SimDrive* driveAt(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun);
  std::uint8_t execute(SrbExecScsiCmd& srb, std::unique_lock<std::mutex>& lock);
  void complete(SrbExecScsiCmd& srb, const sim::DriveResponse& response);
  void completeDue();

  sim::Machine& m_;
  std::mutex mutex_;
  int loads_ = 0;
  std::map<AspiEvent, bool> events_;  // signalled or not
  AspiEvent nextEvent_ = 1;
  std::vector<Pending> pending_;
};

}  // namespace zeffra::platform
