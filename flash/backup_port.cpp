/*
 * Backs up a drive's flash through one of the two port-level engines, the kernel driver
 * (MtkDriver) or the serial driver (TSerialDriver). Each reader checks the drive, reads the flash
 * into a PortFlashBackup and refuses a size the updater cannot flash back. It writes one "backup"
 * trace line per outcome. portBackupSideFile builds the JSON record, and writeBackupFiles in
 * flash/backup.h writes the image and that record. The backup*Drive functions chain the read and
 * the write, and both backupBeforeFlash overloads run that chain only when ZEFFRA_BACKUP names a
 * folder.
 */
#include "flash/backup_port.h"

#include "platform/trace.h"
#include "port/chip_table.h"
#include "port/mtk_driver.h"
#include "port/serial_driver.h"
#include "port/task_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

// Kept in the same order as kChannelBase, because portOf turns the position of a found base into
// an index here.
constexpr std::array<const char*, 4> kChannelNames{"primary", "secondary", "tertiary", "quaternary"};

// Drive table fields are fixed-size and may fill every byte without a terminator, so strnlen stops
// at the field's size.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Strips the space padding at both ends, e.g. "VEXO    " becomes "VEXO".
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// For example, 0x170 gives "170h". The largest value, "FFFFh" plus its terminator, fits in the 8
// bytes.
std::string hexBase(std::uint16_t base) {
  char text[8];
  std::snprintf(text, sizeof text, "%Xh", base);
  return text;
}

// Where the drive sits: its channel (when the base is a legacy channel's),
// base port and position on the channel.
nlohmann::json portOf(std::uint16_t base, bool slave) {
  // A base outside the legacy channel table, which the serial engine's portWord can be, records a
  // null channel but still records its base.
  const auto* channel = std::find(kChannelBase.begin(), kChannelBase.end(), base);
  return {{"channel", channel == kChannelBase.end()
                          ? nlohmann::json(nullptr)
                          : nlohmann::json(kChannelNames[static_cast<std::size_t>(channel - kChannelBase.begin())])},
          {"base", hexBase(base)},
          {"position", slave ? "slave" : "master"}};
}

// The chip's size must be one the command line takes back as a firmware
// file: a backup that cannot be flashed back is no backup.
bool restorableSize(std::size_t size, std::string& error) {
  // Only an exact match passes: 1048576 (1 MiB) is accepted, while 384 KiB or any in-between size
  // is refused.
  if (std::find(std::begin(kBackupFlashSizes), std::end(kBackupFlashSizes), size) != std::end(kBackupFlashSizes)) {
    return true;
  }
  error = "the drive's flash chip holds " + std::to_string(size) + " bytes, not a size the updater can flash back";
  return false;
}

void traceBackup(const char* engine, nlohmann::json fields) {
  // When tracing is off, no JSON is built at all. When it is on, the caller's fields are added
  // after the three fixed keys.
  if (!platform::trace::enabled()) return;
  nlohmann::json line = {{"type", "flash"}, {"step", "backup"}, {"engine", engine}};
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  platform::trace::write(line);
}

// Percent read, as the progress line shows it.
void tell(const BackupProgress& progress, int percent, std::size_t size) {
  if (!progress) return;
  // Derives the bytes done from the percent, e.g. 50 % of 1048576 gives 524288, shown as "512 of
  // 1024 KiB". Before the chip's size is known, size is 0 and the line reads "0 of 0 KiB".
  const auto done = static_cast<std::size_t>(percent) * size / 100;
  progress(percent, "Reading the flash: " + std::to_string(done >> 10) + " of " + std::to_string(size >> 10) + " KiB");
}

bool writeBackup(const DRIVE_ENTRY& entry, int index, const PortFlashBackup& backup, const std::string& path,
                 std::string& error) {
  // Only the file name part of the path goes into the side file's "image" entry.
  const auto side = portBackupSideFile(entry, index, backup, fs::path(path).filename().string());
  return writeBackupFiles(path, backup.image, side, error);
}

// Shared by both backupBeforeFlash overloads. It creates the folder, picks a free name and runs
// backUp, then writes one trace line on every outcome. When the folder cannot be made or no drive
// is selected, that line has an empty "file".
bool backupIntoFolder(const char* engine, const std::string& folder, const DRIVE_ENTRY* entry, int index,
                      const std::function<bool(const std::string&, std::string&)>& backUp) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string error;
  std::string path;
  bool ok = false;
  if (ec) {
    error = "cannot create the backup folder \"" + folder + "\": " + ec.message();
  } else if (!entry) {
    error = "no drive is selected";
  } else {
    path = backupPathIn(*entry, index, folder);
    ok = backUp(path, error);
  }
  nlohmann::json line = {{"type", "flash"}, {"step", "backupBeforeFlash"}, {"engine", engine}, {"file", path},
                         {"result", ok ? "ok" : "failed"}};
  if (!ok) line["reason"] = "no backup, so no flash: " + error;
  platform::trace::write(line);
  return ok;
}

}  // namespace

std::optional<PortFlashBackup> readPortDriveFlash(MtkDriver& driver, int position, std::string& error,
                                                  const BackupProgress& progress) {
  // The range and presence checks come before SelectDevice, so an empty or out-of-range position
  // never reaches the driver.
  if (position < 0 || position >= kPositions || !driver.positions[static_cast<std::size_t>(position)].atapiPresent) {
    error = "no drive at position " + std::to_string(position);
    return std::nullopt;
  }
  driver.SelectDevice(position);
  PortFlashBackup backup;
  backup.engine = "kernelDriver";
  // The 9x driver reads a byte per request (it has no one-sector read).
  backup.readCommand = driver.isNT ? "portDriverSectorRead" : "portDriverByteRead";
  std::size_t size = 0;
  const bool read = driver.ReadFlash(backup.image, [&](int percent) {
    // The chip row is only known once ReadFlash has identified the chip, so the size is looked up
    // on each progress call. Until then the size stays 0.
    if (driver.chipRow < kNoChipRow) size = kFlashChips[driver.chipRow].size;
    tell(progress, percent, size);
  });
  if (!read) {
    error = driver.readFailure;
    traceBackup("kernelDriver", {{"position", position}, {"result", "failed"}, {"reason", error}});
    return std::nullopt;
  }
  // After a successful read, chipRow names the identified chip.
  backup.chip = std::string(kFlashChips[driver.chipRow].name);
  if (!restorableSize(backup.image.size(), error)) {
    traceBackup("kernelDriver", {{"position", position}, {"result", "failed"}, {"reason", error}});
    return std::nullopt;
  }
  traceBackup("kernelDriver",
              {{"position", position}, {"chip", backup.chip}, {"flashSize", backup.image.size()}, {"result", "ok"}});
  return backup;
}

std::optional<PortFlashBackup> readSerialDriveFlash(TSerialDriver& driver, int index, std::string& error,
                                                    const BackupProgress& progress) {
  if (!driver.EntryAt(index) || !driver.Select(index)) {
    error = "no drive has index " + std::to_string(index);
    return std::nullopt;
  }
  PortFlashBackup backup;
  backup.engine = "serial";
  // The driver's own progress handler is swapped out for the read. It is restored before the
  // result is checked, so it comes back on failure as well.
  auto saved = driver.progress;
  driver.progress = [&](int percent, int) { tell(progress, percent, driver.ChipTotal()); };
  const bool read = driver.ReadFlash(backup.image);
  driver.progress = std::move(saved);
  if (!read) {
    error = driver.readFailure;
    traceBackup("serial", {{"index", index}, {"result", "failed"}, {"reason", error}});
    return std::nullopt;
  }
  // The driver reports the read command it used: 0Bh is recorded as the fast read, any other value
  // as the plain 03h read.
  backup.readCommand = driver.ReadCommand() == 0x0B ? "serialFastRead" : "serialRead";
  // A read without a matched chip records an empty chip name.
  backup.chip = driver.MatchedChip() ? std::string(driver.MatchedChip()->name) : std::string();
  if (!restorableSize(backup.image.size(), error)) {
    traceBackup("serial", {{"index", index}, {"result", "failed"}, {"reason", error}});
    return std::nullopt;
  }
  traceBackup("serial", {{"index", index}, {"chip", backup.chip}, {"flashSize", backup.image.size()}, {"result", "ok"}});
  return backup;
}

nlohmann::json portBackupSideFile(const DRIVE_ENTRY& e, int index, const PortFlashBackup& backup,
                                  const std::string& imageName) {
  // The engine string decides how the entry's adapter, target, lun and portWord fields are read.
  const bool kernel = backup.engine == "kernelDriver";
  // The kernel-driver engine's table knows the position; the serial
  // engine's, the base port and the lun (1 for the slave).
  const std::uint16_t base = kernel ? kChannelBase[static_cast<std::size_t>(std::clamp<int>(e.adapter, 0, 3))] : e.portWord;
  const bool slave = kernel ? e.target != 0 : e.lun != 0;
  nlohmann::json drive = {{"vendor", trimmed(field(e.vendor, sizeof e.vendor))},
                          {"product", trimmed(field(e.product, sizeof e.product))},
                          {"revision", trimmed(field(e.revision, sizeof e.revision))},
                          {"index", index},
                          {"port", portOf(base, slave)}};
  if (kernel) {
    drive["address"] = {{"adapter", e.adapter}, {"pathId", e.pathId}, {"target", e.target}, {"lun", e.lun}};
  }
  // The top-level "revision" repeats the trimmed drive revision. "deciphered" is always false for
  // these engines, and the hash is taken over the same bytes that writeBackup writes.
  return {{"format", kBackupFormat},
          {"version", kBackupFormatVersion},
          {"image", imageName},
          {"drive", drive},
          {"revision", drive["revision"]},
          {"flashSize", backup.image.size()},
          {"readCommand", backup.readCommand},
          {"deciphered", false},
          {"engine", backup.engine},
          {"chip", backup.chip},
          {"sha256", sha256Hex(backup.image)},
          {"date", backupDateNow()}};
}

bool backupPortDrive(MtkDriver& driver, int position, const std::string& path, std::string& error,
                     const BackupProgress& progress) {
  const auto backup = readPortDriveFlash(driver, position, error, progress);
  // Short-circuits so that nothing is written after a failed read. The read has already checked
  // the position, so EntryAt(position) refers to a present drive.
  return backup && writeBackup(driver.EntryAt(position), position, *backup, path, error);
}

bool backupSerialDrive(TSerialDriver& driver, int index, const std::string& path, std::string& error,
                       const BackupProgress& progress) {
  const auto backup = readSerialDriveFlash(driver, index, error, progress);
  // EntryAt(index) is dereferenced only after readSerialDriveFlash has found an entry there.
  return backup && writeBackup(*driver.EntryAt(index), index, *backup, path, error);
}

bool backupBeforeFlash(MtkDriver& driver) {
  const auto folder = backupFolderFromEnvironment();
  // Without a folder, the driver is left untouched and the job goes on.
  if (!folder) return true;
  const int position = driver.currentPosition;
  // An absent or out-of-range position passes a null entry, so backupIntoFolder reports "no drive
  // is selected" and traces the failure.
  const bool present = position >= 0 && position < kPositions && driver.positions[static_cast<std::size_t>(position)].atapiPresent;
  const bool ok = backupIntoFolder("kernelDriver", *folder, present ? &driver.EntryAt(position) : nullptr, position,
                                   [&](const std::string& path, std::string& error) {
                                     return backupPortDrive(driver, position, path, error);
                                   });
  // The result handler reads the engine's result code: a backup that failed
  // after a good read (a file that cannot be written) must read as failure.
  if (!ok && driver.resultCode == 0) driver.resultCode = static_cast<std::uint8_t>(MtkResult::SectorReadFailed);
  // The flash that follows selects the position again.
  driver.SelectDevice(position);
  return ok;
}

bool backupBeforeFlash(TSerialDriver& driver) {
  const auto folder = backupFolderFromEnvironment();
  if (!folder) return true;
  // EntryAt may return null for this index; backupIntoFolder turns that into the "no drive is
  // selected" failure.
  const int index = driver.CurrentIndex();
  return backupIntoFolder("serial", *folder, driver.EntryAt(index), index,
                          [&](const std::string& path, std::string& error) {
                            return backupSerialDrive(driver, index, path, error);
                          });
}

}  // namespace zeffra
