#include "backends/select.h"

#include "backends/linux/linux_backend.h"
#include "sim/backend/sim_backend.h"
#include "sim/field_reader.h"

#include <cstdlib>

namespace zeffra::backends {
namespace {

// Holds the machine so that it outlives the backend that serves it.
struct MachineHolder {
  std::unique_ptr<sim::Machine> owned;
};

// The backend of a machine read from a folder, owning that machine.
class OwnedMachine final : private MachineHolder, public sim::SimBackend {
 public:
  explicit OwnedMachine(std::unique_ptr<sim::Machine> m) : MachineHolder{std::move(m)}, SimBackend(*owned) {}
};

}  // namespace

std::unique_ptr<platform::Backend> openSimulatedMachine(const std::string& folder, std::string& error) {
  try {
    return std::make_unique<OwnedMachine>(sim::Machine::load(folder));
  } catch (const sim::MachineFileError& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("machine file: ") + e.what();
  }
  return nullptr;
}

std::unique_ptr<platform::Backend> openBackend(std::string& error) {
  const char* folder = std::getenv("ZEFFRA_MACHINE");
  if (folder && *folder) return openSimulatedMachine(folder, error);
  return std::make_unique<LinuxBackend>();
}

}  // namespace zeffra::backends
