// The simulated machine's own random generator: SplitMix64 (a 64-bit
// counter stepped by the golden-ratio increment, each step mixed by two
// multiply-xorshift rounds). Written out here rather than taken from the
// standard library, whose engines and distributions differ between
// libraries and compilers: a machine file's seed gives the same faults on
// every build.
#pragma once

#include <cstdint>

namespace zeffra::sim {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed = 0) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A number in [0, 1) from the top 53 bits of the next draw.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

}  // namespace zeffra::sim
