// Nodes and edges of the agent graph (sub-agent delegation), sent as patches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace qm::agentgraph {

using NodeKind = std::string;  // "group", "worker", "external", ...
using NodeState = std::string;
using Grant = std::string;      // "read" or "write"
using WaitCause = std::string;  // why a queued node waits
using EdgeKind = std::string;   // "spawn", "adopt", "depends", "context", ...

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateAdopted = "adopted";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// A node entry of a patch carries its ID and only the fields that changed;
// an empty field means "unchanged".
struct Node {
  std::string ID;           // "id", always written
  std::string ParentID;     // "parentId"
  NodeKind Kind;            // "kind"
  NodeState State;          // "state"
  std::string Label;        // "label"
  std::string Profile;      // "profile"
  std::string Model;        // "model"
  std::string Effort;       // "effort"
  agentgraph::Grant Grant;  // "grant"
  WaitCause Wait;           // "wait"
  std::string Ref;          // "ref"
  int64_t QueuedAt = 0;     // "queuedAt", ms since the epoch
  int64_t StartedAt = 0;    // "startedAt"
  int64_t EndedAt = 0;      // "endedAt"
  std::string Err;          // "err"

  bool operator==(const Node&) const = default;
};

struct Edge {
  std::string From;  // "from"
  std::string To;    // "to"
  EdgeKind Kind;     // "kind"

  bool operator==(const Edge&) const = default;
};

// A patch of the graph; the receiver merges node entries by ID.
struct Delta {
  std::vector<Node> Nodes;  // "nodes"
  std::vector<Edge> Edges;  // "edges"

  bool Empty() const { return Nodes.empty() && Edges.empty(); }
  bool operator==(const Delta&) const = default;
};

// JSON forms: every field but a node's "id" and an edge's "from", "to" and
// "kind" is left out when empty.
void WriteJSON(json::Writer& w, const Node& n);
void WriteJSON(json::Writer& w, const Edge& e);
void WriteJSON(json::Writer& w, const Delta& d);
std::string ToJSON(const Delta& d);

// "completed" and "adopted".
bool Answered(std::string_view state);
// Everything but "pending", "queued" and "running"; the empty state is terminal.
bool Terminal(std::string_view state);

}  // namespace qm::agentgraph
