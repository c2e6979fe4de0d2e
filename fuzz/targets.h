// The fuzz targets, one function per input the updater and its tools read.
// Each takes one input and runs the code the programs run on it; a target
// returns normally on any input, and any fault it meets (a sanitizer report,
// an exception that should not leave the code, a broken promise of the code
// it drives) ends the process.
//
// fuzz_main.cpp turns one of them into a libFuzzer program; the corpus test
// (corpus_test.cpp) replays every stored input through them in the normal
// test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zeffra::fuzz {

// A package block: the input overlays its fixed fields, its tail (size table
// and key table) and the start of its image area; every accessor, the option
// decoding, the image deciphering and the job copies run on it.
void packageBlock(const std::uint8_t* data, std::size_t size);

// A firmware file given on the command line: the size rules, the text tail,
// the revision scan and the placeholder rows, and a backup's side file.
void firmwareFile(const std::uint8_t* data, std::size_t size);

// The drive's answers to INQUIRY, the vendor page and the other commands
// whose answers AtapiDevice reads, as a pass-through transfers them.
void deviceAnswers(const std::uint8_t* data, std::size_t size);

// The port-level engines: probe replies and identify blocks as the port
// driver hands them to MtkDriver, the register values the port driver reads,
// and the serial engine's scan over the same registers.
void portReplies(const std::uint8_t* data, std::size_t size);

// A simulated machine's machine.json.
void machineFile(const std::uint8_t* data, std::size_t size);

// zeffra-pack's package description (JSON).
void packDescription(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};

inline constexpr Target kTargets[] = {
    {"package_block", packageBlock},   {"firmware_file", firmwareFile}, {"device_answers", deviceAnswers},
    {"port_replies", portReplies},     {"machine_file", machineFile},   {"pack_description", packDescription},
};

}  // namespace zeffra::fuzz
