// The updater's command line: switches that change the package's options,
// or the path of a firmware file that replaces the embedded image. Anything
// else ends the program. Switches are case-insensitive. A firmware file with
// a backup's side file beside it (FILE.json, flash/backup.h) loads only when
// its SHA-256 still matches the one recorded there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zeffra {

class PackageDescriptor;
class PackageOptions;

// The help text of "/?" (edition 10).
extern const char* const kHelpText;

struct CommandLineResult {
  bool terminate = false;  // the program must end
  bool helpShown = false;
  // Why it must end: one text per refused argument, in order (the help box
  // of "/?" ends it too, with nothing to explain).
  std::vector<std::string> refusals;
};

// Reads every argument in order (after an argument that ends the program the
// rest are still read). `showHelp` shows the help box.
CommandLineResult readCommandLine(const std::vector<std::string>& arguments, PackageOptions& options,
                                  PackageDescriptor& package, const std::function<void()>& showHelp);

// Why a firmware file was not loaded: a size no firmware has, or a file
// with a text tail too large for the image area.
enum class FirmwareFileError { None, WrongSize, TooLarge };

// Loads a firmware file's bytes as the image of slot 1: the size rules, the
// text tail, the revision scan and the placeholder rows. Nothing in the
// package changes when the file is refused.
FirmwareFileError loadFirmwareFile(std::span<const std::uint8_t> file, PackageOptions& options,
                                   PackageDescriptor& package);

// The number of bytes of a firmware file that are loaded, or 0 when its size
// is refused: files without a text tail load their whole KiBs and must hold
// 128, 256, 320, 512, 1024 or 2048 of them; files with a text tail (their
// last 16 bytes printable) load whole, up to the image area's capacity.
std::size_t loadableSize(std::span<const std::uint8_t> file);

// Looks for the drive's INQUIRY template in an image and writes the revision
// it finds into the first four characters of slot 1's new revision.
void scanRevision(std::span<const std::uint8_t> image, PackageDescriptor& package);

}  // namespace zeffra
