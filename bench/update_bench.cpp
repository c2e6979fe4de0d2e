// The whole updater on simulated machines, in this process: the package
// filled from a description as the packaging step does, the machine built
// from its machine file, the program's main window made headless and run to
// its end. Each figure is printed beside its target.
//
//   silent demo update        the demo package and machine with /S, on the
//                             virtual clock: wall time per update
//   start-up to the ready     four enciphered 4 MiB slots (all at offset 0,
//   window                    so each start-up deciphers 16 MiB) and 16
//                             drives: the main window's construction, from
//                             the package check to the filled drive list
//   16 drives at once         the demo package with option 7 (every listed
//                             drive, the update started as the window
//                             shows) on a machine with 16 of the demo's
//                             drives, on the virtual clock: wall time
//   busy drive, real time     the demo drive answers "becoming ready" for
//                             60 s in the middle of its download, on the
//                             real clock: the processor time the process
//                             spends against the wall time of the update
//                             (every wait must sleep)
#include "app/main_window.h"
#include "bench/yardstick.h"
#include "crypto/aes_ni.h"
#include "package/descriptor.h"
#include "platform/platform.h"
#include "sim/backend/sim_backend.h"
#include "sim/firmware_image.h"
#include "sim/machine.h"
#include "tools/packer.h"
#include "ui/application.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace zeffra;
namespace fs = std::filesystem;

const fs::path kSource = ZEFFRA_SOURCE_DIR;

nlohmann::json readJson(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return nlohmann::json::parse(in);
}

// A folder of its own for the firmware files a description names.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = fs::temp_directory_path() / ("zeffra-bench-" + std::to_string(::getpid()));
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

  void writeImage(const std::string& name, const sim::FirmwareDescription& description) const {
    const auto image = sim::makeFirmwareImage(description);
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

 private:
  fs::path path_;
};

sim::FirmwareDescription demoImage(std::size_t size) {
  sim::FirmwareDescription d;
  d.identity.vendor = "VEXO";
  d.identity.product = "DVD+-RW QX-3N4TR";
  d.identity.revision = "KQ27";
  d.size = size;
  return d;
}

// The package block of this program filled from a description, as the
// packaging step fills the executable's.
std::vector<std::uint8_t> fillPackage(const nlohmann::json& description, const fs::path& baseDir) {
  const auto own = ownPackage();
  std::vector<std::uint8_t> bytes(own.bytes().begin(), own.bytes().end());
  auto package = PackageDescriptor::over(bytes);
  if (!package) throw std::runtime_error("the package block cannot be read");
  pack::fillPackage(*package, pack::parseDescription(description, baseDir));
  return bytes;
}

// The demo package: examples/packages/demo.json with its 1 MiB KQ27 image.
// `everyDrive` sets option 7: every listed drive is updated, and the update
// starts as soon as the window shows.
std::vector<std::uint8_t> demoPackage(bool everyDrive = false) {
  ScratchFolder folder;
  folder.writeImage("KQ27.bin", demoImage(1u << 20));
  auto description = readJson(kSource / "examples/packages/demo.json");
  if (everyDrive) description["options"] = std::string(description["options"]).replace(6, 1, "1");
  return fillPackage(description, folder.path());
}

// The demo package with four enciphered slots filling the whole 4 MiB image
// area: 1 MiB images KQ27 to KQ30 one after the other. (Four slots of 4 MiB
// each cannot exist: the area holds 4 MiB + 64 bytes and slots that lie over
// each other are refused at start-up, so this is the most a start-up ever
// deciphers.)
std::vector<std::uint8_t> fourSlotPackage() {
  ScratchFolder folder;
  auto description = readJson(kSource / "examples/packages/demo.json");
  auto& slots = description["slots"];
  const auto slot = slots.at(0);
  slots = nlohmann::json::array();
  for (const char* revision : {"KQ27", "KQ28", "KQ29", "KQ30"}) {
    auto image = demoImage(1u << 20);
    image.identity.revision = revision;
    folder.writeImage(std::string(revision) + ".bin", image);
    auto s = slot;
    s["firmware"] = std::string(revision) + ".bin";
    s["newRevision"] = revision;
    s.erase("start");  // one after the other
    slots.push_back(s);
  }
  description["options"] = std::string(description["options"]).replace(9, 1, "4");  // the image count
  return fillPackage(description, folder.path());
}

// The demo machine without its flash files (the drives' flash is made from
// their firmware entries), with `drives` copies of its drive.
nlohmann::json demoMachine(int drives) {
  auto machine = readJson(kSource / "examples/machines/demo/machine.json");
  auto drive = machine["drives"].at(0);
  drive.erase("flash");
  machine["drives"] = nlohmann::json::array();
  for (int d = 0; d < drives; ++d) {
    auto copy = drive;
    copy["letter"] = std::string(1, static_cast<char>('D' + d)) + ":";
    copy["address"]["target"] = d % 8;
    copy["address"]["path"] = d / 8;
    copy["firmware"]["seed"] = d + 1;
    machine["drives"].push_back(copy);
  }
  return machine;
}

// What a person answers in the demo (Update is pressed by the benchmark):
// the start-up notice, the result, and not now to the restart.
constexpr const char* kDemoAnswers = "Warning=Yes;Information=OK;Reboot Warning=Later";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run of the program on a machine, in this process.
class ProgramRun {
 public:
  ProgramRun(const nlohmann::json& machine, std::string_view clock, std::vector<std::uint8_t> package)
      : package_(std::move(package)) {
    machine_ = sim::Machine::fromJson(machine, {}, clock);
    backend_ = std::make_unique<sim::SimBackend>(*machine_);
    installed_ = std::make_unique<platform::ScopedBackend>(*backend_);
    app_ = std::make_unique<ui::Application>();
    app_->initialize();
  }
  ~ProgramRun() {
    app_.reset();
    installed_.reset();
    backend_.reset();
    machine_.reset();
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void answer(const std::string& entries) {
    std::string error;
    if (!app_->answers().parse(entries, error)) throw std::runtime_error("answers: " + error);
  }

  // The main window's construction: the start-up up to the ready window.
  TZeffraMain& start(std::vector<std::string> arguments) {
    main_ = &app_->createForm<TZeffraMain>(*PackageDescriptor::over(package_), std::move(arguments));
    if (main_->options.silent || main_->options.isSet(27)) app_->showMainForm = false;
    return *main_;
  }

  // Presses Update (unless the start-up stopped) and runs the loop to the
  // end; the program's exit code.
  int finish(bool click) {
    if (click && !main_->stopped()) main_->cmdUpdateClick(&main_->cmdUpdate);
    app_->run();
    return main_->exitCode;
  }

  sim::Machine& machine() { return *machine_; }

 private:
  std::vector<std::uint8_t> package_;
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<sim::SimBackend> backend_;
  std::unique_ptr<platform::ScopedBackend> installed_;
  std::unique_ptr<ui::Application> app_;
  TZeffraMain* main_ = nullptr;
};

void checkExit(benchmark::State& state, int code, const char* what) {
  if (code != 0) state.SkipWithError((std::string(what) + " ended with exit code " + std::to_string(code)).c_str());
}

// --- A silent update of the demo on the virtual clock.

void SilentDemoUpdate(benchmark::State& state) {
  const auto package = demoPackage();
  const auto machine = demoMachine(1);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    ProgramRun run(machine, "virtual", package);
    run.start({"/S"});
    const int code = run.finish(false);
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - begin));
    checkExit(state, code, "the silent update");
    if (code != 0) break;
  }
}

// --- Start-up with four enciphered 4 MiB slots and 16 drives.

void StartupFourSlotsSixteenDrives(benchmark::State& state, bool tablePath) {
  const bool previous = aesni::setAllowed(!tablePath);
  const auto package = fourSlotPackage();
  const auto machine = demoMachine(16);
  for (auto _ : state) {
    ProgramRun run(machine, "virtual", package);
    run.answer("Warning=Yes");
    const auto begin = std::chrono::steady_clock::now();
    auto& main = run.start({});
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - begin));
    if (main.stopped()) {
      state.SkipWithError("the start-up stopped");
      break;
    }
  }
  aesni::setAllowed(previous);
}

// --- 16 drives updated at once, Update pressed in the main window.

void SixteenDrivesAtOnce(benchmark::State& state) {
  const auto package = demoPackage(true);
  const auto machine = demoMachine(16);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    ProgramRun run(machine, "virtual", package);
    run.answer(kDemoAnswers);
    run.start({});
    const int code = run.finish(false);  // the window starts the update
    state.SetIterationTime(seconds(std::chrono::steady_clock::now() - begin));
    checkExit(state, code, "the update of 16 drives");
    if (code != 0) break;
    int updated = 0;
    for (const auto& drive : run.machine().drives) {
      const auto identity = sim::readDriveIdentity(drive->flash());
      if (identity && identity->identity.revision == "KQ27") ++updated;
    }
    if (updated != 16) {
      state.SkipWithError(("only " + std::to_string(updated) + " of the 16 drives hold KQ27").c_str());
      break;
    }
  }
}

// --- A drive busy for 60 s during a real-time update.

double gBusyProcessorShare = -1;
double gBusyWall = 0;
double gBusyProcessor = 0;

void BusyDriveRealTime(benchmark::State& state) {
  const auto package = demoPackage();
  auto machine = demoMachine(1);
  // The third download write finds the drive busy; it stays so for 60 s.
  machine["drives"][0]["faults"] = nlohmann::json::array(
      {{{"command", "3B 05 01"}, {"skip", 2}, {"count", 1}, {"effect", "busy"}, {"seconds", 60}}});
  for (auto _ : state) {
    ProgramRun run(machine, "real", package);
    const auto begin = std::chrono::steady_clock::now();
    const double processorBegin = processorSeconds();
    run.start({"/S"});
    const int code = run.finish(false);
    gBusyProcessor = processorSeconds() - processorBegin;
    gBusyWall = seconds(std::chrono::steady_clock::now() - begin);
    state.SetIterationTime(gBusyWall);
    checkExit(state, code, "the update of the busy drive");
    if (code != 0) break;
    gBusyProcessorShare = 100.0 * gBusyProcessor / gBusyWall;
    state.counters["processor_percent"] = gBusyProcessorShare;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("Zeffra/silent demo update, virtual clock", SilentDemoUpdate)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->DisplayAggregatesOnly(true);
  for (bool tablePath : {false, true}) {
    const std::string name = std::string("Zeffra/start-up, 4 enciphered slots (4 MiB), 16 drives") +
                             (tablePath ? ", table path" : "");
    benchmark::RegisterBenchmark(name.c_str(), StartupFourSlotsSixteenDrives, tablePath)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true);
  }
  benchmark::RegisterBenchmark("Zeffra/16 drives updated at once, virtual clock", SixteenDrivesAtOnce)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(3)
      ->DisplayAggregatesOnly(true);
  benchmark::RegisterBenchmark("Zeffra/update with a drive busy 60 s, real clock", BusyDriveRealTime)
      ->UseManualTime()
      ->Unit(benchmark::kSecond)
      ->Iterations(1);

  zeffra::bench::PairingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printComparison({{"silent demo update, virtual clock", "< 300 ms"},
                            {"start-up, 4 enciphered slots (4 MiB), 16 drives", "< 100 ms"},
                            {"start-up, 4 enciphered slots (4 MiB), 16 drives, table path", "< 100 ms"},
                            {"16 drives updated at once, virtual clock", "(none)"},
                            {"update with a drive busy 60 s, real clock", "(wall time)"}});
  if (gBusyProcessorShare >= 0) {
    std::printf("%-44s %14s %14s %8s  %s\n", "processor time during the busy update",
                (std::to_string(gBusyProcessor).substr(0, 5) + " s").c_str(),
                (std::to_string(gBusyWall).substr(0, 5) + " s wall").c_str(),
                (std::to_string(gBusyProcessorShare).substr(0, 4) + " %").c_str(), "< 2 % of the wall time");
  }
  benchmark::Shutdown();
  return 0;
}
