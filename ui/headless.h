// The headless renderer: no display, an event loop on the machine's clock,
// and rules for when nobody is at the screen, so every run ends by itself.
//
// When a round of messages did nothing, the loop:
//  1. waits on a condition variable while worker threads (ui::Thread) run,
//     until work is posted, a thread ends, or a few milliseconds of real time
//     pass (timers that fell due in the virtual time the workers used then
//     fire) - no busy loop;
//  2. otherwise, while a timer runs and timers may still change something,
//     advances the machine's clock to the next due time
//     (platform::clock().sleepFor: instant on the virtual clock);
//  3. otherwise nothing can happen any more, and it acts for the absent
//     user: a modal window (form or message box) is answered by its default
//     button (a form without one is closed; if even that does not end it,
//     it ends with Cancel); for the front window of the main loop, the
//     answer script names the button to press, else the window is closed
//     (closing the main form ends the application); with no window shown
//     the application ends.
// A modal window is first offered to the answer script when it appears; a
// close timer started before it can close it by caption while its loop
// runs timers and posted work.
//
// With ZEFFRA_PRINT_WINDOWS=1 it prints to stdout what each window shows
// when it appears and when its texts change, and each message box with its
// buttons and the answer chosen.
//
// When standard error is a terminal, a running operation's progress
// (Application::startProgress) shows there as one line rewritten in place
// (ui/progress_line.h), ended when the result is in. Printed windows end it
// first; the bar and the label it shows are not printed again meanwhile.
#pragma once

#include "ui/progress_line.h"
#include "ui/renderer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <ostream>

namespace zeffra::ui {

struct HeadlessOptions {
  bool print = false;         // describe the windows in plain text
  std::ostream* out = nullptr;  // where to print; stdout when null
  // How long the loop waits for running threads before it looks at the
  // timers again (real time).
  std::chrono::milliseconds threadWait{5};
  // Where a running operation's progress line goes (a terminal), and its
  // width in columns; none when null.
  std::ostream* progress = nullptr;
  std::size_t progressWidth = 80;

  // print from ZEFFRA_PRINT_WINDOWS=1; the progress line on stderr when it
  // is a terminal, as wide as the terminal.
  static HeadlessOptions fromEnvironment();
};

class HeadlessRenderer final : public Renderer {
 public:
  explicit HeadlessRenderer(HeadlessOptions options = HeadlessOptions::fromEnvironment());

  std::string name() const override { return "headless"; }

  void formShown(Form& form, const WindowState& state) override;
  void formChanged(Form& form, const WindowState& before, const WindowState& now) override;
  void formHidden(Form& form) override;
  void messageBoxOpened(const MessageBox& box) override;
  void messageAnswered(const MessageRecord& record) override;
  void modalStarted(WindowHandle window) override;
  void progressChanged(const ProgressBar& bar, const Label& message) override;
  void progressEnded() override;

  void wake() override;
  void idle(const IdleState& state) override;

  TextSize measureText(const Font& font, std::string_view text) override { return headlessTextSize(font, text); }

 private:
  void actForNobody(const IdleState& state);
  void note(const std::string& text);
  std::ostream& out();  // for printing windows: ends an open progress line first

  HeadlessOptions options_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  bool woken_ = false;
  WindowHandle defaulted_;  // the modal window last answered by default
  std::optional<ProgressLineWriter> progress_;
  // The controls on the line, by form and name.
  const Form* progressForm_ = nullptr;
  std::string progressBar_, progressMessage_;
};

}  // namespace zeffra::ui
