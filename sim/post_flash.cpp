/*
 * Simulates the drive's vendor commands around a flash: handles() screens a CDB by its first two
 * bytes, and execute() sends it to the challenge, the random exchange, the marker or the final
 * command. The handshake needs a fixed order. DFh 89h stores a fresh challenge and drops any k,
 * DFh 00h 0Ah 00h sets k, and DFh 00h 0Ah 01h checks the answer against response(), clearing both
 * either way. reset() drops that pending state after a restart.
 */
#include "sim/post_flash.h"

#include <algorithm>

namespace zeffra::sim {
namespace {

constexpr std::size_t kExchangeSize = 128;

// True when bytes from up to but not including to are all zero; the caller must pass a CDB at
// least to bytes long.
bool zeroFrom(std::span<const std::uint8_t> cdb, std::size_t from, std::size_t to) {
  return std::all_of(cdb.begin() + static_cast<std::ptrdiff_t>(from), cdb.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// The generator's stream depends only on the seed, which is XORed with a fixed constant first, so
// equal seeds give equal challenges and random blocks.
PostFlashCommands::PostFlashCommands(std::uint64_t seed, std::array<std::uint8_t, 2> guardBytes)
    : random_(seed ^ 0x48414E4453484B45ull), guard_(guardBytes) {}

bool PostFlashCommands::handles(std::span<const std::uint8_t> cdb) {
  return cdb.size() >= 2 && cdb[0] == 0xDF && (cdb[1] == 0x89 || cdb[1] == 0x00 || cdb[1] == 0x0A);
}

void PostFlashCommands::reset() {
  challenge_.reset();
  k_.reset();
}

// Every step works modulo 65 536. For example, 9E37h rotated left by 3 gives F1BCh as its top
// three bits 100b wrap to the bottom, and the addend 9E37h × 2 = 13C6Eh keeps only 3C6Eh.
std::uint16_t PostFlashCommands::response(const std::array<std::uint16_t, 6>& c, std::uint16_t k) {
  std::uint16_t s = k;
  for (unsigned i = 0; i < 6; ++i) {
    const auto rotated = static_cast<std::uint16_t>(s << 3 | s >> 13);
    s = static_cast<std::uint16_t>(rotated ^ static_cast<std::uint16_t>(c[i] + 0x9E37u * (i + 1)));
  }
  return static_cast<std::uint16_t>(s ^ 0x5A5A);
}

// Expects a CDB that handles() accepted, so cdb[1] is 89h, 0Ah or 00h; this last branch is 00h.
LoaderAnswer PostFlashCommands::execute(const LoaderCommand& c) {
  const auto& cdb = c.cdb;
  if (cdb[1] == 0x89) return challenge();
  if (cdb[1] == 0x0A) {
    // Bytes 2 to 9 of the final command must match this pattern, and bytes 10 and 11 must be the
    // drive's guard bytes.
    const std::array<std::uint8_t, 8> fixed{0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (!c.data.empty() || !std::equal(fixed.begin(), fixed.end(), cdb.begin() + 2) || cdb[10] != guard_[0] ||
        cdb[11] != guard_[1]) {
      return LoaderAnswer::refuse(kLoaderInvalidField);
    }
    return LoaderAnswer{};
  }
  // DFh 00h
  if (cdb[2] == 0x40) {
    // The marker carries no data and needs bytes 3 to 11 zero.
    if (!c.data.empty() || !zeroFrom(cdb, 3, 12)) return LoaderAnswer::refuse(kLoaderInvalidField);
    return LoaderAnswer{};
  }
  // Only the sub-operations 00h (send k) and 01h (take the response) with bytes 4 to 11 zero reach
  // exchange(); anything else is an invalid field.
  if (cdb[2] == 0x0A && (cdb[3] == 0x00 || cdb[3] == 0x01) && zeroFrom(cdb, 4, 12)) return exchange(c);
  return LoaderAnswer::refuse(kLoaderInvalidField);
}

LoaderAnswer PostFlashCommands::challenge() {
  std::array<std::uint16_t, 6> c{};
  LoaderAnswer a;
  // The whole 128-byte block is zero except the six big-endian numbers in bytes 0 to 11.
  a.data.assign(kExchangeSize, 0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i] = static_cast<std::uint16_t>(random_());
    a.data[2 * i] = static_cast<std::uint8_t>(c[i] >> 8);
    a.data[2 * i + 1] = static_cast<std::uint8_t>(c[i]);
  }
  challenge_ = c;
  // A k fetched before this challenge must not count, so the host has to ask for k again after
  // every challenge.
  k_.reset();
  return a;
}

LoaderAnswer PostFlashCommands::exchange(const LoaderCommand& c) {
  if (c.cdb[3] == 0x00) {
    LoaderAnswer a;
    a.data.resize(kExchangeSize);
    for (auto& b : a.data) b = static_cast<std::uint8_t>(random_());
    // Asking again replaces k with bytes 32 and 33 of the newest random block.
    k_ = static_cast<std::uint16_t>(a.data[32] << 8 | a.data[33]);
    return a;
  }
  // A malformed response is refused before reset(), so the pending challenge and k survive it.
  if (c.direction != DataDirection::Out || c.data.size() != kExchangeSize) return LoaderAnswer::refuse(kLoaderInvalidField);
  const auto challenge = challenge_;
  const auto k = k_;
  // Clearing before the comparison uses the challenge up whether the answer is right, wrong or out
  // of sequence.
  reset();
  if (!challenge || !k) return LoaderAnswer::refuse(kLoaderSequenceError);
  const auto answered = static_cast<std::uint16_t>(c.data[34] << 8 | c.data[35]);
  if (answered != response(*challenge, *k)) return LoaderAnswer::refuse(kLoaderInvalidParameter);
  LoaderAnswer a;
  // Success reports the 128 out bytes as taken and returns no data.
  a.consumed = kExchangeSize;
  return a;
}

}  // namespace zeffra::sim
