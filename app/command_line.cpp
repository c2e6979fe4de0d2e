/*
 * Reads the updater's arguments in order and turns each one into an option switch, a firmware file
 * that replaces slot 1's image, or a refusal that ends the program. A firmware file first passes
 * the check of its backup side file, if one lies beside it, and then the size rules of
 * loadableSize. loadFirmwareFile then swaps the image in, marks the options, scans the image for
 * its revision and turns the match rows into placeholders, in that order.
 */
#include "app/command_line.h"

#include "flash/backup.h"
#include "package/descriptor.h"
#include "package/options.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>

namespace zeffra {

// readCommandLine never prints this text itself; on "/?" it only calls the caller's showHelp.
const char* const kHelpText =
    "/f : force flash\n\nERROR LEVEL \n  0.     Success, no reboot required.\n  259.   Failed to install firmware.\n"
    "  3010.  Success, reboot required.\n";

namespace {

// The only edition in which "/?" and "/STAYCLOSED" are switches; in any other edition they fall
// through to the file test and, with no such file, are refused as unknown arguments.
constexpr int kInstallerEdition = 10;
constexpr std::size_t kTextTailSize = 16;
// Whole-KiB counts allowed for a file without a text tail: 1000000 bytes floor to 976 KiB, which
// is not listed, so such a file is refused.
constexpr std::size_t kAllowedKiB[] = {128, 256, 320, 512, 1024, 2048};

std::string upper(std::string s) {
  // Each char goes through unsigned char because std::toupper is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The tail is the last 16 bytes, all printable from '!' to '~'; a space or control byte among them
// means no tail, and a file under 16 bytes never has one.
bool hasTextTail(std::span<const std::uint8_t> file) {
  if (file.size() < kTextTailSize) return false;
  return std::all_of(file.end() - kTextTailSize, file.end(), [](std::uint8_t b) { return b >= 0x21 && b <= 0x7E; });
}

std::string_view trimmed(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return trimText(text);
}

// Only candidate bytes 1 to 3 are tested, so "1234" and "K123" both count; callers always pass
// four bytes.
bool threeDigits(std::span<const std::uint8_t> candidate) {
  return std::all_of(candidate.begin() + 1, candidate.begin() + 4, [](std::uint8_t b) { return b >= '0' && b <= '9'; });
}

}  // namespace

std::size_t loadableSize(std::span<const std::uint8_t> file) {
  // Example: a 1000-byte file ending in 16 'x' loads all 1000 bytes; without a tail, 1048600 bytes
  // floor to 1024 KiB and load 1048576, dropping the last 24.
  if (hasTextTail(file)) return file.size() <= layout::kImageAreaSize ? file.size() : 0;
  const std::size_t kib = file.size() / 1024;
  return std::find(std::begin(kAllowedKiB), std::end(kAllowedKiB), kib) != std::end(kAllowedKiB) ? kib * 1024 : 0;
}

void scanRevision(std::span<const std::uint8_t> image, PackageDescriptor& package) {
  // The template is the drive's INQUIRY answer: device type 05h, removable,
  // version, response format, additional length, then vendor (bytes 8-15),
  // product (16-31) and revision (32-35). n is the position of byte 5.
  for (std::size_t n = 5; n < image.size(); ++n) {
    const auto at = [&](std::size_t i) { return image[i]; };
    // n starts at 5 so n-5 is never negative. Template A has five header bytes before n and three
    // after, putting vendor at n+3, product at n+11 and revision at n+27..n+30.
    const bool patternA = at(n - 5) == 0x05 && at(n - 4) == 0x80 && at(n - 3) == 0x00 &&
                          (at(n - 2) == '2' || at(n - 2) == '1' || at(n - 2) == '!') &&
                          (at(n - 1) == 0x1F || at(n - 1) == 0x5B || at(n - 1) == 0x8B);
    if (patternA) {
      // A match this close to the end is passed over without its revision being read.
      if (n + 31 > image.size()) continue;  // the template runs past the image
      const auto candidate = image.subspan(n + 27, 4);
      // The identification is the trimmed product followed by the trimmed vendor: an empty vendor
      // with product "BOOT" gives "BOOT" and is skipped, while vendor "VEXO" with product "BOOT"
      // gives "BOOTVEXO" and is taken.
      std::string identification(trimmed(image.subspan(n + 11, 16)));
      identification += std::string(trimmed(image.subspan(n + 3, 8)));
      identification = std::string(trimText(identification));
      package.overwriteNewRevision(1, std::string_view(reinterpret_cast<const char*>(candidate.data()), 4));
      // The revision was written before this test, so when every template found is skipped, the
      // last one's revision (e.g. "0ABC") stays in the package.
      if (candidate[0] == '0' || identification == "BOOT" || threeDigits(candidate)) continue;
      return;
    }
    // Template B lacks the device-type byte, so its fields sit one byte earlier (revision at
    // n+26); it has no skip rules, and the first one that fits ends the scan.
    const bool patternB = at(n - 5) == 0x80 && at(n - 4) == 0x00 && at(n - 3) == '2' && at(n - 2) == '3';
    if (patternB && n + 30 <= image.size()) {
      package.overwriteNewRevision(1, std::string_view(reinterpret_cast<const char*>(image.data() + n + 26), 4));
      return;
    }
  }
}

FirmwareFileError loadFirmwareFile(std::span<const std::uint8_t> file, PackageOptions& options,
                                   PackageDescriptor& package) {
  const std::size_t size = loadableSize(file);
  // A size of 0 means refused: a tailed file can only exceed the image area, and an untailed one
  // can only have a KiB count that is not allowed.
  if (size == 0) return hasTextTail(file) ? FirmwareFileError::TooLarge : FirmwareFileError::WrongSize;
  const auto image = file.first(size);
  // Slot 1's size is the number of bytes loaded, so the bytes after a
  // file's last whole KiB are never taken from what the image area held.
  if (!package.replaceImage(image)) return FirmwareFileError::TooLarge;
  // Reached only after replaceImage accepted the image, so a refusal leaves the options, revision
  // and rows as they were.
  options.applyImageFromFile();
  // Overwrites the first four characters of slot 1's new revision; when no template is found, the
  // package's existing revision stays.
  scanRevision(image, package);
  for (int s = 1; s <= layout::kSlotCount; ++s) {
    for (int r = 1; r <= layout::kRowsPerSlot; ++r) {
      auto& row = package.row(s, r);
      // Rows whose low revision already starts with '#' are kept; every other row of every slot
      // becomes a placeholder, given zero-based slot and row numbers.
      if (row.revisionLow[0] != '#') row.makePlaceholder(s - 1, r - 1);
    }
  }
  return FirmwareFileError::None;
}

CommandLineResult readCommandLine(const std::vector<std::string>& arguments, PackageOptions& options,
                                  PackageDescriptor& package, const std::function<void()>& showHelp) {
  CommandLineResult result;
  // Each refusal also sets terminate, but the loop goes on, so "/X /S fw.bin" still sets silent
  // and still checks the file.
  const auto refuse = [&](std::string reason) {
    result.terminate = true;
    result.refusals.push_back(std::move(reason));
  };
  const bool installer = options.edition() == kInstallerEdition;
  for (const auto& argument : arguments) {
    // Only switch comparison uses the uppercased word; the file test and the messages use the
    // argument as given.
    const std::string word = upper(argument);
    if (word == "/S") {
      options.silent = true;
    } else if (word == "/DEBUG") {
      options.applyDebugSwitch();
    } else if (word == "/F") {
      options.applyForceSwitch();
    } else if (installer && word == "/?") {
      if (showHelp) showHelp();
      result.helpShown = true;
      result.terminate = true;
    } else if (installer && word == "/STAYCLOSED") {
      options.keepTrayClosed = true;
    } else if (platform::files().fileExists(argument)) {
      const auto bytes = platform::files().readFile(argument);
      const std::string file = "firmware file \"" + argument + "\"";
      if (!bytes) {
        refuse(file + " cannot be read");
        continue;
      }
      // A backup made by zeffra-drives --backup goes back only as it was made.
      const std::string sidePath = argument + ".json";
      // The side file is the path plus ".json". When it exists, it must be readable and
      // checkBackupSideFile must return no refusal, or the firmware file is refused before
      // loadFirmwareFile sees it.
      if (platform::files().fileExists(sidePath)) {
        const auto side = platform::files().readFile(sidePath);
        const auto refusal =
            side ? checkBackupSideFile(*bytes, {reinterpret_cast<const char*>(side->data()), side->size()})
                 : std::optional<std::string>("its side file \"" + sidePath + "\" cannot be read");
        if (refusal) {
          refuse(file + ": " + *refusal);
          continue;
        }
      }
      // The message gives the file's full size, not the loaded size: 4194369 bytes for a tailed
      // file one byte past the image area.
      const std::string size = std::to_string(bytes->size()) + " bytes";
      switch (loadFirmwareFile(*bytes, options, package)) {
        case FirmwareFileError::None:
          break;
        case FirmwareFileError::WrongSize:
          refuse(file + ": " + size + " is not a firmware size");
          break;
        case FirmwareFileError::TooLarge:
          refuse(file + ": " + size + " do not fit the image area of " + std::to_string(layout::kImageAreaSize) +
                 " bytes");
          break;
      }
    } else {
      // Neither a switch of this edition nor a file: a missing firmware file
      // ends here as well.
      refuse("unknown argument \"" + argument + "\" (not a switch, and no file of that name)");
    }
  }
  return result;
}

}  // namespace zeffra
