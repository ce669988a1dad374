// The controller's joins to its inbox: the outermost sink through which the
// agent's steer reports settle inbox items, and the turns a queued item or a
// message with skill invocations runs as.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/inbox.h"
#include "event/sink.h"

namespace qm::control {

class Controller;
struct turnImages;

// The images of a queued item's turn: its frozen list, sent to the model
// only when the session's model reads images.
turnImages frozenTurnImages(const Controller& c, const std::vector<std::string>& images);

// Inline skills go in front of the text; sub-agent skills take it as their task.
Error runPreparedInvocationTurn(Controller& c, const Context& ctx, const preparedInvocationTurn& prepared,
                                std::string_view raw, std::string_view display,
                                const std::vector<std::string>& frozen_images);

// The outermost sink of a controller: forwards every event, then settles the
// inbox items of the agent's steer and unapplied-steer reports.
class inboxEventSink : public event::Sink, public event::AuditForwarder {
 public:
  inboxEventSink(event::SinkPtr inner, std::weak_ptr<Controller> c)
      : event::AuditForwarder(inner), inner_(std::move(inner)), c_(std::move(c)) {}
  void Emit(event::Event e) override;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  const event::SinkPtr inner_;
  const std::weak_ptr<Controller> c_;
};

}  // namespace qm::control
