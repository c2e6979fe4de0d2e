#include "ui/renderer.h"

#include "ui/headless.h"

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

}  // namespace zeffra::ui
