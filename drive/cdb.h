// CdbBuilder: a 12-byte command block put together by position.
//
//   Cdb c = CdbBuilder(0x3B).byte(1, 0x05).byte(2, 0x01).be24(3, offset)
//               .be24(6, length).byte(9, control).byte(10, bank).build();
//
// Multi-byte fields are big-endian, as every field of a command block is.
// Unset bytes stay 00h. A field that does not fit the 12 bytes, or a value
// too large for its width, is a fault of the calling code: in a constant
// expression it does not compile, at run time it stops the program with a
// message instead of sending a command the caller did not mean.
#pragma once

#include "drive/atapi_device.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zeffra {

namespace cdb_detail {

// Not constexpr on purpose: reaching it during constant evaluation makes the
// expression ill-formed, so a bad field in a constexpr block is a compile error.
[[noreturn]] inline void fieldOutOfRange(const char* what) {
  std::fprintf(stderr, "CdbBuilder: %s\n", what);
  std::abort();
}

}  // namespace cdb_detail

class CdbBuilder {
 public:
  static constexpr std::size_t kSize = std::tuple_size_v<Cdb>;

  constexpr explicit CdbBuilder(std::uint8_t opcode) { cdb_[0] = opcode; }

  constexpr CdbBuilder& byte(std::size_t at, std::uint64_t value) { return put(at, 1, value); }
  constexpr CdbBuilder& be16(std::size_t at, std::uint64_t value) { return put(at, 2, value); }
  constexpr CdbBuilder& be24(std::size_t at, std::uint64_t value) { return put(at, 3, value); }
  constexpr CdbBuilder& be32(std::size_t at, std::uint64_t value) { return put(at, 4, value); }

  constexpr Cdb build() const { return cdb_; }

 private:
  constexpr CdbBuilder& put(std::size_t at, std::size_t width, std::uint64_t value) {
    if (at >= kSize || width > kSize - at) cdb_detail::fieldOutOfRange("field past byte 11");
    if (value >> (8 * width) != 0) cdb_detail::fieldOutOfRange("value too large for its field");
    for (std::size_t i = 0; i < width; ++i) {
      cdb_[at + width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return *this;
  }

  Cdb cdb_{};
};

}  // namespace zeffra
