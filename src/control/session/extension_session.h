// The extensions' part in a session's lifecycle: the "session.*" points are
// announced to the sidecars that listen, and the "session_policy" owner, when
// one is installed, rules on a rotation, a resume and each save first. All
// of it is a no-op without a dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::control {

using extensionDispatcherPtr = std::shared_ptr<extension::dispatch::Dispatcher>;

// The session payload as the strategy left it, and its error.
struct extensionSessionRuling {
  std::string path;
  std::string phase;
  Error err;
};

// Announces the point with the path and phase; no answer is awaited.
void extensionSessionPayloadEvent(const extensionDispatcherPtr& d, std::string_view event, std::string_view path,
                                  std::string_view phase);
// Without a dispatcher or a "session_policy" owner, path and phase come back unchanged.
extensionSessionRuling extensionSessionStrategy(const Context& ctx, const extensionDispatcherPtr& d,
                                                std::string_view event, std::string_view phase, std::string_view path);
// The strategy, then, unless it refused, the announcement of what it left.
Error extensionSessionPhase(const Context& ctx, const extensionDispatcherPtr& d, std::string_view event,
                            std::string_view phase, std::string_view path);

}  // namespace qm::control
