// The session phases extensions rule on: the announcement of a "session.*"
// point and the "session_policy" owner's ruling before it.
#include "control/session/extension_session.h"

#include <utility>

#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"

namespace qm::control {

// Does nothing without a dispatcher. The views are copied into owned strings, so the payload does
// not depend on the caller's buffers.
void extensionSessionPayloadEvent(const extensionDispatcherPtr& d, std::string_view event, std::string_view path,
                                  std::string_view phase) {
  if (!d) return;
  extension::dispatch::SessionPayload p;
  p.SessionPath = std::string(path);
  p.Phase = std::string(phase);
  d->Event(event, p);
}

extensionSessionRuling extensionSessionStrategy(const Context& ctx, const extensionDispatcherPtr& d,
                                                std::string_view event, std::string_view phase, std::string_view path) {
  // The ruling starts as the caller's own path and phase, which is what both early returns hand
  // back.
  extensionSessionRuling out{std::string(path), std::string(phase), Error()};
  if (!d || !d->Strategy("session_policy").second) return out;
  extension::dispatch::SessionPayload p;
  p.SessionPath = out.path;
  p.Phase = out.phase;
  // The owner may rewrite the payload in place through the pointer. Its fields are taken over only
  // after a successful run, so a failed one returns its error beside the original values.
  if (auto r = d->RunStrategy(ctx, "session_policy", event, &p); !r) {
    out.err = r.error();
    return out;
  }
  out.path = std::move(p.SessionPath);
  out.phase = std::move(p.Phase);
  return out;
}

Error extensionSessionPhase(const Context& ctx, const extensionDispatcherPtr& d, std::string_view event,
                            std::string_view phase, std::string_view path) {
  if (!d) return Error();
  extensionSessionRuling r = extensionSessionStrategy(ctx, d, event, phase, path);
  if (r.err) return r.err;
  // Listeners get the ruled path and phase: if the owner turned path "a" into "b", "b" is
  // announced.
  extensionSessionPayloadEvent(d, event, r.path, r.phase);
  return Error();
}

}  // namespace qm::control
