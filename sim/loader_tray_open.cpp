/*
 * Keeps the tray-open loader's state between commands. unlock opens the loader, but only while the
 * tray is open. write copies each 16 384-byte chunk into buffer_ and tracks the transfer in
 * transfer_, accepted_, sum_ and chunks_. trayClosed turns an accepted transfer into one flash
 * write of every chunk received plus a restart, then locks the loader again through reset.
 */
#include "sim/loader_tray_open.h"

#include <algorithm>

namespace zeffra::sim {

TrayOpenLoader::TrayOpenLoader(std::size_t flashSize) { resize(flashSize); }

void TrayOpenLoader::resize(std::size_t flashSize) {
  if (buffer_.size() < flashSize) buffer_.resize(flashSize, 0xFF);
}

void TrayOpenLoader::reset() {
  unlocked_ = false;
  transfer_ = false;
  accepted_ = false;
  chunks_ = 0;
}

LoaderAnswer TrayOpenLoader::unlock(const LoaderCommand& c, const std::array<std::uint8_t, 10>& guard, bool trayOpen) {
  if (!trayOpen) return LoaderAnswer::refuse(kLoaderSequenceError);
  if (c.cdb[1] != 0x00 || !std::equal(guard.begin(), guard.end(), c.cdb.begin() + 2)) {
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  unlocked_ = true;
  LoaderAnswer a;
  a.data.assign(32, 0);
  a.data[0] = 0x01;  // unlocked
  return a;
}

bool TrayOpenLoader::sumReached(std::size_t chunks) const {
  // Words from 0 up to a point in [(chunks - 1) x 16 384, chunks x 16 384].
  const std::size_t lastFrom = (chunks - 1) * kTrayOpenChunk;
  std::uint32_t sum = 0;
  std::size_t at = 0;
  for (; at < lastFrom; at += 4) {
    sum += std::uint32_t{buffer_[at]} << 24 | std::uint32_t{buffer_[at + 1]} << 16 | std::uint32_t{buffer_[at + 2]} << 8 |
           buffer_[at + 3];
  }
  for (;; at += 4) {
    // at > 0 leaves out the empty prefix, so T = 0 is not met by summing nothing.
    if (at > 0 && sum == sum_) return true;
    if (at + 4 > chunks * kTrayOpenChunk) return false;
    sum += std::uint32_t{buffer_[at]} << 24 | std::uint32_t{buffer_[at + 1]} << 16 | std::uint32_t{buffer_[at + 2]} << 8 |
           buffer_[at + 3];
  }
}

LoaderAnswer TrayOpenLoader::write(const LoaderCommand& c, const std::array<std::uint8_t, 10>& guard, bool trayOpen) {
  if (!trayOpen || !unlocked_) return LoaderAnswer::refuse(kLoaderSequenceError);
  const auto cdb = c.cdb;
  const std::uint32_t sum = loaderBe32(cdb, 1);
  const std::uint8_t code = cdb[5];
  const bool known = code == 0x00 || code == 0xFF || code == 0x10;
  // 00h always writes chunk 0, while FFh and 10h write the chunk after the last one written.
  const std::size_t chunk = code == 0x00 ? 0 : chunks_;
  if (!known || cdb[6] != 0x01 || loaderBe32(cdb, 7) != sum || cdb[11] != guard.back() ||
      c.data.size() != kTrayOpenChunk || (chunk + 1) * kTrayOpenChunk > buffer_.size()) {
    // Any refusal drops the transfer, so a later continuation becomes a sequence error.
    transfer_ = accepted_ = false;
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  if (code != 0x00 && (!transfer_ || accepted_ || sum != sum_)) {
    transfer_ = accepted_ = false;
    return LoaderAnswer::refuse(kLoaderSequenceError);
  }
  if (code == 0x00) {
    transfer_ = true;
    accepted_ = false;
    sum_ = sum;
  }
  std::copy(c.data.begin(), c.data.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(chunk * kTrayOpenChunk));
  chunks_ = chunk + 1;
  if (code == 0x10) {
    if (!sumReached(chunks_)) {
      transfer_ = false;
      return LoaderAnswer::refuse(kLoaderInvalidParameter);
    }
    accepted_ = true;
  }
  LoaderAnswer a;
  a.consumed = kTrayOpenChunk;
  a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * kTrayOpenChunk;
  return a;
}

LoaderAnswer TrayOpenLoader::trayClosed() {
  LoaderAnswer a;
  // A transfer of the 00h chunk alone was never checked in write, so it is checked here.
  if (transfer_ && !accepted_ && chunks_ == 1) accepted_ = sumReached(1);
  if (transfer_ && accepted_) {
    a.program.push_back(FlashWrite{0, {buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(chunks_ * kTrayOpenChunk)}});
    a.restart = true;
  }
  // Runs whether or not anything was programmed, so the loader is locked again after every close.
  reset();
  return a;
}

}  // namespace zeffra::sim
