// The hook process protocol: the one-line JSON payload on standard input (the
// native form or the Claude Code compatible form), the spawner contract, the
// decision from exit status and output, and the reading of JSON that a
// compatible hook prints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/hook.h"

namespace qm::hook {

struct Payload {
  std::string Event{};
  std::string SessionID{};
  std::string Cwd{};
  std::string ToolName{};
  std::string ToolArgs{};  // raw JSON as the model gave it
  std::string Subject{};
  std::string ToolResult{};
  std::string Prompt{};
  std::string LastAssistant{};
  int64_t Turn = 0;
  std::string Message{};
  std::string Trigger{};
  std::string Reasoning{};
  std::string Error{};
  std::string Source{};
  std::string Reason{};
  std::string NotificationType{};
  bool IsInterrupt = false;
};

struct SpawnInput {
  std::string Command{};
  std::optional<std::vector<std::string>> Args{};
  std::string Mode{};
  std::string Shell{};
  std::string Cwd{};
  std::map<std::string, std::string> Env{};
  std::string Stdin{};
  std::chrono::milliseconds Timeout{0};
};

struct SpawnResult {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  qm::Error SpawnErr;
  bool Truncated = false;
};

using Spawner = std::function<SpawnResult(const Context&, const SpawnInput&)>;

struct RuntimeOptions {
  std::string BashPath;
};

// The built-in spawner with empty runtime options, and one bound to options.
SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in);
Spawner NewDefaultSpawner(RuntimeOptions opts);

struct Outcome {
  ResolvedHook Hook;
  std::string Decision;  // "pass", "warn", "block" or "error"
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  bool Truncated = false;
  std::chrono::nanoseconds Duration{0};
};

struct RunReport {
  std::string Event;
  std::vector<Outcome> Outcomes;
  bool Blocked = false;
  bool Allowed = false;
};

struct HookOutput {
  std::string AdditionalContext;
  bool Deny = false;
  std::string Reason;
  bool Allow = false;
};

// Captured output and a context file are kept to 256 KiB.
inline constexpr size_t kMaxHookOutput = 262144;

RunReport Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload);
std::pair<HookOutput, std::vector<std::string>> ParseOutput(std::string_view event, std::string_view stdout_);

// The payload line (compact JSON and a line feed) in a hook's form.
std::string marshalPayload(const Payload& p, std::string_view format);

// The compatible-form name of a tool, and the names a compatible-form
// matcher is tried against.
std::string claudeFacingToolName(std::string_view tool);
std::vector<std::string> claudeMatchNames(std::string_view tool);

}  // namespace qm::hook
