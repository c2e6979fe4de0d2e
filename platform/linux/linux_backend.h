// The real machine: a Linux host. Where Linux has no counterpart to a
// Windows facility, the seam answers as Windows does when the facility is
// missing, so the caller's own failure path runs.
#pragma once

#include "platform/platform.h"

#include <memory>

namespace zeffra::platform {

class LinuxBackend final : public Backend {
 public:
  LinuxBackend();
  ~LinuxBackend() override;

  std::string name() const override { return "this Linux machine"; }
  Clock& clock() override;
  SystemFacts& facts() override;
  Registry& registry() override;
  Files& files() override;
  Session& session() override;
  PowerEvents& power() override;
  ScsiPassThrough& scsi() override;

 private:
  struct Seams;
  std::unique_ptr<Seams> seams_;
};

// What the power-supply class of sysfs says, as the power-status query
// answers on Windows. `root` is normally /sys/class/power_supply.
PowerStatus readPowerSupplies(const std::string& root);

}  // namespace zeffra::platform
