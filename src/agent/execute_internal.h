// What the tool pipeline decides about one call (its plan) and what came of
// it (its outcome), and the helpers the pipeline's files share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "event/audit.h"
#include "event/event.h"
#include "evidence/receipt.h"
#include "tool/arg_contract.h"
#include "tool/tool.h"

namespace qm::agent {

// What one path looked like; {false, 0, 0} when it cannot be examined.
struct pathState {
  bool exists = false;
  int64_t size = 0;
  int64_t modTime = 0;  // ns since the epoch
  unsigned mode = 0;    // permission bits and kind

  bool operator==(const pathState&) const = default;
};

struct watchedPath {
  std::string path;  // as first named
  pathState state;
};

// The cheap snapshot taken before a mutating call.
struct pathSnapshot {
  std::string root;
  std::map<std::string, watchedPath> state;  // keyed by the normalised path

  bool empty() const { return root.empty() && state.empty(); }
  // Changed and created paths, both sorted.
  std::pair<std::vector<std::string>, std::vector<std::string>> since() const;
};

// The full scan around a command of unknown effect.
struct workspaceScan {
  std::map<std::string, pathState> state;
  bool complete = false;
};

struct workspaceEffectiveCall {
  std::string name;
  std::string args;
  bool readOnly = false;
};

struct toolOutcome {
  std::string output;
  std::string rawOutput;
  std::vector<std::string> images;
  bool blocked = false;
  std::string errMsg;
  event::OutputBound bound;
  std::string truncMsg;
  bool resolved = false;
  std::string resolvedName;
  std::string capabilityID;
  std::shared_ptr<const event::Profile> resolvedProfile;
  bool resolvedReadOnly = false;
  bool executed = false;
  std::optional<event::WorkspaceMutation> workspaceMutation;
  workspaceEffectiveCall effective;
  std::optional<tool::ShellExecution> execution;
  bool todoEcho = false;
  int64_t waitedMs = 0;                   // spent waiting on the permission step, not running
  std::vector<std::string> changedFiles;  // a shell command's, relative to the workspace
};

struct toolCallPlan {
  provider::ToolCall call;
  tool::ToolPtr tool;
  std::string canonicalName;
  std::string permName;
  std::string permArgs;
  tool::ToolPtr execTool;
  std::string execArgs;
  std::string evidenceName;
  std::string evidenceArgs;
  bool readOnly = false;
  tool::ResolvedCall resolved;
  bool hasResolvedMeta = false;  // resolved holds a resolution (or the read-only bash one)
  bool mutates = false;
  bool verification = false;
  bool planTransition = false;
  std::string planBefore, planAfter, planDiff;
  bool planReplacementAuthorized = false;
  uint64_t recoveryGen = 0;
  tool::ToolPtr runTool;
  std::string runArgs;
  Context cctx;
  std::function<void()> releaseParentWrite;
  std::function<void()> releaseMutationWrite;
  pathSnapshot pathsBefore;
  workspaceScan scanBefore;
  std::vector<std::string> mutationWitness;
  std::string mutationPath;
  std::vector<std::string> criteriaRewritten;
  bool mutationObserved = false;
  bool mutationAfterDone = false;
  bool executed = false;
  std::optional<std::vector<evidence::TodoItem>> todosBefore;
  int64_t waitedMs = 0;

  // The evidence name, else the call's own.
  const std::string& effectiveName() const { return evidenceName.empty() ? call.Name : evidenceName; }
};

// One run of consecutive calls [start, end); a parallel one runs side by side.
struct toolCallBatch {
  size_t start = 0;
  size_t end = 0;
  bool parallel = false;
  bool operator==(const toolCallBatch&) const = default;
};
std::vector<toolCallBatch> partitionToolCalls(const Context& ctx, const tool::Registry* reg,
                                              const std::vector<provider::ToolCall>& calls);

// Texts shared by the batch and the dependency gate.
inline constexpr std::string_view kSkipText =
    "blocked: skipped because an earlier modification in this tool batch failed or was blocked. Fix or re-run the "
    "failed change first; verification was not executed.";
inline constexpr std::string_view kCancelledText = "cancelled: context cancelled before execution";
inline constexpr int64_t kToolResultLimit = 32768;

// The call with its preview recomputed against the files as they are now,
// and whether the preview changed.
std::pair<provider::ToolCall, bool> refreshCurrentFileDiff(const Context& ctx, const tool::ToolPtr& t,
                                                           const provider::ToolCall& call);

// ---- Argument readers ----
// The trimmed string under key of a JSON object, else "".
std::string stringArg(std::string_view args, std::string_view key);
std::string bashCommandFromArgs(std::string_view args);
std::string bashDeclaredCheck(std::string_view args);
// The arguments set run_in_background to true.
bool runsInBackground(std::string_view args);
std::string recoverySubject(std::string_view tool, std::string_view args);
bool recoveryEmptySearch(std::string_view tool, std::string_view output);
std::string boundedRecoveryTaskSummary(std::string_view text);
bool silentExitIsAnAnswer(std::string_view name, std::string_view args, std::string_view output);
std::string recoveryTaskScopeID(std::string_view scope_id, uint64_t run_counter);

// ---- Facts and shell descriptors ----
evidence::ToolFacts toolFacts(const tool::ToolPtr& t);
evidence::ToolFacts planFacts(const toolCallPlan& plan);
tool::ShellExecution shellPreflightExecution(const toolCallPlan* plan, bool verification);
tool::ShellExecution refusedShellExecution(const tool::ToolPtr& t, std::string_view args, std::string_view phase);
// The built-in tools' facts; a name not in the table is read-only.
evidence::ToolFacts builtinToolFacts(std::string_view name);

// ---- MCP tests of a tool ----
bool isInstalledMCPTool(const tool::ToolPtr& t);
bool isMCPExecutionTarget(const tool::ToolPtr& t, std::string_view name);
bool isMCPLifecycleConnectTarget(const tool::ToolPtr& t);
bool mcpAuthorized(const tool::ToolPtr& t);
bool mcpDestructive(const tool::ToolPtr& t);

// ---- Argument contracts ----
using tool::argumentContract;
using tool::contractHint;
using tool::malformedArgumentsDetail;
using tool::mistypedField;
using tool::readArgumentContract;
using tool::withContractHint;

// ---- Output bounding ----
std::string spillFileName(std::string_view tool_name, std::string_view call_id);
std::string spillPointer(std::string_view path, std::string_view output, std::string_view tool_name);
std::string headWithin(std::string_view text, size_t limit);
std::string humanBytes(int64_t n);
std::string windowToolOutput(std::string_view text, int64_t limit);
bool sameDir(std::string_view a, std::string_view b);
// The per-user scratch outputs folder.
std::string scratchOutputsDir();

// ---- Workspace effects ----
pathState statePathOf(const std::string& path);
std::vector<std::string> workspaceTopLevel(const std::string& root);
pathSnapshot snapshotPaths(const evidence::Ledger* ledger, std::string_view root,
                           const std::vector<std::string>& call_paths);
workspaceScan scanWorkspace(const std::string& root);
std::optional<event::WorkspaceMutation> workspaceMutationForCall(std::string_view call_id, std::string_view tool_name,
                                                                 std::string_view args, bool read_only);
void recordWorkspaceMutation(event::Sink* sink, const std::optional<event::WorkspaceMutation>& mutation);
bool bashMayChangeGitMetadata(std::string_view command);
bool commandMentionsGitExecutable(std::string_view text);
bool isGitExecutable(std::string_view word);
bool holdsPath(const std::vector<std::string>& paths, std::string_view p);
void decorateObservedPaths(evidence::Receipt& receipt, const toolCallPlan& plan);
void finalizeWorkspaceMutationOutcome(toolOutcome& outcome, const toolCallPlan& plan);
// The files a shell command created, changed or removed below root (the
// write workspace), relative to it and sorted: from the whole scans around
// the command when there are two, else from the paths the snapshot watched.
std::vector<std::string> shellChangedFiles(const toolCallPlan& plan, const std::string& root);
bool pathWithinFold(std::string_view root, std::string_view p);
bool pathWithinFold(std::string_view root, std::string_view p, path::PathStyle style);
// No root or a relative path: inside.
bool pathInWorkspaceRoot(std::string_view root, std::string_view p, path::PathStyle style);

// ---- Shell verification ----
std::string shellVerificationVerdict(std::string_view command, bool declared, const std::vector<int64_t>& statuses,
                                     const Error& err);
std::string shellVerificationNotice(std::string_view output, const tool::ShellExecution& x);

}  // namespace qm::agent
