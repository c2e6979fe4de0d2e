// How long the other steps that touch a whole firmware image take: the
// worker's de-scrambling and the command line's revision scan (deciphering
// and the CMAC tag are measured beside OpenSSL in cipher_bench).
#include "app/command_line.h"
#include "crypto/scramble.h"
#include "package/descriptor.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using namespace zeffra;

std::vector<std::uint8_t> image(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

void DescrambleImage(benchmark::State& state) {
  auto bytes = image(1 << 20);
  std::array<std::uint8_t, kScrambleTableSize> table{};
  std::iota(table.begin(), table.end(), std::uint8_t{1});
  for (auto _ : state) {
    descramble(bytes, table, 0x127);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(DescrambleImage);

void RevisionScan(benchmark::State& state) {
  // No template anywhere: the scan reads the whole image.
  auto bytes = image(static_cast<std::size_t>(state.range(0)));
  auto own = ownPackage();
  std::vector<std::uint8_t> block(own.bytes().begin(), own.bytes().end());
  auto package = *PackageDescriptor::over(block);
  for (auto _ : state) {
    scanRevision(bytes, package);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(RevisionScan)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
