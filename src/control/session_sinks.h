// The sink chain of a session, outermost first: the sink that makes each
// completed step durable, the inbox sink, the front-end sink of the
// extension dispatcher (once one is installed), and the pane's own sink.
#pragma once

#include <memory>

#include "event/sink.h"

namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::control {

class InboxControl;
class SessionCore;
class SessionLifecycle;

// What the chain's own sinks work through, while the core's owner lives.
struct sessionSinkParts {
  SessionCore& core;
  InboxControl& inbox;
  SessionLifecycle& lifecycle;
};

// The chain around inner, without a front-end sink.
event::SinkPtr newSessionSinkChain(event::SinkPtr inner, const sessionSinkParts& parts);
// current with d's front-end sink directly inside its inbox sink; a chain
// that already has a front-end sink takes d in place.
event::SinkPtr withExtensionDispatcher(const event::SinkPtr& current,
                                       const std::shared_ptr<extension::dispatch::Dispatcher>& d,
                                       const sessionSinkParts& parts);

}  // namespace qm::control
