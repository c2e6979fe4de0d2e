#include "ui/renderer.h"

#include "ui/headless.h"
#include "ui/internal.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace zeffra::ui {

namespace {
std::mutex gFactoryMutex;
RendererFactory gFactory;
std::function<bool()> gHasDisplay;

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}
}  // namespace

void setRendererFactory(RendererFactory factory, std::function<bool()> hasDisplay) {
  std::lock_guard lock(gFactoryMutex);
  gFactory = std::move(factory);
  gHasDisplay = std::move(hasDisplay);
}

bool displayAvailable() {
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return true;
  std::function<bool()> hasDisplay;
  {
    std::lock_guard lock(gFactoryMutex);
    hasDisplay = gHasDisplay;
  }
  return hasDisplay && hasDisplay();
}

std::unique_ptr<Renderer> makeRenderer() {
  const char* wanted = std::getenv("ZEFFRA_UI");
  const bool headless = (wanted && std::string_view(wanted) == "headless") || !displayAvailable();
  if (!headless) {
    RendererFactory factory;
    {
      std::lock_guard lock(gFactoryMutex);
      factory = gFactory;
    }
    if (factory) {
      if (auto renderer = factory()) return renderer;
    }
  }
  return std::make_unique<HeadlessRenderer>();
}

namespace render {

std::vector<std::string> splitLines(std::string_view text) { return internal::splitLines(text); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string fileNamePart(std::string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (name.size() >= 60 && (c & 0xC0) != 0x80) break;
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.') {
      name += static_cast<char>(c);
    } else if (c != '&') {
      if (name.empty() || name.back() != '_') name += '_';
    }
  }
  while (!name.empty() && (name.back() == '_' || name.back() == '.')) name.pop_back();
  while (!name.empty() && (name.front() == '_' || name.front() == '.')) name.erase(0, 1);
  return name;
}

int nextScreenshotNumber() {
  static std::atomic<int> counter{0};
  return ++counter;
}

}  // namespace render

}  // namespace zeffra::ui
