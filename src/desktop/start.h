// The desktop program: the crash log and the crash capture, the first pane's
// runtime behind the hub, the window until it closes, the exit code.
#pragma once

#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/version.h"
#include "desktop/release.h"
#include "serve/serve_mode.h"

namespace qm::desktop {

inline constexpr std::string_view kVersion = kProgramVersion;

// Runs the program; the process's exit code. The factory builds each pane's runtime.
int start(const serve::RuntimeFactory& factory);
// The same with the services a test names in place of the build's.
int start(const serve::RuntimeFactory& factory, const Release& release);
// The same closing as the window's close does when stop ends (a termination request).
int start(const serve::RuntimeFactory& factory, const Release& release, const Context& stop);
// Everything between the crash log and the exit: the error that ended it.
Error run(std::ostream& writer, const serve::RuntimeFactory& factory);
Error run(std::ostream& writer, const serve::RuntimeFactory& factory, const Release& release);
// The same ended early, as closing the window ends it, when stop ends.
Error run(std::ostream& writer, const serve::RuntimeFactory& factory, const Release& release, const Context& stop);

}  // namespace qm::desktop
