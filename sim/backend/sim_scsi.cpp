/*
 * Simulates two routes to the machine's CD-ROM drives. SimScsi hands out numbered handles for
 * drive letters, each remembering the drive's index and generation, and runs pass-through requests
 * at once, showing delays and timeouts by sleeping on the machine's clock. SimAspi counts loads,
 * answers host-adapter and device queries, and runs SCSI commands; late answers wait in pending_
 * with a due time. completeDue, called at the start of most layer calls and after waits, finishes
 * the requests that are due and signals their events. Both classes guard their own tables with
 * mutex_, but a drive runs its command with no lock held.
 */
#include "sim/backend/sim_scsi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace zeffra::sim {
using namespace platform;
namespace {

using std::chrono::nanoseconds;

constexpr std::uint32_t kMaximumTransfer = platform::kPassThroughMaxTransfer;
constexpr std::uint8_t kHastatSelectionTimeout = 0x11;

// Non-finite values and values above 1e9 s become the maximum. This keeps the product in range:
// 1e9 s is 1e18 ns, below the int64 limit of about 9.2e18.
nanoseconds secondsOf(double s) {
  if (!std::isfinite(s) || s > 1e9) return nanoseconds::max();
  return nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// Upper-cases the first letter of what driveOfRoot returns, so "d:\\" can match a drive lettered
// "D:".
std::string upperDrive(const std::string& root) {
  std::string d = driveOfRoot(root);
  if (!d.empty()) d[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
  return d;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Whether the pass-through path drops a command without data.
bool lostOnTheWay(sim::NoDataLoss loss, const std::array<std::uint8_t, 16>& cdb) {
  switch (loss) {
    case sim::NoDataLoss::None: return false;
    case sim::NoDataLoss::All: return true;
    // Only a command with byte 0 equal to 0x1E and bit 0x02 set in byte 4 gets through; every
    // other no-data command is dropped.
    case sim::NoDataLoss::AllButPersistentPrevent: return !(cdb[0] == 0x1E && (cdb[4] & 0x02));
  }
  // Reached only for a value outside the enum.
  return false;
}

// p[3] is widened to 32 bits before its shift, so bit 31 is never shifted into the sign of an int.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// ---------------------------------------------------------------- pass-through

sim::SimDrive* SimScsi::driveOfLetter(const std::string& root, std::size_t* index) {
  // Finds the first present drive whose letter matches. index is optional and gets the drive's
  // position in m_.drives.
  const std::string letter = upperDrive(root);
  for (std::size_t i = 0; i < m_.drives.size(); ++i) {
    auto& d = *m_.drives[i];
    if (!d.attachment().letter.empty() && d.attachment().letter == letter && d.present()) {
      if (index) *index = i;
      return &d;
    }
  }
  return nullptr;
}

std::optional<std::vector<std::string>> SimScsi::driveRoots() {
  // C: is always listed as the fixed disk. The list is sorted by string, so roots come in letter
  // order.
  std::vector<std::string> roots{"C:\\"};
  for (auto& d : m_.drives) {
    if (!d->attachment().letter.empty() && d->present()) roots.push_back(d->attachment().letter + "\\");
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

DriveType SimScsi::driveType(const std::string& root) {
  // C: is fixed, a present lettered drive is a CD-ROM, and anything else has no root directory.
  if (upperDrive(root) == "C:") return DriveType::Fixed;
  return driveOfLetter(root) ? DriveType::CdRom : DriveType::NoRootDir;
}

OpenResult SimScsi::open(const std::string& root) {
  std::size_t index = 0;
  auto* drive = driveOfLetter(root, &index);
  if (!drive) return {kInvalidDeviceHandle, kErrorFileNotFound};
  // A drive's configured openError is passed through unchanged.
  if (drive->attachment().openError) return {kInvalidDeviceHandle, drive->attachment().openError};
  std::lock_guard lock(mutex_);
  // Handles come from a counter and are not reused by this object.
  const DeviceHandle h = next_++;
  // The generation is kept so that driveOf can tell whether the drive left the machine after this
  // open.
  handles_[h] = {index, drive->generation()};
  return {h, 0};
}

void SimScsi::close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

sim::SimDrive* SimScsi::driveOf(DeviceHandle handle, std::uint32_t& error) {
  Open open;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
      error = kErrorInvalidHandle;
      return nullptr;
    }
    open = it->second;
  }
  auto& drive = *m_.drives[open.drive];
  // A drive that left the machine since the handle was opened is gone for
  // this handle, even once it is back.
  if (!drive.present() || drive.generation() != open.generation) {
    error = kErrorDeviceNotConnected;
    return nullptr;
  }
  return &drive;
}

bool SimScsi::getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) {
  auto* drive = driveOf(handle, error);
  if (!drive) return false;
  const auto& a = drive->attachment();
  // Three modes: failure, a default-constructed address reported as success, or the drive's
  // configured address.
  switch (a.addressQuery) {
    case sim::AddressQuery::Fails:
      error = kErrorInvalidFunction;
      return false;
    case sim::AddressQuery::ZeroLength:
      address = ScsiAddress{};
      return true;
    case sim::AddressQuery::Answers:
      address = ScsiAddress{8, a.address.port, a.address.path, a.address.target, a.address.lun};
      return true;
  }
  // Reached only for a value outside the enum.
  return false;
}

bool SimScsi::passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) {
  auto* drive = driveOf(handle, error);
  if (!drive) return false;
  auto& r = block.sptd;
  // What the port driver checks before it sends anything.
  if (!checkPassThroughRequest(block, error)) return false;
  // No data when the direction is unspecified or the length is zero.
  const bool noData = r.DataIn == kScsiDataUnspecified || r.DataTransferLength == 0;
  if (noData && lostOnTheWay(drive->attachment().noDataCommandsLost, r.Cdb)) {
    // Dropped on the way: it comes back good and the drive never sees it.
    r.ScsiStatus = kScsiStatusGood;
    r.DataTransferLength = 0;
    return true;
  }
  const auto direction = noData ? sim::DataDirection::None
                                : (r.DataIn == kScsiDataIn ? sim::DataDirection::In : sim::DataDirection::Out);
  // The span covers the caller's buffer, so data in lands there during execute.
  const std::span<std::uint8_t> data = noData ? std::span<std::uint8_t>() : std::span(r.DataBuffer, r.DataTransferLength);
  const auto response = drive->execute(std::span(r.Cdb.data(), r.CdbLength), direction, data);
  auto& clock = m_.clock();
  // The caller's timeout is in whole seconds.
  const auto timeout = std::chrono::seconds(r.TimeOutValue);
  switch (response.kind) {
    case sim::DriveResponse::Kind::TransportError:
      error = response.error;
      return false;
    case sim::DriveResponse::Kind::NoAnswer:
      // With no answer, the full timeout passes on the clock before the timeout error.
      clock.sleepFor(timeout);
      error = kErrorSemTimeout;
      return false;
    case sim::DriveResponse::Kind::Done:
      break;
  }
  if (response.delaySeconds > 0) {
    // With a 10 s timeout, a 12.5 s delay sleeps 10 s and fails, while a 3 s delay sleeps 3 s and
    // then reports the drive's status.
    if (secondsOf(response.delaySeconds) > timeout) {
      clock.sleepFor(timeout);
      error = kErrorSemTimeout;
      return false;
    }
    clock.sleepFor(secondsOf(response.delaySeconds));
  }
  r.ScsiStatus = response.status;
  r.DataTransferLength = response.transferred;
  // Sense is returned only for a check condition the caller asked sense for. The area is zeroed
  // first, then min(SenseInfoLength, sense size) bytes are copied.
  if (response.status == kScsiStatusCheckCondition && r.SenseInfoLength) {
    const auto sense = sim::senseBytes(response.sense);
    std::fill(block.sense.begin(), block.sense.end(), std::uint8_t{0});
    std::copy_n(sense.begin(), std::min<std::size_t>(r.SenseInfoLength, sense.size()), block.sense.begin());
  }
  return true;
}

bool SimScsi::queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                   std::uint32_t& error) {
  auto* drive = driveOf(handle, error);
  if (!drive) return false;
  if (!drive->attachment().storageQueryWorks) {
    error = kErrorInvalidFunction;
    return false;
  }
  // Property 0 (device descriptor), query type 0 (standard) only.
  if (le32(buffer.data()) != 0 || le32(buffer.data() + 4) != 0) {
    error = kErrorInvalidParameter;
    return false;
  }
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  // The version and size fields both carry the full buffer size.
  putLe32(buffer.data(), static_cast<std::uint32_t>(kStoragePropertyBufferSize));  // version
  putLe32(buffer.data() + 4, static_cast<std::uint32_t>(kStoragePropertyBufferSize));  // size
  buffer[8] = 0x05;   // CD/DVD device
  buffer[10] = 1;     // removable media
  putLe32(buffer.data() + kStorageBusTypeOffset, drive->attachment().busType);
  return true;
}

// ---------------------------------------------------------------- ASPI

AspiLayer::LoadResult SimAspi::load() {
  std::lock_guard lock(mutex_);
  const auto& s = m_.aspi;
  // Checked in order: library, support-info entry, send-command entry. Each successful load adds
  // one to the count.
  if (!s.library) return LoadResult::LibraryMissing;
  if (!s.supportInfoEntry) return LoadResult::SupportInfoMissing;
  if (!s.sendCommandEntry) return LoadResult::SendCommandMissing;
  ++loads_;
  return LoadResult::Loaded;
}

void SimAspi::unload() {
  std::lock_guard lock(mutex_);
  // When the last load is released, queued requests are forgotten. A command still running in a
  // drive then ends as aborted.
  if (loads_ > 0 && --loads_ == 0) pending_.clear();  // never written again
}

std::uint8_t SimAspi::hostAdapterCount() const {
  // A configured count wins. Otherwise the count is the highest drive adapter + 1, at least 1 and
  // at most 255: drives on adapters 0 and 2 give 3.
  if (m_.aspi.hostAdapters) return *m_.aspi.hostAdapters;
  int count = 1;
  for (const auto& d : m_.drives) {
    if (d->attachment().aspi) count = std::max(count, d->attachment().aspi->adapter + 1);
  }
  return static_cast<std::uint8_t>(std::min(count, 255));
}

sim::SimDrive* SimAspi::driveAt(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
  for (auto& d : m_.drives) {
    const auto& a = d->attachment().aspi;
    if (a && a->adapter == adapter && a->target == target && a->lun == lun && d->present()) return d.get();
  }
  return nullptr;
}

std::uint32_t SimAspi::getSupportInfo() {
  std::lock_guard lock(mutex_);
  // The status sits in bits 8–15 and the adapter count in the low byte. With nothing loaded the
  // count is 0.
  if (loads_ == 0) return std::uint32_t{kSsNoAspi} << 8;
  completeDue();
  return std::uint32_t{m_.aspi.supportStatus} << 8 | hostAdapterCount();
}

std::uint32_t SimAspi::sendCommand(SrbHeader& srb) {
  std::unique_lock lock(mutex_);
  if (loads_ == 0) {
    srb.SRB_Status = kSsNoAspi;
    return kSsNoAspi;
  }
  // Finishing due requests first lets a caller that polls the status see them complete.
  completeDue();
  switch (srb.SRB_Cmd) {
    case kScHaInquiry: {
      // The downcast trusts SRB_Cmd, so the caller must pass the block type that matches the
      // command.
      auto& ha = static_cast<SrbHaInquiry&>(srb);
      if (ha.SRB_HaId >= hostAdapterCount()) {
        ha.SRB_Status = kSsInvalidHa;
        return ha.SRB_Status;
      }
      ha.HA_Count = hostAdapterCount();
      ha.HA_SCSI_ID = 7;
      const char manager[] = "ASPI for WIN32";
      const char identifier[] = "SIM-IDE";
      // Copied without a terminator; the rest of each field keeps the caller's bytes.
      std::copy_n(manager, sizeof manager - 1, ha.HA_ManagerId.begin());
      std::copy_n(identifier, sizeof identifier - 1, ha.HA_Identifier.begin());
      ha.SRB_Status = kSsComp;
      return ha.SRB_Status;
    }
    case kScGetDevType: {
      auto& dev = static_cast<SrbGDevBlock&>(srb);
      if (dev.SRB_HaId >= hostAdapterCount()) {
        dev.SRB_Status = kSsInvalidHa;
      } else if (driveAt(dev.SRB_HaId, dev.SRB_Target, dev.SRB_Lun)) {
        dev.SRB_DeviceType = kDtypeCdrom;
        dev.SRB_Status = kSsComp;
      } else {
        dev.SRB_Status = kSsNoDevice;
      }
      return dev.SRB_Status;
    }
    case kScExecScsiCmd:
      // execute may release and retake the lock while the drive works.
      return execute(static_cast<SrbExecScsiCmd&>(srb), lock);
    case kScAbortSrb: {
      auto& abort = static_cast<SrbAbort&>(srb);
      // Matched by the request block's address.
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.srb == abort.SRB_ToAbort; });
      if (it == pending_.end()) {
        abort.SRB_Status = kSsAbortFail;
      } else {
        if (m_.aspi.abortWorks) {
          sim::DriveResponse aborted;
          aborted.kind = sim::DriveResponse::Kind::NoAnswer;
          // Completing as NoAnswer gives kSsAborted with a timeout adapter status. The empty data
          // means nothing is copied.
          complete(*it->srb, aborted, {});
          pending_.erase(it);
        }
        abort.SRB_Status = kSsComp;  // the layer took the request, whether or not it can stop it
      }
      return abort.SRB_Status;
    }
    default:
      srb.SRB_Status = kSsInvalidSrb;
      return srb.SRB_Status;
  }
}

std::uint8_t SimAspi::execute(SrbExecScsiCmd& srb, std::unique_lock<std::mutex>& lock) {
  if (srb.SRB_HaId >= hostAdapterCount()) {
    srb.SRB_Status = kSsInvalidHa;
    return srb.SRB_Status;
  }
  const bool in = srb.SRB_Flags & kSrbDirIn;
  const bool out = srb.SRB_Flags & kSrbDirOut;
  // Rejected: a CDB length of 0 or longer than the array, both directions at once, a length with
  // no buffer, or more than the pass-through maximum.
  if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > srb.CDBByte.size() || (in && out) ||
      ((in || out) && srb.SRB_BufLen && !srb.SRB_BufPointer) || srb.SRB_BufLen > kMaximumTransfer) {
    srb.SRB_Status = kSsInvalidSrb;
    return srb.SRB_Status;
  }
  auto* drive = driveAt(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  if (!drive) {
    srb.SRB_Status = kSsNoDevice;
    return srb.SRB_Status;
  }
  // A buffer given with no direction flag is ignored, and the command runs without data.
  const bool noData = (!in && !out) || srb.SRB_BufLen == 0;
  const auto direction = noData ? sim::DataDirection::None : (in ? sim::DataDirection::In : sim::DataDirection::Out);
  // Data out is taken when the command is sent; data in is kept aside and
  // moves into the caller's buffer when the request completes, which may be
  // long after this call.
  std::vector<std::uint8_t> data;
  // For data out the caller's bytes are copied now. For data in, the copy is empty and the resize
  // below makes BufLen zero bytes.
  if (!noData) data.assign(srb.SRB_BufPointer, srb.SRB_BufPointer + (in ? 0 : srb.SRB_BufLen));
  if (in && !noData) data.resize(srb.SRB_BufLen);
  srb.SRB_Status = kSsPending;
  // The drive works without the layer's lock: other drives go on meanwhile.
  lock.unlock();
  auto response = drive->execute(std::span(srb.CDBByte.data(), srb.SRB_CDBLen), direction, data);
  lock.lock();
  if (in && response.kind == sim::DriveResponse::Kind::Done) {
    // Only the bytes the drive reports are kept: with BufLen 2048 and 36 transferred, 36 bytes
    // reach the caller later. Any failure keeps none.
    data.resize(std::min<std::size_t>(response.transferred, data.size()));
  } else {
    data.clear();
  }
  // The lock was dropped, so loads_ is checked again.
  if (loads_ == 0) {  // unloaded meanwhile: nobody waits for this request any more
    srb.SRB_Status = kSsAborted;
    return kSsAborted;
  }
  // A request with no answer is never due, so only an abort or an unload ends it. A delayed one
  // becomes due at now + delay.
  const bool late = response.kind == sim::DriveResponse::Kind::NoAnswer || response.delaySeconds > 0;
  if (late) {
    const auto delay = response.kind == sim::DriveResponse::Kind::NoAnswer ? nanoseconds::max()
                                                                           : secondsOf(response.delaySeconds);
    const auto now = m_.clock().now();
    // Saturates at the maximum instead of overflowing when now + delay would pass it.
    const auto due = delay == nanoseconds::max() || now > nanoseconds::max() - delay ? nanoseconds::max() : now + delay;
    srb.SRB_Status = kSsPending;
    // The caller's block is held by pointer, so it must stay valid until the request completes or
    // the layer unloads.
    pending_.push_back({&srb, due, std::move(response), std::move(data)});
    return kSsPending;
  }
  complete(srb, response, data);
  return srb.SRB_Status;
}

void SimAspi::complete(SrbExecScsiCmd& srb, const sim::DriveResponse& response, const std::vector<std::uint8_t>& dataIn) {
  // The bytes the drive sent land now, in whatever the request block points at.
  if (!dataIn.empty() && srb.SRB_BufPointer) {
    std::copy_n(dataIn.begin(), std::min<std::size_t>(dataIn.size(), srb.SRB_BufLen), srb.SRB_BufPointer);
  }
  if (response.kind == sim::DriveResponse::Kind::TransportError) {
    srb.SRB_HaStat = kHastatSelectionTimeout;
    srb.SRB_Status = kSsErr;
  } else if (response.kind == sim::DriveResponse::Kind::NoAnswer) {
    srb.SRB_HaStat = kHastatTimeout;
    srb.SRB_Status = kSsAborted;
  } else if (response.status == kScsiStatusCheckCondition) {
    srb.SRB_TargStat = kStatusChkcond;
    const auto sense = sim::senseBytes(response.sense);
    const std::size_t n = std::min<std::size_t>({srb.SRB_SenseLen, srb.SenseArea.size(), sense.size()});
    std::copy_n(sense.begin(), n, srb.SenseArea.begin());
    srb.SRB_Status = kSsErr;
  } else {
    srb.SRB_TargStat = response.status;
    srb.SRB_Status = response.status == kScsiStatusGood ? kSsComp : kSsErr;
  }
  // The event is signalled only if notification was asked for and the event still exists; count
  // avoids creating an entry.
  if ((srb.SRB_Flags & kSrbEventNotify) && events_.count(srb.SRB_PostProc)) events_[srb.SRB_PostProc] = true;
}

void SimAspi::completeDue() {
  const auto now = m_.clock().now();
  // Finishes every request whose due time has passed, in the order they were queued.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due <= now) {
      complete(*it->srb, it->response, it->dataIn);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

AspiEvent SimAspi::createEvent() {
  std::lock_guard lock(mutex_);
  // Without event support the caller gets kNoEvent. New events start unsignalled.
  if (!m_.aspi.events) return kNoEvent;
  const AspiEvent e = nextEvent_++;
  events_[e] = false;
  return e;
}

bool SimAspi::waitForEvent(AspiEvent event, std::uint32_t milliseconds) {
  auto& clock = m_.clock();
  // Unknown events give false and signalled ones give true at once. Otherwise the wait shortens to
  // the first queued notify request on this event that falls due within it: a 1000 ms wait with a
  // request due in 300 ms sleeps 300 ms.
  nanoseconds sleep = std::chrono::milliseconds(milliseconds);
  {
    std::lock_guard lock(mutex_);
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    if (it->second) return true;
    const auto now = clock.now();
    for (const auto& p : pending_) {
      if ((p.srb->SRB_Flags & kSrbEventNotify) && p.srb->SRB_PostProc == event && p.due != nanoseconds::max() &&
          p.due - now <= sleep) {
        sleep = std::max(nanoseconds(0), p.due - now);
        break;
      }
    }
  }
  // The sleep happens without the lock. A signalled event stays signalled afterwards.
  clock.sleepFor(sleep);
  std::lock_guard lock(mutex_);
  completeDue();
  auto it = events_.find(event);
  return it != events_.end() && it->second;
}

void SimAspi::closeEvent(AspiEvent event) {
  std::lock_guard lock(mutex_);
  // Requests that complete later find no entry, so nothing is signalled.
  events_.erase(event);
}

std::size_t SimAspi::pendingRequests() {
  std::lock_guard lock(mutex_);
  // Counts requests still queued, including those that never answer.
  return pending_.size();
}

}  // namespace zeffra::sim
