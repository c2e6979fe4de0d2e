/*
 * Emulates the CBh/CCh loader as a state machine. Selecting enters it, and CBh 01h writes fill a
 * program buffer while two ByteRanges track the boot and main areas. A CCh 04h value then opens a
 * run of numbered steps. The boot run ends in a finish that programs the boot area and makes the
 * drive vanish. The main run programs the main area at its last step, so the next deselect
 * restarts the drive. stage_ and nextStep_ carry the sequence between calls.
 */
#include "sim/loader_cc.h"

#include "sim/split_mix64.h"

#include <algorithm>

namespace zeffra::sim {
namespace {

// Refusal for a program write into an area whose guard byte in the configuration block is not
// zero.
constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
constexpr std::size_t kBootGuard = 192;
constexpr std::size_t kMainGuard = 704;
constexpr std::uint8_t kFirstStep = 3;
constexpr std::uint8_t kLastStep = 29;

}  // namespace

CcLoader::CcLoader(std::size_t flashSize, std::uint64_t seed) : config_(kCcConfigSize) {
  // The configuration block is filled from a generator derived from the seed, so a given seed
  // gives the same block. Both guard bytes are then set to 01h, so both areas stay protected until
  // the host clears them with CBh 00h.
  SplitMix64 random(seed ^ 0xCC);
  for (auto& b : config_) b = static_cast<std::uint8_t>(random.next());
  config_[kBootGuard] = 0x01;
  config_[kMainGuard] = 0x01;
  resize(flashSize);
}

void CcLoader::resize(std::size_t flashSize) {
  if (buffer_.size() < flashSize) buffer_.resize(flashSize, 0xFF);
}

// config_, the program buffer and nextStep_ are left as they are. A later value command sets
// nextStep_ back to the first step.
void CcLoader::reset() {
  selected_ = false;
  stage_ = Stage::None;
  bootReceived_.clear();
  mainReceived_.clear();
}

LoaderAnswer CcLoader::outOfOrder() {
  stage_ = Stage::None;
  return LoaderAnswer::refuse(kLoaderSequenceError);
}

// Accepts step n only in the expected stage and only as the next number. After a value, nextStep_
// is 3, so steps 3, 4 ... 29 must come one by one. At 29 the stage advances and the count goes
// back to 3.
LoaderAnswer CcLoader::step(std::uint8_t kind, std::uint8_t n, Stage expected, Stage next) {
  if (stage_ != expected || n != nextStep_) return outOfOrder();
  (void)kind;
  ++nextStep_;
  if (n == kLastStep) {
    stage_ = next;
    nextStep_ = kFirstStep;
  }
  return LoaderAnswer{};
}

LoaderAnswer CcLoader::cc(const LoaderCommand& c, const CcSetup& setup) {
  const auto cdb = c.cdb;
  switch (cdb[1]) {
    case 0x00: {
      const std::uint32_t address = loaderBe24(cdb, 3);
      const std::uint32_t length = loaderBe16(cdb, 7);
      LoaderAnswer a;
      // The configuration block is tried first, then the identifier, and the range must lie wholly
      // inside one of them. Example: address 020010h with length 8 returns configuration bytes
      // 16-23.
      if (address >= kCcConfigAddress && address - kCcConfigAddress + length <= kCcConfigSize) {
        a.data.assign(config_.begin() + (address - kCcConfigAddress), config_.begin() + (address - kCcConfigAddress + length));
      } else if (address >= kCcIdAddress && address - kCcIdAddress + length <= setup.id.size()) {
        a.data.assign(setup.id.begin() + (address - kCcIdAddress), setup.id.begin() + (address - kCcIdAddress + length));
      } else {
        return LoaderAnswer::refuse(kLoaderInvalidField);
      }
      return a;
    }
    case 0x01: {
      const std::uint8_t s = cdb[2];
      const bool known = std::any_of(setup.selectCodes.begin(), setup.selectCodes.end(), [&](const auto& code) {
        return std::equal(code.begin(), code.end(), cdb.begin() + 4);
      });
      if (!known || s > 1 || cdb[8] != 0x01) return LoaderAnswer::refuse(kLoaderInvalidField);
      if (s == 1) {
        selected_ = true;
        return LoaderAnswer{};
      }
      LoaderAnswer a;
      // Leaving after the main area was programmed restarts the drive and resets the whole loader.
      // Leaving at any other point keeps the stage, so entering again can continue the sequence.
      a.restart = stage_ == Stage::MainDone;
      if (a.restart) {
        reset();
      } else {
        selected_ = false;
      }
      return a;
    }
    case 0x04: {
      if (!selected_) return LoaderAnswer::refuse(kLoaderSequenceError);
      const auto v = static_cast<std::uint16_t>(loaderBe16(cdb, 2));
      // The boot value needs the whole 8000h-byte boot area to have arrived, and v is compared
      // with buffer bytes 7FFEh and 7FFFh.
      if (cdb[7] == 0x80 && cdb[9] == 0x01 && cdb[6] == 0x00) {
        if (!bootReceived_.covers(0, kCcBootAreaSize)) return outOfOrder();
        if (v != (buffer_[kCcBootAreaSize - 2] << 8 | buffer_[kCcBootAreaSize - 1])) {
          stage_ = Stage::None;
          return LoaderAnswer::refuse(kLoaderInvalidParameter);
        }
        stage_ = Stage::BootFour;
        nextStep_ = kFirstStep;
        return LoaderAnswer{};
      }
      if (cdb[6] == 0x1B && cdb[7] == 0x00 && cdb[9] == 0x00) {
        if (!mainReceived_.covers(kCcMainAreaAddress, kCcMainAreaEnd)) return outOfOrder();
        // The main value is stored without a check and is exposed through mainValue().
        mainValue_ = v;
        stage_ = Stage::MainFour;
        nextStep_ = kFirstStep;
        return LoaderAnswer{};
      }
      return LoaderAnswer::refuse(kLoaderInvalidField);
    }
    default:
      return LoaderAnswer::refuse(kLoaderInvalidField);
  }
}

LoaderAnswer CcLoader::cb(const LoaderCommand& c, const CcSetup& setup) {
  const auto cdb = c.cdb;
  switch (cdb[1]) {
    case 0x00: {
      const std::uint32_t address = loaderBe24(cdb, 3);
      const std::uint32_t length = loaderBe16(cdb, 7);
      // Configuration writes need neither selection nor a stage. The guard bytes written here
      // decide the protection test made by CBh 01h.
      if (address < kCcConfigAddress || address - kCcConfigAddress + length > kCcConfigSize || c.data.size() != length) {
        return LoaderAnswer::refuse(kLoaderInvalidField);
      }
      std::copy(c.data.begin(), c.data.end(), config_.begin() + (address - kCcConfigAddress));
      LoaderAnswer a;
      a.consumed = length;
      return a;
    }
    case 0x01: {
      if (!selected_) return LoaderAnswer::refuse(kLoaderSequenceError);
      const std::uint32_t offset = loaderBe32(cdb, 2);
      const std::uint32_t length = loaderBe24(cdb, 6);
      const bool boot = cdb[9] == 0x01;
      if (cdb[9] > 0x01 || length == 0 || c.data.size() != length) return LoaderAnswer::refuse(kLoaderInvalidField);
      const std::uint64_t end = std::uint64_t{offset} + length;
      const bool inside = boot ? end <= kCcBootAreaSize
                               : offset >= kCcMainAreaAddress && end <= kCcMainAreaEnd && end <= setup.flashSize;
      if (!inside) return LoaderAnswer::refuse(kLoaderInvalidField);
      // Protection is read on each write, so clearing a guard byte with CBh 00h takes effect on
      // the next write.
      if (config_[boot ? kBootGuard : kMainGuard] != 0) return LoaderAnswer::refuse(kWriteProtected);
      std::copy(c.data.begin(), c.data.end(), buffer_.begin() + offset);
      (boot ? bootReceived_ : mainReceived_).add(offset, static_cast<std::uint32_t>(end));
      LoaderAnswer a;
      a.consumed = length;
      a.seconds = kLoaderCommandSeconds + kLoaderSecondsPerByte * length;
      return a;
    }
    case 0x02: {
      if (!selected_) return LoaderAnswer::refuse(kLoaderSequenceError);
      // Boot finish programs the boot area from the buffer and resets the loader, which clears the
      // stage. The drive is then off the bus for resetSeconds.
      if (cdb[7] == 0x80 && cdb[9] == 0x01 && cdb[3] == 0 && cdb[6] == 0) {
        if (stage_ != Stage::BootFinish) return outOfOrder();
        LoaderAnswer a;
        a.program.push_back(FlashWrite{0, {buffer_.begin(), buffer_.begin() + kCcBootAreaSize}});
        a.vanishSeconds = setup.resetSeconds;
        reset();
        return a;
      }
      if (cdb[6] != 0x01 || cdb[7] != 0 || cdb[9] != 0) return LoaderAnswer::refuse(kLoaderInvalidField);
      LoaderAnswer a = step(2, cdb[3], Stage::MainTwo, Stage::MainDone);
      // Only the step that reaches MainDone adds the main-area write. The restart waits for CCh
      // 01h with s = 0.
      if (!a.sense && stage_ == Stage::MainDone) {
        a.program.push_back(FlashWrite{kCcMainAreaAddress, {buffer_.begin() + kCcMainAreaAddress, buffer_.begin() + kCcMainAreaEnd}});
      }
      return a;
    }
    case 0x04: {
      if (!selected_) return LoaderAnswer::refuse(kLoaderSequenceError);
      if (cdb[6] != 0x01) return LoaderAnswer::refuse(kLoaderInvalidField);
      // Step-four numbers belong to the boot run while in BootFour. Otherwise they belong to the
      // main run, which refuses unless the stage is MainFour.
      if (stage_ == Stage::BootFour) return step(4, cdb[3], Stage::BootFour, Stage::BootFinish);
      return step(4, cdb[3], Stage::MainFour, Stage::MainTwo);
    }
    default:
      return LoaderAnswer::refuse(kLoaderInvalidField);
  }
}

}  // namespace zeffra::sim
