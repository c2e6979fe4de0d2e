// A simulated machine's machine.json, read as the backend reads it when
// ZEFFRA_MACHINE names a folder. A file is either refused with a
// MachineFileError that names the field at fault, or it describes a machine;
// such a machine written back (what the updater does when it exits) reads
// again as the same machine. Any other exception, or a crash, is a finding.
//
// Input: the file's text. No folder is given, so nothing is read from or
// written to the disk.

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "sim/field_reader.h"
#include "sim/machine.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace zeffra::fuzz {
namespace {

}  // namespace

void machineFile(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return;  // Machine::load refuses it before reading a field
  std::unique_ptr<sim::Machine> machine;
  try {
    machine = sim::Machine::fromJson(json, {}, "virtual");
  } catch (const sim::MachineFileError& e) {
    check(std::string_view(e.what()).find("machine file") != std::string_view::npos ||
          std::string_view(e.what()).find('"') != std::string_view::npos);
    return;
  }
  const auto written = machine->toJson();
  std::unique_ptr<sim::Machine> again;
  try {
    again = sim::Machine::fromJson(written, {}, "virtual");
  } catch (const sim::MachineFileError&) {
    check(false);  // the machine's own file must read back
  }
  check(again->toJson() == written);
}

}  // namespace zeffra::fuzz
