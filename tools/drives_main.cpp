// zeffra-drives: lists the optical drives as the updater sees them, through
// AtapiDevice: index, address, root, identification, extended revision,
// vendor page, flash identifier, drive kind, bus, tray and medium. Works on
// a simulated machine (--machine or ZEFFRA_MACHINE), on the real drives, and
// on a recording of them (ZEFFRA_REPLAY). --machine-file writes a machine
// file of the drives' simulated twins, for rehearsing a package.
//
// With --ports it lists instead what the port-level engines find on the
// legacy IDE channels without the kernel's drivers (tools/port_probe.h).
//
// With --backup DRIVE FILE it saves the whole flash of one drive instead
// (flash/backup.h): the image in FILE, its side file in FILE.json, with a
// progress line while it reads when stderr is a terminal.
//
// With --engine kernel-driver or --engine serial it lists, or backs up, the
// drives as that port-level engine finds them on the IDE channels
// (flash/backup_port.h) instead of through the pass-through.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "drive/atapi_device.h"
#include "drive/drive_messages.h"
#include "flash/backup.h"
#include "flash/backup_port.h"
#include "port/mtk_driver.h"
#include "port/serial_driver.h"
#include "platform/platform.h"
#include "backends/select.h"
#include "tools/drive_list.h"
#include "tools/port_probe.h"
#include "ui/progress_line.h"

namespace {

// The backup's progress as one line rewritten on a terminal; the Windows
// console shows none.
bool progressOnTerminal() {
#ifdef _WIN32
  return false;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

std::size_t terminalWidth() {
#ifndef _WIN32
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

// The progress line on a terminal while a backup reads.
class BackupProgressLine {
 public:
  BackupProgressLine() {
    if (progressOnTerminal()) line_.emplace(std::cerr, terminalWidth());
  }
  ~BackupProgressLine() { end(); }
  zeffra::BackupProgress callback() {
    return [this](int percent, const std::string& text) {
      if (line_) line_->show(percent, text);
    };
  }
  void end() {
    if (line_ && line_->open()) line_->end();
  }

 private:
  std::optional<zeffra::ui::ProgressLineWriter> line_;
};

std::string driveText(const char* vendor, const char* product, const char* revision) {
  std::string drive;
  for (const char* part : {vendor, product, revision}) {
    std::string text(part);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    if (!text.empty()) drive += (drive.empty() ? "" : " ") + text;
  }
  return drive;
}

int reportBackup(bool ok, int index, const std::string& drive, const std::string& file, const std::string& error) {
  if (!ok) {
    std::cerr << "zeffra-drives: no backup of drive " << index << " (" << drive << "): " << error << '\n';
    return 1;
  }
  std::cout << "Saved the flash of drive " << index << " (" << drive << ") to " << file << ", its side file to "
            << file << ".json\n";
  return 0;
}

// Backs up the named drive's flash; the exit code.
int backUp(zeffra::AtapiDevice& device, const std::string& driveName, const std::string& file) {
  std::string error;
  const auto index = zeffra::tools::findDrive(device, driveName, error);
  if (!index) {
    std::cerr << "zeffra-drives: " << error << '\n';
    return 1;
  }
  if (!device.SelectDrive(static_cast<std::int16_t>(*index))) {
    std::cerr << "zeffra-drives: drive " << *index << " cannot be opened\n";
    return 1;
  }
  bool ok;
  {
    BackupProgressLine line;
    ok = zeffra::backupDrive(device, file, error, line.callback());
  }
  const std::string drive = driveText(device.currentVendor, device.currentProduct, device.currentRevision);
  device.CloseDrive();
  return reportBackup(ok, *index, drive, file, error);
}

// The port-level engines: "kernel-driver" or "serial".
enum class PortEngine { KernelDriver, Serial };

// Lists the engine's drives, or backs one up when `backup` names DRIVE and
// FILE; the exit code.
int onPortEngine(PortEngine engine, const std::vector<std::string>& backup, bool asJson, const std::string& machine) {
  std::unique_ptr<zeffra::MtkDriver> kernel;
  std::unique_ptr<zeffra::TSerialDriver> serial;
  std::vector<zeffra::tools::PortDrive> drives;
  const char* name = engine == PortEngine::KernelDriver ? "kernel-driver" : "serial";
  if (engine == PortEngine::KernelDriver) {
    kernel = std::make_unique<zeffra::MtkDriver>();
    if (!kernel->InstallAndOpen()) {
      std::cerr << "zeffra-drives: the port driver cannot be opened"
                << (kernel->openFailure.empty() ? "" : ": " + kernel->openFailure) << '\n';
      return 1;
    }
    drives = zeffra::tools::portDrives(*kernel);
  } else {
    serial = std::make_unique<zeffra::TSerialDriver>();
    if (!serial->Prepare() || !serial->PortReady()) {
      std::cerr << "zeffra-drives: the serial engine's port access is not ready\n";
      return 1;
    }
    // As the updater does: the system's CD-ROM devices go while the channels
    // are probed and come back when the engine goes.
    serial->Scan(true);
    drives = zeffra::tools::portDrives(*serial);
  }
  if (backup.empty()) {
    auto listing = zeffra::tools::listPortDrives(drives, name);
    listing["machine"] = machine;
    if (asJson) {
      std::cout << listing.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      std::cout << "Drives of the " << name << " engine on " << machine << ":\n"
                << zeffra::tools::formatPortDrives(listing);
    }
    return 0;
  }
  std::string error;
  const auto index = zeffra::tools::findPortDrive(drives, backup[0], error);
  if (!index) {
    std::cerr << "zeffra-drives: " << error << '\n';
    return 1;
  }
  const auto found = std::find_if(drives.begin(), drives.end(), [&](const auto& d) { return d.index == *index; });
  const std::string drive = driveText(found->entry->vendor, found->entry->product, found->entry->revision);
  bool ok;
  {
    BackupProgressLine line;
    ok = kernel ? zeffra::backupPortDrive(*kernel, *index, backup[1], error, line.callback())
                : zeffra::backupSerialDrive(*serial, *index, backup[1], error, line.callback());
  }
  return reportBackup(ok, *index, drive, backup[1], error);
}

}  // namespace

int main(int argc, char** argv) {
  bool asJson = false;
  bool ports = false;
  std::string machine;
  std::string machineFile;
  CLI::App app{"zeffra-drives: list the optical drives as the updater sees them."};
  app.footer(
      "\nWithout --machine, ZEFFRA_MACHINE names a simulated machine; when it is unset the\n"
      "real drives (/dev/sr*) are listed, which needs read and write access to them.\n"
      "ZEFFRA_RECORD=FILE records every pass-through call to FILE; ZEFFRA_REPLAY=FILE\n"
      "answers from such a recording (docs/recording.md).\n"
      "The JSON form is described in docs/drives-json.md.");
  app.add_flag("--json", asJson, "Print the listing as JSON for scripts");
  app.add_flag("--ports", ports,
               "List what the port-level engines find on the legacy IDE channels (port access: x86, root)");
  app.add_option("--machine", machine, "A simulated machine's folder")->type_name("DIR");
  std::vector<std::string> backup;
  app.add_option("--backup", backup,
                 "Save the whole flash of DRIVE (its index, address a:p:t:l or root; with --engine also "
                 "channel:position or base/select) to FILE, with FILE.json beside it")
      ->type_name("DRIVE FILE")
      ->expected(2);
  std::string engine;
  app.add_option("--engine", engine,
                 "List or back up the drives as a port-level engine finds them on the IDE channels "
                 "(port access: x86, root)")
      ->type_name("kernel-driver|serial")
      ->check(CLI::IsMember({"kernel-driver", "serial"}));
  app.add_option("--machine-file", machineFile,
                 "Write a machine file of these drives' simulated twins (for rehearsing a package) instead of listing")
      ->type_name("FILE");
  CLI11_PARSE(app, argc, argv);

  std::string error;
  auto backend = machine.empty() ? zeffra::backends::openBackend(error)
                                 : zeffra::backends::openSimulatedMachine(machine, error);
  if (!backend) {
    std::cerr << "zeffra-drives: " << error << '\n';
    return 1;
  }
  zeffra::platform::ScopedBackend installed(*backend);
  zeffra::setDriveMessageBox([](const std::string& text, const std::string& caption, unsigned) {
    std::string oneLine = text;
    for (auto& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    std::cerr << "zeffra-drives: " << caption << " " << oneLine << '\n';
  });

  if (!engine.empty()) {
    const int code = onPortEngine(engine == "serial" ? PortEngine::Serial : PortEngine::KernelDriver, backup, asJson,
                                  backend->name());
    if (code == 0 && !zeffra::backends::backendRanTrue(*backend, error)) {
      std::cerr << "zeffra-drives: " << error << '\n';
      return 1;
    }
    return code;
  }

  if (!backup.empty()) {
    zeffra::AtapiDevice device;
    const int code = backUp(device, backup[0], backup[1]);
    if (code == 0 && !zeffra::backends::backendRanTrue(*backend, error)) {
      std::cerr << "zeffra-drives: " << error << '\n';
      return 1;
    }
    return code;
  }

  if (ports) {
    auto probe = zeffra::tools::probePorts();
    probe["machine"] = backend->name();
    if (asJson) {
      std::cout << probe.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      std::cout << "Legacy IDE channels of " << backend->name() << ":\n" << zeffra::tools::formatPorts(probe);
    }
  } else if (!machineFile.empty()) {
    nlohmann::json twin;
    {
      zeffra::AtapiDevice device;
      twin = zeffra::tools::rehearsalMachine(device, backend->name());
    }
    std::ofstream out(machineFile, std::ios::trunc);
    out << twin.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out.close();
    if (!out) {
      std::cerr << "zeffra-drives: cannot write " << machineFile << '\n';
      return 1;
    }
    std::cout << "Wrote the twins of " << twin["drives"].size() << " drive(s) of " << backend->name() << " to "
              << machineFile << '\n';
  } else {
    nlohmann::json listing;
    {
      zeffra::AtapiDevice device;
      listing = zeffra::tools::listDrives(device);
    }
    listing["machine"] = backend->name();
    if (asJson) {
      std::cout << listing.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      std::cout << "Drives of " << backend->name() << ":\n" << zeffra::tools::formatDrives(listing);
    }
  }
  if (!zeffra::backends::backendRanTrue(*backend, error)) {
    std::cerr << "zeffra-drives: " << error << '\n';
    return 1;
  }
  return 0;
}
