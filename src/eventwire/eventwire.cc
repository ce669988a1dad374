/*
 * Turns internal events into the JSON frames sent over the wire. ToWire wraps a copy of an event
 * with its kind number and name, and WriteJSON then writes one flat object: a few common keys, the
 * parts that belong to the kind, and the sequence number at the end. Most parts are described by a
 * field list, a function that names each key, its value and whether it is left out when empty;
 * small codecs handle values that need their own rule for absence or layout. Marshal runs the
 * whole path into a string, while the two stream frames are formatted directly.
 */
#include "eventwire/eventwire.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agentgraph/graph.h"
#include "billing/money.h"
#include "billing/quote.h"
#include "event/cost_quote_sink.h"
#include "json/fields.h"
#include "json/writer.h"
#include "provider/decision_receipt.h"

namespace qm::eventwire {

namespace {

// Indexed by the numeric value of event::Kind, so the order must match that enum and a new kind
// needs its name at the same position. The explicit size makes an extra entry a compile error, but
// a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, 29> kKindNames = {
    "turn_started",
    "reasoning",
    "text",
    "message",
    "tool_dispatch",
    "tool_result",
    "usage",
    "notice",
    "phase",
    "approval_request",
    "ask_request",
    "turn_done",
    "compaction_started",
    "compaction_done",
    "tool_progress",
    "mcp_surface_ready",
    "retrying",
    "steer",
    "guardian_assessment",
    "extension_surface",
    "extension_status",
    "stream_attempt",
    "context_maintenance",
    "workspace_changed",
    "turn_phase",
    "completion_summary",
    "compaction_progress",
    "inbox_changed",
    "graph_delta",
};

using K = event::Kind;
using json::kOmitEmpty;
using FW = json::FieldWriter;

// --- field lists ----------------------------------------------------------------
// One list per part of the wire, in the page's order with its omit rules.

template <class T>
using writeFn = void (*)(json::Writer&, const T&);

// Turns a field list into a plain function of type writeFn. The list is a template argument and
// not a captured value, which is why the result fits in a function pointer.
template <auto Fields, class T>
void asRecord(json::Writer& w, const T& v) {
  FW(w).Record(v, Fields);
}

// A part another package writes, or a record written through its list.
template <class T>
struct via {
  // Has no Empty, so it suits fields that are written whatever their value.
  writeFn<T> write;
  void Write(json::Writer& w, const T& v) const { write(w, v); }
};

// A shared part, left out when absent.
template <class T>
struct shared {
  writeFn<T> write;
  bool Empty(const std::shared_ptr<const T>& p) const { return !p; }
  // Dereferences without a test, so a field using this codec must pass kOmitEmpty; Empty is what
  // keeps a null pointer away from here.
  void Write(json::Writer& w, const std::shared_ptr<const T>& p) const { write(w, *p); }
};

// A list of parts another package writes, always there.
template <class T>
struct listVia {
  writeFn<T> write;
  void Write(json::Writer& w, const std::vector<T>& v) const {
    // An empty vector gives [], not null and not a missing key.
    w.BeginArray();
    for (const auto& e : v) write(w, e);
    w.EndArray();
  }
};

// A list of records that is null when empty (Go's nil slice).
template <class T>
struct nullableRecords {
  writeFn<T> write;
  void Write(json::Writer& w, const std::vector<T>& v) const {
    // Readers see null for no records and an array otherwise; the key itself stays in the object.
    if (v.empty()) {
      w.Null();
      return;
    }
    listVia<T>{write}.Write(w, v);
  }
};

// A fraction, written only when set.
struct progressCodec {
  // Tests presence, not value: a progress of 0 is written as a number, and only an unset one loses
  // its key.
  bool Empty(const std::optional<double>& v) const { return !v; }
  void Write(json::Writer& w, const std::optional<double>& v) const { w.Double(*v); }
};

// Kind and line numbers alone do not keep a citation: one with just Kind and LineStart set is
// dropped, one with just a Note is kept.
bool citationKept(const provider::MemoryCitation& c) { return !c.Source.empty() || !c.ID.empty() || !c.Note.empty(); }

void citationFields(FW& v, const provider::MemoryCitation& c) {
  v.String("id", c.ID, kOmitEmpty);
  // Written even when empty, as happens for a citation kept for its ID or Note.
  v.String("source", c.Source);
  v.Int("lineStart", c.LineStart, kOmitEmpty);
  v.Int("lineEnd", c.LineEnd, kOmitEmpty);
  v.String("note", c.Note, kOmitEmpty);
  v.String("kind", c.Kind, kOmitEmpty);
}

// Citations that say nothing are dropped; none left, no key.
struct citationsCodec {
  bool Empty(const std::vector<provider::MemoryCitation>& cs) const {
    // Must use the same test as Write, or a list of nothing but dropped citations would appear as
    // an empty array.
    return std::none_of(cs.begin(), cs.end(), citationKept);
  }
  void Write(json::Writer& w, const std::vector<provider::MemoryCitation>& cs) const {
    w.BeginArray();
    for (const auto& c : cs)
      if (citationKept(c)) FW(w).Record(c, citationFields);
    w.EndArray();
  }
};

void boundFields(FW& v, const event::OutputBound& b) {
  // The other keys give sizes and a path only where they are set, so kind is the one key a bound
  // is sure to have.
  v.String("kind", BoundKindName(b.Kind));
  v.Int("lines", b.Lines, kOmitEmpty);
  v.Int("bytes", b.Bytes, kOmitEmpty);
  v.Int("keptBytes", b.KeptBytes, kOmitEmpty);
  v.String("path", b.Path, kOmitEmpty);
}

struct boundCodec {
  // Decided by Kind alone; sizes or a path set on a kNone bound are not written.
  bool Empty(const event::OutputBound& b) const { return b.Kind == event::BoundKind::kNone; }
  void Write(json::Writer& w, const event::OutputBound& b) const { FW(w).Record(b, boundFields); }
};

void profileFields(FW& v, const event::Profile& p) {
  v.String("name", p.Name, kOmitEmpty);
  v.Int("count", p.Count, kOmitEmpty);
  v.String("model", p.Model, kOmitEmpty);
  v.String("effort", p.Effort, kOmitEmpty);
}

void toolFields(FW& v, const event::Tool& t) {
  v.String("id", t.ID, kOmitEmpty);
  v.String("name", t.Name);
  v.String("args", t.Args, kOmitEmpty);
  v.String("resolvedName", t.ResolvedName, kOmitEmpty);
  v.String("capabilityId", t.CapabilityID, kOmitEmpty);
  v.String("output", t.Output, kOmitEmpty);
  v.String("err", t.Err, kOmitEmpty);
  // Written even when false, unlike the other flags of a tool.
  v.Bool("readOnly", t.ReadOnly);
  // Derived from Bound, not stored separately. A kTruncated bound gives both truncated: true and a
  // bound object whose kind is truncated; a kSpilled one gives only the bound object.
  v.Bool("truncated", t.Bound.Kind == event::BoundKind::kTruncated, kOmitEmpty);
  v.Custom("bound", t.Bound, boundCodec{}, kOmitEmpty);
  v.Int("durationMs", t.DurationMs, kOmitEmpty);
  v.Int("contextTokens", t.ContextTokens(), kOmitEmpty);
  v.Int("startedAt", t.StartedAt, kOmitEmpty);
  v.Int("endedAt", t.EndedAt, kOmitEmpty);
  v.Bool("partial", t.Partial, kOmitEmpty);
  v.Int("argChars", t.ArgChars, kOmitEmpty);
  v.Bool("refreshed", t.Refreshed, kOmitEmpty);
  v.String("parentId", t.ParentID, kOmitEmpty);
  v.String("attemptId", t.AttemptID, kOmitEmpty);
  v.String("diff", t.Diff, kOmitEmpty);
  v.Int("added", t.Added, kOmitEmpty);
  v.Int("removed", t.Removed, kOmitEmpty);
  v.Strings("changedFiles", t.ChangedFiles, kOmitEmpty);
  v.Custom("profile", t.Profile, shared<event::Profile>{asRecord<profileFields, event::Profile>}, kOmitEmpty);
  v.Custom("execution", t.Execution,
           shared<event::ShellExecution>{[](json::Writer& w, const event::ShellExecution& x) {
             // The tool package owns the layout of an execution and has several forms for it;
             // events use kEvent.
             tool::WriteJSON(w, x, tool::ShellExecutionForm::kEvent);
           }},
           kOmitEmpty);
}

void writeCacheDiagnostics(json::Writer& w, const event::CacheDiagnostics& d) {
  w.BeginObject().KeyString("prefixHash", d.PrefixHash).KeyBool("prefixChanged", d.PrefixChanged);
  // The chain on w is broken here so that the reasons can go through FieldWriter's omit rule; the
  // key keeps its place between prefixChanged and systemHash.
  FW(w).Strings("prefixChangeReasons", d.PrefixChangeReasons, kOmitEmpty);
  w.KeyString("systemHash", d.SystemHash)
      .KeyString("toolsHash", d.ToolsHash)
      .KeyInt("logRewriteVersion", d.LogRewriteVersion)
      .KeyInt("toolSchemaTokens", d.ToolSchemaTokens)
      .KeyInt("cacheMissTokens", d.CacheMissTokens)
      .KeyInt("cacheHitTokens", d.CacheHitTokens)
      .EndObject();
}

// Needs e.Usage to be set, which WriteJSON checks before calling. It takes the whole event because
// the source, attempt, session totals, pricing and quote lie beside the usage, not inside it.
void writeUsage(json::Writer& w, const event::Event& e) {
  const provider::Usage& u = *e.Usage;
  w.BeginObject()
      .KeyInt("promptTokens", u.PromptTokens)
      .KeyInt("completionTokens", u.CompletionTokens)
      .KeyInt("totalTokens", u.TotalTokens)
      .KeyInt("cacheHitTokens", u.CacheHitTokens)
      .KeyInt("cacheMissTokens", u.CacheMissTokens)
      .KeyIntOmitEmpty("reasoningTokens", u.ReasoningTokens)
      .KeyBoolOmitEmpty("estimated", u.Estimated)
      .KeyStringOmitEmpty("source", e.UsageSource)
      .KeyStringOmitEmpty("attemptId", e.AttemptID);
  if (e.CacheDiagnostics) w.Key("cacheDiagnostics"), writeCacheDiagnostics(w, *e.CacheDiagnostics);
  // The session totals come from the event and are written even at zero, while the context counts
  // below are left out at zero.
  w.KeyInt("sessionCacheHitTokens", e.SessionHit)
      .KeyInt("sessionCacheMissTokens", e.SessionMiss)
      .KeyIntOmitEmpty("contextPromptTokens", u.ContextPromptTokens)
      .KeyIntOmitEmpty("contextCompletionTokens", u.ContextCompletionTokens)
      .KeyIntOmitEmpty("contextReasoningTokens", u.ContextReasoningTokens)
      .KeyIntOmitEmpty("contextCacheHitTokens", u.ContextCacheHitTokens)
      .KeyIntOmitEmpty("contextCacheMissTokens", u.ContextCacheMissTokens);
  std::shared_ptr<const billing::CostQuote> q = e.CostQuote;
  // A quote already attached to the event wins. Only without one, and with pricing known, is a
  // quote worked out here; with neither, no cost key is written at all.
  if (!q && e.Pricing) q = event::EnsureCostQuote(nullptr, e);
  if (q) {
    // A quote may have no selected amount. The plain cost and currency keys are then missing, but
    // costQuote and the completeness keys still follow.
    if (q->Selected) {
      double cost = q->Selected->Float64();
      // A cost of exactly zero is left out here, so a reader has to look into costQuote to tell a
      // free call from one without a price.
      w.KeyDoubleOmitEmpty("cost", cost)
          .KeyStringOmitEmpty("currency", q->LegacyCurrencySymbol())
          .KeyStringOmitEmpty("currencyCode", q->LegacyCurrencyCode())
          .KeyDoubleOmitEmpty("costUsd", cost);
    }
    w.Key("costQuote");
    billing::WriteJSON(w, *q);
    w.KeyBoolOmitEmpty("costComplete", q->CostComplete)
        .KeyBoolOmitEmpty("displayComplete", q->DisplayComplete)
        .KeyStringOmitEmpty("displayStatus", q->DisplayStatus)
        .KeyStringOmitEmpty("aggregateMode", q->AggregateMode);
    // Several currencies may add up side by side, so these are amounts in a list and not one sum;
    // an empty list gets no key.
    if (!q->OriginalTotals.empty()) {
      w.Key("originalTotals").BeginArray();
      for (const auto& m : q->OriginalTotals) billing::WriteJSON(w, m);
      w.EndArray();
    }
  }
  w.EndObject();
}

// Keys are in snake case here, unlike most of the wire; readers depend on the exact spelling. Each
// field is left out when empty, so an approval with an empty recovery still shows an object.
void recoveryFields(FW& v, const event::RecoveryApproval& r) {
  v.String("source_agent", r.SourceAgent, kOmitEmpty);
  v.String("failed_tool", r.FailedTool, kOmitEmpty);
  v.String("failed_summary", r.FailedSummary, kOmitEmpty);
  v.String("diagnosis", r.Diagnosis, kOmitEmpty);
  v.String("next_tool", r.NextTool, kOmitEmpty);
  v.String("next_action", r.NextAction, kOmitEmpty);
  v.String("change_kind", r.ChangeKind, kOmitEmpty);
  v.String("change_rationale", r.ChangeRationale, kOmitEmpty);
  v.String("review_rationale", r.ReviewRationale, kOmitEmpty);
  v.String("plan_before", r.PlanBefore, kOmitEmpty);
  v.String("plan_after", r.PlanAfter, kOmitEmpty);
  v.Bool("can_grant_task", r.CanGrantTask, kOmitEmpty);
  v.String("task_grant_scope", r.TaskGrantScope, kOmitEmpty);
}

void approvalFields(FW& v, const event::Approval& a) {
  v.String("id", a.ID);
  v.String("tool", a.Tool);
  v.String("subject", a.Subject);
  v.String("reason", a.Reason, kOmitEmpty);
  // The call's arguments as JSON text: the card shows what will happen (an
  // edit's change), as the tool row shows the same arguments once it runs.
  v.String("rawInput", a.RawInput, kOmitEmpty);
  v.Bool("fresh", a.Fresh, kOmitEmpty);
  v.String("kind", a.Kind, kOmitEmpty);
  // Present only when the approval carries a recovery part; the null pointer is filtered by the
  // codec's Empty.
  v.Custom("recovery", a.Recovery, shared<event::RecoveryApproval>{asRecord<recoveryFields, event::RecoveryApproval>},
           kOmitEmpty);
}

void optionFields(FW& v, const event::AskOption& o) {
  v.String("label", o.Label);
  v.String("description", o.Description, kOmitEmpty);
}

void questionFields(FW& v, const event::AskQuestion& q) {
  v.String("id", q.ID);
  v.String("header", q.Header, kOmitEmpty);
  v.String("prompt", q.Prompt);
  // Has no omit flag, unlike header and multi, so a question without options differs from one with
  // options by its value and not by a missing key.
  v.Records("options", q.Options, "", "", optionFields);
  v.Bool("multi", q.Multi, kOmitEmpty);
}

void askFields(FW& v, const event::Ask& a) {
  v.String("id", a.ID);
  v.Records("questions", a.Questions, "", "", questionFields);
}

// Compares with a default-built value, so one field that differs is enough to count as content.
// WriteJSON uses this to avoid sending a compaction object with no keys.
bool compactionEmpty(const event::Compaction& c) { return c == event::Compaction{}; }

void compactionFields(FW& v, const event::Compaction& c) {
  v.String("trigger", c.Trigger, kOmitEmpty);
  v.Int("messages", c.Messages, kOmitEmpty);
  v.String("summary", c.Summary, kOmitEmpty);
  v.Int("sourceTokens", c.SourceTokens, kOmitEmpty);
  v.Int("projectionTokens", c.ProjectionTokens, kOmitEmpty);
  v.Int("coverageRequired", c.CoverageRequired, kOmitEmpty);
  v.Int("coverageMissing", c.CoverageMissing, kOmitEmpty);
  v.Bool("coverageRepaired", c.CoverageRepaired, kOmitEmpty);
}

void readinessFields(FW& v, const event::FinalReadiness& r) {
  v.Int("attempts", r.Attempts, kOmitEmpty);
  v.Strings("missing", r.Missing, kOmitEmpty);
}

void changeFields(FW& v, const event::ReceiptChange& c) {
  v.String("path", c.Path);
  // Written for false as well, so an unreviewed change is stated outright.
  v.Bool("reviewed", c.Reviewed);
}

void verificationFields(FW& v, const event::ReceiptVerification& r) {
  v.String("command", r.Command);
  // A failed check is written as passed: false, while stale and inconclusive appear only when
  // true.
  v.Bool("passed", r.Passed);
  v.Bool("stale", r.Stale, kOmitEmpty);
  v.Bool("inconclusive", r.Inconclusive, kOmitEmpty);
}

void gapFields(FW& v, const event::ReceiptGap& g) {
  v.String("kind", g.Kind);
  v.String("detail", g.Detail, kOmitEmpty);
}

void receiptFields(FW& v, const event::CompletionReceipt& r) {
  v.String("verdict", r.Verdict);
  v.Records("changes", r.Changes, "", "", changeFields, kOmitEmpty);
  v.Records("verifications", r.Verifications, "", "", verificationFields, kOmitEmpty);
  v.Records("gaps", r.Gaps, "", "", gapFields, kOmitEmpty);
  v.Strings("risks", r.Risks, kOmitEmpty);
  v.Strings("unverified", r.Unverified, kOmitEmpty);
  // Computed from the whole receipt at write time and sent even when false, so the reader need not
  // repeat the rule.
  v.Bool("saysSomething", event::SaysSomething(&r));
}

// No key here has an omit flag, so even a default payload gives the full set of five.
void workspaceFields(FW& v, const event::WorkspaceChangedPayload& p) {
  v.Custom("revisions", p.Revisions,
           via<event::WorkspaceRevision>{[](json::Writer& w, const event::WorkspaceRevision& r) { event::WriteJSON(w, r); }});
  v.Custom("changes", p.Changes,
           listVia<event::WorkspacePathChange>{
               [](json::Writer& w, const event::WorkspacePathChange& c) { event::WriteJSON(w, c); }});
  v.Bool("allPaths", p.AllPaths);
  v.String("source", p.Source);
  v.String("watchState", p.WatchState);
}

void completionFields(FW& v, const event::CompletionSummaryInfo& c) {
  v.String("preset", c.Preset);
  v.String("verdict", c.Verdict);
  // The counts are written even at zero, so a reader can tell that no checks failed from a count
  // that was not sent. The two lists at the end are left out when empty.
  v.Int("mutations", c.Mutations);
  v.Int("checks_passed", c.ChecksPassed);
  v.Int("checks_failed", c.ChecksFailed);
  v.Int("checks_suppressed", c.ChecksSuppressed);
  v.String("review", c.Review);
  v.Strings("gap_kinds", c.GapKinds, kOmitEmpty);
  v.Strings("criteria_rewritten", c.CriteriaRewritten, kOmitEmpty);
}

void streamAttemptFields(FW& v, const event::StreamAttemptInfo& s) {
  v.String("id", s.ID);
  v.String("action", s.Action);
  v.Int("attempt", s.Attempt, kOmitEmpty);
  v.Int("max", s.Max, kOmitEmpty);
  v.String("reason", s.Reason, kOmitEmpty);
}

}  // namespace

std::string_view KindName(int kind) {
  // Takes a plain int because the wire event stores one. Values outside the table, such as -1 or
  // 29, give an empty name instead of reading past the array.
  if (kind < 0 || kind >= static_cast<int>(kKindNames.size())) return "";
  return kKindNames[static_cast<size_t>(kind)];
}

std::string_view BoundKindName(event::BoundKind kind) {
  switch (kind) {
    case event::BoundKind::kSpilled: return "spilled";
    case event::BoundKind::kWindowed: return "windowed";
    case event::BoundKind::kTruncated: return "truncated";
    // Takes in kNone and values without a name; boundCodec has already left out kNone before a
    // name is asked for.
    default: return "";
  }
}

Event ToWire(const event::Event& e) {
  Event w;
  w.KindNumber = static_cast<int>(e.Kind);
  w.Kind = std::string(KindName(w.KindNumber));
  // A full copy on the heap, so the wire event does not depend on the lifetime of e, and copies of
  // the wire event share it. Seq is not set here.
  w.From = std::make_shared<const event::Event>(e);
  return w;
}

namespace {

// The review's own tokens, priced when a price is known.
struct guardianUsageCodec {
  // A reference to the result being written; the codec is built for a single Custom call and must
  // not outlive it.
  const event::GuardianResult& g;
  bool Empty(const std::shared_ptr<const provider::Usage>& u) const { return !u; }
  void Write(json::Writer& w, const std::shared_ptr<const provider::Usage>& usage) const {
    const provider::Usage& u = *usage;
    w.BeginObject()
        .KeyInt("promptTokens", u.PromptTokens)
        .KeyInt("completionTokens", u.CompletionTokens)
        .KeyInt("totalTokens", u.TotalTokens)
        .KeyInt("cacheHitTokens", u.CacheHitTokens)
        .KeyInt("cacheMissTokens", u.CacheMissTokens)
        .KeyIntOmitEmpty("reasoningTokens", u.ReasoningTokens)
        .KeyBoolOmitEmpty("estimated", u.Estimated);
    if (g.Pricing) {
      // EnsureCostQuote works on events, so a usage event is built with just the tokens and the
      // pricing. Nothing else from the review can influence the quote.
      event::Event ue;
      ue.Kind = event::Kind::kUsage;
      ue.Usage = usage;
      ue.Pricing = g.Pricing;
      if (auto q = event::EnsureCostQuote(nullptr, ue)) {
        double cost = q->LegacyCostFloat();
        w.Key("costQuote");
        billing::WriteJSON(w, *q);
        // Written even at zero, unlike the cost of a usage event; these keys depend on a quote
        // having been made.
        w.KeyDouble("cost", cost)
            .KeyStringOmitEmpty("currency", q->LegacyCurrencySymbol())
            .KeyDouble("costUsd", cost)
            .KeyStringOmitEmpty("currencyCode", q->LegacyCurrencyCode());
      }
    }
    w.EndObject();
  }
};

void guardianFields(FW& v, const event::GuardianResult& g) {
  v.String("id", g.ID);
  v.String("tool", g.Tool);
  v.String("subject", g.Subject);
  v.String("outcome", g.Outcome);
  v.String("risk_level", g.RiskLevel, kOmitEmpty);
  v.String("user_authorization", g.UserAuthorization, kOmitEmpty);
  v.String("rationale", g.Rationale, kOmitEmpty);
  v.Int("duration_ms", g.DurationMs, kOmitEmpty);
  // The codec gets the whole result because the pricing lies beside the usage, not in it.
  v.Custom("usage", g.Usage, guardianUsageCodec{g}, kOmitEmpty);
}

void keyValueFields(FW& v, const event::ExtensionKeyValue& kv) {
  v.String("key", kv.Key);
  v.String("value", kv.Value);
}

void actionFields(FW& v, const event::ExtensionActionRef& a) {
  v.String("actionId", a.ActionID);
  v.String("label", a.Label);
}

void statusFields(FW& v, const event::ExtensionStatusView& s) {
  v.String("label", s.Label);
  v.String("detail", s.Detail, kOmitEmpty);
  v.String("severity", s.Severity, kOmitEmpty);
  // Shown for 0 too, since the codec asks whether a value is set.
  v.Custom("progress", s.Progress, progressCodec{}, kOmitEmpty);
}

void cardFields(FW& v, const event::ExtensionCardView& c) {
  v.String("title", c.Title, kOmitEmpty);
  v.String("markdown", c.Markdown, kOmitEmpty);
  v.String("text", c.Text, kOmitEmpty);
  v.Records("fields", c.Fields, "", "", keyValueFields, kOmitEmpty);
  v.Custom("progress", c.Progress, progressCodec{}, kOmitEmpty);
  v.Records("actions", c.Actions, "", "", actionFields, kOmitEmpty);
}

// A default that is not valid JSON is left out rather than failing the event.
struct defaultCodec {
  bool Empty(const std::string& v) const {
    // An empty default means that none was given. Other text is tried on a throwaway writer: the
    // bare word draft is not JSON and loses its key, while the same word in double quotes is kept.
    if (v.empty()) return true;
    json::Writer probe;
    probe.Raw(v);
    return !probe.ok();
  }
  // Goes out as raw JSON and not as a quoted string, so a default of 5 or true keeps its type.
  // This relies on Empty having rejected invalid text.
  void Write(json::Writer& w, const std::string& v) const { w.Raw(v); }
};

void formFieldFields(FW& v, const event::ExtensionFormField& f) {
  v.String("key", f.Key);
  v.String("label", f.Label, kOmitEmpty);
  v.String("kind", f.Kind, kOmitEmpty);
  v.Strings("options", f.Options, kOmitEmpty);
  v.Custom("default", f.Default, defaultCodec{}, kOmitEmpty);
  v.Bool("required", f.Required, kOmitEmpty);
}

void formFields(FW& v, const event::ExtensionFormView& f) {
  v.String("title", f.Title, kOmitEmpty);
  v.String("message", f.Message, kOmitEmpty);
  // No omit flag: a form without fields shows fields as null.
  v.Custom("fields", f.Fields,
           nullableRecords<event::ExtensionFormField>{asRecord<formFieldFields, event::ExtensionFormField>});
}

void notificationFields(FW& v, const event::ExtensionNotificationView& n) {
  v.String("title", n.Title);
  v.String("body", n.Body, kOmitEmpty);
  v.String("severity", n.Severity, kOmitEmpty);
}

void panelFields(FW& v, const event::ExtensionPanelView& p) {
  v.String("title", p.Title, kOmitEmpty);
  v.String("text", p.Text, kOmitEmpty);
  v.Records("fields", p.Fields, "", "", keyValueFields, kOmitEmpty);
  v.Custom("progress", p.Progress, progressCodec{}, kOmitEmpty);
  v.Records("actions", p.Actions, "", "", actionFields, kOmitEmpty);
}

// The payload's producer bounds the tree; the depth only keeps the stack safe.
constexpr int kMaxViewDepth = 64;

// Declared ahead of its body because it and viewChildrenCodec call each other. The depth is
// carried along since a field list gets nothing but the writer and the value.
struct viewNodeFields {
  int depth;
  void operator()(FW& v, const event::ExtensionViewNode& n) const;
};

struct viewChildrenCodec {
  int depth;
  // Past the limit children count as empty and the key is dropped without an error. Top nodes have
  // depth 0, so a node at depth 63 still writes its children at 64, and those write none.
  bool Empty(const std::vector<event::ExtensionViewNode>& c) const { return c.empty() || depth >= kMaxViewDepth; }
  void Write(json::Writer& w, const std::vector<event::ExtensionViewNode>& c) const {
    w.BeginArray();
    for (const auto& n : c) FW(w).Record(n, viewNodeFields{depth + 1});
    w.EndArray();
  }
};

void viewNodeFields::operator()(FW& v, const event::ExtensionViewNode& n) const {
  v.String("kind", n.Kind);
  v.String("value", n.Value, kOmitEmpty);
  v.String("key", n.Key, kOmitEmpty);
  v.String("label", n.Label, kOmitEmpty);
  v.String("tone", n.Tone, kOmitEmpty);
  v.Custom("progress", n.Progress, progressCodec{}, kOmitEmpty);
  v.String("actionId", n.ActionID, kOmitEmpty);
  // Passes this node's own depth; the codec adds one for each child it writes.
  v.Custom("children", n.Children, viewChildrenCodec{depth}, kOmitEmpty);
}

void viewFields(FW& v, const event::ExtensionViewSurface& s) {
  v.String("slot", s.Slot, kOmitEmpty);
  v.String("anchor", s.Anchor, kOmitEmpty);
  // An empty body is null here, whereas a node without children leaves its key out.
  v.Custom("body", s.Body,
           nullableRecords<event::ExtensionViewNode>{
               [](json::Writer& w, const event::ExtensionViewNode& n) { FW(w).Record(n, viewNodeFields{0}); }});
}

void surfaceFields(FW& v, const event::ExtensionSurfacePayload& p) {
  v.String("pluginId", p.PluginID);
  v.String("surfaceId", p.SurfaceID);
  v.String("sessionId", p.SessionID, kOmitEmpty);
  v.Uint("generation", p.Generation, kOmitEmpty);
  // Written as given and not compared with the part that is set below, so the producer must keep
  // the two in step.
  v.String("kind", p.Kind);
  v.Object("status", p.Status, "", "", statusFields);
  v.Object("card", p.Card, "", "", cardFields);
  v.Object("form", p.Form, "", "", formFields);
  v.Object("notification", p.Notification, "", "", notificationFields);
  v.Object("panel", p.Panel, "", "", panelFields);
  v.Object("view", p.View, "", "", viewFields);
}

}  // namespace

void WriteGuardian(json::Writer& w, const event::GuardianResult& g) { FW(w).Record(g, guardianFields); }

void WriteExtensionSurface(json::Writer& w, const event::ExtensionSurfacePayload& p) {
  FW(w).Record(p, surfaceFields);
}

void WriteJSON(json::Writer& w, const Event& we) {
  static const event::Event kEmpty;
  // A wire event without a source is written as if all its fields were default; its kind and
  // number still apply.
  const event::Event& e = we.From ? *we.From : kEmpty;
  const int k = we.KindNumber;
  // The number decides which parts are written and we.Kind only supplies the name, so whoever
  // builds a wire event by hand must set both. The kind inside the source event is not consulted.
  auto is = [k](K kind) { return k == static_cast<int>(kind); };
  w.BeginObject().KeyString("kind", we.Kind);
  w.KeyStringOmitEmpty("text", e.Text).KeyStringOmitEmpty("detail", e.Detail);
  if (is(K::kNotice)) w.KeyStringOmitEmpty("code", e.Code);
  w.KeyStringOmitEmpty("reasoning", e.Reasoning);
  // Has its own rule for empty: a list whose citations all say nothing gives no key.
  FW(w).Custom("memoryCitations", e.MemoryCitations, citationsCodec{}, kOmitEmpty);
  if (is(K::kNotice)) {
    // Every level other than kWarn is sent as info.
    w.KeyString("level", e.Level == event::Level::kWarn ? "warn" : "info");
    w.KeyStringOmitEmpty("audience", e.Audience);
  }
  // The comma joins the key and its value under one if. As two statements without braces, the
  // value would be written for every kind and without a key.
  if (is(K::kToolDispatch) || is(K::kToolResult) || is(K::kToolProgress)) w.Key("tool"), FW(w).Record(e.Tool, toolFields);
  if (is(K::kUsage) && e.Usage) w.Key("usage"), writeUsage(w, e);
  if (is(K::kApprovalRequest)) w.Key("approval"), FW(w).Record(e.Approval, approvalFields);
  if (is(K::kAskRequest)) w.Key("ask"), FW(w).Record(e.Ask, askFields);
  // A compaction event with nothing to report keeps its kind but gets no compaction object.
  if ((is(K::kCompactionStarted) || is(K::kCompactionDone)) && !compactionEmpty(e.Compaction)) {
    w.Key("compaction"), FW(w).Record(e.Compaction, compactionFields);
  }
  if (is(K::kContextMaintenance) && e.Maintenance) w.Key("maintenance"), event::WriteJSON(w, *e.Maintenance);
  if (is(K::kGuardianAssessment)) w.Key("guardian"), WriteGuardian(w, e.Guardian);
  if (is(K::kNotice) && e.DecisionReceipt) w.Key("decisionReceipt"), provider::WriteJSON(w, *e.DecisionReceipt);
  if ((is(K::kExtensionSurface) || is(K::kExtensionStatus)) && e.Extension) {
    w.Key("extension"), WriteExtensionSurface(w, *e.Extension);
  }
  if (is(K::kTurnDone)) {
    // Present only on failure, so a reader can take a missing err as a turn that ended without
    // one.
    if (e.Err) w.KeyString("err", e.Err.Message());
    w.KeyBoolOmitEmpty("cancelled", e.Cancelled).KeyStringOmitEmpty("outcome", e.Outcome);
    if (e.Readiness) w.Key("readiness"), FW(w).Record(*e.Readiness, readinessFields);
    if (e.Receipt) w.Key("receipt"), FW(w).Record(*e.Receipt, receiptFields);
    // Tests whether a turn is set, not its value, so checkpoint turn 0 is sent.
    if (e.CheckpointTurn) w.KeyInt("checkpointTurn", *e.CheckpointTurn);
  }
  if (is(K::kRetrying)) {
    w.KeyIntOmitEmpty("retryAttempt", e.RetryAttempt)
        .KeyIntOmitEmpty("retryMax", e.RetryMax)
        .KeyStringOmitEmpty("retryScope", e.RetryScope);
  }
  if (is(K::kStreamAttempt)) w.Key("streamAttempt"), FW(w).Record(e.StreamAttempt, streamAttemptFields);
  w.KeyStringOmitEmpty("itemId", e.ItemID);
  if (is(K::kWorkspaceChanged)) {
    static const event::WorkspaceChangedPayload kNoChange;
    // The workspace object is written even when the event has no payload; the default one supplies
    // its keys, so readers need no test for a missing object.
    w.Key("workspace"), FW(w).Record(e.Workspace ? *e.Workspace : kNoChange, workspaceFields);
  }
  // Falls back to Text when no phase name is set. An event with only Text set to planning then
  // carries that word twice, under text and under phase.
  if (is(K::kTurnPhase)) w.KeyStringOmitEmpty("phase", e.PhaseName.empty() ? e.Text : e.PhaseName);
  if (is(K::kCompletionSummary) && e.Completion) w.Key("completion"), FW(w).Record(*e.Completion, completionFields);
  if (is(K::kGraphDelta) && e.Graph) w.Key("graph"), agentgraph::WriteJSON(w, *e.Graph);
  // Left out at zero, so an event that was given no number has no seq key.
  w.KeyIntOmitEmpty("seq", we.Seq);
  w.EndObject();
}

Result<std::string> Marshal(const Event& e) {
  json::Writer w;
  WriteJSON(w, e);
  // Finishing consumes the writer and yields the text or its error, so this is where a caller
  // learns that writing failed.
  return std::move(w).Finish();
}

// Doubled braces stand for literal ones in fmt, so GapFrame(7) gives
// {"kind":"stream_gap","seq":7}. Unlike WriteJSON, both frames keep seq at zero, and their kinds
// are not in kKindNames.
std::string GapFrame(int64_t seq) { return fmt::format(R"({{"kind":"stream_gap","seq":{}}})", seq); }
std::string WatermarkFrame(int64_t seq) { return fmt::format(R"({{"kind":"stream_watermark","seq":{}}})", seq); }

}  // namespace qm::eventwire
