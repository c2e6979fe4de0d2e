/*
 * Emulates the buffer-mode download. Write commands fill a flash-sized buffer at the offsets
 * given, while a ByteRanges records which bytes arrived. A later commit hands the prefix that
 * arrived to the drive as one FlashWrite with a restart. The setup is passed on each call. read
 * returns bytes of the buffer, and signature only checks the command block.
 */
#include "sim/loader_buffer_mode.h"

#include <algorithm>

namespace zeffra::sim {

// Bytes 6-11 are checked before either form, so the plain form only adds the test that bytes 2-5
// are zero.
bool signatureMatches(std::span<const std::uint8_t> cdb, const std::array<std::uint8_t, 4>& signature, bool plainToo) {
  if (cdb[1] != 0xF1) return false;
  const bool restZero = std::all_of(cdb.begin() + 6, cdb.begin() + 12, [](std::uint8_t b) { return b == 0; });
  if (!restZero) return false;
  if (std::equal(signature.begin(), signature.end(), cdb.begin() + 2)) return true;
  return plainToo && std::all_of(cdb.begin() + 2, cdb.begin() + 6, [](std::uint8_t b) { return b == 0; });
}

BufferModeLoader::BufferModeLoader(std::size_t flashSize) { resize(flashSize); }

void BufferModeLoader::resize(std::size_t flashSize) {
  // The buffer only grows, so a smaller size keeps its contents. New bytes read as FFh, as erased
  // flash does.
  if (buffer_.size() < flashSize) buffer_.resize(flashSize, 0xFF);
}

void BufferModeLoader::reset() { received_.clear(); }

LoaderAnswer BufferModeLoader::signature(const LoaderCommand& c, const BufferModeSetup& setup) {
  if (!signatureMatches(c.cdb, setup.signature, true)) return LoaderAnswer::refuse(kLoaderInvalidField);
  return LoaderAnswer{};
}

LoaderAnswer BufferModeLoader::write(const LoaderCommand& c, const BufferModeSetup& setup) {
  const std::uint8_t mode = c.cdb[1] & 0x1F;
  const std::uint32_t offset = loaderBe24(c.cdb, 3);
  const std::uint32_t length = loaderBe24(c.cdb, 6);
  if (c.cdb[2] != 0x00) return LoaderAnswer::refuse(kLoaderInvalidField);
  if (mode == 0x06) {
    // offset is compared with flashSize before the subtraction, so flashSize - offset cannot wrap.
    if (length == 0 || c.data.size() != length || offset > setup.flashSize || setup.flashSize - offset < length) {
      return LoaderAnswer::refuse(kLoaderInvalidField);
    }
    std::copy(c.data.begin(), c.data.end(), buffer_.begin() + offset);
    received_.add(offset, offset + length);
    LoaderAnswer a;
    a.consumed = length;
    a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * length;
    return a;
  }
  if (mode == 0x07) {
    if (offset != 0 || length != 0 || !c.data.empty()) return LoaderAnswer::refuse(kLoaderInvalidField);
    if (received_.empty()) return LoaderAnswer::refuse(kLoaderSequenceError);
    // The map's last range gives the highest end received. covers(0, end) then holds only when
    // everything has merged into a single range starting at 0.
    const std::uint32_t end = std::prev(received_.ranges().end())->second;
    if (!received_.covers(0, end)) return LoaderAnswer::refuse(kLoaderInvalidParameter);
    LoaderAnswer a;
    a.program.push_back(FlashWrite{0, {buffer_.begin(), buffer_.begin() + end}});
    a.restart = true;
    // Only received_ is cleared; the buffer keeps its bytes.
    reset();
    return a;
  }
  return LoaderAnswer::refuse(kLoaderInvalidField);
}

LoaderAnswer BufferModeLoader::read(const LoaderCommand& c, const BufferModeSetup& setup) {
  const std::uint8_t mode = c.cdb[1] & 0x1F;
  const std::uint32_t offset = loaderBe24(c.cdb, 3);
  const std::uint32_t length = loaderBe24(c.cdb, 6);
  if (mode != 0x02 || c.cdb[2] != 0x00) return LoaderAnswer::refuse(kLoaderInvalidField);
  if (offset > setup.flashSize || setup.flashSize - offset < length) return LoaderAnswer::refuse(kLoaderInvalidField);
  LoaderAnswer a;
  a.data.assign(buffer_.begin() + offset, buffer_.begin() + offset + length);
  a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * length;
  return a;
}

}  // namespace zeffra::sim
