// The application object: forms, the message loop, posted work, timers,
// message boxes and the window list. One exists per process; application()
// returns it.
//
//   ui::Application app;            // picks the renderer (makeRenderer())
//   app.initialize();               // message pump, answer script
//   app.title = "Zeffra";
//   app.createForm<TZeffraMain>();  // the first form is the main form
//   app.run();                      // until terminate() or the main form closes
//
// The loop. A round of message processing takes the toolkit's ready events,
// runs the work posted before the round (in order), fires the timers that
// are due on the machine's clock (in order of due time, each once), paints
// forms that need it, and compares what every shown form shows with the
// last round: a change goes to the trace and to the renderer. When a round
// did nothing, the renderer's idle() decides what happens (see
// ui/headless.h for the headless rules). Waits on the user-interface thread
// (platform::processMessages) run one round at a time.
//
// Modal display (Form::showModal, messageBox) runs the same rounds in a
// nested loop until the window is answered; the renderer may answer it at
// once (the headless answer script). Every message box and modal dialog
// leaves a "message" line in the trace.
#pragma once

#include "ui/answers.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/message_box.h"
#include "ui/renderer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {

// How long nothing visible must change (machine time) before the loop
// counts timers as unable to change anything.
inline constexpr std::chrono::seconds kQuietHorizon{60};

class Application {
 public:
  // Takes `renderer`, or the one makeRenderer() picks. Becomes the process's
  // application; only one may exist at a time.
  explicit Application(std::unique_ptr<Renderer> renderer = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Installs processMessages() as the platform's message pump (waits on this
  // thread let messages run; this thread becomes the user-interface thread)
  // and reads the answer script from ZEFFRA_ANSWERS (a malformed script is
  // reported on stderr and not used).
  void initialize();

  std::string title;
  bool showMainForm = true;

  // Makes a form the application owns and frees when it ends; the first one
  // made is the main form. onCreate runs after the constructor.
  template <class T, class... Args>
  T& createForm(Args&&... args) {
    auto form = std::make_unique<T>(std::forward<Args>(args)...);
    T& result = *form;
    adopt(std::move(form));
    return result;
  }
  Form* mainForm() const { return mainForm_; }

  // Shows the main form (when showMainForm is set and terminate() was not
  // called yet) and runs the loop until terminate() is called or the main
  // form closes.
  void run();
  // Ends the loop. A modal form that is up ends with Cancel; message boxes
  // stay until answered.
  void terminate();
  bool terminated() const { return terminated_; }
  // One round of message processing (on the user-interface thread).
  void processMessages();

  // Runs `work` on the user-interface thread, from the loop; safe from any
  // thread. False when no application runs (the work is dropped).
  bool post(std::function<void()> work);

  ModalResult messageBox(const std::string& text, const std::string& caption, unsigned flags = kMbOk);
  // The platform's message dialog: the caption comes from the type.
  ModalResult messageDialog(const std::string& text, MessageDialogType type, unsigned buttons = kMbOk);

  // The window list: shown forms and open message boxes, front first
  // (top-most windows before the others, the most recently shown first).
  std::vector<WindowHandle> windows() const;
  WindowHandle activeWindow() const;
  // The front-most shown window whose caption equals `caption`, ignoring the
  // case of ASCII letters as the platform does; none when there is none.
  WindowHandle findWindow(std::string_view caption) const;
  std::string caption(WindowHandle window) const;
  Form* formOf(WindowHandle window) const;
  const MessageBox* messageBoxOf(WindowHandle window) const;

  // A close request, as the platform's close message: a form closes (a
  // modal one with Cancel); a message box answers its close answer (OK for an
  // OK-only box, Cancel when it has Cancel) and a Yes/No box ignores it.
  // False when the window does not exist or ignored the request.
  bool closeWindow(WindowHandle window);
  // Sends `message` to a form; false when the window is no form.
  bool sendMessage(WindowHandle window, WindowMessage& message);
  // Sends `message` to every form, shown or not, until one handles it; true
  // when one did (its answer is in message.result).
  bool broadcast(WindowMessage& message);

  // Acting on a window as its user would. answer(): press the visible,
  // enabled button of that caption (without '&', any case), or answer the
  // result of that name ("Close" is a close request); false when neither is
  // possible. answerByDefault(): press the default button (a form without
  // one is closed). `by` goes to the message record.
  bool answer(WindowHandle window, std::string_view text, std::string_view by = "program");
  bool answerByDefault(WindowHandle window);
  // Ends a modal window with `result` whatever its code says (the last
  // resort when nothing closes it).
  void endModal(WindowHandle window, ModalResult result, std::string_view by);

  // A running operation's progress: `bar` and `message` (controls of a shown
  // form) go to the renderer after each round until endProgress(), when the
  // operation's result is in (the headless renderer shows them as one line
  // on a terminal). They must live until then.
  void startProgress(const ProgressBar& bar, const Label& message);
  void endProgress();

  AnswerScript& answers() { return answers_; }
  Renderer& renderer() { return *renderer_; }
  // The machine's clock (the host's steady clock when no backend runs).
  static std::chrono::nanoseconds now();

 private:
  friend class Form;
  friend class Timer;
  friend class Button;
  friend bool post(std::function<void()> work);

  struct TopWindow {
    WindowHandle handle;
    Form* form = nullptr;
    MessageBox* box = nullptr;
    std::uint64_t order = 0;
    bool topMost() const;
  };
  struct ModalFrame {
    WindowHandle handle;
    std::string answeredBy = "program";
    bool forced = false;  // endModal(): ends without asking the form
  };

  void adopt(std::unique_ptr<Form> form);
  void enqueue(std::function<void()> work);  // with the application lock held
  void registerForm(Form& form);
  void unregisterForm(Form& form);
  void formShown(Form& form);
  void formHidden(Form& form);
  void freeForm(Form& form);
  ModalResult showModal(Form& form);
  void noteChange();
  void timerChanged() { noteChange(); }

  bool round();
  void idle(WindowHandle modal);
  bool fireTimers();
  bool paintForms();
  void compareForms();
  void reportProgress();
  void place(Form& form);
  const TopWindow* find(WindowHandle window) const;
  std::vector<TopWindow> ordered() const;
  ModalFrame* frame(WindowHandle window);
  void recordMessage(MessageRecord record);

  std::unique_ptr<Renderer> renderer_;
  AnswerScript answers_;
  bool pumpInstalled_ = false;
  bool terminated_ = false;
  Form* mainForm_ = nullptr;
  std::vector<std::unique_ptr<Form>> owned_;
  std::vector<Form*> forms_;
  std::vector<TopWindow> shown_;
  std::map<std::uint64_t, WindowState> states_;  // last captured, per shown form
  std::vector<ModalFrame> modal_;
  std::uint64_t order_ = 0;
  std::mutex postMutex_;
  std::deque<std::function<void()>> posted_;
  std::chrono::nanoseconds lastChange_{0};
  const ProgressBar* progressBar_ = nullptr;
  const Label* progressMessage_ = nullptr;
};

// The process's application, or null.
Application* application();

// Application::post on the process's application; safe from any thread.
bool post(std::function<void()> work);

// Number of ui::Thread workers started and not yet ended.
int threadsAlive();

}  // namespace zeffra::ui
