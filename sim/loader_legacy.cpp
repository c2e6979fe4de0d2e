/*
 * Runs the legacy F2h loader for one drive. execute dispatches on byte 1 and lets blocks and the
 * commit through only after F2h 01h or while setup.inLoader holds. block checks each block's sum,
 * copies it into buffer_ and records its range in received_. commit turns a fully received [0,
 * size) into one flash write and a restart. reset clears entered_ and received_ but keeps buffer_,
 * so received_ alone decides what a commit may take.
 */
#include "sim/loader_legacy.h"

namespace zeffra::sim {

LegacyLoader::LegacyLoader(std::size_t flashSize) { resize(flashSize); }

void LegacyLoader::resize(std::size_t flashSize) {
  // Only grows: new bytes are FFh, and a smaller size keeps what is there.
  if (buffer_.size() < flashSize) buffer_.resize(flashSize, 0xFF);
}

void LegacyLoader::reset() {
  received_.clear();
  entered_ = false;
}

LoaderAnswer LegacyLoader::execute(const LoaderCommand& c, const LegacySetup& setup) {
  switch (c.cdb[1]) {
    case 0x01:
      if (!c.data.empty()) return LoaderAnswer::refuse(kLoaderInvalidField);
      entered_ = true;
      return LoaderAnswer{};
    case 0x03:
      if (!entered_ && !setup.inLoader) return LoaderAnswer::refuse(kLoaderSequenceError);
      return block(c, setup);
    case 0x04:
      if (!entered_ && !setup.inLoader) return LoaderAnswer::refuse(kLoaderSequenceError);
      return commit(c, setup);
    default:
      return LoaderAnswer::refuse(kLoaderInvalidField);
  }
}

LoaderAnswer LegacyLoader::block(const LoaderCommand& c, const LegacySetup& setup) {
  const std::uint32_t offset = loaderBe32(c.cdb, 2);
  const std::uint32_t sent = loaderBe16(c.cdb, 8);
  if (sent < 3 || c.direction != DataDirection::Out || c.data.size() != sent) {
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  // The two trailing sum bytes are not flash data, so a sent count of 4098 gives a 4096-byte
  // block. The bounds test subtracts rather than adding offset + length, so it cannot wrap.
  const std::uint32_t length = sent - 2;
  if (offset >= setup.flashSize || setup.flashSize - offset < length) return LoaderAnswer::refuse(kLoaderInvalidField);
  const auto bytes = c.data.first(length);
  std::uint16_t sum = 0;
  for (auto b : bytes) sum = static_cast<std::uint16_t>(sum + b);
  // The carried sum is low byte first: data[length] is the low byte and data[length + 1] the high
  // one.
  const auto carried = static_cast<std::uint16_t>(c.data[length] | c.data[length + 1] << 8);
  if (sum != carried) return LoaderAnswer::refuse(kLoaderInvalidParameter);
  std::copy(bytes.begin(), bytes.end(), buffer_.begin() + offset);
  received_.add(offset, offset + length);
  LoaderAnswer a;
  a.consumed = sent;
  a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * sent;
  return a;
}

LoaderAnswer LegacyLoader::commit(const LoaderCommand& c, const LegacySetup& setup) {
  const std::uint32_t size = loaderBe32(c.cdb, 6);
  if (!c.data.empty() || c.cdb[11] != 0x01 || size == 0 || size > setup.flashSize || !received_.covers(0, size)) {
    return LoaderAnswer::refuse(kLoaderInvalidField);
  }
  LoaderAnswer a;
  a.program.push_back(FlashWrite{0, {buffer_.begin(), buffer_.begin() + size}});
  a.restart = true;
  reset();
  return a;
}

}  // namespace zeffra::sim
