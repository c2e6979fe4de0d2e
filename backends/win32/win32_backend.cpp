// The Windows backend's aggregate and its smaller seams: clock, system
// facts, registry, files, session, shell and the refused port access.
#include "backends/win32/win32_backend.h"

#include "backends/win32/win32_seams.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

namespace zeffra::backends {
namespace win32 {
using namespace platform;
namespace {

template <typename T>
T entryPoint(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (!m) return nullptr;
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// A directory query that answers in characters and asks again when the
// buffer was too small.
template <typename Query>
std::string directoryOf(Query query) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT n = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return utf8(buffer.data(), n);
    buffer.assign(n + 1, L'\0');
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- text

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* text, std::size_t length) {
  if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(const std::wstring& text) { return utf8(text.data(), text.size()); }

// ---------------------------------------------------------------- clock

Win32Clock::Win32Clock() {
  LARGE_INTEGER f{};
  if (QueryPerformanceFrequency(&f) && f.QuadPart > 0) frequency_ = f.QuadPart;
}

std::chrono::nanoseconds Win32Clock::now() {
  if (frequency_ > 0) {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    // Whole seconds and the rest apart, so the product cannot overflow.
    const std::int64_t seconds = c.QuadPart / frequency_;
    const std::int64_t rest = c.QuadPart % frequency_;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1'000'000'000 / frequency_);
  }
  return std::chrono::milliseconds(GetTickCount64());
}

// Sleep counts in milliseconds on a tick of about 15.6 ms; a timer of high
// resolution (Windows 10 and later) keeps the short slices of the waits on
// the user-interface thread short. Without one the sleep rounds up to the
// next millisecond, and a duration of zero gives up the rest of the slice.
void Win32Clock::sleepFor(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) {
    Sleep(0);
    return;
  }
  constexpr DWORD kHighResolution = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  thread_local struct Timer {
    HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
    ~Timer() {
      if (handle) CloseHandle(handle);
    }
  } timer;
  if (timer.handle) {
    LARGE_INTEGER due{};
    // Relative, in units of 100 ns, rounded up.
    due.QuadPart = -static_cast<LONGLONG>((duration.count() + 99) / 100);
    if (SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer.handle, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
  }
  auto ms = (duration.count() + 999'999) / 1'000'000;
  while (ms > 0) {
    const DWORD slice = static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1));
    Sleep(slice);
    ms -= slice;
  }
}

std::int64_t Win32Clock::counterFrequency() { return frequency_; }

std::int64_t Win32Clock::counterValue() {
  LARGE_INTEGER c{};
  if (frequency_ == 0 || !QueryPerformanceCounter(&c)) return 0;
  return c.QuadPart != 0 ? c.QuadPart : 1;
}

// ---------------------------------------------------------------- facts

// The version of the kernel itself: the version call of kernel32 reports
// 6.2 to a program without a compatibility section for later releases.
// RtlGetVersion answers truly; the version call is the fallback.
std::optional<VersionInfo> Win32Facts::version(bool extended) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  bool got = false;
  if (auto rtl = entryPoint<RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion")) got = rtl(&info) == 0;
  if (!got) {
    info = {};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    got = GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != 0;
#pragma GCC diagnostic pop
  }
  if (!got) return std::nullopt;
  VersionInfo v;
  v.platformId = info.dwPlatformId;
  v.majorVersion = info.dwMajorVersion;
  v.minorVersion = info.dwMinorVersion;
  v.buildNumber = info.dwBuildNumber;
  const std::size_t csdLength = wcsnlen(info.szCSDVersion, sizeof info.szCSDVersion / sizeof(wchar_t));
  v.csdVersion = utf8(info.szCSDVersion, csdLength);
  if (v.csdVersion.size() > 127) v.csdVersion.resize(127);
  if (extended) {
    v.servicePackMajor = info.wServicePackMajor;
    v.servicePackMinor = info.wServicePackMinor;
    v.suiteMask = info.wSuiteMask;
    v.productType = info.wProductType;
  }
  return v;
}

std::optional<std::uint16_t> Win32Facts::nativeProcessorArchitecture() {
  using Fn = void(WINAPI*)(SYSTEM_INFO*);
  auto native = entryPoint<Fn>(L"kernel32.dll", "GetNativeSystemInfo");
  if (!native) return std::nullopt;
  SYSTEM_INFO si{};
  native(&si);
  return si.wProcessorArchitecture;
}

std::uint16_t Win32Facts::processorArchitecture() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.wProcessorArchitecture;
}

std::optional<bool> Win32Facts::isWow64Process() {
  using Fn = BOOL(WINAPI*)(HANDLE, BOOL*);
  auto query = entryPoint<Fn>(L"kernel32.dll", "IsWow64Process");
  if (!query) return std::nullopt;
  BOOL wow64 = FALSE;
  query(GetCurrentProcess(), &wow64);
  return wow64 != FALSE;
}

int Win32Facts::systemMetric(int index) { return GetSystemMetrics(index); }

bool Win32Facts::securityFunctionsAvailable() {
  HMODULE advapi = LoadLibraryW(L"advapi32.dll");
  if (!advapi) return false;
  bool all = true;
  for (const char* name : {"OpenProcessToken", "GetTokenInformation", "AllocateAndInitializeSid",
                           "CheckTokenMembership", "FreeSid"}) {
    all = all && GetProcAddress(advapi, name) != nullptr;
  }
  FreeLibrary(advapi);
  return all;
}

std::optional<std::vector<TokenGroup>> Win32Facts::tokenGroups() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  // TOKEN_GROUPS holds pointers: the buffer is kept in units of its own
  // alignment.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
  const DWORD capacity = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  const bool read = size != 0 && GetTokenInformation(token, TokenGroups, buffer.data(), capacity, &size);
  CloseHandle(token);
  if (!read) return std::nullopt;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<TokenGroup> out;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    if (!sid || !IsValidSid(sid)) continue;
    TokenGroup group;
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    std::copy(std::begin(authority->Value), std::end(authority->Value), group.sid.authority.begin());
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    for (UCHAR k = 0; k < count; ++k) group.sid.subAuthorities.push_back(*GetSidSubAuthority(sid, k));
    group.attributes = groups->Groups[i].Attributes;
    out.push_back(std::move(group));
  }
  return out;
}

std::optional<PowerStatus> Win32Facts::powerStatus() {
  SYSTEM_POWER_STATUS s{};
  if (!GetSystemPowerStatus(&s)) return std::nullopt;
  return PowerStatus{s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent};
}

std::string Win32Facts::programPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // The path is cut short without an error of its own when the buffer is
  // too small: grow it while the answer fills it.
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return utf8(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::string Win32Facts::userLocale() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  if (n <= 1) return "en-US";
  return utf8(name, static_cast<std::size_t>(n - 1));
}

// ---------------------------------------------------------------- registry

namespace {

HKEY rootKey(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// A key path below its root. Leading separators are dropped: a path given as
// "\SYSTEM\..." names the same key as "SYSTEM\..." (the system itself
// refuses a path that begins with a separator).
std::wstring keyPath(const std::string& path) {
  std::size_t start = 0;
  while (start < path.size() && path[start] == '\\') ++start;
  return wide(path.substr(start));
}

bool isText(RegistryType type) {
  return type == RegistryType::Sz || type == RegistryType::ExpandSz || type == RegistryType::MultiSz;
}

struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

}  // namespace

bool Win32Registry::keyExists(RegistryRoot root, const std::string& path) {
  Key key;
  return RegOpenKeyExW(rootKey(root), keyPath(path).c_str(), 0, KEY_READ, &key.handle) == ERROR_SUCCESS;
}

bool Win32Registry::createKey(RegistryRoot root, const std::string& path) {
  Key key;
  return RegCreateKeyExW(rootKey(root), keyPath(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                         &key.handle, nullptr) == ERROR_SUCCESS;
}

// Text values are stored by the system in UTF-16 and handed out as UTF-8,
// terminators and all: "ab\0" is read back as the three bytes it was.
std::optional<RegistryValue> Win32Registry::readValue(RegistryRoot root, const std::string& path,
                                                      const std::string& name) {
  Key key;
  if (RegOpenKeyExW(rootKey(root), keyPath(path).c_str(), 0, KEY_QUERY_VALUE, &key.handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring valueName = wide(name);
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  // The value may grow between the size query and the read: ask again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    const LONG r = RegQueryValueExW(key.handle, valueName.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
    if (r == ERROR_SUCCESS && (!data.empty() || size == 0)) {
      data.resize(size);
      RegistryValue v;
      v.type = static_cast<RegistryType>(type);
      if (isText(v.type)) {
        const std::size_t chars = data.size() / sizeof(wchar_t);
        std::wstring text(chars, L'\0');
        std::memcpy(text.data(), data.data(), chars * sizeof(wchar_t));
        const std::string converted = utf8(text);
        v.data.assign(converted.begin(), converted.end());
      } else {
        v.data.assign(data.begin(), data.end());
      }
      return v;
    }
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return std::nullopt;
    data.resize(std::max<DWORD>(size, 1));
  }
  return std::nullopt;
}

bool Win32Registry::writeValue(RegistryRoot root, const std::string& path, const std::string& name,
                               const RegistryValue& value) {
  Key key;
  if (RegOpenKeyExW(rootKey(root), keyPath(path).c_str(), 0, KEY_SET_VALUE, &key.handle) != ERROR_SUCCESS) return false;
  std::vector<BYTE> data;
  if (isText(value.type)) {
    const std::wstring text = wide(std::string(value.data.begin(), value.data.end()));
    data.resize(text.size() * sizeof(wchar_t));
    std::memcpy(data.data(), text.data(), data.size());
  } else {
    data.assign(value.data.begin(), value.data.end());
  }
  if (data.size() > 0xFFFFFFFFu) return false;
  return RegSetValueExW(key.handle, wide(name).c_str(), 0, static_cast<DWORD>(value.type),
                        data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

// ---------------------------------------------------------------- files

std::string Win32Files::systemDirectory() {
  return directoryOf([](wchar_t* b, UINT n) { return GetSystemDirectoryW(b, n); });
}

std::string Win32Files::windowsDirectory() {
  return directoryOf([](wchar_t* b, UINT n) { return GetWindowsDirectoryW(b, n); });
}

std::string Win32Files::tempDirectory() {
  return directoryOf([](wchar_t* b, UINT n) { return static_cast<UINT>(GetTempPathW(n, b)); });
}

namespace {
struct File {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~File() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

bool writeAll(HANDLE file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}
}  // namespace

// The bytes go to a new file beside the old one, which takes the old one's
// place only when all of them are on disk: a full disk or a failed write
// leaves the previous file as it was. A read-only file is not replaced.
bool Win32Files::writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::wstring target = wide(path);
  if (target.empty()) return false;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  const std::wstring fresh = target + L".zeffra-new";
  {
    File file;
    file.handle = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) return false;
    if (!writeAll(file.handle, bytes) || !FlushFileBuffers(file.handle)) {
      CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      DeleteFileW(fresh.c_str());
      return false;
    }
  }
  if (!MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(fresh.c_str());
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> Win32Files::readFile(const std::string& path) {
  File file;
  file.handle = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.handle == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.handle, &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > (std::uint64_t{1} << 32)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!ReadFile(file.handle, bytes.data() + done, chunk, &read, nullptr)) return std::nullopt;
    if (read == 0) break;  // the file became shorter: what was read is the file
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

bool Win32Files::deleteFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0; }

bool Win32Files::fileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Win32Files::setReadOnly(const std::string& path, bool readOnly) {
  const std::wstring name = wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  DWORD changed = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  // A file with no attribute left is given the normal one, as the system asks.
  if (changed == 0) changed = FILE_ATTRIBUTE_NORMAL;
  return changed == attributes || SetFileAttributesW(name.c_str(), changed) != 0;
}

// ---------------------------------------------------------------- session

bool Win32Session::enableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) != 0;
  if (ok) {
    // The call succeeds also when the privilege is not the token's to
    // enable: only the last error tells (ERROR_NOT_ALL_ASSIGNED).
    SetLastError(ERROR_SUCCESS);
    ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
  }
  CloseHandle(token);
  return ok;
}

// The reason recorded is a planned one of an application's installation.
bool Win32Session::exitWindows(std::uint32_t flags) {
  constexpr DWORD kReason = SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_INSTALLATION | SHTDN_REASON_FLAG_PLANNED;
  return ExitWindowsEx(flags, kReason) != 0;
}

// ---------------------------------------------------------------- shell

// The shell wants COM on the calling thread; a thread that has it already
// keeps its own. The start is finished before the call returns (the
// program may end right after it), and a program that cannot be found is
// reported as a failure, never as a box on the screen.
bool Win32Shell::open(const std::string& file, const std::string& parameters, bool hidden) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring f = wide(file);
  const std::wstring p = wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = f.c_str();
  info.lpParameters = p.empty() ? nullptr : p.c_str();
  info.nShow = hidden ? SW_HIDE : SW_SHOWNORMAL;
  const bool started = !f.empty() && ShellExecuteExW(&info) != 0;
  if (SUCCEEDED(com)) CoUninitialize();
  return started;
}

// ---------------------------------------------------------------- ports

bool Win32Ports::open(std::string& error) {
  error = "port access on Windows needs a kernel driver, which this program does not include";
  return false;
}

std::uint32_t Win32Ports::read(std::uint16_t, PortWidth) { return 0xFFFFFFFF; }
void Win32Ports::write(std::uint16_t, std::uint32_t, PortWidth) {}

}  // namespace win32

// ---------------------------------------------------------------- backend

struct Win32Backend::Seams {
  win32::Win32Clock clock;
  win32::Win32Facts facts;
  win32::Win32Registry registry;
  win32::Win32Files files;
  win32::Win32Session session;
  win32::Win32Scsi scsi;
  win32::Win32Aspi aspi;
  win32::Win32Power power;
  win32::Win32Shell shell;
  win32::Win32Ports ports;
  win32::Win32Services services;
  win32::Win32Devices devices;
};

Win32Backend::Win32Backend() : seams_(std::make_unique<Seams>()) {}
Win32Backend::~Win32Backend() = default;

platform::Clock& Win32Backend::clock() { return seams_->clock; }
platform::SystemFacts& Win32Backend::facts() { return seams_->facts; }
platform::Registry& Win32Backend::registry() { return seams_->registry; }
platform::Files& Win32Backend::files() { return seams_->files; }
platform::Session& Win32Backend::session() { return seams_->session; }
platform::ScsiPassThrough& Win32Backend::scsi() { return seams_->scsi; }
platform::AspiLayer& Win32Backend::aspi() { return seams_->aspi; }
platform::PowerEvents& Win32Backend::power() { return seams_->power; }
platform::Shell& Win32Backend::shell() { return seams_->shell; }
platform::PortIo& Win32Backend::ports() { return seams_->ports; }
platform::ServiceManager& Win32Backend::services() { return seams_->services; }
platform::DeviceManager& Win32Backend::devices() { return seams_->devices; }

}  // namespace zeffra::backends
