// The projection of an automatic fold: the model-visible view, a region
// between the pinned prefix and the recent tail, what the keep rules hold
// back, the summary with its folded work index in the region's place, the
// acceptance rules a candidate must pass, and the commit.
#include <fmt/format.h>

#include "agent/context/standing_blocks.h"
#include "agent/context/summary_fold.h"
#include "provider/normalize.h"

namespace qm::agent {

namespace {

// An empty result from ProjectionMessages means the input stands, and it is moved back instead of
// copied.
std::vector<provider::Message> projectionForm(std::vector<provider::Message> in) {
  auto changed = provider::ProjectionMessages(in);
  return changed ? std::move(*changed) : std::move(in);
}

// Takes the half-open range from..to; the caller must keep from <= to <= v.size(), as nothing is
// checked here.
std::vector<provider::Message> slice(const std::vector<provider::Message>& v, size_t from, size_t to) {
  return std::vector<provider::Message>(v.begin() + static_cast<ptrdiff_t>(from),
                                        v.begin() + static_cast<ptrdiff_t>(to));
}

}  // namespace

// Also serves the done event; a failed fold passes zero for both counts.
event::Compaction compactionStarted(std::string_view trigger, size_t messages, int64_t source_tokens) {
  event::Compaction c;
  c.Trigger = std::string(trigger);
  c.Messages = static_cast<int64_t>(messages);
  c.SourceTokens = source_tokens;
  return c;
}

void SummaryFold::emitCompaction(event::Kind kind, event::Compaction c) const {
  event::Event e;
  e.Kind = kind;
  e.Compaction = std::move(c);
  host_.emitEvent(std::move(e));
}

// Starts from the stored projection if it is still valid for this transcript and prompt, else from
// the whole transcript. The two lengths let the caller trace a view index back to the transcript.
SummaryFold::foldView SummaryFold::visibleInputForFold(const provider::SharedMessages& transcript, uint64_t version,
                                                       int64_t rewrite_version, const CompactionState& state) const {
  foldView out;
  if (projectionValid(transcript, version, projection_.currentPromptCacheKey(),
                      projection_.prefixHasher(rewrite_version), state)) {
    out.view = provider::SharedMessages(modelVisibleFromProjection(state.Projection, transcript));
    out.projectionLen = state.Projection.Messages.size();
    out.coveredCount = state.Projection.CoveredCount;
    if (!out.view.empty()) return out;
  }
  // Clears the lengths set above when the projection came out empty; left in place, they would
  // give transcript messages wrong origins.
  out = foldView{};
  out.view = transcript;
  return out;
}

SummaryFold::foldRegion SummaryFold::planFoldRegion(const std::vector<provider::Message>& view, bool forced) const {
  compactionPlan p = planCompaction(view, 2, forced);
  // The smaller setting is tried only when the first finds no plan.
  if (!p.ok) p = planCompaction(view, 1, forced);
  foldRegion r;
  if (!p.ok) return r;
  r.start = static_cast<size_t>(p.pinned);
  r.end = static_cast<size_t>(p.tailStart);
  // The running turn is never folded.
  if (int64_t active = host_.ActiveTurnCreatedAt(); active != 0) {
    for (size_t i = 0; i < view.size(); ++i) {
      if (view[i].Role == "user" && view[i].CreatedAt == active) {
        // A region of 1..9 with the running turn's user message at 6 becomes 1..6, end excluded.
        // If that message is at the start, the region is empty and r.ok stays false.
        if (i >= r.start && i < r.end) r.end = i;
        break;
      }
    }
  }
  r.ok = r.start < r.end;
  return r;
}

// Decides whether a finished candidate may replace the view. It must always be smaller than
// before; the remaining limits depend on who asked, on forced and on the size of the prefix. A
// trigger or physical ceiling of zero switches off its own check.
Error SummaryFold::acceptCheckpointCandidate(std::string_view trigger, bool forced, int64_t before, int64_t candidate,
                                             int64_t prefix) const {
  const int64_t t = window_.compactTrigger();
  const int64_t h = window_.checkpointCeiling();
  const int64_t c = window_.hardInputCeiling();
  const int64_t m = window_.exceptionalMinimumSavings();
  if (candidate >= before)
    return rejectCheckpoint(fmt::format("candidate would not reduce tokens ({} >= {})", candidate, before));
  // Below the trigger a manual fold has no target to reach, so any reduction is enough.
  if (trigger == "manual" && before < t) return Error();
  // The prefix alone is over the checkpoint ceiling, so no summary could get below it. The
  // candidate must instead save at least m tokens and stay under both the trigger and the physical
  // ceiling.
  if (h < prefix) {
    if (before - candidate < m) {
      return rejectCheckpoint(
          fmt::format("fixed-prefix exception requires ≥{} token savings, got {}", m, before - candidate));
    }
    if (t > 0 && candidate >= t)
      return rejectCheckpoint(fmt::format("candidate {} still at or above trigger {}", candidate, t));
    if (c > 0 && candidate >= c) {
      return rejectCheckpoint(fmt::format("candidate {} still at or above physical ceiling {}", candidate, c));
    }
    return Error();
  }
  // With a checkpoint ceiling of 60 and a trigger of 80, a candidate of 70 is rejected unforced
  // but passes forced; 80 is rejected either way.
  if (h > 0 && candidate > h && !forced) {
    return rejectCheckpoint(
        fmt::format("candidate {} exceeds checkpoint ceiling {} (protected content too large)", candidate, h));
  }
  if (t > 0 && candidate >= t && forced) {
    return rejectCheckpoint(fmt::format("forced candidate {} still at or above trigger {}", candidate, t));
  }
  if (t > 0 && candidate >= t)
    return rejectCheckpoint(fmt::format("candidate {} still at or above trigger {}", candidate, t));
  return Error();
}

// Runs one fold from snapshot to commit. The first value is true when nothing was committed, and
// with an empty error that is a quiet no-op: no region, too little text or the same input as last
// time. False means that the new projection is in place.
std::pair<bool, Error> SummaryFold::compactToProjection(const Context& ctx, std::string_view trigger_in,
                                                        std::string_view focus_in, bool forced, bool must_fit) {
  // Held until return, including the summary call, so folds that take this lock cannot overlap.
  auto run = projection_.lockRun();
  const std::string trigger(trigger_in);
  const bool manual = trigger == "manual";
  const int64_t active = host_.ActiveTurnCreatedAt();
  // An automatic fold does not run again in the turn recorded as the last one folded; a manual
  // fold may.
  if (active != 0 && active == projection_.lastFoldTurn() && !manual) return {true, Error()};

  SessionPtr s = host_.Session();
  if (!s) return {true, Error()};
  // Messages and versions are read together and later handed to the commit as the state that the
  // summary was built from.
  auto snap = s->snapshotWithVersion();
  CompactionState state = projection_.compactionStateCopy();
  const uint64_t projection_version = state.Projection.ProjectionVersion;
  const uint64_t generation = state.Generation;

  foldView fv = visibleInputForFold(snap.messages, snap.version, snap.rewrite_version, state);
  const std::vector<provider::Message>& v = fv.view;
  const std::string input_hash = modelVisibleFingerprint(v);
  // The last applied summary had this same input, so another automatic pass would repeat the work.
  if (!manual && state.LastReceipt && state.LastReceipt->Status == "applied" &&
      state.LastReceipt->Action == "summary" && state.LastReceipt->InputHash == input_hash) {
    return {true, Error()};
  }

  const foldRegion region = planFoldRegion(v, forced);
  if (!region.ok) return {true, Error()};
  const std::span<const provider::Message> original =
      std::span<const provider::Message>(v).subspan(region.start, region.end - region.start);
  const std::optional<std::vector<provider::Message>> diagnosed = host_.annotatedFailureDiagnostics(ctx, original);
  const std::span<const provider::Message> annotated =
      diagnosed ? std::span<const provider::Message>(*diagnosed) : original;
  // keep is worked out on the annotated messages but also passed to buildFoldIndex with the
  // original ones, so both must match position by position.
  auto [keep, retention] = keepIndexes(annotated);
  std::vector<provider::Message> kept;
  // What is summarised stays where it is: in the view, or in the diagnosed copy of the region.
  std::vector<const provider::Message*> to_summarise;
  for (size_t i = 0; i < annotated.size(); ++i) {
    const auto& m = annotated[i];
    // Local messages and budget notices leave the view altogether: they are neither kept nor
    // summarised.
    if (m.LocalOnly || isContextBudgetNotice(m)) continue;
    // Tested before keep, so an earlier summary in the region is folded into the new one and
    // summaries do not pile up.
    if (isCompactionSummary(m)) {
      to_summarise.push_back(&m);
    } else if (keep[i]) {
      kept.push_back(keptForProjection(m));
    } else {
      to_summarise.push_back(&m);
    }
  }
  supersedeStandingState(kept);
  if (to_summarise.empty()) return {true, Error()};
  // Under 100 estimated tokens a summary call is not worth making unless the fold is forced.
  if (!forced && window_.estimatedPromptTokens(MessageRefs(to_summarise)) < 100) return {true, Error()};

  // A deque does not move its elements when it grows at the ends, so pointers to them in
  // to_summarise stay valid.
  std::deque<provider::Message> cut_digests;
  const std::string prior_index = stripFoldIndexFromDigests(to_summarise, cut_digests);
  const size_t start = region.start;
  const size_t transcript_len = snap.messages.size();
  // Maps a region index to a transcript position, or -1 for a message that exists only in the
  // projection. With start 3, a projection of 5 and 40 covered messages, i = 1 gives view index 4
  // and so -1, while i = 4 gives 7 - 5 + 40 = 42.
  auto origin = [&](size_t i) -> int64_t {
    const size_t j = start + i;
    if (fv.projectionLen > 0 && v.size() >= fv.projectionLen) {
      if (j < fv.projectionLen) return -1;
      const int64_t pos = static_cast<int64_t>(j - fv.projectionLen) + fv.coveredCount;
      return pos < static_cast<int64_t>(transcript_len) ? pos : -1;
    }
    return j < transcript_len ? static_cast<int64_t>(j) : -1;
  };
  const std::vector<foldIndexEntry> entries = buildFoldIndex(
      original, keep, [this](std::string_view n) { return host_.toolFactsFor(n); }, origin);

  const std::vector<provider::Message> prefix = slice(v, 0, region.start);
  const int64_t fixed_prefix =
      window_.estimatedPromptTokens(window_.strictAlternatingRoles() ? coalesceProjectionUserRuns(prefix) : prefix);
  // If the prefix alone reaches the trigger, no summary can bring the view below it. Refusing here
  // saves the model call, and as no start event has gone out yet, none has to be closed.
  if (window_.effectiveContextWindow() > 0 && fixed_prefix >= window_.compactTrigger()) {
    return {true, rejectCheckpoint(fmt::format("fixed prefix ({} tokens) already exceeds trigger ({})", fixed_prefix,
                                               window_.compactTrigger()))};
  }

  const int64_t source_tokens = window_.projectedPromptTokens(v);
  emitCompaction(event::Kind::kCompactionStarted, compactionStarted(trigger, to_summarise.size(), source_tokens));
  // Once the start event is out, every failing exit must go through here, so that listeners also
  // get a done event.
  auto failed = [&](Error err) -> std::pair<bool, Error> {
    emitCompaction(event::Kind::kCompactionDone, compactionStarted(trigger, 0, 0));
    return {true, std::move(err)};
  };

  std::string focus(focus_in);
  if (host_.Hooks()) {
    std::string extra = host_.Hooks()->PreCompact(ctx, trigger);
    if (!extra.empty()) focus = focus.empty() ? extra : focus + "\n" + extra;
  }
  // Only an extension that may replace the list is handed copies of it.
  std::string guidance = std::move(focus);
  // Declared outside the block because messages may refer to them until the fold is finished.
  std::vector<provider::Message> replaced;
  std::vector<const provider::Message*> replaced_refs;
  MessageRefs messages = to_summarise;
  if (host_.interceptsCompaction()) {
    std::vector<provider::Message> copies;
    copies.reserve(to_summarise.size());
    for (const provider::Message* m : to_summarise) copies.push_back(*m);
    auto prepared = host_.interceptCompactionPrepare(ctx, std::move(copies), std::move(guidance));
    if (!prepared) return failed(prepared.error());
    replaced = std::move(prepared->first);
    guidance = std::move(prepared->second);
    replaced_refs = refsOf(replaced);
    messages = replaced_refs;
  }
  // An extension may have emptied the list, which ends the fold without an error.
  if (messages.empty()) return failed(Error());

  auto [result, telemetry, ferr] = foldOrDegrade(ctx, trigger, must_fit, messages, guidance, source_tokens);
  // Telemetry goes out once on each path after this call: here, when the extension fails below, or
  // just before acceptance.
  if (ferr) {
    projection_.emitCompactionTelemetry(telemetry);
    return failed(ferr);
  }
  // The index entries are joined to the finished summary, so they do not pass through the
  // summariser, and the extension below sees the text with them included.
  std::string summary = attachFoldIndex(result.summary, prior_index, entries);
  auto completed = host_.interceptCompactionComplete(ctx, std::move(summary));
  if (!completed) {
    telemetry.errType = completed.error().Message();
    projection_.emitCompactionTelemetry(telemetry);
    return failed(completed.error());
  }
  summary = std::move(*completed);

  // Order matters: prefix, summary, kept messages, then the tail. A view of 10 with region 2..7
  // and one message kept gives 2 + 1 + 1 + 3 = 7 before projectionForm, if the tail holds no
  // budget notice.
  std::vector<provider::Message> candidate = prefix;
  candidate.push_back(compactionSummaryMessage(summary));
  candidate.insert(candidate.end(), kept.begin(), kept.end());
  std::copy_if(v.begin() + static_cast<ptrdiff_t>(region.end), v.end(), std::back_inserter(candidate),
               [](const provider::Message& m) { return !isContextBudgetNotice(m); });
  candidate = projectionForm(std::move(candidate));

  // Uses the same estimator as source_tokens, so the saving compares like with like.
  const int64_t candidate_tokens = window_.projectedPromptTokens(candidate);
  const int64_t accept_prefix = window_.estimatedPromptTokens(prefix);
  telemetry.proj = candidate_tokens;
  telemetry.userKept = retention.Kept;
  telemetry.userDropped = retention.Dropped;
  projection_.emitCompactionTelemetry(telemetry);
  // A rejection comes before the commit, so the old projection stays in use although the summary
  // was already paid for.
  if (Error rejected = acceptCheckpointCandidate(trigger, forced, source_tokens, candidate_tokens, accept_prefix)) {
    return failed(rejected);
  }

  summaryCommit c;
  // Moves the messages out, so snap.messages must not be read after this.
  c.snapshot = std::move(snap.messages);
  c.transcriptVersion = snap.version;
  c.rewriteVersion = snap.rewrite_version;
  c.projection = std::move(candidate);
  c.outputHash = modelVisibleFingerprint(c.projection);
  c.result = result;
  c.projectionVersion = projection_version;
  c.generation = generation;
  c.activeTurn = active;
  c.trigger = trigger;
  c.summary = summary;
  // This is the hash that the receipt check near the top compares with on the next automatic fold.
  c.inputHash = input_hash;
  c.sourceTokens = source_tokens;
  c.resultTokens = candidate_tokens;
  if (Error err = commitSummaryProjection(c)) return failed(err);

  // Counts what the summariser was given, which can differ from the start event if an extension
  // replaced the list.
  event::Compaction fin = compactionStarted(trigger, messages.size(), source_tokens);
  fin.Summary = summary;
  fin.ProjectionTokens = candidate_tokens;
  fin.CoverageRequired = telemetry.coverageRequired;
  fin.CoverageMissing = telemetry.coverageMissing;
  fin.CoverageRepaired = telemetry.coverageRepaired;
  emitCompaction(event::Kind::kCompactionDone, std::move(fin));
  // User turns are noted only after the commit, so a failed fold does not report turns as dropped
  // that are still visible.
  projection_.noteUserTurns(retention);
  noticeDroppedUserTurns(retention);
  return {false, Error()};
}

}  // namespace qm::agent
