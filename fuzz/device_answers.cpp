// The drive's answers, as the pass-through transfers them: every command
// AtapiDevice sends takes the next answer record of the input (see
// AnswerPassThrough) and sees only the bytes the record carries, with the
// transferred length the pass-through reports. The input runs through the
// drive scan (INQUIRY, the extended revision, the lock probe), the vendor
// page and the key derived from it, the flash identifier and the profile
// sent for it, the tests on MMC answers, the loader family probes, and the
// drive matching that reads INQUIRY again.
//
// Input: a mode byte (bit 0 extended-revision mode, bit 1 a 64-bit system,
// so the lock probe runs; bits 2-3 the feature asked for), then answer
// records until the input ends; every command after that fails in
// transport.

#include "app/drive_matching.h"
#include "drive/atapi_device.h"
#include "flash/vendor_page.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/sequences.h"
#include "fuzz/targets.h"
#include "package/options.h"

#include <cstdlib>
#include <cstring>

namespace zeffra::fuzz {
namespace {

void checkEntry(const DRIVE_ENTRY& e) {
  checkText(e.vendorProduct);
  checkText(e.vendor);
  checkText(e.product);
  checkText(e.revision);
  checkText(e.extendedRevision);
  checkText(e.vendorSpecific);
  checkText(e.rootPath);
}

// A package whose one slot matches every drive: empty rows place no
// constraint.
struct MatchPackage {
  PackageBlock block;
  PackageOptions options;
  MatchPackage() {
    auto package = block.descriptor();
    package.setOptionDigits("000000000100000000000000000000");
    package.setNewRevision(1, "KQ27");
    package.setImageSize(1, 65536);
    check(!options.decode(package).has_value());
  }
};

MatchPackage& matchPackage() {
  static MatchPackage p;
  return p;
}

}  // namespace

void deviceAnswers(const std::uint8_t* data, std::size_t size) {
  static AnswerMachine machine;
  InputReader input(data, size);
  const std::uint8_t mode = input.byte();
  machine.reset(&input);
  driveSequence(mode);
  machine.reset(nullptr);
}

void driveSequence(std::uint8_t mode) {
  AtapiDevice d(mode & 1 ? 1 : 0);
  check(d.DriveCount() <= 1);
  if (d.DriveCount() == 0) return;
  checkEntry(*d.EntryAt(0));
  d.isWow64 = (mode & 2) != 0;
  if (!d.SelectDrive(0)) return;
  if (d.isWow64) (void)d.ProbeNoDataCommands();

  if (d.RefreshIdentity()) checkEntry(*d.CurrentEntry());
  if (d.VendorInquiry()) {
    check(transferredVendorPage(d).bytes().size() >= 106);
    (void)d.DeriveFlashKey();
  }
  if (d.ReadFlashId()) (void)d.ReadBuffer()[3];
  (void)d.IsTrayOpen();
  (void)d.NoMedium();
  static constexpr std::uint16_t kFeatures[] = {0x0003, 0x0000, 0x001F, 0x0024};
  (void)d.HasFeature(kFeatures[(mode >> 2) & 3]);
  (void)d.IsSlotLoader();
  const int format = d.BackgroundFormatStatus();
  check(format >= 0 && format <= 4);
  const int kind = d.DriveKind();
  check(kind >= kDriveKindUnknown && kind <= kDriveKindDvdDual);
  (void)DriveKindName(kind);
  (void)d.IsBufferModeDrive();
  (void)d.IsCcDrive();
  d.encryptBank = (mode & 0x10) != 0;
  (void)d.SendProfile();

  auto& match = matchPackage();
  auto package = match.block.descriptor();
  DriveMatcher matcher(d, package, match.options);
  matcher.matchDrives();
  for (int i = 0; i < d.DriveCount(); ++i) {
    if (const auto* e = d.EntryAt(i)) checkEntry(*e);
  }
  d.CloseDrive();
}

}  // namespace zeffra::fuzz
