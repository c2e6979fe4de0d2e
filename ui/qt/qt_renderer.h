// The Qt 6 Widgets renderer of the form library: every shown form is a real
// top-level window, every message box a QMessageBox, and the user's clicks,
// selections, keys and close requests go back to the model as the
// application's own calls (Button::click, ComboBox::select, Form::keyDown,
// Application::answer, Application::closeWindow).
//
// The application's loop stays in charge: a round takes Qt's ready events
// (pumpEvents), and when a round did nothing the renderer waits on Qt's event
// loop until a Qt event, posted work (wake) or the next timer of the machine's
// clock. On a virtual clock the renderer moves the clock on by the real time
// it waited, so the model's timers keep pace with the screen.
//
// Nobody at the screen: on the offscreen and minimal platforms the renderer
// draws the windows (and takes screenshots) but waits and answers as the
// headless renderer does, so such a run ends by itself.
//
// Screenshots: when ZEFFRA_SCREENSHOTS names a folder, each window is saved
// there as a PNG when it is shown, named "<counter>-<caption>.png" (the form's
// name when the caption is empty).
//
// Programs call install() at start, before the application object is made;
// ui::makeRenderer() then picks this renderer when a display is available
// and ZEFFRA_UI is not "headless", and the headless one otherwise.
#pragma once

#include "ui/headless.h"
#include "ui/renderer.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace zeffra::ui::qt {

// Registers the Qt renderer with the form library (setRendererFactory).
// When ZEFFRA_SCREENSHOTS names a folder and no display is available, it
// sets QT_QPA_PLATFORM=offscreen, so the windows are drawn for the
// screenshots (unless ZEFFRA_UI=headless).
void install();

struct QtOptions {
  // Nobody at the screen: wait and answer as the headless renderer does.
  // Unset: true on the offscreen and minimal platforms.
  std::optional<bool> unattended;
  // Folder for the windows' screenshots; empty for none.
  std::string screenshots;
  // For the headless rules (printing the windows with ZEFFRA_PRINT_WINDOWS).
  HeadlessOptions headless;

  // screenshots from ZEFFRA_SCREENSHOTS, headless from the environment.
  static QtOptions fromEnvironment();
};

class QtRenderer final : public Renderer {
 public:
  // Creates the process's QApplication when none exists yet (it then lives
  // as long as the process). Must be made on the user-interface thread.
  explicit QtRenderer(QtOptions options = QtOptions::fromEnvironment());
  ~QtRenderer() override;

  std::string name() const override { return "qt"; }
  void attach(Application& application) override;

  void formShown(Form& form, const WindowState& state) override;
  void formChanged(Form& form, const WindowState& before, const WindowState& now) override;
  void formHidden(Form& form) override;
  void formDestroyed(Form& form) override;
  void messageBoxOpened(const MessageBox& box) override;
  void messageBoxClosed(const MessageBox& box) override;
  void messageAnswered(const MessageRecord& record) override;
  void modalStarted(WindowHandle window) override;

  void pumpEvents() override;
  void wake() override;
  void idle(const IdleState& state) override;

  TextSize measureText(const Font& font, std::string_view text) override;
  TextSize screenSize() const override;

  bool unattended() const { return unattended_; }
  // The Qt window of a shown form or open message box, or null.
  QWidget* window(WindowHandle handle) const;
  // The widget that shows a control of a shown form, or null.
  QWidget* widget(const Control& control) const;
  // The screenshots saved so far, in order.
  const std::vector<std::string>& screenshots() const { return saved_; }

  // Brings every shown window in line with its form (the application calls
  // this through formChanged and the loop's rounds).
  void syncAll();

 private:
  struct FormView;
  struct BoxView;

  FormView& viewOf(Form& form);
  void build(FormView& view);
  void sync(FormView& view);
  void retire(std::unique_ptr<QWidget> window);
  void reap();
  void screenshot(QWidget& window, const std::string& caption, const std::string& fallback);
  void waitForEvents(std::optional<std::chrono::milliseconds> limit);
  void paceClock(std::chrono::nanoseconds due);
  void rethrowPending();
  // Runs model code from a Qt event handler: counts the depth and keeps an
  // exception for the loop to rethrow (none may cross Qt's frames).
  void guarded(const std::function<void()>& work);

  QtOptions options_;
  bool unattended_ = false;
  std::unique_ptr<HeadlessRenderer> headless_;
  std::map<const Form*, std::unique_ptr<FormView>> forms_;
  std::map<std::uint64_t, std::unique_ptr<BoxView>> boxes_;
  std::vector<std::unique_ptr<QWidget>> retired_;
  std::vector<std::string> saved_;
  int callbackDepth_ = 0;  // Qt event handlers of ours running on the stack
  std::exception_ptr pending_;
  std::chrono::steady_clock::time_point lastSync_{};
  // Real time and machine time at the last look (paceClock).
  bool paced_ = false;
  std::chrono::steady_clock::time_point realMark_{};
  std::chrono::nanoseconds clockMark_{0};
};

}  // namespace zeffra::ui::qt
