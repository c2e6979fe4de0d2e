// The steps after a successful flash with the vendor-command engine, in this
// order, each switched by a field of the job:
//
//   trayCycles > 0  wait until ready, then eject and load that many times
//   option23        the drive must report the new revision (else 42)
//   option18        the flash read back must equal the image (else 208)
//   packageFlag0    the "MTBF" marker in the drive's NVRAM
//   packageFlag1    the final vendor command with its guard bytes (else 42)
//
// and the drive handshake that ends the general flash when the package's
// tag flag is set.
#pragma once

#include "drive/atapi_device.h"
#include "flash/job.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zeffra {

// Bytes 10-11 of the final command DFh 0Ah 00h 00h F0h; the drive refuses the
// command with other values.
inline constexpr std::array<std::uint8_t, 2> kFinalCommandGuard{0x6B, 0x1D};

// The handshake's 2-byte response to the six challenge numbers and the key
// k (bytes 32-33 of the DFh 00h 0Ah 00h answer), 16-bit arithmetic:
//   s = k; for i in 0..5: s = rotl16(s, 3) ^ (c[i] + 9E37h * (i + 1)); s ^ 5A5Ah
std::uint16_t handshakeResponse(std::span<const std::uint16_t, 6> challenge, std::uint16_t k);

// Both trimmed of blanks, cut at a NUL, upper-cased: equal?
bool revisionMatches(std::string_view driveRevision, std::string_view newRevision);

// The reads of the drive's flash: READ BUFFER mode 1 buffer F0h where the
// drive answers it, else the vendor read DFh 83h (selector FFh, the offset in
// bytes 6-8), 128 bytes each.
inline constexpr std::uint32_t kFlashReadChunk = 128;
enum class FlashRead { ReadBuffer, VendorRead };

// Probes READ BUFFER F0h at offset 0; its answer chooses the read command.
FlashRead probeFlashRead(AtapiDevice& device);
inline const char* flashReadName(FlashRead read) { return read == FlashRead::ReadBuffer ? "readBuffer" : "vendorRead"; }

// Reads the 128 bytes at `offset` into `out`, deciphered with the drive's key
// when encryptBank is set (every chunk from the chaining value anew). False
// when the read fails or the drive answers fewer bytes.
bool readFlashChunk(AtapiDevice& device, FlashRead read, std::uint32_t offset,
                    std::span<std::uint8_t, kFlashReadChunk> out);

// Reads the drive's flash back in 128-byte chunks and compares it with the
// image; differences inside the vendor page's tolerated ranges pass.
bool VerifyFlash(AtapiDevice& device, std::span<const std::uint8_t> image, bool option5);

// Runs the steps in their order on the job's device. False when a step ended
// the job; device.resultCode then holds 42 or 208.
bool runPostFlashSteps(AtapiDevice& device, const STRUCT_THREAD_PARAMETER& job, std::span<const std::uint8_t> image);

}  // namespace zeffra
