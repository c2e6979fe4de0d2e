// zeffra-pack: fills the package block of a built zeffra executable with a
// package description and writes the result as a new executable.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "tools/packer.h"

namespace {

// Command-line front end for packing: it gathers the template, description and output paths into a
// PackRequest and passes it to packExecutable. That call reads, checks, fills and writes
// everything. This text is the --help footer and describes every field of the JSON description,
// with its limits and defaults. Any exception from packing is printed with the program's name and
// gives exit status 1. On success the output path is printed.
constexpr const char* kFooter = R"(
The description is a JSON object (see docs/packaging.md for a complete example):

  tag          text, 1-18 characters; written as "[tag   ...]" (required)
  tagFlag      true puts "*" in the tag's 20th character (default false)
  version      program version shown in the caption, up to 12 bytes
               (default: the template's)
  title        window title, up to 63 bytes (required)
  model        model text used in messages, up to 64 bytes (required)
  contact, buildDate ("YYYY/MM/DD"), freeText   informational (optional)
  blockSize    transfer block size of the flash protocol (default 4096)
  trayCycles   eject-and-load cycles after flashing, 0-99 (default 0)
  edition      edition code, -128..127 (default 0)
  options      the 30-character option string; digits except at positions
               15 and 24; position 10 is the number of slots (required)
  flags        package flag bits 0, 1 and 3 as a number (default 0)
  scrambleSeed number; makes the scramble tables repeatable (default: random)
  slots        1 to 4 slots (required), each:
    firmware     image file (required)
    start        offset in the image area (default: after the previous slot)
    newRevision  revision the slot installs, 1-7 characters (required)
    kind         characters 1 and 10 of the slot's size key (default "BB")
    rows         up to 8 match rows {revisionLow, revisionHigh, vendor,
                 product, busKind}; the others stay placeholders
  helpers      {slot name: program file}; slot names XP_X86, XP_X64,
               2003_X86, 2003_X64, VISTA_X86, VISTA_X64, 2008_X86, 2008_X64,
               WIN7_X86, WIN7_X64, COPYFILE_WIN7, COPYFILE_2K8

Texts are UTF-8 and are stored in the package's code page (option position
1: 1 Big5, 2 Shift-JIS, otherwise Windows-1252). Images are scrambled where
the updater de-scrambles them and enciphered when option 29 is set.
Relative file names are taken from the description's folder (or --base-dir).
Any fault is reported with the field it concerns, and no output is written.
)";

}  // namespace

// Fills the request from the options and runs packExecutable. The exit status is 0 only when that
// call returns without throwing.
int main(int argc, char** argv) {
  zeffra::pack::PackRequest request;
  std::string baseDir;

  CLI::App app{
      "zeffra-pack: fill a built zeffra executable with a firmware package and write the "
      "result as a new executable."};
  app.footer(kFooter);
  app.add_option("-t,--template", request.templatePath,
                 "The built zeffra executable (a packed one is filled afresh)")
      ->required()
      ->type_name("FILE");
  app.add_option("-d,--description", request.descriptionPath, "The package description (JSON)")
      ->required()
      ->type_name("FILE");
  app.add_option("-o,--output", request.outputPath, "The executable to write")
      ->required()
      ->type_name("FILE");
  app.add_option("--base-dir", baseDir,
                 "Folder for relative file names in the description (default: its own folder)")
      ->type_name("DIR");
  CLI11_PARSE(app, argc, argv);
  // An empty --base-dir leaves request.baseDir unset, so readDescription falls back to the
  // description file's own folder.
  if (!baseDir.empty()) request.baseDir = baseDir;

  try {
    // Everything happens inside this call: the description and template are read and the filled
    // executable is written. A fault is thrown before the output file is replaced.
    zeffra::pack::packExecutable(request);
  } catch (const zeffra::pack::PackError& error) {
    std::cerr << "zeffra-pack: " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "zeffra-pack: " << error.what() << "\n";
    return 1;
  }
  // Reached only after packExecutable returned, that is, once the output has been renamed into
  // place.
  std::cout << "zeffra-pack: wrote " << request.outputPath.string() << "\n";
  return 0;
}
