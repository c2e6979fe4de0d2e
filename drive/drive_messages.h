// The message boxes of drive access (the ASPI loading errors). They have no
// owner window. The form library installs the box that shows them; until
// it does, each message goes to the trace as a "message" line.
#pragma once

#include <functional>
#include <string>

namespace zeffra {

inline constexpr unsigned kDriveMessageIconError = 0x10;

using DriveMessageBox = std::function<void(const std::string& text, const std::string& caption, unsigned flags)>;

// Installs the box; an empty function puts the trace line back.
void setDriveMessageBox(DriveMessageBox box);
void showDriveMessage(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace zeffra
