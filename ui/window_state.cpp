/*
 * Turns a form into a plain snapshot of what it shows, and writes snapshots as ordered JSON.
 * captureState visits the controls in forEachControl order, names nameless ones from their kind
 * and place in that order, and fills the progress-bar or drop-down fields according to the
 * control's type. toJson writes those extra fields only for the matching kind string, so other
 * kinds leave them out.
 */
#include "ui/window_state.h"

#include "ui/form.h"

namespace zeffra::ui {

nlohmann::ordered_json ControlState::toJson() const {
  nlohmann::ordered_json j = {{"kind", kind}, {"text", text}, {"visible", visible}, {"enabled", enabled}};
  if (kind == "progressBar") {
    j["position"] = position;
    j["min"] = min;
    j["max"] = max;
  } else if (kind == "comboBox") {
    j["items"] = items;
    j["itemIndex"] = itemIndex;
  }
  return j;
}

nlohmann::ordered_json WindowState::controlsJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& c : controls) j[c.name] = c.toJson();
  return j;
}

const ControlState* WindowState::find(const std::string& name) const {
  for (const auto& c : controls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {
bool enabledChain(Control& control) {
  // Walks up the parent chain and stops at the first Form or at a null parent, so a control counts
  // as disabled when it or any container below the form is disabled; the form's own enabled flag
  // is never read.
  for (Control* c = &control; c && !dynamic_cast<Form*>(c); c = c->parent()) {
    if (!c->enabled) return false;
  }
  return true;
}
}  // namespace

WindowState captureState(Form& form) {
  WindowState state;
  state.caption = form.caption.str();
  state.visible = form.visible;
  std::size_t index = 0;
  form.forEachControl([&](Control& c) {
    ControlState s;
    // The index counts every visited control, named or not: an unnamed control visited third gets
    // its kind followed by "#2".
    s.name = c.name.empty() ? std::string(c.kind()) + "#" + std::to_string(index) : c.name;
    s.kind = std::string(c.kind());
    s.text = c.displayText();
    s.visible = c.showing();
    s.enabled = enabledChain(c);
    if (auto* bar = dynamic_cast<ProgressBar*>(&c)) {
      s.position = bar->shownPosition();
      s.min = bar->min;
      s.max = bar->max;
    } else if (auto* combo = dynamic_cast<ComboBox*>(&c)) {
      s.items = combo->items;
      s.itemIndex = combo->itemIndex;
    }
    state.controls.push_back(std::move(s));
    ++index;
  });
  return state;
}

}  // namespace zeffra::ui
