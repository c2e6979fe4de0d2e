// The real machine: a Linux host. Where Linux has no counterpart to a
// Windows facility, the seam answers as Windows does when the facility is
// missing, so the caller's own failure path runs.
#pragma once

#include "platform/platform.h"

#include <memory>

namespace zeffra::backends {

class LinuxBackend final : public platform::Backend {
 public:
  LinuxBackend();
  ~LinuxBackend() override;

  std::string name() const override { return "this Linux machine"; }
  platform::Clock& clock() override;
  platform::SystemFacts& facts() override;
  platform::Registry& registry() override;
  platform::Files& files() override;
  platform::Session& session() override;
  platform::PowerEvents& power() override;
  platform::ScsiPassThrough& scsi() override;
  platform::PortIo& ports() override;
  platform::DeviceManager& devices() override;

 private:
  struct Seams;
  std::unique_ptr<Seams> seams_;
};

// What the power-supply class of sysfs says, as the power-status query
// answers on Windows. `root` is normally /sys/class/power_supply.
platform::PowerStatus readPowerSupplies(const std::string& root);

// The user's locale as a Windows locale name ("de_DE.UTF-8" gives "de-DE",
// "sr_RS@latin" "sr-Latn-RS"), from the locale variables in the order the C
// library reads them for collation: LC_ALL, LC_COLLATE, LANG (null or empty:
// not set). "C" and "POSIX", no setting and a name that is not a locale
// stand for en-US.
std::string windowsLocaleName(const char* lcAll, const char* lcCollate, const char* lang);

}  // namespace zeffra::backends
