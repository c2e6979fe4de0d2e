// The packaging step: fills the package block of a built zeffra executable
// with a package description (docs/packaging.md) and writes the result as a
// new executable. zeffra-pack is a thin command line over this library.
//
// The block is found in the executable file by its key texts, each of which
// must stand at its place relative to the others; the key texts are taken
// from this program's own copy of the block, so the tool and the updater it
// fills always agree on them. (The kind codes inside the image-size keys are
// package data, and a helper label counts only while its slot is empty, so
// an executable filled before is found as well.) Filling starts from this
// program's own block, the unfilled template, so the result depends on the
// description alone, not on what the input's block held.
//
// Every refusal is a PackError naming the field at fault; nothing is written
// before every check has passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "package/descriptor.h"

namespace zeffra::pack {

class PackError : public std::runtime_error {
 public:
  PackError(std::string field, const std::string& problem)
      : std::runtime_error(field + ": " + problem), field_(std::move(field)) {}
  // The description field ("slots[0].newRevision", "helpers.WIN7_X64"), or
  // "template", "output", "description" for the files themselves.
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// One match row; empty fields place no constraint.
struct RowDescription {
  std::string revisionLow;
  std::string revisionHigh;
  std::string vendor;
  std::string product;
  std::string busKind;  // "", "EXT" or "INT"
};

struct SlotDescription {
  std::string firmwarePath;          // as given, for messages
  std::vector<std::uint8_t> image;   // the firmware file's bytes
  std::optional<std::uint32_t> start;  // none: after the previous slot
  std::string newRevision;           // 1..7 characters
  char kindFirst = 'B';              // character 1 of the size key: B, S, L or P
  char kindTenth = 'B';              // character 10: "B" or anything printable
  std::vector<RowDescription> rows;  // up to 8; the others become placeholders
};

struct HelperDescription {
  HelperSlot slot;
  std::string path;  // as given, for messages
  std::vector<std::uint8_t> program;
};

// A checked description. Texts are already in the package's code page.
struct PackageDescription {
  std::string tag;  // 1..18 characters, written as "[" + tag + blanks + "]"
  bool tagFlag = false;
  std::optional<std::string> version;    // none: the template's
  std::string title;
  std::string model;
  std::optional<std::string> contact;
  std::optional<std::string> buildDate;  // YYYY/MM/DD
  std::optional<std::string> freeText;
  std::uint32_t blockSize = 4096;
  int trayCycles = 0;
  std::int8_t edition = 0;
  std::string options;  // 30 bytes, in the package's code page
  std::uint8_t flags = 0;
  std::optional<std::uint64_t> scrambleSeed;  // none: fresh random tables
  std::vector<SlotDescription> slots;
  std::vector<HelperDescription> helpers;
};

// Helper slot names as the description uses them ("XP_X86" .. "COPYFILE_2K8").
std::string helperName(HelperSlot slot);
std::optional<HelperSlot> helperByName(const std::string& name);

// Reads and checks a description. Relative file names are resolved against
// baseDir; the firmware and helper files are read.
PackageDescription parseDescription(const nlohmann::json& json, const std::filesystem::path& baseDir);
PackageDescription readDescription(const std::filesystem::path& file,
                                   const std::optional<std::filesystem::path>& baseDir = std::nullopt);

// Offset of the package block in an executable file, found by the key texts.
std::size_t findPackageBlock(std::span<const std::uint8_t> file);

// True when the updater will de-scramble slot s (1-based) of this package
// before flashing it, so the packaging step scrambles it: not for the serial
// engine (option 20 without option 11), not with the boot-time fallback
// (flag bit 3), not for a slot that takes the alternative path (kind
// character 10 other than "B"), not for an image of exactly 2 031 624 bytes,
// and not for a slot whose rows name the tray-open model "DVD RW QX-K770B"
// (the worker flashes that drive's image as it is; such rows may not share a
// slot with rows for other drives).
bool updaterDescrambles(const PackageDescription& description, int s);

// Fills a package block (a template's) with the description. Scramble tables
// come from the description's seed, or from the system's random source.
void fillPackage(PackageDescriptor& package, const PackageDescription& description);

struct PackRequest {
  std::filesystem::path templatePath;     // a built zeffra
  std::filesystem::path descriptionPath;  // JSON
  std::filesystem::path outputPath;
  std::optional<std::filesystem::path> baseDir;  // default: the description's folder
};

// The whole step: read, check, fill, and write the output (a new file, made
// executable, put in place only when complete). On a PackError nothing is
// written.
void packExecutable(const PackRequest& request);

}  // namespace zeffra::pack
