// The fault matrix over the port-level engines. A clean run of each engine
// (the whole program, Update pressed, on a simulated machine) counts the
// operations of the drive on its IDE position: the commands written to its
// command register and, in the flash access mode, each strobe (parallel
// flash) or controller command (serial flash). A cell runs the program
// again with one fault striking at one of those operations, and checks:
//   - no false success: success is reported only when the drive's flash
//     holds the image;
//   - no false failure: failure is reported only when the flash does not
//     hold the image, or when the engine's own rule fails it anyway (a
//     page or block whose read-back differed);
//   - the run ends within a bounded virtual time (no hang); a crash or a
//     sanitizer report ends the test binary;
//   - every retried request was sent no more often than its bound allows,
//     and a request that failed every time was sent exactly that often;
//   - the exit code is the one the result asks for (edition 10: 0 after
//     success, 259 after a failed update);
//   - the machine folder written at the end loads again.
//
// ZEFFRA_FAULTS=all runs the whole matrix (make test-faults; see
// cellOperations for the cells), ZEFFRA_FAULTS=<n> n cells per fault kind;
// unset, a seeded sample runs: one cell of one engine (the seed's parity
// chooses it), its fault kind and operation drawn with ZEFFRA_FAULTS_SEED
// (default 19).
#include "app/main_window.h"
#include "app/program_run_fixture.h"
#include "app/startup_rules.h"
#include "port/bounds.h"
#include "sim/firmware_image.h"
#include "sim/split_mix64.h"
#include "tools/packer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zeffra {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kImageSize = 32 << 10;
constexpr const char* kAnswers = "Information=OK;Error=OK;Warning=OK;Close=OK";
// Longer than the slowest failure the engines' bounds allow (the kernel-
// driver engine's block retries and its DMA restore, each of about an hour
// when the drive never answers).
constexpr double kVirtualBoundSeconds = 6 * 3600.0;

enum class Engine { KernelDriver, Serial };

const char* engineName(Engine e) { return e == Engine::KernelDriver ? "kernelDriver" : "serial"; }

// The faults of a cell, as the machine file says them.
struct FaultKind {
  const char* name;
  json fault;  // without "at"
};

const std::vector<FaultKind>& faultKinds() {
  static const std::vector<FaultKind> kinds = {
      {"staysBusy", {{"kind", "staysBusy"}}},
      {"staysBusyForGood", {{"kind", "staysBusy"}, {"lasts", "always"}}},
      {"flashNeverFinishes", {{"kind", "flashNeverFinishes"}}},
      {"corruptRead", {{"kind", "corruptRead"}}},
      {"vanishesAndReturns", {{"kind", "vanishes"}, {"returnsAfterMs", 2000}}},
      {"vanishes", {{"kind", "vanishes"}}},
      {"resetUnanswered", {{"kind", "resetUnanswered"}}},
  };
  return kinds;
}

Bytes firmware(const std::string& revision, std::uint64_t seed) {
  sim::FirmwareDescription d;
  d.identity.vendor = "VEXO";
  d.identity.product = "DVD-RW SX-16";
  d.identity.revision = revision;
  d.size = kImageSize;
  d.seed = seed;
  return sim::makeFirmwareImage(d);
}

json machineFile(Engine engine, const json& faults) {
  json position = {{"channel", "primary"}, {"position", "master"}, {"drive", 0}, {"faults", faults}};
  if (engine == Engine::KernelDriver) {
    position["chip"] = "SST39SF512";
  } else {
    position["flashAccess"] = "serial";
    position["family"] = 0x72;
    position["spiChip"] = "MX25L4005";
  }
  json ide = {{"positions", json::array({position})}};
  if (engine == Engine::KernelDriver) ide["chipset"] = "sis";
  return {{"drives",
           {{{"letter", "D"},
             {"firmware", {{"vendor", "VEXO"}, {"product", "DVD-RW SX-16"}, {"revision", "SA01"}, {"size", kImageSize}}}}}},
          {"ide", ide}};
}

struct Outcome {
  int exitCode = -1;
  bool reportedSuccess = false;
  bool flashHoldsImage = false;
  bool readBackDiffered = false;
  bool updated = false;  // the engine's own rule failed the update
  double seconds = 0;
  std::uint64_t operations = 0;
  std::vector<std::string> problems;
};

class PortRun : public test::ProgramRun {
 protected:
  void usePackage(Engine engine) {
    pack::PackageDescription d;
    d.tag = "faults";
    d.title = "Update";
    d.model = "VEXO DVD-RW SX-16";
    // Edition 10: a failed update ends with 259, so the exit code tells.
    d.edition = 10;
    std::string digits = "000000000100000000000000000211";
    digits[12] = '1';
    digits[engine == Engine::KernelDriver ? 10 : 19] = '1';
    d.options = digits;
    d.scrambleSeed = 7;
    pack::SlotDescription slot;
    image_ = firmware("SB02", 5);
    slot.image = image_;
    slot.start = 0;
    slot.newRevision = "SB02";
    slot.rows = {{"SA!!", "SA~~", "VEXO    ", "DVD-RW SX-16    ", ""}};
    d.slots = {slot};
    auto package = PackageDescriptor::over(bytes_);
    pack::fillPackage(*package, d);
    packaged_ = bytes_;
  }

  Outcome run(Engine engine, const json& faults) {
    // The program works on its package in place (the image is deciphered
    // where it lies), as a process that runs once may: each run starts from
    // the package as it was built.
    bytes_ = packaged_;
    platform::trace::clearCaptured();
    const auto folder = std::filesystem::temp_directory_path() /
                        ("zeffra-faults-port-" + std::to_string(::getpid()) + "-" + engineName(engine));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Outcome o;
    o.exitCode = runOn(sim::Machine::fromJson(machineFile(engine, faults), folder), kAnswers, true);
    o.seconds = std::chrono::duration<double>(machine_->clock().now()).count();
    o.flashHoldsImage = machine_->drives[0]->flash() == image_;
    o.operations = machine_->ideBus().operations(sim::IdeChannelIndex::Primary, sim::IdePosition::Master);
    bool sawResult = false;
    std::map<std::string, int> bounds;
    for (const auto* b : {&kSelectRetry, &kDmaIdentifyRetry, &kSoftResetRetry, &kSetFeaturesRetry, &kStartUnitRetry,
                          &kFlashIdentifyRetry, &kSectorReadRetry, &kEraseRetry, &kBlockWriteRetry, &kByteReadRetry,
                          &kProbeRetry}) {
      bounds[std::string(b->what)] = b->retries + 1;
    }
    for (const auto& line : platform::trace::captured()) {
      const auto type = line.value("type", "");
      if (type == "update" && line.value("event", "") == "result") {
        sawResult = true;
        o.reportedSuccess = line.value("ok", false);
      }
      if (type == "serial" && line.value("step", "") == "verify" && line.value("result", "") == "differs") {
        o.readBackDiffered = true;
      }
      if (type == "kernelDriver" && line.value("step", "") == "result" && line.value("result", 0) == 11) {
        o.readBackDiffered = true;
      }
      if (type == "kernelDriver" && line.value("step", "") == "retry") {
        const auto what = line.value("what", "");
        const int sends = line.value("sends", 0);
        const auto bound = bounds.find(what);
        if (bound == bounds.end()) {
          o.problems.push_back("a retry of an unknown request: " + what);
        } else if (sends > bound->second || (line.value("result", "") == "failed" && sends != bound->second)) {
          o.problems.push_back(what + " sent " + std::to_string(sends) + " times, bound " + std::to_string(bound->second));
        }
      }
    }
    // A fault during the start-up's scan can leave no drive to update: the
    // program then ends without an update, with the failure code.
    o.updated = sawResult;
    if (o.reportedSuccess && !o.flashHoldsImage) o.problems.push_back("false success");
    if (!o.reportedSuccess && o.flashHoldsImage && !o.readBackDiffered) o.problems.push_back("false failure");
    if (o.seconds > kVirtualBoundSeconds) o.problems.push_back("ran " + std::to_string(o.seconds) + " s");
    const int expectedExit = o.reportedSuccess ? kExitSuccess : kExitFailed;
    if (o.exitCode != expectedExit) o.problems.push_back("exit code " + std::to_string(o.exitCode));
    try {
      machine_->save();
      auto again = sim::Machine::load(folder);
      if (again->drives.size() != 1) o.problems.push_back("the saved machine lost its drive");
    } catch (const std::exception& e) {
      o.problems.push_back(std::string("machine folder: ") + e.what());
    }
    std::filesystem::remove_all(folder);
    return o;
  }

  Bytes image_;
  Bytes packaged_;
};

// Which operations of a clean run get a fault. The whole matrix: the first
// and last 40 operations (the start-up's scan, the flash's own start, its
// end and the rescan after it) and 200 more spread evenly between, each
// moved by the seed within its stretch. ZEFFRA_FAULTS=<n>: n spread so. A
// sample: one operation drawn with the seed.
std::vector<std::uint64_t> cellOperations(std::uint64_t total, int spread, bool edges, std::uint64_t seed) {
  std::set<std::uint64_t> chosen;
  sim::SplitMix64 random(seed);
  constexpr std::uint64_t kEdge = 40;
  if (edges) {
    for (std::uint64_t n = 1; n <= std::min(total, kEdge); ++n) chosen.insert(n);
    for (std::uint64_t n = total > kEdge ? total - kEdge + 1 : 1; n <= total; ++n) chosen.insert(n);
  }
  const std::uint64_t first = edges && total > 2 * kEdge ? kEdge + 1 : 1;
  const std::uint64_t span = edges && total > 2 * kEdge ? total - 2 * kEdge : total;
  const auto n = static_cast<std::uint64_t>(std::max(spread, 1));
  const std::uint64_t stretch = std::max<std::uint64_t>(1, span / n);
  for (std::uint64_t k = 0; k < n && k * stretch < span; ++k) chosen.insert(first + k * stretch + random.next() % stretch);
  return {chosen.begin(), chosen.end()};
}

// ZEFFRA_FAULTS_CELL=kind:operation runs that one cell (and prints its
// trace), to look at a cell the matrix reported.
std::optional<std::pair<std::string, std::uint64_t>> singleCell() {
  const char* v = std::getenv("ZEFFRA_FAULTS_CELL");
  if (!v) return std::nullopt;
  const std::string s(v);
  const auto colon = s.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(s.substr(0, colon), std::strtoull(s.c_str() + colon + 1, nullptr, 10));
}

// ZEFFRA_FAULTS: "all" (the whole matrix), a number of cells per fault
// kind, or unset (the sample).
struct MatrixSize {
  bool sample = true;
  bool edges = false;
  int spread = 1;
};
MatrixSize matrixSize() {
  const char* v = std::getenv("ZEFFRA_FAULTS");
  if (!v || !*v) return {};
  if (std::string(v) == "all") return {false, true, 200};
  return {false, false, std::max(1, std::atoi(v))};
}

std::uint64_t sampleSeed() {
  const char* v = std::getenv("ZEFFRA_FAULTS_SEED");
  return v ? std::strtoull(v, nullptr, 10) : 19;
}

// Named so that make test-faults (ctest -R FaultMatrix) runs it.
class PortFaultMatrix : public PortRun, public ::testing::WithParamInterface<Engine> {};

TEST_P(PortFaultMatrix, NoFalseSuccessNoHangAndTheSpecifiedExitCodeAtEveryOperation) {
  const Engine engine = GetParam();
  const auto size = matrixSize();
  // The sample keeps make test short: one engine per seed, in turn.
  if (size.sample && !singleCell() && static_cast<std::uint64_t>(engine) != sampleSeed() % 2) {
    GTEST_SKIP() << "the sample of this seed runs the other engine";
  }
  usePackage(engine);
  const auto clean = run(engine, json::array());
  ASSERT_TRUE(clean.reportedSuccess);
  ASSERT_TRUE(clean.flashHoldsImage);
  ASSERT_EQ(clean.problems, std::vector<std::string>{});
  ASSERT_GT(clean.operations, 0u);
  std::printf("[ faults ] %s: a clean run has %llu operations, %.1f s\n", engineName(engine),
              static_cast<unsigned long long>(clean.operations), clean.seconds);

  const auto single = singleCell();
  // The sample: one kind in turn per seed, for each engine.
  const std::size_t sampleKind = static_cast<std::size_t>(sampleSeed() + static_cast<std::uint64_t>(engine)) % faultKinds().size();
  std::size_t cells = 0;
  std::size_t notUpdated = 0;
  std::map<std::string, std::array<int, 3>> byKind;  // failures, successes, cells with a problem
  for (std::size_t k = 0; k < faultKinds().size(); ++k) {
    const auto& kind = faultKinds()[k];
    if (single && single->first != kind.name) continue;
    if (!single && size.sample && k != sampleKind) continue;
    auto operations = cellOperations(clean.operations, size.spread, size.edges, sampleSeed() * 31 + k);
    if (single) operations = {single->second};
    for (const auto at : operations) {
      json fault = kind.fault;
      fault["at"] = at;
      const auto o = run(engine, json::array({fault}));
      if (single) {
        const auto& flash = machine_->drives[0]->flash();
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::min(flash.size(), image_.size()); ++i) differ += flash[i] != image_[i];
        std::printf("flash %zu bytes, image %zu bytes, %zu differ\n", flash.size(), image_.size(), differ);
        if (auto* spi = machine_->ideBus().spiChip(sim::IdeChannelIndex::Primary, sim::IdePosition::Master)) {
          std::printf("spi: programmed %u, erases %u, 02h %u/%u, 03h %u/%u, operations %llu\n", spi->programmedBytes(),
                      spi->erases(), spi->accepted(0x02), spi->refused(0x02), spi->accepted(0x03), spi->refused(0x03),
                      static_cast<unsigned long long>(o.operations));
        }
        for (const auto& line : platform::trace::captured()) {
          const auto type = line.value("type", "");
          if (type != "window" && type != "message") std::printf("%s\n", line.dump().c_str());
        }
      }
      ++cells;
      ++byKind[kind.name][o.reportedSuccess ? 1 : 0];
      if (!o.problems.empty()) ++byKind[kind.name][2];
      EXPECT_EQ(o.problems, std::vector<std::string>{}) << kind.name << " at operation " << at;
    }
  }
  // ZEFFRA_FAULTS_REPORT names a file the tally is appended to (Markdown
  // table rows: engine, fault kind, cells, failures reported, successes
  // reported, cells with a problem).
  std::FILE* report = nullptr;
  if (const char* path = std::getenv("ZEFFRA_FAULTS_REPORT")) report = std::fopen(path, "a");
  for (const auto& [kind, counts] : byKind) {
    std::printf("[ faults ] %s %s: %d failed, %d succeeded, %d with a problem\n", engineName(engine), kind.c_str(),
                counts[0], counts[1], counts[2]);
    if (report) {
      std::fprintf(report, "| %s | %s | %d | %d | %d | %d |\n", engineName(engine), kind.c_str(), counts[0] + counts[1],
                   counts[0], counts[1], counts[2]);
    }
  }
  if (report) std::fclose(report);
  std::printf("[ faults ] %s: %zu cells, %zu without an update (no drive left to list)\n", engineName(engine), cells,
              notUpdated);
}

INSTANTIATE_TEST_SUITE_P(Engines, PortFaultMatrix, ::testing::Values(Engine::KernelDriver, Engine::Serial),
                         [](const auto& info) { return std::string(engineName(info.param)); });

}  // namespace
}  // namespace zeffra
