// The one "try up to n times" helper of the flash engine, and the bounds it
// runs with, each beside the rule it comes from.
#pragma once

#include <type_traits>

namespace zeffra {

// A download write (3Bh 05h 01h, with or without a bank byte) and a
// read-back (3Ch 01h 01h) are each sent up to three times; the first good
// completion ends the command.
inline constexpr int kDownloadCommandTries = 3;

// A verified bank or image transfer (every block written and read back)
// is attempted up to three times; each attempt starts again at block 0 with
// a fresh cipher chain and tag.
inline constexpr int kTransferAttempts = 3;

// The legacy F2h set sends a 128 KiB image in up to three passes; a failing
// block ends its pass and the next pass starts again at block 0.
inline constexpr int kLegacyPasses = 3;

// Buffer mode 6/7: up to three passes over all blocks; each block gets up
// to three write-and-verify cycles, and in each cycle the mode 6 write and
// the mode 2 read are each sent up to three times. A write or read that
// fails all its tries ends the transfer; a block that mismatches in all its
// cycles ends the pass.
inline constexpr int kBufferModePasses = 3;
inline constexpr int kBufferModeCycles = 3;
inline constexpr int kBufferModeCommandTries = 3;

// Calls attempt() up to n times and returns true at the first call that
// returns true; false when every call failed (at once when n <= 0). An
// attempt that takes an int is given its number, 1 for the first, so the
// trace can say which attempt it was.
template <class Attempt>
bool tryUpTo(int n, Attempt&& attempt) {
  for (int number = 1; number <= n; ++number) {
    bool ok;
    if constexpr (std::is_invocable_v<Attempt&, int>) {
      ok = attempt(number);
    } else {
      ok = attempt();
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace zeffra
