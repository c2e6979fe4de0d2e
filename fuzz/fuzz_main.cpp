// The libFuzzer entry of one target; ZEFFRA_FUZZ_TARGET names it (an index
// into kTargets, set by fuzz/CMakeLists.txt).
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zeffra::fuzz::kTargets[ZEFFRA_FUZZ_TARGET].run(data, size);
  return 0;
}
