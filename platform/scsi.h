// The pass-through path to the optical drives: the list of drive roots and
// their types, opening a drive, the SCSI address query, one packet command,
// and the storage-property query. The request block is filled by the caller
// (AtapiDevice); a backend only carries it out and writes back the status,
// the bytes moved and the sense data. Failures are reported with the Windows
// error code the callers test for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeffra::platform {

// Windows error codes of this seam.
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotReady = 21;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorNoAccess = 998;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

// What the drive-type query says about a root (the numbering of Windows).
enum class DriveType : std::uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

using DeviceHandle = std::int64_t;
inline constexpr DeviceHandle kInvalidDeviceHandle = -1;

// Data directions of a pass-through request.
inline constexpr std::uint8_t kScsiDataOut = 0;
inline constexpr std::uint8_t kScsiDataIn = 1;
inline constexpr std::uint8_t kScsiDataUnspecified = 2;

// SCSI status bytes.
inline constexpr std::uint8_t kScsiStatusGood = 0x00;
inline constexpr std::uint8_t kScsiStatusCheckCondition = 0x02;
inline constexpr std::uint8_t kScsiStatusBusy = 0x08;

// The direct pass-through request, field for field. On 32-bit Windows it
// takes 44 bytes; the sense area follows it at offset 48 of the 80-byte
// request block.
struct ScsiPassThroughDirect {
  std::uint16_t Length = 0;
  std::uint8_t ScsiStatus = 0;
  std::uint8_t PathId = 0;
  std::uint8_t TargetId = 0;
  std::uint8_t Lun = 0;
  std::uint8_t CdbLength = 0;
  std::uint8_t SenseInfoLength = 0;
  std::uint8_t DataIn = 0;
  std::uint32_t DataTransferLength = 0;
  std::uint32_t TimeOutValue = 0;  // seconds
  std::uint8_t* DataBuffer = nullptr;
  std::uint32_t SenseInfoOffset = 0;
  std::array<std::uint8_t, 16> Cdb{};
};

inline constexpr std::uint16_t kPassThroughDirectLength = 44;
inline constexpr std::uint32_t kPassThroughSenseOffset = 48;
inline constexpr std::size_t kPassThroughBlockSize = 80;

// The 80-byte request block: the request, then its sense area (block bytes
// 48 to 79). `SenseInfoOffset` names the sense area by its offset in the
// block; backends write at most `SenseInfoLength` bytes of sense into
// `sense`.
struct PassThroughBlock {
  ScsiPassThroughDirect sptd;
  std::array<std::uint8_t, kPassThroughBlockSize - kPassThroughSenseOffset> sense{};
};

// The answer of the address query. `Length` 0 means the driver answered
// without an address.
struct ScsiAddress {
  std::uint32_t Length = 0;
  std::uint8_t PortNumber = 0;
  std::uint8_t PathId = 0;
  std::uint8_t TargetId = 0;
  std::uint8_t Lun = 0;
};

// The storage-property query works on a 40-byte buffer: in, a property
// query (property 0, the device descriptor; query type 0, standard); out,
// the first 40 bytes of the device descriptor, whose bus type is the 32-bit
// little-endian number at offset 28.
inline constexpr std::size_t kStoragePropertyBufferSize = 40;
inline constexpr std::size_t kStorageBusTypeOffset = 28;
inline constexpr std::uint32_t kBusTypeScsi = 1;
inline constexpr std::uint32_t kBusTypeAtapi = 2;
inline constexpr std::uint32_t kBusTypeAta = 3;
inline constexpr std::uint32_t kBusTypeUsb = 7;
inline constexpr std::uint32_t kBusTypeSata = 11;

struct OpenResult {
  DeviceHandle handle = kInvalidDeviceHandle;
  std::uint32_t error = 0;  // set when handle is invalid
};

// The largest transfer a pass-through request may carry.
inline constexpr std::uint32_t kPassThroughMaxTransfer = 0x10000;

// What the port driver checks of a request before it sends anything: the
// structure length, a CDB length that fits, a known direction, a sense area
// inside the block, a transfer within the limit and a buffer for it. True
// when the request may go out; false with the error the system gives
// (87 for a malformed request, 998 for a transfer without a buffer).
bool checkPassThroughRequest(const PassThroughBlock& block, std::uint32_t& error);

class ScsiPassThrough {
 public:
  virtual ~ScsiPassThrough() = default;

  // The machine's drive roots in the order the system lists them ("C:\",
  // "D:\"; on Linux "s0:/dev/sr0"); nullopt when the list
  // cannot be read.
  virtual std::optional<std::vector<std::string>> driveRoots() = 0;
  virtual DriveType driveType(const std::string& root) = 0;

  // Opens the drive of a root for reading and writing, shared, as an
  // existing device: on Windows "\\.\" followed by the root's letter and
  // colon. Every opened handle must be closed.
  virtual OpenResult open(const std::string& root) = 0;
  virtual void close(DeviceHandle handle) = 0;

  // The SCSI address query: true with the address (whose Length may be 0),
  // or false with the error when the driver refuses the query.
  virtual bool getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) = 0;

  // Sends one command. True when the request reached the drive and came
  // back, whatever its SCSI status (then ScsiStatus, DataTransferLength, the
  // bytes moved, and the sense area are written back); false with the error
  // when it did not (121 when it ran out of time).
  virtual bool passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) = 0;

  // The storage-property query on the 40-byte buffer described above.
  virtual bool queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                    std::uint32_t& error) = 0;
};

// The part of a root that names its drive for re-finding: the letter and
// colon of "D:\", the two-character name of a Linux root ("s0" of
// "s0:/dev/sr0"), the whole of a bare device path.
inline std::string driveOfRoot(const std::string& root) {
  if (root.size() >= 2 && root[1] == ':') return root.substr(0, 2);
  if (root.size() >= 3 && root[2] == ':' && root[0] != '/') return root.substr(0, 2);
  return root;
}

}  // namespace zeffra::platform
