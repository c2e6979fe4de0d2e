/*
 * Implements the form: keeping outer and client size in step, showing, hiding and closing with
 * notices to the application, routing keys and window messages to the default and cancel buttons,
 * and once-only create and destroy hooks. The constructor registers the form with the application
 * and the destructor unregisters it. release() does not free the form at once but posts a task
 * that finds the form again by its handle.
 */
#include "ui/form.h"

#include "ui/application.h"
#include "ui/internal.h"

#include <algorithm>

namespace zeffra::ui {

namespace internal {
// Pre-increment makes the first id 1, so 0 remains "no window" for WindowHandle.
std::uint64_t nextWindowId() {
  static std::atomic<std::uint64_t> id{0};
  return ++id;
}
}  // namespace internal

Form::Form(Form* owner, std::string name) : Control(nullptr, std::move(name)), owner_(owner) {
  handle_.id = internal::nextWindowId();
  visible = false;
  color = clBtnFace;
  systemMenu = {"&Restore", "&Move", "&Size", "Mi&nimize", "Ma&ximize", "-", "&Close\tAlt+F4"};
  if (Application* app = application()) app->registerForm(*this);
}

Form::~Form() {
  if (Application* app = application()) app->unregisterForm(*this);
}

// Example: Dialog has a frame of 3 and a caption of 19, so setClientSize(362, 104) gives 368 by
// 104 + 6 + 19 = 129.
int Form::frameWidth() const {
  switch (borderStyle) {
    case BorderStyle::None: return 0;
    case BorderStyle::Sizeable:
    case BorderStyle::SizeToolWin: return 4;
    default: return 3;
  }
}

int Form::captionHeight() const {
  switch (borderStyle) {
    case BorderStyle::None: return 0;
    case BorderStyle::ToolWindow:
    case BorderStyle::SizeToolWin: return 16;
    default: return 19;
  }
}

void Form::setClientSize(int newClientWidth, int newClientHeight) {
  clientWidth = newClientWidth;
  clientHeight = newClientHeight;
  width = clientWidth + 2 * frameWidth();
  height = clientHeight + 2 * frameWidth() + captionHeight();
  // The snapshots record the agreed sizes so that syncSize() can tell which side code changed
  // later.
  syncedWidth_ = width;
  syncedHeight_ = height;
  syncedClientWidth_ = clientWidth;
  syncedClientHeight_ = clientHeight;
}

void Form::setBounds(int newLeft, int newTop, int newWidth, int newHeight) {
  left = newLeft;
  top = newTop;
  width = newWidth;
  height = newHeight;
  syncSize();
}

// The pair that differs from its snapshot wins, and an outer change beats a client change.
// Example: with a Dialog border, width set from 368 to 400 gives clientWidth 400 - 6 = 394.
// Results below zero are clamped to 0.
void Form::syncSize() {
  const int frame = 2 * frameWidth();
  if (width != syncedWidth_) {
    clientWidth = std::max(0, width - frame);
  } else if (clientWidth != syncedClientWidth_) {
    width = clientWidth + frame;
  }
  if (height != syncedHeight_) {
    clientHeight = std::max(0, height - frame - captionHeight());
  } else if (clientHeight != syncedClientHeight_) {
    height = clientHeight + frame + captionHeight();
  }
  syncedWidth_ = width;
  syncedHeight_ = height;
  syncedClientWidth_ = clientWidth;
  syncedClientHeight_ = clientHeight;
}

void Form::show() {
  Application* app = application();
  if (visible) {
    // An already visible form runs no onShow again.
    if (app) app->formShown(*this);  // to the front
    return;
  }
  visible = true;
  if (onShow) onShow(this);
  // onShow may hide the form again, so the application hears of it only if it is still visible.
  if (app && visible) app->formShown(*this);
}

void Form::hide() {
  if (!visible) return;
  visible = false;
  if (onHide) onHide(this);
  if (Application* app = application()) app->formHidden(*this);
}

void Form::close() {
  // A modal form only takes Cancel as its result; neither onCloseQuery nor onClose runs.
  if (modal_) {
    modalResult = ModalResult::Cancel;
    return;
  }
  bool canClose = true;
  if (onCloseQuery) onCloseQuery(this, canClose);
  if (!canClose) return;
  CloseAction action = CloseAction::Hide;
  if (onClose) onClose(this, action);
  if (action == CloseAction::None) return;
  Application* app = application();
  // Any action other than None on the main form ends the application, whether it was Hide or Free.
  if (app && app->mainForm() == this) {
    app->terminate();
    return;
  }
  if (action == CloseAction::Free) {
    release();
  } else {
    hide();
  }
}

ModalResult Form::showModal() {
  Application* app = application();
  if (!app) return ModalResult::Cancel;
  return app->showModal(*this);
}

void Form::release() {
  Application* app = application();
  hide();
  if (!app || !ownedByApplication_) return;
  // The task captures the handle, not the pointer, and looks the form up again when it runs.
  const WindowHandle window = handle_;
  app->post([app, window] {
    if (Form* form = app->formOf(window)) app->freeForm(*form);
  });
}

bool Form::hasCloseBox() const {
  if (!borderIcons.systemMenu || borderStyle == BorderStyle::None) return false;
  return std::any_of(systemMenu.begin(), systemMenu.end(),
                     [](const std::string& entry) { return stripAccelerator(entry).rfind("Close", 0) == 0; });
}

bool Form::removeSystemMenuItem(std::size_t position) {
  if (position >= systemMenu.size()) return false;
  systemMenu.erase(systemMenu.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

namespace {
bool usable(Control& control) {
  if (!control.showing()) return false;
  // Enabled is checked up to, but not including, the form itself.
  for (Control* c = &control; c && !dynamic_cast<Form*>(c); c = c->parent()) {
    if (!c->enabled) return false;
  }
  return true;
}

Button* findButton(Form& form, bool Button::*role) {
  Button* found = nullptr;
  form.forEachControl([&](Control& c) {
    auto* b = dynamic_cast<Button*>(&c);
    // The first match in forEachControl order wins, so a parent's button comes before its
    // children's.
    if (!found && b && b->*role && usable(*b)) found = b;
  });
  return found;
}
}  // namespace

Button* Form::defaultButton() { return findButton(*this, &Button::isDefault); }
Button* Form::cancelButton() { return findButton(*this, &Button::isCancel); }

bool Form::keyDown(int key, ShiftState shift) {
  if (keyPreview && onKeyDown) {
    onKeyDown(this, key, shift);
    // The preview handler consumes the key by setting it to 0.
    if (key == 0) return true;
  }
  if (key == kKeyReturn && !shift.alt && !shift.ctrl) {
    if (Button* b = defaultButton()) {
      b->click();
      return true;
    }
  }
  if (key == kKeyEscape && acceptEscape) {
    if (Button* b = cancelButton()) {
      b->click();
      return true;
    }
  }
  if (key == kKeyF4 && shift.alt && hasCloseBox()) {
    close();
    return true;
  }
  return false;
}

void Form::sendMessage(WindowMessage& message) {
  if (onMessage) onMessage(*this, message);
  // An onMessage handler that sets handled stops the form's own handling.
  if (message.handled) return;
  if (message.id == kMessageClose) {
    message.handled = true;
    close();
  }
}

void Form::created() {
  if (createdRun_) return;
  createdRun_ = true;
  if (onCreate) onCreate(this);
}

void Form::destroying() {
  if (destroyingRun_) return;
  destroyingRun_ = true;
  if (onDestroy) onDestroy(this);
  if (Application* app = application()) app->unregisterForm(*this);
}

void FormDeleter::operator()(Form* form) const {
  if (!form) return;
  // destroying() runs before delete, so onDestroy still sees the whole derived object.
  form->destroying();
  delete form;
}

}  // namespace zeffra::ui
