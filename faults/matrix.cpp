/*
 * Implements the matrix around an Engine: cellsOf reads the commands of a clean run's trace and
 * makes one cell per command and fault kind, sampleOf picks a seeded subset spread over the kinds,
 * judge turns an Outcome into a Verdict, and Tally counts verdicts per engine and kind. describe
 * and parseCell write a cell as one line of name=value words and read it back. Every random choice
 * draws from mix on a caller-supplied seed, so the same seed and trace give the same cells and the
 * same sample.
 */
#include "faults/matrix.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace zeffra::faults {

namespace {

// kindName and kindFromName both search this table, so a kind added to FaultKind needs its row
// here to be printed or parsed.
constexpr std::pair<FaultKind, const char*> kKindNames[] = {
    {FaultKind::Sense, "sense"},
    {FaultKind::NoAnswer, "noAnswer"},
    {FaultKind::TransportError, "transportError"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::ShortAnswer, "shortAnswer"},
    {FaultKind::Vanish, "vanish"},
    {FaultKind::Busy, "busy"},
    {FaultKind::NeverFinishes, "neverFinishes"},
    {FaultKind::PowerQuery, "powerQuery"},
};

}  // namespace

const char* kindName(FaultKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  // A value without a row prints as a question mark, which kindFromName, and so parseCell,
  // rejects.
  return "?";
}

std::optional<FaultKind> kindFromName(const std::string& name) {
  for (const auto& [k, n] : kKindNames) {
    // The comparison is exact and case-sensitive.
    if (name == n) return k;
  }
  return std::nullopt;
}

// One SplitMix64 step: the state advances by a fixed constant and the new value is scrambled into
// the result, so a given starting state always yields the same sequence.
std::uint64_t mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<Command> commandsOf(const std::vector<nlohmann::json>& trace, const std::set<std::string>& types,
                                std::string (*keyOf)(const nlohmann::json&)) {
  std::vector<Command> out;
  std::map<std::string, std::uint32_t> seen;
  for (const auto& line : trace) {
    // Lines that are not objects or whose type is not listed are skipped and take no index, so
    // indices count only commands.
    if (!line.is_object() || !types.contains(line.value("type", ""))) continue;
    Command c;
    c.index = out.size();
    // Without keyOf the key is the cdb field, empty when absent.
    c.key = keyOf ? keyOf(line) : line.value("cdb", "");
    // seen counts the keys met so far; the post-increment gives the first command with a key
    // occurrence 0, its second 1, and so on.
    c.occurrence = seen[c.key]++;
    c.line = line;
    out.push_back(std::move(c));
  }
  return out;
}

std::string describe(const Cell& cell) {
  std::ostringstream s;
  // The key goes last because parseCell takes everything after key= to the end of the text as the
  // key, blanks included.
  s << "engine=" << cell.engine << " command=" << cell.command << " fault=" << kindName(cell.kind)
    << " seed=" << cell.seed << " occurrence=" << cell.occurrence << " key=" << cell.key;
  return s.str();
}

std::optional<Cell> parseCell(const std::string& text) {
  Cell c;
  std::istringstream s(text);
  std::string word;
  // Each flag records that its field was given; the key has none, so a text without key= still
  // parses, with an empty key.
  bool engine = false, command = false, fault = false, seed = false, occurrence = false;
  while (s >> word) {
    const auto eq = word.find('=');
    // A word without an equals sign fails the whole parse, as does an unknown name below; a
    // repeated name overwrites the earlier value.
    if (eq == std::string::npos) return std::nullopt;
    const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
    try {
      if (name == "engine") {
        // An empty engine value leaves the flag false, and the final check rejects the text.
        c.engine = value, engine = !value.empty();
      } else if (name == "command") {
        // stoul throws on text that is not a number, which the catch below turns into nullopt.
        c.command = std::stoul(value), command = true;
      } else if (name == "fault") {
        const auto k = kindFromName(value);
        if (!k) return std::nullopt;
        c.kind = *k, fault = true;
      } else if (name == "seed") {
        c.seed = std::stoull(value), seed = true;
      } else if (name == "occurrence") {
        c.occurrence = static_cast<std::uint32_t>(std::stoul(value)), occurrence = true;
      } else if (name == "key") {
        // The key is the rest of the text: hexadecimal bytes with blanks.
        std::string rest;
        // Example: for key=3B 05 01 the word read is key=3B, so value is 3B, and getline yields
        // the rest, " 05 01", giving the key 3B 05 01; the break means nothing may follow the key.
        std::getline(s, rest);
        c.key = value + rest;
        break;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!engine || !command || !fault || !seed || !occurrence) return std::nullopt;
  return c;
}

std::vector<Cell> cellsOf(const Engine& engine, const Outcome& clean, std::uint64_t seed) {
  const auto types = engine.commandTypes();
  std::vector<Command> commands;
  std::map<std::string, std::uint32_t> seen;
  // Same counting as commandsOf, but with the engine's keyOf, and the trace line is not kept.
  for (const auto& line : clean.trace) {
    if (!line.is_object() || !types.contains(line.value("type", ""))) continue;
    Command c;
    c.index = commands.size();
    c.key = engine.keyOf(line);
    c.occurrence = seen[c.key]++;
    commands.push_back(std::move(c));
  }
  // Every cell draws one value of mix in turn, so each seed depends on the cell's place in the
  // list, and the same seed and trace give the same cells.
  std::uint64_t state = seed;
  std::vector<Cell> out;
  for (const FaultKind kind : engine.kinds()) {
    if (kind == FaultKind::PowerQuery) {
      // Not tied to a command: the query fails from its first call on, or
      // after the first has answered.
      for (std::uint32_t after = 0; after < 2; ++after) {
        // after, 0 or 1, goes into both command and occurrence; the key is the fixed text power.
        out.push_back({engine.name(), after, "power", after, kind, mix(state)});
      }
      continue;
    }
    // Cells come grouped by kind in the order kinds() lists them, each group in command order.
    for (const auto& c : commands) out.push_back({engine.name(), c.index, c.key, c.occurrence, kind, mix(state)});
  }
  return out;
}

std::vector<Cell> sampleOf(const std::vector<Cell>& cells, std::size_t count, std::uint64_t seed) {
  if (cells.size() <= count) return cells;
  // Shuffle each kind's cells, then take from the kinds in turn.
  std::map<FaultKind, std::vector<Cell>> byKind;
  for (const auto& c : cells) byKind[c.kind].push_back(c);
  std::uint64_t state = seed;
  for (auto& [kind, list] : byKind) {
    // Fisher-Yates from the back: position i-1 swaps with a position drawn from 0 to i-1.
    for (std::size_t i = list.size(); i > 1; --i) std::swap(list[i - 1], list[mix(state) % i]);
  }
  std::vector<Cell> out;
  // Round r takes the r-th cell of each kind that still has one, in FaultKind order. Example: 100
  // Sense and 3 Vanish cells with count 10 give one of each in rounds 0 to 2, then Sense only in
  // rounds 3 to 6: 7 and 3. The loop ends because there are more cells than count.
  for (std::size_t round = 0; out.size() < count; ++round) {
    for (auto& [kind, list] : byKind) {
      if (round < list.size() && out.size() < count) out.push_back(list[round]);
    }
  }
  // Sorting by kind, then command, gives the sample a fixed order whatever the shuffle did.
  std::sort(out.begin(), out.end(), [](const Cell& a, const Cell& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.command < b.command;
  });
  return out;
}

Verdict judge(const Engine& engine, const Cell& cell, const Outcome& clean, const Outcome& outcome) {
  Verdict v;
  // A crash is checked before ended because runIsolated returns crash outcomes with ended left
  // false; in the other order they would count as hangs.
  if (!outcome.crash.empty()) {
    v.crash = true;
    v.problems.push_back("crashed: " + outcome.crash);
    return v;
  }
  if (!outcome.ended) {
    v.hang = true;
    // The bound is cast to a whole number for the message, so 60.5 prints as 60.
    v.problems.push_back("no end within " + std::to_string(static_cast<long long>(engine.boundSeconds())) +
                         " virtual seconds");
    return v;
  }
  if (outcome.reportedSuccess && outcome.reportedFailure) v.problems.push_back("reported success and failure");
  // Each of the three checks that asks the engine for a rule stores its answer in v.rule, so when
  // more than one applies, the last answer is the one kept.
  if (!outcome.reportedSuccess && !outcome.reportedFailure) {
    // The program ended before it flashed (no drive matched, a refusal at
    // start-up): only a rule of the engine makes that right.
    v.rule = engine.ruleAllowingMismatch(cell, outcome);
    if (v.rule.empty()) v.problems.push_back("reported neither success nor failure, exit code " + std::to_string(outcome.exitCode));
  }
  if (outcome.reportedSuccess && !outcome.flashHoldsImage) {
    v.rule = engine.ruleAllowingMismatch(cell, outcome);
    if (v.rule.empty()) {
      v.falseSuccess = true;
      v.problems.push_back("success reported but the flash does not hold the image");
    }
  }
  if (outcome.reportedFailure && outcome.flashHoldsImage) {
    v.rule = engine.ruleAllowingMismatch(cell, outcome);
    if (v.rule.empty()) {
      v.falseFailure = true;
      v.problems.push_back("failure reported but the flash holds the image");
    }
  }
  // A run that reported neither skips both exit-code checks; the engine's rule is left to check
  // that code.
  if (outcome.reportedSuccess && outcome.exitCode != engine.successExitCode()) {
    v.problems.push_back("success with exit code " + std::to_string(outcome.exitCode) + ", not " +
                         std::to_string(engine.successExitCode()));
  }
  if (outcome.reportedFailure && outcome.exitCode != engine.failureExitCode()) {
    v.problems.push_back("failure with exit code " + std::to_string(outcome.exitCode) + ", not " +
                         std::to_string(engine.failureExitCode()));
  }
  if (!outcome.machineReloads) v.problems.push_back("the machine folder does not load again: " + outcome.machineError);
  // The retry check runs on every outcome that ended, even one that already has problems.
  if (auto retry = engine.retryProblem(cell, clean, outcome); !retry.empty()) v.problems.push_back("retries: " + retry);
  return v;
}

void Tally::add(const Cell& cell, const Verdict& verdict) {
  const auto key = std::make_pair(cell.engine, cell.kind);
  // Rows are found by linear search and kept in the order their engine and kind first arrived,
  // which is the order table prints them in.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == key; });
  if (it == rows_.end()) {
    rows_.push_back({key, {}});
    it = rows_.end() - 1;
  }
  TallyRow& r = it->second;
  ++r.cells;
  // A cell passed by a rule counts both as passed and as by rule.
  if (verdict.ok()) ++r.passed;
  if (verdict.falseSuccess) ++r.falseSuccesses;
  if (verdict.falseFailure) ++r.falseFailures;
  if (verdict.hang) ++r.hangs;
  if (verdict.crash) ++r.crashes;
  if (!verdict.rule.empty()) ++r.byRule;
}

const TallyRow& Tally::row(const std::string& engine, FaultKind kind) const {
  // An engine and kind never added get this shared empty row; the reference stays valid for the
  // whole program.
  static const TallyRow kNone;
  for (const auto& [key, row] : rows_) {
    if (key.first == engine && key.second == kind) return row;
  }
  return kNone;
}

TallyRow Tally::total() const {
  TallyRow t;
  for (const auto& [key, r] : rows_) {
    t.cells += r.cells;
    t.passed += r.passed;
    t.falseSuccesses += r.falseSuccesses;
    t.falseFailures += r.falseFailures;
    t.hangs += r.hangs;
    t.crashes += r.crashes;
    t.byRule += r.byRule;
  }
  return t;
}

std::string Tally::table() const {
  std::ostringstream s;
  s << "| engine | fault | cells | passed | false successes | false failures | crashes | hangs | by rule |\n"
    << "|---|---|---|---|---|---|---|---|---|\n";
  auto line = [&](const std::string& engine, const std::string& kind, const TallyRow& r) {
    s << "| " << engine << " | " << kind << " | " << r.cells << " | " << r.passed << " | " << r.falseSuccesses
      << " | " << r.falseFailures << " | " << r.crashes << " | " << r.hangs << " | " << r.byRule << " |\n";
  };
  for (const auto& [key, r] : rows_) line(key.first, kindName(key.second), r);
  // The last row, all, sums every row through total.
  line("all", "all", total());
  return s.str();
}

}  // namespace zeffra::faults
