// A drive's firmware kept before it is flashed, so that a bad update can be
// undone: the whole flash read with the verification's read commands
// (READ BUFFER F0h where the drive answers it, else the vendor read DFh 83h),
// deciphered with the drive's own key when its vendor page asks for
// encryption, and written as an image with a small JSON side file beside it
// (FILE.json):
//
//   {"format":"zeffra-flash-backup","version":1,"image":"kq26.bin",
//    "drive":{"vendor":"VEXO","product":"DVD+-RW QX-3N4TR","revision":"KQ26",
//             "vendorSpecific":"2009/05/12","index":0,"root":"D:\\",
//             "address":{"adapter":1,"pathId":0,"target":0,"lun":0}},
//    "revision":"KQ26","flashSize":1048576,"readCommand":"readBuffer",
//    "deciphered":true,"engine":"vendorCommand",
//    "sha256":"<64 hex digits>","date":"2026-12-13T06:40:00Z"}
//
// Drives of the port-level engines are read through their own flash access
// (flash/backup_port.h) into the same files.
//
// Every 128-byte chunk is read twice and both answers must agree; a failed or
// inconsistent read ends the backup with an error and leaves no file behind
// (both files are written under temporary names and renamed at the end).
//
// The updater takes a backup back through its command line like any
// firmware file; a backup whose SHA-256 no longer matches its side file is
// refused there (checkBackupSideFile).
#pragma once

#include "drive/atapi_device.h"
#include "flash/post_flash.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra {

inline constexpr std::string_view kBackupFormat = "zeffra-flash-backup";
inline constexpr int kBackupFormatVersion = 1;
// The environment variable that turns on the backup before every job of an
// update: the folder the backups go to.
inline constexpr const char* kBackupFolderVariable = "ZEFFRA_BACKUP";

// The flash sizes a backup can have: those the updater's command line takes
// back as a firmware file without a text tail.
inline constexpr std::uint32_t kBackupFlashSizes[] = {128u << 10, 256u << 10, 320u << 10,
                                                      512u << 10, 1u << 20,   2u << 20};

// Called while the flash is read: percent done and what is happening.
using BackupProgress = std::function<void(int percent, const std::string& text)>;

struct FlashBackup {
  std::vector<std::uint8_t> image;
  FlashRead read = FlashRead::ReadBuffer;
  bool deciphered = false;  // the drive answered enciphered; the image is plain
};

// Reads the whole flash of the selected drive. On failure `error` says why
// (which read, at which offset) and nothing is returned. The drive's key
// material does not stay in the device afterwards.
std::optional<FlashBackup> readDriveFlash(AtapiDevice& device, std::string& error,
                                          const BackupProgress& progress = {});

// The side file's record for a backup of the selected drive.
nlohmann::json backupSideFile(const AtapiDevice& device, const FlashBackup& backup, const std::string& imageName);

// Writes the image to `path` and its side file to `path` + ".json", both
// under temporary names first; on failure neither is left behind.
bool writeBackupFiles(const std::string& path, std::span<const std::uint8_t> image, const nlohmann::json& side,
                      std::string& error);

// Reads the selected drive's flash and writes the backup files.
bool backupDrive(AtapiDevice& device, const std::string& path, std::string& error,
                 const BackupProgress& progress = {});

// A free file name in `folder` for a backup of the selected drive:
// "drive<index>_<vendor>_<product>_<revision>.bin", with "-2", "-3" ... when
// taken.
std::string backupPathIn(const AtapiDevice& device, const std::string& folder);
// The same for a drive of a table entry and its index.
std::string backupPathIn(const DRIVE_ENTRY& entry, int index, const std::string& folder);

// The date a side file records: now, ISO 8601 in UTC.
std::string backupDateNow();

// The folder ZEFFRA_BACKUP names, or none when it is unset or empty.
std::optional<std::string> backupFolderFromEnvironment();

// The opt-in backup at the start of a job: when ZEFFRA_BACKUP names a folder,
// backs up the job's drive there. False when the backup was asked for and
// could not be made (the trace says why); true otherwise.
bool backupBeforeFlash(AtapiDevice& device);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// The check of a firmware file given on the command line against its
// backup side file (`sideFile`, the text of FILE.json): none when the side
// file is not a backup's or the image matches it; otherwise why the file is
// refused.
std::optional<std::string> checkBackupSideFile(std::span<const std::uint8_t> image, std::string_view sideFile);

}  // namespace zeffra
