// The sink of a child run: its tool events hang under the parent tool call
// (ids become "<parent>/<child id>"), its usage is marked "subagent", every
// other event is dropped and audits pass to the parent unchanged.
#pragma once

#include <string>

#include "event/sink.h"

namespace qm::agent::subagent {

class nestedSink : public event::Sink, public event::AuditForwarder {
 public:
  nestedSink(std::string parent_id, event::SinkPtr parent)
      : event::AuditForwarder(parent), parentID_(std::move(parent_id)), parent_(std::move(parent)) {}
  void Emit(event::Event e) override;

 private:
  const std::string parentID_;
  const event::SinkPtr parent_;
};

// A nested sink bound to the parent id and sink; NopSink without a sink.
event::SinkPtr subSinkFor(std::string parent_id, event::SinkPtr sink);

}  // namespace qm::agent::subagent
