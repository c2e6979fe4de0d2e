// The vendor-command engine under the fault matrix: one engine per flash
// family the drives speak (download mode with its profiles, banks and the
// encrypted bank, the 128 KiB path, the block-size fallback, buffer mode
// 6/7, the FAh families, CBh/CCh, the legacy F2h set) and one with every
// post-flash step switched on. Each runs the whole updater in-process: a
// package with one slot for one simulated drive, the main window headless,
// Update pressed, the run to its end on the virtual clock.
#pragma once

#include "faults/matrix.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zeffra::faults {

// Flash bytes [flashAt, flashAt + length) must hold the image's bytes from
// imageFrom when the image is in.
struct Region {
  std::size_t flashAt = 0;
  std::size_t imageFrom = 0;
  std::size_t length = 0;
};

struct ScsiFamily {
  std::string name;                        // one word: it is part of a cell's description
  nlohmann::json drive;                    // the machine file's drive entry (without faults)
  std::string product = "DVD+-RW QX-3N4TR";  // the slot's rows
  char kindTenth = 'B';                    // character 10 of the slot's size key
  std::vector<std::uint8_t> image;         // the slot's image as the firmware file holds it
  std::vector<int> options;                // option positions set besides the matrix's own
  int trayCycles = 0;
  bool tagFlag = false;
  std::uint8_t flags = 0;                  // package flags: bit 0 the marker, bit 1 the final command
  std::uint32_t blockSize = 4096;          // the package's transfer block size
  std::vector<Region> programmed;
};

// The families, small images so a run is short.
std::vector<ScsiFamily> scsiFamilies();
// gtest prints a family by its name.
void PrintTo(const ScsiFamily& family, std::ostream* out);

class ScsiEngine final : public Engine {
 public:
  explicit ScsiEngine(ScsiFamily family);

  std::string name() const override { return family_.name; }
  std::vector<FaultKind> kinds() const override;
  Outcome run(const Cell* cell) override;
  // Two commands at a new device's default timeout (108000 s: a drive that
  // never answers during identification holds the program that long), and
  // an hour for the rest.
  double boundSeconds() const override { return 2 * 108000.0 + 3600.0; }
  int successExitCode() const override { return 0; }
  int failureExitCode() const override { return 259; }
  std::string ruleAllowingMismatch(const Cell& cell, const Outcome& outcome) const override;
  std::string retryProblem(const Cell& cell, const Outcome& clean, const Outcome& outcome) const override;

  // The drive's `faults` entry (or the machine's `power` change) a cell
  // makes: the fault acts once on the cell's command, or from it on.
  static nlohmann::json faultFor(const Cell& cell);
  // The machine file of a run.
  nlohmann::json machineFor(const Cell* cell) const;

 private:
  ScsiFamily family_;
};

}  // namespace zeffra::faults
