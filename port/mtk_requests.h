// The port driver's request set: what MtkDriver sends to the driver handle
// and what the driver answers. Every request is one synchronous
// device-control call with a code, an input block and an output block
// (little-endian; unlisted bytes zero). NT codes are CTL_CODE(9500h,
// 900h + n, METHOD_BUFFERED, FILE_ANY_ACCESS); the 9x driver numbers its
// requests on its own. A status double word is 1 for success, 0 for failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace zeffra {

enum class MtkRequest : std::uint8_t {
  PortRead,
  PortWrite,
  PciRead,
  PciWrite,
  HoldIo,
  ChangeDevice,
  ProbeDevice,
  ReadFlashMem,
  ReadOneSector,
  WritePage,
  WriteBytes,
  IdentifyFlash,
  EraseChip,
  StartUnit,
  AtaSoftReset,
  AtapiIdentify,
  SetFeatures,
};

// Which driver image answers: the NT kernel driver or the 9x dynamic driver.
enum class DriverFamily : std::uint8_t { Nt, Win9x };

struct MtkRequestCode {
  MtkRequest request;
  std::string_view name;
  std::optional<std::uint32_t> nt;
  std::optional<std::uint32_t> win9x;
};

constexpr std::uint32_t ntRequestCode(std::uint32_t function) { return (0x9500u << 16) | (function << 2); }

inline constexpr std::array<MtkRequestCode, 17> kMtkRequestCodes{{
    {MtkRequest::PortRead, "IOCTL_MTK_PORT_READ", ntRequestCode(0x900), std::nullopt},
    {MtkRequest::PortWrite, "IOCTL_MTK_PORT_WRITE", ntRequestCode(0x901), std::nullopt},
    {MtkRequest::PciRead, "DIOC_MTK_PCI_READ", std::nullopt, 4096},
    {MtkRequest::PciWrite, "DIOC_MTK_PCI_WRITE", std::nullopt, 4097},
    {MtkRequest::HoldIo, "DIOC_MTK_HOLD_IO", std::nullopt, 4099},
    {MtkRequest::ChangeDevice, "IOCTL_MTK_CHANGE_DEVICE", ntRequestCode(0x905), 4105},
    {MtkRequest::ProbeDevice, "IOCTL_MTK_PROBE_DEVICE", ntRequestCode(0x912), 4115},
    {MtkRequest::ReadFlashMem, "IOCTL_MTK_READ_FLASHMEM", ntRequestCode(0x907), 4106},
    {MtkRequest::ReadOneSector, "IOCTL_MTK_READ_ONESECTOR_FLASHMEM", ntRequestCode(0x917), 4120},
    {MtkRequest::WritePage, "IOCTL_MTK_WRITE_PAGE", ntRequestCode(0x909), 4102},
    {MtkRequest::WriteBytes, "IOCTL_MTK_WRITE_BYTES", ntRequestCode(0x911), 4114},
    {MtkRequest::IdentifyFlash, "IOCTL_MTK_IDENTIFY_FLASHMEM", ntRequestCode(0x90A), 4107},
    {MtkRequest::EraseChip, "IOCTL_MTK_ERASE_CHIP", ntRequestCode(0x90B), 4108},
    {MtkRequest::StartUnit, "IOCTL_MTK_START_UNIT", ntRequestCode(0x90E), 4110},
    {MtkRequest::AtaSoftReset, "IOCTL_MTK_ATA_SOFTRESET", ntRequestCode(0x90D), 4111},
    {MtkRequest::AtapiIdentify, "IOCTL_MTK_ATAPI_IDENTIFY", ntRequestCode(0x90F), 4112},
    {MtkRequest::SetFeatures, "IOCTL_MTK_SET_FEATURES", ntRequestCode(0x910), 4113},
}};

constexpr const MtkRequestCode& requestCode(MtkRequest r) { return kMtkRequestCodes[static_cast<std::size_t>(r)]; }
// The code a family sends for a request; nullopt when it has none.
constexpr std::optional<std::uint32_t> codeFor(MtkRequest r, DriverFamily family) {
  return family == DriverFamily::Nt ? requestCode(r).nt : requestCode(r).win9x;
}

// Block sizes and offsets.
inline constexpr std::size_t kSmallBlock = 16;
inline constexpr std::size_t kProbeBlock = 520;  // 512 data, status at 512, kind at 516
inline constexpr std::size_t kProbeStatusAt = 512;
inline constexpr std::size_t kProbeKindAt = 516;
inline constexpr std::size_t kIdentifyBlock = 520;  // 256 words, status at 512
inline constexpr std::size_t kDataBlock = 140;      // flash address at 0, 128 data bytes at 8
inline constexpr std::size_t kDataBytesAt = 8;
// The one-sector read names its destination, a 256-byte buffer in the
// caller's memory, by its address at 136: four bytes on the 32-bit systems
// the request set was made for, eight here, so the block has 144 bytes.
inline constexpr std::size_t kSectorReadDestinationAt = 136;
inline constexpr std::size_t kSectorReadBlock = kSectorReadDestinationAt + sizeof(std::uint8_t*);
inline constexpr std::size_t kFlashSector = 256;
inline constexpr std::size_t kFlashBlock = 128;

// Probe reply kinds.
enum class ProbeKind : std::uint32_t { None = 0, AtaDisk = 1, Atapi = 2 };

// Windows error codes of the device-control call.
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorBadParameter = 87;
inline constexpr std::uint32_t kErrorBadHandle = 6;

inline std::uint32_t loadLe32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24));
}
inline void storeLe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  if (at + 4 > b.size()) return;
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The driver handle's device-control call: true when the driver completed
// the request (its status double word still says whether the work
// succeeded); false with a Windows error code. `returned` is the number of
// output bytes written.
class MtkDeviceIo {
 public:
  virtual ~MtkDeviceIo() = default;
  virtual bool deviceControl(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                             std::uint32_t& returned, std::uint32_t& error) = 0;
};

}  // namespace zeffra
