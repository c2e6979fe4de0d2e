// A firmware file named on the command line, read through the file seam
// exactly as the start-up reads it: the size rules, the text tail, the
// revision scan, the placeholder rows, and the check against a backup's side
// file when one lies beside it.
//
// Input: a mode byte, then
//   bit 3 set: a 16-bit length and that many bytes of side file (FILE.json)
//   bits 0-2 below 6: the rest of the input inside a file of 128, 256 or 320
//     KiB plus up to 1023 bytes (a 16-bit number), at an offset that a
//     second 16-bit number picks; the larger sizes only cost time, the same
//     rules read them
//   bits 0-2 of 6 or 7: the rest of the input is the whole file (files with
//     a text tail, and every refused size)
// bit 4 adds "/S" and bit 5 "/F" before the file, bit 6 an unknown argument
// after it; bit 7 makes the package the installer edition (10), which takes
// "/STAYCLOSED" as well.

#include "app/command_line.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "package/options.h"

#include <cstdlib>

namespace zeffra::fuzz {
namespace {

constexpr std::size_t kPaddedKiB[] = {128, 256, 320};
const std::string kPath = "C:\\Firmware\\new.bin";

struct State {
  AnswerMachine machine;
  PackageBlock block;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void firmwareFile(const std::uint8_t* data, std::size_t size) {
  State& st = state();
  InputReader input(data, size);
  st.machine.reset(nullptr);
  st.machine.files.clear();

  const std::uint8_t mode = input.byte();
  if (mode & 8) {
    const auto side = input.bytes(input.word());
    st.machine.files.put(kPath + ".json", side);
  }
  std::vector<std::uint8_t> file;
  const unsigned kind = mode & 7;
  if (kind < 6) {
    const std::size_t fileSize = kPaddedKiB[kind % 3] * 1024 + input.word() % 1024;
    const std::size_t offset = input.word() * 16u;
    file.assign(fileSize, 0);
    const auto rest = input.rest();
    if (offset < fileSize) {
      const std::size_t n = std::min(rest.size(), fileSize - offset);
      std::copy_n(rest.begin(), n, file.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  } else {
    const auto rest = input.rest();
    file.assign(rest.begin(), rest.end());
  }
  st.machine.files.put(kPath, file);

  std::vector<std::string> arguments;
  if (mode & 0x10) arguments.push_back("/S");
  if (mode & 0x20) arguments.push_back("/f");
  arguments.push_back(kPath);
  if (mode & 0x40) arguments.push_back("/unknown");
  if (mode & 0x80) arguments.push_back("/StayClosed");

  auto package = st.block.descriptor();
  package.setOptionDigits("000000000100000000000000000000");
  if (mode & 0x80) package.setEditionCode(10);
  PackageOptions options;
  check(!options.decode(package).has_value());
  const auto result = readCommandLine(arguments, options, package, [] {});
  const bool loaded = options.imageFromFile;
  if (loaded) {
    // Slot 1 describes exactly the bytes loaded, and every row is a placeholder.
    check(package.imageStart(1) == 0);
    check(package.imageSize(1) == static_cast<std::int64_t>(loadableSize(file)));
    check(package.imageFits(1));
    for (int s = 1; s <= layout::kSlotCount; ++s)
      for (int r = 1; r <= layout::kRowsPerSlot; ++r) check(package.row(s, r).isPlaceholder());
  } else {
    check(result.terminate && !result.refusals.empty());
    check(package.imageSize(1) == 0);
  }
  (void)package.newRevision(1);

  // The scan on its own, over the whole file as well.
  scanRevision(file, package);

  st.block.clearImageArea(0, static_cast<std::int64_t>(file.size()));
  st.block.clearHeadAndTail();
}

}  // namespace zeffra::fuzz
