// The fault matrix: every command of a clean update, each fault kind the
// simulated machine can show, one run of the updater per pair.
//
// An engine (a protocol family on its simulated drive, or a port-level
// engine on its channel) runs the updater once on a machine file, with or
// without one injected fault, and tells what came of it. The matrix takes
// the commands of the clean run from its trace, makes one cell per command
// and fault kind, runs them on the virtual clock and judges each outcome by
// rules that hold for every engine: no success reported while the flash does
// not hold the image, no failure reported while it does (unless a named rule
// of the engine says so), an end within bounded virtual time, retries within
// what the engine allows, a machine folder that still loads, and the exit
// code that goes with the report.
//
// A failing cell is described by `describe` (seed, engine, command, fault),
// which is all it takes to run it alone (ZEFFRA_FAULTS_CELL, see
// docs/reliability.md).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zeffra::faults {

// What goes wrong. The SCSI-side kinds map onto the drive's `faults`
// effects of the machine file; the port-level engines map them onto their
// own (a kind an engine cannot show is left out of its list).
enum class FaultKind {
  Sense,           // CHECK CONDITION with plausible sense data
  NoAnswer,        // no answer: the transport times out
  TransportError,  // the request does not reach the device
  Corrupt,         // one byte of the answer inverted
  ShortAnswer,     // only part of the answer arrives, reported good
  Vanish,          // the device leaves the machine for a while and comes back
  Busy,            // the device stays busy (not ready) for good
  NeverFinishes,   // the flash chip starts programming and never finishes
  PowerQuery,      // the power-status query fails from this call on
};

const char* kindName(FaultKind kind);
std::optional<FaultKind> kindFromName(const std::string& name);

// One command (or request) of a run, as its trace line recorded it.
struct Command {
  std::size_t index = 0;       // place among the run's commands
  std::string key;             // what a fault trigger matches: the command block, or the request and its bytes
  std::uint32_t occurrence = 0;  // earlier commands of the run with the same key
  nlohmann::json line;         // the trace line
};

// The commands of a trace: lines whose `type` is one of `types`; `keyOf`
// gives the key of a line (by default its `cdb`).
std::vector<Command> commandsOf(const std::vector<nlohmann::json>& trace, const std::set<std::string>& types,
                                std::string (*keyOf)(const nlohmann::json&) = nullptr);

struct Cell {
  std::string engine;
  std::size_t command = 0;       // index among the clean run's commands
  std::string key;               // that command's key
  std::uint32_t occurrence = 0;  // its place among commands with the same key
  FaultKind kind = FaultKind::Sense;
  std::uint64_t seed = 0;        // picks the variant of the fault (sense data, byte, length ...)
};

// "seed=7 engine=download command=42 key=3B 05 01 ... #3 fault=corrupt":
// enough to run the cell again.
std::string describe(const Cell& cell);
// The inverse of describe, for ZEFFRA_FAULTS_CELL; nullopt when it does not parse.
std::optional<Cell> parseCell(const std::string& text);

// What one run came to, read from its trace and its machine afterwards.
struct Outcome {
  bool ended = false;             // the run came to its end within the engine's bound
  std::string crash;              // how the run died (a signal, a sanitizer report); empty: it did not
  int exitCode = -1;              // the process exit code the program returned
  bool reportedSuccess = false;   // the program reported the update as done
  bool reportedFailure = false;   // it reported the update as failed
  bool flashHoldsImage = false;   // the drive's flash holds what the image programs
  double virtualSeconds = 0;      // how long the run took on the machine's clock
  bool machineReloads = false;    // the machine folder written at the end loads again
  std::string machineError;       // why it did not
  std::vector<nlohmann::json> trace;
};

// An engine under the matrix.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  virtual std::vector<FaultKind> kinds() const = 0;
  // The trace line types that are commands of this engine ("scsi"; the
  // port-level engines: "port", "driver") and the key of such a line.
  virtual std::set<std::string> commandTypes() const { return {"scsi"}; }
  virtual std::string keyOf(const nlohmann::json& line) const { return line.value("cdb", ""); }
  // Runs the updater once: the clean run without a cell, else with the
  // cell's fault on the machine. Never throws for what the program does.
  virtual Outcome run(const Cell* cell) = 0;
  // The longest a run may take on the virtual clock.
  virtual double boundSeconds() const = 0;
  // The exit codes that go with a reported success and failure.
  virtual int successExitCode() const = 0;
  virtual int failureExitCode() const = 0;
  // When the report and the flash disagree although the program works as
  // it should, or the program reported nothing (it stopped before any
  // job), the rule that makes it so ("the revision check: ..."); empty when
  // no rule allows it. Such a rule also checks the exit code of a run that
  // reported nothing.
  virtual std::string ruleAllowingMismatch(const Cell& cell, const Outcome& outcome) const = 0;
  // Retries counted from the trace against the engine's rules: empty when
  // they are as specified, else what differs.
  virtual std::string retryProblem(const Cell& cell, const Outcome& clean, const Outcome& outcome) const = 0;
};

// The cells of an engine: one per command of the clean run and fault kind.
std::vector<Cell> cellsOf(const Engine& engine, const Outcome& clean, std::uint64_t seed);
// A seeded sample of `count` cells (all of them when there are fewer),
// spread over every kind.
std::vector<Cell> sampleOf(const std::vector<Cell>& cells, std::size_t count, std::uint64_t seed);

struct Verdict {
  std::vector<std::string> problems;  // empty: the cell passed
  std::string rule;                   // the rule that allowed a mismatch, when one did
  bool falseSuccess = false;
  bool falseFailure = false;  // a failure reported while the flash holds the image, no rule allowing it
  bool hang = false;
  bool crash = false;
  bool ok() const { return problems.empty(); }
};

Verdict judge(const Engine& engine, const Cell& cell, const Outcome& clean, const Outcome& outcome);

// Cells run, and what went wrong, per engine and fault kind.
struct TallyRow {
  std::size_t cells = 0, passed = 0, falseSuccesses = 0, falseFailures = 0, hangs = 0, crashes = 0, byRule = 0;
};
class Tally {
 public:
  void add(const Cell& cell, const Verdict& verdict);
  const TallyRow& row(const std::string& engine, FaultKind kind) const;
  TallyRow total() const;
  // A Markdown table: engine, fault kind, cells, passed, false successes,
  // false failures, crashes, hangs, mismatches by rule.
  std::string table() const;

 private:
  std::vector<std::pair<std::pair<std::string, FaultKind>, TallyRow>> rows_;
};

// The deterministic generator the matrix draws from (SplitMix64).
std::uint64_t mix(std::uint64_t& state);

}  // namespace zeffra::faults
