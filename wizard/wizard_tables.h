// The OEM wizard's pages and transitions as data: one row per page (where
// its message sits, its text, which controls show, the three buttons'
// captions and states) and one row per transition. TMainOrvane only looks
// rows up and carries out the action a row names.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zeffra::wizard {

enum class Page : int { None = 0, Welcome = 1, SelectDrive = 2, Waiting = 3, Complete = 4, Verifying = 5, Result = 6 };

inline constexpr std::string_view kWizardVersionText = "v2.1.2d Aug 18 2004";

inline constexpr std::string_view kWelcomeText =
    "Welcome to the Orvane Corporation firmware update program.\n\nThis program will update the firmware for the\n"
    "Orvane Corporation drive you select.\n\nIt is strongly recommended that you close all files and exit any\n"
    "Windows applications before you continue with this update.\nAt the end of the update you will be required to "
    "restart your\ncomputer; any files left open may result in loss of data.\nRemove any disc from the drive that "
    "you will be updating.";
// The blank lines leave room for the drop-down list; the revision labels
// sit in the gap of the last line and after its final word.
inline constexpr std::string_view kSelectText =
    "Select the supported Orvane Corporation drive to be updated.\n    \n    \n    \n    \nThe firmware of the "
    "selected drive will be changed from\nversion             to version";
inline constexpr std::string_view kWaitingText =
    "Waiting for the update operation to complete.\n    \nWARNING: DO not turn off the computer while the firmware\n"
    "is being updated. However,if the progress indicator stops for\nmore than a minute you will need to restart "
    "your computer.\nThe firmware update program will then continue\nautomatically after the restart.";
inline constexpr std::string_view kCompleteText =
    "Firmware update complete.\n    \nRemove all flopies, click the Shut Down button, and then\nyour computer will "
    "be restarted. The external unit needs\nto be turned off and then back on again (power cycled) for\nthe "
    "firmware update to take effect.";
inline constexpr std::string_view kVerifyingText = "Verifying Firmware update.";
inline constexpr std::string_view kSuccessText = "The firmware update was successful.";
inline constexpr std::string_view kFailureText =
    "Firmware update failed.\n    \nThe firmware update program could not verify that\nthe selected drive has been "
    "properly updated.";

inline constexpr std::string_view kCancelQuestion = "Cancel the Firmware update ?";
inline constexpr std::string_view kRebootRefused =
    "The application was unable to reboot the computer. Please reboot your computer manually.";

struct ButtonRow {
  std::string_view caption;
  bool visible;
  bool enabled;
};

struct PageRow {
  Page page;
  int messageLeft;
  int messageTop;
  std::string_view text;  // empty: the Result page picks its text by verdict
  bool version;           // lblVersion
  bool driveControls;     // cboDrives, lblOldFW, lblNewFW
  bool progress;          // pbar
  ButtonRow back;
  ButtonRow next;  // on Select drive its state follows the main window's update button
  ButtonRow cancel;
};

inline constexpr std::string_view kBack = "<&Back";
inline constexpr std::string_view kNext = "&Next>";
inline constexpr std::string_view kCancel = "Cancel";

inline constexpr std::array<PageRow, 6> kPages{{
    {Page::Welcome, 146, 55, kWelcomeText, true, false, false,
     {kBack, true, false}, {kNext, true, true}, {kCancel, true, true}},
    {Page::SelectDrive, 146, 30, kSelectText, false, true, false,
     {kBack, true, true}, {kNext, true, true}, {kCancel, true, true}},
    {Page::Waiting, 146, 55, kWaitingText, false, false, true,
     {kBack, false, false}, {kNext, false, false}, {kCancel, false, false}},
    {Page::Complete, 146, 55, kCompleteText, false, false, true,
     {kBack, false, false}, {kNext, false, false}, {"&Shut Down", true, true}},
    {Page::Verifying, 195, 30, kVerifyingText, false, false, false,
     {kBack, true, false}, {kNext, true, false}, {kCancel, true, false}},
    {Page::Result, 195, 30, {}, false, false, false,
     {kBack, true, true}, {"&Finished", true, true}, {kCancel, true, false}},
}};

// What the user (or the main window) did.
enum class Event { Next, Back, Cancel, UpdateDone };

// What a transition does before the page it leads to is entered.
enum class Action {
  Enter,            // enter `to`
  ConfirmUpdate,    // ask the update confirmation; Yes enters `to`
  ConfirmCancel,    // ask whether to cancel; Yes closes the main window
  CloseMain,        // close the main window: the program ends
  Restart,          // ask for a restart; the page stays
};

struct Transition {
  Page from;
  Event event;
  Action action;
  Page to;  // Page::None when the page stays
};

inline constexpr std::array<Transition, 9> kTransitions{{
    {Page::Welcome, Event::Next, Action::Enter, Page::SelectDrive},
    {Page::Welcome, Event::Cancel, Action::ConfirmCancel, Page::None},
    {Page::SelectDrive, Event::Back, Action::Enter, Page::Welcome},
    {Page::SelectDrive, Event::Next, Action::ConfirmUpdate, Page::Waiting},
    {Page::SelectDrive, Event::Cancel, Action::ConfirmCancel, Page::None},
    {Page::Waiting, Event::UpdateDone, Action::Enter, Page::Complete},
    {Page::Complete, Event::Cancel, Action::Restart, Page::None},
    {Page::Result, Event::Back, Action::Enter, Page::SelectDrive},
    {Page::Result, Event::Next, Action::CloseMain, Page::None},
}};

constexpr const PageRow* pageRow(Page page) {
  for (const auto& row : kPages) {
    if (row.page == page) return &row;
  }
  return nullptr;
}

// The row for `event` on `page`; none: the event does nothing there.
constexpr std::optional<Transition> transition(Page page, Event event) {
  for (const auto& t : kTransitions) {
    if (t.from == page && t.event == event) return t;
  }
  return std::nullopt;
}

}  // namespace zeffra::wizard
