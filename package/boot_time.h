// Boot-time flashing: when Windows shows no optical drive at all and the
// package carries the boot-time fallback (package flag bit 3), the updater
// leaves the firmware image of slot 1 as "FW.bin" in the system directory and
// registers the package's native flasher for the running release to run at
// the next boot, before anyone logs on, with "FW.bin" as its argument. On
// 64-bit Server 2008, 2008 R2 and Windows 7 it also drops the package's
// file-copy helper and runs it once through "cmd.exe".
//
// What runs at the next boot is the native flasher the package carries in
// its slot (zeffra-pack fills the slots from files; docs/packaging.md).
// Zeffra has no boot-time program of its own and does not guess what such a
// program does. "testprog.exe" is not ours either: the updater only asks the
// shell to start it, hidden, and ignores whether that worked. The simulated
// machine runs none of these programs: it keeps the files written, the
// BootExecute list, the shell starts and the shutdown request, and at its
// next run nothing has flashed its drives.
//
// The preparation writes nothing when the next boot could not flash: a
// release without a native program (2000, 2003 R2, the 9x family, anything
// newer than Windows 7), a package whose program for the running release is
// empty or does not fit its slot, an image that cannot be written, or a
// registration that fails. The caller then reports that no drive was found
// instead of shutting the machine down for a boot that would do nothing.
#pragma once

#include "package/descriptor.h"
#include "system/os_info.h"

#include <string_view>

namespace zeffra {

inline constexpr const char* kBootImageName = "FW.bin";
inline constexpr const char* kBootProgramName = "Brimsel.exe";
inline constexpr const char* kBootTestProgram = "testprog.exe";
inline constexpr const char* kCopyHelperPath = "\\SysWOW64\\CopyFile.exe";

enum class BootPreparation {
  Prepared,             // image, program and registration in place
  NoProgramForRelease,  // nothing to run at boot on this release
  ImageNotWritten,      // slot 1 unusable, or FW.bin could not be written
  RegistrationFailed,   // the program file or the BootExecute list failed
};

std::string_view bootPreparationName(BootPreparation outcome);

// Prepares the next boot. `decipher`: the image is stored enciphered
// (option 29) and was not loaded from a file; it is written deciphered. The
// package is not changed. On any outcome but Prepared nothing of this run
// stays on the machine.
BootPreparation prepareBootTimeFlash(const PackageDescriptor& package, bool decipher, OSInfo& osInfo);

// The message shown once the next boot is prepared, before the shutdown.
inline constexpr const char* kBootTimeMessage =
    "1.Unable to detect any drive, flash will be continued at next boot\n"
    "2.System must be completed off, please turn power on manually\n";

}  // namespace zeffra
