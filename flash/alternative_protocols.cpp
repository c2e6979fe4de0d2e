// The CBh/CCh loader family. They come with the alternative protocols; until then no
// drive is taken to belong to one, and an entry point that is reached all the
// same reports a failed flash rather than pretending.
#include "drive/atapi_device.h"

#include "flash/flash_trace.h"

namespace zeffra {

bool AtapiDevice::IsCcDrive() { return false; }

bool AtapiDevice::FlashCc(std::span<const std::uint8_t>, bool, std::uint32_t) {
  traceFlash(*this, "refused", {{"reason", "the CBh/CCh protocol is not built yet"}});
  return false;
}

}  // namespace zeffra
