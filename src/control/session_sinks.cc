/*
 * Nests a session's event sinks, and nests them again when an extension dispatcher is installed. A
 * new chain is built from the inside out around the given sink. Installing a dispatcher takes an
 * existing chain, finds its layers by dynamic cast and returns a chain that has the dispatcher's
 * sink inside the inbox sink.
 */
#include "control/session_sinks.h"

#include "control/durable_steps.h"
#include "control/frontend_sink.h"
#include "control/inbox_glue.h"
#include "control/state/session_core.h"

namespace qm::control {

event::SinkPtr newSessionSinkChain(event::SinkPtr inner, const sessionSinkParts& parts) {
  return std::make_shared<durableStepSink>(std::make_shared<inboxEventSink>(std::move(inner), parts.core.owner(), parts.inbox),
                                           parts.core, parts.lifecycle);
}

event::SinkPtr withExtensionDispatcher(const event::SinkPtr& current,
                                       const std::shared_ptr<extension::dispatch::Dispatcher>& d,
                                       const sessionSinkParts& parts) {
  // The step sink stays outermost, the inbox sink inside it.
  auto steps = std::dynamic_pointer_cast<durableStepSink>(current);
  // Taking the old step sink off here keeps the return below from nesting one step sink in
  // another.
  event::SinkPtr sink = steps ? steps->inner() : current;
  if (auto inbox = std::dynamic_pointer_cast<inboxEventSink>(sink)) {
    if (auto front = std::dynamic_pointer_cast<frontendEventSink>(inbox->inner())) {
      front->setDispatcher(d);
    } else {
      sink = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(inbox->inner(), d), parts.core.owner(),
                                              parts.inbox);
    }
  } else if (auto front = std::dynamic_pointer_cast<frontendEventSink>(sink)) {
    front->setDispatcher(d);
    sink = std::make_shared<inboxEventSink>(front, parts.core.owner(), parts.inbox);
  } else {
    sink = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(sink, d), parts.core.owner(), parts.inbox);
  }
  // This layer is new on each call, so the caller must use the returned chain even when the
  // dispatcher was replaced in place.
  return std::make_shared<durableStepSink>(std::move(sink), parts.core, parts.lifecycle);
}

}  // namespace qm::control
