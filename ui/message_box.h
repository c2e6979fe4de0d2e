// Message boxes: the button sets, icons and flags, the open box as the
// renderer shows it, and the record of an answered box or modal dialog that
// goes to the trace.
#pragma once

#include "ui/controls.h"
#include "ui/form.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zeffra::ui {

// Flags of a message box: one button set, one icon, the default button and
// top-most, or-ed together. The values are the platform's.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbAbortRetryIgnore = 0x2;
inline constexpr unsigned kMbYesNoCancel = 0x3;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbRetryCancel = 0x5;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbDefButton1 = 0x000;
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr unsigned kMbDefButton3 = 0x200;
inline constexpr unsigned kMbTopMost = 0x40000;

enum class MessageIcon { None, Error, Question, Warning, Information };

// The kinds of the platform's message dialog; each brings its caption
// ("Warning", "Error", "Information", "Confirm").
enum class MessageDialogType { Warning, Error, Information, Confirmation };

struct MessageBox {
  WindowHandle handle;
  std::string caption;
  std::string text;
  unsigned flags = 0;
  std::vector<ModalResult> buttons;  // in the order shown
  std::size_t defaultButton = 0;     // index into buttons
  MessageIcon icon = MessageIcon::None;
  bool topMost = false;
  ModalResult result = ModalResult::None;

  static MessageBox make(std::string text, std::string caption, unsigned flags);
  // What a close request answers: Cancel when the box has a Cancel button,
  // OK for a box with only OK; none for Yes/No and Abort/Retry/Ignore, which
  // a close request does not close.
  std::optional<ModalResult> closeAnswer() const;
  std::vector<std::string> buttonCaptions() const;
};

std::string_view iconName(MessageIcon icon);

// One answered message box or modal dialog.
struct MessageRecord {
  bool dialog = false;  // a modal form, not a message box
  std::string caption;
  std::string text;  // a dialog: its visible labels, one per line
  std::vector<std::string> buttons;  // as captioned; a dialog: its visible buttons
  std::string answer;  // the button's caption without '&', or a result name
  // How it was answered: "script", "default" (nobody could answer),
  // "close" (a close request), or "program" (the window's own code or a
  // user's click).
  std::string answeredBy = "program";

  nlohmann::json toJson() const;
};

}  // namespace zeffra::ui
