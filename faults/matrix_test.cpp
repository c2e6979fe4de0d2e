// The matrix machinery on an engine of its own: which cells a clean run
// gives, how a cell is written and read back, how the sample spreads, and
// what the verdict calls a false success, a false failure, a hang or a
// crash.
#include "faults/isolated.h"
#include "faults/matrix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace zeffra::faults {
namespace {

// A trace line that commandsOf and the default keyOf count as a command with the given cdb.
nlohmann::json scsi(const std::string& cdb) { return {{"type", "scsi"}, {"cdb", cdb}}; }

// Succeeds or fails as the test says; allows a failure report when the
// outcome says the revision check failed.
class ToyEngine : public Engine {
 public:
  std::string name() const override { return "toy"; }
  std::vector<FaultKind> kinds() const override { return {FaultKind::Sense, FaultKind::PowerQuery}; }
  Outcome run(const Cell* cell) override {
    // endAsHang ends the process with kHangExit, so a Busy cell is only meant to run through
    // runIsolated, where it shows as a hang.
    if (cell && cell->kind == FaultKind::Busy) endAsHang();
    // abort raises SIGABRT, which runIsolated reports as a signal crash.
    if (cell && cell->kind == FaultKind::Vanish) std::abort();
    Outcome o;
    o.ended = true;
    o.exitCode = 0;
    o.reportedSuccess = true;
    o.flashHoldsImage = true;
    o.machineReloads = true;
    // Five lines, four of them commands, since the flash line has another type; 12 00 and 3B 05 01
    // each appear twice.
    o.trace = {scsi("12 00"), {{"type", "flash"}}, scsi("3B 05 01"), scsi("12 00"), scsi("3B 05 01")};
    // A corrupted identification: a byte that is not UTF-8.
    if (cell && cell->kind == FaultKind::Corrupt) o.trace.push_back({{"type", "message"}, {"text", "QX-3N4\xA9R"}});
    return o;
  }
  double boundSeconds() const override { return 60; }
  int successExitCode() const override { return 0; }
  // A failure code that differs from the success code lets judge catch a success reported with the
  // failure's code.
  int failureExitCode() const override { return 259; }
  std::string ruleAllowingMismatch(const Cell&, const Outcome& o) const override {
    // Allows a mismatch only for a failure report with a nonempty trace; clearing the trace is how
    // a test takes the rule away.
    return o.reportedFailure && !o.trace.empty() ? "the revision check" : "";
  }
  std::string retryProblem(const Cell&, const Outcome&, const Outcome& o) const override {
    // More than 1000 virtual seconds counts as too many retries, so a test reaches this check by
    // setting virtualSeconds.
    return o.virtualSeconds > 1000 ? "too many" : "";
  }
};

TEST(Matrix, CellsAreOnePerCommandAndKindWithTheirOccurrence) {
  ToyEngine engine;
  const auto clean = engine.run(nullptr);
  const auto commands = commandsOf(clean.trace, {"scsi"});
  // Indices 0 to 3 go to 12 00, 3B 05 01, 12 00 and 3B 05 01; each second use of a key has
  // occurrence 1.
  ASSERT_EQ(commands.size(), 4u) << "the flash line is not a command";
  EXPECT_EQ(commands[3].key, "3B 05 01");
  EXPECT_EQ(commands[3].occurrence, 1u);
  EXPECT_EQ(commands[2].occurrence, 1u);

  const auto cells = cellsOf(engine, clean, 5);
  // Sense gives cells 0 to 3 in command order; PowerQuery adds cells 4 and 5 with command 0 and 1.
  ASSERT_EQ(cells.size(), 4u + 2u) << "the power query: failing from the first call, and after it";
  EXPECT_EQ(cells[3].key, "3B 05 01");
  EXPECT_EQ(cells[3].occurrence, 1u);
  EXPECT_EQ(cells[4].kind, FaultKind::PowerQuery);
  EXPECT_EQ(cells[5].command, 1u);
  EXPECT_NE(cells[0].seed, cells[1].seed);
  // The same engine, trace and seed 5 give the same seeds.
  EXPECT_EQ(cellsOf(engine, clean, 5)[2].seed, cells[2].seed) << "the seed repeats";
}

TEST(Matrix, ACellReadsBackFromItsDescription) {
  const Cell cell{"downloadBanksEncrypted", 42, "3C 01 01 00 10 00 00 10 00 00 00 00", 7, FaultKind::Corrupt, 1234567};
  const auto text = describe(cell);
  // The fields come out in describe's fixed order, with the key last.
  EXPECT_EQ(text,
            "engine=downloadBanksEncrypted command=42 fault=corrupt seed=1234567 occurrence=7 "
            "key=3C 01 01 00 10 00 00 10 00 00 00 00");
  const auto back = parseCell(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->engine, cell.engine);
  EXPECT_EQ(back->command, cell.command);
  EXPECT_EQ(back->key, cell.key);
  EXPECT_EQ(back->occurrence, cell.occurrence);
  EXPECT_EQ(back->kind, cell.kind);
  EXPECT_EQ(back->seed, cell.seed);
  // In turn: no fields at all; only an engine; an unknown fault name; a command stoul cannot read;
  // a word without an equals sign.
  for (const char* bad : {"", "engine=x", "engine=x command=1 fault=melt seed=1 occurrence=0 key=",
                          "engine=x command=one fault=sense seed=1 occurrence=0 key=12", "nonsense"}) {
    EXPECT_FALSE(parseCell(bad)) << bad;
  }
}

TEST(Matrix, TheSampleTakesEveryKindInTurn) {
  std::vector<Cell> cells;
  // 103 cells, far more than the count of 10, so sampleOf samples instead of returning them all.
  for (std::size_t i = 0; i < 100; ++i) cells.push_back({"e", i, "00", 0, FaultKind::Sense, i});
  for (std::size_t i = 0; i < 3; ++i) cells.push_back({"e", i, "00", 0, FaultKind::Vanish, i});
  const auto sample = sampleOf(cells, 10, 1);
  ASSERT_EQ(sample.size(), 10u);
  std::map<FaultKind, int> kinds;
  for (const auto& c : sample) ++kinds[c.kind];
  // Rounds 0 to 2 take one cell of each kind and use up all three Vanish cells; rounds 3 to 6 take
  // Sense only.
  EXPECT_EQ(kinds[FaultKind::Vanish], 3);
  EXPECT_EQ(kinds[FaultKind::Sense], 7);
  EXPECT_EQ(sampleOf(cells, 10, 1)[5].command, sample[5].command) << "seeded";
  // A count at or above the size returns every cell unchanged.
  EXPECT_EQ(sampleOf(cells, 1000, 1).size(), cells.size());
}

TEST(Matrix, TheVerdictNamesWhatWentWrong) {
  ToyEngine engine;
  // The same cell is judged in every case; only the outcome changes, starting each time from the
  // clean run.
  const Cell cell{"toy", 0, "12 00", 0, FaultKind::Sense, 1};
  const auto good = engine.run(nullptr);
  // Each case names a change to the clean outcome, the verdict flags it must give and the start of
  // its first problem.
  struct Case {
    const char* name;
    void (*change)(Outcome&);
    bool ok, falseSuccess, falseFailure, hang, crash;
    const char* problem;
  } cases[] = {
      {"as it should be", [](Outcome&) {}, true, false, false, false, false, ""},
      {"success without the image", [](Outcome& o) { o.flashHoldsImage = false; }, false, true, false, false, false,
       "success reported but the flash does not hold the image"},
      {"failure with the image, a rule allowing it",
       [](Outcome& o) { o.reportedSuccess = false, o.reportedFailure = true, o.exitCode = 259; }, true, false, false,
       false, false, ""},
      {"failure with the image, no rule",
       [](Outcome& o) { o.reportedSuccess = false, o.reportedFailure = true, o.exitCode = 259, o.trace.clear(); },
       false, false, true, false, false, "failure reported but the flash holds the image"},
      {"success with the failure's exit code", [](Outcome& o) { o.exitCode = 259; }, false, false, false, false, false,
       "success with exit code 259, not 0"},
      {"no end", [](Outcome& o) { o.ended = false; }, false, false, false, true, false, "no end within 60"},
      {"crash", [](Outcome& o) { o.crash = "signal 11"; }, false, false, false, false, true, "crashed: signal 11"},
      {"a folder that does not load", [](Outcome& o) { o.machineReloads = false; }, false, false, false, false, false,
       "the machine folder does not load again"},
      {"retries", [](Outcome& o) { o.virtualSeconds = 5000; }, false, false, false, false, false, "retries: too many"},
  };
  // All nine verdicts go to one row, toy and sense, since the cell is the same.
  Tally tally;
  for (const auto& c : cases) {
    Outcome o = good;
    c.change(o);
    const auto v = judge(engine, cell, good, o);
    tally.add(cell, v);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    EXPECT_EQ(v.falseSuccess, c.falseSuccess) << c.name;
    EXPECT_EQ(v.falseFailure, c.falseFailure) << c.name;
    EXPECT_EQ(v.hang, c.hang) << c.name;
    EXPECT_EQ(v.crash, c.crash) << c.name;
    if (*c.problem) {
      ASSERT_FALSE(v.problems.empty()) << c.name;
      // rfind from position 0 matches only at the start, so this checks that the first problem
      // begins with the expected text.
      EXPECT_EQ(v.problems[0].rfind(c.problem, 0), 0u) << c.name << ": " << v.problems[0];
    }
  }
  const auto total = tally.total();
  EXPECT_EQ(total.cells, std::size(cases));
  // The clean case and the failure the revision check allows pass; that second case is also the
  // single by-rule count.
  EXPECT_EQ(total.passed, 2u);
  EXPECT_EQ(total.falseSuccesses, 1u);
  EXPECT_EQ(total.falseFailures, 1u);
  EXPECT_EQ(total.hangs, 1u);
  EXPECT_EQ(total.crashes, 1u);
  EXPECT_EQ(total.byRule, 1u);
  // Columns in table order: cells 9, passed 2, then false successes, false failures, crashes,
  // hangs and by rule at 1 each.
  EXPECT_NE(tally.table().find("| toy | sense | 9 | 2 | 1 | 1 | 1 | 1 | 1 |"), std::string::npos) << tally.table();
}

#if defined(__unix__)
// A cell that runs past its bound or dies ends in its own process; the
// outcome comes back whole from one that ends.
TEST(Matrix, AnIsolatedCellComesBackAsAHangACrashOrItsOutcome) {
  ToyEngine engine;
  // The clean run goes through a child and JSON and must come back with its five trace lines.
  const auto good = runIsolated(engine, nullptr);
  EXPECT_TRUE(good.ended);
  EXPECT_TRUE(good.crash.empty());
  EXPECT_EQ(good.trace.size(), 5u);
  EXPECT_TRUE(good.reportedSuccess);

  const Cell hang{"toy", 0, "12 00", 0, FaultKind::Busy, 1};
  const auto hung = runIsolated(engine, &hang);
  // A Busy cell ends through endAsHang, so ended is false and there is no crash.
  EXPECT_FALSE(hung.ended);
  EXPECT_TRUE(hung.crash.empty());

  const Cell corrupt{"toy", 0, "12 00", 0, FaultKind::Corrupt, 1};
  const auto withBadText = runIsolated(engine, &corrupt);
  EXPECT_TRUE(withBadText.crash.empty()) << withBadText.crash;
  ASSERT_EQ(withBadText.trace.size(), 6u);
  // The byte that is not UTF-8 comes back as the three bytes the dump's replace handler writes in
  // its place.
  EXPECT_EQ(withBadText.trace[5].value("text", ""), "QX-3N4\xEF\xBF\xBDR") << "replaced, as in the trace file";

  const Cell dies{"toy", 0, "12 00", 0, FaultKind::Vanish, 1};
  const auto died = runIsolated(engine, &dies);
  // Vanish aborts the child, and the crash text names the signal.
  EXPECT_FALSE(died.crash.empty());
}
#endif

}  // namespace
}  // namespace zeffra::faults
