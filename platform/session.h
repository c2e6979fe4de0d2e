// Ending the session: restart or shut down the machine.
#pragma once

#include <cstdint>

namespace zeffra::platform {

inline constexpr std::uint32_t kEwxShutdown = 1;
inline constexpr std::uint32_t kEwxReboot = 2;
inline constexpr std::uint32_t kEwxForce = 4;

class Session {
 public:
  virtual ~Session() = default;

  // Enables the shutdown privilege of the process; false when the token
  // cannot be opened or the privilege cannot be assigned.
  virtual bool enableShutdownPrivilege() = 0;
  // Asks for the end of the session with the given flags; true when the
  // request was accepted.
  virtual bool exitWindows(std::uint32_t flags) = 0;
};

}  // namespace zeffra::platform
