// The one flat record in which everything that happens inside a runtime
// travels down the sink chain. It has no serialised form of its own: the wire
// form (names of kinds included) belongs to the broadcaster's layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentgraph/graph.h"
#include "base/error.h"
#include "event/payload.h"
#include "json/writer.h"
#include "provider/decision_receipt.h"
#include "provider/memory_citation.h"
#include "provider/pricing.h"
#include "provider/usage.h"
#include "tool/shell_execution.h"

namespace qm::billing {
// The priced cost of a usage record; events carry it without reading it.
struct CostQuote;
}  // namespace qm::billing

namespace qm::event {

// The numbers are fixed; the wire form names them.
enum class Kind : int {
  kTurnStarted = 0,
  kReasoning = 1,  // transient
  kText = 2,       // transient
  kMessage = 3,
  kToolDispatch = 4,
  kToolResult = 5,
  kUsage = 6,
  kNotice = 7,
  kPhase = 8,
  kApprovalRequest = 9,
  kAskRequest = 10,
  kTurnDone = 11,
  kCompactionStarted = 12,
  kCompactionDone = 13,
  kToolProgress = 14,  // transient
  kMCPSurfaceReady = 15,
  kRetrying = 16,
  kSteer = 17,
  kGuardianAssessment = 18,
  kExtensionSurface = 19,
  kExtensionStatus = 20,
  kStreamAttempt = 21,
  kContextMaintenance = 22,
  kWorkspaceChanged = 23,
  kTurnPhase = 24,
  kCompletionSummary = 25,
  kCompactionProgress = 26,  // transient
  kInboxChanged = 27,
  kGraphDelta = 28,
};

// Streamed deltas: no sequence number, no replay copy.
bool IsTransient(Kind k);

// Severity of a notice: 0 info, 1 warn; the wire form shows every other value as info.
enum class Level : int { kInfo = 0, kWarn = 1 };

// Empty for notices meant for the user.
using NoticeAudience = std::string;
inline constexpr std::string_view kAudienceOperator = "operator";
// The code of the notice a command that moved the pane to another session
// ends with: what the pane showed and spent before belongs to the old one.
inline constexpr std::string_view kNoticeSessionChanged = "session.changed";
// The code of the notice that a prompt hook kept the user's message from the
// model; its detail holds the message.
inline constexpr std::string_view kNoticePromptNotSent = "prompt.not_sent";

using RetryScope = std::string;
inline constexpr std::string_view kRetryScopeStream = "stream";

using TurnPhaseName = std::string;
inline constexpr std::string_view kTurnPhaseWorking = "working";
inline constexpr std::string_view kTurnPhaseVerifying = "verifying";
inline constexpr std::string_view kTurnPhaseReviewing = "reviewing";

// How tool execution bounded a tool's output.
enum class BoundKind : uint8_t {
  kNone = 0,
  kSpilled = 1,    // the whole output went to the file at Path
  kWindowed = 2,   // cut at a window; the rest can be paged, nothing lost
  kTruncated = 3,  // cut, the rest not kept
};

struct OutputBound {
  BoundKind Kind = BoundKind::kNone;
  int64_t Lines = 0;      // lines of the whole output
  int64_t Bytes = 0;      // bytes of the whole output
  int64_t KeptBytes = 0;  // bytes kept
  std::string Path;       // the spill file

  // Only truncated output loses anything.
  bool Lossy() const { return Kind == BoundKind::kTruncated; }
  bool operator==(const OutputBound&) const = default;
};

struct FileDiff {
  std::string Diff;  // a unified diff
  int64_t Added = 0;
  int64_t Removed = 0;

  bool operator==(const FileDiff&) const = default;
};

// The delegation profile of a delegating tool.
struct Profile {
  std::string Name;
  int64_t Count = 0;  // delegated items
  std::string Model;
  std::string Effort;

  bool operator==(const Profile&) const = default;
};

// The facts of a shell run that tool events carry: the shell tool's record,
// written without its pipeline statuses, and with no kind until one is set.
struct ShellExecution : tool::ShellExecution {
  ShellExecution() { Kind.clear(); }
  explicit ShellExecution(const tool::ShellExecution& x) : tool::ShellExecution(x) {}
};

// The tool part of dispatch, result and progress events.
struct Tool : FileDiff {  // FileDiff's fields read as fields of Tool
  std::string ID;
  std::string Name;          // the name the model used
  std::string Args;          // arguments as JSON text
  std::string ResolvedName;  // after capability resolution, when it differs
  std::string CapabilityID;
  std::string Output;  // the result; in a progress event, the progress text
  std::string Err;
  bool ReadOnly = false;
  OutputBound Bound;
  int64_t DurationMs = 0;
  int64_t StartedAt = 0;  // ms since the epoch
  int64_t EndedAt = 0;
  // Arguments still streaming: a preliminary dispatch.
  bool Partial = false;
  int64_t ArgChars = 0;
  // Repeats an earlier dispatch of the same call with fuller facts.
  bool Refreshed = false;
  std::string ParentID;
  std::string AttemptID;
  std::shared_ptr<const event::Profile> Profile;
  std::shared_ptr<const ShellExecution> Execution;
  bool WorkspaceMutation = false;
  std::vector<std::string> WorkspacePaths;
  bool WorkspaceAllPaths = false;
  // The files a shell command created, changed or removed, relative to the
  // workspace: what the turn's changed line lists for a call without a diff.
  std::vector<std::string> ChangedFiles;

  // Estimated context tokens the call costs: 0 for a preliminary dispatch,
  // else the estimates of Args, Output and Err added up.
  int64_t ContextTokens() const;
  bool operator==(const Tool&) const = default;
};

// Token estimate of one text: every character from U+0080 up (and every byte
// that begins no valid UTF-8 sequence) counts 1; the ASCII characters count a
// quarter each, rounded up over the whole text.
int64_t EstimateTextTokens(std::string_view text);

// Copied by value down the sink chain; the objects behind the shared pointers
// are never changed once emitted.
struct Event {
  event::Kind Kind = event::Kind::kTurnStarted;
  std::string Text;
  std::string ModelRef;
  std::string Detail;
  std::string Code;
  std::string Reasoning;
  std::vector<provider::MemoryCitation> MemoryCitations;
  event::Tool Tool;
  std::shared_ptr<const provider::Usage> Usage;
  std::shared_ptr<const provider::Pricing> Pricing;
  // Filled by the cost-quote sink when absent.
  std::shared_ptr<const billing::CostQuote> CostQuote;
  std::string Source;       // the role that made the model call
  std::string UsageSource;  // accounting label; empty: accounted under Source
  std::string AttemptID;
  std::shared_ptr<const event::CacheDiagnostics> CacheDiagnostics;
  int64_t SessionHit = 0;
  int64_t SessionMiss = 0;
  event::Level Level = event::Level::kInfo;
  NoticeAudience Audience;
  event::Approval Approval;
  event::Ask Ask;
  std::shared_ptr<const ExtensionSurfacePayload> Extension;
  Error Err;  // the failure that ended a turn; empty for none
  bool Cancelled = false;
  std::string Outcome;
  std::shared_ptr<const FinalReadiness> Readiness;
  std::shared_ptr<const CompletionReceipt> Receipt;
  std::optional<int64_t> CheckpointTurn;
  event::Compaction Compaction;
  std::shared_ptr<const ContextMaintenance> Maintenance;
  GuardianResult Guardian;
  std::shared_ptr<const provider::DecisionReceipt> DecisionReceipt;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
  event::RetryScope RetryScope;
  StreamAttemptInfo StreamAttempt;
  std::string ItemID;
  std::shared_ptr<const WorkspaceChangedPayload> Workspace;
  TurnPhaseName PhaseName;
  std::shared_ptr<const CompletionSummaryInfo> Completion;
  std::shared_ptr<const agentgraph::Delta> Graph;
};

// True when every field but Kind and Text holds its zero value.
bool OnlyKindAndText(const Event& e);

}  // namespace qm::event
