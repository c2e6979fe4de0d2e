/*
 * Implements the controls' shared behaviour: the parent and child tree every control joins when it
 * is built, and notice to the owner when a caption's text changes. Buttons pass their modalResult
 * and their caption as the answer to the modal form they belong to. Bitmap buttons get preset
 * captions, roles and results for each kind, and the other controls clamp and format what they
 * show. Timers put themselves in a process-wide list and set their own due time and sequence
 * number, which the application's loop reads when it fires them.
 */
#include "ui/controls.h"

#include "ui/application.h"
#include "ui/form.h"
#include "ui/internal.h"

#include <algorithm>
#include <cctype>

namespace zeffra::ui {

namespace internal {

// Compares ASCII letters without regard to case; strings of different lengths never match. The
// cast to unsigned char keeps tolower defined for bytes above 127.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every live Timer, in the order they were built: the constructor appends and the destructor
// erases.
std::vector<Timer*>& timers() {
  static std::vector<Timer*> list;
  return list;
}

// Starts at 1 and only grows, so a timer armed later always holds a larger sequence_ than one
// armed earlier.
std::uint64_t nextTimerSequence() {
  static std::uint64_t sequence = 0;
  return ++sequence;
}

}  // namespace internal

// Ok is spelled "OK", the form the trace and the tests use. A value outside the enum falls back to
// "None".
std::string_view resultName(ModalResult result) {
  switch (result) {
    case ModalResult::None: return "None";
    case ModalResult::Ok: return "OK";
    case ModalResult::Cancel: return "Cancel";
    case ModalResult::Abort: return "Abort";
    case ModalResult::Retry: return "Retry";
    case ModalResult::Ignore: return "Ignore";
    case ModalResult::Yes: return "Yes";
    case ModalResult::No: return "No";
  }
  return "None";
}

// Matches names without regard to ASCII case, so "cancel" gives Cancel and "ok" gives Ok. None is
// not in the list, so "None" and an unknown name both give None.
ModalResult resultFromName(std::string_view name) {
  for (ModalResult r : {ModalResult::Ok, ModalResult::Cancel, ModalResult::Abort, ModalResult::Retry,
                        ModalResult::Ignore, ModalResult::Yes, ModalResult::No}) {
    if (internal::equalsIgnoreCase(resultName(r), name)) return r;
  }
  return ModalResult::None;
}

// A single '&' is dropped and "&&" becomes a literal '&': "&Update" gives "Update", and "A&&B"
// gives "A&B". A lone '&' at the end is dropped.
std::string stripAccelerator(std::string_view caption) {
  std::string result;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&') {
      if (i + 1 < caption.size() && caption[i + 1] == '&') {
        result += '&';
        ++i;
      }
      continue;
    }
    result += caption[i];
  }
  return result;
}

void Text::assign(std::string value) {
  // Assigning the current value returns early, so the owner gets textChanged only on a real
  // change.
  if (value == value_) return;
  value_ = std::move(value);
  if (owner_) owner_->textChanged();
}

// ---- Control ----

Control::Control(Control* parent, std::string name) : Component(std::move(name)), parent_(parent) {
  // Points the caption at this control, so changing its text reaches textChanged.
  caption.owner_ = this;
  if (parent_) {
    // tabOrder is the control's index among its siblings when it was built. Font and colour are
    // copied from the parent once, here, and later changes to the parent do not reach the child.
    tabOrder = static_cast<int>(parent_->children_.size());
    parent_->children_.push_back(this);
    font = parent_->font;
    color = parent_->color;
  }
}

Control::~Control() {
  // Children are detached first, so destroying a child later does not touch the freed parent's
  // list.
  for (Control* child : children_) child->parent_ = nullptr;
  if (parent_) std::erase(parent_->children_, this);
}

// Walks up to the root of the tree. A root that is not a Form, such as a detached control, gives
// null.
Form* Control::form() {
  Control* c = this;
  while (c->parent_) c = c->parent_;
  return dynamic_cast<Form*>(c);
}

const Form* Control::form() const { return const_cast<Control*>(this)->form(); }

// A hidden ancestor control hides this one, but a hidden Form does not: a control on a hidden form
// still counts as showing if it and its panels are visible. A Form asked directly reports its own
// visible.
bool Control::showing() const {
  for (const Control* c = this; c; c = c->parent_) {
    // A control's state does not depend on whether its window is shown.
    if (dynamic_cast<const Form*>(c)) return c == this ? c->visible : true;
    if (!c->visible) return false;
  }
  return true;
}

void Control::setBounds(int newLeft, int newTop, int newWidth, int newHeight) {
  left = newLeft;
  top = newTop;
  width = newWidth;
  height = newHeight;
}

// Searches depth first, pre-order, and returns the first match. The control's own name is never
// checked.
Control* Control::find(std::string_view controlName) {
  for (Control* child : children_) {
    if (child->name == controlName) return child;
    if (Control* found = child->find(controlName)) return found;
  }
  return nullptr;
}

void Control::forEachControl(const std::function<void(Control&)>& visit) {
  // A copy: a handler may add or remove controls.
  const auto children = children_;
  // Visits each control before its children, depth first.
  for (Control* child : children) {
    visit(*child);
    child->forEachControl(visit);
  }
}

// ---- Label ----

Label::Label(Control* parent, std::string name) : Control(parent, std::move(name)) {
  autoSize = true;
  adjustSize();
}

std::vector<std::string> Label::lines() const {
  // Wrapping needs a positive width; with width 0 the text is only split at line breaks.
  if (wordWrap && width > 0) return wrapText(font, caption.str(), width);
  return internal::splitLines(caption.str());
}

// With wordWrap, the width stays and only the height follows the wrapped lines. Otherwise both
// follow the text, and right alignment keeps the right edge in place: left 10 and width 100 with
// text 60 wide give left 50 and width 60.
void Label::adjustSize() {
  if (!autoSize) return;
  if (wordWrap) {
    std::string joined;
    for (const auto& line : lines()) joined += (joined.empty() ? "" : "\n") + line;
    height = measureText(font, joined).height;
    return;
  }
  const TextSize size = measureText(font, caption.str());
  if (alignment == Alignment::Right && width > 0) left += width - size.width;
  width = size.width;
  height = size.height;
}

// ---- Buttons ----

Button::Button(Control* parent, std::string name) : Control(parent, std::move(name)) {
  // Default size of a new button.
  width = 75;
  height = 25;
}

// Whether the modal form was still open is taken before anything runs. The button's modalResult is
// copied to the form before onClick, so the handler sees it and can overwrite it. The caption
// without '&' becomes the answer only if this click ended a modal that was open.
void Button::click() {
  Form* f = form();
  const bool wasOpen = f && f->modal() && f->modalResult == ModalResult::None;
  if (f && modalResult != ModalResult::None) f->modalResult = modalResult;
  if (onClick) {
    // Calls a copy, so the handler can reassign onClick while it runs.
    const NotifyEvent handlerCopy = onClick;
    handlerCopy(this);
  }
  if (wasOpen && f->modalResult != ModalResult::None) f->modalAnswer_ = stripAccelerator(caption.str());
}

BitmapButton::BitmapButton(Control* parent, std::string name) : Button(parent, std::move(name)) {}

// Clears the default, cancel and result roles first, so changing kind leaves none of the old ones.
// Custom keeps the caption, and Help, Close and All end with no modal result.
void BitmapButton::setKind(ButtonKind kind) {
  buttonKind = kind;
  isDefault = false;
  isCancel = false;
  modalResult = ModalResult::None;
  switch (kind) {
    case ButtonKind::Custom: break;
    case ButtonKind::Ok:
      caption = "OK";
      isDefault = true;
      modalResult = ModalResult::Ok;
      glyph = Image::builtIn(kIconCheck, 16);
      break;
    case ButtonKind::Cancel:
      caption = "Cancel";
      isCancel = true;
      modalResult = ModalResult::Cancel;
      glyph = Image::builtIn(kIconCross, 16);
      break;
    case ButtonKind::Help: caption = "&Help"; break;
    case ButtonKind::Yes:
      caption = "&Yes";
      isDefault = true;
      modalResult = ModalResult::Yes;
      glyph = Image::builtIn(kIconCheck, 16);
      break;
    case ButtonKind::No:
      caption = "&No";
      modalResult = ModalResult::No;
      glyph = Image::builtIn(kIconCross, 16);
      break;
    case ButtonKind::Close: caption = "&Close"; break;
    case ButtonKind::Abort:
      caption = "Abort";
      modalResult = ModalResult::Abort;
      break;
    case ButtonKind::Retry:
      caption = "&Retry";
      modalResult = ModalResult::Retry;
      break;
    case ButtonKind::Ignore:
      caption = "&Ignore";
      modalResult = ModalResult::Ignore;
      break;
    case ButtonKind::All: caption = "&All"; break;
  }
}

void BitmapButton::click() {
  // A Close button without an onClick handler closes its form instead of setting a result. If that
  // ended an open modal, its caption becomes the answer, as for a normal click.
  if (buttonKind == ButtonKind::Close && !onClick) {
    if (Form* f = form()) {
      const bool wasOpen = f->modal() && f->modalResult == ModalResult::None;
      f->close();
      if (wasOpen && f->modalResult != ModalResult::None) f->modalAnswer_ = stripAccelerator(caption.str());
      return;
    }
  }
  Button::click();
}

// ---- ComboBox ----

ComboBox::ComboBox(Control* parent, std::string name) : Control(parent, std::move(name)) {
  color = clWindow;
  width = 145;
  height = 21;
}

std::string ComboBox::displayText() const {
  // An itemIndex of -1, or any other index out of range, shows as empty text.
  if (itemIndex < 0 || itemIndex >= static_cast<int>(items.size())) return {};
  return items[static_cast<std::size_t>(itemIndex)];
}

void ComboBox::select(int index) {
  // -1 clears the selection. An out-of-range index is ignored without calling onChange, and
  // onChange runs even when the index stays the same.
  if (index < -1 || index >= static_cast<int>(items.size())) return;
  itemIndex = index;
  if (onChange) {
    const NotifyEvent handlerCopy = onChange;
    handlerCopy(this);
  }
}

// ---- ProgressBar ----

ProgressBar::ProgressBar(Control* parent, std::string name) : Control(parent, std::move(name)) {
  width = 150;
  height = 16;
}

std::string ProgressBar::displayText() const { return {}; }

void ProgressBar::stepIt() {
  // Passing max wraps back to min: with min 0, max 100 and step 10, position 95 goes to 105 and
  // then to 0.
  position += step;
  if (position > max) position = min;
}

// std::max(min, max) keeps std::clamp's bounds in order when max is below min. In that case the
// position is pinned to min.
void ProgressBar::stepBy(int delta) { position = std::clamp(position + delta, min, std::max(min, max)); }

int ProgressBar::shownPosition() const { return std::clamp(position, min, std::max(min, max)); }

int ProgressBar::percent() const {
  // The range and the offset are computed in long long, so wide int ranges cannot overflow before
  // the division. For example, min 0, max 200 and position 50 give 25, and a range of 0 or less
  // gives 0.
  const long long range = static_cast<long long>(max) - min;
  return range > 0 ? static_cast<int>((static_cast<long long>(shownPosition()) - min) * 100 / range) : 0;
}

// ---- Memo ----

Memo::Memo(Control* parent, std::string name) : Control(parent, std::move(name)) {
  color = clWindow;
  width = 185;
  height = 89;
}

std::string Memo::displayText() const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// ---- Panel, Picture, Bevel, GroupBox ----

Panel::Panel(Control* parent, std::string name) : Control(parent, std::move(name)) {
  alignment = Alignment::Center;
  width = 185;
  height = 41;
}

Picture::Picture(Control* parent, std::string name) : Control(parent, std::move(name)) {
  width = 105;
  height = 105;
}

std::string Picture::displayText() const {
  // A named icon takes precedence; otherwise the size is shown, as in "32x32 image", or empty text
  // when there are no pixels.
  if (!picture.icon.empty()) return picture.icon;
  if (picture.pixels.empty()) return {};
  return std::to_string(picture.width) + "x" + std::to_string(picture.height) + " image";
}

void Picture::adjustSize() {
  if (!autoSize || picture.empty()) return;
  width = picture.width;
  height = picture.height;
}

Bevel::Bevel(Control* parent, std::string name) : Control(parent, std::move(name)) {
  width = 50;
  height = 50;
}

GroupBox::GroupBox(Control* parent, std::string name) : Control(parent, std::move(name)) {
  width = 185;
  height = 105;
}

// ---- Timer ----

Timer::Timer(std::string name) : Component(std::move(name)) {
  // Registers before arming, so the timer is in the list the loop reads from the moment it is
  // built.
  internal::timers().push_back(this);
  arm();
}

Timer::~Timer() { std::erase(internal::timers(), this); }

void Timer::arm() {
  // A disabled timer or one with interval 0 or less is left unarmed and keeps its old due time.
  // Arming at 600 ms with interval 1000 gives a due time of 1600.
  armed_ = enabled.get() && interval.get() > 0;
  if (armed_) {
    due_ = Application::now() + std::chrono::milliseconds(interval.get());
    sequence_ = internal::nextTimerSequence();
  }
  // Every arming, even one that leaves the timer unarmed, resets the count of firings since the
  // last change.
  firesSinceChange_ = 0;
}

void Timer::settingChanged() {
  // Re-arms from now, so any change of enabled or interval restarts the count, then notes the
  // change to the running application.
  arm();
  if (Application* app = application()) app->timerChanged();
}

}  // namespace zeffra::ui
