// The drive seams of the simulated machine: the pass-through path of the NT
// family and the ASPI layer of the 9x family, both carrying commands to the
// machine's simulated drives. They answer as Windows does: error codes for
// missing drives and refused queries, 121 when a drive does not answer in
// time, ASPI requests that stay pending while a drive has not answered and
// that write their data in only when they complete.
#pragma once

#include "platform/aspi.h"
#include "platform/scsi.h"
#include "sim/machine.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace zeffra::sim {

class SimScsi final : public platform::ScsiPassThrough {
 public:
  explicit SimScsi(sim::Machine& machine) : m_(machine) {}

  std::optional<std::vector<std::string>> driveRoots() override;
  platform::DriveType driveType(const std::string& root) override;
  platform::OpenResult open(const std::string& root) override;
  void close(platform::DeviceHandle handle) override;
  bool getAddress(platform::DeviceHandle handle, platform::ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(platform::DeviceHandle handle, platform::PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(platform::DeviceHandle handle, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  struct Open {
    std::size_t drive = 0;
    std::uint64_t generation = 0;
  };
  // The drive behind a handle; nullptr with the error when there is none.
  sim::SimDrive* driveOf(platform::DeviceHandle handle, std::uint32_t& error);
  sim::SimDrive* driveOfLetter(const std::string& root, std::size_t* index = nullptr);

  sim::Machine& m_;
  std::mutex mutex_;
  std::map<platform::DeviceHandle, Open> handles_;
  platform::DeviceHandle next_ = 0x100;
};

class SimAspi final : public platform::AspiLayer {
 public:
  explicit SimAspi(sim::Machine& machine) : m_(machine) {}

  LoadResult load() override;
  void unload() override;
  std::uint32_t getSupportInfo() override;
  std::uint32_t sendCommand(platform::SrbHeader& srb) override;
  platform::AspiEvent createEvent() override;
  bool waitForEvent(platform::AspiEvent event, std::uint32_t milliseconds) override;
  void closeEvent(platform::AspiEvent event) override;

  // Requests still running (tests).
  std::size_t pendingRequests();

 private:
  struct Pending {
    platform::SrbExecScsiCmd* srb = nullptr;
    std::chrono::nanoseconds due{};  // nanoseconds::max(): never
    sim::DriveResponse response;
    std::vector<std::uint8_t> dataIn;  // what the drive sent, copied to the caller at completion
  };
  std::uint8_t hostAdapterCount() const;
  sim::SimDrive* driveAt(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun);
  std::uint8_t execute(platform::SrbExecScsiCmd& srb, std::unique_lock<std::mutex>& lock);
  void complete(platform::SrbExecScsiCmd& srb, const sim::DriveResponse& response,
                const std::vector<std::uint8_t>& dataIn);
  void completeDue();

  sim::Machine& m_;
  std::mutex mutex_;
  int loads_ = 0;
  std::map<platform::AspiEvent, bool> events_;  // signalled or not
  platform::AspiEvent nextEvent_ = 1;
  std::vector<Pending> pending_;
};

}  // namespace zeffra::sim
