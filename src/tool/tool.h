// The interface of everything the model can call, the optional one-method
// interfaces through which the agent learns more about a tool, and the
// records that pass between the agent and tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"
#include "json/writer.h"
#include "tool/shell_execution.h"

namespace qm::tool {

class Tool {
 public:
  virtual ~Tool() = default;
  // Shown to the model.
  virtual std::string Description() const = 0;
  // Runs the call; the output is what the model sees. A BlockedError means
  // the call was refused rather than failed.
  virtual Result<std::string> Execute(const Context& ctx, std::string_view args) = 0;
  // The name the model calls; snake case for built-in tools.
  virtual std::string Name() const = 0;
  // Never changes the workspace or the host: may run beside its neighbours.
  virtual bool ReadOnly() const = 0;
  // A JSON Schema object describing the arguments.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<Tool>;

// The optional interface I of a tool, or null.
template <class I>
I* Capability(Tool* t) {
  return t ? dynamic_cast<I*>(t) : nullptr;
}
template <class I>
I* Capability(const ToolPtr& t) {
  return Capability<I>(t.get());
}

// ---- Refusals ----

// The error of a call refused by policy; its text is Message, a sentence
// beginning "blocked: ".
struct BlockedError {
  std::string Message;
  const std::string& Error() const { return Message; }
};

qm::Error Blocked(std::string message);
// The Message of the first BlockedError in the chain, if any.
std::optional<std::string> BlockedMessage(const qm::Error& err);

// ---- Records ----

// What a proxy tool turns its call into.
struct ResolvedCall {
  std::string DisplayName;  // the proxy's own name, such as use_capability
  std::string TargetName;   // when set, replaces the call's name for checks and evidence
  std::string Args;         // when set, replaces the call's arguments
  ToolPtr Target;           // the tool that executes the call; may be null
  bool ReadOnly = false;    // replaces the proxy's own flag
  std::string ProxyAction;  // "list", "inspect", "call", "decline"
  std::string CapabilityID;
  bool SkipExecute = false;    // the proxy completed the call; Result is the output
  bool HostCompleted = false;  // the host completed the call; the agent does not act on it
  std::string Result;
  bool Unavailable = false;  // Result goes to the model; the reason's first line is the error
  std::string UnavailableReason;
  // Runs once after every gate passed, before the call executes or completes.
  std::function<qm::Result<>()> Commit;
};

struct DetailedResult {
  std::string Output;
  std::vector<std::string> Images;  // data URLs
  std::optional<ShellExecution> Execution;
};

// A failed detailed call still reports what it printed and its shell record:
// the error keeps err's text and identity and carries the result.
qm::Error WithDetailedResult(qm::Error err, DetailedResult result);
// The result carried by such an error, or null.
const DetailedResult* DetailedResultOf(const qm::Error& err);

struct ImageResult {
  std::string Output;
  std::vector<std::string> Images;  // "data:" + media type + ";base64," + data
};

// How much of a long result to keep when it is snipped.
struct SnipHint {
  int64_t Head = 0;
  int64_t Tail = 0;
  int64_t HeadChars = 0;
  int64_t TailChars = 0;

  bool operator==(const SnipHint&) const = default;
};

struct ContextBudget {
  std::string Status;           // "status", always: "ok" or "unmeasured"
  int64_t TokensRemaining = 0;  // "tokens_remaining": before folding starts, never negative
  int64_t TokensUsed = 0;       // "tokens_used"
  int64_t CompactAt = 0;        // "compact_at": where folding starts
  int64_t Window = 0;           // "window": the model's context window
  std::string Reason;           // "reason": why unmeasured

  bool Known() const { return Window > 0 && CompactAt > 0; }
  bool operator==(const ContextBudget&) const = default;
};

void WriteJSON(json::Writer& w, const ContextBudget& b);
std::string ToJSON(const ContextBudget& b);

struct CompressRequest {
  std::string Direction;  // "before" or "after"
  std::string Anchor;     // an excerpt of a visible user message
  std::string Focus;
};

// All keys always written.
struct CompressResult {
  std::string Status;            // "status"
  std::string Direction;         // "direction"
  std::string Anchor;            // "anchor"
  int64_t Messages = 0;          // "messages"
  int64_t SourceTokens = 0;      // "source_tokens"
  int64_t ProjectionTokens = 0;  // "projection_tokens"
  std::string Mode;              // "mode"
  std::string Reason;            // "reason"

  bool operator==(const CompressResult&) const = default;
};

void WriteJSON(json::Writer& w, const CompressResult& r);
std::string ToJSON(const CompressResult& r);

struct RecallRequest {
  std::vector<int64_t> Positions;  // "#n" addresses of folded messages
};

struct RecallResult {
  std::string Text;
  std::vector<int64_t> Recalled;
  std::vector<int64_t> Missing;
  int64_t Tokens = 0;
  int64_t BudgetLeft = 0;  // recall budget left for this generation
};

struct GoalReport {
  std::string Status;
  std::string Reason;
  std::string NextAction;
};

struct ConfigWriteRequest {
  std::string Path;  // the managed configuration file to be written
};

struct ConfigWriteDecision {
  bool Approved = false;
  std::string Reason;  // why not; empty: the standard refusal
};

// Takes the progress line of a running call.
using ProgressFunc = std::function<void(std::string_view line)>;

// ---- Optional interfaces ----

// The change a call would make, computed without writing anything.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual qm::Result<diff::Change> Preview(const Context& ctx, std::string_view args) = 0;
};

// This call must not run in parallel with other calls of its batch.
class SequentialTool {
 public:
  virtual ~SequentialTool() = default;
  virtual bool Sequential(const Context& ctx, std::string_view args) = 0;
};

// Arguments the tool takes beyond those its schema lists (kept out of what the
// model is shown), so that a refusal's hint never calls them unknown.
class UnlistedParameters {
 public:
  virtual ~UnlistedParameters() = default;
  virtual std::vector<std::string> Unlisted() const = 0;
};

// The tool pages its own output: only windowed, never spilled or snipped.
class PagedTool {
 public:
  virtual ~PagedTool() = default;
  virtual bool Paged() const = 0;
};

class ReadTargeter {
 public:
  virtual ~ReadTargeter() = default;
  // The path the call reads, or empty.
  virtual std::string ReadTarget(std::string_view args) = 0;
};

class SnipHinter {
 public:
  virtual ~SnipHinter() = default;
  virtual tool::SnipHint SnipHint() const = 0;
};

// The call writes exactly the paths named in its arguments.
class PathWriter {
 public:
  virtual ~PathWriter() = default;
  virtual bool WritesNamedPaths() const = 0;
};

class ImageTool {
 public:
  virtual ~ImageTool() = default;
  virtual qm::Result<ImageResult> ExecuteWithImages(const Context& ctx, std::string_view args) = 0;
};

// The shell tool: used instead of Execute and ExecuteWithImages.
class DetailedExecutor {
 public:
  virtual ~DetailedExecutor() = default;
  virtual qm::Result<DetailedResult> ExecuteDetailed(const Context& ctx, std::string_view args) = 0;
  // The shell that would run the call, described without running anything.
  virtual std::optional<ShellExecution> ExecutionDescriptor(std::string_view args) = 0;
};

// A proxy tool turns its call into a call of another tool, or completes it.
class CallResolver {
 public:
  virtual ~CallResolver() = default;
  virtual qm::Result<ResolvedCall> ResolveCall(const Context& ctx, std::string_view args) = 0;
};

// Further names under which capability routing knows the tool.
class CapabilityAliased {
 public:
  virtual ~CapabilityAliased() = default;
  virtual std::vector<std::string> CapabilityAliases() const = 0;
};

// False when the tool is unusable in the current workflow context.
class ContextualTool {
 public:
  virtual ~ContextualTool() = default;
  virtual bool ProviderVisible(const Context& ctx) = 0;
};

class ContextualReasoner : public ContextualTool {
 public:
  // The text of the refusal; blank means the agent's generic one.
  virtual std::string Unavailable(const Context& ctx) = 0;
};

class PlanModeClassifier {
 public:
  virtual ~PlanModeClassifier() = default;
  virtual bool PlanModeSafe() const = 0;
};

// A tool of an MCP server: both names must be non-blank.
class MCPMetadata {
 public:
  virtual ~MCPMetadata() = default;
  virtual std::string MCPRawToolName() const = 0;
  virtual std::string MCPServerName() const = 0;
};

class MCPVisibleMetadata {
 public:
  virtual ~MCPVisibleMetadata() = default;
  virtual std::string MCPVisibleToolName() const = 0;
};

class MCPPackageMetadata {
 public:
  virtual ~MCPPackageMetadata() = default;
  virtual std::string MCPPackageName() const = 0;
};

class MCPServerAuthorization {
 public:
  virtual ~MCPServerAuthorization() = default;
  virtual bool MCPServerAuthorized() const = 0;
};

class MCPAnnotations {
 public:
  virtual ~MCPAnnotations() = default;
  virtual bool MCPDestructiveHint() const = 0;
};

// Running the capability starts or changes something on the host.
class ReadOnlyExecutionHostMutationTool {
 public:
  virtual ~ReadOnlyExecutionHostMutationTool() = default;
  virtual bool ReadOnlyExecutionHostMutation() const = 0;
};

// The end of "blocked: read-only agent cannot ...".
class ReadOnlyExecutionBlockReasonTool {
 public:
  virtual ~ReadOnlyExecutionBlockReasonTool() = default;
  virtual std::string ReadOnlyExecutionBlockReason() const = 0;
};

// Implemented by the agent and reached through the call context.
class ContextBudgetReporter {
 public:
  virtual ~ContextBudgetReporter() = default;
  virtual tool::ContextBudget ContextBudget() = 0;
};

class ContextCompressor {
 public:
  virtual ~ContextCompressor() = default;
  virtual qm::Result<CompressResult> CompressContext(const Context& ctx, const CompressRequest& req) = 0;
};

class ContextRecaller {
 public:
  virtual ~ContextRecaller() = default;
  virtual qm::Result<RecallResult> RecallContext(const Context& ctx, const RecallRequest& req) = 0;
};

// Implemented by the controller's goal machine.
class GoalTurnRecorder {
 public:
  virtual ~GoalTurnRecorder() = default;
  // The text for the model.
  virtual qm::Result<std::string> RecordGoalReport(const GoalReport& report) = 0;
};

// Asks the user to allow a write to a managed configuration file.
class ConfigWriteApprover {
 public:
  virtual ~ConfigWriteApprover() = default;
  virtual qm::Result<ConfigWriteDecision> ApproveManagedConfigWrite(const Context& ctx,
                                                                    const ConfigWriteRequest& req) = 0;
};

// Optional on a ConfigWriteApprover: the session already allows the write.
class ConfigWriteSessionChecker {
 public:
  virtual ~ConfigWriteSessionChecker() = default;
  virtual bool ManagedConfigWriteSessionAllowed(const Context& ctx, const ConfigWriteRequest& req) = 0;
};

// ---- Package operations ----

// The tool implements SequentialTool and says so for these arguments.
bool RunsSequentially(Tool* t, const Context& ctx, std::string_view args);
// The previewed change of a call: none for a missing or read-only tool, one
// that cannot preview, a failed preview or a binary change.
std::optional<diff::Change> PreviewChange(const Context& ctx, Tool* t, std::string_view args);
bool WritesNamedPaths(Tool* t);

}  // namespace qm::tool
