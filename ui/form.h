// A form: a top-level window with its controls. A window class derives from
// Form, declares its controls as members and sets their properties and
// handlers in its constructor:
//
//   class TShowMsg : public ui::Form {
//    public:
//     explicit TShowMsg(ui::Form* owner) : Form(owner, "TShowMsg") {
//       setClientSize(362, 104);
//       position = ui::FormPosition::OwnerFormCenter;
//       cmdYes.caption = "&Yes";
//       cmdYes.isDefault = true;
//       cmdYes.onClick = ui::handler(this, &TShowMsg::cmdYesClick);
//       ...
//     }
//     ui::Label lblShowMsg{this, "lblShowMsg"};
//     ui::Button cmdYes{this, "cmdYes"};
//     void cmdYesClick(ui::Component*) { ...; close(); }
//   };
//
// `onCreate` runs when the application creates the form (createForm) or when
// it is made with newForm(); `onDestroy` runs when the application frees it
// or the newForm() pointer goes. A form on the stack gets neither unless its
// code calls created() and destroying() itself.
#pragma once

#include "ui/controls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::ui {

class Application;

// A window as the application's window list knows it; 0 is no window.
struct WindowHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const WindowHandle&) const = default;
};

enum class BorderStyle { None, Single, Sizeable, Dialog, ToolWindow, SizeToolWin };
enum class FormPosition { Designed, Default, ScreenCenter, DesktopCenter, MainFormCenter, OwnerFormCenter };
enum class FormStyle { Normal, StayOnTop };
enum class CloseAction { None, Hide, Free, Minimize };

struct BorderIcons {
  bool systemMenu = true;
  bool minimize = true;
  bool maximize = true;
  bool help = false;
};

// Keys the form reacts to itself.
inline constexpr int kKeyReturn = 0x0D;
inline constexpr int kKeyEscape = 0x1B;
inline constexpr int kKeyF4 = 0x73;

struct ShiftState {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
};

// A window message sent to a form (onMessage sees it before the form's own
// handling).
inline constexpr std::uint32_t kMessageClose = 0x0010;
inline constexpr std::uint32_t kMessagePowerBroadcast = 0x0218;

struct WindowMessage {
  std::uint32_t id = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::intptr_t result = 0;
  bool handled = false;  // set by a handler that answered it
};

class Form : public Control {
 public:
  explicit Form(Form* owner = nullptr, std::string name = {});
  ~Form() override;
  std::string_view kind() const override { return "form"; }

  // Outer size (width, height, inherited) and client area. Set one pair; the
  // other follows from the border: setClientSize() and setBounds() update both
  // at once, plain assignments at the next show or round of messages.
  int clientWidth = 0;
  int clientHeight = 0;
  BorderStyle borderStyle = BorderStyle::Sizeable;
  BorderIcons borderIcons;
  FormPosition position = FormPosition::Designed;
  FormStyle formStyle = FormStyle::Normal;
  bool keyPreview = false;
  bool acceptEscape = true;  // false: Escape does not press the cancel button
  ModalResult modalResult = ModalResult::None;
  // The system menu's entries; code may remove entries by position (removing
  // the "&Close" entry takes away the close box and Alt+F4).
  std::vector<std::string> systemMenu;

  NotifyEvent onCreate;
  NotifyEvent onShow;
  NotifyEvent onHide;
  NotifyEvent onPaint;
  NotifyEvent onDestroy;
  std::function<void(Component* sender, CloseAction& action)> onClose;
  std::function<void(Component* sender, bool& canClose)> onCloseQuery;
  // With keyPreview: sees keys first; setting `key` to 0 consumes it.
  std::function<void(Component* sender, int& key, ShiftState shift)> onKeyDown;
  std::function<void(Form& form, WindowMessage& message)> onMessage;

  Form* owner() const { return owner_; }
  WindowHandle handle() const { return handle_; }

  void setClientSize(int newClientWidth, int newClientHeight);
  void setBounds(int newLeft, int newTop, int newWidth, int newHeight);
  // Brings client and outer size in line after plain assignments.
  void syncSize();
  int frameWidth() const;    // border width on each side
  int captionHeight() const; // height of the title bar

  void show();
  void hide();
  // Closes the window: a modal one ends with Cancel; otherwise onCloseQuery
  // may refuse, onClose picks the action (hide by default, or free); closing
  // the main form ends the application.
  void close();
  // Shows the window modally and returns its modal result once a button,
  // close() or the application's answer rules end it. After the application
  // was told to terminate it returns Cancel at once, showing nothing.
  ModalResult showModal();
  bool modal() const { return modal_; }
  // Frees the window from the message loop (application-owned forms; other
  // forms are hidden).
  void release();
  void makeTopMost() { formStyle = FormStyle::StayOnTop; }
  bool topMost() const { return formStyle == FormStyle::StayOnTop; }
  // The title bar has a close box (and Alt+F4 closes).
  bool hasCloseBox() const;
  bool removeSystemMenuItem(std::size_t position);

  // A key pressed while the window is active. Enter presses the default
  // button, Escape the cancel button, Alt+F4 closes; true when something
  // handled the key.
  bool keyDown(int key, ShiftState shift = {});
  // A window message; runs onMessage, then the form's own handling (a close
  // message closes the window).
  void sendMessage(WindowMessage& message);

  // The default and the cancel button when visible and enabled, or null.
  Button* defaultButton();
  Button* cancelButton();

  // Runs onCreate (once).
  void created();
  // Runs onDestroy and leaves the application's lists (once); a form's class
  // calls it first in its destructor when it is not freed by the library.
  void destroying();

 private:
  friend class Application;
  friend class Button;
  friend class BitmapButton;
  Form* owner_;
  WindowHandle handle_;
  bool modal_ = false;
  bool createdRun_ = false;
  bool destroyingRun_ = false;
  bool ownedByApplication_ = false;
  bool needsPaint_ = false;
  std::string modalAnswer_;  // the caption of the button that ended the modal display
  int syncedWidth_ = 0, syncedHeight_ = 0, syncedClientWidth_ = 0, syncedClientHeight_ = 0;
};

// A form made on the heap by code that owns it (a dialog for one question):
// onCreate runs now, onDestroy when the pointer goes.
struct FormDeleter {
  void operator()(Form* form) const;
};
template <class T>
using FormPtr = std::unique_ptr<T, FormDeleter>;

template <class T, class... Args>
FormPtr<T> newForm(Args&&... args) {
  FormPtr<T> form(new T(std::forward<Args>(args)...));
  form->created();
  return form;
}

}  // namespace zeffra::ui
