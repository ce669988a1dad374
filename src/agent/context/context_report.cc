// Measuring the context for the user and the front end, the maintenance
// receipt of blocked and failed folds with the input hash that ties a block
// to one exact context, and the events of maintenance.
#include <fmt/format.h>

#include "agent/context/context_manager.h"
#include "hash/hash.h"
#include "json/writer.h"
#include "log/log.h"
#include "provider/normalize.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

// An absent receipt counts as neither, so a caller may dereference the receipt once this has
// returned true.
bool blockedOrFailed(const std::optional<ContextMaintenanceReceipt>& r) {
  return r && (r->Status == "blocked" || r->Status == "failed");
}

// The input hash a blocked or failed receipt holds maintenance off at.
std::string_view receiptBlockedHash(const ContextMaintenanceReceipt& r) {
  // Without a BlockedInputHash the receipt's InputHash takes its place. The result is a view into
  // the receipt, so it must not outlive it.
  return r.BlockedInputHash.empty() ? std::string_view(r.InputHash) : std::string_view(r.BlockedInputHash);
}

// A text of blanks alone counts as empty. Neither text is trimmed on return, and b is given back
// even when it is empty too.
std::string_view firstNonEmpty(std::string_view a, std::string_view b) { return text::TrimSpace(a).empty() ? b : a; }

}  // namespace

std::string ToJSON(const ContextBreakdown& b) {
  json::Writer w;
  w.BeginObject()
      .KeyInt("system", b.System)
      .KeyInt("tools", b.Tools)
      .KeyInt("user", b.User)
      .KeyInt("reply", b.Reply)
      .KeyInt("output", b.Output)
      .KeyInt("total", b.Total)
      .KeyInt("window", b.Window)
      .EndObject();
  // A writer failure comes out as an empty string, not as an error.
  return std::move(w).Finish().value_or("");
}

// The error type is not part of this line; emitCompactionTelemetry appends it when there is one.
std::string compactionTelemetryLine(const compactionTelemetry& t) {
  return fmt::format(
      "trigger={} mode={} cache={} src={} fold={} spans={} proj={} in={} out={} hit={} miss={} write={} reqs={} "
      "user_kept={} user_dropped={}",
      t.trigger, t.mode, t.cache, t.src, t.fold, t.spans, t.proj, t.in, t.out, t.hit, t.miss, t.write, t.reqs,
      t.userKept, t.userDropped);
}

// Estimates the size of the visible request and remembers it until the transcript, projection,
// calibration or tools change, since the estimate has to walk the whole view.
int64_t WindowBudgets::ContextUsedTokens() const {
  SessionPtr s = host_.Session();
  if (!s) return 0;
  const int64_t tv = s->Version();
  const uint64_t pv = projection_.currentProjectionVersion();
  std::shared_ptr<const void> cal = output_.calibration();
  std::shared_ptr<const void> tools = host_.Tools();
  // Tools and calibration are compared by pointer, which misses a change made inside the same tool
  // registry. The schema revision covers that case.
  const uint64_t rev = host_.Tools() ? host_.Tools()->SchemaRevision() : 0;
  if (auto memo = contextUsage_.load()) {
    if (memo->transcriptVersion == tv && memo->projectionVersion == pv && memo->calibration == cal &&
        memo->tools == tools && memo->toolSchemaRevision == rev) {
      return memo->tokens;
    }
  }
  // The versions were read before the messages. If either moves in between, the count is stored
  // under the older version and the next call, seeing a newer one, counts again.
  int64_t tokens = estimatedVisibleRequestTokens(projection_.modelVisibleMessages());
  contextUsage_.store(std::make_shared<const contextUsageMemo>(contextUsageMemo{tv, pv, cal, tools, rev, tokens}));
  return tokens;
}

// Estimates one class of content as a request of its own. The classes are measured apart from each
// other, so nothing makes them add up to the total. With neither messages nor schemas the result
// is 0, before the output limit is set on the request.
int64_t WindowBudgets::classTokens(const std::vector<provider::Message>& messages, bool with_tools) const {
  provider::Request req;
  if (!messages.empty()) req.Messages = providerProjectionMessages(messages);
  if (with_tools && host_.Tools()) req.Tools = host_.Tools()->Schemas();
  if (req.Messages.empty() && req.Tools.empty()) return 0;
  req.Temperature = provider::OptionalTemperature(temperature_);
  req.MaxTokens = maxOutputTokens_;
  return estimatedRequestTokens(req);
}

// The return type needs its namespace because the method's own name hides it inside the class.
agent::ContextBreakdown WindowBudgets::ContextBreakdown() const {
  agent::ContextBreakdown b;
  std::vector<provider::Message> v = projection_.modelVisibleMessages();
  b.Total = ContextUsedTokens();
  b.Window = effectiveContextWindow();
  b.Tools = classTokens({}, true);
  // Copies the messages of one role out of the view and prices them without tools. A compaction
  // summary has the role "user", so it counts under User. A message of a role not asked for below
  // shows up in Total alone.
  auto role = [&](std::string_view r) {
    std::vector<provider::Message> of;
    for (const auto& m : v) {
      if (m.Role == r) of.push_back(m);
    }
    return classTokens(of, false);
  };
  b.System = role("system");
  b.User = role("user");
  b.Reply = role("assistant");
  b.Output = role("tool");
  return b;
}

// A configured positive budget wins. Otherwise it is 5% of the window, so 20000 tokens give 1000,
// and a tiny window of 10 gives 1, not 0. An unknown window gives 1024.
int64_t WindowBudgets::keptUserTurnsBudget() const {
  if (budgets_.UserTurnKeepTokens > 0) return budgets_.UserTurnKeepTokens;
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 1024;
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(w) * 0.05));
}

agent::ContextReport ContextManager::ContextReport() const {
  agent::ContextReport r;
  r.Window = window_.effectiveContextWindow();
  r.HardCeiling = window_.hardInputCeiling();
  r.OutputBudget = window_.maxOutputTokens();
  r.CacheState = projection_.CacheState();
  r.UserTurnKeepBudget = window_.keptUserTurnsBudget();
  {
    const userTurnRetention turns = projection_.lastUserTurns();
    r.UserTurnsKept = turns.Kept;
    r.UserTurnsDropped = turns.Dropped;
    r.UserTurnsDroppedToks = turns.DroppedTokens;
  }
  // Without recorded usage LatestPrompt keeps its default.
  if (auto u = window_.outputState().lastUsage()) r.LatestPrompt = provider::LatestPromptTokens(u.get());
  SessionPtr s = host_.Session();
  if (s) {
    auto all = s->Snapshot();
    auto model = provider::ModelMessages(all);
    r.CanonicalTokens = window_.estimatedPromptTokens(provider::Normalized(model, all));
  }
  std::vector<provider::Message> v = projection_.modelVisibleMessages();
  auto vm = provider::ModelMessages(v);
  r.ProjectionTokens = window_.estimatedPromptTokens(provider::Normalized(vm, v));
  // Both counts pass through the same normalizing and the same estimator, so a difference comes
  // from the messages themselves.
  r.Projected = r.ProjectionTokens != r.CanonicalTokens;
  if (r.Window > 0) {
    r.FoldThreshold = window_.compactTrigger();
    // The block is looked up for the view just measured. The flag can be dropped because an
    // unblocked answer has an empty reason.
    auto [blocked, reason] = projection_.contextMaintenanceBlocked(projection_.contextMaintenanceInputHash(v));
    (void)blocked;
    if (!reason.empty()) r.BlockedReason = reason;
  }
  CompactionState st = projection_.compactionStateCopy();
  // An applied receipt describes the last fold by itself. Its action "summary" is reported as
  // "summarized", while others such as "prune" keep their name. In all other cases the state's own
  // fields are used, which SaveCompactionState clears in the stored copy.
  if (st.LastReceipt && st.LastReceipt->Status == "applied") {
    r.LastTrigger = st.LastReceipt->Trigger;
    if (st.LastReceipt->Action == "summary") {
      r.LastMode = "summarized";
    } else if (!st.LastReceipt->Action.empty()) {
      r.LastMode = st.LastReceipt->Action;
    }
    r.LastSource = st.LastReceipt->InputTokens;
    r.LastResult = st.LastReceipt->ResultTokens;
  } else {
    r.LastTrigger = st.LastTrigger;
    r.LastMode = st.LastMode;
    r.LastSource = st.LastSourceTokens;
    r.LastResult = st.LastResultTokens;
  }
  // The last blocked or failed receipt is used here without comparing input hashes, so the reason
  // shown may belong to an earlier context.
  if (r.BlockedReason.empty()) {
    r.BlockedReason = blockedOrFailed(st.LastReceipt) ? st.LastReceipt->Reason : st.BlockedReason;
  }
  return r;
}

agent::ContextMaintenanceSnapshot ContextManager::ContextMaintenanceSnapshot() const {
  agent::ContextMaintenanceSnapshot out;
  if (!host_.Session()) return out;
  ProjectionState::projectionSnapshot snap = projection_.snapshotForProjection();
  auto [st, checkpoint, key] = projection_.viewState();
  // Messages and projection state come from separate calls, so the projection is checked against
  // exactly the messages it is about to be joined with.
  const bool valid = projectionValid(snap.messages, snap.version, key, snap.hasher, st);
  std::vector<provider::Message> p;
  if (valid) p = modelVisibleFromProjection(st.Projection, snap.messages);
  // Without a valid projection the model sees the full transcript, so the projected count then
  // equals the canonical one.
  if (p.empty()) p = snap.messages;
  out.FoldTrigger = out.TriggerTokens = window_.compactTrigger();
  out.CheckpointState =
      (valid && !st.Projection.Messages.empty()) ? (checkpoint == "applied" ? "applied" : "restored") : "none";
  out.CanonicalTokens = window_.estimatedVisibleRequestTokens(snap.messages);
  out.ProjectedTokens = window_.estimatedVisibleRequestTokens(p);
  out.HardInputCeiling = window_.hardInputCeiling();
  out.ProjectionVersion = st.Projection.ProjectionVersion;
  for (const auto& m : p) {
    // A summary with user text merged behind it still counts as a summary, and the whole message
    // goes into SummaryTokens.
    if (isCompactionSummary(m)) out.SummaryTokens += window_.estimatedPromptTokens({m});
  }
  // A view past the ceiling has no headroom, not a negative one: 18000 tokens against a ceiling of
  // 16000 give 0.
  out.Headroom = std::max<int64_t>(0, out.HardInputCeiling - out.ProjectedTokens);
  std::string input_hash;
  // Hashing walks the whole view, so it is done only when there is something to compare it with.
  if (st.LastReceipt || !st.BlockedInputHash.empty()) input_hash = projection_.contextMaintenanceInputHash(p);
  if (st.LastReceipt) {
    out.LastReceipt = st.LastReceipt;
    const auto& r = *st.LastReceipt;
    if (r.Status == "applied" && (r.Action == "summary" || r.Action == "prune")) out.LastSavedTokens = r.SavedTokens;
    // A failure holds maintenance off only for the context it failed on.
    out.Blocked = blockedOrFailed(st.LastReceipt) && receiptBlockedHash(r) == input_hash;
  }
  // The test for an empty stored hash matters: input_hash may not have been computed, and two
  // empty strings would otherwise match and report a block.
  if (!out.Blocked) out.Blocked = !st.BlockedInputHash.empty() && st.BlockedInputHash == input_hash;
  return out;
}

// Ties a block to the prompt cache key and the model-visible messages together. A change in either
// gives a new hash and so lifts the block, while adding a local-only message leaves the hash as it
// was.
std::string ProjectionState::contextMaintenanceInputHash(const std::vector<provider::Message>& messages) const {
  std::string text = currentPromptCacheKey() + "\n" + modelVisibleFingerprint(messages);
  return hash::Sha256Hex(text);
}

// An empty input_hash asks whether a block is recorded at all, whatever context it was recorded
// for.
std::pair<bool, std::string> ProjectionState::contextMaintenanceBlocked(std::string_view input_hash) const {
  std::lock_guard lock(mu_);
  const CompactionState& st = state_;
  // Once there is a receipt, it alone decides. An applied one means no block, even if the state
  // still holds a blocked hash.
  if (st.LastReceipt) {
    if (!blockedOrFailed(st.LastReceipt)) return {false, ""};
    // Only at the input it was recorded at, as the receipt-less form: one
    // failure must not hold every later context off.
    std::string_view at = receiptBlockedHash(*st.LastReceipt);
    if (at.empty() || (!input_hash.empty() && input_hash != at)) return {false, ""};
    // The reason is copied while mu_ is held, because the views point into the guarded state.
    return {true, std::string(firstNonEmpty(st.BlockedReason, st.LastReceipt->Reason))};
  }
  if (!st.BlockedInputHash.empty() && (input_hash.empty() || input_hash == st.BlockedInputHash)) {
    return {true, st.BlockedReason};
  }
  return {false, ""};
}

void ProjectionState::recordContextMaintenanceOutcome(std::string input_hash, std::string trigger, std::string action,
                                                      std::string status, std::string reason) {
  SessionPtr s = host_.Session();
  if (!s) return;
  if (input_hash.empty()) input_hash = contextMaintenanceInputHash(modelVisibleMessages());
  // Any status but "failed" turns into "blocked", so blockedOrFailed recognizes every receipt
  // recorded here.
  if (status != "failed") status = "blocked";
  if (action.empty()) action = "summary";
  if (trigger.empty()) trigger = "pressure";
  const uint64_t tv = static_cast<uint64_t>(s->Version());
  const std::string key = currentPromptCacheKey();
  std::optional<ContextMaintenanceReceipt> receipt;
  {
    std::lock_guard lock(mu_);
    const auto& last = state_.LastReceipt;
    // Once per input: the same failure at the same context is not recorded again.
    if (blockedOrFailed(last) && last->Action == action && receiptBlockedHash(*last) == input_hash) return;
    CompactionState previous = state_;
    CompactionState next = state_;
    next.SchemaVersion = kContextSchemaVersion;
    next.TranscriptVersion = tv;
    next.PromptCacheKey = key;
    // The new generation also goes into the operation id: after generation 6, a failed summary is
    // named "failed-summary-7".
    next.Generation += 1;
    // The receipt now carries the hash and the reason. A leftover BlockedReason would hide the new
    // one, since contextMaintenanceBlocked prefers the state's text.
    next.BlockedInputHash.clear();
    next.BlockedReason.clear();
    next.LastTrigger.clear();
    next.LastMode.clear();
    next.LastSourceTokens = 0;
    next.LastResultTokens = 0;
    const Time now = DefaultClock().Now();
    ContextMaintenanceReceipt r;
    r.OperationID = fmt::format("{}-{}-{}", status, action, next.Generation);
    r.Status = status;
    r.Action = action;
    r.Trigger = trigger;
    // Nothing was folded, so source and resulting projection are the same version.
    r.SourceProjection = r.ProjectionVersion = next.Projection.ProjectionVersion;
    r.InputHash = r.BlockedInputHash = input_hash;
    r.Reason = reason;
    r.CreatedAt = now;
    next.LastReceipt = r;
    next.UpdatedAt = now;
    state_ = std::move(next);
    // The save takes no argument and works on state_, so the new state is installed first. If
    // saving fails the old state returns and no event goes out, which keeps memory and listeners
    // from showing an outcome that was not stored.
    if (auto saved = persistCompactionStateLocked(); !saved) {
      state_ = std::move(previous);
      return;
    }
    receipt = std::move(r);
  }
  // Sent after mu_ is released, so a listener that asks this object for its state does not wait on
  // a lock its own thread holds.
  emitContextMaintenance(receipt);
}

void ProjectionState::emitContextMaintenance(const std::optional<ContextMaintenanceReceipt>& receipt) const {
  if (!receipt) return;
  auto m = std::make_shared<event::ContextMaintenance>();
  m->Status = receipt->Status;
  m->Action = receipt->Action;
  m->Trigger = receipt->Trigger;
  m->OperationID = receipt->OperationID;
  m->InputTokens = receipt->InputTokens;
  m->ResultTokens = receipt->ResultTokens;
  m->SavedTokens = receipt->SavedTokens;
  m->AffectedToolResults = receipt->AffectedToolResults;
  m->ProjectionVersion = receipt->ProjectionVersion;
  m->CacheBreak = receipt->CacheBreak;
  m->Reason = receipt->Reason;
  event::Event e;
  e.Kind = event::Kind::kContextMaintenance;
  e.Maintenance = std::move(m);
  host_.emitEvent(std::move(e));
}

void ProjectionState::emitCompactionTelemetry(const compactionTelemetry& t) const {
  std::string line = compactionTelemetryLine(t);
  if (!t.errType.empty()) {
    // A degraded compaction still produced a result, so it goes on to the front end with its error
    // type attached. Other errors end as a log warning without an event.
    if (t.mode != "degraded") {
      log::Warn("agent: compaction failed", {{"detail", line + " err_type=" + t.errType}});
      return;
    }
    line += " err_type=" + t.errType;
  }
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kInfo;
  e.Text = "compaction telemetry";
  e.Detail = std::move(line);
  host_.emitEvent(std::move(e));
}

}  // namespace qm::agent
