// The fault matrix over the vendor-command engine: for each flash family,
// the clean run first, then one run per cell (a command of the clean run
// and a fault kind), each in a child process on the virtual clock.
//
//   ZEFFRA_FAULTS unset      a seeded sample of kSampleCells cells per family
//   ZEFFRA_FAULTS=all        every cell (make test-faults)
//   ZEFFRA_FAULTS_SEED=n     another sample
//   ZEFFRA_FAULTS_CELL="engine=... command=... fault=... seed=... occurrence=... key=..."
//                            that one cell only, as a failing cell prints it
//   ZEFFRA_FAULTS_REPORT=file  appends the tally table to the file
#include "faults/isolated.h"
#include "faults/scsi_engines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>

namespace zeffra::faults {
namespace {

constexpr std::size_t kSampleCells = 30;
constexpr std::uint64_t kDefaultSeed = 19;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class FaultMatrix : public ::testing::TestWithParam<ScsiFamily> {};

TEST_P(FaultMatrix, NoFalseReportNoCrashNoHangRetriesAsSpecified) {
  ScsiEngine engine(GetParam());
  const auto seed = env("ZEFFRA_FAULTS_SEED").empty() ? kDefaultSeed : std::stoull(env("ZEFFRA_FAULTS_SEED"));

  std::vector<Cell> cells;
  const auto only = env("ZEFFRA_FAULTS_CELL");
  if (!only.empty()) {
    const auto cell = parseCell(only);
    ASSERT_TRUE(cell) << "ZEFFRA_FAULTS_CELL does not read as a cell: " << only;
    if (cell->engine != engine.name()) GTEST_SKIP() << "another engine's cell";
    cells.push_back(*cell);
  }

  // The clean run: the image in, success reported, exit code 0, retries as
  // the rules say (the fallback family refuses its first block size).
  const auto clean = runIsolated(engine, nullptr);
  ASSERT_TRUE(clean.crash.empty()) << clean.crash;
  ASSERT_TRUE(clean.ended);
  ASSERT_TRUE(clean.reportedSuccess) << "the clean run failed";
  ASSERT_TRUE(clean.flashHoldsImage);
  ASSERT_EQ(clean.exitCode, 0);
  ASSERT_TRUE(clean.machineReloads) << clean.machineError;
  const Cell none{engine.name(), 0, "", 0, FaultKind::Sense, 0};
  ASSERT_EQ(engine.retryProblem(none, clean, clean), "");

  if (only.empty()) {
    cells = cellsOf(engine, clean, seed);
    if (env("ZEFFRA_FAULTS") != "all") cells = sampleOf(cells, kSampleCells, seed);
  }

  Tally tally;
  std::map<std::string, int> rules;  // the rules that made a mismatch right, and how often
  for (const auto& cell : cells) {
    const auto outcome = runIsolated(engine, &cell);
    const auto verdict = judge(engine, cell, clean, outcome);
    tally.add(cell, verdict);
    if (!verdict.rule.empty()) ++rules[verdict.rule.substr(0, verdict.rule.find(" (it reported"))];
    if (!verdict.ok()) {
      std::string problems;
      for (const auto& p : verdict.problems) problems += "\n  " + p;
      ADD_FAILURE() << "ZEFFRA_FAULTS_CELL=\"" << describe(cell) << "\"" << problems << "\n  exit code "
                    << outcome.exitCode << ", " << outcome.virtualSeconds << " virtual seconds";
    }
  }
  const auto total = tally.total();
  EXPECT_EQ(total.falseSuccesses, 0u);
  EXPECT_EQ(total.crashes, 0u);
  EXPECT_EQ(total.hangs, 0u);
  std::string ruleLines;
  for (const auto& [rule, count] : rules) ruleLines += "- " + engine.name() + ", " + std::to_string(count) + "x: " + rule + "\n";
  std::cout << tally.table() << ruleLines;
  if (const auto report = env("ZEFFRA_FAULTS_REPORT"); !report.empty()) {
    std::ofstream(report, std::ios::app) << tally.table() << ruleLines;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FaultMatrix, ::testing::ValuesIn(scsiFamilies()),
                         [](const ::testing::TestParamInfo<ScsiFamily>& info) { return info.param.name; });

}  // namespace
}  // namespace zeffra::faults
