#include "package/boot_time.h"

#include "crypto/image_decryptor.h"
#include "package/image_prep.h"
#include "platform/platform.h"
#include "platform/trace.h"

#include <optional>
#include <vector>

namespace zeffra {
namespace {

void trace(BootPreparation outcome, const std::string& detail = {}) {
  nlohmann::ordered_json line = {{"type", "bootTime"}, {"event", bootPreparationName(outcome)}};
  if (!detail.empty()) line["detail"] = detail;
  platform::trace::write(line);
}

// Slot 1's image as the flasher takes it: deciphered when it is stored
// enciphered. Deciphering works on whole 16-byte blocks, so the blocks must
// lie inside the image area; none when they do not.
std::optional<std::vector<std::uint8_t>> bootImage(const PackageDescriptor& package, bool decipher) {
  if (!package.imageFits(1) || package.imageSize(1) == 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(package.imageSize(1));
  const auto start = static_cast<std::size_t>(package.imageStart(1));
  const auto area = package.imageArea();
  if (!decipher) {
    const auto image = area.subspan(start, size);
    return std::vector<std::uint8_t>(image.begin(), image.end());
  }
  const auto blocks = static_cast<std::size_t>(cipheredLength(static_cast<std::int64_t>(size)));
  if (start + blocks > area.size()) return std::nullopt;
  const auto ciphered = area.subspan(start, blocks);
  std::vector<std::uint8_t> image(ciphered.begin(), ciphered.end());
  const ImageKey key = buildImageKey(package);
  ImageDecryptor decryptor;
  decryptor.DecryptInPlace(image, key.bytes(), size);
  image.resize(size);
  return image;
}

bool needsCopyHelper(std::uint32_t family, bool wow64) {
  return wow64 && (family == kFamilyServer2008 || family == kFamilyServer2008R2 || family == kFamilyWin7);
}

}  // namespace

std::string_view bootPreparationName(BootPreparation outcome) {
  switch (outcome) {
    case BootPreparation::Prepared:
      return "prepared";
    case BootPreparation::NoProgramForRelease:
      return "noProgramForRelease";
    case BootPreparation::ImageNotWritten:
      return "imageNotWritten";
    case BootPreparation::RegistrationFailed:
      return "registrationFailed";
  }
  return "?";
}

BootPreparation prepareBootTimeFlash(const PackageDescriptor& package, bool decipher, OSInfo& osInfo) {
  const std::uint32_t family = releaseFamily(osInfo.GetVersionCode());
  const bool wow64 = osInfo.IsWow64();

  // A boot that has no program to run flashes nothing: check first, so that
  // nothing is written for it.
  const auto slot = bootSlotFor(family, wow64);
  const auto program = slot ? package.helperProgram(*slot) : std::nullopt;
  if (!program || program->empty()) {
    trace(BootPreparation::NoProgramForRelease, "release family " + std::to_string(family));
    return BootPreparation::NoProgramForRelease;
  }

  auto& files = platform::files();
  const auto image = bootImage(package, decipher);
  const std::string imagePath = files.systemDirectory() + "\\" + kBootImageName;
  if (!image || !files.writeFile(imagePath, *image)) {
    if (image) files.deleteFile(imagePath);  // what part of it was written
    trace(BootPreparation::ImageNotWritten, imagePath);
    return BootPreparation::ImageNotWritten;
  }

  // Started once before the registration; whether it ran is not our concern.
  platform::shell().open(kBootTestProgram, "", true);

  const BootSlots slots = package.bootSlots();
  if (!osInfo.RegisterBootExecute(&slots, kBootProgramName, kBootImageName)) {
    files.deleteFile(imagePath);
    trace(BootPreparation::RegistrationFailed);
    return BootPreparation::RegistrationFailed;
  }

  if (needsCopyHelper(family, wow64)) {
    // The program landed in the 32-bit system directory; the copy helper
    // runs once now. Neither its file nor its start is checked.
    const HelperSlot helper = family == kFamilyWin7 ? HelperSlot(CopyHelper::Win7) : HelperSlot(CopyHelper::Server2008);
    const std::string helperPath = files.windowsDirectory() + kCopyHelperPath;
    files.writeFile(helperPath, package.helperProgram(helper).value_or(std::span<const std::uint8_t>()));
    platform::shell().open("cmd.exe", "/c " + helperPath, true);
  }
  trace(BootPreparation::Prepared);
  return BootPreparation::Prepared;
}

}  // namespace zeffra
