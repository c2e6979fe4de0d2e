// The real machine: Windows. Every seam is carried out with the system's
// own calls (pass-through and property queries on \\.\X:, WNASPI32 when the
// machine has it, the registry, the token, the service control manager, the
// setup API and configuration manager, the shell). Texts cross the seams as
// UTF-8 and reach the system through its wide calls, so paths and values in
// any language survive. Port access needs a kernel driver this program does
// not include: the port seam refuses to open, and the port-level engines
// end as with a driver that cannot be opened.
#pragma once

#include "platform/platform.h"

#include <memory>

namespace zeffra::backends {

class Win32Backend final : public platform::Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;
  Win32Backend(const Win32Backend&) = delete;
  Win32Backend& operator=(const Win32Backend&) = delete;

  std::string name() const override { return "this Windows machine"; }
  platform::Clock& clock() override;
  platform::SystemFacts& facts() override;
  platform::Registry& registry() override;
  platform::Files& files() override;
  platform::Session& session() override;
  platform::ScsiPassThrough& scsi() override;
  platform::AspiLayer& aspi() override;
  platform::PowerEvents& power() override;
  platform::Shell& shell() override;
  platform::PortIo& ports() override;
  platform::ServiceManager& services() override;
  platform::DeviceManager& devices() override;

 private:
  struct Seams;
  std::unique_ptr<Seams> seams_;
};

}  // namespace zeffra::backends
