// Backups of drives reached by the port-level engines: the same image and
// side file as a backup through vendor commands (flash/backup.h), read
// through the engine's own flash access instead.
//
// - The kernel-driver engine: the port driver's 256-byte sector reads
//   through the controller's flash access mode, over the whole parallel
//   chip the drive identifies (the dump operation, into memory; on the 9x
//   family, whose driver has no sector read, a byte per request). The
//   procedure around it is the flash's: CD-ROM devices stopped, the drive
//   reset and the channels scanned afterwards.
// - The serial engine: the SPI chip read page by page through the
//   controller's transfer buffer with the read command of the page
//   verification (0Bh for the auto-increment chips, else 03h).
//
// Every 256 bytes are read twice and both answers must agree. The flash size
// is the identified chip's; a chip of a size the updater's command line does
// not take back as a firmware file is refused. The side file adds the
// engine, the chip and where the drive sits:
//
//   "engine":"kernelDriver","chip":"SST(SST39SF010)",
//   "readCommand":"portDriverSectorRead",
//   "drive":{..., "index":2, "address":{...},
//            "port":{"channel":"secondary","base":"170h","position":"master"}}
#pragma once

#include "flash/backup.h"
#include "system/drive_entry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeffra {

class MtkDriver;
class TSerialDriver;

struct PortFlashBackup {
  std::vector<std::uint8_t> image;
  std::string engine;       // "kernelDriver" or "serial"
  // "portDriverSectorRead" ("portDriverByteRead" on the 9x family),
  // "serialRead" (03h) or "serialFastRead" (0Bh)
  std::string readCommand;
  std::string chip;         // the chip table's name of the identified chip
};

// Reads the whole flash of the kernel-driver engine's drive at `position`
// (0..7, channel × 2 + device; selected first). None, with `error` set,
// when the position holds no drive, a read fails or two reads differ, or
// the chip's size cannot be flashed back.
std::optional<PortFlashBackup> readPortDriveFlash(MtkDriver& driver, int position, std::string& error,
                                                  const BackupProgress& progress = {});

// The same for the serial engine's drive at `index` of its table.
std::optional<PortFlashBackup> readSerialDriveFlash(TSerialDriver& driver, int index, std::string& error,
                                                    const BackupProgress& progress = {});

// The side file's record for a backup of a table entry.
nlohmann::json portBackupSideFile(const DRIVE_ENTRY& entry, int index, const PortFlashBackup& backup,
                                  const std::string& imageName);

// Read and write the backup files (FILE and FILE.json, no file left behind
// on failure).
bool backupPortDrive(MtkDriver& driver, int position, const std::string& path, std::string& error,
                     const BackupProgress& progress = {});
bool backupSerialDrive(TSerialDriver& driver, int index, const std::string& path, std::string& error,
                       const BackupProgress& progress = {});

// The opt-in backup at the start of a job of these engines (ZEFFRA_BACKUP):
// of the engine's current drive, into the folder. False when the backup was
// asked for and could not be made (the trace's "backupBeforeFlash" line
// says why); the kernel-driver engine's result code is then nonzero (8 when
// the read itself did not fail). True otherwise.
bool backupBeforeFlash(MtkDriver& driver);
bool backupBeforeFlash(TSerialDriver& driver);

}  // namespace zeffra
