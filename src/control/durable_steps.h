// The outermost sink of a controller: an event that shows a step of the
// running turn complete (the model's message, the dispatch of the calls it
// made, a tool's result) goes on only once the step is on disk, so that
// nothing a client was shown is lost to a kill of the process. A step whose
// write fails is not shown: the turn stops and ends with the failure.
#pragma once

#include <memory>

#include "event/event.h"
#include "event/sink.h"

namespace qm::control {

class SessionCore;
class SessionLifecycle;

// Whether the event shows a step of a turn complete.
bool showsCompletedStep(const event::Event& e);

class durableStepSink : public event::Sink, public event::AuditForwarder {
 public:
  // The steps go to disk through lifecycle while the core's owner lives; a
  // failed write ends the core's running turn.
  durableStepSink(event::SinkPtr inner, SessionCore& core, SessionLifecycle& lifecycle)
      : event::AuditForwarder(inner), inner_(std::move(inner)), core_(core), lifecycle_(lifecycle) {}
  void Emit(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  const event::SinkPtr inner_;
  SessionCore& core_;
  SessionLifecycle& lifecycle_;
};

}  // namespace qm::control
