// The simulated machine behind the seams.
#pragma once

#include "platform/platform.h"
#include "sim/machine.h"

#include <memory>

namespace zeffra::platform {

class SimBackend : public Backend {
 public:
  explicit SimBackend(sim::Machine& machine);
  ~SimBackend() override;

  std::string name() const override { return "simulated machine \"" + machine_.name + "\""; }
  Clock& clock() override { return machine_.clock(); }
  SystemFacts& facts() override;
  Registry& registry() override;
  Files& files() override;
  Session& session() override;
  ScsiPassThrough& scsi() override;
  AspiLayer& aspi() override;
  PowerEvents& power() override;
  bool commit(std::string& error) override;

  sim::Machine& machine() { return machine_; }

 private:
  struct Seams;
  sim::Machine& machine_;
  std::unique_ptr<Seams> seams_;
};

}  // namespace zeffra::platform
