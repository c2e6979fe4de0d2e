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
#include <CLI/CLI.hpp>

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
  std::optional<zeffra::ui::ProgressLineWriter> line;
  if (progressOnTerminal()) line.emplace(std::cerr, terminalWidth());
  const auto progress = [&](int percent, const std::string& text) {
    if (line) line->show(percent, text);
  };
  const bool ok = zeffra::backupDrive(device, file, error, progress);
  if (line && line->open()) line->end();
  std::string drive;
  for (const char* part : {device.currentVendor, device.currentProduct, device.currentRevision}) {
    std::string text(part);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) drive += (drive.empty() ? "" : " ") + text;
  }
  device.CloseDrive();
  if (!ok) {
    std::cerr << "zeffra-drives: no backup of drive " << *index << " (" << drive << "): " << error << '\n';
    return 1;
  }
  std::cout << "Saved the flash of drive " << *index << " (" << drive << ") to " << file << ", its side file to "
            << file << ".json\n";
  return 0;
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
                 "Save the whole flash of DRIVE (its index, address a:p:t:l or root) to FILE, with FILE.json beside it")
      ->type_name("DRIVE FILE")
      ->expected(2);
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
