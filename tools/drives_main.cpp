// zeffra-drives: lists the optical drives as the updater sees them, through
// AtapiDevice: index, address, root, identification, extended revision,
// vendor page, flash identifier, drive kind, bus, tray and medium. Works on
// a simulated machine (--machine or ZEFFRA_MACHINE) and on the real drives.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "drive/atapi_device.h"
#include "drive/drive_messages.h"
#include "platform/platform.h"
#include "backends/select.h"
#include "tools/drive_list.h"

int main(int argc, char** argv) {
  bool asJson = false;
  std::string machine;
  CLI::App app{"zeffra-drives: list the optical drives as the updater sees them."};
  app.footer(
      "\nWithout --machine, ZEFFRA_MACHINE names a simulated machine; when it is unset the\n"
      "real drives (/dev/sr*) are listed, which needs read and write access to them.\n"
      "The JSON form is described in docs/drives-json.md.");
  app.add_flag("--json", asJson, "Print the listing as JSON for scripts");
  app.add_option("--machine", machine, "A simulated machine's folder")->type_name("DIR");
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
  return 0;
}
