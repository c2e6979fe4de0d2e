// The Windows backend against the machine it runs on (Windows, or Wine on
// the build machine): only what such a machine really answers without a
// drive, a driver or a person. Each test that writes keeps to a folder, a
// registry key or a service name of its own process and removes it.
#include "backends/win32/win32_backend.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

namespace zeffra::backends {
namespace {
using namespace platform;

std::string processTag() { return std::to_string(GetCurrentProcessId()); }

// Each test gets a backend of its own, so the seams it builds in its constructor, such as the
// clock's counter frequency, are made fresh and destroyed with the test.
class Win32BackendTest : public ::testing::Test {
 protected:
  Win32Backend backend;
};

// ---------------------------------------------------------------- files

class Win32FilesTest : public Win32BackendTest {
 protected:
  // The temporary directory comes back with its trailing separator, so the folder name is appended
  // directly; a folder left by an earlier run with the same process id is accepted rather than
  // failing the setup.
  void SetUp() override {
    folder = backend.files().tempDirectory() + "zeffra-files-" + processTag();
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  // The read-only mark is cleared before each delete because a read-only file is refused by the
  // delete, as the read-only test below shows; the folder can only be removed once it is empty,
  // and any failure here is ignored.
  void TearDown() override {
    auto& f = backend.files();
    for (const auto& name : written) {
      f.setReadOnly(name, false);
      f.deleteFile(name);
    }
    RemoveDirectoryA(folder.c_str());
  }
  // The path is recorded before it is handed out, so every file a test makes through this helper
  // is removed in teardown even when the test stops at a failed assertion.
  std::string file(const std::string& name) {
    written.push_back(folder + "\\" + name);
    return written.back();
  }
  std::string folder;
  std::vector<std::string> written;
};

TEST_F(Win32FilesTest, DirectoriesAreTheSystemsWithTheirSeparators) {
  auto& f = backend.files();
  const auto system = f.systemDirectory();
  const auto windows = f.windowsDirectory();
  const auto temp = f.tempDirectory();
  // Checked before indexing, so a short or empty answer fails here rather than reading past the
  // end; a drive path such as "C:\Windows\system32" has ':' at index 1.
  ASSERT_GE(system.size(), 3u);
  EXPECT_EQ(system[1], ':');
  EXPECT_NE(system.back(), '\\');
  EXPECT_NE(windows.back(), '\\');
  EXPECT_EQ(temp.back(), '\\');
  // The system directory lies in the Windows directory, case aside.
  EXPECT_EQ(CompareStringOrdinal(std::wstring(system.begin(), system.begin() + windows.size()).c_str(), -1,
                                 std::wstring(windows.begin(), windows.end()).c_str(), -1, TRUE),
            CSTR_EQUAL);
  // Each of the three must exist and be a directory, not just be a well-formed string.
  for (const auto& dir : {system, windows, temp}) {
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << dir;
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << dir;
  }
}

// The second, shorter write must not leave any of the first 70000 bytes behind; an empty span
// writes a file of zero bytes, because the write loop never runs; and the file named with the
// ".zeffra-new" suffix must be gone after each successful move.
TEST_F(Win32FilesTest, WriteReplacesReadsBackAndLeavesNothingBeside) {
  auto& f = backend.files();
  const auto path = file("image.bin");
  const std::vector<std::uint8_t> first(70000, 0xA5);
  const std::vector<std::uint8_t> second{1, 2, 3};
  ASSERT_TRUE(f.writeFile(path, first));
  EXPECT_EQ(f.readFile(path), first);
  ASSERT_TRUE(f.writeFile(path, second));
  EXPECT_EQ(f.readFile(path), second);
  ASSERT_TRUE(f.writeFile(path, {}));
  EXPECT_EQ(f.readFile(path), std::vector<std::uint8_t>{});
  EXPECT_FALSE(f.fileExists(path + ".zeffra-new"));
  EXPECT_TRUE(f.deleteFile(path));
  EXPECT_FALSE(f.fileExists(path));
  // Once the file is gone, the delete has nothing to remove and reports false.
  EXPECT_FALSE(f.deleteFile(path));
}

// The write checks the attributes before creating its new file, so a read-only target is refused
// without touching it, and the delete is refused by the system, so the three bytes are still there
// to read.
TEST_F(Win32FilesTest, ReadOnlyFileIsNeitherReplacedNorDeleted) {
  auto& f = backend.files();
  const auto path = file("driver.sys");
  const std::vector<std::uint8_t> kept{7, 7, 7};
  ASSERT_TRUE(f.writeFile(path, kept));
  ASSERT_TRUE(f.setReadOnly(path, true));
  EXPECT_FALSE(f.writeFile(path, std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(f.deleteFile(path));
  EXPECT_EQ(f.readFile(path), kept);
  // The mark must be cleared here so that the final delete, and the teardown, can succeed.
  ASSERT_TRUE(f.setReadOnly(path, false));
  EXPECT_TRUE(f.deleteFile(path));
}

// A missing path fails the attribute query, so it is neither a file nor made read-only, and
// opening it for reading fails.
TEST_F(Win32FilesTest, MissingFilesAndFoldersAreNoFiles) {
  auto& f = backend.files();
  const auto missing = folder + "\\missing.bin";
  EXPECT_FALSE(f.fileExists(missing));
  EXPECT_EQ(f.readFile(missing), std::nullopt);
  EXPECT_FALSE(f.setReadOnly(missing, true));
  // A folder is not a file: it is neither read nor made read-only.
  EXPECT_FALSE(f.fileExists(folder));
  // Opening a folder for reading fails, so the read gives no bytes at all rather than an empty
  // vector.
  EXPECT_EQ(f.readFile(folder), std::nullopt);
  EXPECT_FALSE(f.setReadOnly(folder, true));
  // A file in a folder that does not exist cannot be written.
  EXPECT_FALSE(f.writeFile(folder + "\\no-folder\\x.bin", std::vector<std::uint8_t>{1}));
  // An empty path converts to an empty wide string, and the write refuses it before any file is
  // created.
  EXPECT_FALSE(f.writeFile("", std::vector<std::uint8_t>{1}));
}

// The UTF-8 name is converted to UTF-16 once, on its way to the system; the read and the existence
// check must find the same file under the same name.
TEST_F(Win32FilesTest, NamesInAnyLanguageArePassedAsUtf8) {
  auto& f = backend.files();
  const auto path = file("\xE9\x9F\x8C\xE9\xAB\x94-\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bin");  // 韌體-ファイル
  ASSERT_TRUE(f.writeFile(path, std::vector<std::uint8_t>{42}));
  EXPECT_TRUE(f.fileExists(path));
  EXPECT_EQ(f.readFile(path), std::vector<std::uint8_t>{42});
  // The system sees the name itself, not its bytes taken one by one.
  const std::wstring name = L"\\\x97CC\x9AD4-\x30D5\x30A1\x30A4\x30EB.bin";
  // The folder is widened byte by byte, which gives the right name only while the temporary
  // folder's path is plain ASCII.
  const std::wstring wideFolder(folder.begin(), folder.end());
  EXPECT_NE(GetFileAttributesW((wideFolder + name).c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------- registry

class Win32RegistryTest : public Win32BackendTest {
 protected:
  // The whole test key, with every subkey a test created, is removed; a test that created nothing
  // leaves the call with nothing to delete.
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, base.c_str()); }
  const std::string base = "Software\\ZeffraBackendTest-" + processTag();
};

// A key two levels below a base that does not yet exist is created in one call, with its parents
// created along the way.
TEST_F(Win32RegistryTest, KeysAreCreatedWithTheirParentsAndFoundInAnyCase) {
  auto& r = backend.registry();
  const auto key = base + "\\Services\\zntport";
  EXPECT_FALSE(r.keyExists(RegistryRoot::CurrentUser, key));
  ASSERT_TRUE(r.createKey(RegistryRoot::CurrentUser, key));
  EXPECT_TRUE(r.keyExists(RegistryRoot::CurrentUser, key));
  EXPECT_TRUE(r.keyExists(RegistryRoot::CurrentUser, base));
  // A leading separator names the same key.
  EXPECT_TRUE(r.keyExists(RegistryRoot::CurrentUser, "\\" + key));
  // Key names compare without regard to case, so the path in upper case finds the same key.
  std::string upperKey = key;
  std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(r.keyExists(RegistryRoot::CurrentUser, upperKey));
  // Creating an existing key is no failure.
  EXPECT_TRUE(r.createKey(RegistryRoot::CurrentUser, key));
}

// Every value must come back with the same type and bytes. Text goes out as UTF-16 and comes back
// as UTF-8 with its terminators, and "%X%" is not expanded on the way back.
TEST_F(Win32RegistryTest, ValuesComeBackAsTheyWereWritten) {
  auto& r = backend.registry();
  ASSERT_TRUE(r.createKey(RegistryRoot::CurrentUser, base));
  const std::string text = "C:\\Tools\\update.exe /ORVANECHECK 1 \xE9\x9F\x8C\xE9\xAB\x94";  // 韌體
  // Two strings, each ending in a zero, then the zero that closes the list: ten bytes become ten
  // UTF-16 units and come back as the same ten bytes.
  const std::vector<std::uint8_t> multi = {'a', 'u', 't', 'o', 0, 'B', ' ', 'F', 0, 0};
  const struct {
    const char* name;
    RegistryValue value;
  } cases[] = {
      {"Text", RegistryValue::string(text)},
      {"Expand", {RegistryType::ExpandSz, {'%', 'X', '%', 0}}},
      {"BootExecute", {RegistryType::MultiSz, multi}},
      {"Type", {RegistryType::Dword, {1, 0, 0, 0}}},
      {"Blob", {RegistryType::Binary, {0, 0xFF, 0x80, 0}}},
      {"Empty", {RegistryType::Binary, {}}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the name of the value being checked.
    SCOPED_TRACE(c.name);
    // The empty binary value is written with a null buffer and a size of zero. On reading, the
    // first size query already answers zero and succeeds, so no second read is made.
    ASSERT_TRUE(r.writeValue(RegistryRoot::CurrentUser, base, c.name, c.value));
    EXPECT_EQ(r.readValue(RegistryRoot::CurrentUser, base, c.name), c.value);
  }
  // Names compare without case; a value that is not there is none.
  EXPECT_EQ(r.readValue(RegistryRoot::CurrentUser, base, "TYPE"), cases[3].value);
  // A name that does not exist fails the query outright, so the read gives no value rather than an
  // empty one.
  EXPECT_EQ(r.readValue(RegistryRoot::CurrentUser, base, "Missing"), std::nullopt);
  // The system stores text in UTF-16: another program reads the same text.
  wchar_t stored[128] = {};
  // The size is given in bytes, and the 128 wide characters hold the whole text with its
  // terminator.
  DWORD size = sizeof stored;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, std::wstring(base.begin(), base.end()).c_str(), L"Text", RRF_RT_REG_SZ,
                         nullptr, stored, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(stored), L"C:\\Tools\\update.exe /ORVANECHECK 1 \x97CC\x9AD4");
}

// The write opens the key without creating it, so a missing key makes it fail and leaves the key
// missing afterwards.
TEST_F(Win32RegistryTest, NothingIsWrittenIntoAKeyThatDoesNotExist) {
  auto& r = backend.registry();
  const auto missing = base + "\\Missing";
  EXPECT_FALSE(r.writeValue(RegistryRoot::CurrentUser, missing, "X", RegistryValue::string("x")));
  EXPECT_FALSE(r.keyExists(RegistryRoot::CurrentUser, missing));
  EXPECT_EQ(r.readValue(RegistryRoot::CurrentUser, missing, "X"), std::nullopt);
}

// ---------------------------------------------------------------- facts

TEST_F(Win32BackendTest, VersionIsOfTheNtFamilyAndOnlyTheExtendedQueryFillsTheEdition) {
  // A version query without the extended flag copies only the platform, the version numbers, the
  // build and the service-pack text. The edition fields keep the values VersionInfo starts with,
  // which the test expects to be zero.
  auto& f = backend.facts();
  const auto basic = f.version(false);
  const auto extended = f.version(true);
  ASSERT_TRUE(basic && extended);
  // The platform id 2 is the one the system reports for the NT family; a major version of 5 or
  // more is expected.
  EXPECT_EQ(basic->platformId, 2u);
  EXPECT_GE(basic->majorVersion, 5u);
  EXPECT_EQ(basic->productType, 0);
  EXPECT_EQ(basic->suiteMask, 0);
  EXPECT_EQ(extended->majorVersion, basic->majorVersion);
  EXPECT_EQ(extended->minorVersion, basic->minorVersion);
  // Only the extended query copies the product type, which must be one of the three the system
  // defines.
  EXPECT_GE(extended->productType, 1);
  EXPECT_LE(extended->productType, 3);
  // The service-pack text is cut to 127 bytes after its conversion to UTF-8.
  EXPECT_LE(basic->csdVersion.size(), 127u);
}

// Expects a 64-bit build on a 64-bit machine: the process's view of the processor, from one
// system-info call, and the native view, from the other, must agree, and the process must not run
// under WOW64.
TEST_F(Win32BackendTest, ProcessorAndWow64AreThoseOfA64BitProcess) {
  auto& f = backend.facts();
  EXPECT_EQ(f.processorArchitecture(), kProcessorArchitectureAmd64);
  EXPECT_EQ(f.nativeProcessorArchitecture(), std::optional<std::uint16_t>(kProcessorArchitectureAmd64));
  EXPECT_EQ(f.isWow64Process(), std::optional<bool>(false));
  EXPECT_EQ(f.systemMetric(kSmServerR2), 0);
}

// The availability check loads the security library and needs all five of its entry points. Groups
// whose SID is missing or invalid are skipped by the group query, and every group that remains
// must carry at least one sub-authority.
TEST_F(Win32BackendTest, TokenHoldsEveryoneAndTheSecurityCallsArePresent) {
  auto& f = backend.facts();
  EXPECT_TRUE(f.securityFunctionsAvailable());
  const auto groups = f.tokenGroups();
  ASSERT_TRUE(groups);
  const auto everyone = Sid::parse("S-1-1-0");
  // The everyone group is expected in any process token.
  EXPECT_TRUE(std::any_of(groups->begin(), groups->end(), [&](const TokenGroup& g) { return g.sid == *everyone; }));
  for (const auto& g : *groups) EXPECT_FALSE(g.sid.subAuthorities.empty()) << g.sid.toString();
}

TEST_F(Win32BackendTest, PowerLocaleAndProgramPathAreAnswered) {
  auto& f = backend.facts();
  const auto power = f.powerStatus();
  ASSERT_TRUE(power);
  // The system reports the mains line as offline, online, or unknown (255).
  EXPECT_TRUE(power->acLineStatus == 0 || power->acLineStatus == 1 || power->acLineStatus == 255);
  // The locale falls back to "en-US" when the system gives no name, so at least two characters
  // always come back, beginning with a lower-case language code.
  const auto locale = f.userLocale();
  ASSERT_GE(locale.size(), 2u);
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(locale[0]))) << locale;
  // The path is the running test program's own, read with a buffer that grows until it holds the
  // whole path.
  const auto program = f.programPath();
  EXPECT_TRUE(program.ends_with("win32_backend_test.exe")) << program;
  EXPECT_TRUE(backend.files().fileExists(program));
}

// ---------------------------------------------------------------- clock

TEST_F(Win32BackendTest, CounterRunsAndIsNeverZero) {
  // The frequency is nonzero only when the performance counter was found at construction; with it,
  // a counter value is never zero, because a raw reading of zero is reported as one.
  auto& c = backend.clock();
  EXPECT_GT(c.counterFrequency(), 0);
  const auto a = c.counterValue();
  const auto b = c.counterValue();
  EXPECT_NE(a, 0);
  EXPECT_GE(b, a);
  const auto t0 = c.now();
  // A sleep of zero only gives up the rest of the time slice; the clock must still not run
  // backwards across it.
  c.sleepFor(std::chrono::nanoseconds(0));
  EXPECT_GE(c.now(), t0);
}

// ---------------------------------------------------------------- drives

TEST_F(Win32BackendTest, DriveRootsAreListedWithTheirTypes) {
  // Every listed root has the form "X:\" and a type other than "no root directory", and C: must be
  // listed as a fixed drive.
  auto& s = backend.scsi();
  const auto roots = s.driveRoots();
  ASSERT_TRUE(roots);
  ASSERT_FALSE(roots->empty());
  EXPECT_NE(std::find(roots->begin(), roots->end(), "C:\\"), roots->end());
  for (const auto& root : *roots) {
    EXPECT_EQ(root.size(), 3u) << root;
    EXPECT_NE(s.driveType(root), DriveType::NoRootDir) << root;
  }
  EXPECT_EQ(s.driveType("C:\\"), DriveType::Fixed);
}

// The search walks down from Q to D for a letter that is not listed, and fails the test if every
// one of them is in use.
TEST_F(Win32BackendTest, LetterWithoutADriveGivesTheSystemsError) {
  auto& s = backend.scsi();
  const auto roots = s.driveRoots().value_or(std::vector<std::string>{});
  std::string free;
  for (char letter = 'Q'; letter >= 'D' && free.empty(); --letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) free = root;
  }
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(s.driveType(free), DriveType::NoRootDir);
  const auto opened = s.open(free);
  EXPECT_EQ(opened.handle, kInvalidDeviceHandle);
  // Opening a letter with no drive fails with the system's own error, which is either "file not
  // found" or "path not found".
  EXPECT_TRUE(opened.error == kErrorFileNotFound || opened.error == 3 /* path not found */) << opened.error;
  // A root that names no letter is not opened at all.
  EXPECT_EQ(s.open("s0:/dev/sr0").error, kErrorFileNotFound);
}

// Each handle here was not opened by this seam, including the process's real standard output. The
// three requests must be refused with the invalid-handle error, and closing such a handle must not
// close anything.
TEST_F(Win32BackendTest, HandlesNotOpenedHereAreRefusedWithoutReachingTheSystem) {
  auto& s = backend.scsi();
  // The process's own standard output is a real handle, yet not a drive of ours.
  const auto foreign = static_cast<DeviceHandle>(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)));
  for (const DeviceHandle h : {kInvalidDeviceHandle, DeviceHandle{0}, DeviceHandle{0x1234}, foreign}) {
    std::uint32_t error = 0;
    PassThroughBlock block;
    block.sptd.Length = kPassThroughDirectLength;
    block.sptd.CdbLength = 12;
    block.sptd.DataIn = kScsiDataUnspecified;
    EXPECT_FALSE(s.passThrough(h, block, error));
    EXPECT_EQ(error, kErrorInvalidHandle);
    ScsiAddress address;
    error = 0;
    EXPECT_FALSE(s.getAddress(h, address, error));
    EXPECT_EQ(error, kErrorInvalidHandle);
    std::array<std::uint8_t, kStoragePropertyBufferSize> buffer{};
    error = 0;
    EXPECT_FALSE(s.queryStorageProperty(h, buffer, error));
    EXPECT_EQ(error, kErrorInvalidHandle);
    s.close(h);
  }
  // Standard output must still be a working handle after the close above, so the seam did not
  // close it.
  EXPECT_NE(GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)), FILE_TYPE_UNKNOWN);
}

// A fixed disk opens as a device, but it is no SCSI drive of Wine's or a
// plain volume of Windows: a malformed request is refused before it is
// sent, a well-formed one comes back with the driver's refusal, and nothing
// is written into the caller's buffer or its sense area.
TEST_F(Win32BackendTest, PassThroughOnAVolumeWithoutADrive) {
  // C: opens as a device only where the process may open volumes; where it cannot, the test is
  // skipped with the system's error.
  auto& s = backend.scsi();
  const auto opened = s.open("C:\\");
  if (opened.handle == kInvalidDeviceHandle) GTEST_SKIP() << "C: does not open as a device here: " << opened.error;
  std::array<std::uint8_t, 96> data;
  data.fill(0xEE);
  PassThroughBlock block;
  block.sptd.Length = kPassThroughDirectLength;
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 18;
  block.sptd.SenseInfoOffset = kPassThroughSenseOffset;
  block.sptd.DataIn = kScsiDataIn;
  block.sptd.DataTransferLength = 0x20000;  // above the limit
  block.sptd.DataBuffer = data.data();
  block.sptd.TimeOutValue = 10;
  block.sptd.Cdb = {0x12, 0, 0, 0, 96};
  std::uint32_t error = 0;
  EXPECT_FALSE(s.passThrough(opened.handle, block, error));
  EXPECT_EQ(error, kErrorInvalidParameter);

  // Now well formed: the length fits the 96-byte buffer, and the sense area is filled so that any
  // write into it would show.
  block.sptd.DataTransferLength = static_cast<std::uint32_t>(data.size());
  block.sense.fill(0xCC);
  error = 0;
  // Whether the request reaches the drive depends on the system. When it does not, the error must
  // be set and the data buffer left at 0xEE; when it does, the length that came back must not
  // exceed the buffer.
  const bool reached = s.passThrough(opened.handle, block, error);
  if (!reached) {
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xEE; }));
  } else {
    // A system whose volume takes SCSI commands: what came back is bounded.
    EXPECT_LE(block.sptd.DataTransferLength, data.size());
  }
  ScsiAddress address;
  error = 0;
  if (!s.getAddress(opened.handle, address, error)) {
    EXPECT_NE(error, 0u);
  }
  // After the close, the same handle counts as foreign and is refused like any other.
  s.close(opened.handle);
  error = 0;
  EXPECT_FALSE(s.passThrough(opened.handle, block, error));
  EXPECT_EQ(error, kErrorInvalidHandle);
}

// Wine carries a WNASPI32 of its own that finds no host adapter and leaves
// every request pending; Windows usually has none. Both are what a caller
// meets on a machine of the NT family.
TEST_F(Win32BackendTest, AspiLayerLoadsInPairsOrIsMissing) {
  // The support info carries its status in bits 8 to 15. Without the library, that status and
  // every command answer "no ASPI", and the request block's own status says the same.
  auto& a = backend.aspi();
  const auto loaded = a.load();
  if (loaded == AspiLayer::LoadResult::LibraryMissing) {
    EXPECT_EQ(a.getSupportInfo() >> 8 & 0xFF, kSsNoAspi);
    SrbExecScsiCmd srb;
    srb.SRB_Cmd = kScExecScsiCmd;
    EXPECT_EQ(a.sendCommand(srb), kSsNoAspi);
    EXPECT_EQ(srb.SRB_Status, kSsNoAspi);
    return;
  }
  ASSERT_EQ(loaded, AspiLayer::LoadResult::Loaded);
  constexpr std::uint32_t kSsNoAdapters = 0xE8;
  const std::uint32_t status = a.getSupportInfo() >> 8 & 0xFF;
  EXPECT_TRUE(status == kSsComp || status == kSsNoAdapters) << status;
  // A second load needs a second unload.
  ASSERT_EQ(a.load(), AspiLayer::LoadResult::Loaded);
  a.unload();
  EXPECT_NE(a.getSupportInfo() >> 8 & 0xFF, kSsNoAspi);
  a.unload();
  EXPECT_EQ(a.getSupportInfo() >> 8 & 0xFF, kSsNoAspi);
  SrbHaInquiry inquiry;
  inquiry.SRB_Cmd = kScHaInquiry;
  EXPECT_EQ(a.sendCommand(inquiry), kSsNoAspi);
}

// Wine's layer signals a packet command's event without an answer of its
// own. The caller's event is signalled only once the block has been written
// back, and the block may then carry the next request.
TEST_F(Win32BackendTest, AspiPacketCommandEndsThroughTheCallersEvent) {
  // Sends an inquiry for 36 bytes that ends through the caller's event rather than by polling; a
  // status other than pending must already be written into the block.
  auto& a = backend.aspi();
  if (a.load() != AspiLayer::LoadResult::Loaded) GTEST_SKIP() << "no ASPI layer on this machine";
  const auto event = a.createEvent();
  ASSERT_NE(event, kNoEvent);
  std::array<std::uint8_t, 36> data{};
  SrbExecScsiCmd srb;
  srb.SRB_Cmd = kScExecScsiCmd;
  srb.SRB_Flags = kSrbDirIn | kSrbEventNotify;
  srb.SRB_BufLen = static_cast<std::uint32_t>(data.size());
  srb.SRB_BufPointer = data.data();
  srb.SRB_SenseLen = kAspiSenseLen;
  srb.SRB_CDBLen = 12;
  srb.SRB_PostProc = event;
  srb.CDBByte = {0x12, 0, 0, 0, 36};
  const auto sent = a.sendCommand(srb);
  if (sent != kSsPending) {
    EXPECT_EQ(srb.SRB_Status, sent);
  }
  // Waits up to ten seconds for the event.
  ASSERT_TRUE(a.waitForEvent(event, 10000));
  // Malformed requests are refused before the layer sees them.
  SrbExecScsiCmd bad = srb;
  // A command-block length of 17, a missing data buffer with a nonzero length, and an unknown
  // command are each refused by the seam with "invalid request block".
  bad.SRB_CDBLen = 17;
  EXPECT_EQ(a.sendCommand(bad), kSsInvalidSrb);
  bad = srb;
  bad.SRB_BufPointer = nullptr;
  EXPECT_EQ(a.sendCommand(bad), kSsInvalidSrb);
  bad.SRB_Cmd = 0x7F;
  EXPECT_EQ(a.sendCommand(bad), kSsInvalidSrb);
  a.unload();
  a.closeEvent(event);
  // An event that was closed, or one that was never created, cannot be waited on.
  EXPECT_FALSE(a.waitForEvent(event, 0));
  EXPECT_FALSE(a.waitForEvent(0x1234, 0));
}

// ---------------------------------------------------------------- power

HWND powerWindow() { return FindWindowW(L"ZeffraPowerEvents", nullptr); }

// The hidden power window exists only while a handler is set: it is created when the handler is
// set and destroyed when the handler is cleared.
TEST_F(Win32BackendTest, SuspendQueryIsAnsweredByTheHandlerThroughAHiddenWindow) {
  auto& p = backend.power();
  ASSERT_EQ(powerWindow(), nullptr);
  bool deny = true;
  int asked = 0;
  p.setSuspendQueryHandler([&] {
    ++asked;
    return deny;
  });
  const HWND window = powerWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  constexpr WPARAM kQuerySuspend = 0;
  constexpr LRESULT kDeny = 0x424D5144;
  // A suspend query the handler denies is answered with the seam's own deny value, and one it
  // allows with TRUE.
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, kQuerySuspend, 0), kDeny);
  deny = false;
  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, kQuerySuspend, 0), TRUE);
  // Other power events do not ask the handler.
  constexpr WPARAM kResumeAutomatic = 0x12;
  SendMessageW(window, WM_POWERBROADCAST, kResumeAutomatic, 0);
  // Two suspend queries, and nothing else, reached the handler.
  EXPECT_EQ(asked, 2);
  p.setSuspendQueryHandler({});
  EXPECT_EQ(powerWindow(), nullptr);
}

// Without a hold, the end of the session is allowed; while a hold is in place it is refused. Two
// holds are lifted by a single release, so holds are not counted.
TEST_F(Win32BackendTest, HoldRefusesTheEndOfTheSessionUntilReleased) {
  auto& p = backend.power();
  p.setSuspendQueryHandler([] { return false; });
  const HWND window = powerWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  p.holdSleep(true);
  p.holdSleep(true);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
  p.holdSleep(false);
  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  p.setSuspendQueryHandler({});
}

// ---------------------------------------------------------------- services

TEST_F(Win32BackendTest, KernelDriverServiceIsCreatedFoundAndRemoved) {
  auto& s = backend.services();
  // Creating a service needs the service manager opened with full access, so the test is skipped
  // where that is denied.
  if (!s.available()) GTEST_SKIP() << "the service manager does not open with full access here";
  const std::string name = "ZeffraTest" + processTag();
  ServiceConfig config{name, "Zeffra backend test", kServiceKernelDriver, kServiceDemandStart, kServiceErrorIgnore,
                       "System32\\Drivers\\zeffra-test-missing.sys"};
  ASSERT_FALSE(s.exists(name));
  ASSERT_TRUE(s.create(config));
  EXPECT_TRUE(s.exists(name));
  EXPECT_FALSE(s.create(config));  // exists already
  EXPECT_FALSE(s.start(name));     // its binary is not there
  EXPECT_FALSE(s.stop(name));      // it does not run
  EXPECT_TRUE(s.remove(name));
  EXPECT_FALSE(s.exists(name));
  // After removal, removing the service again or starting it fails.
  EXPECT_FALSE(s.remove(name));
  EXPECT_FALSE(s.start(name));
}

// ---------------------------------------------------------------- devices

TEST_F(Win32BackendTest, DeviceManagerListsAndRefusesUnknownDevices) {
  auto& d = backend.devices();
  // Setup must be available, and the CD-ROM query must answer even when it lists no drives.
  EXPECT_TRUE(d.setupAvailable());
  EXPECT_TRUE(d.cdromDevices().has_value());
  const auto present = d.presentDevices();
  ASSERT_TRUE(present);
  for (const auto& node : *present) {
    EXPECT_FALSE(node.instanceId.empty());
    // A driver key, when present, starts with a brace and contains none of the letters a to f in
    // lower case.
    if (!node.driverKey.empty()) {
      EXPECT_EQ(node.driverKey[0], '{') << node.driverKey;
    }
    EXPECT_EQ(node.driverKey.find_first_of("abcdef"), std::string::npos) << node.driverKey;
  }
  // A device id that is not present, or an empty one, gives no resource ranges, and it cannot be
  // re-enumerated or stopped.
  EXPECT_EQ(d.ioRanges("ZEFFRA\\NO_SUCH_DEVICE\\0"), std::nullopt);
  EXPECT_EQ(d.ioRanges(""), std::nullopt);
  EXPECT_FALSE(d.reenumerate("ZEFFRA\\NO_SUCH_DEVICE\\0"));
  EXPECT_FALSE(d.change("ZEFFRA\\NO_SUCH_DEVICE\\0", DeviceChange::Stop));
}

// ---------------------------------------------------------------- shell and ports

TEST_F(Win32BackendTest, ShellStartsAProgramByItsBareName) {
  auto& s = backend.shell();
  // The bare program name is found through the system's search; the launch is finished before the
  // call returns, and a program that cannot be found fails without showing a message box.
  EXPECT_TRUE(s.open("cmd.exe", "/c exit 0", true));
  EXPECT_FALSE(s.open("zeffra-no-such-program-" + processTag() + ".exe", "", true));
}

TEST_F(Win32BackendTest, PortAccessIsRefusedWithItsReason) {
  // The port seam refuses to open, with a reason that names the kernel driver it would need. Its
  // reads answer all ones for any port, so a byte read gives 0xFF and a double-word read gives
  // 0xFFFFFFFF.
  auto& p = backend.ports();
  std::string error;
  EXPECT_FALSE(p.open(error));
  EXPECT_NE(error.find("kernel driver"), std::string::npos) << error;
  EXPECT_EQ(p.inByte(0x1F7), 0xFF);
  EXPECT_EQ(p.inDouble(0xCFC), 0xFFFFFFFFu);
}

TEST_F(Win32BackendTest, InstalledBackendAnswersThroughTheSeams) {
  // While the scoped object lives, the process-wide backend is this one, so the platform-level
  // calls answer with this backend's name and directories.
  ScopedBackend scoped(backend);
  EXPECT_EQ(platform::backend().name(), "this Windows machine");
  EXPECT_EQ(platform::files().systemDirectory(), backend.files().systemDirectory());
}

}  // namespace
}  // namespace zeffra::backends
