// zeffra-pack's package description: the JSON text is read and checked as
// the packaging step does, and a description it accepts is filled into a
// package block, whose images and rows the updater's accessors then read
// back. A description is either refused with a PackError naming the field,
// or it packs; any other exception, or a crash, is a finding.
//
// Input: the description's text. Its file names resolve against a folder
// of synthetic files made once (firmware images of 64 KiB and 1 MiB, a text
// file, a helper program); a name that leaves that folder (an absolute
// path, or one with "..") is not followed, so the search stays inside it.
// A description without a scramble seed gets a fixed one, so every run of
// an input repeats.

#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "package/options.h"
#include "tools/packer.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace zeffra::fuzz {
namespace {

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct State {
  PackageBlock block;
  std::filesystem::path folder;
  State() {
    folder = std::filesystem::temp_directory_path() / ("zeffra-fuzz-pack-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::vector<std::uint8_t> image(64 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    writeFile(folder / "KQ27.bin", image);
    image.resize(1024 * 1024, 0x11);
    writeFile(folder / "big.bin", image);
    const std::string text = "firmware 1.00\nVEXO";
    writeFile(folder / "notes.txt", {text.begin(), text.end()});
    writeFile(folder / "helper.exe", std::vector<std::uint8_t>(2048, 0x4D));
  }
  ~State() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

State& state() {
  static State s;
  return s;
}

bool staysInFolder(const nlohmann::json& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    return s.empty() || (s[0] != '/' && s.find("..") == std::string::npos);
  }
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (!staysInFolder(v)) return false;
    }
  }
  return true;
}

}  // namespace

void packDescription(const std::uint8_t* data, std::size_t size) {
  State& st = state();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !staysInFolder(json)) return;

  pack::PackageDescription description;
  try {
    description = pack::parseDescription(json, st.folder);
  } catch (const pack::PackError& e) {
    check(!e.field().empty() || std::string_view(e.what()).size() > 0);
    return;
  }
  if (!description.scrambleSeed) description.scrambleSeed = 1;
  auto package = st.block.descriptor();
  try {
    pack::fillPackage(package, description);
  } catch (const pack::PackError&) {
    return;
  }
  // What the updater reads of the package it made.
  PackageOptions options;
  const auto refused = options.decode(package);
  (void)refused;
  for (std::size_t s = 1; s <= description.slots.size(); ++s) {
    const int slot = static_cast<int>(s);
    check(package.imageFits(slot));
    check(package.imageSize(slot) == static_cast<std::int64_t>(description.slots[s - 1].image.size()));
    (void)package.newRevision(slot);
  }
  for (const auto& helper : description.helpers) check(package.helperProgram(helper.slot).has_value());
  (void)package.windowCaption();

  // Nothing to put back: filling starts by copying the whole template block.
}

}  // namespace zeffra::fuzz
