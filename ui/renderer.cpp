/*
 * Chooses the renderer for a run and holds helpers that renderers share. A display-capable
 * renderer registers a factory and an optional display test under one mutex. displayAvailable and
 * makeRenderer copy these out under the lock and call them only after releasing it. lookOf reads a
 * control's model state into a ControlLook, choosing extra fields by the control's dynamic type.
 */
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

// True only when the variable exists and is non-empty, so DISPLAY= set to nothing counts as unset.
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
  // The environment is checked first; the registered test runs only when none of the three
  // variables is set.
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return true;
  // Copied under the lock and called outside it, so a slow display test, or one that calls
  // setRendererFactory itself, does not run while gFactoryMutex is held.
  std::function<bool()> hasDisplay;
  {
    std::lock_guard lock(gFactoryMutex);
    hasDisplay = gHasDisplay;
  }
  return hasDisplay && hasDisplay();
}

std::unique_ptr<Renderer> makeRenderer() {
  const char* wanted = std::getenv("ZEFFRA_UI");
  // Only the exact value "headless" forces the headless renderer; any other value of ZEFFRA_UI is
  // ignored.
  const bool headless = (wanted && std::string_view(wanted) == "headless") || !displayAvailable();
  if (!headless) {
    RendererFactory factory;
    {
      std::lock_guard lock(gFactoryMutex);
      factory = gFactory;
    }
    if (factory) {
      // A factory that returns null falls through to the headless renderer, as does having no
      // factory at all.
      if (auto renderer = factory()) return renderer;
    }
  }
  return std::make_unique<HeadlessRenderer>();
}

namespace render {

std::vector<std::string> splitLines(std::string_view text) { return internal::splitLines(text); }

// Separators go only between lines: {"a","b"} gives "a\nb", and an empty vector gives an empty
// string.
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
    // Once the name holds 60 bytes, it stops at the next byte that does not continue a UTF-8
    // sequence, so a multi-byte character is never cut.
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
  // Being atomic gives concurrent callers distinct numbers; the first call returns 1.
  static std::atomic<int> counter{0};
  return ++counter;
}


ControlLook lookOf(Control& c, const ControlLook* previous) {
  ControlLook look;
  look.text = c.caption.str();
  look.caption = c.caption.str();
  look.left = c.left;
  look.top = c.top;
  look.width = c.width;
  look.height = c.height;
  look.visible = c.visible;
  look.enabled = c.enabled;
  look.font = c.font;
  look.color = c.color;
  look.alignment = c.alignment;
  look.wordWrap = c.wordWrap;
  look.hint = c.hint;
  look.cursor = c.cursor;
  // Without a parent, parentColor keeps its default of clBtnFace.
  if (c.parent()) look.parentColor = c.parent()->color;
  if (auto* label = dynamic_cast<Label*>(&c)) {
    // The model's own line breaks, so the label is as tall as it measured.
    if (!label->wordWrap) {
      look.text = stripAccelerator(label->caption.str());
    } else if (previous && previous->wordWrap && previous->caption == look.caption &&
               previous->width == look.width && previous->font == look.font) {
      look.text = previous->text;  // wrapping measures every word: not again
    } else {
      look.text = stripAccelerator(joinLines(label->lines()));
    }
  } else if (auto* glyphButton = dynamic_cast<BitmapButton*>(&c)) {
    look.isDefault = glyphButton->isDefault;
    look.glyphButton = true;
    look.buttonKind = glyphButton->buttonKind;
    look.numGlyphs = glyphButton->numGlyphs;
    look.image = glyphButton->glyph;
  } else if (auto* button = dynamic_cast<Button*>(&c)) {
    look.isDefault = button->isDefault;
  } else if (auto* combo = dynamic_cast<ComboBox*>(&c)) {
    look.items = combo->items;
    look.itemIndex = combo->itemIndex;
  } else if (auto* bar = dynamic_cast<ProgressBar*>(&c)) {
    look.min = bar->min;
    look.max = bar->max;
    look.position = bar->shownPosition();
  } else if (auto* memo = dynamic_cast<Memo*>(&c)) {
    // A memo's text is its lines joined with '\n', not its caption.
    look.text = joinLines(memo->lines);
    look.readOnly = memo->readOnly;
    look.scrollBars = memo->scrollBars;
  } else if (auto* panel = dynamic_cast<Panel*>(&c)) {
    look.bevelOuter = panel->bevelOuter;
    look.bevelInner = panel->bevelInner;
    look.border = panel->borderStyle;
  } else if (auto* bevel = dynamic_cast<Bevel*>(&c)) {
    look.shape = bevel->shape;
    look.bevelStyle = bevel->style;
  } else if (auto* picture = dynamic_cast<Picture*>(&c)) {
    look.image = picture->picture;
    look.stretch = picture->stretch;
    look.center = picture->center;
  }
  return look;
}

}  // namespace render

}  // namespace zeffra::ui
