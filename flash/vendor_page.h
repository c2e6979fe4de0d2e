// The vendor INQUIRY page as the flash engine reads it: only the bytes the
// drive transferred count; a byte past them reads as 0 and a range record
// that does not fit entirely is not there.
//
//   bytes 16-31   the chaining value of the flash cipher
//   104-105       length of the vendor area
//   106-109       flash identifier; 106 and 107 also choose the encrypted bank
//   111           bank modulus for that choice
//   112           flags: bits 0-1 = 1 several 64 KiB banks; bit 2 no profile;
//                 bit 3 a 16-byte zero block instead of the profile; bit 4
//                 banks from the highest down
//   114           bits 0-3 non-zero: one bank goes out encrypted
//   115           n, the range records that follow
//   116 + 8k      record k: kind, (unused), first and last address (24-bit)
//   116 + 8n      the 16-byte key of the flash cipher (never read here)
#pragma once

#include "drive/atapi_device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zeffra {

struct RangeRecordView {
  std::uint8_t kind = 0;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

class VendorPageView {
 public:
  explicit VendorPageView(std::span<const std::uint8_t> transferred) : bytes_(transferred) {}

  std::uint8_t at(std::size_t i) const { return i < bytes_.size() ? bytes_[i] : 0; }

  std::uint8_t flags() const { return at(112); }
  bool multiBank() const { return (flags() & 0x03) == 0x01; }
  bool skipProfile() const { return flags() & 0x04; }
  bool zeroProfile() const { return flags() & 0x08; }
  bool descending() const { return flags() & 0x10; }
  bool encryption() const { return (at(114) & 0x0F) != 0; }

  // The records that lie wholly inside the transferred bytes, at most n.
  std::size_t rangeCount() const {
    const std::size_t n = at(115);
    if (bytes_.size() < 116) return 0;
    const std::size_t fit = (bytes_.size() - 116) / 8;
    return n < fit ? n : fit;
  }
  RangeRecordView range(std::size_t k) const {
    const std::size_t at0 = 116 + 8 * k;
    return {at(at0), be24(at0 + 2), be24(at0 + 5)};
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::uint32_t be24(std::size_t i) const {
    return std::uint32_t{at(i)} << 16 | std::uint32_t{at(i + 1)} << 8 | at(i + 2);
  }
  std::span<const std::uint8_t> bytes_;
};

// The page that the last VendorInquiry left in readBuffer: the bytes the
// drive transferred, at most the 240 asked for.
inline VendorPageView transferredVendorPage(const AtapiDevice& device) {
  constexpr std::uint32_t kAsked = 240;
  if (!device.readBuffer) return VendorPageView({});
  const std::uint32_t n = device.outcome.bytesTransferred < kAsked ? device.outcome.bytesTransferred : kAsked;
  return VendorPageView({device.readBuffer.get(), n});
}

}  // namespace zeffra
