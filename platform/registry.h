// The registry: keys under a root, values of a type with their raw bytes.
// Key and value names compare case-insensitively, as the registry does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

enum class RegistryType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
};

struct RegistryValue {
  RegistryType type = RegistryType::None;
  std::vector<std::uint8_t> data;  // the stored bytes, terminators included

  bool operator==(const RegistryValue&) const = default;
  static RegistryValue string(const std::string& text);  // REG_SZ with its 0
};

class Registry {
 public:
  virtual ~Registry() = default;

  virtual bool keyExists(RegistryRoot root, const std::string& path) = 0;
  // Creates the key and its parents; false when the registry refuses.
  virtual bool createKey(RegistryRoot root, const std::string& path) = 0;
  // nullopt when the key or the value does not exist.
  virtual std::optional<RegistryValue> readValue(RegistryRoot root, const std::string& path,
                                                 const std::string& name) = 0;
  // Writes into an existing key; false when the key does not exist or the
  // write is refused.
  virtual bool writeValue(RegistryRoot root, const std::string& path, const std::string& name,
                          const RegistryValue& value) = 0;
};

}  // namespace zeffra::platform
