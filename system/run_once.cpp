/*
 * Builds the RunOnce command text and stores it in the local-machine registry through the
 * installed platform backend.
 */
#include "system/run_once.h"

#include "platform/platform.h"

namespace zeffra {

std::string runOnceCommand(const std::string& programPath, int driveIndex, const std::string& revision) {
  return programPath + " /ORVANECHECK " + std::to_string(driveIndex) + " " + revision;
}

void registerRunOnce(const std::string& programPath, int driveIndex, const std::string& revision) {
  auto& registry = platform::registry();
  // The value is written only once the key exists; the result of the write is discarded.
  if (!registry.createKey(platform::RegistryRoot::LocalMachine, kRunOnceKey)) return;
  registry.writeValue(platform::RegistryRoot::LocalMachine, kRunOnceKey, kRunOnceValue,
                      platform::RegistryValue::string(runOnceCommand(programPath, driveIndex, revision)));
}

}  // namespace zeffra
