/*
 * Runs the one application object and its event loop. A mutex-guarded global pointer lets any
 * thread post work or wake the renderer. Each round pumps renderer events, runs posted work, fires
 * due timers, paints forms flagged for painting, and compares each shown form's captured state
 * with the last one so the renderer and trace learn of changes. Shown forms and message boxes are
 * kept in shown_ with a raise counter, and ordered() sorts them topmost first. Modal forms and
 * message boxes run nested rounds until answer, answerByDefault, closeWindow or endModal sets a
 * result. Each finished modal is reported as a MessageRecord.
 */
#include "ui/application.h"

#include "platform/platform.h"
#include "platform/pump.h"
#include "platform/trace.h"
#include "ui/internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zeffra::ui {

namespace internal {

// These statics are built on first use, so other threads and other static objects can reach them
// whatever the order of initialisation.
std::mutex& applicationMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<Application*>& currentApplication() {
  static std::atomic<Application*> app{nullptr};
  return app;
}

// Read by threadsAlive. idle treats a count above zero as ongoing activity.
std::atomic<int>& aliveThreads() {
  static std::atomic<int> count{0};
  return count;
}

// The destructor clears the pointer under this same mutex before the renderer is destroyed. So
// while the lock is held, a non-null pointer still has a live renderer.
void wakeApplication() {
  std::lock_guard lock(applicationMutex());
  if (Application* app = currentApplication().load()) app->renderer().wake();
}

}  // namespace internal

Application* application() { return internal::currentApplication().load(); }

// Gives false when no application exists. The lock keeps the destructor from clearing the pointer
// between the check and the enqueue.
bool post(std::function<void()> work) {
  std::lock_guard lock(internal::applicationMutex());
  Application* app = internal::currentApplication().load();
  if (!app) return false;
  app->enqueue(std::move(work));
  return true;
}

int threadsAlive() { return internal::aliveThreads().load(); }

// Uses the installed platform's clock, which may be a simulated one, so timers and the quiet
// horizon follow it. Without a platform it uses the steady clock.
std::chrono::nanoseconds Application::now() {
  if (platform::installed()) return platform::clock().now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// A message box is always topmost. A form is topmost only when it asks to be.
bool Application::TopWindow::topMost() const { return box != nullptr || (form && form->topMost()); }

// With no renderer given, the default one is made. Registering under the mutex makes a second live
// Application abort, not replace the first.
Application::Application(std::unique_ptr<Renderer> renderer) : renderer_(std::move(renderer)) {
  if (!renderer_) renderer_ = makeRenderer();
  {
    std::lock_guard lock(internal::applicationMutex());
    if (internal::currentApplication().load()) {
      std::fputs("zeffra: a second application object was made while one exists\n", stderr);
      std::abort();
    }
    internal::currentApplication().store(this);
  }
  renderer_->attach(*this);
  lastChange_ = now();
}

// Progress ends while the renderer and progress controls are still reachable.
Application::~Application() {
  endProgress();
  // The forms go first, while they can still reach the application.
  while (!owned_.empty()) {
    // Forms are destroyed newest first. Each gets destroying() before its unique_ptr frees it.
    std::unique_ptr<Form> form = std::move(owned_.back());
    owned_.pop_back();
    form->destroying();
    form.reset();
  }
  {
    std::lock_guard lock(internal::applicationMutex());
    internal::currentApplication().store(nullptr);
  }
  // Work nobody will run; dropping it frees threads that free themselves.
  std::deque<std::function<void()>> pending;
  {
    std::lock_guard lock(postMutex_);
    // The queue is swapped out under the lock and the closures are destroyed after the lock is
    // released, so their destructors run without postMutex_ held.
    pending.swap(posted_);
  }
  pending.clear();
  if (pumpInstalled_) platform::setMessagePump({});
}

// Must be called before platform code waits for the UI: the installed pump runs one round. A
// malformed ZEFFRA_ANSWERS is reported and leaves answers_ as it was.
void Application::initialize() {
  platform::setMessagePump([this] { processMessages(); });
  pumpInstalled_ = true;
  AnswerScript script;
  std::string error;
  if (script.loadEnvironment(error)) {
    answers_ = std::move(script);
  } else {
    std::fprintf(stderr, "zeffra: ZEFFRA_ANSWERS: %s; no window is answered from it\n", error.c_str());
  }
}

void Application::adopt(std::unique_ptr<Form> form) {
  Form& f = *form;
  f.ownedByApplication_ = true;
  owned_.push_back(std::move(form));
  f.created();
  // The first form adopted becomes the main form.
  if (!mainForm_) mainForm_ = &f;
}

void Application::registerForm(Form& form) { forms_.push_back(&form); }

// A form destroyed while shown is dropped from shown_ and reported as hidden first. The renderer
// hears formDestroyed only for a form that was registered.
void Application::unregisterForm(Form& form) {
  const auto it = std::find_if(shown_.begin(), shown_.end(), [&](const TopWindow& w) { return w.form == &form; });
  if (it != shown_.end()) {
    shown_.erase(it);
    if (platform::trace::enabled()) {
      platform::trace::write({{"type", "window"}, {"event", "hidden"}, {"caption", form.caption.str()}});
    }
    renderer_->formHidden(form);
    noteChange();
  }
  const bool known = std::find(forms_.begin(), forms_.end(), &form) != forms_.end();
  std::erase(forms_, &form);
  if (mainForm_ == &form) mainForm_ = nullptr;
  if (known) renderer_->formDestroyed(form);
}

void Application::freeForm(Form& form) {
  const auto it = std::find_if(owned_.begin(), owned_.end(), [&](const auto& p) { return p.get() == &form; });
  if (it == owned_.end()) return;
  // The moved-out pointer frees the form when this function returns, after destroying(). A form
  // the application does not own is left alone.
  std::unique_ptr<Form> owned = std::move(*it);
  owned_.erase(it);
  owned->destroying();
}

namespace {
// Runs before placing and before each state capture, so compared states use the final sizes.
void prepare(Form& form) {
  form.syncSize();
  form.forEachControl([](Control& c) {
    if (c.autoSize) c.adjustSize();
  });
}

nlohmann::ordered_json windowLine(std::string_view event, const WindowState& state) {
  return {{"type", "window"}, {"event", event}, {"caption", state.caption}, {"controls", state.controlsJson()}};
}
}  // namespace

// Centring: an 80x25 screen and a 40x10 form give left 20 and top 7, since (25-10)/2 is rounded
// down. With no anchor, or with the form as its own anchor, the screen is used.
void Application::place(Form& form) {
  const TextSize screen = renderer_->screenSize();
  const auto centreOn = [&](int x, int y, int w, int h) {
    form.left = x + (w - form.width) / 2;
    form.top = y + (h - form.height) / 2;
  };
  switch (form.position) {
    case FormPosition::ScreenCenter:
    case FormPosition::DesktopCenter: centreOn(0, 0, screen.width, screen.height); break;
    case FormPosition::MainFormCenter:
    case FormPosition::OwnerFormCenter: {
      Form* anchor = form.position == FormPosition::MainFormCenter ? mainForm_ : form.owner();
      if (anchor && anchor != &form) {
        centreOn(anchor->left, anchor->top, anchor->width, anchor->height);
      } else {
        centreOn(0, 0, screen.width, screen.height);
      }
      break;
    }
    case FormPosition::Designed:
    case FormPosition::Default: break;
  }
}

void Application::formShown(Form& form) {
  // Showing a form that is already shown only raises it, which changes its place in ordered().
  for (auto& w : shown_) {
    if (w.form == &form) {
      w.order = ++order_;
      return;
    }
  }
  prepare(form);
  place(form);
  TopWindow w;
  w.handle = form.handle();
  w.form = &form;
  w.order = ++order_;
  const WindowState state = captureState(form);
  // The first captured state is the baseline that compareForms later compares against.
  states_[w.handle.id] = state;
  shown_.push_back(w);
  form.needsPaint_ = true;
  if (platform::trace::enabled()) platform::trace::write(windowLine("shown", state));
  renderer_->formShown(form, state);
  noteChange();
}

void Application::formHidden(Form& form) {
  const auto it = std::find_if(shown_.begin(), shown_.end(), [&](const TopWindow& w) { return w.form == &form; });
  if (it == shown_.end()) return;
  states_.erase(it->handle.id);
  shown_.erase(it);
  if (platform::trace::enabled()) {
    platform::trace::write({{"type", "window"}, {"event", "hidden"}, {"caption", form.caption.str()}});
  }
  renderer_->formHidden(form);
  noteChange();
}

// Resets every timer's count, so idle can call the application quiet only after each armed timer
// has fired twice since this change.
void Application::noteChange() {
  lastChange_ = now();
  for (Timer* t : internal::timers()) t->firesSinceChange_ = 0;
}

// ---- The loop ----

void Application::run() {
  if (mainForm_ && showMainForm && !terminated_) mainForm_->show();
  while (!terminated_) {
    // idle is reached only when the round did nothing and no terminate arrived during it.
    if (!round() && !terminated_) idle({});
  }
}

void Application::terminate() {
  terminated_ = true;
  // The wake makes the renderer's idle wait return, so the loop sees terminated_.
  renderer_->wake();
}

void Application::processMessages() { round(); }

bool Application::post(std::function<void()> work) {
  std::lock_guard lock(internal::applicationMutex());
  // Refuses work aimed at an application that is no longer the current one.
  if (internal::currentApplication().load() != this) return false;
  enqueue(std::move(work));
  return true;
}

void Application::enqueue(std::function<void()> work) {
  {
    std::lock_guard queueLock(postMutex_);
    posted_.push_back(std::move(work));
  }
  // The wake comes after the queue lock is released, so the renderer never runs with postMutex_
  // held.
  renderer_->wake();
}

bool Application::round() {
  renderer_->pumpEvents();
  bool busy = false;
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(postMutex_);
    // Work posted by this batch goes into the fresh queue and runs next round, not in this loop.
    work.swap(posted_);
  }
  if (!work.empty()) {
    busy = true;
    noteChange();
    for (auto& w : work) w();
  }
  // Busy when posted work, a timer handler or a paint handler ran. A state change found by
  // compareForms does not count.
  busy = fireTimers() || busy;
  busy = paintForms() || busy;
  compareForms();
  reportProgress();
  return busy;
}

void Application::startProgress(const ProgressBar& bar, const Label& message) {
  // Only pointers are kept: bar and message must stay alive until endProgress.
  progressBar_ = &bar;
  progressMessage_ = &message;
  reportProgress();
}

void Application::endProgress() {
  if (!progressBar_) return;
  reportProgress();
  progressBar_ = nullptr;
  progressMessage_ = nullptr;
  renderer_->progressEnded();
}

void Application::reportProgress() {
  if (!progressBar_) return;
  renderer_->progressChanged(*progressBar_, *progressMessage_);
}

bool Application::fireTimers() {
  const auto t = now();
  std::vector<Timer*> due;
  for (Timer* timer : internal::timers()) {
    if (timer->armed_ && timer->onTimer && timer->due_ <= t) due.push_back(timer);
  }
  // Timers that are due run earliest due first. Equal due times run in sequence_ order.
  std::sort(due.begin(), due.end(), [](const Timer* a, const Timer* b) {
    return a->due_ != b->due_ ? a->due_ < b->due_ : a->sequence_ < b->sequence_;
  });
  bool fired = false;
  for (Timer* timer : due) {
    // An earlier handler may have stopped, restarted or destroyed it.
    const auto& live = internal::timers();
    if (std::find(live.begin(), live.end(), timer) == live.end()) continue;
    // Rechecked because an earlier handler may have stopped, disarmed or pushed back this timer.
    if (!timer->armed_ || !timer->onTimer || timer->due_ > now()) continue;
    // The next due time is counted from now, not from the missed one: with a 100 ms interval, a
    // timer due at 1000 ms and fired at 1030 ms is next due at 1130 ms.
    timer->due_ = now() + std::chrono::milliseconds(timer->interval.get());
    ++timer->firesSinceChange_;
    const NotifyEvent handler = timer->onTimer;
    handler(timer);
    fired = true;
  }
  return fired;
}

bool Application::paintForms() {
  bool painted = false;
  std::vector<Form*> forms;
  for (const auto& w : shown_) {
    // Collected first because a paint handler may show or hide forms while the loop runs.
    if (w.form && w.form->needsPaint_) forms.push_back(w.form);
  }
  for (Form* form : forms) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end() || !form->visible) continue;
    // Cleared before the handler runs, so a handler that sets it again gets painted next round.
    form->needsPaint_ = false;
    if (form->onPaint) {
      form->onPaint(form);
      painted = true;
    }
  }
  return painted;
}

void Application::compareForms() {
  std::vector<WindowHandle> handles;
  for (const auto& w : shown_) {
    // Only handles are kept, and each is looked up again, because renderer callbacks and trace
    // writes may change shown_.
    if (w.form) handles.push_back(w.handle);
  }
  for (WindowHandle h : handles) {
    const TopWindow* w = find(h);
    if (!w || !w->form) continue;
    Form& form = *w->form;
    prepare(form);
    WindowState state = captureState(form);
    // operator[] inserts an empty state for a handle seen for the first time, so its first capture
    // counts as a change.
    WindowState& last = states_[h.id];
    if (state == last) continue;
    if (platform::trace::enabled()) platform::trace::write(windowLine("changed", state));
    const WindowState before = std::move(last);
    last = state;
    form.needsPaint_ = true;
    renderer_->formChanged(form, before, state);
    noteChange();
  }
}

void Application::idle(WindowHandle modal) {
  IdleState state;
  state.modal = modal;
  state.threadsAlive = threadsAlive() > 0;
  {
    // A worker posts its end before it counts itself out: work that arrived
    // after the round looked runs first.
    std::lock_guard lock(postMutex_);
    // A worker posts its final work before it decrements the count. Returning here lets that work
    // run in the next round before the thread count is trusted.
    if (!posted_.empty()) return;
  }
  // A live worker counts as a change on every idle, so quiet stays false while any worker runs.
  if (state.threadsAlive) noteChange();
  bool allFiredTwice = true;
  for (Timer* t : internal::timers()) {
    if (!t->armed_ || !t->onTimer) continue;
    if (!state.nextTimerDue || t->due_ < *state.nextTimerDue) state.nextTimerDue = t->due_;
    if (t->firesSinceChange_ < 2) allFiredTwice = false;
  }
  // Quiet needs both kQuietHorizon without a change and two fires of every armed timer since then.
  // With no armed timer, only the time counts.
  state.quiet = now() - lastChange_ >= kQuietHorizon && allFiredTwice;
  renderer_->idle(state);
}

// ---- Modal display ----

Application::ModalFrame* Application::frame(WindowHandle window) {
  for (auto& f : modal_) {
    if (f.handle == window) return &f;
  }
  return nullptr;
}

void Application::recordMessage(MessageRecord record) {
  if (platform::trace::enabled()) platform::trace::write(record.toJson());
  renderer_->messageAnswered(record);
}

ModalResult Application::showModal(Form& form) {
  // After terminate, a modal returns Cancel without being shown.
  if (terminated_) return ModalResult::Cancel;
  const WindowHandle window = form.handle();
  form.modalResult = ModalResult::None;
  form.modalAnswer_.clear();
  form.modal_ = true;
  modal_.push_back({window});
  form.show();
  renderer_->modalStarted(window);
  CloseAction action = CloseAction::Hide;
  for (;;) {
    ModalFrame* f = frame(window);
    // A frame forced by endModal ends the loop without asking onCloseQuery or onClose.
    if (f && f->forced) break;
    if (form.modalResult != ModalResult::None) {
      bool canClose = true;
      if (form.onCloseQuery) form.onCloseQuery(&form, canClose);
      // onClose may change the action. When the result is refused, it is cleared and the dialog
      // stays open.
      action = canClose ? CloseAction::Hide : CloseAction::None;
      if (canClose && form.onClose) form.onClose(&form, action);
      if (action != CloseAction::None) break;
      form.modalResult = ModalResult::None;
      form.modalAnswer_.clear();
    }
    if (terminated_) {
      form.modalResult = ModalResult::Cancel;
      break;
    }
    const bool busy = round();
    // A result set in this round is checked at the top of the loop before any idle.
    if (form.modalResult != ModalResult::None || terminated_) continue;
    f = frame(window);
    if (f && f->forced) continue;
    if (!busy) idle(window);
  }
  form.modal_ = false;
  MessageRecord record;
  record.dialog = true;
  record.caption = form.caption.str();
  // Text joins the captions of the showing labels with newlines. Buttons lists the captions of the
  // showing buttons in control order.
  form.forEachControl([&](Control& c) {
    if (!c.showing()) return;
    if (dynamic_cast<Label*>(&c)) {
      record.text += (record.text.empty() ? "" : "\n") + c.caption.str();
    } else if (dynamic_cast<Button*>(&c)) {
      record.buttons.push_back(c.caption.str());
    }
  });
  // A text answer given to the dialog wins over the name of its result.
  record.answer = form.modalAnswer_.empty() ? std::string(resultName(form.modalResult)) : form.modalAnswer_;
  if (ModalFrame* f = frame(window)) record.answeredBy = f->answeredBy;
  std::erase_if(modal_, [&](const ModalFrame& f) { return f.handle == window; });
  recordMessage(std::move(record));
  // Free releases the form. Every other action only hides it.
  if (action == CloseAction::Free) {
    form.release();
  } else {
    form.hide();
  }
  return form.modalResult;
}

ModalResult Application::messageBox(const std::string& text, const std::string& caption, unsigned flags) {
  // The box lives on this stack frame. Its pointer in shown_ is removed before the function
  // returns.
  MessageBox box = MessageBox::make(text, caption, flags);
  box.handle.id = internal::nextWindowId();
  TopWindow w;
  w.handle = box.handle;
  w.box = &box;
  w.order = ++order_;
  shown_.push_back(w);
  modal_.push_back({box.handle});
  noteChange();
  renderer_->messageBoxOpened(box);
  renderer_->modalStarted(box.handle);
  // Rounds run until something sets box.result: answer, answerByDefault, closeWindow, endModal, or
  // a handler reacting to renderer events.
  while (box.result == ModalResult::None) {
    const bool busy = round();
    if (box.result != ModalResult::None) break;
    if (!busy) idle(box.handle);
  }
  renderer_->messageBoxClosed(box);
  MessageRecord record;
  record.caption = box.caption;
  record.text = box.text;
  record.buttons = box.buttonCaptions();
  record.answer = std::string(resultName(box.result));
  if (ModalFrame* f = frame(box.handle)) record.answeredBy = f->answeredBy;
  std::erase_if(modal_, [&](const ModalFrame& f) { return f.handle == box.handle; });
  std::erase_if(shown_, [&](const TopWindow& t) { return t.handle == box.handle; });
  noteChange();
  recordMessage(std::move(record));
  return box.result;
}

ModalResult Application::messageDialog(const std::string& text, MessageDialogType type, unsigned buttons) {
  switch (type) {
    // Only the low four bits of buttons are kept, then this type's icon flag is added. The caption
    // is fixed per type.
    case MessageDialogType::Warning: return messageBox(text, "Warning", (buttons & 0xF) | kMbIconWarning);
    case MessageDialogType::Error: return messageBox(text, "Error", (buttons & 0xF) | kMbIconError);
    case MessageDialogType::Information:
      return messageBox(text, "Information", (buttons & 0xF) | kMbIconInformation);
    case MessageDialogType::Confirmation: return messageBox(text, "Confirm", (buttons & 0xF) | kMbIconQuestion);
  }
  // Reached only for a type value outside the four handled cases.
  return ModalResult::None;
}

// ---- The window list ----

const Application::TopWindow* Application::find(WindowHandle window) const {
  for (const auto& w : shown_) {
    if (w.handle == window) return &w;
  }
  return nullptr;
}

std::vector<Application::TopWindow> Application::ordered() const {
  std::vector<TopWindow> list = shown_;
  // Topmost windows come first. Within each group, the most recently shown or raised comes first.
  std::sort(list.begin(), list.end(), [](const TopWindow& a, const TopWindow& b) {
    if (a.topMost() != b.topMost()) return a.topMost();
    return a.order > b.order;
  });
  return list;
}

std::vector<WindowHandle> Application::windows() const {
  std::vector<WindowHandle> handles;
  for (const auto& w : ordered()) handles.push_back(w.handle);
  return handles;
}

WindowHandle Application::activeWindow() const {
  const auto list = ordered();
  // The front of ordered() is active, so an open message box is active whenever one exists.
  return list.empty() ? WindowHandle{} : list.front().handle;
}

std::string Application::caption(WindowHandle window) const {
  if (const TopWindow* w = find(window)) return w->box ? w->box->caption : w->form->caption.str();
  // Also finds registered forms that are not shown.
  if (Form* f = formOf(window)) return f->caption.str();
  return {};
}

WindowHandle Application::findWindow(std::string_view text) const {
  for (const auto& w : ordered()) {
    const std::string c = w.box ? w.box->caption : w.form->caption.str();
    // The case-insensitive match returns the first in ordered(), so a topmost or newer window wins
    // over an older one with the same caption.
    if (internal::equalsIgnoreCase(c, text)) return w.handle;
  }
  return {};
}

Form* Application::formOf(WindowHandle window) const {
  for (Form* f : forms_) {
    if (f->handle() == window) return f;
  }
  return nullptr;
}

const MessageBox* Application::messageBoxOf(WindowHandle window) const {
  const TopWindow* w = find(window);
  return w ? w->box : nullptr;
}

bool Application::closeWindow(WindowHandle window) {
  if (const TopWindow* w = find(window); w && w->box) {
    const auto answer = w->box->closeAnswer();
    // A box with no close answer cannot be closed. The caller gets false and the box stays open.
    if (!answer) return false;
    if (ModalFrame* f = frame(window)) f->answeredBy = "close";
    w->box->result = *answer;
    return true;
  }
  Form* form = formOf(window);
  if (!form) return false;
  if (ModalFrame* f = frame(window)) f->answeredBy = "close";
  WindowMessage message;
  message.id = kMessageClose;
  form->sendMessage(message);
  return true;
}

bool Application::sendMessage(WindowHandle window, WindowMessage& message) {
  Form* form = formOf(window);
  if (!form) return false;
  form->sendMessage(message);
  return true;
}

bool Application::broadcast(WindowMessage& message) {
  // Iterates over a copy. A form unregistered by an earlier handler is skipped, and the first form
  // to mark the message handled stops the broadcast.
  const auto forms = forms_;
  for (Form* f : forms) {
    if (std::find(forms_.begin(), forms_.end(), f) == forms_.end()) continue;
    f->sendMessage(message);
    if (message.handled) return true;
  }
  return false;
}

namespace {
// The button and every control above it, up to but not including its form, must be enabled. The
// form's own enabled flag is not checked.
bool usableButton(Button& b) {
  if (!b.showing()) return false;
  for (Control* c = &b; c && !dynamic_cast<Form*>(c); c = c->parent()) {
    if (!c->enabled) return false;
  }
  return true;
}
}  // namespace

bool Application::answer(WindowHandle window, std::string_view text, std::string_view by) {
  // Text and button captions are compared without their accelerator and in any case, so "&yes"
  // matches a button captioned "&Yes".
  const std::string wanted = stripAccelerator(text);
  if (const TopWindow* w = find(window); w && w->box) {
    // A box is matched first by its buttons' result names, then by "Close" if it has a close
    // answer.
    for (ModalResult b : w->box->buttons) {
      if (internal::equalsIgnoreCase(resultName(b), wanted)) {
        if (ModalFrame* f = frame(window)) f->answeredBy = std::string(by);
        w->box->result = b;
        return true;
      }
    }
    if (internal::equalsIgnoreCase(wanted, "Close")) {
      if (!w->box->closeAnswer()) return false;
      if (ModalFrame* f = frame(window)) f->answeredBy = std::string(by);
      w->box->result = *w->box->closeAnswer();
      return true;
    }
    return false;
  }
  Form* form = formOf(window);
  if (!form) return false;
  Button* button = nullptr;
  form->forEachControl([&](Control& c) {
    auto* b = dynamic_cast<Button*>(&c);
    // Picks the first usable button in control order whose caption matches.
    if (!button && b && usableButton(*b) && internal::equalsIgnoreCase(stripAccelerator(b->caption.str()), wanted)) {
      button = b;
    }
  });
  if (button) {
    if (ModalFrame* f = frame(window)) f->answeredBy = std::string(by);
    button->click();
    return true;
  }
  if (internal::equalsIgnoreCase(wanted, "Close")) {
    if (ModalFrame* f = frame(window)) f->answeredBy = std::string(by);
    WindowMessage message;
    message.id = kMessageClose;
    form->sendMessage(message);
    return true;
  }
  const ModalResult result = resultFromName(wanted);
  // A bare result name like "OK" ends a modal form with no such button. Non-modal forms refuse it.
  if (result != ModalResult::None && form->modal()) {
    if (ModalFrame* f = frame(window)) f->answeredBy = std::string(by);
    form->modalResult = result;
    return true;
  }
  return false;
}

bool Application::answerByDefault(WindowHandle window) {
  if (const TopWindow* w = find(window); w && w->box) {
    if (ModalFrame* f = frame(window)) f->answeredBy = "default";
    // The box's defaultButton is an index into its buttons.
    w->box->result = w->box->buttons[w->box->defaultButton];
    return true;
  }
  Form* form = formOf(window);
  if (!form) return false;
  if (ModalFrame* f = frame(window)) f->answeredBy = "default";
  if (Button* b = form->defaultButton()) {
    b->click();
  } else {
    // Without a default button, the form is closed instead.
    form->close();
  }
  return true;
}

void Application::endModal(WindowHandle window, ModalResult result, std::string_view by) {
  ModalFrame* f = frame(window);
  // Acts only on windows with a modal frame. Other windows are ignored.
  if (!f) return;
  f->answeredBy = std::string(by);
  if (const TopWindow* w = find(window); w && w->box) {
    w->box->result = result;
    return;
  }
  if (Form* form = formOf(window)) {
    form->modalResult = result;
    // Forced makes showModal stop with this result without asking onCloseQuery.
    f->forced = true;
  }
}

}  // namespace zeffra::ui
