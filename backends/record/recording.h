// Recording and replaying the pass-through path.
//
// A recording is a file of JSON lines. The first names the machine that
// was recorded; each following line is one call on the pass-through seam
// in the order it was made: the drive list, drive types, opens and closes,
// address and storage-property queries, and every command with its CDB,
// direction, length, data out and in, status, sense and how long it took
// (docs/recording.md has the fields).
//
// Key material is never written: the key bytes of a vendor INQUIRY page are
// replaced by zeros, and once a drive's page has asked for the encrypted
// bank, the data of that drive's commands that carry enciphered bytes (WRITE
// BUFFER out, READ BUFFER and DFh 83h in) is left out, only its length kept.
//
// A replay answers every call from such a file, in order, and fails on the
// first call that differs from the recorded one: from then on every call
// fails, and the difference is reported once on stderr and kept.
#pragma once

#include "platform/scsi.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeffra::backends {

// What a recorded command's data may not show: the vendor page's key bytes
// are set to zero in `dataIn` (of `bytes` bytes), and true is returned when
// any were. Pure, for the recorder and its tests.
bool leaveOutVendorKey(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> dataIn);

// True when a vendor page (INQUIRY data in `dataIn`) asks for an encrypted
// bank (byte 114, bits 0-3).
bool vendorPageAsksForEncryption(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataIn);

// True for the commands whose data is enciphered on a drive that encrypts:
// WRITE BUFFER (3Bh: profiles and banks), READ BUFFER (3Ch) and the vendor
// flash-page read DFh 83h.
bool carriesEncipheredData(std::span<const std::uint8_t> cdb);

class RecordingScsi final : public platform::ScsiPassThrough {
 public:
  // Writes to `path` (truncated); `opened()` tells whether it could be.
  RecordingScsi(platform::ScsiPassThrough& inner, const std::string& path, const std::string& machine,
                std::function<std::chrono::nanoseconds()> now);

  bool opened() const { return out_.is_open(); }

  std::optional<std::vector<std::string>> driveRoots() override;
  platform::DriveType driveType(const std::string& root) override;
  platform::OpenResult open(const std::string& root) override;
  void close(platform::DeviceHandle handle) override;
  bool getAddress(platform::DeviceHandle handle, platform::ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(platform::DeviceHandle handle, platform::PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(platform::DeviceHandle handle, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  void write(const nlohmann::ordered_json& line);

  platform::ScsiPassThrough& inner_;
  std::function<std::chrono::nanoseconds()> now_;
  std::mutex mutex_;
  std::ofstream out_;
  std::map<platform::DeviceHandle, std::string> roots_;  // of the open handles
  std::set<std::string> keyed_;  // the drives whose page asked for the encrypted bank
};

class ReplayScsi final : public platform::ScsiPassThrough {
 public:
  // Reads the recording; `error()` is set when it cannot be read or a line
  // is not a recorded call.
  explicit ReplayScsi(const std::string& path);

  // The machine the recording names.
  const std::string& machine() const { return machine_; }
  // Empty while every call matched; else what differed.
  std::string error() const;
  // Calls of the recording that were not made (checked at the end).
  std::size_t unusedCalls() const;

  std::optional<std::vector<std::string>> driveRoots() override;
  platform::DriveType driveType(const std::string& root) override;
  platform::OpenResult open(const std::string& root) override;
  void close(platform::DeviceHandle handle) override;
  bool getAddress(platform::DeviceHandle handle, platform::ScsiAddress& address, std::uint32_t& error) override;
  bool passThrough(platform::DeviceHandle handle, platform::PassThroughBlock& block, std::uint32_t& error) override;
  bool queryStorageProperty(platform::DeviceHandle handle, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t& error) override;

 private:
  // The next recorded call if it is `expected` (op and inputs); nullptr,
  // with the difference kept, when it is not.
  const nlohmann::json* next(const nlohmann::json& expected);

  mutable std::mutex mutex_;
  std::string machine_;
  std::vector<nlohmann::json> calls_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace zeffra::backends
