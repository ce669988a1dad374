// The controller's join to its inbox: the outermost sink through which the
// agent's steer reports settle inbox items.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/inbox/inbox.h"
#include "event/sink.h"

namespace qm::control {

class InboxControl;

// The outermost sink of a controller: forwards every event, then settles the
// inbox items of the agent's steer and unapplied-steer reports.
class inboxEventSink : public event::Sink, public event::AuditForwarder {
 public:
  // The items settle in inbox while owner lives.
  inboxEventSink(event::SinkPtr inner, std::weak_ptr<void> owner, InboxControl& inbox)
      : event::AuditForwarder(inner), inner_(std::move(inner)), owner_(std::move(owner)), inbox_(inbox) {}
  void Emit(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  const event::SinkPtr inner_;
  const std::weak_ptr<void> owner_;
  InboxControl& inbox_;
};

}  // namespace qm::control
