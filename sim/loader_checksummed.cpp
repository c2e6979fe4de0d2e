/*
 * Emulates the FAh loader. signature opens it, and write then takes chunks in order into a
 * flash-sized buffer, remembering the sums and count given with chunk 0. After the last chunk,
 * write returns one FlashWrite with a restart and closes the loader.
 */
#include "sim/loader_checksummed.h"

#include "sim/loader_buffer_mode.h"

#include <algorithm>

namespace zeffra::sim {

ChecksummedLoader::ChecksummedLoader(std::size_t flashSize) { resize(flashSize); }

void ChecksummedLoader::resize(std::size_t flashSize) {
  // The buffer only grows; new bytes are FFh.
  if (buffer_.size() < flashSize) buffer_.resize(flashSize, 0xFF);
}

void ChecksummedLoader::reset() {
  open_ = false;
  transfer_ = false;
  next_ = 0;
}

LoaderAnswer ChecksummedLoader::signature(const LoaderCommand& c, const std::array<std::uint8_t, 4>& signature) {
  if (!signatureMatches(c.cdb, signature, false)) return LoaderAnswer::refuse(kLoaderInvalidField);
  open_ = true;
  return LoaderAnswer{};
}

LoaderAnswer ChecksummedLoader::write(const LoaderCommand& c) {
  if (!open_) return LoaderAnswer::refuse(kLoaderSequenceError);
  const auto cdb = c.cdb;
  const std::uint32_t sums = loaderBe32(cdb, 1);
  const std::uint8_t k = cdb[5];
  const std::uint8_t n = cdb[11];
  const bool fieldsOk = cdb[6] == 0x01 && loaderBe32(cdb, 7) == sums && n > 0 && k < n &&
                        std::size_t{n} * kChecksummedChunk <= buffer_.size() && c.data.size() == kChecksummedChunk;
  // Chunk 0 always starts the transfer afresh, and any other k must continue the current one.
  // Example: with n = 3 the chunks come as k = 0, 1, 2, and k = 2 programs 3 x 16 384 bytes.
  const bool inOrder = k == 0 || (transfer_ && k == next_ && sums == sums_ && n == count_);
  if (!fieldsOk || !inOrder) {
    transfer_ = false;
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  if (k == 0) {
    transfer_ = true;
    sums_ = sums;
    count_ = n;
  }
  std::copy(c.data.begin(), c.data.end(), buffer_.begin() + std::size_t{k} * kChecksummedChunk);
  next_ = static_cast<std::uint8_t>(k + 1);
  LoaderAnswer a;
  a.consumed = kChecksummedChunk;
  a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * kChecksummedChunk;
  if (next_ == n) {
    a.program.push_back(FlashWrite{0, {buffer_.begin(), buffer_.begin() + std::size_t{n} * kChecksummedChunk}});
    a.restart = true;
    reset();
  }
  return a;
}

}  // namespace zeffra::sim
