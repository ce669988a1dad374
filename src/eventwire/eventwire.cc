#include "eventwire/eventwire.h"

#include <array>

#include <fmt/format.h>

#include "agentgraph/graph.h"
#include "billing/money.h"
#include "billing/quote.h"
#include "event/cost_quote_sink.h"
#include "json/writer.h"
#include "provider/decision_receipt.h"

namespace qm::eventwire {

namespace {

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

bool citationKept(const provider::MemoryCitation& c) { return !c.Source.empty() || !c.ID.empty() || !c.Note.empty(); }

void writeCitations(json::Writer& w, const std::vector<provider::MemoryCitation>& cs) {
  bool any = false;
  for (const auto& c : cs) any = any || citationKept(c);
  if (!any) return;
  w.Key("memoryCitations").BeginArray();
  for (const auto& c : cs) {
    if (!citationKept(c)) continue;
    w.BeginObject()
        .KeyStringOmitEmpty("id", c.ID)
        .KeyString("source", c.Source)
        .KeyIntOmitEmpty("lineStart", c.LineStart)
        .KeyIntOmitEmpty("lineEnd", c.LineEnd)
        .KeyStringOmitEmpty("note", c.Note)
        .KeyStringOmitEmpty("kind", c.Kind)
        .EndObject();
  }
  w.EndArray();
}

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& v, bool omit) {
  if (omit && v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeTool(json::Writer& w, const event::Tool& t) {
  w.BeginObject()
      .KeyStringOmitEmpty("id", t.ID)
      .KeyString("name", t.Name)
      .KeyStringOmitEmpty("args", t.Args)
      .KeyStringOmitEmpty("resolvedName", t.ResolvedName)
      .KeyStringOmitEmpty("capabilityId", t.CapabilityID)
      .KeyStringOmitEmpty("output", t.Output)
      .KeyStringOmitEmpty("err", t.Err)
      .KeyBool("readOnly", t.ReadOnly)
      .KeyBoolOmitEmpty("truncated", t.Bound.Kind == event::BoundKind::kTruncated);
  if (t.Bound.Kind != event::BoundKind::kNone) {
    w.Key("bound")
        .BeginObject()
        .KeyString("kind", BoundKindName(t.Bound.Kind))
        .KeyIntOmitEmpty("lines", t.Bound.Lines)
        .KeyIntOmitEmpty("bytes", t.Bound.Bytes)
        .KeyIntOmitEmpty("keptBytes", t.Bound.KeptBytes)
        .KeyStringOmitEmpty("path", t.Bound.Path)
        .EndObject();
  }
  w.KeyIntOmitEmpty("durationMs", t.DurationMs)
      .KeyIntOmitEmpty("contextTokens", t.ContextTokens())
      .KeyIntOmitEmpty("startedAt", t.StartedAt)
      .KeyIntOmitEmpty("endedAt", t.EndedAt)
      .KeyBoolOmitEmpty("partial", t.Partial)
      .KeyIntOmitEmpty("argChars", t.ArgChars)
      .KeyBoolOmitEmpty("refreshed", t.Refreshed)
      .KeyStringOmitEmpty("parentId", t.ParentID)
      .KeyStringOmitEmpty("attemptId", t.AttemptID)
      .KeyStringOmitEmpty("diff", t.Diff)
      .KeyIntOmitEmpty("added", t.Added)
      .KeyIntOmitEmpty("removed", t.Removed);
  if (t.Profile) {
    w.Key("profile")
        .BeginObject()
        .KeyStringOmitEmpty("name", t.Profile->Name)
        .KeyIntOmitEmpty("count", t.Profile->Count)
        .KeyStringOmitEmpty("model", t.Profile->Model)
        .KeyStringOmitEmpty("effort", t.Profile->Effort)
        .EndObject();
  }
  if (t.Execution) w.Key("execution"), event::WriteJSON(w, *t.Execution);
  w.EndObject();
}

void writeCacheDiagnostics(json::Writer& w, const event::CacheDiagnostics& d) {
  w.BeginObject().KeyString("prefixHash", d.PrefixHash).KeyBool("prefixChanged", d.PrefixChanged);
  writeStrings(w, "prefixChangeReasons", d.PrefixChangeReasons, true);
  w.KeyString("systemHash", d.SystemHash)
      .KeyString("toolsHash", d.ToolsHash)
      .KeyInt("logRewriteVersion", d.LogRewriteVersion)
      .KeyInt("toolSchemaTokens", d.ToolSchemaTokens)
      .KeyInt("cacheMissTokens", d.CacheMissTokens)
      .KeyInt("cacheHitTokens", d.CacheHitTokens)
      .EndObject();
}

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
  w.KeyInt("sessionCacheHitTokens", e.SessionHit)
      .KeyInt("sessionCacheMissTokens", e.SessionMiss)
      .KeyIntOmitEmpty("contextPromptTokens", u.ContextPromptTokens)
      .KeyIntOmitEmpty("contextCompletionTokens", u.ContextCompletionTokens)
      .KeyIntOmitEmpty("contextReasoningTokens", u.ContextReasoningTokens)
      .KeyIntOmitEmpty("contextCacheHitTokens", u.ContextCacheHitTokens)
      .KeyIntOmitEmpty("contextCacheMissTokens", u.ContextCacheMissTokens);
  std::shared_ptr<const billing::CostQuote> q = e.CostQuote;
  if (!q && e.Pricing) q = event::EnsureCostQuote(nullptr, e);
  if (q) {
    if (q->Selected) {
      double cost = q->Selected->Float64();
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
    if (!q->OriginalTotals.empty()) {
      w.Key("originalTotals").BeginArray();
      for (const auto& m : q->OriginalTotals) billing::WriteJSON(w, m);
      w.EndArray();
    }
  }
  w.EndObject();
}

void writeRecovery(json::Writer& w, const event::RecoveryApproval& r) {
  w.BeginObject()
      .KeyStringOmitEmpty("source_agent", r.SourceAgent)
      .KeyStringOmitEmpty("failed_tool", r.FailedTool)
      .KeyStringOmitEmpty("failed_summary", r.FailedSummary)
      .KeyStringOmitEmpty("diagnosis", r.Diagnosis)
      .KeyStringOmitEmpty("next_tool", r.NextTool)
      .KeyStringOmitEmpty("next_action", r.NextAction)
      .KeyStringOmitEmpty("change_kind", r.ChangeKind)
      .KeyStringOmitEmpty("change_rationale", r.ChangeRationale)
      .KeyStringOmitEmpty("review_rationale", r.ReviewRationale)
      .KeyStringOmitEmpty("plan_before", r.PlanBefore)
      .KeyStringOmitEmpty("plan_after", r.PlanAfter)
      .KeyBoolOmitEmpty("can_grant_task", r.CanGrantTask)
      .KeyStringOmitEmpty("task_grant_scope", r.TaskGrantScope)
      .EndObject();
}

void writeApproval(json::Writer& w, const event::Approval& a) {
  w.BeginObject()
      .KeyString("id", a.ID)
      .KeyString("tool", a.Tool)
      .KeyString("subject", a.Subject)
      .KeyStringOmitEmpty("reason", a.Reason)
      .KeyBoolOmitEmpty("fresh", a.Fresh)
      .KeyStringOmitEmpty("kind", a.Kind);
  if (a.Recovery) w.Key("recovery"), writeRecovery(w, *a.Recovery);
  w.EndObject();
}

void writeAsk(json::Writer& w, const event::Ask& a) {
  w.BeginObject().KeyString("id", a.ID).Key("questions").BeginArray();
  for (const auto& q : a.Questions) {
    w.BeginObject().KeyString("id", q.ID).KeyStringOmitEmpty("header", q.Header).KeyString("prompt", q.Prompt);
    w.Key("options").BeginArray();
    for (const auto& o : q.Options) {
      w.BeginObject().KeyString("label", o.Label).KeyStringOmitEmpty("description", o.Description).EndObject();
    }
    w.EndArray().KeyBoolOmitEmpty("multi", q.Multi).EndObject();
  }
  w.EndArray().EndObject();
}

bool compactionEmpty(const event::Compaction& c) { return c == event::Compaction{}; }

void writeCompaction(json::Writer& w, const event::Compaction& c) {
  w.BeginObject()
      .KeyStringOmitEmpty("trigger", c.Trigger)
      .KeyIntOmitEmpty("messages", c.Messages)
      .KeyStringOmitEmpty("summary", c.Summary)
      .KeyIntOmitEmpty("sourceTokens", c.SourceTokens)
      .KeyIntOmitEmpty("projectionTokens", c.ProjectionTokens)
      .KeyIntOmitEmpty("coverageRequired", c.CoverageRequired)
      .KeyIntOmitEmpty("coverageMissing", c.CoverageMissing)
      .KeyBoolOmitEmpty("coverageRepaired", c.CoverageRepaired)
      .EndObject();
}

void writeReadiness(json::Writer& w, const event::FinalReadiness& r) {
  w.BeginObject().KeyIntOmitEmpty("attempts", r.Attempts);
  writeStrings(w, "missing", r.Missing, true);
  w.EndObject();
}

void writeReceipt(json::Writer& w, const event::CompletionReceipt& r) {
  w.BeginObject().KeyString("verdict", r.Verdict);
  if (!r.Changes.empty()) {
    w.Key("changes").BeginArray();
    for (const auto& c : r.Changes)
      w.BeginObject().KeyString("path", c.Path).KeyBool("reviewed", c.Reviewed).EndObject();
    w.EndArray();
  }
  if (!r.Verifications.empty()) {
    w.Key("verifications").BeginArray();
    for (const auto& v : r.Verifications) {
      w.BeginObject()
          .KeyString("command", v.Command)
          .KeyBool("passed", v.Passed)
          .KeyBoolOmitEmpty("stale", v.Stale)
          .KeyBoolOmitEmpty("inconclusive", v.Inconclusive)
          .EndObject();
    }
    w.EndArray();
  }
  if (!r.Gaps.empty()) {
    w.Key("gaps").BeginArray();
    for (const auto& g : r.Gaps)
      w.BeginObject().KeyString("kind", g.Kind).KeyStringOmitEmpty("detail", g.Detail).EndObject();
    w.EndArray();
  }
  writeStrings(w, "risks", r.Risks, true);
  writeStrings(w, "unverified", r.Unverified, true);
  bool says = !r.Gaps.empty() || !r.Risks.empty() || !r.Unverified.empty() || r.Verdict == "done";
  w.KeyBool("saysSomething", says).EndObject();
}

void writeWorkspace(json::Writer& w, const event::WorkspaceChangedPayload& p) {
  w.BeginObject().Key("revisions");
  event::WriteJSON(w, p.Revisions);
  w.Key("changes").BeginArray();
  for (const auto& c : p.Changes) event::WriteJSON(w, c);
  w.EndArray()
      .KeyBool("allPaths", p.AllPaths)
      .KeyString("source", p.Source)
      .KeyString("watchState", p.WatchState)
      .EndObject();
}

void writeCompletion(json::Writer& w, const event::CompletionSummaryInfo& c) {
  w.BeginObject()
      .KeyString("preset", c.Preset)
      .KeyString("verdict", c.Verdict)
      .KeyInt("mutations", c.Mutations)
      .KeyInt("checks_passed", c.ChecksPassed)
      .KeyInt("checks_failed", c.ChecksFailed)
      .KeyInt("checks_suppressed", c.ChecksSuppressed)
      .KeyString("review", c.Review);
  writeStrings(w, "gap_kinds", c.GapKinds, true);
  writeStrings(w, "criteria_rewritten", c.CriteriaRewritten, true);
  w.EndObject();
}

void writeStreamAttempt(json::Writer& w, const event::StreamAttemptInfo& s) {
  w.BeginObject()
      .KeyString("id", s.ID)
      .KeyString("action", s.Action)
      .KeyIntOmitEmpty("attempt", s.Attempt)
      .KeyIntOmitEmpty("max", s.Max)
      .KeyStringOmitEmpty("reason", s.Reason)
      .EndObject();
}

}  // namespace

std::string_view KindName(int kind) {
  if (kind < 0 || kind >= static_cast<int>(kKindNames.size())) return "";
  return kKindNames[static_cast<size_t>(kind)];
}

std::string_view BoundKindName(event::BoundKind kind) {
  switch (kind) {
    case event::BoundKind::kSpilled: return "spilled";
    case event::BoundKind::kWindowed: return "windowed";
    case event::BoundKind::kTruncated: return "truncated";
    default: return "";
  }
}

Event ToWire(const event::Event& e) {
  Event w;
  w.KindNumber = static_cast<int>(e.Kind);
  w.Kind = std::string(KindName(w.KindNumber));
  w.From = std::make_shared<const event::Event>(e);
  return w;
}

void WriteGuardian(json::Writer& w, const event::GuardianResult& g) {
  w.BeginObject()
      .KeyString("id", g.ID)
      .KeyString("tool", g.Tool)
      .KeyString("subject", g.Subject)
      .KeyString("outcome", g.Outcome)
      .KeyStringOmitEmpty("risk_level", g.RiskLevel)
      .KeyStringOmitEmpty("user_authorization", g.UserAuthorization)
      .KeyStringOmitEmpty("rationale", g.Rationale)
      .KeyIntOmitEmpty("duration_ms", g.DurationMs);
  if (g.Usage) {
    const provider::Usage& u = *g.Usage;
    w.Key("usage")
        .BeginObject()
        .KeyInt("promptTokens", u.PromptTokens)
        .KeyInt("completionTokens", u.CompletionTokens)
        .KeyInt("totalTokens", u.TotalTokens)
        .KeyInt("cacheHitTokens", u.CacheHitTokens)
        .KeyInt("cacheMissTokens", u.CacheMissTokens)
        .KeyIntOmitEmpty("reasoningTokens", u.ReasoningTokens)
        .KeyBoolOmitEmpty("estimated", u.Estimated);
    if (g.Pricing) {
      event::Event ue;
      ue.Kind = event::Kind::kUsage;
      ue.Usage = g.Usage;
      ue.Pricing = g.Pricing;
      if (auto q = event::EnsureCostQuote(nullptr, ue)) {
        double cost = q->LegacyCostFloat();
        w.Key("costQuote");
        billing::WriteJSON(w, *q);
        w.KeyDouble("cost", cost)
            .KeyStringOmitEmpty("currency", q->LegacyCurrencySymbol())
            .KeyDouble("costUsd", cost)
            .KeyStringOmitEmpty("currencyCode", q->LegacyCurrencyCode());
      }
    }
    w.EndObject();
  }
  w.EndObject();
}

namespace {

void writeKeyValues(json::Writer& w, std::string_view key, const std::vector<event::ExtensionKeyValue>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& kv : v) w.BeginObject().KeyString("key", kv.Key).KeyString("value", kv.Value).EndObject();
  w.EndArray();
}

void writeActions(json::Writer& w, const std::vector<event::ExtensionActionRef>& v) {
  if (v.empty()) return;
  w.Key("actions").BeginArray();
  for (const auto& a : v) w.BeginObject().KeyString("actionId", a.ActionID).KeyString("label", a.Label).EndObject();
  w.EndArray();
}

void writeProgress(json::Writer& w, const std::optional<double>& p) {
  if (p) w.KeyDouble("progress", *p);
}

void viewNodes(json::Writer& w, const std::vector<event::ExtensionViewNode>& nodes, int depth) {
  w.BeginArray();
  for (const auto& n : nodes) {
    w.BeginObject()
        .KeyString("kind", n.Kind)
        .KeyStringOmitEmpty("value", n.Value)
        .KeyStringOmitEmpty("key", n.Key)
        .KeyStringOmitEmpty("label", n.Label)
        .KeyStringOmitEmpty("tone", n.Tone);
    writeProgress(w, n.Progress);
    w.KeyStringOmitEmpty("actionId", n.ActionID);
    // The payload's producer bounds the tree; this only keeps the stack safe.
    if (!n.Children.empty() && depth < 64) w.Key("children"), viewNodes(w, n.Children, depth + 1);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void WriteExtensionSurface(json::Writer& w, const event::ExtensionSurfacePayload& p) {
  w.BeginObject()
      .KeyString("pluginId", p.PluginID)
      .KeyString("surfaceId", p.SurfaceID)
      .KeyStringOmitEmpty("sessionId", p.SessionID)
      .KeyUintOmitEmpty("generation", p.Generation)
      .KeyString("kind", p.Kind);
  if (p.Status) {
    w.Key("status").BeginObject().KeyString("label", p.Status->Label).KeyStringOmitEmpty("detail", p.Status->Detail);
    w.KeyStringOmitEmpty("severity", p.Status->Severity);
    writeProgress(w, p.Status->Progress);
    w.EndObject();
  }
  if (p.Card) {
    const auto& c = *p.Card;
    w.Key("card").BeginObject().KeyStringOmitEmpty("title", c.Title).KeyStringOmitEmpty("markdown", c.Markdown);
    w.KeyStringOmitEmpty("text", c.Text);
    writeKeyValues(w, "fields", c.Fields);
    writeProgress(w, c.Progress);
    writeActions(w, c.Actions);
    w.EndObject();
  }
  if (p.Form) {
    const auto& f = *p.Form;
    w.Key("form").BeginObject().KeyStringOmitEmpty("title", f.Title).KeyStringOmitEmpty("message", f.Message);
    w.Key("fields");
    if (f.Fields.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& fld : f.Fields) {
        w.BeginObject()
            .KeyString("key", fld.Key)
            .KeyStringOmitEmpty("label", fld.Label)
            .KeyStringOmitEmpty("kind", fld.Kind);
        writeStrings(w, "options", fld.Options, true);
        if (!fld.Default.empty()) {
          // A default that is not valid JSON is left out rather than failing the event.
          json::Writer probe;
          probe.Raw(fld.Default);
          if (probe.ok()) w.KeyRaw("default", fld.Default);
        }
        w.KeyBoolOmitEmpty("required", fld.Required).EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  if (p.Notification) {
    const auto& n = *p.Notification;
    w.Key("notification").BeginObject().KeyString("title", n.Title).KeyStringOmitEmpty("body", n.Body);
    w.KeyStringOmitEmpty("severity", n.Severity).EndObject();
  }
  if (p.Panel) {
    const auto& pn = *p.Panel;
    w.Key("panel").BeginObject().KeyStringOmitEmpty("title", pn.Title).KeyStringOmitEmpty("text", pn.Text);
    writeKeyValues(w, "fields", pn.Fields);
    writeProgress(w, pn.Progress);
    writeActions(w, pn.Actions);
    w.EndObject();
  }
  if (p.View) {
    const auto& v = *p.View;
    w.Key("view").BeginObject().KeyStringOmitEmpty("slot", v.Slot).KeyStringOmitEmpty("anchor", v.Anchor).Key("body");
    if (v.Body.empty()) {
      w.Null();
    } else {
      viewNodes(w, v.Body, 0);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Event& we) {
  static const event::Event kEmpty;
  const event::Event& e = we.From ? *we.From : kEmpty;
  const int k = we.KindNumber;
  auto is = [k](K kind) { return k == static_cast<int>(kind); };
  w.BeginObject().KeyString("kind", we.Kind);
  w.KeyStringOmitEmpty("text", e.Text).KeyStringOmitEmpty("detail", e.Detail);
  if (is(K::kNotice)) w.KeyStringOmitEmpty("code", e.Code);
  w.KeyStringOmitEmpty("reasoning", e.Reasoning);
  writeCitations(w, e.MemoryCitations);
  if (is(K::kNotice)) {
    w.KeyString("level", e.Level == event::Level::kWarn ? "warn" : "info");
    w.KeyStringOmitEmpty("audience", e.Audience);
  }
  if (is(K::kToolDispatch) || is(K::kToolResult) || is(K::kToolProgress)) w.Key("tool"), writeTool(w, e.Tool);
  if (is(K::kUsage) && e.Usage) w.Key("usage"), writeUsage(w, e);
  if (is(K::kApprovalRequest)) w.Key("approval"), writeApproval(w, e.Approval);
  if (is(K::kAskRequest)) w.Key("ask"), writeAsk(w, e.Ask);
  if ((is(K::kCompactionStarted) || is(K::kCompactionDone)) && !compactionEmpty(e.Compaction)) {
    w.Key("compaction"), writeCompaction(w, e.Compaction);
  }
  if (is(K::kContextMaintenance) && e.Maintenance) w.Key("maintenance"), event::WriteJSON(w, *e.Maintenance);
  if (is(K::kGuardianAssessment)) w.Key("guardian"), WriteGuardian(w, e.Guardian);
  if (is(K::kNotice) && e.DecisionReceipt) w.Key("decisionReceipt"), provider::WriteJSON(w, *e.DecisionReceipt);
  if ((is(K::kExtensionSurface) || is(K::kExtensionStatus)) && e.Extension) {
    w.Key("extension"), WriteExtensionSurface(w, *e.Extension);
  }
  if (is(K::kTurnDone)) {
    if (e.Err) w.KeyString("err", e.Err.Message());
    w.KeyBoolOmitEmpty("cancelled", e.Cancelled).KeyStringOmitEmpty("outcome", e.Outcome);
    if (e.Readiness) w.Key("readiness"), writeReadiness(w, *e.Readiness);
    if (e.Receipt) w.Key("receipt"), writeReceipt(w, *e.Receipt);
    if (e.CheckpointTurn) w.KeyInt("checkpointTurn", *e.CheckpointTurn);
  }
  if (is(K::kRetrying)) {
    w.KeyIntOmitEmpty("retryAttempt", e.RetryAttempt)
        .KeyIntOmitEmpty("retryMax", e.RetryMax)
        .KeyStringOmitEmpty("retryScope", e.RetryScope);
  }
  if (is(K::kStreamAttempt)) w.Key("streamAttempt"), writeStreamAttempt(w, e.StreamAttempt);
  w.KeyStringOmitEmpty("itemId", e.ItemID);
  if (is(K::kWorkspaceChanged)) {
    static const event::WorkspaceChangedPayload kNoChange;
    w.Key("workspace"), writeWorkspace(w, e.Workspace ? *e.Workspace : kNoChange);
  }
  if (is(K::kTurnPhase)) w.KeyStringOmitEmpty("phase", e.PhaseName.empty() ? e.Text : e.PhaseName);
  if (is(K::kCompletionSummary) && e.Completion) w.Key("completion"), writeCompletion(w, *e.Completion);
  if (is(K::kGraphDelta) && e.Graph) w.Key("graph"), agentgraph::WriteJSON(w, *e.Graph);
  w.KeyIntOmitEmpty("seq", we.Seq);
  w.EndObject();
}

Result<std::string> Marshal(const Event& e) {
  json::Writer w;
  WriteJSON(w, e);
  return std::move(w).Finish();
}

std::string GapFrame(int64_t seq) { return fmt::format(R"({{"kind":"stream_gap","seq":{}}})", seq); }
std::string WatermarkFrame(int64_t seq) { return fmt::format(R"({{"kind":"stream_watermark","seq":{}}})", seq); }

}  // namespace qm::eventwire
