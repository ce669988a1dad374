// What the agent asks before it runs a tool call, and the two optional
// questions a gate may also answer. Declared here, below both the agent and
// the permission layer, so neither depends on the other.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::tool {

struct GateVerdict {
  bool Allowed = false;
  std::string Reason{};  // read by the model after "blocked: "
  Error Err{};           // set: the call is refused as well
};

class Gate {
 public:
  virtual ~Gate() = default;
  // ctx is the call's cancellation context.
  virtual GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                            bool read_only) = 0;
};

// Asked instead of Check for the tools of an authorised MCP server.
class ExplicitDenyGate {
 public:
  virtual ~ExplicitDenyGate() = default;
  virtual bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const = 0;
};

// Whether the user's rules alone (or the read-only judgement) allow a call.
class RuleAllowsGate {
 public:
  virtual ~RuleAllowsGate() = default;
  virtual bool RuleAllows(std::string_view tool, std::string_view arguments_json, bool read_only) const = 0;
};

}  // namespace qm::tool
