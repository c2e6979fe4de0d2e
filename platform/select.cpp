#include "platform/select.h"

#include "platform/linux/linux_backend.h"
#include "platform/sim/sim_backend.h"
#include "sim/field_reader.h"

#include <cstdlib>

namespace zeffra::platform {
namespace {

// Owns the machine that its backend serves.
class OwnedMachine final : public Backend {
 public:
  explicit OwnedMachine(std::unique_ptr<sim::Machine> machine) : machine_(std::move(machine)), backend_(*machine_) {}
  std::string name() const override { return backend_.name(); }
  Clock& clock() override { return backend_.clock(); }
  SystemFacts& facts() override { return backend_.facts(); }
  Registry& registry() override { return backend_.registry(); }
  Files& files() override { return backend_.files(); }
  Session& session() override { return backend_.session(); }
  ScsiPassThrough& scsi() override { return backend_.scsi(); }
  AspiLayer& aspi() override { return backend_.aspi(); }
  bool commit(std::string& error) override { return backend_.commit(error); }

 private:
  std::unique_ptr<sim::Machine> machine_;
  SimBackend backend_;
};

}  // namespace

std::unique_ptr<Backend> openSimulatedMachine(const std::string& folder, std::string& error) {
  try {
    return std::make_unique<OwnedMachine>(sim::Machine::load(folder));
  } catch (const sim::MachineFileError& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("machine file: ") + e.what();
  }
  return nullptr;
}

std::unique_ptr<Backend> openBackend(std::string& error) {
  const char* folder = std::getenv("ZEFFRA_MACHINE");
  if (folder && *folder) return openSimulatedMachine(folder, error);
  return std::make_unique<LinuxBackend>();
}

}  // namespace zeffra::platform
