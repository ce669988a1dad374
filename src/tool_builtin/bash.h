// The bash tool: one shell command run in the workspace, in the foreground
// under a deadline with bounded output, or in the background as a job of the
// job manager. Commands that cannot work are refused before anything starts,
// every run gets the session's temporary folder, and each call reports a shell
// execution record beside its output.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sandbox/sandbox.h"
#include "sandbox/shell.h"
#include "sessiontemp/sessiontemp.h"
#include "tool/tool.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/paths.h"

namespace qm::tool::builtin {

// A host terminal that may run foreground commands itself.
class TerminalRunner {
 public:
  virtual ~TerminalRunner() = default;
  struct Outcome {
    std::string Output;
    bool Handled = false;
    Error Err;
  };
  virtual Outcome RunCommand(const Context& ctx, std::string_view command, std::string_view dir, Duration timeout,
                             const std::map<std::string, std::string>& env) = 0;
};

// How a terminal run ended, as its runner reports it.
struct TerminalExitError {
  int Code = 0;
  std::string Text() const;
  Error ToError() const;
};
struct TerminalTimeoutError {
  Duration Timeout{0};
  std::string Text() const;
  Error ToError() const;
};

// The sentinel every session-temporary-folder failure of a launch wraps.
extern const Error ErrSessionTempDir;

struct BashOptions {
  sandbox::Spec Sandbox;  // its Shell is the fall-back shell
  sandbox::Shell Shell;   // empty path: not picked
  SessionDataGuard Guard;
  std::string WorkDir;
  // The host cap of a foreground call in seconds: negative 120, 0 none.
  int64_t TimeoutSeconds = 120;
  std::shared_ptr<TerminalRunner> Terminal;
  sessiontemp::Manager SessionTemp;  // used when the call's context carries none
  PathResolverPtr Paths;
};

class BashTool : public Tool, public SnipHinter, public DetailedExecutor {
 public:
  BashTool() = default;
  explicit BashTool(BashOptions o) : o_(std::move(o)) {}

  std::string Name() const override { return "bash"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  tool::SnipHint SnipHint() const override { return {40, 40, 8000, 8000}; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<DetailedResult> ExecuteDetailed(const Context& ctx, std::string_view args) override;
  std::optional<ShellExecution> ExecutionDescriptor(std::string_view args) override;

  const BashOptions& Options() const { return o_; }
  // Whether this tool's commands run in the OS sandbox now (unless the user
  // lets one escape it); the answer approvals that trust the sandbox ask.
  bool RunsConfined() const { return sandbox::RunsConfined(o_.Sandbox); }

 private:
  struct params;
  struct launch;
  sandbox::Shell resolved() const;
  Result<launch> prepareLaunch(const Context& ctx, const sandbox::Shell& shell, std::string_view args,
                               const params& p) const;
  std::string appendSessionDataHint(std::string_view text, std::string_view command) const;
  // The deadline of a foreground call; zero for none.
  Duration foregroundTimeout(int64_t requested) const;
  int64_t toolTimeoutSeconds() const;
  std::string timeoutExit(int64_t requested) const;

  BashOptions o_;
};

// ---- Pieces, for tests ----

// Line feeds as blanks, trimmed, at most 48 characters then "…".
std::string commandPreview(std::string_view command);
// Whether the two-character sequence seq occurs outside ' and " quotes.
bool hasUnquotedSeq(std::string_view command, std::string_view seq);
// A statement runs in the background and a command named nohup, disown or setsid keeps it.
bool hasExplicitBackgroundKeepalive(std::string_view command);
bool shouldTrackShellProcess(sandbox::ShellKind kind, std::string_view command, bool preserve, bool confined);
bool shouldReapAfterRun(const Context& ctx, sandbox::ShellKind kind, std::string_view command, bool preserve);
// The deadline of a foreground call from the host cap and the asked seconds
// (below 1: not asked); zero for none.
Duration bashForegroundTimeout(int64_t capSeconds, int64_t requested);
// The advice that follows a time-out.
std::string bashTimeoutAdvice(int64_t capSeconds, int64_t requested);
// Fills the record from a terminal run's error.
void applyTerminalResult(ShellExecution& record, const Context& ctx, const Error& err);

}  // namespace qm::tool::builtin
