/*
 * Builds a flash line from the step and current drive index, then overwrites it with each field
 * given, even type, drive or step.
 */
#include "flash/flash_trace.h"

#include "platform/trace.h"

namespace zeffra {

void traceFlash(const AtapiDevice& device, const char* step, nlohmann::json fields) {
  if (!platform::trace::enabled()) return;
  nlohmann::json line = {{"type", "flash"}, {"drive", device.currentIndex}, {"step", step}};
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  }
  platform::trace::write(line);
}

}  // namespace zeffra
