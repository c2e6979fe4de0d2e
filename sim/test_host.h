// A host for the drive tests: raw command blocks to one simulated drive on a
// virtual clock, and the ciphers a host uses (OpenSSL, independent of the
// drive's own crypto/).
#pragma once

#include "crypto/test_util.h"
#include "sim/drive.h"
#include "sim/drive_file.h"
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace zeffra::sim {

inline std::ostream& operator<<(std::ostream& out, const Sense& s) { return out << senseText(s); }

}  // namespace zeffra::sim

namespace zeffra::sim::test {

using Bytes = std::vector<std::uint8_t>;
inline constexpr Sense kGood{};

struct Reply {
  DriveResponse response;
  Bytes data;
  Sense sense() const { return response.status == 2 ? response.sense : Sense{}; }
};

inline Bytes image(const std::string& revision, std::size_t size, std::uint64_t seed = 1) {
  FirmwareDescription d;
  d.identity.revision = revision;
  d.size = size;
  d.seed = seed;
  return makeFirmwareImage(d);
}

class Host {
 public:
  void make(DriveSettings settings, Bytes flash) {
    drive = std::make_unique<SimDrive>(std::move(settings), std::move(flash), clock);
  }

  // A command without data or with data in.
  Reply in(Bytes cdb, std::uint32_t length = 0) {
    cdb.resize(std::max<std::size_t>(cdb.size(), 12), 0);
    Reply r;
    r.data.assign(length, 0xEE);
    r.response = drive->execute(cdb, length ? DataDirection::In : DataDirection::None, r.data);
    r.data.resize(r.response.transferred);
    return r;
  }
  // A command with data out.
  Reply out(Bytes cdb, Bytes data) {
    cdb.resize(std::max<std::size_t>(cdb.size(), 12), 0);
    Reply r;
    r.response = drive->execute(cdb, data.empty() ? DataDirection::None : DataDirection::Out, data);
    return r;
  }

  // TEST UNIT READY until the drive is ready for commands: it answers good
  // or "no medium" (the clock moves on between tries). The senses it gave on
  // the way, each once.
  std::vector<Sense> waitReady() {
    std::vector<Sense> seen;
    for (int i = 0; i < 1000; ++i) {
      const auto s = in({0x00}).sense();
      if (s == kGood || (s.key == 0x02 && s.asc == 0x3A)) return seen;
      if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
      clock.advance(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "the drive never became ready";
    return seen;
  }

  std::string revision() {
    const auto r = in({0x12, 0, 0, 0, 96}, 96);
    return r.data.size() >= 36 ? std::string(r.data.begin() + 32, r.data.begin() + 36) : std::string();
  }
  Bytes vendorPage() { return in({0x12, 0, 0, 0, 240, 0x40}, 240).data; }

  VirtualClock clock;
  std::unique_ptr<SimDrive> drive;
};

// Ciphers as a host computes them.
inline Bytes cbcEncrypt(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& chain,
                        const Bytes& plain) {
  return zeffra::test::sslAes(key, zeffra::test::SslMode::Cbc, chain, plain, true);
}
inline Bytes cbcDecrypt(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& chain,
                        const Bytes& ciphertext) {
  return zeffra::test::sslAes(key, zeffra::test::SslMode::Cbc, chain, ciphertext, false);
}
inline Bytes cmac(const std::array<std::uint8_t, 16>& key, const Bytes& message) {
  return zeffra::test::sslCmac(key, message);
}

}  // namespace zeffra::sim::test
