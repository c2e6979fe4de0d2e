// The suspend query and the hold on sleep and shutdown (see win32_seams.h).
#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zeffra::backends::win32 {
namespace {

constexpr wchar_t kWindowClass[] = L"ZeffraPowerEvents";
constexpr LRESULT kDenySuspend = 0x424D5144;  // BROADCAST_QUERY_DENY
constexpr WPARAM kQuerySuspend = 0x0000;      // PBT_APMQUERYSUSPEND
constexpr wchar_t kReason[] = L"Drive firmware is being updated";

template <typename T>
T entry(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  return m ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

LRESULT CALLBACK powerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* power = reinterpret_cast<Win32Power*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (power) {
    if (message == WM_POWERBROADCAST && wParam == kQuerySuspend) return power->denySuspend() ? kDenySuspend : TRUE;
    // While an update runs the session does not end: FALSE refuses it.
    if (message == WM_QUERYENDSESSION) return power->holding() ? FALSE : TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

ATOM registerClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = powerWindowProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kWindowClass;
    return RegisterClassExW(&c);
  }();
  return atom;
}

}  // namespace

Win32Power::~Win32Power() {
  holdSleep(false);
  destroyWindow();
  if (powerRequest_) CloseHandle(powerRequest_);
}

void Win32Power::makeWindow() {
  std::lock_guard lock(mutex_);
  if (window_ || !registerClass()) return;
  // A top-level window that is never shown: broadcasts reach it, the task
  // bar and the screen never see it.
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Zeffra power events", WS_POPUP, 0, 0, 0, 0, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return;
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  window_ = w;
  windowThread_ = std::this_thread::get_id();
}

// A window can only be destroyed by its own thread; elsewhere it is left to
// the end of the process, no longer answering for this object.
void Win32Power::destroyWindow() {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  HWND w = static_cast<HWND>(window_);
  SetWindowLongPtrW(w, GWLP_USERDATA, 0);
  if (windowThread_ == std::this_thread::get_id()) DestroyWindow(w);
  window_ = nullptr;
}

void Win32Power::setSuspendQueryHandler(SuspendQuery handler) {
  const bool install = static_cast<bool>(handler);
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  if (install) {
    makeWindow();
  } else if (!holding()) {
    destroyWindow();
  }
}

bool Win32Power::denySuspend() {
  SuspendQuery handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // The handler runs without the lock: it may show a window and pump
  // messages.
  return handler ? handler() : false;
}

bool Win32Power::holding() {
  std::lock_guard lock(mutex_);
  return held_;
}

// A power request keeps the system awake whichever thread asks for it and
// releases it; systems before Windows 7 lack it and are asked through the
// execution state of the calling thread. The calls of later systems are
// looked up, so the program still starts on older ones.
void Win32Power::holdSleep(bool hold) {
  std::lock_guard lock(mutex_);
  if (hold == held_) return;
  held_ = hold;
  using CreateFn = HANDLE(WINAPI*)(REASON_CONTEXT*);
  using RequestFn = BOOL(WINAPI*)(HANDLE, POWER_REQUEST_TYPE);
  const auto create = entry<CreateFn>(L"kernel32.dll", "PowerCreateRequest");
  const auto set = entry<RequestFn>(L"kernel32.dll", "PowerSetRequest");
  const auto clear = entry<RequestFn>(L"kernel32.dll", "PowerClearRequest");
  if (!powerRequest_ && hold && create && set && clear) {
    REASON_CONTEXT reason{};
    reason.Version = POWER_REQUEST_CONTEXT_VERSION;
    reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    reason.Reason.SimpleReasonString = const_cast<wchar_t*>(kReason);
    HANDLE r = create(&reason);
    if (r != INVALID_HANDLE_VALUE && r != nullptr) powerRequest_ = r;
  }
  if (powerRequest_ && set && clear) {
    (hold ? set : clear)(powerRequest_, PowerRequestSystemRequired);
  } else {
    SetThreadExecutionState(hold ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
  }
  // The reason the shutdown screen shows; only the window's own thread may
  // give it.
  using CreateReasonFn = BOOL(WINAPI*)(HWND, LPCWSTR);
  using DestroyReasonFn = BOOL(WINAPI*)(HWND);
  const auto createReason = entry<CreateReasonFn>(L"user32.dll", "ShutdownBlockReasonCreate");
  const auto destroyReason = entry<DestroyReasonFn>(L"user32.dll", "ShutdownBlockReasonDestroy");
  if (window_ && windowThread_ == std::this_thread::get_id() && createReason && destroyReason) {
    HWND w = static_cast<HWND>(window_);
    if (hold) {
      createReason(w, kReason);
    } else {
      destroyReason(w);
    }
  }
}

}  // namespace zeffra::backends::win32
