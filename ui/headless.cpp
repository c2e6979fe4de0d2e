/*
 * Implements the headless renderer. It prints windows, message boxes and answers as plain text,
 * shows a running operation's progress as one rewritten terminal line, and runs the idle step of
 * the event loop. All printing goes through out(), which ends an open progress line first so the
 * two outputs do not interleave. progressChanged records which form and controls the line shows,
 * and formChanged skips those controls. idle waits on a flag that wake sets, sleeps until the next
 * timer, or calls actForNobody. actForNobody answers modal windows, consults the answer script,
 * closes the front window or terminates the application.
 */
#include "ui/headless.h"

#include "platform/platform.h"
#include "ui/application.h"

#include <cstdio>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <iostream>
#include <thread>

namespace zeffra::ui {

HeadlessOptions HeadlessOptions::fromEnvironment() {
  HeadlessOptions options;
  const char* print = std::getenv("ZEFFRA_PRINT_WINDOWS");
  // Printing is on only when the variable is exactly "1".
  options.print = print && std::string_view(print) == "1";
#ifndef _WIN32
  // The console of the Windows build shows no rewritten progress line.
  if (isatty(STDERR_FILENO)) {
    options.progress = &std::cerr;
    winsize size{};
    // The terminal's own width is preferred. COLUMNS is used only when that query fails, and only
    // values from 1 to 9999; otherwise the width stays at its default.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      options.progressWidth = size.ws_col;
    } else if (const char* columns = std::getenv("COLUMNS")) {
      const long n = std::strtol(columns, nullptr, 10);
      if (n > 0 && n < 10000) options.progressWidth = static_cast<std::size_t>(n);
    }
  }
#endif
  return options;
}

HeadlessRenderer::HeadlessRenderer(HeadlessOptions options) : options_(options) {
  // The writer exists only when a progress stream is set, so every progress call below does
  // nothing without one.
  if (options_.progress) progress_.emplace(*options_.progress, options_.progressWidth);
}

std::ostream& HeadlessRenderer::out() {
  if (progress_) progress_->end();
  return options_.out ? *options_.out : std::cout;
}

void HeadlessRenderer::progressChanged(const ProgressBar& bar, const Label& message) {
  if (!progress_) return;
  // Remembered so formChanged does not print these two controls while the line shows them.
  progressForm_ = bar.form();
  progressBar_ = bar.name;
  progressMessage_ = message.name;
  progress_->show(bar.percent(), message.caption.str());
}

void HeadlessRenderer::progressEnded() {
  // Cleared so that later changes to the bar and label are printed again.
  progressForm_ = nullptr;
  progressBar_.clear();
  progressMessage_.clear();
  if (progress_) progress_->end();
}

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Continuation lines of a multi-line text, indented under the first.
std::string indentLines(const std::string& text, const std::string& indent) {
  // Drops each '\r' and indents after each '\n': "a\r\nb" with indent "  " becomes "a\n  b".
  std::string result;
  for (char c : text) {
    if (c == '\r') continue;
    result += c;
    if (c == '\n') result += indent;
  }
  return result;
}

// One control as a line of text; empty for controls that show nothing.
std::string describe(const ControlState& c) {
  // Labels with empty text still produce output through printControl; other kinds with no text
  // produce nothing and are skipped.
  std::string d;
  if (c.kind == "button" || c.kind == "bitmapButton") {
    d = "[ " + stripAccelerator(c.text) + " ]";
  } else if (c.kind == "comboBox") {
    d = "< " + c.text + " >";
    if (!c.items.empty()) {
      // itemIndex counts from 0 and is shown from 1: index 2 of 5 items prints "(3 of 5)".
      d += "  (" + std::to_string(c.itemIndex + 1) + " of " + std::to_string(c.items.size()) + ")";
    }
  } else if (c.kind == "progressBar") {
    const int range = c.max - c.min;
    // Example: min 0, max 200, position 50 gives 50 * 20 / 200 = 5, so "[#####...............] 50
    // of 0..200". An empty or inverted range shows an empty bar.
    const int filled = range > 0 ? (c.position - c.min) * 20 / range : 0;
    d = "[" + std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(20 - filled), '.') +
        "] " + std::to_string(c.position) + " of " + std::to_string(c.min) + ".." + std::to_string(c.max);
  } else if (c.kind == "picture") {
    if (c.text.empty()) return {};
    d = "(" + c.text + ")";
  } else if (c.kind == "bevel") {
    return {};
  } else {
    if (c.text.empty() && c.kind != "label") return {};
    d = c.text;
  }
  if (!c.enabled) d += "  (disabled)";
  return d;
}

void printControl(std::ostream& out, const ControlState& c) {
  const std::string d = describe(c);
  // An empty label still prints its name; continuation lines are indented to the width of the
  // "name: " head so they line up under the first line.
  if (d.empty() && c.kind != "label") return;
  if (d.empty()) {
    out << "    " << c.name << ":\n";
    return;
  }
  const std::string head = "    " + c.name + ": ";
  out << head << indentLines(d, std::string(head.size(), ' ')) << '\n';
}

std::string how(const std::string& answeredBy) {
  if (answeredBy == "script") return " (answer script)";
  if (answeredBy == "default") return " (nobody answered: default)";
  if (answeredBy == "close") return " (closed)";
  // "program" and any other value add nothing.
  return {};
}

}  // namespace

void HeadlessRenderer::formShown(Form&, const WindowState& state) {
  if (!options_.print) return;
  std::ostream& o = out();
  o << "[window] " << quoted(state.caption) << '\n';
  for (const auto& c : state.controls) {
    if (c.visible) printControl(o, c);
  }
  o.flush();
}

void HeadlessRenderer::formChanged(Form& form, const WindowState& before, const WindowState& now) {
  if (!options_.print) return;
  std::ostream* o = nullptr;
  bool headed = false;
  // Prints the window header at most once, on the first change found. o stays null when nothing
  // changed, hence the check before flushing.
  const auto head = [&] {
    if (headed) return;
    headed = true;
    o = &out();
    *o << "[window] " << quoted(now.caption) << '\n';
  };
  if (before.caption != now.caption) {
    o = &out();
    *o << "[window] " << quoted(before.caption) << " is now " << quoted(now.caption) << '\n';
    // The caption line serves as the header.
    headed = true;
  }
  // The progress line shows these while an operation runs.
  const bool onLine = progress_ && &form == progressForm_;
  for (const auto& c : now.controls) {
    const ControlState* old = before.find(c.name);
    // A control missing from before is treated as new and printed if visible.
    if (old && *old == c) continue;
    if (onLine && (c.name == progressBar_ || c.name == progressMessage_)) continue;
    if (!c.visible) {
      if (old && old->visible) {
        head();
        *o << "    " << c.name << ": (hidden)\n";
      }
      continue;
    }
    const std::string d = describe(c);
    // A change that leaves the printed text the same, such as a field describe does not show,
    // prints nothing.
    if (old && old->visible && describe(*old) == d) continue;
    head();
    printControl(*o, c);
  }
  if (o) o->flush();
}

void HeadlessRenderer::formHidden(Form& form) {
  if (!options_.print) return;
  out() << "[window] " << quoted(form.caption.str()) << " closed\n";
  out().flush();
}

void HeadlessRenderer::messageBoxOpened(const MessageBox& box) {
  if (!options_.print) return;
  std::ostream& o = out();
  o << "[message] " << quoted(box.caption);
  if (box.icon != MessageIcon::None) o << " (" << iconName(box.icon) << ")";
  o << "\n    " << indentLines(box.text, "    ") << "\n   ";
  for (const auto& b : box.buttonCaptions()) o << " [ " << b << " ]";
  o << '\n';
  o.flush();
}

void HeadlessRenderer::messageAnswered(const MessageRecord& record) {
  if (!options_.print) return;
  std::ostream& o = out();
  if (record.dialog) {
    o << "[dialog] " << quoted(record.caption) << " -> ";
  } else {
    o << "    -> ";
  }
  o << record.answer << how(record.answeredBy) << '\n';
  o.flush();
}

void HeadlessRenderer::note(const std::string& text) {
  if (!options_.print) return;
  out() << "[nobody at the screen] " << text << '\n';
  out().flush();
}

void HeadlessRenderer::modalStarted(WindowHandle window) {
  Application& app = *application_;
  const std::string caption = app.caption(window);
  const auto answer = app.answers().next(caption, true);
  if (!answer) return;
  if (app.answer(window, *answer, "script")) return;
  std::fprintf(stderr, "zeffra: answer script: \"%s\" is no button of the window \"%s\"\n", answer->c_str(),
               caption.c_str());
}

void HeadlessRenderer::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the mutex before notifying, so a wake that arrives before idle starts
    // waiting is not lost: the wait predicate sees it.
    woken_ = true;
  }
  wakeUp_.notify_one();
}

void HeadlessRenderer::idle(const IdleState& state) {
  if (state.threadsAlive) {
    std::unique_lock lock(mutex_);
    // Waits at most threadWait of real time; resetting the flag makes the next idle wait again.
    wakeUp_.wait_for(lock, options_.threadWait, [&] { return woken_; });
    woken_ = false;
    return;
  }
  if (state.nextTimerDue && !state.quiet) {
    const auto wait = *state.nextTimerDue - Application::now();
    // A due time already passed returns at once, so the loop can fire the due timers.
    if (wait.count() > 0) {
      if (platform::installed()) {
        platform::clock().sleepFor(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
    return;
  }
  actForNobody(state);
}

// On the first idle pass for a modal window, the window gets its default answer and is recorded in
// defaulted_. If the same window is still open on a later pass, it is ended with the box's close
// answer, else its default button, or Cancel for a form. Example: a Yes/No box with default button
// index 1 has no close answer and ends with No.
void HeadlessRenderer::actForNobody(const IdleState& state) {
  Application& app = *application_;
  if (state.modal) {
    const std::string caption = app.caption(state.modal);
    if (!(defaulted_ == state.modal)) {
      defaulted_ = state.modal;
      note("\"" + caption + "\" gets its default answer");
      app.answerByDefault(state.modal);
      return;
    }
    note("\"" + caption + "\" is still open: it ends with Cancel");
    const MessageBox* box = app.messageBoxOf(state.modal);
    const ModalResult result =
        box ? box->closeAnswer().value_or(box->buttons[box->defaultButton]) : ModalResult::Cancel;
    app.endModal(state.modal, result, "default");
    return;
  }
  // With no modal window, the front window is handled instead.
  const WindowHandle top = app.activeWindow();
  if (!top) {
    note("no window is shown and nothing can happen: the application ends");
    app.terminate();
    return;
  }
  const std::string caption = app.caption(top);
  if (const auto answer = app.answers().next(caption, false)) {
    note("\"" + caption + "\": " + *answer + " (answer script)");
    if (app.answer(top, *answer, "script")) return;
    std::fprintf(stderr, "zeffra: answer script: \"%s\" is no button of the window \"%s\"\n", answer->c_str(),
                 caption.c_str());
  }
  // Reached when the script gave no answer or named no button of the window.
  note("closing \"" + caption + "\"");
  app.closeWindow(top);
  const Form* form = app.formOf(top);
  // A main form that refuses to close would leave nothing to happen, so the application is ended
  // to stop the run.
  if (form && form->visible && !app.terminated()) {
    note("\"" + caption + "\" does not close: the application ends");
    app.terminate();
  }
}

}  // namespace zeffra::ui
