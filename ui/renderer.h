// The seam between the form library and what puts it on a screen. The
// application object owns the message loop's logic (posted work, timers on
// the machine's clock, modal loops, the trace); a renderer shows the windows,
// measures text, feeds in the toolkit's own events and decides what the loop
// does when it has nothing to do. Two renderers exist: the headless one
// (ui/headless.h) and the Qt 6 one (ui/qt/), which registers itself with
// setRendererFactory() so that this library never links Qt.
#pragma once

#include "ui/controls.h"
#include "ui/form.h"
#include "ui/graphics.h"
#include "ui/message_box.h"
#include "ui/window_state.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {

class Application;

// What the loop knows when a round of message processing found nothing to
// do.
struct IdleState {
  // Worker threads (ui::Thread) are running: they may post work or end.
  bool threadsAlive = false;
  // When the next timer fires, on the machine's clock.
  std::optional<std::chrono::nanoseconds> nextTimerDue;
  // Nothing anyone can see has changed for a while (kQuietHorizon of machine
  // time) and every running timer has fired at least twice since: timers
  // alone will not change anything any more.
  bool quiet = false;
  // The window the innermost modal loop waits for, or none (the main loop).
  WindowHandle modal;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string name() const = 0;

  // The application takes the renderer (once, before anything is shown).
  virtual void attach(Application& application) { application_ = &application; }

  // Windows. `state` is what the window shows after its show handler ran;
  // formChanged comes after a round of messages that changed it.
  virtual void formShown(Form& /*form*/, const WindowState& /*state*/) {}
  virtual void formChanged(Form& /*form*/, const WindowState& /*before*/, const WindowState& /*now*/) {}
  virtual void formHidden(Form& /*form*/) {}
  // May come from the form's destructor: use nothing but its identity.
  virtual void formDestroyed(Form& /*form*/) {}
  virtual void messageBoxOpened(const MessageBox& /*box*/) {}
  // The box was answered (box.result) and goes away.
  virtual void messageBoxClosed(const MessageBox& /*box*/) {}
  virtual void messageAnswered(const MessageRecord& /*record*/) {}
  // A modal form or message box is up and its loop is about to run; the
  // renderer may answer it at once (Application::answer).
  virtual void modalStarted(WindowHandle /*window*/) {}
  // A running operation's progress (Application::startProgress): after each
  // round, and once more before progressEnded() when its result is in.
  virtual void progressChanged(const ProgressBar& /*bar*/, const Label& /*message*/) {}
  virtual void progressEnded() {}

  // The toolkit's events that are ready now, without waiting.
  virtual void pumpEvents() {}
  // Ends a wait in idle(); called from any thread.
  virtual void wake() = 0;
  // The last round did nothing: wait for something to happen, or act.
  virtual void idle(const IdleState& state) = 0;

  virtual TextSize measureText(const Font& font, std::string_view text) = 0;
  virtual TextSize screenSize() const { return {1024, 768}; }

 protected:
  Application* application_ = nullptr;
};

using RendererFactory = std::function<std::unique_ptr<Renderer>()>;

// Registers the renderer for machines with a display (ui/qt and ui/win32 do
// this at start); an empty function removes it. `hasDisplay`, when given,
// tells whether this machine has a screen where the environment does not
// say (Windows: an interactive window station).
void setRendererFactory(RendererFactory factory, std::function<bool()> hasDisplay = {});

// True when a display can be used: DISPLAY or WAYLAND_DISPLAY is set, or
// QT_QPA_PLATFORM names a platform, or the registered renderer's own test
// finds one.
bool displayAvailable();

// The renderer for this run: headless when ZEFFRA_UI=headless, when there is
// no display, or when no other renderer is registered; otherwise the
// registered one.
std::unique_ptr<Renderer> makeRenderer();

// Helpers the renderers share.
namespace render {
// A caption's lines: "\r\n", "\r" and "\n" each end one.
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);
// A file name part from a caption: letters, digits and UTF-8 kept, the rest
// turned into '_', at most about 60 bytes.
std::string fileNamePart(std::string_view text);
// The number of the next screenshot of this process, from 1.
int nextScreenshotNumber();

// What a control shows, read from the model: a renderer keeps the one it
// applied last and touches its widget only where the new one differs.
struct ControlLook {
  std::string text;
  std::string caption;  // as the model holds it (text may be derived)
  int left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  bool enabled = true;
  Font font;
  Color color = clBtnFace;
  Color parentColor = clBtnFace;
  Alignment alignment = Alignment::Left;
  bool wordWrap = false;
  std::string hint;
  Cursor cursor = Cursor::Default;
  // Buttons.
  bool isDefault = false;
  bool glyphButton = false;
  ButtonKind buttonKind = ButtonKind::Custom;
  int numGlyphs = 1;
  // Drop-down lists.
  std::vector<std::string> items;
  int itemIndex = -1;
  // Progress bars.
  int min = 0, max = 0, position = 0;
  // Memos.
  bool readOnly = false;
  ScrollBars scrollBars = ScrollBars::None;
  // Panels.
  BevelCut bevelOuter = BevelCut::None, bevelInner = BevelCut::None;
  BorderKind border = BorderKind::None;
  // Bevels.
  BevelShape shape = BevelShape::Box;
  BevelStyle bevelStyle = BevelStyle::Lowered;
  // Pictures and glyphs.
  Image image;
  bool stretch = false, center = false;

  bool operator==(const ControlLook&) const = default;
};

// `previous`: what was applied last, whose derived texts are reused while
// their sources stay the same.
ControlLook lookOf(Control& c, const ControlLook* previous);
}  // namespace render

}  // namespace zeffra::ui
