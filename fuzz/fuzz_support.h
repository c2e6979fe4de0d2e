// What the fuzz targets share: a reader that takes values from the input
// bytes (zeros once they run out), the package block they work on, and a
// simulated machine whose drive and port seams answer from the input.
#pragma once

#include "package/descriptor.h"
#include "package/layout.h"
#include "platform/platform.h"
#include "platform/port_io.h"
#include "platform/scsi.h"
#include "sim/backend/sim_backend.h"
#include "sim/machine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zeffra::fuzz {

// A broken promise of the code under test: a finding.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// A text field ends inside its array.
template <std::size_t N>
void checkText(const char (&field)[N]) {
  check(std::memchr(field, 0, N) != nullptr);
}

// Takes bytes from the front of the input; a read past the end gives zeros
// and an empty span.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::uint32_t doubleWord() {
    const std::uint32_t low = word();
    return low | std::uint32_t{word()} << 16;
  }
  // Up to n bytes.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::size_t taken = std::min(n, remaining());
    std::span<const std::uint8_t> s(data_ + at_, taken);
    at_ += taken;
    return s;
  }
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The package block every target that needs one works on: allocated once
// (it is 6.8 MB), and put back to zeros after each input by clearing only
// what the input could have changed.
class PackageBlock {
 public:
  PackageBlock() : bytes_(layout::kPackageSize) {}

  PackageDescriptor descriptor() {
    return PackageDescriptor(std::span<std::uint8_t, layout::kPackageSize>(bytes_.data(), layout::kPackageSize));
  }
  std::span<std::uint8_t> all() { return bytes_; }

  // The block's fixed fields (everything before the image area) and its
  // tail (the size table and the key table).
  static constexpr std::size_t kHeadSize = layout::kImageArea;
  static constexpr std::size_t kTailSize = layout::kPackageSize - layout::kSizeTable;
  std::span<std::uint8_t> head() { return std::span(bytes_).first(kHeadSize); }
  std::span<std::uint8_t> tail() { return std::span(bytes_).last(kTailSize); }

  // Zeros over [offset, offset + n) of the image area, clipped to it.
  void clearImageArea(std::int64_t offset, std::int64_t n) {
    if (offset < 0 || n <= 0) return;
    const auto area = static_cast<std::int64_t>(layout::kImageAreaSize);
    if (offset >= area) return;
    const auto end = std::min(area, offset + n);
    std::memset(bytes_.data() + layout::kImageArea + offset, 0, static_cast<std::size_t>(end - offset));
  }
  void clearHeadAndTail() {
    std::fill(head().begin(), head().end(), 0);
    std::fill(tail().begin(), tail().end(), 0);
  }
  // Helper slots lie between the image area and the size table.
  void clearHelpers() {
    std::memset(bytes_.data() + layout::kNativeHelpers, 0, layout::kSizeTable - layout::kNativeHelpers);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A pass-through whose drive answers every command from the input: one
// drive "D:\" with an address; each command takes an answer record
//   flags (bit 0-1: 0 good, 1 CHECK CONDITION, 2 transport failure,
//           3 timed out; bit 2: the answer length follows as a 16-bit
//           number, else the whole length asked for)
//   [sense key, ASC, ASCQ when CHECK CONDITION] [length] data
// and transfers the data it carries, never more than asked for, reporting
// the bytes transferred as the pass-through does. An empty input answers
// every command with a transport failure.
class AnswerPassThrough final : public platform::ScsiPassThrough {
 public:
  void reset(InputReader* input) {
    input_ = input;
    commands_ = 0;
  }
  int commands() const { return commands_; }

  std::optional<std::vector<std::string>> driveRoots() override { return std::vector<std::string>{"D:\\"}; }
  platform::DriveType driveType(const std::string&) override { return platform::DriveType::CdRom; }
  platform::OpenResult open(const std::string&) override { return {1, 0}; }
  void close(platform::DeviceHandle) override {}
  bool getAddress(platform::DeviceHandle, platform::ScsiAddress& address, std::uint32_t&) override {
    address = {8, 1, 0, 0, 0};
    return true;
  }
  bool passThrough(platform::DeviceHandle, platform::PassThroughBlock& block, std::uint32_t& error) override {
    ++commands_;
    auto& r = block.sptd;
    if (!input_ || input_->empty()) {
      error = platform::kErrorGenFailure;
      return false;
    }
    const std::uint8_t flags = input_->byte();
    switch (flags & 3) {
      case 2:
        error = platform::kErrorIoDevice;
        return false;
      case 3:
        error = platform::kErrorSemTimeout;
        return false;
      default:
        break;
    }
    r.ScsiStatus = (flags & 3) == 1 ? platform::kScsiStatusCheckCondition : platform::kScsiStatusGood;
    if ((flags & 3) == 1) {
      const std::uint8_t key = input_->byte(), asc = input_->byte(), ascq = input_->byte();
      std::fill(block.sense.begin(), block.sense.end(), 0);
      const std::size_t room = std::min<std::size_t>(r.SenseInfoLength, block.sense.size());
      const std::uint8_t sense[] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq};
      std::memcpy(block.sense.data(), sense, std::min(room, sizeof sense));
    }
    std::uint32_t length = r.DataTransferLength;
    if (flags & 4) length = std::min<std::uint32_t>(length, input_->word());
    if (r.DataIn == platform::kScsiDataIn) {
      const auto data = input_->bytes(length);
      if (r.DataBuffer && !data.empty()) std::memcpy(r.DataBuffer, data.data(), data.size());
      r.DataTransferLength = static_cast<std::uint32_t>(data.size());
    } else {
      r.DataTransferLength = r.DataIn == platform::kScsiDataOut ? length : 0;
    }
    return true;
  }
  bool queryStorageProperty(platform::DeviceHandle, std::span<std::uint8_t, platform::kStoragePropertyBufferSize> buffer,
                            std::uint32_t&) override {
    const auto data = input_ ? input_->bytes(buffer.size()) : std::span<const std::uint8_t>{};
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(data.begin(), data.end(), buffer.begin());
    return true;
  }

 private:
  InputReader* input_ = nullptr;
  int commands_ = 0;
};

// Port access whose reads answer from the input (byte, word or double word
// as asked); writes are taken and forgotten. Reads past the end of the input
// answer `idle` (0: no busy bit, no data request), so every wait ends.
class AnswerPorts final : public platform::PortIo {
 public:
  void reset(InputReader* input) { input_ = input; }
  bool open(std::string&) override { return true; }
  std::uint32_t read(std::uint16_t, platform::PortWidth width) override {
    if (!input_ || input_->empty()) return 0;
    switch (width) {
      case platform::PortWidth::Byte: return input_->byte();
      case platform::PortWidth::Word: return input_->word();
      case platform::PortWidth::DoubleWord: return input_->doubleWord();
    }
    return 0;
  }
  void write(std::uint16_t, std::uint32_t, platform::PortWidth) override {}

 private:
  InputReader* input_ = nullptr;
};

// Files held in memory: what a target puts there, under any path. Nothing
// reaches the real file system.
class MemoryFiles final : public platform::Files {
 public:
  void clear() { files_.clear(); }
  void put(const std::string& path, std::span<const std::uint8_t> bytes) {
    files_[path] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  std::string systemDirectory() override { return "/fuzz/system"; }
  std::string windowsDirectory() override { return "/fuzz/windows"; }
  std::string tempDirectory() override { return "/fuzz/temp/"; }
  bool writeFile(const std::string& path, std::span<const std::uint8_t> bytes) override {
    put(path, bytes);
    return true;
  }
  std::optional<std::vector<std::uint8_t>> readFile(const std::string& path) override {
    const auto f = files_.find(path);
    if (f == files_.end()) return std::nullopt;
    return f->second;
  }
  bool deleteFile(const std::string& path) override { return files_.erase(path) > 0; }
  bool fileExists(const std::string& path) override { return files_.count(path) > 0; }

 private:
  std::map<std::string, std::vector<std::uint8_t>> files_;
};

// A default simulated machine (a Windows 7 PC without drives) as the
// backend, with the drive and port seams answering from the input.
class AnswerMachine {
 public:
  AnswerMachine() : machine_(sim::Machine::fromJson(nlohmann::json::object())), backend_(*machine_, *this) {
    platform::install(&backend_);
  }
  ~AnswerMachine() {
    if (platform::installed() && &platform::backend() == &backend_) platform::install(nullptr);
  }

  // Installs this machine (targets run one after another in one process in
  // the corpus test) and gives its seams the next input.
  void reset(InputReader* input) {
    platform::install(&backend_);
    scsi.reset(input);
    ports.reset(input);
  }

  AnswerPassThrough scsi;
  AnswerPorts ports;
  MemoryFiles files;

 private:
  class Backend final : public sim::SimBackend {
   public:
    Backend(sim::Machine& m, AnswerMachine& owner) : SimBackend(m), owner_(owner) {}
    platform::ScsiPassThrough& scsi() override { return owner_.scsi; }
    platform::PortIo& ports() override { return owner_.ports; }
    platform::Files& files() override { return owner_.files; }

   private:
    AnswerMachine& owner_;
  };

  std::unique_ptr<sim::Machine> machine_;
  Backend backend_;
};

}  // namespace zeffra::fuzz
