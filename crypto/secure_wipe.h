// Overwrites key material with zeros in a way the optimiser may not drop.
#pragma once

#include <cstddef>

namespace zeffra {

inline void secureWipe(void* data, std::size_t size) noexcept {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) {
    *p++ = 0;
  }
}

}  // namespace zeffra
