// Desktop notifications of the operating system: one message shown under the
// program's app identity. The Linux build speaks the freedesktop
// notification protocol on the session bus (libnotify); a port to another
// system replaces its source file, never this interface.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::platform {

// Shows one notification with the system's defaults for everything else
// (icon, actions, sound, duration). Blocks until the notification server
// answered; the error when none did.
Error ShowNotification(std::string_view app, std::string_view title, std::string_view body);

}  // namespace qm::platform
