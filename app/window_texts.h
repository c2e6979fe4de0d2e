// The main window's own texts in the three languages: the start-up notice
// and checklist, the refusals of the start-up, the selection handler's
// messages and the progress texts.
#pragma once

#include "package/options.h"

#include <string>

namespace zeffra {

// The start-up notice of the editions that show one; item 3 only with
// position 9 equal to 2.
std::string startupNotice(Language language, const std::string& modelText, bool withItem3);
// Edition 1's checklist.
std::string startupChecklist(Language language);

std::string engineErrorCaption(Language language);
std::string engineErrorText(Language language);
std::string rightsErrorText(Language language);
std::string noMatchText(Language language, const std::string& modelText, const std::string& driveListText);

std::string updateFromText(Language language);
std::string notAllowedText(Language language);
inline constexpr const char* kLatestFirmwareText =
    "This drive already has the latest firmware and does not need to be updated.";

// The progress prefix of the vendor-command engine's progress timer; the
// long form when the new revision's second character is "D".
std::string progressPrefix(Language language, const std::string& newRevisionShown);

// The update's texts: the pre-flash steps' message label and boxes, and the
// result's.
enum class UpdateText {
  CheckDisc,       // message label
  TrayOut,         // message label
  TrayIn,          // message label
  WaitingReady,    // message label
  RemoveDisc,      // box
  DiscLocked,      // box
  PushTray,        // box
  Inquiry,         // message label
  UnableToFlash,   // box
  Done,            // message label
  UpdatedSuccessfully,  // box
};
std::string updateText(Language language, UpdateText text);

}  // namespace zeffra
