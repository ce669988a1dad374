// The hook calls an agent makes around tool calls, model calls and compaction.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace qm::agent {

// Hook calls around tool calls, model calls and compaction.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  virtual bool HasPostLLMCall() = 0;
  virtual std::string PostLLMCall(const Context& ctx, std::string_view text, int step) = 0;
  virtual void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                           std::string_view output) = 0;
  virtual void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args,
                                  std::string_view output, const Error& err) = 0;
  virtual std::string PreCompact(const Context& ctx, std::string_view text) = 0;
  virtual std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) = 0;
  virtual void SubagentStop(const Context& ctx, std::string_view text) = 0;
};

// Optional on ToolHooks: false when tool hooks may not write paths.
class ToolMutationHooks {
 public:
  virtual ~ToolMutationHooks() = default;
  virtual bool ToolMutationHooksEnabled() = 0;
};

}  // namespace qm::agent
