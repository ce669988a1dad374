// What the agent asks before it runs a tool call, and the two optional
// questions a gate may also answer. Declared here, below both the agent and
// the permission layer, so neither depends on the other.
#pragma once

#include <atomic>
#include <memory>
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

// The gate an agent is made with when its host changes approval modes while
// it runs: the agent keeps this one, and a change swaps its target whole.
// It answers the optional questions too, so a deny list or a rule the target
// holds reaches the calls that ask only those. No target: every call is
// allowed, and no rule or deny list is known.
class GateSwitch : public Gate, public ExplicitDenyGate, public RuleAllowsGate {
 public:
  explicit GateSwitch(std::shared_ptr<Gate> target = nullptr) : target_(std::move(target)) {}
  void Switch(std::shared_ptr<Gate> target) { target_.store(std::move(target)); }
  std::shared_ptr<Gate> Target() const { return target_.load(); }

  GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view arguments_json,
                    bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view arguments_json) const override;
  bool RuleAllows(std::string_view tool, std::string_view arguments_json, bool read_only) const override;

 private:
  std::atomic<std::shared_ptr<Gate>> target_;
};

}  // namespace qm::tool
