#include "platform/trace.h"

#include <cstdio>
#include <mutex>

namespace zeffra::platform::trace {
namespace {
std::mutex gMutex;
std::FILE* gFile = nullptr;
bool gCapture = false;
std::vector<nlohmann::json> gCaptured;
}  // namespace

bool open(const std::string& path) {
  std::lock_guard lock(gMutex);
  if (gFile) std::fclose(gFile);
  gFile = std::fopen(path.c_str(), "a");
  return gFile != nullptr;
}

void close() {
  std::lock_guard lock(gMutex);
  if (gFile) std::fclose(gFile);
  gFile = nullptr;
}

bool enabled() {
  std::lock_guard lock(gMutex);
  return gFile != nullptr || gCapture;
}

void write(const nlohmann::ordered_json& line) {
  std::lock_guard lock(gMutex);
  if (gCapture) gCaptured.emplace_back(line);
  if (!gFile) return;
  // Texts from devices may hold bytes that are not UTF-8: replace them
  // rather than fail.
  const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::fputs(text.c_str(), gFile);
  std::fputc('\n', gFile);
  std::fflush(gFile);
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void captureInMemory(bool on) {
  std::lock_guard lock(gMutex);
  gCapture = on;
}

std::vector<nlohmann::json> captured() {
  std::lock_guard lock(gMutex);
  return gCaptured;
}

void clearCaptured() {
  std::lock_guard lock(gMutex);
  gCaptured.clear();
}

}  // namespace zeffra::platform::trace
