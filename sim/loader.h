// What the simulated drive's firmware loaders have in common: the command
// they get, the answer they give, and a record of which bytes of a buffer
// arrived. A loader sees one command at a time (the command block, the data
// direction and the host's data) and answers with sense data or data in,
// the time the command took, and the effects the drive carries out: "erase
// and program these bytes, then restart".
#pragma once

#include "sim/drive.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zeffra::sim {

inline constexpr Sense kLoaderInvalidField{0x05, 0x24, 0x00};      // in the command block
inline constexpr Sense kLoaderInvalidParameter{0x05, 0x26, 0x00};  // in the data sent
inline constexpr Sense kLoaderSequenceError{0x05, 0x2C, 0x00};     // out of order
inline constexpr Sense kLoaderInvalidOpcode{0x05, 0x20, 0x00};

inline constexpr double kLoaderCommandSeconds = 0.0005;
inline constexpr double kLoaderSecondsPerByte = 1e-7;  // about 10 MB/s on the bus
// How long the drive takes to start again after it has programmed its flash
// (on top of the programming time).
inline constexpr double kRestartSeconds = 2.0;

struct LoaderCommand {
  std::span<const std::uint8_t> cdb;  // 16 bytes; those the host did not send are zero
  DataDirection direction = DataDirection::None;
  std::span<const std::uint8_t> data;  // data out; for data in, its size is the room the host gave
};

// Bytes to go into the flash at `address` (the sectors they touch are erased first).
struct FlashWrite {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

struct LoaderAnswer {
  std::optional<Sense> sense;
  std::vector<std::uint8_t> data;  // data in
  std::uint32_t consumed = 0;      // data-out bytes taken
  double seconds = kLoaderCommandSeconds;
  // Program these into the flash, then restart: not ready while the flash is
  // busy and for kRestartSeconds after, then unit attention 29h, the
  // identification read from the new flash contents, every loader reset.
  std::vector<FlashWrite> program;
  bool restart = false;
  // Program, then reset off the bus: the drive (and its drive letter) is
  // gone from the machine for this many seconds, then starts again.
  std::optional<double> vanishSeconds;

  static LoaderAnswer refuse(const Sense& sense) {
    LoaderAnswer a;
    a.sense = sense;
    return a;
  }
};

// Half-open byte ranges [first, end), merged as they arrive.
class ByteRanges {
 public:
  void add(std::uint32_t first, std::uint32_t end);
  bool covers(std::uint32_t first, std::uint32_t end) const;
  bool touches(std::uint32_t first, std::uint32_t end) const;
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }
  // The ranges in address order: first -> end.
  const std::map<std::uint32_t, std::uint32_t>& ranges() const { return ranges_; }

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;
};

inline std::uint32_t loaderBe16(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 8 | c[at + 1]);
}
inline std::uint32_t loaderBe24(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at] << 16 | c[at + 1] << 8 | c[at + 2]);
}
inline std::uint32_t loaderBe32(std::span<const std::uint8_t> c, std::size_t at) {
  return static_cast<std::uint32_t>(c[at]) << 24 | loaderBe24(c, at + 1);
}

}  // namespace zeffra::sim
