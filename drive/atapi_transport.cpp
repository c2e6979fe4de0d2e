// AtapiDevice: construction, the two transports, the outcome of a command,
// the sense tests and the wait until the drive is ready.
#include "drive/atapi_device.h"

#include "drive/drive_messages.h"
#include "platform/platform.h"
#include "platform/pump.h"
#include "platform/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace zeffra {
namespace {

// Requests (blocks and their data buffers) the ASPI layer may still write
// after their owner is gone: kept for the life of the process rather than
// freed under the layer's hands.
std::mutex gGraveyardMutex;
std::vector<std::unique_ptr<AtapiDevice::AspiRequest>> gGraveyard;

std::mutex gMessageMutex;
DriveMessageBox gMessageBox;

constexpr int kUnitAttentionLimit = 64;

// A deadline on the machine's plain clock. It stands beside the HiTimer of
// each time limit: on a machine without a high-resolution counter the
// timer reads 0 for ever, and the limit would never be reached.
class Deadline {
 public:
  explicit Deadline(double seconds)
      : end_(platform::clock().now() +
             std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1e9))) {}
  bool passed() const { return platform::clock().now() >= end_; }

 private:
  std::chrono::nanoseconds end_;
};


std::uint8_t* allocateBuffer() { return new (std::nothrow) std::uint8_t[kTransferBufferSize](); }

// A request block with its own data buffer; null when there is no memory.
std::unique_ptr<AtapiDevice::AspiRequest> newAspiRequest() {
  std::unique_ptr<AtapiDevice::AspiRequest> r(new (std::nothrow) AtapiDevice::AspiRequest{});
  if (r) r->data.reset(allocateBuffer());
  if (r && !r->data) r.reset();
  return r;
}

}  // namespace

void setDriveMessageBox(DriveMessageBox box) {
  std::lock_guard lock(gMessageMutex);
  gMessageBox = std::move(box);
}

void showDriveMessage(const std::string& text, const std::string& caption, unsigned flags) {
  DriveMessageBox box;
  {
    std::lock_guard lock(gMessageMutex);
    box = gMessageBox;
  }
  if (box) {
    box(text, caption, flags);
  } else {
    platform::trace::write({{"type", "message"}, {"caption", caption}, {"text", text}, {"flags", flags}});
  }
}

// ---------------------------------------------------------------- lifetime

AtapiDevice::AtapiDevice() {
  initialise();
  ScanDrives();
}

AtapiDevice::AtapiDevice(int mode) {
  initialise();
  if (mode == 1) extendedRevisionMode = true;
  ScanDrives();
}

void AtapiDevice::initialise() {
  isWow64 = osInfo.IsWow64();
  noDataWorkaround = isWow64;
  currentAdapter = currentTarget = currentLun = currentPathId = -1;
  currentIndex = kNoDriveSelected;
  aspiLoaded = false;
  timeoutSeconds = kDefaultTimeoutSeconds;
  deviceHandle = platform::kInvalidDeviceHandle;
  lastOpenError = 0;
  clearCurrentIdentification();
  std::memset(drives, 0, sizeof drives);
  count = 0;
  readBuffer.reset(allocateBuffer());
  writeBuffer.reset(allocateBuffer());
  aspiRequest.reset();
  outcome = CommandOutcome{};
  resultCode = 0;
  if (!osInfo.IsNT()) {
    useAspi = true;
    aspiRequest = newAspiRequest();
    LoadAspi();
  } else {
    useAspi = false;
  }
  extendedRevisionMode = false;
  skipProfile = false;
  zeroProfile = false;
}

AtapiDevice::~AtapiDevice() {
  readBuffer.reset();
  writeBuffer.reset();
  UnloadAspi();
  if (deviceHandle != platform::kInvalidDeviceHandle) platform::scsi().close(deviceHandle);
  deviceHandle = platform::kInvalidDeviceHandle;
  currentAdapter = currentTarget = currentLun = currentPathId = -1;
}

// ---------------------------------------------------------------- ASPI layer

bool AtapiDevice::LoadAspi() {
  auto& aspi = platform::aspi();
  switch (aspi.load()) {
    case platform::AspiLayer::LoadResult::LibraryMissing:
      showDriveMessage("LoadLibrary:\nWNASPI32.DLL not found.", "Error FS 002", kDriveMessageIconError);
      return false;
    case platform::AspiLayer::LoadResult::SupportInfoMissing:
      showDriveMessage("GetProcAddress:\nGetASPI32SupportInfo not fount.", "Error FS 003", kDriveMessageIconError);
      return false;
    case platform::AspiLayer::LoadResult::SendCommandMissing:
      showDriveMessage("GetProcAddress:\npfnSendASPI32Command not found.", "Error FS 004", kDriveMessageIconError);
      return false;
    case platform::AspiLayer::LoadResult::Loaded:
      break;
  }
  aspiLoaded = true;
  const std::uint8_t status = static_cast<std::uint8_t>(aspi.getSupportInfo() >> 8);
  if (status == platform::kSsComp) return true;
  aspi.unload();
  aspiLoaded = false;
  const char* text = "Error initializing ASPI.";
  if (status == platform::kSsOldManager) text = "Old ASPI manager.";
  if (status == platform::kSsIllegalMode) text = "ASPI for Windows does not support real mode.";
  if (status == platform::kSsNoAspi) text = "Could not find the ASPI manager.";
  showDriveMessage(text, "GetASPISupportInfo:", kDriveMessageIconError);
  return false;
}

void AtapiDevice::UnloadAspi() {
  if (aspiLoaded) platform::aspi().unload();
  aspiLoaded = false;
  // Requests abandoned still pending: the layer has dropped them if this
  // was its last user; otherwise it may still write them.
  for (auto& a : abandoned_) {
    if (platform::installed()) platform::aspi().closeEvent(a.event);
    std::lock_guard lock(gGraveyardMutex);
    gGraveyard.push_back(std::move(a.request));
  }
  abandoned_.clear();
}

// ---------------------------------------------------------------- commands

void AtapiDevice::SetTimeout(std::uint32_t seconds) { timeoutSeconds = seconds; }

bool AtapiDevice::SenseIs(std::uint8_t senseKey, std::uint8_t asc) const {
  return outcome.senseKey == senseKey && outcome.asc == asc;
}

bool AtapiDevice::SenseKeyIs(std::uint8_t senseKey) const { return outcome.senseKey == senseKey; }

bool AtapiDevice::ExecuteCommand(const Cdb& cdb, TransferDirection direction, std::uint32_t length) {
  // A count past the buffers would let the drive write beyond them.
  if (length > kTransferBufferSize) return false;
  // No earlier answer may pass for this one's.
  if (direction == TransferDirection::In && readBuffer) std::memset(readBuffer.get(), 0, length);
  if (!useAspi && osInfo.IsNT()) return executeSpti(cdb, direction, length);
  return executeAspi(cdb, direction, length);
}

bool AtapiDevice::executeSpti(const Cdb& cdb, TransferDirection direction, std::uint32_t length) {
  if (deviceHandle == platform::kInvalidDeviceHandle) return false;
  sptiBlock = platform::PassThroughBlock{};
  auto& r = sptiBlock.sptd;
  r.Length = platform::kPassThroughDirectLength;
  r.CdbLength = 12;
  r.SenseInfoLength = 18;
  r.SenseInfoOffset = platform::kPassThroughSenseOffset;
  r.PathId = static_cast<std::uint8_t>(currentAdapter);
  r.TargetId = static_cast<std::uint8_t>(currentTarget);
  r.Lun = 0;
  r.DataIn = static_cast<std::uint8_t>(direction);
  r.DataTransferLength = direction == TransferDirection::None ? 0 : length;
  r.TimeOutValue = timeoutSeconds;
  std::copy(cdb.begin(), cdb.end(), r.Cdb.begin());
  if (direction == TransferDirection::In) r.DataBuffer = readBuffer.get();
  if (direction == TransferDirection::Out) r.DataBuffer = writeBuffer.get();
  if (length == 0 || direction == TransferDirection::None) {
    r.DataBuffer = nullptr;
    if (isWow64 && noDataWorkaround && readBuffer) {
      // No-data commands do not take effect on this system: send them as
      // 16-byte transfers; data out stays data out (16 zero bytes).
      std::memset(readBuffer.get(), 0, 16);
      r.DataBuffer = readBuffer.get();
      r.DataTransferLength = 16;
      if (direction == TransferDirection::None) r.DataIn = platform::kScsiDataIn;
    }
  }
  const auto sentDirection = static_cast<TransferDirection>(r.DataIn);
  const auto sentLength = r.DataTransferLength;

  commandTimer.Start(true);
  std::uint32_t error = 0;
  const bool called = platform::scsi().passThrough(deviceHandle, sptiBlock, error);
  commandTimer.Stop();

  outcome.lastCdb = cdb;
  outcome.elapsedSeconds = commandTimer.TotalSeconds();
  outcome.timedOut = false;
  // The bytes moved; a count past what was sent out for is not believed.
  outcome.bytesTransferred = std::min(r.DataTransferLength, sentLength);
  outcome.senseKey = sptiBlock.sense[2] & 0x0F;
  outcome.asc = sptiBlock.sense[12];
  outcome.ascq = sptiBlock.sense[13];
  bool good = false;
  if (called && r.ScsiStatus == platform::kScsiStatusGood) {
    outcome.status = 1;
    good = true;
  } else {
    lastIoError = called ? 0 : error;
    if (lastIoError == platform::kErrorSemTimeout) outcome.timedOut = true;
    outcome.bytesTransferred = 0;
    outcome.status = r.ScsiStatus == platform::kScsiStatusCheckCondition ? 2 : 0;
  }
  traceCommand("spti", sentDirection, sentLength);
  return good;
}

bool AtapiDevice::executeAspi(const Cdb& cdb, TransferDirection direction, std::uint32_t length) {
  if (currentAdapter == -1 || currentTarget == -1) return false;
  // Without the layer's entry points there is nothing to call.
  if (!aspiLoaded) return false;
  if (!aspiRequest) aspiRequest = newAspiRequest();
  if (!aspiRequest) return false;
  auto& aspi = platform::aspi();
  AspiRequest& request = *aspiRequest;
  auto& srb = request.srb;
  srb = platform::SrbExecScsiCmd{};
  srb.SRB_Cmd = platform::kScExecScsiCmd;
  srb.SRB_HaId = static_cast<std::uint8_t>(currentAdapter);
  srb.SRB_Target = static_cast<std::uint8_t>(currentTarget);
  srb.SRB_Lun = static_cast<std::uint8_t>(currentLun);
  srb.SRB_Flags = direction == TransferDirection::In    ? platform::kSrbDirIn
                  : direction == TransferDirection::Out ? platform::kSrbDirOut
                                                        : 0;
  srb.SRB_BufLen = length;
  // The layer works on the request's own buffer: data out is copied in now,
  // data in is cleared so that nothing of an earlier answer counts.
  if (length != 0 && direction == TransferDirection::In) {
    std::memset(request.data.get(), 0, length);
    srb.SRB_BufPointer = request.data.get();
  }
  if (length != 0 && direction == TransferDirection::Out) {
    if (!writeBuffer) return false;
    std::memcpy(request.data.get(), writeBuffer.get(), length);
    srb.SRB_BufPointer = request.data.get();
  }
  srb.SRB_SenseLen = platform::kAspiSenseLen;
  srb.SRB_CDBLen = 12;
  std::copy(cdb.begin(), cdb.end(), srb.CDBByte.begin());

  const auto status = [&srb] { return static_cast<volatile const std::uint8_t&>(srb.SRB_Status); };
  commandTimer.Start(true);
  const platform::AspiEvent event = aspi.createEvent();
  if (event != platform::kNoEvent) {
    srb.SRB_Flags |= platform::kSrbEventNotify;
    srb.SRB_PostProc = event;
    aspi.sendCommand(srb);
    if (status() == platform::kSsPending) {
      const std::uint64_t ms = std::uint64_t{timeoutSeconds} * 1000;
      aspi.waitForEvent(event, static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFEu)));
    }
  } else {
    aspi.sendCommand(srb);
    // Polled completion, bounded by the timeout.
    const Deadline deadline(timeoutSeconds);
    auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(1));
    while (status() == platform::kSsPending && commandTimer.ElapsedSeconds() <= timeoutSeconds && !deadline.passed()) {
      platform::clock().sleepFor(slice);
      slice = std::min<std::chrono::nanoseconds>(slice * 2, std::chrono::milliseconds(100));
    }
  }
  commandTimer.Stop();

  outcome.lastCdb = cdb;
  outcome.elapsedSeconds = commandTimer.TotalSeconds();
  outcome.timedOut = timeoutSeconds < outcome.elapsedSeconds;
  outcome.senseKey = srb.SenseArea[2] & 0x0F;
  outcome.asc = srb.SenseArea[12];
  outcome.ascq = srb.SenseArea[13];
  bool abandoned = false;
  if (status() == platform::kSsPending) {
    // Still running after the whole timeout: it timed out, whatever the
    // clock's rounding says, and its block now belongs to the layer.
    outcome.timedOut = true;
    abandoned = abandonAspiRequest(event);
  } else if (event != platform::kNoEvent) {
    aspi.closeEvent(event);
  }
  bool good = false;
  if (!abandoned && srb.SRB_Status == platform::kSsComp && outcome.senseKey == 0 && !outcome.timedOut) {
    // Completed in time: the answer moves to readBuffer. ASPI reports no
    // residual; what the drive did not send reads as the zeros put there.
    if (direction == TransferDirection::In && length != 0 && readBuffer) {
      std::memcpy(readBuffer.get(), request.data.get(), length);
    }
    outcome.bytesTransferred = length;
    outcome.status = 1;
    good = true;
  } else {
    outcome.bytesTransferred = 0;
    outcome.status = (outcome.senseKey == 0 || outcome.timedOut) ? 0 : 2;
  }
  traceCommand("aspi", direction, length);
  return good;
}

bool AtapiDevice::abandonAspiRequest(platform::AspiEvent event) {
  auto& aspi = platform::aspi();
  auto& srb = aspiRequest->srb;
  platform::SrbAbort abort;
  abort.SRB_Cmd = platform::kScAbortSrb;
  abort.SRB_HaId = srb.SRB_HaId;
  abort.SRB_ToAbort = &srb;
  aspi.sendCommand(abort);
  if (static_cast<volatile const std::uint8_t&>(srb.SRB_Status) != platform::kSsPending) {
    // The layer let go of it: the request can be used again.
    if (event != platform::kNoEvent) aspi.closeEvent(event);
    return false;
  }
  // The layer may still complete it: the request (block, buffer and event)
  // stays untouched until the layer is unloaded, and the next command gets
  // a new one.
  abandoned_.push_back({std::move(aspiRequest), event});
  aspiRequest = newAspiRequest();
  return true;
}

void AtapiDevice::traceCommand(const char* transport, TransferDirection direction, std::uint32_t length) {
  if (!platform::trace::enabled()) return;
  static const char* const kDirections[] = {"out", "in", "none"};
  char sense[16];
  std::snprintf(sense, sizeof sense, "%02X/%02X/%02X", outcome.senseKey, outcome.asc, outcome.ascq);
  nlohmann::json line = {{"type", "scsi"},
                         {"transport", transport},
                         {"drive", currentIndex},
                         {"cdb", platform::trace::hexBytes(outcome.lastCdb)},
                         {"direction", kDirections[static_cast<int>(direction) % 3]},
                         {"length", length},
                         {"status", outcome.status},
                         {"sense", sense},
                         {"bytes", outcome.bytesTransferred},
                         {"seconds", outcome.elapsedSeconds}};
  if (outcome.timedOut) line["timedOut"] = true;
  if (outcome.status == 0 && lastIoError && transport[0] == 's') line["error"] = lastIoError;
  platform::trace::write(line);
}

// ---------------------------------------------------------------- waiting

bool AtapiDevice::WaitReady(std::int32_t seconds) {
  if (seconds > 0) waitTimer.Start(true);
  const Deadline deadline(seconds > 0 ? seconds : 0);
  bool timedOut = false;
  for (;;) {
    platform::processMessages();
    TestUnitReady();
    const bool busy = SenseIs(0x02, 0x04) || SenseKeyIs(0x06) || outcome.status == 0;
    if (!busy) break;
    if (seconds <= 0 || (waitTimer.ElapsedSeconds() < seconds && !deadline.passed())) {
      HiTimer pause;
      pause.WaitMilliseconds(300);
      continue;
    }
    timedOut = true;
    break;
  }
  TestUnitReady();
  if (seconds > 0) waitTimer.Stop();
  return !timedOut;
}

void AtapiDevice::ClearUnitAttention() {
  // A drive reports each unit attention once; the bound keeps a drive that
  // never stops (or a command that never reaches it) from holding us here.
  for (int i = 0; i < kUnitAttentionLimit; ++i) {
    if (TestUnitReady() || !SenseKeyIs(0x06)) return;
  }
}

}  // namespace zeffra
