/*
 * Classifies agent node states and turns graph patches into JSON text. ToJSON passes one writer
 * through the Delta, Node and Edge overloads, so the order of the calls is the order of the keys.
 */
#include "agentgraph/graph.h"

namespace qm::agentgraph {

bool Answered(std::string_view state) { return state == kStateCompleted || state == kStateAdopted; }

// Lists the live states, so an unknown word such as "Running" counts as ended.
bool Terminal(std::string_view state) {
  return state != kStatePending && state != kStateQueued && state != kStateRunning;
}

}  // namespace qm::agentgraph

namespace qm::agentgraph {

// Since zero and empty values are omitted, a patch cannot reset a field to them; the receiver
// would read it as unchanged.
void WriteJSON(json::Writer& w, const Node& n) {
  w.BeginObject()
      .KeyString("id", n.ID)
      .KeyStringOmitEmpty("parentId", n.ParentID)
      .KeyStringOmitEmpty("kind", n.Kind)
      .KeyStringOmitEmpty("state", n.State)
      .KeyStringOmitEmpty("label", n.Label)
      .KeyStringOmitEmpty("profile", n.Profile)
      .KeyStringOmitEmpty("model", n.Model)
      .KeyStringOmitEmpty("effort", n.Effort)
      .KeyStringOmitEmpty("grant", n.Grant)
      .KeyStringOmitEmpty("wait", n.Wait)
      .KeyStringOmitEmpty("ref", n.Ref)
      .KeyIntOmitEmpty("queuedAt", n.QueuedAt)
      .KeyIntOmitEmpty("startedAt", n.StartedAt)
      .KeyIntOmitEmpty("endedAt", n.EndedAt)
      .KeyStringOmitEmpty("err", n.Err)
      .EndObject();
}

void WriteJSON(json::Writer& w, const Edge& e) {
  w.BeginObject().KeyString("from", e.From).KeyString("to", e.To).KeyString("kind", e.Kind).EndObject();
}

void WriteJSON(json::Writer& w, const Delta& d) {
  w.BeginObject();
  if (!d.Nodes.empty()) {
    w.Key("nodes").BeginArray();
    for (const Node& n : d.Nodes) WriteJSON(w, n);
    w.EndArray();
  }
  if (!d.Edges.empty()) {
    w.Key("edges").BeginArray();
    for (const Edge& e : d.Edges) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const Delta& d) {
  json::Writer w;
  WriteJSON(w, d);
  // Finish consumes the writer. Failure gives an empty string, which differs from the "{}" of an
  // empty Delta.
  return std::move(w).Finish().value_or(std::string());
}

}  // namespace qm::agentgraph
