// Payload records that events carry besides their plain fields: prompts,
// extension surfaces, end-of-turn facts, context facts, guardian reviews,
// stream attempts, workspace changes and prompt-cache facts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "provider/pricing.h"
#include "provider/usage.h"

namespace qm::event {

// ---- Approval prompt (kind 9) ----

// An Auto Guard plan-change approval.
struct RecoveryApproval {
  std::string SourceAgent;
  std::string FailedTool;
  std::string FailedSummary;
  std::string Diagnosis;
  std::string NextTool;
  std::string NextAction;
  std::string ChangeKind;
  std::string ChangeRationale;
  std::string ReviewRationale;
  std::string PlanBefore;
  std::string PlanAfter;
  bool CanGrantTask = false;  // a grant for the rest of the task may be offered
  std::string TaskGrantScope;

  bool operator==(const RecoveryApproval&) const = default;
};

struct Approval {
  std::string ID;
  std::string Tool;     // the tool asking
  std::string Subject;  // what it acts on, such as a command or a path
  std::string Reason;
  std::string RawInput;  // the call's arguments as raw JSON
  bool Fresh = false;
  std::string Kind;
  std::shared_ptr<const RecoveryApproval> Recovery;

  bool operator==(const Approval&) const = default;
};

// ---- Questions (kind 10) ----

struct AskOption {
  std::string Label;
  std::string Description;

  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string ID;
  std::string Header;
  std::string Prompt;
  std::vector<AskOption> Options;
  bool Multi = false;  // several options may be chosen

  bool operator==(const AskQuestion&) const = default;
};

struct Ask {
  std::string ID;
  std::vector<AskQuestion> Questions;

  bool operator==(const Ask&) const = default;
};

// The user's answer to one question; returned to the asker, never emitted.
struct AskAnswer {
  std::string QuestionID;
  std::vector<std::string> Selected;

  bool operator==(const AskAnswer&) const = default;
};

// ---- Extension surfaces (kinds 19 and 20) ----

struct ExtensionKeyValue {
  std::string Key;
  std::string Value;

  bool operator==(const ExtensionKeyValue&) const = default;
};

struct ExtensionActionRef {
  std::string ActionID;
  std::string Label;

  bool operator==(const ExtensionActionRef&) const = default;
};

struct ExtensionStatusView {
  std::string Label;
  std::string Detail;
  std::string Severity;
  std::optional<double> Progress;

  bool operator==(const ExtensionStatusView&) const = default;
};

struct ExtensionCardView {
  std::string Title;
  std::string Markdown;
  std::string Text;
  std::vector<ExtensionKeyValue> Fields;
  std::optional<double> Progress;
  std::vector<ExtensionActionRef> Actions;

  bool operator==(const ExtensionCardView&) const = default;
};

struct ExtensionFormField {
  std::string Key;
  std::string Label;
  std::string Kind;
  std::vector<std::string> Options;
  std::string Default;  // any JSON value, as raw JSON text
  bool Required = false;

  bool operator==(const ExtensionFormField&) const = default;
};

struct ExtensionFormView {
  std::string Title;
  std::string Message;
  std::vector<ExtensionFormField> Fields;

  bool operator==(const ExtensionFormView&) const = default;
};

struct ExtensionNotificationView {
  std::string Title;
  std::string Body;
  std::string Severity;

  bool operator==(const ExtensionNotificationView&) const = default;
};

struct ExtensionPanelView {
  std::string Title;
  std::string Text;
  std::vector<ExtensionKeyValue> Fields;
  std::optional<double> Progress;
  std::vector<ExtensionActionRef> Actions;

  bool operator==(const ExtensionPanelView&) const = default;
};

// One node of a view tree.
struct ExtensionViewNode {
  std::string Kind;
  std::string Value;
  std::string Key;
  std::string Label;
  std::string Tone;
  std::optional<double> Progress;
  std::string ActionID;
  std::vector<ExtensionViewNode> Children;

  bool operator==(const ExtensionViewNode&) const = default;
};

struct ExtensionViewSurface {
  std::string Slot;
  std::string Anchor;
  std::vector<ExtensionViewNode> Body;

  bool operator==(const ExtensionViewSurface&) const = default;
};

struct ExtensionSurfacePayload {
  std::string PluginID;
  std::string SurfaceID;
  std::string SessionID;
  uint64_t Generation = 0;
  // "status", "card", "form", "notification", "panel" or "view": which view is set.
  std::string Kind;
  std::optional<ExtensionStatusView> Status;
  std::optional<ExtensionCardView> Card;
  std::optional<ExtensionFormView> Form;
  std::optional<ExtensionNotificationView> Notification;
  std::optional<ExtensionPanelView> Panel;
  std::optional<ExtensionViewSurface> View;

  bool operator==(const ExtensionSurfacePayload&) const = default;
};

// ---- End of a turn (kind 11) ----

struct ReceiptChange {
  std::string Path;
  bool Reviewed = false;

  bool operator==(const ReceiptChange&) const = default;
};

struct ReceiptVerification {
  std::string Command;
  bool Passed = false;
  bool Stale = false;
  bool Inconclusive = false;

  bool operator==(const ReceiptVerification&) const = default;
};

struct ReceiptGap {
  // "unbacked_claim", "unproven_criterion", "missing_check", "failed_verification",
  // "stale_verification", "inconclusive_verification", "unverified_change", "unreviewed_change".
  std::string Kind;
  std::string Detail;

  bool operator==(const ReceiptGap&) const = default;
};

struct CompletionReceipt {
  std::string Verdict;  // "done", "partial", "incomplete" or "unknown"
  std::vector<ReceiptChange> Changes;
  std::vector<ReceiptVerification> Verifications;
  std::vector<ReceiptGap> Gaps;
  std::vector<std::string> Risks;
  std::vector<std::string> Unverified;

  bool operator==(const CompletionReceipt&) const = default;
};

struct FinalReadiness {
  int64_t Attempts = 0;
  std::vector<std::string> Missing;  // checks still missing

  bool operator==(const FinalReadiness&) const = default;
};

// ---- Completion summary (kind 25) ----

struct CompletionSummaryInfo {
  std::string Preset;
  std::string Verdict;  // "continue", "blocked", "complete", "partial" or "uncertain"
  int64_t Mutations = 0;
  int64_t ChecksPassed = 0;
  int64_t ChecksFailed = 0;
  int64_t ChecksSuppressed = 0;
  std::string Review;
  std::vector<std::string> GapKinds;
  std::vector<std::string> CriteriaRewritten;

  bool operator==(const CompletionSummaryInfo&) const = default;
};

// ---- Context (kinds 12, 13 and 22) ----

struct Compaction {
  std::string Trigger;
  int64_t Messages = 0;  // messages folded
  std::string Summary;
  int64_t SourceTokens = 0;
  int64_t ProjectionTokens = 0;
  int64_t CoverageRequired = 0;
  int64_t CoverageMissing = 0;
  bool CoverageRepaired = false;

  bool operator==(const Compaction&) const = default;
};

// Every field is left out of the JSON form when empty.
struct ContextMaintenance {
  std::string Status;               // "status"
  std::string Action;               // "action"
  std::string Trigger;              // "trigger"
  std::string OperationID;          // "operationId"
  int64_t InputTokens = 0;          // "inputTokens"
  int64_t ResultTokens = 0;         // "resultTokens"
  int64_t SavedTokens = 0;          // "savedTokens"
  int64_t AffectedToolResults = 0;  // "affectedToolResults"
  uint64_t ProjectionVersion = 0;   // "projectionVersion"
  bool CacheBreak = false;          // "cacheBreak"
  std::string Reason;               // "reason"

  bool operator==(const ContextMaintenance&) const = default;
};

// ---- Guardian review (kind 18) ----

struct GuardianResult {
  std::string ID;
  std::string Tool;
  std::string Subject;
  std::string Outcome;
  std::string RiskLevel;
  std::string UserAuthorization;
  std::string Rationale;
  int64_t DurationMs = 0;
  std::shared_ptr<const provider::Usage> Usage;  // the review's own tokens
  std::shared_ptr<const provider::Pricing> Pricing;

  bool operator==(const GuardianResult&) const = default;
};

// ---- Stream attempt (kind 21) ----

using StreamAttemptAction = std::string;  // "begin", "discard" or "commit"

struct StreamAttemptInfo {
  std::string ID;
  StreamAttemptAction Action;
  int64_t Attempt = 0;
  int64_t Max = 0;
  std::string Reason;  // why an attempt was discarded

  bool operator==(const StreamAttemptInfo&) const = default;
};

// ---- Workspace change (kind 23) ----

// JSON keys always written.
struct WorkspaceRevision {
  uint64_t Content = 0;      // "content"
  uint64_t Tree = 0;         // "tree"
  uint64_t WorkingTree = 0;  // "workingTree"
  uint64_t GitMeta = 0;      // "gitMeta"
  uint64_t Session = 0;      // "session"

  bool operator==(const WorkspaceRevision&) const = default;
};

struct WorkspacePathChange {
  std::string Path;     // "path"
  std::string OldPath;  // "oldPath", omitted when empty: the former path of a rename
  std::string Op;       // "op"

  bool operator==(const WorkspacePathChange&) const = default;
};

using WorkspaceWatchState = std::string;

struct WorkspaceChangedPayload {
  WorkspaceRevision Revisions;
  std::vector<WorkspacePathChange> Changes;
  bool AllPaths = false;  // any path may have changed
  std::string Source;
  WorkspaceWatchState WatchState;

  bool operator==(const WorkspaceChangedPayload&) const = default;
};

// ---- Prompt cache (kind 6) ----

struct CacheDiagnostics {
  std::string PrefixHash;
  bool PrefixChanged = false;
  std::vector<std::string> PrefixChangeReasons;
  std::string SystemHash;
  std::string ToolsHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheHitTokens = 0;

  bool operator==(const CacheDiagnostics&) const = default;
};

// JSON forms of the records that have one.
void WriteJSON(json::Writer& w, const ContextMaintenance& m);
void WriteJSON(json::Writer& w, const WorkspaceRevision& r);
void WriteJSON(json::Writer& w, const WorkspacePathChange& c);
std::string ToJSON(const ContextMaintenance& m);
std::string ToJSON(const WorkspaceRevision& r);
std::string ToJSON(const WorkspacePathChange& c);

// ---- Predicates; each answers false for an absent record ----

// Gaps, risks or unverified items, or the verdict "done".
bool SaysSomething(const CompletionReceipt* receipt);
// A blocked or partial verdict, a failed, warned or unavailable review, failed
// or suppressed checks, gap kinds or rewritten criteria.
bool NeedsAttention(const CompletionSummaryInfo* summary);
// The verdict, trimmed, is "blocked" in any letter case.
bool Blocked(const CompletionSummaryInfo* summary);

}  // namespace qm::event
