// The Win32 renderer of the form library: every shown form is a native
// top-level window with native child controls (static texts, buttons,
// drop-down lists, progress bars, read-only multi-line edits for memos),
// panels, bevels, group boxes and pictures painted by our own code, fonts
// made with CreateFontW in the character set the control asks for, and
// message boxes shown with MessageBoxW. All text goes through the wide API
// (UTF-8 converted with MultiByteToWideChar), so Chinese and Japanese show
// whatever the system's code page is. The user's clicks, selections, keys
// and close requests go back to the model as the application's own calls
// (Button::click, ComboBox::select, Form::keyDown, Application::answer,
// Application::closeWindow).
//
// The application's loop stays in charge, as with the Qt renderer: a round
// takes the thread's ready messages (pumpEvents); when a round did nothing
// the renderer waits for a message, posted work (wake) or the next timer of
// the machine's clock (SetTimer on a hidden window). On a virtual clock the
// renderer moves the clock on by the real time it waited.
//
// A message box is the system's own modal window: while MessageBoxW runs
// its loop, a thread timer keeps the application's rounds going (posted
// work, timers, the close timer), and when the model answers the box (the
// close timer closes it by caption) the native box is found by its caption
// and ended with that answer.
//
// Screenshots: when ZEFFRA_SCREENSHOTS names a folder, each form is saved
// there as a PNG when it is shown, named "<counter>-<caption>.png" (the
// form's name when the caption is empty). Such runs are taken by programs,
// not people: the renderer then draws the windows but waits and answers as
// the headless renderer does, so the run ends by itself.
//
// Programs call install() at start, before the application object is made;
// ui::makeRenderer() then picks this renderer when the process has an
// interactive window station and ZEFFRA_UI is not "headless".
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

namespace zeffra::ui::win32 {

// Registers the Win32 renderer with the form library (setRendererFactory),
// with the window station's visibility as the test for a display.
void install();

// True when the process's window station is interactive (a desktop that a
// person can see).
bool interactiveWindowStation();

struct Win32Options {
  // Nobody at the screen: wait and answer as the headless renderer does.
  // Unset: true when screenshots are taken.
  std::optional<bool> unattended;
  // Folder for the windows' screenshots; empty for none.
  std::string screenshots;
  HeadlessOptions headless;

  static Win32Options fromEnvironment();
};

class Win32Renderer final : public Renderer {
 public:
  // Must be made on the user-interface thread.
  explicit Win32Renderer(Win32Options options = Win32Options::fromEnvironment());
  ~Win32Renderer() override;

  std::string name() const override { return "win32"; }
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
  // The native window (an HWND) of a shown form, or null.
  void* window(const Form& form) const;
  // The native window (an HWND) that shows a control of a shown form, or
  // null (pictures and bevels are drawn by the window they sit on).
  void* widget(const Control& control) const;
  // The screenshots saved so far, in order.
  const std::vector<std::string>& screenshots() const { return saved_; }
  // Saves a picture of a shown form to `path` (UTF-8); false when it could
  // not be taken or written.
  bool saveScreenshot(const Form& form, const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Win32Options options_;
  bool unattended_ = false;
  std::unique_ptr<HeadlessRenderer> headless_;
  std::vector<std::string> saved_;
};

}  // namespace zeffra::ui::win32
