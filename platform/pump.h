// The message-pump hook. Waits on the user-interface thread let pending
// window messages run; the form library installs the pump when its
// application object starts. Waits on other threads just sleep.
#pragma once

#include <functional>

namespace zeffra::platform {

// Installs the pump and makes the calling thread the user-interface thread.
// An empty function removes it.
void setMessagePump(std::function<void()> pump);

// True on the thread that installed the pump.
bool onUserInterfaceThread();

// Runs the pump when called on the user-interface thread; does nothing
// elsewhere or when no pump is installed.
void processMessages();

}  // namespace zeffra::platform
