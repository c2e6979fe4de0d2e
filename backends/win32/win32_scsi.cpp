// The pass-through path on Windows: the drive roots and their types, the
// device opened as \\.\X:, and three requests to its driver: the direct
// pass-through of one packet command, the SCSI address and the storage
// property query. Failures carry the system's own error codes.
#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zeffra::backends::win32 {
using namespace platform;
namespace {

// The system's request, its sense area right behind it in one block, as the
// driver expects it (the offset of the sense area is named in the request).
struct NativeBlock {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG filler;
  UCHAR sense[32];
};

DeviceHandle toDeviceHandle(HANDLE h) { return static_cast<DeviceHandle>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE toHandle(DeviceHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }

}  // namespace

Win32Scsi::~Win32Scsi() {
  std::lock_guard lock(mutex_);
  for (DeviceHandle h : open_) CloseHandle(toHandle(h));
}

void* Win32Scsi::handleOf(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  return open_.count(handle) ? toHandle(handle) : nullptr;
}

std::optional<std::vector<std::string>> Win32Scsi::driveRoots() {
  const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring buffer(needed + 1, L'\0');
  const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
  // A drive added between the two calls makes the list longer than asked
  // for: the call then answers the size again and fills nothing.
  if (n == 0 || n > buffer.size()) return std::nullopt;
  std::vector<std::string> roots;
  std::size_t start = 0;
  while (start < n) {
    const std::size_t end = buffer.find(L'\0', start);
    if (end == std::wstring::npos || end == start || end > n) break;
    roots.push_back(utf8(buffer.data() + start, end - start));
    start = end + 1;
  }
  return roots;
}

DriveType Win32Scsi::driveType(const std::string& root) {
  const UINT type = GetDriveTypeW(wide(root).c_str());
  return type <= static_cast<UINT>(DriveType::RamDisk) ? static_cast<DriveType>(type) : DriveType::Unknown;
}

OpenResult Win32Scsi::open(const std::string& root) {
  const std::string drive = driveOfRoot(root);
  const bool letter = drive.size() == 2 && drive[1] == ':' &&
                      ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'));
  if (!letter) return {kInvalidDeviceHandle, kErrorFileNotFound};
  const std::wstring path = L"\\\\.\\" + wide(drive);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {kInvalidDeviceHandle, static_cast<std::uint32_t>(GetLastError())};
  std::lock_guard lock(mutex_);
  open_.insert(toDeviceHandle(h));
  return {toDeviceHandle(h), 0};
}

void Win32Scsi::close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  if (open_.erase(handle)) CloseHandle(toHandle(handle));
}

bool Win32Scsi::getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) {
  HANDLE h = handleOf(handle);
  if (!h) {
    error = kErrorInvalidHandle;
    return false;
  }
  SCSI_ADDRESS native{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, &native, sizeof native, &native, sizeof native, &returned, nullptr)) {
    error = GetLastError();
    return false;
  }
  // Only what the driver wrote counts: a short answer carries no address.
  address = {};
  if (returned >= sizeof native) {
    address.Length = native.Length;
    address.PortNumber = native.PortNumber;
    address.PathId = native.PathId;
    address.TargetId = native.TargetId;
    address.Lun = native.Lun;
  }
  return true;
}

bool Win32Scsi::passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) {
  HANDLE h = handleOf(handle);
  if (!h) {
    error = kErrorInvalidHandle;
    return false;
  }
  if (!checkPassThroughRequest(block, error)) return false;
  auto& r = block.sptd;
  const bool noData = r.DataTransferLength == 0;
  NativeBlock native{};
  native.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
  native.sptd.PathId = r.PathId;
  native.sptd.TargetId = r.TargetId;
  native.sptd.Lun = r.Lun;
  native.sptd.CdbLength = r.CdbLength;
  native.sptd.SenseInfoLength = static_cast<UCHAR>(std::min<std::size_t>(r.SenseInfoLength, sizeof native.sense));
  native.sptd.SenseInfoOffset = offsetof(NativeBlock, sense);
  native.sptd.DataIn = noData ? SCSI_IOCTL_DATA_UNSPECIFIED : r.DataIn;
  native.sptd.DataTransferLength = noData ? 0 : r.DataTransferLength;
  native.sptd.DataBuffer = noData ? nullptr : r.DataBuffer;
  native.sptd.TimeOutValue = r.TimeOutValue;
  std::copy(r.Cdb.begin(), r.Cdb.end(), native.sptd.Cdb);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &native, sizeof native, &native, sizeof native,
                                  &returned, nullptr);
  if (!ok) {
    error = GetLastError();
    return false;
  }
  r.ScsiStatus = native.sptd.ScsiStatus;
  // What was moved, never more than was asked for.
  r.DataTransferLength = noData ? 0 : std::min<std::uint32_t>(native.sptd.DataTransferLength, r.DataTransferLength);
  // The sense bytes the driver wrote; the rest of the asked-for area is zero.
  const std::size_t asked = std::min<std::size_t>(r.SenseInfoLength, block.sense.size());
  std::fill_n(block.sense.begin(), asked, std::uint8_t{0});
  const std::size_t given = std::min<std::size_t>(native.sptd.SenseInfoLength, asked);
  std::copy_n(native.sense, given, block.sense.begin());
  return true;
}

bool Win32Scsi::queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                     std::uint32_t& error) {
  HANDLE h = handleOf(handle);
  if (!h) {
    error = kErrorInvalidHandle;
    return false;
  }
  std::uint8_t in[kStoragePropertyBufferSize];
  std::copy(buffer.begin(), buffer.end(), in);
  std::uint8_t out[kStoragePropertyBufferSize] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, in, sizeof in, out, sizeof out, &returned, nullptr)) {
    error = GetLastError();
    return false;
  }
  // Bytes past the answer are zero, not what the query held there.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  std::copy_n(out, std::min<std::size_t>(returned, sizeof out), buffer.begin());
  return true;
}

}  // namespace zeffra::backends::win32
