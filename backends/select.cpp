/*
 * Builds the platform backend from environment variables: a replay of a recording, a simulated
 * machine read from a folder, or this build's real machine, optionally wrapped by a recorder of
 * its pass-through calls. The wrappers forward seams to an inner backend or to this machine and
 * put their own object in place of the SCSI pass-through. At a run's end, backendRanTrue looks
 * through one recording layer to check that a replay was matched call for call.
 */
#include "backends/select.h"

#include "backends/record/recording.h"
#include "sim/backend/sim_backend.h"
#include "sim/field_reader.h"

#include <cstdlib>

// The machine this runs on.
#ifdef _WIN32
#include "backends/win32/win32_backend.h"
namespace zeffra::backends {
using RealMachine = Win32Backend;
}
#else
#include "backends/linux/linux_backend.h"
namespace zeffra::backends {
using RealMachine = LinuxBackend;
}
#endif

namespace zeffra::backends {
namespace {

// Holds the machine so that it outlives the backend that serves it.
struct MachineHolder {
  std::unique_ptr<sim::Machine> owned;
};

// The backend of a machine read from a folder, owning that machine.
class OwnedMachine final : private MachineHolder, public sim::SimBackend {
 public:
  // MachineHolder is the first base, so `owned` is set before SimBackend takes a reference to
  // *owned, and the machine is destroyed only after SimBackend.
  explicit OwnedMachine(std::unique_ptr<sim::Machine> m) : MachineHolder{std::move(m)}, SimBackend(*owned) {}
};

// Every seam of another backend, the pass-through given to a recorder.
class RecordingBackend final : public platform::Backend {
 public:
  // The recorder gets the inner backend's name, which the tests find on the recording's first
  // line, and a lambda that reads inner_'s clock at each call rather than once here.
  RecordingBackend(std::unique_ptr<platform::Backend> inner, const std::string& path)
      : inner_(std::move(inner)),
        scsi_(inner_->scsi(), path, inner_->name(), [this] { return inner_->clock().now(); }) {}
  // False when the recording file could not be opened; recordPassThrough turns that into an error.
  bool opened() const { return scsi_.opened(); }

  std::string name() const override { return inner_->name(); }
  platform::Clock& clock() override { return inner_->clock(); }
  platform::SystemFacts& facts() override { return inner_->facts(); }
  platform::Registry& registry() override { return inner_->registry(); }
  platform::Files& files() override { return inner_->files(); }
  platform::Session& session() override { return inner_->session(); }
  // The one seam not forwarded: calls go through the recorder on their way to inner_'s
  // pass-through.
  platform::ScsiPassThrough& scsi() override { return scsi_; }
  platform::AspiLayer& aspi() override { return inner_->aspi(); }
  platform::PowerEvents& power() override { return inner_->power(); }
  platform::Shell& shell() override { return inner_->shell(); }
  platform::PortIo& ports() override { return inner_->ports(); }
  platform::ServiceManager& services() override { return inner_->services(); }
  platform::DeviceManager& devices() override { return inner_->devices(); }
  bool commit(std::string& error) override { return inner_->commit(error); }
  platform::Backend& inner() { return *inner_; }

 private:
  // Declared before scsi_, so it is initialised first, as scsi_'s initialiser needs it, and
  // destroyed after the recorder that refers to it.
  std::unique_ptr<platform::Backend> inner_;
  RecordingScsi scsi_;
};

// This machine, its drives answering from a recording. Nothing of the
// hardware is reached: no port access, no device changes, no shell starts.
class ReplayBackend final : public platform::Backend {
 public:
  // A recording that cannot be read is not reported here; openReplay asks replay().error() after
  // construction.
  explicit ReplayBackend(const std::string& path) : scsi_(path) {}
  ReplayScsi& replay() { return scsi_; }

  // The name stored in the recording, so a replay of a simulated run still names the simulated
  // machine.
  std::string name() const override { return scsi_.machine(); }
  platform::Clock& clock() override { return machine_.clock(); }
  platform::SystemFacts& facts() override { return machine_.facts(); }
  platform::Registry& registry() override { return machine_.registry(); }
  platform::Files& files() override { return machine_.files(); }
  platform::Session& session() override { return machine_.session(); }
  platform::ScsiPassThrough& scsi() override { return scsi_; }
  platform::PowerEvents& power() override { return machine_.power(); }

 private:
  RealMachine machine_;
  ReplayScsi scsi_;
};

}  // namespace

std::unique_ptr<platform::Backend> openSimulatedMachine(const std::string& folder, std::string& error) {
  try {
    return std::make_unique<OwnedMachine>(sim::Machine::load(folder));
  } catch (const sim::MachineFileError& e) {
    // A MachineFileError's message is passed on as it is; any other exception gets a "machine
    // file: " prefix.
    error = e.what();
  } catch (const std::exception& e) {
    error = std::string("machine file: ") + e.what();
  }
  return nullptr;
}

std::unique_ptr<platform::Backend> recordPassThrough(std::unique_ptr<platform::Backend> backend, const std::string& path,
                                                     std::string& error) {
  // On failure, returning nullptr destroys the wrapper and, with it, the backend moved into it.
  auto recording = std::make_unique<RecordingBackend>(std::move(backend), path);
  if (!recording->opened()) {
    error = "cannot write the recording " + path;
    return nullptr;
  }
  return recording;
}

std::unique_ptr<platform::Backend> openReplay(const std::string& path, std::string& error) {
  auto replay = std::make_unique<ReplayBackend>(path);
  // A missing file or a line that is not JSON gives a "replay: " message, and the backend is
  // dropped.
  if (auto why = replay->replay().error(); !why.empty()) {
    error = "replay: " + why;
    return nullptr;
  }
  return replay;
}

std::unique_ptr<platform::Backend> openBackend(std::string& error) {
  // An unset variable and one set to the empty string both read as empty and are ignored.
  const auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  const auto replay = variable("ZEFFRA_REPLAY");
  const auto folder = variable("ZEFFRA_MACHINE");
  const auto record = variable("ZEFFRA_RECORD");
  std::unique_ptr<platform::Backend> backend;
  // A replay wins over a folder: with both ZEFFRA_REPLAY=r.jsonl and ZEFFRA_MACHINE=m set, m is
  // never read.
  if (!replay.empty()) {
    backend = openReplay(replay, error);
  } else if (!folder.empty()) {
    backend = openSimulatedMachine(folder, error);
  } else {
    backend = std::make_unique<RealMachine>();
  }
  // Any of the three can be recorded, a replay included; when the open failed, the recorder is
  // skipped and the first error kept.
  if (backend && !record.empty()) backend = recordPassThrough(std::move(backend), record, error);
  return backend;
}

bool backendRanTrue(platform::Backend& backend, std::string& error) {
  platform::Backend* b = &backend;
  // Only one recording layer is looked through, the one openBackend can add around a replay.
  if (auto* recording = dynamic_cast<RecordingBackend*>(b)) b = &recording->inner();
  auto* replay = dynamic_cast<ReplayBackend*>(b);
  if (!replay) return true;
  // A call that differed is reported ahead of leftover calls, since a mismatch also leaves calls
  // unmade.
  if (auto why = replay->replay().error(); !why.empty()) {
    error = "replay: " + why;
    return false;
  }
  // For example, 3 unmatched lines give "replay: 3 recorded calls were not made".
  if (const auto left = replay->replay().unusedCalls()) {
    error = "replay: " + std::to_string(left) + " recorded calls were not made";
    return false;
  }
  return true;
}

}  // namespace zeffra::backends
