// The simulated machine behind the seams.
#pragma once

#include "platform/platform.h"
#include "sim/machine.h"

#include <memory>

namespace zeffra::sim {

// A Backend over a borrowed sim::Machine. The machine must outlive it, and the seam objects it
// returns belong to it.
class SimBackend : public platform::Backend {
 public:
  explicit SimBackend(sim::Machine& machine);
  ~SimBackend() override;

  // Quotes the machine's name, e.g. simulated machine "lab".
  std::string name() const override { return "simulated machine \"" + machine_.name + "\""; }
  // The clock comes straight from the machine, not from the Seams bundle.
  platform::Clock& clock() override { return machine_.clock(); }
  platform::SystemFacts& facts() override;
  platform::Registry& registry() override;
  platform::Files& files() override;
  platform::Session& session() override;
  platform::ScsiPassThrough& scsi() override;
  platform::AspiLayer& aspi() override;
  platform::PowerEvents& power() override;
  platform::Shell& shell() override;
  platform::PortIo& ports() override;
  platform::ServiceManager& services() override;
  platform::DeviceManager& devices() override;
  bool commit(std::string& error) override;

  // Direct access to the machine, so a test can inspect what the seams changed.
  sim::Machine& machine() { return machine_; }
  // Every CD-ROM device stop and start asked of the device manager.
  std::vector<std::pair<std::string, platform::DeviceChange>> deviceChanges() const;

 private:
  // Defined in sim_backend.cpp, which keeps the Sim* seam classes out of this header.
  struct Seams;
  sim::Machine& machine_;
  std::unique_ptr<Seams> seams_;
};

}  // namespace zeffra::sim
