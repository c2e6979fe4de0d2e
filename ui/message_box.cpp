/*
 * Builds message boxes from platform-style flags and derives their close answer, captions and
 * trace form. make decodes the low nibble into the button set, the next nibble into the icon, and
 * the third nibble into the default-button index. closeAnswer and buttonCaptions read the buttons
 * vector that make fills.
 */
#include "ui/message_box.h"

#include <algorithm>

namespace zeffra::ui {

MessageBox MessageBox::make(std::string text, std::string caption, unsigned flags) {
  MessageBox box;
  box.text = std::move(text);
  box.caption = std::move(caption);
  box.flags = flags;
  // Button-set values with no case, such as 0x6, fall back to a lone OK.
  switch (flags & 0xF) {
    case kMbOkCancel: box.buttons = {ModalResult::Ok, ModalResult::Cancel}; break;
    case kMbAbortRetryIgnore: box.buttons = {ModalResult::Abort, ModalResult::Retry, ModalResult::Ignore}; break;
    case kMbYesNoCancel: box.buttons = {ModalResult::Yes, ModalResult::No, ModalResult::Cancel}; break;
    case kMbYesNo: box.buttons = {ModalResult::Yes, ModalResult::No}; break;
    case kMbRetryCancel: box.buttons = {ModalResult::Retry, ModalResult::Cancel}; break;
    default: box.buttons = {ModalResult::Ok}; break;
  }
  switch (flags & 0xF0) {
    case kMbIconError: box.icon = MessageIcon::Error; break;
    case kMbIconQuestion: box.icon = MessageIcon::Question; break;
    case kMbIconWarning: box.icon = MessageIcon::Warning; break;
    case kMbIconInformation: box.icon = MessageIcon::Information; break;
    default: box.icon = MessageIcon::None; break;
  }
  // Example: kMbYesNo | kMbDefButton2 = 0x104 gives index 1, the No button; kMbDefButton3 on a
  // two-button box gives 2, out of range, so the first button is the default.
  const std::size_t wanted = (flags & 0xF00) >> 8;
  box.defaultButton = wanted < box.buttons.size() ? wanted : 0;
  box.topMost = (flags & kMbTopMost) != 0;
  return box;
}

std::optional<ModalResult> MessageBox::closeAnswer() const {
  // A Cancel button anywhere wins; otherwise only a box with a lone OK has a close answer.
  if (std::find(buttons.begin(), buttons.end(), ModalResult::Cancel) != buttons.end()) return ModalResult::Cancel;
  if (buttons.size() == 1 && buttons[0] == ModalResult::Ok) return ModalResult::Ok;
  return std::nullopt;
}

std::vector<std::string> MessageBox::buttonCaptions() const {
  std::vector<std::string> captions;
  // Captions are the result names, in the order the buttons are shown.
  for (ModalResult b : buttons) captions.emplace_back(resultName(b));
  return captions;
}

std::string_view iconName(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Error: return "error";
    case MessageIcon::Question: return "question";
    case MessageIcon::Warning: return "warning";
    case MessageIcon::Information: return "information";
    case MessageIcon::None: break;
  }
  return "none";
}

nlohmann::json MessageRecord::toJson() const {
  // The record's dialog and answeredBy fields are not written to the trace.
  return {{"type", "message"}, {"caption", caption}, {"text", text}, {"buttons", buttons}, {"answer", answer}};
}

}  // namespace zeffra::ui
