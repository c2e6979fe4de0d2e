#include "flash/worker.h"

#include "port/mtk_driver.h"
#include "flash/serial_job.h"

#include "crypto/scramble.h"
#include "crypto/secure_wipe.h"
#include "drive/atapi_device.h"
#include "flash/backup.h"
#include "flash/backup_port.h"
#include "flash/flash_trace.h"
#include "flash/post_flash.h"
#include "platform/trace.h"
#include "system/hi_timer.h"

#include <cstring>

namespace zeffra {
namespace {

constexpr double kTrayPollPauseMilliseconds = 100;

std::span<std::uint8_t> imageOf(const STRUCT_THREAD_PARAMETER& job) {
  if (!job.image || job.imageSize <= 0) return {};
  return {job.image, static_cast<std::size_t>(job.imageSize)};
}

void traceJob(const char* step, nlohmann::json fields) {
  if (!platform::trace::enabled()) return;
  nlohmann::json line = {{"type", "flash"}, {"step", step}};
  for (auto& [key, value] : fields.items()) line[key] = std::move(value);
  platform::trace::write(line);
}

int finish(const STRUCT_THREAD_PARAMETER& job, int code) {
  if (job.device) {
    traceFlash(*job.device, "result", {{"code", code}});
  } else {
    traceJob("result", {{"code", code}});
  }
  return code;
}

bool isTrayOpenModel(const AtapiDevice& device) {
  const DRIVE_ENTRY* entry = device.CurrentEntry();
  if (!entry) return false;
  return namesTrayOpenModel(std::string_view(entry->vendorProduct, strnlen(entry->vendorProduct, sizeof entry->vendorProduct)));
}

}  // namespace

bool descramblesImage(const STRUCT_THREAD_PARAMETER& job) {
  return !job.imageStoredPlain && !job.useSerialDriver && !job.bootFallback && !job.imageFromFile &&
         !job.alternativePath && job.imageSize != kUnscrambledImageSize;
}

void Descramble(const STRUCT_THREAD_PARAMETER& job) {
  const auto image = imageOf(job);
  if (image.empty() || !job.scrambleTable) return;
  descramble(image, std::span<const std::uint8_t, kScrambleTableSize>(job.scrambleTable, kScrambleTableSize),
             job.scrambleKey);
}

bool Flash128k(const STRUCT_THREAD_PARAMETER& job) {
  AtapiDevice& d = *job.device;
  if (d.ReadFlashId()) return d.FlashImage128k(imageOf(job), 4096, job.option5);
  return d.FlashLegacy128k(imageOf(job));
}

bool FlashGeneral(const STRUCT_THREAD_PARAMETER& job) {
  AtapiDevice& d = *job.device;
  const auto image = imageOf(job);
  HiTimer wait;
  if (job.alternativePath) {
    if (!d.FlashChecksummed(image)) return false;
    wait.WaitSeconds(9);
  } else if (d.IsCcDrive()) {
    if (!d.FlashCc(image, job.option5, d.blockSize)) return false;
  } else {
    if (!d.FlashImage(image, job.option5)) return false;
  }
  wait.WaitSeconds(1);
  if (job.tagFlag) {
    d.WaitReady(60);
    d.Handshake();  // its result does not decide the job
  }
  return true;
}

int runJob(const STRUCT_THREAD_PARAMETER& job) {
  const bool vendorEngine = !job.useMtkDriver && !job.useSerialDriver;
  AtapiDevice* device = vendorEngine ? job.device : nullptr;
  const bool specialDrive = device && isTrayOpenModel(*device);

  // With the kernel-driver engine its own result code is reset here; that
  // engine comes later (below).
  if (vendorEngine) {
    if (!device) return finish(job, kFlashFailed);
    if (job.skipFlash) return finish(job, device->resultCode);
    device->resultCode = kFlashSucceeded;
    // ZEFFRA_BACKUP: the drive's flash is kept before anything is flashed;
    // without a backup the job does not flash.
    if (!backupBeforeFlash(*device)) return finish(job, device->resultCode = kFlashFailed);
  } else if (job.useMtkDriver && job.mtkDriver) {
    // The port-level engines keep the drive's flash the same way, through
    // their own flash access; the engine's result code says the job failed.
    if (!backupBeforeFlash(*job.mtkDriver)) return finish(job, job.mtkDriver->resultCode);
  } else if (job.useSerialDriver && job.serialDriver) {
    if (!backupBeforeFlash(*job.serialDriver)) return finish(job, kFlashFailed);
  }

  const bool descrambled = descramblesImage(job);
  const bool tableMissing = descrambled && !job.scrambleTable;
  if (descrambled && !tableMissing) Descramble(job);
  const char* engine = job.useMtkDriver ? "kernelDriver" : job.useSerialDriver ? "serial" : "vendorCommand";
  nlohmann::json start = {{"engine", engine}, {"imageSize", job.imageSize}, {"descrambled", descrambled},
                          {"trayOpenModel", specialDrive}};
  if (device) {
    traceFlash(*device, "job", std::move(start));
  } else {
    traceJob("job", std::move(start));
  }

  if (job.useMtkDriver) {
    // The main window's one engine object runs the job: the parameter record
    // names the job's image copy and the window's callbacks.
    if (!job.mtkDriver) return finish(job, kFlashFailed);
    MTKFLASH_PARAMETER parameter = job.mtkParameter;
    parameter.image = job.image;
    job.mtkDriver->SetParameters(parameter);
    job.mtkDriver->RunFlash();
    return finish(job, job.mtkDriver->resultCode);
  }
  if (job.useSerialDriver) return finish(job, runSerialJob(job));

  AtapiDevice& d = *device;
  const auto image = imageOf(job);
  bool ok;
  if (image.empty()) {
    traceFlash(d, "refused", {{"reason", "the job has no image"}});
    ok = false;
  } else if (tableMissing) {
    // The image is still scrambled: flashing it would break the drive.
    traceFlash(d, "refused", {{"reason", "the job's image is scrambled and the job has no scramble table"}});
    ok = false;
  } else if (job.imageSize == kImage128kSize) {
    ok = Flash128k(job);
  } else if (specialDrive) {
    d.EjectTray();
    HiTimer timer;
    timer.Start(true);
    bool open = false;
    for (;;) {
      if (d.IsTrayOpen()) {
        open = true;
        break;
      }
      if (timer.ElapsedSeconds() > kTrayOpenSeconds) break;
      HiTimer pause;
      pause.WaitMilliseconds(kTrayPollPauseMilliseconds);
    }
    timer.Stop();
    traceFlash(d, "trayOpen", {{"result", open ? "open" : "timedOut"}});
    if (open) {
      ok = FlashSpecialDrive(job);
      d.LoadTray();
    } else {
      ok = false;  // the tray stays as it is
    }
  } else {
    ok = FlashGeneral(job);
  }
  if (ok) {
    runPostFlashSteps(d, job, image);
  } else {
    d.resultCode = kFlashFailed;
  }
  // The drive's key material has served (the verification was its last
  // use): it does not stay in the job's device.
  secureWipe(d.flashKey.data(), d.flashKey.size());
  secureWipe(d.flashChain.data(), d.flashChain.size());
  secureWipe(d.flashMac.data(), d.flashMac.size());
  return finish(job, d.resultCode);
}

}  // namespace zeffra
