// Compression on request, around one chosen user turn of the model-visible
// view: everything before it, or it and everything after it up to the
// running turn, becomes one summary. The model asks through the compress
// tool, the user through the controller's summarize command.
#include <fmt/format.h>

#include "agent/context/context_recall.h"
#include "agent/context/transient_blocks.h"
#include "provider/normalize.h"
#include "store/listing.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::agent {

namespace {

// Replaces a range of the visible view with a summary, through one path shared by both callers.
// Each takes a snapshot, finds the anchor's index in its visible messages and passes both to
// compressVisibleRange, which plans the range, has it folded, rebuilds the view and commits the
// projection. The index has a meaning only within that snapshot, so the snapshot must come first
// and is checked again under the run lock. Until the commit succeeds, an early exit leaves the old
// projection in place.
constexpr size_t kMaxAnchorBytes = 512;
constexpr size_t kMaxFocusBytes = 2000;
constexpr std::string_view kSummaryClose = "</compaction-summary>";

std::vector<provider::Message> modelFormOf(const std::vector<provider::Message>& in) {
  return provider::Normalized(provider::ModelMessages(in), in);
}

// The user role alone does not qualify: summaries, local-only messages and turns that the user did
// not author are ruled out. Both ways of choosing an anchor use this test, so neither can land on
// a message the other would refuse.
bool compressAnchorCandidate(const provider::Message& m) {
  return m.Role == "user" && !m.LocalOnly && !isCompactionSummary(m) && IsUserAuthoredTurn(UserMessageText(m));
}

// Up to 80 characters are kept whole; longer text becomes 77 and an ellipsis, so 81 characters
// shrink to 78. The cut advances by whole decoded characters, since a cut at a byte count could
// split a UTF-8 sequence.
std::string anchorPreview(std::string_view text_in) {
  std::string p = store::previewProse(text_in);
  if (text::RuneCount(p) <= 80) return p;
  size_t at = 0;
  for (int i = 0; i < 77 && at < p.size(); ++i) at += text::DecodeRune(std::string_view(p).substr(at)).size;
  return p.substr(0, at) + "…";
}

// Local-only messages out; a summary merged with the next user turn (an
// older form) split back into the two.
std::vector<provider::Message> compressionVisibleMessages(const std::vector<provider::Message>& view) {
  std::vector<provider::Message> out;
  out.reserve(view.size());
  const std::string sep = std::string(kSummaryClose) + "\n\n";
  for (const auto& m : view) {
    if (m.LocalOnly) continue;
    size_t at = isCompactionSummary(m) ? m.Content.find(sep) : std::string::npos;
    // With no text after the separator there is no user turn to split off, and the message is kept
    // as it is; splitting would add an empty user message.
    if (at == std::string::npos || at + sep.size() >= m.Content.size()) {
      out.push_back(m);
      continue;
    }
    provider::Message summary = m;
    summary.Content = m.Content.substr(0, at + kSummaryClose.size());
    summary.RawContent.clear();
    summary.Images.clear();
    summary.ToolCalls.clear();
    summary.ResponsesItems.clear();
    // The user half keeps the timestamp. If the summary kept it too, the search for the running
    // turn by role and CreatedAt could stop at the summary, one message early.
    summary.CreatedAt = 0;
    provider::Message user = m;
    user.Content = m.Content.substr(at + sep.size());
    user.RawContent.clear();
    out.push_back(std::move(summary));
    out.push_back(std::move(user));
  }
  return out;
}

// The selected flags run parallel to the visible messages, because the selection may have gaps.
// When planning returns false, result is already a complete "noop" answer with its reason.
struct visibleCompressionPlan {
  tool::CompressResult result;
  std::vector<bool> selected;
  std::vector<provider::Message> region;
  size_t first = 0;
};

bool planVisibleCompression(std::string_view direction, size_t k, std::string_view preview,
                            const std::vector<provider::Message>& v, int64_t active, int64_t source_tokens,
                            visibleCompressionPlan& plan) {
  const size_t n = v.size();
  plan.result.Status = "noop";
  plan.result.Direction = std::string(direction);
  plan.result.Anchor = std::string(preview);
  // Both counts start equal, so an answer that changes nothing shows no saving.
  plan.result.SourceTokens = plan.result.ProjectionTokens = source_tokens;
  plan.selected.assign(n, false);
  plan.first = n;
  if (k >= n) {
    plan.result.Reason = "anchor is no longer present in the model context";
    return false;
  }
  const size_t s = !v.empty() && v[0].Role == "system" ? 1 : 0;
  // Without a running turn, or when it is not in the view, the limit stays at n and the range may
  // reach the end.
  size_t a = n;
  if (active != 0) {
    for (size_t i = 0; i < n; ++i) {
      if (v[i].Role == "user" && v[i].CreatedAt == active) {
        a = i;
        break;
      }
    }
  }
  // The range is half open, and the anchor is kept for "before" but folded for "after". With
  // system, u1, a1, u2, a2 and the running u3 at index 5, anchor u2 (k = 3) selects 1 and 2 for
  // "before", 3 and 4 for "after".
  const size_t lo = direction == "before" ? s : std::max(k, s);
  const size_t hi = direction == "before" ? std::min(k, a) : a;
  if (lo >= hi) {
    plan.result.Reason = "selected range is empty";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const bool in_range = i >= s && v[i].Role != "system" && i >= lo && i < hi;
    // Earlier summaries ahead of the running turn are taken in even from outside the range, so
    // that the new summary absorbs them instead of standing beside them.
    if (in_range || (i < a && isCompactionSummary(v[i]))) {
      plan.selected[i] = true;
      plan.region.push_back(v[i]);
      plan.first = std::min(plan.first, i);
    }
  }
  if (plan.region.empty()) {
    plan.result.Reason = "selected range has no model-visible messages";
    return false;
  }
  return true;
}

std::vector<provider::Message> buildVisibleCompressionProjection(const std::vector<provider::Message>& v,
                                                                 std::string_view summary,
                                                                 const visibleCompressionPlan& plan) {
  std::vector<provider::Message> out;
  for (size_t i = 0; i < v.size(); ++i) {
    // The summary takes the place of the earliest selected message. If an old summary at 1 is
    // folded together with 5 to 7, messages 2 to 4 stay and follow the new one.
    if (i == plan.first) out.push_back(compactionSummaryMessage(summary));
    if (!plan.selected[i]) out.push_back(v[i]);
  }
  return modelFormOf(out);
}

}  // namespace

ContextRecall::explicitCompressionSnapshot ContextRecall::snapshotExplicitCompression() const {
  explicitCompressionSnapshot out;
  SessionPtr s = host_.Session();
  // Without a session the snapshot stays empty: the tool then reports that no anchor matched, and
  // the summarize command returns without doing anything.
  if (!s) return out;
  auto snap = s->snapshotWithVersion();
  out.cacheKey = projection_.currentPromptCacheKey();
  CompactionState state = projection_.compactionStateCopy();
  out.projectionVersion = state.Projection.ProjectionVersion;
  out.generation = state.Generation;
  out.visible = compressionVisibleMessages(
      folds_.visibleInputForFold(snap.messages, snap.version, snap.rewrite_version, state).view);
  out.transcriptVersion = snap.version;
  out.rewriteVersion = snap.rewrite_version;
  // The hash covers the whole transcript and must be taken before the messages are moved out
  // below.
  out.coveredHash = coveredPrefixHash(snap.messages, static_cast<int64_t>(snap.messages.size()));
  out.canonical = std::move(snap.messages);
  return out;
}

bool ContextRecall::explicitCompressionSnapshotCurrent(const explicitCompressionSnapshot& snap) const {
  SessionPtr s = host_.Session();
  if (!s) return false;
  auto now = s->snapshotWithVersion();
  CompactionState state = projection_.compactionStateCopy();
  // The cheap comparisons come first, so a transcript that has grown is recognised without hashing
  // it.
  return now.version == snap.transcriptVersion && now.messages.size() == snap.canonical.size() &&
         coveredPrefixHash(now.messages, static_cast<int64_t>(now.messages.size())) == snap.coveredHash &&
         state.Projection.ProjectionVersion == snap.projectionVersion && state.Generation == snap.generation &&
         projection_.currentPromptCacheKey() == snap.cacheKey;
}

Result<tool::CompressResult> ContextRecall::compressVisibleRange(const Context& ctx, std::string_view trigger_in,
                                                                 std::string_view direction, size_t anchor,
                                                                 const explicitCompressionSnapshot& snap,
                                                                 std::string_view preview, std::string_view focus_in) {
  // The lock is held until return, and the snapshot is checked after taking it. A compaction that
  // finished while this call waited would have changed the view, and the anchor's index would
  // point at another message.
  auto run = projection_.lockRun();
  const std::string trigger(trigger_in);
  if (!explicitCompressionSnapshotCurrent(snap)) return Fail(kConversationChanged);
  const std::vector<provider::Message>& v = snap.visible;
  const provider::Changed model = provider::ModelMessages(v);
  const int64_t source = window_.estimatedPromptTokens(provider::Normalized(model, v));
  visibleCompressionPlan plan;
  // Nothing to compress is an answer, not an error, and it is returned before a start event goes
  // out.
  if (!planVisibleCompression(direction, anchor, preview, v, host_.ActiveTurnCreatedAt(), source, plan)) {
    return plan.result;
  }
  folds_.emitCompaction(event::Kind::kCompactionStarted, compactionStarted(trigger, plan.region.size(), source));
  // From here on a start event is open, so each exit has to send a done event. This one carries
  // zero counts for the exits that replace nothing.
  auto done = [&] { folds_.emitCompaction(event::Kind::kCompactionDone, compactionStarted(trigger, 0, 0)); };

  std::string focus(focus_in);
  if (host_.Hooks()) {
    std::string extra = host_.Hooks()->PreCompact(ctx, trigger);
    if (!extra.empty()) focus = focus.empty() ? extra : focus + "\n" + extra;
  }
  // The hook may change the messages and the focus that go into the summary, but not the plan: a
  // message it drops is still removed from the view.
  auto prepared = host_.interceptCompactionPrepare(ctx, plan.region, std::move(focus));
  if (!prepared) {
    done();
    return Fail(prepared.error());
  }
  std::vector<provider::Message> messages = modelFormOf(prepared->first);
  focus = std::move(prepared->second);
  if (messages.empty()) {
    done();
    plan.result.Reason = "compaction hook removed the selected range";
    return plan.result;
  }

  auto [summary, err] = folds_.foldToSummary(ctx, messages, focus);
  // Filled in before the error is looked at, so that a failed fold is reported too.
  compactionTelemetry telemetry = compactionTelemetryFromSummary(trigger, projection_.CacheState(), source, summary);
  auto failWith = [&](const Error& e) -> Result<tool::CompressResult> {
    telemetry.errType = e.Message();
    projection_.emitCompactionTelemetry(telemetry);
    done();
    return Fail(e);
  };
  if (err) return failWith(err);
  // The hook may replace the summary text. From here the returned text is what enters the view,
  // the commit and the final event.
  auto completed = host_.interceptCompactionComplete(ctx, summary.summary);
  if (!completed) return failWith(completed.error());

  std::vector<provider::Message> next = buildVisibleCompressionProjection(v, *completed, plan);
  // Where roles must alternate strictly, runs of user messages are merged for the count, while the
  // projection that gets committed stays unmerged.
  const int64_t tokens =
      window_.estimatedPromptTokens(window_.strictAlternatingRoles() ? coalesceProjectionUserRuns(next) : next);
  telemetry.proj = tokens;
  tool::CompressResult result = plan.result;
  result.Messages = static_cast<int64_t>(plan.region.size());
  result.ProjectionTokens = tokens;
  result.Mode = summary.mode;
  // An equal count is refused as well: from 1000 tokens to 1000, the old view stays. The status
  // remains "noop", but the answer shows the size that was measured.
  if (tokens >= source) {
    result.Reason = "compressed context would not be smaller";
    projection_.emitCompactionTelemetry(telemetry);
    done();
    return result;
  }

  // The commit carries the versions of the snapshot, not current ones, so that it can refuse with
  // kConversationChanged if the conversation moved on during the fold.
  summaryCommit c;
  c.snapshot = snap.canonical;
  c.transcriptVersion = snap.transcriptVersion;
  c.rewriteVersion = snap.rewriteVersion;
  // Must precede the move on the next line, which empties next.
  c.outputHash = providerVisibleFingerprint(next);
  c.projection = std::move(next);
  c.result = summary;
  c.projectionVersion = snap.projectionVersion;
  c.generation = snap.generation;
  c.activeTurn = host_.ActiveTurnCreatedAt();
  c.trigger = trigger;
  c.summary = *completed;
  c.inputHash = providerVisibleFingerprint(provider::Normalized(model, v));
  c.sourceTokens = source;
  c.resultTokens = tokens;
  if (Error cerr = folds_.commitSummaryProjection(c)) {
    if (Is(cerr, kConversationChanged)) {
      telemetry.errType = cerr.Message();
      projection_.emitCompactionTelemetry(telemetry);
    }
    done();
    return Fail(cerr);
  }
  projection_.emitCompactionTelemetry(telemetry);
  event::Compaction fin = compactionStarted(trigger, plan.region.size(), 0);
  fin.Summary = *completed;
  folds_.emitCompaction(event::Kind::kCompactionDone, std::move(fin));
  result.Status = "ok";
  result.Reason.clear();
  return result;
}

Result<tool::CompressResult> ContextRecall::CompressContext(const Context& ctx, const tool::CompressRequest& req) {
  const std::string direction(text::TrimSpace(req.Direction));
  const std::string anchor(text::TrimSpace(req.Anchor));
  const std::string focus(text::TrimSpace(req.Focus));
  if (direction != "before" && direction != "after") return Failf("compress: direction must be before or after");
  if (anchor.empty()) return Failf("compress: anchor must not be empty");
  // The limit counts bytes, not characters, after trimming: 171 three-byte characters make 513 and
  // are refused.
  if (anchor.size() > kMaxAnchorBytes) return Failf("compress: anchor exceeds {} bytes", kMaxAnchorBytes);
  if (focus.size() > kMaxFocusBytes) return Failf("compress: focus exceeds {} bytes", kMaxFocusBytes);
  explicitCompressionSnapshot snap = snapshotExplicitCompression();
  std::vector<size_t> matches;
  // The search covers the visible view, so a turn that has already been folded into a summary
  // cannot be an anchor.
  for (size_t i = 0; i < snap.visible.size(); ++i) {
    const auto& m = snap.visible[i];
    if (compressAnchorCandidate(m) && UserMessageText(m).find(anchor) != std::string::npos) matches.push_back(i);
  }
  if (matches.empty()) {
    return Failf(
        "compress: anchor did not match any current user message; retry with an exact excerpt from a visible user "
        "turn");
  }
  // Taking the first of several matches could fold the wrong part, so the model is asked for a
  // longer excerpt.
  if (matches.size() > 1) {
    return Failf("compress: anchor matched {} user messages; retry with a longer unique excerpt", matches.size());
  }
  const size_t k = matches[0];
  return compressVisibleRange(ctx, "tool", direction, k, snap, anchorPreview(UserMessageText(snap.visible[k])), focus);
}

Error ContextRecall::SummarizeFrom(const Context& ctx, int64_t index) {
  return summarizeAtProjectionBoundary(ctx, index, "after");
}

Error ContextRecall::SummarizeUpTo(const Context& ctx, int64_t index) {
  return summarizeAtProjectionBoundary(ctx, index, "before");
}

Error ContextRecall::summarizeAtProjectionBoundary(const Context& ctx, int64_t index, std::string_view direction) {
  explicitCompressionSnapshot snap = snapshotExplicitCompression();
  // An index out of range, like a target that cannot be an anchor, returns an empty Error: the
  // caller sees success and nothing has changed.
  if (index < 0 || index >= static_cast<int64_t>(snap.canonical.size())) return Error();
  const provider::Message& target = snap.canonical[static_cast<size_t>(index)];
  if (!compressAnchorCandidate(target)) return Error();
  const std::string target_text = UserMessageText(target);
  std::optional<size_t> found;
  for (size_t i = 0; i < snap.visible.size(); ++i) {
    const auto& m = snap.visible[i];
    if (!compressAnchorCandidate(m)) continue;
    // The index counts transcript messages, so the turn has to be found again in the visible view.
    // A nonzero CreatedAt identifies it and the text is ignored. Without one the texts must be
    // equal, and two turns that both say "continue" are reported as ambiguous.
    if (target.CreatedAt != 0) {
      if (m.CreatedAt == target.CreatedAt) {
        found = i;
        break;
      }
      continue;
    }
    if (UserMessageText(m) != target_text) continue;
    if (found) return Error::New("summarize boundary is ambiguous in the current model context");
    found = i;
  }
  if (!found)
    return Error::New("context compression unavailable: selected turn is no longer present in the model context");
  auto r = compressVisibleRange(ctx, "manual", direction, *found, snap, anchorPreview(target_text), "");
  if (!r) return r.error();
  // The tool passes a "noop" on as a result, but this path returns just an Error, so the reason
  // has to become one or the user would take it for success.
  if (r->Status != "ok") {
    std::string_view reason = text::TrimSpace(r->Reason);
    if (reason.empty()) return Error::New("selected range did not reduce the model context");
    return Errorf("context compression skipped: {}", reason);
  }
  return Error();
}

}  // namespace qm::agent
