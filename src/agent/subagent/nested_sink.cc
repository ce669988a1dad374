/*
 * Filters a child run's events on their way to the parent sink, rewriting tool ids and filling in
 * usage sources as they pass.
 */
#include "agent/subagent/nested_sink.h"

namespace qm::agent::subagent {

void nestedSink::Emit(event::Event e) {
  switch (e.Kind) {
    case event::Kind::kToolDispatch:
    case event::Kind::kToolResult:
    case event::Kind::kToolProgress:
      e.Tool.ParentID = parentID_;
      e.Tool.ID = parentID_ + "/" + e.Tool.ID;
      parent_->Emit(std::move(e));
      return;
    case event::Kind::kUsage:
      // A source that is already set is kept, so usage labelled further down keeps its own label.
      if (e.UsageSource.empty()) e.UsageSource = "subagent";
      parent_->Emit(std::move(e));
      return;
    default:
      return;
  }
}

event::SinkPtr subSinkFor(std::string parent_id, event::SinkPtr sink) {
  if (!sink) return event::NopSink();
  return std::make_shared<nestedSink>(std::move(parent_id), std::move(sink));
}

}  // namespace qm::agent::subagent
