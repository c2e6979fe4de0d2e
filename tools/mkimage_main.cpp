// zeffra-mkimage: writes a synthetic firmware image (deterministic content
// with the drive's INQUIRY template inside) for tests, demos and packages.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/firmware_image.h"

// Reads the command line into a FirmwareDescription, builds the image bytes with makeFirmwareImage
// and writes them to the --out file in a single binary write. The exit status is 0 only when both
// building and writing succeed: an exception while building, or a failed write, prints a message
// and returns 1. A failed write also removes the partly written file, so no truncated image is
// left behind.
int main(int argc, char** argv) {
  zeffra::sim::FirmwareDescription description;
  std::string out;
  // The default comes from the description itself, so leaving out --size keeps the description's
  // own size.
  std::uint64_t size = description.size;

  CLI::App app{
      "zeffra-mkimage: write a synthetic firmware image of a given size whose INQUIRY template "
      "names the drive that reports it after flashing."};
  app.footer(
      "\nThe same arguments always give the same bytes. The image starts with a boot block,\n"
      "holds the drive's INQUIRY template at 4000h (vendor, product, revision) and its\n"
      "optional extended revision after it; the updater's revision scan finds them there.\n"
      "Example: zeffra-mkimage --size 1MiB --revision KQ27 --out KQ27.bin");
  app.add_option("--size", size, "Image size in bytes; KiB/MiB suffixes are accepted (default 1MiB)")
      ->transform(CLI::AsSizeValue(false));
  app.add_option("--vendor", description.identity.vendor, "INQUIRY vendor, up to 8 characters")
      ->capture_default_str();
  app.add_option("--product", description.identity.product, "INQUIRY product, up to 16 characters")
      ->capture_default_str();
  app.add_option("--revision", description.identity.revision, "INQUIRY revision, up to 4 characters")
      ->capture_default_str();
  app.add_option("--extended-revision", description.identity.extendedRevision,
                 "Extended revision, up to 7 characters (default: none)");
  app.add_option("--seed", description.seed, "Seed of the filler bytes")->capture_default_str();
  app.add_option("-o,--out", out, "The image file to write")->required()->type_name("FILE");
  // CLI11_PARSE returns from main on a parse error or on --help, so nothing below runs in those
  // cases.
  CLI11_PARSE(app, argc, argv);
  // The size is parsed into a 64-bit variable and narrowed to size_t only here, once parsing is
  // done.
  description.size = static_cast<std::size_t>(size);

  try {
    std::vector<std::uint8_t> image = zeffra::sim::makeFirmwareImage(description);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    file.close();
    // The stream state is checked after close, so a failure to open, write or flush is caught by
    // this one test.
    if (!file) {
      std::cerr << "zeffra-mkimage: cannot write \"" << out << "\"\n";
      // Removes the file that was partly written, so no truncated image is left under the output
      // name.
      std::remove(out.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "zeffra-mkimage: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
