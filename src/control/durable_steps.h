// The outermost sink of a controller: an event that shows a step of the
// running turn complete (the model's message, the dispatch of the calls it
// made, a tool's result) goes on only once the step is on disk, so that
// nothing a client was shown is lost to a kill of the process.
#pragma once

#include <memory>

#include "event/event.h"
#include "event/sink.h"

namespace qm::control {

class SessionLifecycle;

// Whether the event shows a step of a turn complete.
bool showsCompletedStep(const event::Event& e);

class durableStepSink : public event::Sink, public event::AuditForwarder {
 public:
  // The steps go to disk through lifecycle while owner lives.
  durableStepSink(event::SinkPtr inner, std::weak_ptr<void> owner, SessionLifecycle& lifecycle)
      : event::AuditForwarder(inner), inner_(std::move(inner)), owner_(std::move(owner)), lifecycle_(lifecycle) {}
  void Emit(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  const event::SinkPtr inner_;
  const std::weak_ptr<void> owner_;
  SessionLifecycle& lifecycle_;
};

}  // namespace qm::control
