// Files and the system's well-known directories. Paths are Windows-style
// ("C:\Windows\System32\x.exe") on a simulated machine; a path that is not
// under a drive letter is a path of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeffra::platform {

class Files {
 public:
  virtual ~Files() = default;

  // The directories without a trailing separator, except the temporary one,
  // which ends in one (as the temporary-path query answers).
  virtual std::string systemDirectory() = 0;
  virtual std::string windowsDirectory() = 0;
  virtual std::string tempDirectory() = 0;

  // Creates or replaces the file.
  virtual bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) = 0;
  virtual std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) = 0;
  virtual bool deleteFile(const std::string& path) = 0;
  virtual bool fileExists(const std::string& path) = 0;
  // Sets or clears a file's read-only attribute (a read-only file can be
  // neither replaced nor deleted); false when there is no such file.
  virtual bool setReadOnly(const std::string& path, bool readOnly) {
    (void)readOnly;
    return fileExists(path);
  }
};

}  // namespace zeffra::platform
