/*
 * Wraps another pass-through in a recorder that writes each call and its outcome as one JSON line,
 * and replays such a file as a pass-through of its own. The recorder locks around each call, asks
 * the inner pass-through, then writes the line. It keeps the root of each open handle and the
 * drives whose vendor page asked for encryption, so that later commands on those drives have their
 * enciphered data left out. The replayer loads all calls up front and answers each request from
 * the next recorded call, which must match its op and inputs.
 */
#include "backends/record/recording.h"

#include "platform/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

namespace zeffra::backends {
using namespace platform;
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

// The vendor page: INQUIRY data whose bytes 96-103 carry a signature; byte
// 115 counts the range records of 8 bytes from 116, the key's 16 bytes
// follow them.
constexpr std::size_t kSignatureAt = 96;
constexpr std::size_t kRangeCountAt = 115;
constexpr std::size_t kRangesAt = 116;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kEncryptionAt = 114;

bool isVendorPage(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  // A one-byte CDB counts as asking for standard data. Any CDB with bit 0 of its second byte set
  // is never the vendor page.
  if (cdb.empty() || cdb[0] != 0x12 || (cdb.size() > 1 && (cdb[1] & 0x01))) return false;  // INQUIRY, standard data
  if (data.size() < kSignatureAt + 8) return false;
  const auto* signature = reinterpret_cast<const char*>(data.data() + kSignatureAt);
  return std::memcmp(signature, "TARNVELD", 8) == 0 || std::memcmp(signature, "DUVUVERU", 8) == 0;
}

const char* directionName(std::uint8_t d) {
  switch (d) {
    case kScsiDataOut: return "out";
    case kScsiDataIn: return "in";
    default: return "none";
  }
}

std::string hex(std::span<const std::uint8_t> bytes) { return trace::hexBytes(bytes); }

// Hexadecimal bytes, spaced or not; nullopt when the text is not that.
std::optional<std::vector<std::uint8_t>> unhex(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  // high holds the first digit of a pair, or -1 between pairs. "0a 1B" gives the bytes 0A and 1B,
  // and an odd count of digits is refused.
  int high = -1;
  for (const char c : value.get_ref<const std::string&>()) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::uint32_t number(const json& line, const char* key, std::uint32_t fallback = 0) {
  const auto it = line.find(key);
  // A missing key, or a negative, fractional or non-number value, gives the fallback. Values past
  // 32 bits are clamped to UINT32_MAX, not wrapped.
  if (it == line.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
}

bool flag(const json& line, const char* key) {
  const auto it = line.find(key);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool leaveOutVendorKey(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> dataIn) {
  if (!isVendorPage(cdb, dataIn)) return false;
  // Without the range count the key's place is unknown: everything from the
  // first range on goes.
  std::size_t from = kRangesAt;
  std::size_t to = dataIn.size();
  if (dataIn.size() > kRangeCountAt) {
    // With a count of 2 in byte 115, the ranges take bytes 116 to 131. The key is then zeroed from
    // 132 to 147, or up to the end of shorter data.
    from = kRangesAt + 8 * std::size_t{dataIn[kRangeCountAt]};
    to = std::min(dataIn.size(), from + kKeySize);
  }
  // Data that ends before the key's place leaves nothing to zero, and false is returned.
  if (from >= to) return false;
  std::fill(dataIn.begin() + static_cast<std::ptrdiff_t>(from), dataIn.begin() + static_cast<std::ptrdiff_t>(to),
            std::uint8_t{0});
  return true;
}

bool vendorPageAsksForEncryption(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataIn) {
  return isVendorPage(cdb, dataIn) && dataIn.size() > kEncryptionAt && (dataIn[kEncryptionAt] & 0x0F) != 0;
}

bool carriesEncipheredData(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return false;
  return cdb[0] == 0x3B || cdb[0] == 0x3C || (cdb[0] == 0xDF && cdb.size() > 1 && cdb[1] == 0x83);
}

// ---------------------------------------------------------------- recording

RecordingScsi::RecordingScsi(ScsiPassThrough& inner, const std::string& path, const std::string& machine,
                             std::function<std::chrono::nanoseconds()> now)
    : inner_(inner), now_(std::move(now)), out_(path, std::ios::trunc) {
  write({{"op", "recording"}, {"machine", machine}, {"format", 1}});
}

void RecordingScsi::write(const ordered_json& line) {
  if (!out_.is_open()) return;
  // Invalid UTF-8, as in a root string, is replaced instead of throwing. Each line is flushed so
  // the file holds every call made so far.
  out_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  out_.flush();
}

std::optional<std::vector<std::string>> RecordingScsi::driveRoots() {
  std::lock_guard lock(mutex_);
  auto roots = inner_.driveRoots();
  write({{"op", "driveRoots"}, {"roots", roots ? json(*roots) : json(nullptr)}});
  return roots;
}

DriveType RecordingScsi::driveType(const std::string& root) {
  std::lock_guard lock(mutex_);
  const auto type = inner_.driveType(root);
  write({{"op", "driveType"}, {"root", root}, {"type", static_cast<std::uint32_t>(type)}});
  return type;
}

OpenResult RecordingScsi::open(const std::string& root) {
  std::lock_guard lock(mutex_);
  const auto result = inner_.open(root);
  // Only a handle that opened is mapped to its root. A failed open leaves roots_ as it was.
  if (result.handle != kInvalidDeviceHandle) roots_[result.handle] = root;
  write({{"op", "open"}, {"root", root}, {"handle", result.handle}, {"error", result.error}});
  return result;
}

void RecordingScsi::close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  inner_.close(handle);
  roots_.erase(handle);
  write({{"op", "close"}, {"handle", handle}});
}

bool RecordingScsi::getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  const bool ok = inner_.getAddress(handle, address, error);
  ordered_json line{{"op", "getAddress"}, {"handle", handle}, {"ok", ok}};
  if (ok) {
    line["address"] = {{"length", address.Length}, {"port", address.PortNumber}, {"path", address.PathId},
                       {"target", address.TargetId}, {"lun", address.Lun}};
  } else {
    line["error"] = error;
  }
  write(line);
  return ok;
}

bool RecordingScsi::passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  auto& r = block.sptd;
  const std::size_t cdbLength = std::min<std::size_t>(r.CdbLength, r.Cdb.size());
  const std::span<const std::uint8_t> cdb(r.Cdb.data(), cdbLength);
  // Direction and requested length are read before the call, because a pass-through such as the
  // replay rewrites DataTransferLength to the bytes it moved.
  const std::uint8_t direction = r.DataIn;
  const std::uint32_t length = r.DataTransferLength;
  const auto root = roots_.find(handle);
  const std::string drive = root == roots_.end() ? std::string() : root->second;
  // keyed_ is checked as it stands before this command. So the INQUIRY that puts a drive in keyed_
  // is itself logged, with its key zeroed, and only later commands are withheld. A handle not
  // opened through this recorder maps to the empty root.
  const bool withheld = keyed_.contains(drive) && carriesEncipheredData(cdb);
  ordered_json line{{"op", "passThrough"}, {"handle", handle}, {"cdb", hex(cdb)}, {"direction", directionName(direction)},
                    {"length", length}, {"timeout", r.TimeOutValue}, {"senseLength", r.SenseInfoLength}};
  if (direction == kScsiDataOut && length && r.DataBuffer) {
    if (withheld) {
      line["dataOut"] = nullptr;
      line["dataLeftOut"] = true;
    } else {
      line["dataOut"] = hex({r.DataBuffer, std::min(length, kPassThroughMaxTransfer)});
    }
  }
  const auto started = now_();
  const bool ok = inner_.passThrough(handle, block, error);
  // The injected clock times the inner call alone, so writing the line is not counted.
  const double seconds = std::chrono::duration<double>(now_() - started).count();
  line["ok"] = ok;
  if (!ok) {
    line["error"] = error;
  } else {
    line["status"] = r.ScsiStatus;
    line["bytes"] = r.DataTransferLength;
    line["sense"] = hex({block.sense.data(), std::min<std::size_t>(r.SenseInfoLength, block.sense.size())});
    if (direction == kScsiDataIn && r.DataBuffer) {
      // Only the bytes actually moved, and never more than were asked for, are examined and
      // logged.
      const std::span<const std::uint8_t> moved(r.DataBuffer, std::min(r.DataTransferLength, length));
      if (vendorPageAsksForEncryption(cdb, moved)) keyed_.insert(drive);
      if (withheld) {
        line["dataIn"] = nullptr;
        line["dataLeftOut"] = true;
      } else {
        // The key is zeroed in a copy, so the caller still gets the full page.
        std::vector<std::uint8_t> copy(moved.begin(), moved.end());
        if (leaveOutVendorKey(cdb, copy)) line["keyLeftOut"] = true;
        line["dataIn"] = hex(copy);
      }
    }
  }
  line["seconds"] = seconds;
  write(line);
  return ok;
}

bool RecordingScsi::queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                         std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  // The query is hexed before the call, because the inner pass-through writes its answer into the
  // same buffer.
  ordered_json line{{"op", "storageProperty"}, {"handle", handle}, {"query", hex(buffer)}};
  const bool ok = inner_.queryStorageProperty(handle, buffer, error);
  line["ok"] = ok;
  if (ok) {
    line["answer"] = hex(buffer);
  } else {
    line["error"] = error;
  }
  write(line);
  return ok;
}

// ------------------------------------------------------------------- replay

ReplayScsi::ReplayScsi(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    error_ = "cannot read the recording " + path;
    return;
  }
  std::string text;
  std::size_t lineNumber = 0;
  while (std::getline(in, text)) {
    ++lineNumber;
    // Blank lines are skipped, but the count still advances, so the line numbers shown match the
    // file.
    if (text.empty()) continue;
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object() || !line.contains("op") || !line["op"].is_string()) {
      error_ = "line " + std::to_string(lineNumber) + " of the recording is not a recorded call";
      // Reading stops at the first bad line. With error_ set, next refuses every call, so the
      // calls already loaded are never served.
      return;
    }
    if (line["op"] == "recording") {
      if (line.contains("machine") && line["machine"].is_string()) machine_ = line["machine"].get<std::string>();
      continue;
    }
    line["line"] = lineNumber;
    calls_.push_back(std::move(line));
  }
  if (machine_.empty()) machine_ = "a recorded machine";
}

std::string ReplayScsi::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::size_t ReplayScsi::unusedCalls() const {
  std::lock_guard lock(mutex_);
  return calls_.size() - at_;
}

const json* ReplayScsi::next(const json& expected) {
  // Once an error is kept, every later call fails without printing again, so the difference is
  // shown once.
  if (!error_.empty()) return nullptr;
  const auto asked = expected.dump();
  if (at_ >= calls_.size()) {
    error_ = "the recording ends before " + asked;
  } else {
    const json& recorded = calls_[at_];
    bool same = true;
    // Only the keys of expected are compared, so recorded outputs such as status, sense or seconds
    // never cause a mismatch.
    for (const auto& [key, value] : expected.items()) {
      const auto it = recorded.find(key);
      if (it == recorded.end() || *it != value) {
        same = false;
        break;
      }
    }
    if (same) return &calls_[at_++];
    json shown = recorded;
    for (const char* output : {"dataIn", "sense", "answer", "seconds", "line"}) shown.erase(output);
    error_ = "call " + asked + " differs from line " + std::to_string(recorded.value("line", 0)) +
             " of the recording, " + shown.dump();
  }
  std::cerr << "zeffra: replay: " << error_ << '\n';
  return nullptr;
}

std::optional<std::vector<std::string>> ReplayScsi::driveRoots() {
  std::lock_guard lock(mutex_);
  const json* r = next({{"op", "driveRoots"}});
  if (!r) return std::nullopt;
  const auto it = r->find("roots");
  // A recorded null (the inner list failed) and a missing roots field both replay as nullopt.
  // Entries that are not strings are dropped.
  if (it == r->end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> roots;
  for (const auto& root : *it) {
    if (root.is_string()) roots.push_back(root.get<std::string>());
  }
  return roots;
}

DriveType ReplayScsi::driveType(const std::string& root) {
  std::lock_guard lock(mutex_);
  const json* r = next({{"op", "driveType"}, {"root", root}});
  return r ? static_cast<DriveType>(number(*r, "type")) : DriveType::NoRootDir;
}

OpenResult ReplayScsi::open(const std::string& root) {
  std::lock_guard lock(mutex_);
  const json* r = next({{"op", "open"}, {"root", root}});
  if (!r) return {kInvalidDeviceHandle, kErrorFileNotFound};
  const auto it = r->find("handle");
  const DeviceHandle handle = it != r->end() && it->is_number_integer() ? it->get<DeviceHandle>() : kInvalidDeviceHandle;
  // An invalid handle always comes with an error of at least kErrorFileNotFound, so a recorded 0
  // still reads as a failure. A valid handle gets 0.
  return {handle, handle == kInvalidDeviceHandle ? std::max<std::uint32_t>(number(*r, "error"), kErrorFileNotFound) : 0};
}

void ReplayScsi::close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  next({{"op", "close"}, {"handle", handle}});
}

bool ReplayScsi::getAddress(DeviceHandle handle, ScsiAddress& address, std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  const json* r = next({{"op", "getAddress"}, {"handle", handle}});
  if (!r || !flag(*r, "ok") || !r->contains("address") || !(*r)["address"].is_object()) {
    // A mismatch gives kErrorGenFailure. A recorded failure, or an ok line without an address
    // object, gives its recorded error, raised to at least kErrorInvalidFunction so it is never 0.
    error = r ? std::max<std::uint32_t>(number(*r, "error"), kErrorInvalidFunction) : kErrorGenFailure;
    return false;
  }
  const json& a = (*r)["address"];
  const auto byte = [&](const char* key) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(number(a, key), 255)); };
  address = ScsiAddress{number(a, "length"), byte("port"), byte("path"), byte("target"), byte("lun")};
  return true;
}

bool ReplayScsi::passThrough(DeviceHandle handle, PassThroughBlock& block, std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  auto& r = block.sptd;
  // A malformed request is matched too: the recorded system refused it.
  const std::span<const std::uint8_t> cdb(r.Cdb.data(), std::min<std::size_t>(r.CdbLength, r.Cdb.size()));
  json expected{{"op", "passThrough"},
                {"handle", handle},
                {"cdb", hex(cdb)},
                {"direction", directionName(r.DataIn)},
                {"length", r.DataTransferLength}};
  if (r.DataIn == kScsiDataOut && r.DataTransferLength && r.DataBuffer) {
    // Compared only where the recording holds it.
    if (at_ < calls_.size() && calls_[at_].contains("dataOut") && calls_[at_]["dataOut"].is_string()) {
      // Where the recorder withheld the data out, the line holds null, so the bytes are not
      // compared and the withheld command still matches.
      expected["dataOut"] = hex({r.DataBuffer, std::min(r.DataTransferLength, kPassThroughMaxTransfer)});
    }
  }
  const json* rec = next(expected);
  if (!rec) {
    error = kErrorGenFailure;
    return false;
  }
  if (!flag(*rec, "ok")) {
    error = std::max<std::uint32_t>(number(*rec, "error"), kErrorInvalidFunction);
    return false;
  }
  r.ScsiStatus = static_cast<std::uint8_t>(std::min<std::uint32_t>(number(*rec, "status"), 255));
  // The recorded count is capped by this request's length and by kPassThroughMaxTransfer, so at
  // most the caller's buffer length is written.
  const std::uint32_t moved = std::min({number(*rec, "bytes"), r.DataTransferLength, kPassThroughMaxTransfer});
  if (r.DataIn == kScsiDataIn && moved && r.DataBuffer) {
    const auto data = unhex(rec->value("dataIn", json()));
    // Zeroing first means withheld (null) or short recorded data leaves zeros in place of what the
    // drive sent.
    std::memset(r.DataBuffer, 0, moved);
    if (data) std::memcpy(r.DataBuffer, data->data(), std::min<std::size_t>(data->size(), moved));
  }
  // A command with no data direction reports 0 bytes moved, whatever was recorded.
  r.DataTransferLength = r.DataIn == kScsiDataUnspecified ? 0 : moved;
  if (const auto sense = unhex(rec->value("sense", json()))) {
    // Sense is copied up to the smallest of the recorded length, the block's sense array and
    // SenseInfoLength. Bytes past that are left as they were.
    std::memcpy(block.sense.data(), sense->data(),
                std::min({sense->size(), block.sense.size(), std::size_t{r.SenseInfoLength}}));
  }
  return true;
}

bool ReplayScsi::queryStorageProperty(DeviceHandle handle, std::span<std::uint8_t, kStoragePropertyBufferSize> buffer,
                                      std::uint32_t& error) {
  std::lock_guard lock(mutex_);
  const json* r = next({{"op", "storageProperty"}, {"handle", handle}, {"query", hex(buffer)}});
  if (!r || !flag(*r, "ok")) {
    error = r ? std::max<std::uint32_t>(number(*r, "error"), kErrorInvalidFunction) : kErrorGenFailure;
    return false;
  }
  const auto answer = unhex(r->value("answer", json()));
  // The buffer is cleared before the recorded answer is copied over its start, so a missing or
  // shorter answer leaves zeros.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  if (answer) std::copy_n(answer->begin(), std::min(answer->size(), buffer.size()), buffer.begin());
  return true;
}

}  // namespace zeffra::backends
