/*
 * Reads a drive's whole flash over vendor commands and saves it as an image file with a JSON side
 * file. readDriveFlash sets up deciphering when the vendor page asks for it, picks a read command,
 * finds the flash size and reads every chunk twice; the key material is wiped on each return.
 * writeBackupFiles writes both files under ".partial" names and renames them, removing the image
 * if its side file cannot follow. backupBeforeFlash runs all this only when the backup-folder
 * variable is set, and a failed backup blocks the flash. checkBackupSideFile later verifies an
 * image against the SHA-256 recorded in its side file.
 */
#include "flash/backup.h"

#include "crypto/secure_wipe.h"
#include "flash/flash_trace.h"
#include "flash/vendor_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace zeffra {
namespace {

namespace fs = std::filesystem;

// readDriveFlash waits up to 60 seconds for the drive to be ready before reading.
constexpr int kReadyWaitSeconds = 60;
// The progress callback hears of every this many chunks (8 KiB).
constexpr std::uint32_t kProgressEveryChunks = 64;

// At least six uppercase hex digits and an "h": 1F000h prints as "01F000h".
std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06Xh", v);
  return text;
}

// Copies a fixed-size char array up to its first NUL or its full size, so unterminated fields are
// read correctly.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Strips spaces only, not other whitespace, from both ends.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// A drive refuses a read past its flash with ILLEGAL REQUEST; any other
// failure is a failure of the drive or of the way to it.
bool refusedAsOutOfRange(const AtapiDevice& d) { return d.outcome.status == 2 && d.outcome.senseKey == 0x05; }

// The flash size: from READ BUFFER's descriptor of buffer F0h when the drive
// reads its flash that way and answers it; otherwise the largest of the
// sizes a backup can have whose last chunk the drive reads, the next one's
// being refused.
std::optional<std::uint32_t> flashSizeOf(AtapiDevice& d, FlashRead read, std::string& error) {
  // The descriptor's bytes 1..3 give the capacity big-endian. A capacity of zero falls through to
  // probing by reads.
  if (read == FlashRead::ReadBuffer && d.ReadBufferData(3, 0xF0, 0, 4, 0) && d.outcome.bytesTransferred >= 4) {
    const auto* b = d.readBuffer.get();
    const std::uint32_t capacity = std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if (capacity != 0) {
      if (std::find(std::begin(kBackupFlashSizes), std::end(kBackupFlashSizes), capacity) ==
          std::end(kBackupFlashSizes)) {
        error = "the drive reports a flash of " + std::to_string(capacity) +
                " bytes, not a size the updater can flash back";
        return std::nullopt;
      }
      return capacity;
    }
  }
  // The sizes in turn, and twice the largest: a flash that reads there is
  // larger than any backup can be.
  std::vector<std::uint32_t> sizes(std::begin(kBackupFlashSizes), std::end(kBackupFlashSizes));
  // The added size, twice the largest, is a sentinel: if it reads, the flash is larger than any
  // backup can be.
  sizes.push_back(2 * sizes.back());
  std::uint32_t readable = 0;
  std::array<std::uint8_t, kFlashReadChunk> chunk;
  for (const std::uint32_t size : sizes) {
    // Probes the last chunk below each size: for a 2 MiB size that is the chunk ending at 200000h.
    if (readFlashChunk(d, read, size - kFlashReadChunk, chunk)) {
      readable = size;
      continue;
    }
    // ILLEGAL REQUEST ends the search with the last readable size. Any other failure aborts the
    // backup.
    if (refusedAsOutOfRange(d)) break;
    error = "the drive did not answer the read at " + hex32(size - kFlashReadChunk) + " while its flash size was sought";
    return std::nullopt;
  }
  // Zero means even the smallest size was refused; the sentinel means the flash reads beyond the
  // largest size.
  if (readable == 0 || readable == sizes.back()) {
    error = readable == 0 ? "the drive reads no flash of a size the updater can flash back"
                          : "the drive's flash is larger than " + std::to_string(kBackupFlashSizes[std::size(kBackupFlashSizes) - 1] >> 10) +
                                " KiB, more than the updater can flash back";
    return std::nullopt;
  }
  return readable;
}

}  // namespace

// Current UTC time in ISO 8601 form ending in "Z".
std::string backupDateNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

// Truncates the file, and returns the stream state after close so that a failed final flush counts
// as a failure.
bool writeWhole(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Spaces are trimmed and every character other than letters, digits, '+', '-' and '.' becomes '_',
// so "QX 3N/4" gives "QX_3N_4"; an empty field gives "_".
std::string fileNamePart(std::string text) {
  text = trimmed(std::move(text));
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') c = '_';
  }
  return text.empty() ? "_" : text;
}

// Exactly 64 hex digits, in either case.
bool isHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Lowercase hex digest; an empty text if OpenSSL's digest fails.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::optional<FlashBackup> readDriveFlash(AtapiDevice& d, std::string& error, const BackupProgress& progress) {
  if (!d.readBuffer) {
    error = "the device has no transfer buffer";
    return std::nullopt;
  }
  // Runs on every return, so the derived key and chain never outlive the read.
  struct KeyWipe {
    AtapiDevice& d;
    ~KeyWipe() {
      // The key served this read only; the flash protocols derive their own.
      d.encryptBank = false;
      secureWipe(d.flashKey.data(), d.flashKey.size());
      secureWipe(d.flashChain.data(), d.flashChain.size());
    }
  } wipe{d};

  const auto fail = [&](std::string why, nlohmann::json more = nlohmann::json::object()) {
    error = std::move(why);
    more["result"] = "failed";
    traceFlash(d, "backup", std::move(more));
    return std::nullopt;
  };

  d.WaitReady(kReadyWaitSeconds);
  FlashBackup backup;
  // Cleared first, so reads are deciphered only when this drive's vendor page asks for it.
  d.encryptBank = false;
  if (d.VendorInquiry() && transferredVendorPage(d).encryption()) {
    if (!d.DeriveFlashKey()) return fail("the drive's vendor page asks for encryption but is too short to hold its key");
    d.encryptBank = true;
    backup.deciphered = true;
  }
  backup.read = probeFlashRead(d);
  const auto size = flashSizeOf(d, backup.read, error);
  if (!size) return fail(error, {{"read", flashReadName(backup.read)}});

  backup.image.assign(*size, 0);
  const std::uint32_t chunks = *size / kFlashReadChunk;
  std::array<std::uint8_t, kFlashReadChunk> first;
  std::array<std::uint8_t, kFlashReadChunk> second;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    const std::uint32_t at = i * kFlashReadChunk;
    // The percent is computed in 64 bits, so i × 100 cannot overflow.
    if (progress && i % kProgressEveryChunks == 0) {
      progress(static_cast<int>(std::uint64_t{i} * 100 / chunks),
               "Reading the flash: " + std::to_string(at >> 10) + " of " + std::to_string(*size >> 10) + " KiB");
    }
    // Each chunk is read twice: a drive or a path that garbles a read shows
    // as two answers that differ.
    if (!readFlashChunk(d, backup.read, at, first) || !readFlashChunk(d, backup.read, at, second)) {
      return fail("the drive did not answer the read of " + std::to_string(kFlashReadChunk) + " bytes at " + hex32(at),
                  {{"read", flashReadName(backup.read)}, {"failedRead", at}});
    }
    if (first != second) {
      return fail("two reads of the " + std::to_string(kFlashReadChunk) + " bytes at " + hex32(at) + " differ",
                  {{"read", flashReadName(backup.read)}, {"inconsistentRead", at}});
    }
    std::copy(first.begin(), first.end(), backup.image.begin() + at);
  }
  if (progress) progress(100, "Read " + std::to_string(*size >> 10) + " KiB of flash");
  traceFlash(d, "backup", {{"read", flashReadName(backup.read)}, {"flashSize", *size}, {"deciphered", backup.deciphered},
                           {"result", "ok"}});
  return backup;
}

// The top-level "revision" repeats the drive's trimmed revision; "root" is present only when the
// device has a current entry.
nlohmann::json backupSideFile(const AtapiDevice& d, const FlashBackup& backup, const std::string& imageName) {
  nlohmann::json drive = {{"vendor", trimmed(field(d.currentVendor, sizeof d.currentVendor))},
                          {"product", trimmed(field(d.currentProduct, sizeof d.currentProduct))},
                          {"revision", trimmed(field(d.currentRevision, sizeof d.currentRevision))},
                          {"vendorSpecific", trimmed(field(d.currentVendorSpecific, sizeof d.currentVendorSpecific))},
                          {"index", d.CurrentIndex()},
                          {"address",
                           {{"adapter", d.currentAdapter},
                            {"pathId", d.currentPathId},
                            {"target", d.currentTarget},
                            {"lun", d.currentLun}}}};
  if (const DRIVE_ENTRY* e = d.CurrentEntry()) drive["root"] = field(e->rootPath, sizeof e->rootPath);
  return {{"format", kBackupFormat},
          {"version", kBackupFormatVersion},
          {"image", imageName},
          {"drive", drive},
          {"revision", drive["revision"]},
          {"flashSize", backup.image.size()},
          {"readCommand", flashReadName(backup.read)},
          {"deciphered", backup.deciphered},
          {"engine", "vendorCommand"},
          {"sha256", sha256Hex(backup.image)},
          {"date", backupDateNow()}};
}

bool writeBackupFiles(const std::string& path, std::span<const std::uint8_t> image, const nlohmann::json& side,
                      std::string& error) {
  const fs::path imagePath(path);
  const fs::path sidePath(path + ".json");
  const fs::path imageTemp(path + ".partial");
  const fs::path sideTemp(path + ".json.partial");
  std::error_code ec;
  const auto cleanUp = [&] {
    fs::remove(imageTemp, ec);
    fs::remove(sideTemp, ec);
  };
  // Invalid UTF-8 in drive fields is replaced instead of making the dump throw.
  const std::string text = side.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!writeWhole(imageTemp, image) ||
      !writeWhole(sideTemp, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
    cleanUp();
    error = "cannot write \"" + path + "\" or its side file";
    return false;
  }
  // The image is renamed first, the side file second.
  fs::rename(imageTemp, imagePath, ec);
  if (ec) {
    cleanUp();
    error = "cannot rename the backup to \"" + path + "\": " + ec.message();
    return false;
  }
  fs::rename(sideTemp, sidePath, ec);
  if (ec) {
    // An image without its side file would be flashed back unchecked.
    const std::string why = ec.message();
    fs::remove(imagePath, ec);
    cleanUp();
    error = "cannot rename the side file to \"" + sidePath.string() + "\": " + why;
    return false;
  }
  return true;
}

// The side file names the image by file name only, so the pair can be moved together.
bool backupDrive(AtapiDevice& d, const std::string& path, std::string& error, const BackupProgress& progress) {
  const auto backup = readDriveFlash(d, error, progress);
  if (!backup) return false;
  const auto side = backupSideFile(d, *backup, fs::path(path).filename().string());
  return writeBackupFiles(path, backup->image, side, error);
}

// Copies the current identity into an entry so both overloads name files alike.
std::string backupPathIn(const AtapiDevice& d, const std::string& folder) {
  DRIVE_ENTRY e{};
  std::memcpy(e.vendor, d.currentVendor, std::min(sizeof e.vendor, sizeof d.currentVendor));
  std::memcpy(e.product, d.currentProduct, std::min(sizeof e.product, sizeof d.currentProduct));
  std::memcpy(e.revision, d.currentRevision, std::min(sizeof e.revision, sizeof d.currentRevision));
  return backupPathIn(e, d.CurrentIndex(), folder);
}

std::string backupPathIn(const DRIVE_ENTRY& e, int index, const std::string& folder) {
  // The drive's index keeps apart two drives of one model that an update
  // backs up at the same time.
  const std::string base = "drive" + std::to_string(index) + "_" + fileNamePart(field(e.vendor, sizeof e.vendor)) +
                           "_" + fileNamePart(field(e.product, sizeof e.product)) + "_" +
                           fileNamePart(field(e.revision, sizeof e.revision));
  fs::path path = fs::path(folder) / (base + ".bin");
  std::error_code ec;
  // Counts up from -2 until neither the ".bin" nor its ".json" exists: drive0_A_B_C.bin taken
  // gives drive0_A_B_C-2.bin.
  for (int n = 2; fs::exists(path, ec) || fs::exists(path.string() + ".json", ec); ++n) {
    path = fs::path(folder) / (base + "-" + std::to_string(n) + ".bin");
  }
  return path.string();
}

std::optional<std::string> backupFolderFromEnvironment() {
  const char* folder = std::getenv(kBackupFolderVariable);
  // An empty variable counts as unset.
  if (!folder || !*folder) return std::nullopt;
  return std::string(folder);
}

bool backupBeforeFlash(AtapiDevice& d) {
  const auto folder = backupFolderFromEnvironment();
  // No folder means no backup is asked for, and the flash proceeds.
  if (!folder) return true;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  std::string error;
  const std::string path = backupPathIn(d, *folder);
  // When the folder cannot be created, no read is tried and that reason becomes the error.
  const bool ok = !ec && backupDrive(d, path, error);
  if (ec) error = "cannot create the backup folder \"" + *folder + "\": " + ec.message();
  nlohmann::json line = {{"file", path}, {"result", okText(ok)}};
  if (!ok) line["reason"] = "no backup, so no flash: " + error;
  traceFlash(d, "backupBeforeFlash", std::move(line));
  return ok;
}

std::optional<std::string> checkBackupSideFile(std::span<const std::uint8_t> image, std::string_view sideFile) {
  const auto side = nlohmann::json::parse(sideFile, nullptr, false);
  if (side.is_discarded()) return "its side file is not valid JSON";
  // A "format" that is not a text is no backup's either (value() would throw).
  const auto format = side.is_object() ? side.find("format") : side.end();
  if (format == side.end() || !format->is_string() || format->get_ref<const std::string&>() != kBackupFormat) {
    // JSON without the backup format is not a backup's side file, so there is nothing to check.
    return std::nullopt;
  }
  const auto recorded = side.find("sha256");
  if (recorded == side.end() || !recorded->is_string() || !isHexDigest(recorded->get<std::string>())) {
    return "its side file records no SHA-256";
  }
  std::string expected = recorded->get<std::string>();
  // Lowered because sha256Hex writes lowercase, so a digest recorded in uppercase still matches.
  std::transform(expected.begin(), expected.end(), expected.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string actual = sha256Hex(image);
  if (actual == expected) return std::nullopt;
  return "its SHA-256 " + actual + " does not match " + expected +
         " recorded in its side file; the backup has changed since it was made";
}

}  // namespace zeffra
