// The backend behind the seams, chosen once at program start: the simulated
// machine when ZEFFRA_MACHINE names a machine folder, the real machine
// otherwise. Code above the platform layer reaches the seams through the
// accessors below and never knows which backend runs.
#pragma once

#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/port_io.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/scsi.h"
#include "platform/services.h"
#include "platform/session.h"
#include "platform/shell.h"
#include "platform/system_facts.h"

#include <memory>
#include <string>

namespace zeffra::platform {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual Clock& clock() = 0;
  virtual SystemFacts& facts() = 0;
  virtual Registry& registry() = 0;
  virtual Files& files() = 0;
  virtual Session& session() = 0;
  // The drive seams. By default a machine without optical drives and
  // without the ASPI layer.
  virtual ScsiPassThrough& scsi();
  virtual AspiLayer& aspi();
  // Power events; the default neither asks nor holds anything.
  virtual PowerEvents& power();
  // The shell; the default starts nothing.
  virtual Shell& shell();
  // The port-level engines' seams. By default no port access (open fails),
  // no service manager and no CD-ROM devices.
  virtual PortIo& ports();
  virtual ServiceManager& services();
  virtual DeviceManager& devices();
  // Writes the backend's changed state back where it came from (the
  // simulated machine's folder); false with a message on failure.
  virtual bool commit(std::string& error) {
    (void)error;
    return true;
  }
};

// Makes `backend` the current one (not owned); nullptr removes it.
void install(Backend* backend);
bool installed();
Backend& backend();

Clock& clock();
SystemFacts& facts();
Registry& registry();
Files& files();
Session& session();
ScsiPassThrough& scsi();
AspiLayer& aspi();
PowerEvents& power();
Shell& shell();
PortIo& ports();
ServiceManager& services();
DeviceManager& devices();

// Installs a backend for a scope (tests) and puts the previous one back.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend& backend);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  Backend* previous_;
};

}  // namespace zeffra::platform
