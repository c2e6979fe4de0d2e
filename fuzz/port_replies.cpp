// The port-level engines' view of the drives: probe replies and identify
// blocks, at two depths.
//
// Input: a mode byte, then
//   mode 0: reply records that the driver handle returns to MtkDriver, one
//     per request: a flags byte (bit 0 the request fails, bit 1 a 16-bit
//     count of returned bytes follows, else the whole block) and the bytes
//     of the reply block;
//   mode 1: the values our port driver reads from the IDE registers while
//     MtkDriver scans, identifies and probes through it;
//   mode 2: the same register values for the serial engine's scan (PACKET
//     INQUIRY on each channel position) and its flash sequence of a small
//     image (the flash chip answering through the transfer registers).
// Reads past the end of the input answer 0 (the request fails, or the
// register reads as idle).

#include "fuzz/fuzz_support.h"
#include "fuzz/sequences.h"
#include "fuzz/targets.h"
#include "port/mtk_driver.h"
#include "port/port_driver.h"
#include "port/serial_driver.h"

#include <cstdlib>
#include <cstring>

namespace zeffra::fuzz {
namespace {

void checkEntry(const DRIVE_ENTRY& e) {
  checkText(e.vendorProduct);
  checkText(e.vendor);
  checkText(e.product);
  checkText(e.revision);
}

// The driver handle answering from the input.
class ReplyHandle final : public MtkDeviceIo {
 public:
  explicit ReplyHandle(InputReader& input) : input_(input) {}
  bool deviceControl(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                     std::uint32_t& returned, std::uint32_t& error) override {
    if (input_.empty()) {
      error = kErrorNotSupported;
      return false;
    }
    const std::uint8_t flags = input_.byte();
    if (flags & 1) {
      error = kErrorBadParameter;
      return false;
    }
    std::size_t n = out.size();
    if (flags & 2) n = std::min<std::size_t>(n, input_.word());
    const auto reply = input_.bytes(n);
    std::copy(reply.begin(), reply.end(), out.begin());
    returned = static_cast<std::uint32_t>(reply.size());
    return true;
  }

 private:
  InputReader& input_;
};

}  // namespace

void mtkSequence(std::unique_ptr<MtkDeviceIo> handle) {
  MtkDriver driver;
  driver.isNT = true;  // the handle speaks the NT request codes
  driver.attach(std::move(handle));
  driver.ScanDevices();
  check(driver.PresentCount() >= 0 && driver.PresentCount() <= kPositions);
  for (auto& p : driver.positions) {
    checkText(p.identity);
    checkText(p.revision);
    if (p.atapiPresent) checkEntry(p.entry);
  }
  for (int position = 0; position < kPositions; ++position) {
    if (!driver.positions[static_cast<std::size_t>(position)].atapiPresent) continue;
    driver.SelectDevice(position);
    driver.RescanCurrent();
    checkEntry(driver.CurrentEntry());
    break;
  }
  driver.GetDmaMode();
  check(driver.multiwordMode < 8 && driver.ultraMode < 8);
  if (driver.IdentifyFlash()) (void)driver.chipRow;
  driver.SetDmaMode();
}

void serialSequence() {
  static const std::vector<std::uint8_t> image(4096, 0x5A);
  TSerialDriver serial;
  platform::Backend& b = platform::backend();
  auto kit = std::make_unique<TNtPort>(NtPortSeams{b.ports(), b.registry(), b.files(), b.services(), b.facts()});
  check(serial.Prepare(std::move(kit), std::make_unique<TDevMgr>()));
  serial.Scan(true);
  check(serial.EntryCount() >= 0 && serial.EntryCount() <= kSerialMaxEntries);
  for (int i = 0; i < serial.EntryCount(); ++i) {
    if (const auto* e = serial.EntryAt(i)) checkEntry(*e);
  }
  if (serial.EntryCount() == 0) return;
  serial.SetImage(image.data(), static_cast<std::uint32_t>(image.size()));
  (void)serial.Flash(true);
  const auto result = static_cast<int>(serial.Result());
  check(result >= 0 && result <= static_cast<int>(SerialResult::VerifyFailed));
}

void portReplies(const std::uint8_t* data, std::size_t size) {
  static AnswerMachine machine;
  InputReader input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  machine.reset(&input);
  if (mode == 0) {
    mtkSequence(std::make_unique<ReplyHandle>(input));
  } else if (mode == 1) {
    mtkSequence(std::make_unique<PortDriver>(machine.ports, DriverFamily::Nt));
  } else {
    serialSequence();
  }
  machine.reset(nullptr);
}

}  // namespace zeffra::fuzz
