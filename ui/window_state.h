// What a window shows, captured after each round of message processing: the
// trace records it when a window is shown and whenever it changes, and the
// renderers compare it to know what to redraw.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zeffra::ui {

class Form;

struct ControlState {
  std::string name;
  std::string kind;
  std::string text;
  bool visible = true;  // on screen: it and every container it sits in are visible
  bool enabled = true;
  // Progress bars.
  int position = 0;
  int min = 0;
  int max = 0;
  // Drop-down lists.
  std::vector<std::string> items;
  int itemIndex = -1;

  bool operator==(const ControlState&) const = default;
  // kind, text, visible, enabled, then the fields of its kind, in that order.
  nlohmann::ordered_json toJson() const;
};

struct WindowState {
  std::string caption;
  bool visible = false;
  std::vector<ControlState> controls;  // every control, parents before children

  bool operator==(const WindowState&) const = default;
  // {name: {kind, text, visible, enabled, ...}}, in the order the window
  // declares its controls.
  nlohmann::ordered_json controlsJson() const;
  const ControlState* find(const std::string& name) const;
};

WindowState captureState(Form& form);

}  // namespace zeffra::ui
