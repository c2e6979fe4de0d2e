// WNASPI32, loaded at run time when the machine has it. The caller's
// request blocks are ours; the library works on its own packed blocks, into
// which each request is copied. A packet command that the library leaves
// pending is handed a private event; a watcher thread waits for it, copies
// the finished request back into the caller's block and then signals the
// caller's event, so a caller woken by its event always reads the answer.
#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>

namespace zeffra::backends::win32 {
using namespace platform;
namespace {

#pragma pack(push, 1)
struct NativeHeader {
  BYTE cmd;
  BYTE status;
  BYTE haId;
  BYTE flags;
  DWORD reserved;
};
struct NativeHaInquiry {
  NativeHeader h;
  BYTE count;
  BYTE scsiId;
  BYTE managerId[16];
  BYTE identifier[16];
  BYTE unique[16];
  WORD reserved;
};
struct NativeGetDevType {
  NativeHeader h;
  BYTE target;
  BYTE lun;
  BYTE deviceType;
  BYTE reserved;
};
struct NativeExec {
  NativeHeader h;
  BYTE target;
  BYTE lun;
  WORD reserved1;
  DWORD bufLen;
  BYTE* bufPointer;
  BYTE senseLen;
  BYTE cdbLen;
  BYTE haStat;
  BYTE targStat;
  void* postProc;
  void* reserved2;
  BYTE reserved3[16];
  BYTE cdb[16];
  BYTE senseArea[kAspiSenseLen + 2];
};
struct NativeAbort {
  NativeHeader h;
  void* toAbort;
};
#pragma pack(pop)

using SupportInfoFn = DWORD(__cdecl*)();
using SendCommandFn = DWORD(__cdecl*)(void*);

void copyBack(const NativeExec& n, SrbExecScsiCmd& srb) {
  srb.SRB_HaStat = n.haStat;
  srb.SRB_TargStat = n.targStat;
  std::copy(std::begin(n.senseArea), std::end(n.senseArea), srb.SenseArea.begin());
  // The status last: a caller that polls it finds the rest in place.
  srb.SRB_Status = n.h.status;
}

HANDLE asHandle(AspiEvent e) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(e)); }

}  // namespace

struct Win32Aspi::Pending {
  NativeExec native{};
  HANDLE done = nullptr;  // the library's event
  AspiEvent notify = kNoEvent;
  std::thread watcher;
};

Win32Aspi::Win32Aspi() : cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Win32Aspi::~Win32Aspi() {
  {
    std::lock_guard lock(mutex_);
    loads_ = std::min(loads_, 1);
  }
  unload();
  std::lock_guard lock(mutex_);
  for (AspiEvent e : events_) CloseHandle(asHandle(e));
  if (cancel_) CloseHandle(cancel_);
}

AspiLayer::LoadResult Win32Aspi::load() {
  std::lock_guard lock(mutex_);
  if (loads_ > 0) {
    ++loads_;
    return LoadResult::Loaded;
  }
  HMODULE m = LoadLibraryW(L"WNASPI32.DLL");
  if (!m) return LoadResult::LibraryMissing;
  void* info = reinterpret_cast<void*>(GetProcAddress(m, "GetASPI32SupportInfo"));
  if (!info) {
    FreeLibrary(m);
    return LoadResult::SupportInfoMissing;
  }
  void* send = reinterpret_cast<void*>(GetProcAddress(m, "SendASPI32Command"));
  if (!send) {
    FreeLibrary(m);
    return LoadResult::SendCommandMissing;
  }
  module_ = m;
  supportInfo_ = info;
  sendCommand_ = send;
  loads_ = 1;
  ResetEvent(cancel_);
  return LoadResult::Loaded;
}

void Win32Aspi::dropPending() {
  // Called without the lock: the watchers take it to copy back.
  SetEvent(cancel_);
  std::map<SrbExecScsiCmd*, std::unique_ptr<Pending>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
  }
  for (auto& [srb, p] : dropped) {
    if (p->watcher.joinable()) p->watcher.join();
    CloseHandle(p->done);
  }
}

void Win32Aspi::unload() {
  {
    std::lock_guard lock(mutex_);
    if (loads_ == 0) return;
    if (--loads_ > 0) return;
  }
  dropPending();
  std::lock_guard lock(mutex_);
  FreeLibrary(static_cast<HMODULE>(module_));
  module_ = supportInfo_ = sendCommand_ = nullptr;
}

std::uint32_t Win32Aspi::getSupportInfo() {
  SupportInfoFn info = nullptr;
  {
    std::lock_guard lock(mutex_);
    info = reinterpret_cast<SupportInfoFn>(supportInfo_);
  }
  if (!info) return std::uint32_t{kSsNoAspi} << 8;
  return info();
}

std::uint32_t Win32Aspi::sendCommand(SrbHeader& srb) {
  SendCommandFn send = nullptr;
  {
    std::lock_guard lock(mutex_);
    send = reinterpret_cast<SendCommandFn>(sendCommand_);
  }
  if (!send) {
    srb.SRB_Status = kSsNoAspi;
    return kSsNoAspi;
  }
  switch (srb.SRB_Cmd) {
    case kScHaInquiry: {
      auto& s = static_cast<SrbHaInquiry&>(srb);
      NativeHaInquiry n{};
      n.h = {s.SRB_Cmd, 0, s.SRB_HaId, s.SRB_Flags, 0};
      send(&n);
      s.HA_Count = n.count;
      s.HA_SCSI_ID = n.scsiId;
      std::memcpy(s.HA_ManagerId.data(), n.managerId, 16);
      std::memcpy(s.HA_Identifier.data(), n.identifier, 16);
      std::memcpy(s.HA_Unique.data(), n.unique, 16);
      s.SRB_Status = n.h.status;
      return n.h.status;
    }
    case kScGetDevType: {
      auto& s = static_cast<SrbGDevBlock&>(srb);
      NativeGetDevType n{};
      n.h = {s.SRB_Cmd, 0, s.SRB_HaId, s.SRB_Flags, 0};
      n.target = s.SRB_Target;
      n.lun = s.SRB_Lun;
      send(&n);
      s.SRB_DeviceType = n.deviceType;
      s.SRB_Status = n.h.status;
      return n.h.status;
    }
    case kScExecScsiCmd: return execute(static_cast<SrbExecScsiCmd&>(srb));
    case kScAbortSrb: return abort(static_cast<SrbAbort&>(srb));
    default: srb.SRB_Status = kSsInvalidSrb; return kSsInvalidSrb;
  }
}

std::uint32_t Win32Aspi::execute(SrbExecScsiCmd& srb) {
  if (srb.SRB_CDBLen > srb.CDBByte.size() || srb.SRB_SenseLen > srb.SenseArea.size() ||
      (srb.SRB_BufLen && !srb.SRB_BufPointer)) {
    srb.SRB_Status = kSsInvalidSrb;
    return kSsInvalidSrb;
  }
  auto p = std::make_unique<Pending>();
  p->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!p->done) {
    srb.SRB_Status = kSsErr;
    return kSsErr;
  }
  auto& n = p->native;
  // The library always signals the private event; the caller's own is
  // signalled after the copy back.
  n.h = {srb.SRB_Cmd, 0, srb.SRB_HaId, static_cast<BYTE>(srb.SRB_Flags | kSrbEventNotify), 0};
  n.target = srb.SRB_Target;
  n.lun = srb.SRB_Lun;
  n.bufLen = srb.SRB_BufLen;
  n.bufPointer = srb.SRB_BufPointer;
  n.senseLen = srb.SRB_SenseLen;
  n.cdbLen = srb.SRB_CDBLen;
  n.postProc = p->done;
  std::copy(srb.CDBByte.begin(), srb.CDBByte.end(), n.cdb);
  p->notify = (srb.SRB_Flags & kSrbEventNotify) ? srb.SRB_PostProc : kNoEvent;

  std::unique_lock lock(mutex_);
  if (pending_.count(&srb)) {
    // The block is in use by a request that has not finished.
    CloseHandle(p->done);
    srb.SRB_Status = kSsInvalidSrb;
    return kSsInvalidSrb;
  }
  srb.SRB_Status = kSsPending;
  const DWORD status = reinterpret_cast<SendCommandFn>(sendCommand_)(&n);
  if (status != kSsPending || n.h.status != kSsPending) {
    copyBack(n, srb);
    CloseHandle(p->done);
    if (p->notify != kNoEvent) SetEvent(asHandle(p->notify));
    return srb.SRB_Status;
  }
  Pending* watched = p.get();
  HANDLE cancel = cancel_;
  watched->watcher = std::thread([this, watched, cancel, &srb] {
    HANDLE waits[2] = {watched->done, cancel};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) return;  // dropped at the unload: never written
    std::lock_guard guard(mutex_);
    auto it = pending_.find(&srb);
    if (it == pending_.end() || it->second.get() != watched) return;
    copyBack(watched->native, srb);
    if (watched->notify != kNoEvent) SetEvent(asHandle(watched->notify));
    // The watcher cannot join itself: the finished entry is handed to a
    // short-lived thread of its own that does.
    std::thread([entry = std::move(it->second)]() mutable {
      entry->watcher.join();
      CloseHandle(entry->done);
    }).detach();
    pending_.erase(it);
  });
  pending_.emplace(&srb, std::move(p));
  return kSsPending;
}

std::uint32_t Win32Aspi::abort(SrbAbort& srb) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(srb.SRB_ToAbort);
  if (it == pending_.end()) {
    srb.SRB_Status = kSsAbortFail;
    return kSsAbortFail;
  }
  NativeAbort n{};
  n.h = {kScAbortSrb, 0, srb.SRB_HaId, 0, 0};
  n.toAbort = &it->second->native;
  reinterpret_cast<SendCommandFn>(sendCommand_)(&n);
  srb.SRB_Status = n.h.status;
  return n.h.status;
}

AspiEvent Win32Aspi::createEvent() {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!e) return kNoEvent;
  const auto id = static_cast<AspiEvent>(reinterpret_cast<std::uintptr_t>(e));
  std::lock_guard lock(mutex_);
  events_.insert(id);
  return id;
}

bool Win32Aspi::knownEvent(AspiEvent event) {
  std::lock_guard lock(mutex_);
  return events_.count(event) != 0;
}

bool Win32Aspi::waitForEvent(AspiEvent event, std::uint32_t milliseconds) {
  if (!knownEvent(event)) return false;
  return WaitForSingleObject(asHandle(event), milliseconds) == WAIT_OBJECT_0;
}

void Win32Aspi::closeEvent(AspiEvent event) {
  std::lock_guard lock(mutex_);
  if (events_.erase(event)) CloseHandle(asHandle(event));
}

}  // namespace zeffra::backends::win32
