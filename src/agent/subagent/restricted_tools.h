// The tools that exist only inside sub-agents: the two bash wrappers, the
// allow-listed capability proxy and complete_subtask.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "tool/tool.h"

namespace qm::agent::subagent {

// bash of a writing sub-agent: foreground only.
class foregroundOnlyBash : public tool::Tool {
 public:
  explicit foregroundOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "bash"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  const tool::ToolPtr& inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// bash of a read-only sub-agent: only what the permission layer judges read-only.
class readOnlyBash : public tool::Tool {
 public:
  explicit readOnlyBash(tool::ToolPtr inner) : inner_(std::move(inner)) {}
  std::string Name() const override { return "bash"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  tool::ToolPtr inner_;
};

// The refusal text of readOnlyBash for a command.
std::string readOnlyBashRefusal(std::string_view command);

// use_capability limited to MCP capability ids.
class restrictedCapabilityProxy : public tool::Tool, public tool::CallResolver {
 public:
  restrictedCapabilityProxy(tool::ToolPtr inner, std::set<std::string> allowed, std::set<std::string> servers);
  std::string Name() const override { return inner_->Name(); }
  std::string Description() const override { return inner_->Description(); }
  std::string Schema() const override { return inner_->Schema(); }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<tool::ResolvedCall> ResolveCall(const Context& ctx, std::string_view args) override;

 private:
  // The trimmed, lower-cased action.
  Result<std::string> check(std::string_view args) const;
  tool::ToolPtr inner_;
  tool::CallResolver* resolver_;
  std::set<std::string> allowed_;
  std::set<std::string> servers_;
};

// The list result of use_capability kept to the allowed servers; fails closed.
std::string filterCapabilityListResult(std::string_view result, const std::set<std::string>& servers);
std::string emptyCapabilityListResult(std::string_view note);

// Closes a writing sub-agent's task with a report the host adjudicates.
class CompleteSubtaskTool : public tool::Tool {
 public:
  std::string Name() const override { return "complete_subtask"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

}  // namespace qm::agent::subagent
