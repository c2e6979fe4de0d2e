// The package block: its fixed fields, size table, key table and the start
// of its image area come from the input; the rest of the block is zeros.
//
// Input: the first 6316 bytes overlay the fixed fields (tag to scramble
// tables), the next 554 bytes the size table and key table, and the rest
// (up to 64 KiB) the start of the image area.
//
// Slot images are deciphered and copied only when every slot's size is at
// most 64 KiB: the code's bounds do not depend on the size, and a 4 MiB copy
// per input would slow the search a hundredfold.

#include "app/drive_matching.h"
#include "crypto/scramble.h"
#include "drive/atapi_device.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/targets.h"
#include "package/image_prep.h"
#include "package/options.h"

#include <cstdlib>

namespace zeffra::fuzz {
namespace {

constexpr std::size_t kImagePrefix = 64 * 1024;
constexpr std::int64_t kLargestHandledImage = 64 * 1024;

struct State {
  AnswerMachine machine;
  PackageBlock block;
  std::unique_ptr<AtapiDevice> atapi = std::make_unique<AtapiDevice>();
};

State& state() {
  static State s;
  return s;
}

// Reads every value of the block as the start-up and the main window do.
void readEverything(PackageDescriptor& package) {
  (void)package.codePage();
  (void)package.programVersion();
  (void)package.windowTitle();
  (void)package.modelText();
  (void)package.windowCaption();
  (void)package.tagFlag();
  (void)package.flashBlockSize();
  (void)package.trayCycles();
  (void)package.editionCode();
  check(package.optionDigits().size() <= layout::kOptionDigitCount);
  (void)package.packageFlags();
  for (int s = 1; s <= layout::kSlotCount; ++s) {
    for (int r = 1; r <= layout::kRowsPerSlot; ++r) {
      const MatchRow& row = package.row(s, r);
      (void)row.isPlaceholder();
      check(MatchRow::text(row.vendor).size() <= sizeof row.vendor);
    }
  }
  for (int s = 0; s <= layout::kSlotCount + 1; ++s) {
    (void)package.imageStart(s);
    (void)package.imageSize(s);
    for (int c = 0; c <= 12; ++c) (void)package.slotKind(s, c);
    (void)package.alternativePath(s);
    check(package.newRevision(s).size() <= layout::kNewRevisionValueSize);
    (void)package.scrambleTable(s == 0 || s > layout::kSlotCount ? 1 : s);
    const auto image = std::as_const(package).image(s);
    if (package.imageFits(s)) {
      check(static_cast<std::int64_t>(image.size()) == package.imageSize(s));
      if (!image.empty()) check(image.back() == image.back());
    } else {
      check(image.empty());
    }
    (void)shownRevision(package.newRevision(s));
    (void)scrambleKeyFor(package.newRevision(s));
  }
  for (int n = -1; n <= layout::kSlotCount + 1; ++n) (void)package.carriesFirmware(n);
  for (int i = 0; i < layout::kHelperCount; ++i) {
    const auto slot = HelperSlot::at(i);
    const auto whole = std::as_const(package).helperSlot(slot);
    (void)package.helperSize(slot);
    if (const auto program = package.helperProgram(slot)) {
      check(program->size() <= whole.size());
      if (!program->empty()) check(program->back() == program->back());
    }
  }
  (void)package.bootSlots();
  (void)buildImageKey(package);
}

bool imagesSmall(const PackageDescriptor& package) {
  for (int s = 1; s <= layout::kSlotCount; ++s) {
    if (package.imageSize(s) > kLargestHandledImage) return false;
  }
  return true;
}

// The drive table of a port-level engine, matched against the rows.
void matchTables(State& st, PackageDescriptor& package, const PackageOptions& options) {
  std::array<DRIVE_ENTRY, 2> table{};
  table[0].present = 1;
  std::memcpy(table[0].vendor, "VEXO", 4);
  std::memcpy(table[0].product, "DVD+-RW QX-3N4TR", 16);
  std::memcpy(table[0].revision, "KQ26", 4);
  table[1] = table[0];
  std::memcpy(table[1].revision, "KQ27", 4);
  DriveMatcher matcher(*st.atapi, package, options);
  matcher.matchPortTable(table, MatchEngine::KernelDriver);
  matcher.matchPortTable(table, MatchEngine::Serial);
}

}  // namespace

void packageBlock(const std::uint8_t* data, std::size_t size) {
  State& st = state();
  InputReader input(data, size);
  st.machine.reset(nullptr);
  const auto head = input.bytes(PackageBlock::kHeadSize);
  std::copy(head.begin(), head.end(), st.block.head().begin());
  const auto tail = input.bytes(PackageBlock::kTailSize);
  std::copy(tail.begin(), tail.end(), st.block.tail().begin());
  const auto prefix = input.bytes(kImagePrefix);
  auto package = st.block.descriptor();
  std::copy(prefix.begin(), prefix.end(), package.imageArea().begin());

  readEverything(package);
  package.normaliseRows();
  (void)package.extendedRevisionMode();

  PackageOptions options;
  const auto refused = options.decode(package);
  if (refused) {
    check(!refused->message().empty());
  } else {
    options.decideRevisionMode(package);
    check(options.edition() >= 0 && options.edition() <= 10);
    matchTables(st, package, options);
    if (imagesSmall(package)) {
      FirmwareImages images(package);
      const auto outcome = images.decipherSlots(options);
      if (outcome.outcome == DecipherOutcome::Deciphered) check(images.deciphered());
      for (int s = 0; s <= layout::kSlotCount + 1; ++s) {
        const auto job = images.prepareJobImage(static_cast<std::size_t>(s % 2), s);
        if (!job) continue;
        check(static_cast<std::int64_t>(job->image.size()) == job->imageSize);
        // What the worker does with its copy before flashing it.
        descramble(job->image, job->scrambleTable, job->scrambleKey);
      }
    }
  }

  // Back to zeros: the fixed fields, the tail, and every byte the
  // deciphering could have reached.
  for (int s = 1; s <= layout::kSlotCount; ++s) {
    if (package.imageSize(s) <= kLargestHandledImage)
      st.block.clearImageArea(package.imageStart(s), cipheredLength(package.imageSize(s)));
  }
  st.block.clearImageArea(0, static_cast<std::int64_t>(prefix.size()));
  st.block.clearHeadAndTail();
}

}  // namespace zeffra::fuzz
