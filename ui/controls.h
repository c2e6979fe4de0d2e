// The controls of the form library. Properties are plain public members, so
// form code reads `lblMsg.caption = "Done."` and tests read state directly.
// A control knows nothing about any toolkit: the renderer reads its state
// after each round of message processing and draws it.
//
// Controls are members of their form class, declared after their parent:
//
//   class TExample : public ui::Form {
//    public:
//     ui::Label lblMsg{this, "lblMsg"};
//     ui::GroupBox GroupBox1{this, "GroupBox1"};
//     ui::Label Label2{&GroupBox1, "Label2"};
//     ...
//   };
#pragma once

#include "ui/graphics.h"
#include "ui/text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zeffra::ui {

class Component;
class Form;

// Event handlers get the object the event is about, as `sender`.
using NotifyEvent = std::function<void(Component* sender)>;

// Binds a member function `void T::f(Component*)` as a handler:
//   cmdUpdate.onClick = ui::handler(this, &TZeffraMain::cmdUpdateClick);
template <class T>
NotifyEvent handler(T* object, void (T::*method)(Component*)) {
  return [object, method](Component* sender) { (object->*method)(sender); };
}

// The results of modal windows and message boxes; the values are those of
// the platform's dialog results.
enum class ModalResult : int { None = 0, Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

// "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No" ("None" for None).
std::string_view resultName(ModalResult result);
// The result a name stands for (case-insensitive); None when it names none.
ModalResult resultFromName(std::string_view name);

// A caption without its accelerator marks: "&Update" is "Update", "&&" is "&".
std::string stripAccelerator(std::string_view caption);

class Component {
 public:
  explicit Component(std::string name = {}) : name(std::move(name)) {}
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  std::string name;
  std::intptr_t tag = 0;
};

enum class Alignment { Left, Right, Center };
enum class Cursor { Default, HourGlass };

class Control : public Component {
 public:
  // `parent` is the form or container the control sits on; null for a form.
  Control(Control* parent, std::string name);
  ~Control() override;

  // "label", "button", ... as the trace names the kind.
  virtual std::string_view kind() const = 0;
  // What the control shows as text: its caption, the selected item of a
  // drop-down list, the lines of a memo.
  virtual std::string displayText() const { return caption; }

  Text caption;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool visible = true;
  bool enabled = true;
  Font font;  // a copy of the parent's font when the control is made
  Color color = clBtnFace;
  Alignment alignment = Alignment::Left;
  bool wordWrap = false;
  bool autoSize = false;
  int tabOrder = 0;  // creation order among the parent's controls
  std::string hint;
  Cursor cursor = Cursor::Default;

  Control* parent() const { return parent_; }
  const std::vector<Control*>& controls() const { return children_; }
  // The form the control sits on (itself for a form); null when none.
  Form* form();
  const Form* form() const;
  // Visible, and every parent visible.
  bool showing() const;
  void setBounds(int newLeft, int newTop, int newWidth, int newHeight);
  // The control of that name among this one's controls, at any depth.
  Control* find(std::string_view controlName);
  // Calls `visit` for every control below this one, parents before children.
  void forEachControl(const std::function<void(Control&)>& visit);

  // Sizes the control to its content when `autoSize` is set.
  virtual void adjustSize() {}

 protected:
  virtual void textChanged() {}

 private:
  friend class Text;
  Control* parent_;
  std::vector<Control*> children_;
};

class Label : public Control {
 public:
  Label(Control* parent, std::string name);
  std::string_view kind() const override { return "label"; }

  // With `autoSize` (the default) the label is as large as its text; with
  // `wordWrap` as well, it keeps its width and takes the height of the
  // wrapped text. A right-aligned label keeps its right edge.
  void adjustSize() override;
  // The lines the label shows, wrapped when `wordWrap` is set.
  std::vector<std::string> lines() const;

 protected:
  void textChanged() override { adjustSize(); }
};

class Button : public Control {
 public:
  Button(Control* parent, std::string name);
  std::string_view kind() const override { return "button"; }

  bool isDefault = false;  // Enter presses it
  bool isCancel = false;   // Escape presses it
  ModalResult modalResult = ModalResult::None;
  NotifyEvent onClick;

  // A press: the form takes the button's modal result (which ends a modal
  // display), then the click handler runs.
  virtual void click();
};

enum class ButtonKind { Custom, Ok, Cancel, Help, Yes, No, Close, Abort, Retry, Ignore, All };

class BitmapButton : public Button {
 public:
  BitmapButton(Control* parent, std::string name);
  std::string_view kind() const override { return "bitmapButton"; }

  ButtonKind buttonKind = ButtonKind::Custom;
  Image glyph;
  int numGlyphs = 1;

  // Gives the button the caption, default or cancel role and modal result of
  // its kind (Ok: "OK", default, result Ok; Cancel: "Cancel", cancel, result
  // Cancel; Yes: "&Yes", default, result Yes; No: "&No", result No; Close:
  // "&Close"; ...), as a form designer does.
  void setKind(ButtonKind kind);

  // A button of the Close kind runs its click handler when it has one, and
  // otherwise closes its form.
  void click() override;
};

enum class ComboStyle { DropDown, DropDownList };

class ComboBox : public Control {
 public:
  ComboBox(Control* parent, std::string name);
  std::string_view kind() const override { return "comboBox"; }
  std::string displayText() const override;

  std::vector<std::string> items;
  int itemIndex = -1;  // -1: nothing selected
  ComboStyle style = ComboStyle::DropDownList;
  int itemHeight = 13;
  NotifyEvent onChange;

  // The user picks entry `index`: selects it and runs the change handler.
  // (Setting itemIndex from code runs no handler.)
  void select(int index);
  void clear() {
    items.clear();
    itemIndex = -1;
  }
};

class ProgressBar : public Control {
 public:
  ProgressBar(Control* parent, std::string name);
  std::string_view kind() const override { return "progressBar"; }
  std::string displayText() const override;

  int min = 0;
  int max = 100;
  int position = 0;
  int step = 10;
  bool smooth = false;

  // Advances by `step`; past the maximum the bar starts again at the minimum.
  void stepIt();
  void stepBy(int delta);
  // The position as shown: within min..max.
  int shownPosition() const;
  // The shown position as a percentage of the range (0 for an empty range).
  int percent() const;
};

enum class ScrollBars { None, Horizontal, Vertical, Both };

class Memo : public Control {
 public:
  Memo(Control* parent, std::string name);
  std::string_view kind() const override { return "memo"; }
  std::string displayText() const override;  // the lines joined by "\n"

  std::vector<std::string> lines;
  bool readOnly = false;
  ScrollBars scrollBars = ScrollBars::None;
};

enum class BevelCut { None, Lowered, Raised };
enum class BorderKind { None, Single };

class Panel : public Control {
 public:
  Panel(Control* parent, std::string name);
  std::string_view kind() const override { return "panel"; }

  BevelCut bevelOuter = BevelCut::Raised;
  BevelCut bevelInner = BevelCut::None;
  BorderKind borderStyle = BorderKind::None;
};

class Picture : public Control {
 public:
  Picture(Control* parent, std::string name);
  std::string_view kind() const override { return "picture"; }
  std::string displayText() const override;  // the icon's name, or "WxH image"

  Image picture;
  bool stretch = false;
  bool center = false;
  bool transparent = false;

  // With `autoSize`, the control takes the size of its picture.
  void adjustSize() override;
};

enum class BevelShape { Box, Frame, TopLine, BottomLine, LeftLine, RightLine, Spacer };
enum class BevelStyle { Lowered, Raised };

class Bevel : public Control {
 public:
  Bevel(Control* parent, std::string name);
  std::string_view kind() const override { return "bevel"; }

  BevelShape shape = BevelShape::Box;
  BevelStyle style = BevelStyle::Lowered;
};

class GroupBox : public Control {
 public:
  GroupBox(Control* parent, std::string name);
  std::string_view kind() const override { return "groupBox"; }
};

// A setting that tells its owner when it changes (a timer restarts when it is
// switched on or its interval changes).
template <class T, class Owner>
class Watched {
 public:
  Watched(Owner* owner, T initial) : owner_(owner), value_(initial) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  Watched& operator=(T value) {
    if (value != value_) {
      value_ = value;
      owner_->settingChanged();
    }
    return *this;
  }
  operator T() const { return value_; }  // NOLINT
  T get() const { return value_; }

 private:
  Owner* owner_;
  T value_;
};

// A timer of the user-interface thread. While enabled it calls `onTimer`
// every `interval` milliseconds of the machine's clock, from the message
// loop. Switching it on, or changing the interval, starts the count anew.
// Timers due at the same time fire in the order they were started; a timer
// that fell behind fires once, not once per missed interval.
class Timer : public Component {
 public:
  explicit Timer(std::string name = {});
  ~Timer() override;

  Watched<bool, Timer> enabled{this, true};
  Watched<int, Timer> interval{this, 1000};
  NotifyEvent onTimer;

  // When it fires next (machine clock), if it runs.
  bool running() const { return armed_; }
  std::chrono::nanoseconds due() const { return due_; }

 private:
  friend class Watched<bool, Timer>;
  friend class Watched<int, Timer>;
  friend class Application;
  void settingChanged();
  void arm();

  bool armed_ = false;
  std::chrono::nanoseconds due_{0};
  std::uint64_t sequence_ = 0;     // order of starting, for timers due together
  int firesSinceChange_ = 0;       // for the idle rule of the headless loop
};

}  // namespace zeffra::ui
