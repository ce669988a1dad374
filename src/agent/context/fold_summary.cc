// Between a chosen fold region and its summary: the summariser's input is
// shaped to fit one request, the summary is checked for the changed files
// and failures it must carry, a mechanical digest stands in when the context
// must shrink now, and a built projection is committed against the
// transcript it was planned on.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/context/standing_blocks.h"
#include "agent/context/summary_fold.h"
#include "evidence/tool_call.h"
#include "log/log.h"
#include "provider/errors.h"
#include "provider/normalize.h"
#include "text/strings.h"

namespace qm::agent {

// Takes the messages of a region to a summary result and from there to a stored projection.
// foldOrDegrade joins the steps: foldToSummary shapes the input and makes the call,
// repairFoldCoverage checks the text against the facts of the region and may ask once more, and
// degradeFoldSummary can replace a failed summary. Messages travel as references, so the list that
// owns them must outlive the work and keep its size. The commit is a separate call,
// commitSummaryProjection, fed by a summaryCommit with versions read before the fold.
const Error kConversationChanged =
    Error::Sentinel("compress: conversation changed while compression was running; retry with the current context");

namespace {

// Tokens kept free for the answer; the larger reserve below applies when the provider shares one
// window between input and output and an output budget is configured.
constexpr int64_t kSummaryAnswerReserve = 16384;
constexpr int64_t kSharedWindowAnswerReserve = 24576;
constexpr size_t kSnipFoldResultBytes = 1024;
constexpr size_t kCompressFoldArgsBytes = 512;

// Skips empty values, so a failed call without a command, whose signature is empty, adds no
// failure in foldFacts.
void addUnique(std::vector<std::string>& list, std::string v) {
  if (v.empty() || std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(std::move(v));
}

provider::Message userText(std::string text) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

std::string omissionMarker(size_t n) {
  return fmt::format(
      "[... {} messages of this part omitted to fit the summarizer; the originals are retained in the canonical "
      "transcript ...]",
      n);
}

}  // namespace

// ---- Coverage ----

std::string foldCoverage::Reason() const {
  std::vector<std::string> parts;
  if (!missingFiles.empty()) parts.push_back("changed files not mentioned: " + text::Join(missingFiles, ", "));
  if (!missingFailures.empty()) parts.push_back("failures not mentioned: " + text::Join(missingFailures, ", "));
  return text::Join(parts, "; ");
}

foldCoverage foldFacts(const std::vector<provider::Message>& messages, const toolFactsLookup& facts) {
  return foldFacts(refsOf(messages), facts);
}

// Collects the calls in a first pass and reads the results in a second, so a result finds its call
// wherever that stands in the list. If an id occurs twice, the later call wins. A result without a
// call is skipped.
foldCoverage foldFacts(MessageRefs messages, const toolFactsLookup& facts) {
  std::map<std::string, const provider::ToolCall*, std::less<>> calls;
  for (const provider::Message* m : messages) {
    for (const auto& c : m->ToolCalls) calls[c.ID] = &c;
  }
  foldCoverage out;
  for (const provider::Message* p : messages) {
    const provider::Message& m = *p;
    if (m.Role != "tool") continue;
    auto it = calls.find(m.ToolCallID);
    if (it == calls.end()) continue;
    const provider::ToolCall& call = *it->second;
    const bool failed = isErrorMessage(m);
    evidence::Receipt r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, !failed,
                                                        facts ? facts(call.Name) : evidence::ToolFacts{});
    if (!failed && r.Mutation) {
      for (const auto& p : r.Paths) addUnique(out.changedFiles, std::string(text::TrimSpace(p)));
    }
    if (failed) addUnique(out.failures, commandSignature(r.Command));
  }
  // Sorted so that the same facts give the same lists and the same retry text, whatever order the
  // calls ran in.
  std::sort(out.changedFiles.begin(), out.changedFiles.end());
  std::sort(out.failures.begin(), out.failures.end());
  return out;
}

// lower_summary must already be in lower case; only the path is lowered here. The full path is
// tried first, then its last component, with backslashes read as slashes: SRC\Main.cc is found in
// a summary that says just "main.cc".
bool mentionsPath(std::string_view lower_summary, std::string_view path) {
  std::string p = text::ToLower(path);
  if (!p.empty() && lower_summary.find(p) != std::string_view::npos) return true;
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string base = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  // A last component of ".", as left from "./", is refused because it would match almost any text.
  if (base.empty() || base == "." || base == "/") return false;
  return lower_summary.find(base) != std::string_view::npos;
}

foldCoverage measureFoldCoverage(const std::vector<provider::Message>& messages, const toolFactsLookup& facts,
                                 std::string_view summary) {
  return measureFoldCoverage(refsOf(messages), facts, summary);
}

foldCoverage measureFoldCoverage(MessageRefs messages, const toolFactsLookup& facts, std::string_view summary) {
  foldCoverage c = foldFacts(messages, facts);
  const std::string lower = text::ToLower(summary);
  for (const auto& f : c.changedFiles) {
    if (!mentionsPath(lower, f)) c.missingFiles.push_back(f);
  }
  for (const auto& f : c.failures) {
    if (lower.find(text::ToLower(f)) == std::string::npos) c.missingFailures.push_back(f);
  }
  return c;
}

// repairFoldCoverage adds this text to the focus, so its length also counts against the input
// budget of the retry.
std::string coverageRetryInstruction(const foldCoverage& c) {
  std::string out =
      "The previous digest of these messages dropped facts that must survive. Rewrite it, keeping everything it had "
      "right and additionally covering:\n";
  for (const auto& f : c.missingFiles) out += "- the change made to " + f + ": what was changed and why\n";
  for (const auto& f : c.missingFailures) {
    out += "- the failure of `" + f + "`: what failed and how it was resolved, or that it was not\n";
  }
  return out;
}

std::string mechanicalFoldDigest(size_t folded) {
  return fmt::format(
      "{} earlier message(s) were folded here to free context, but the automatic summary was unavailable. Ask the "
      "user if you need details from before this point.",
      folded);
}

// With a window of 128000, a reserve of 16384 and a prompt of 600 the budget is 110760. A window
// of 20000 leaves 2760, which is under 4000 and becomes 0; foldToSummary then sends the messages
// unshaped.
int64_t summaryInputBudgetFor(int64_t window, int64_t reserve, int64_t prompt_tokens) {
  if (window <= 0) return 0;
  int64_t budget = window - reserve - prompt_tokens - 256;
  return budget < 4000 ? 0 : budget;
}

compactionTelemetry compactionTelemetryFromSummary(std::string_view trigger, std::string_view cache,
                                                   int64_t source_tokens, const foldSummaryResult& r) {
  compactionTelemetry t;
  t.trigger = std::string(trigger);
  t.cache = std::string(cache);
  t.mode = r.mode;
  t.src = source_tokens;
  t.fold = r.inputTokens;
  t.spans = std::max<int64_t>(r.attempts, 1);
  t.coverageRequired = static_cast<int64_t>(r.coverage.changedFiles.size() + r.coverage.failures.size());
  t.coverageMissing = static_cast<int64_t>(r.coverage.missingFiles.size() + r.coverage.missingFailures.size());
  t.coverageRepaired = r.coverageRetried;
  // Without usage the token fields keep their defaults; with it, a missing request count is still
  // reported as one request.
  if (r.usage) {
    t.in = r.usage->PromptTokens;
    t.out = r.usage->CompletionTokens;
    t.hit = r.usage->CacheHitTokens;
    t.miss = r.usage->CacheMissTokens;
    t.write = r.usage->CacheWriteTokens;
    t.reqs = std::max<int64_t>(r.usage->RequestCount, 1);
  }
  return t;
}

// ---- Input shaping ----

int64_t SummaryFold::summaryInputTokens(const std::vector<provider::Message>& messages) const {
  return summaryInputTokens(refsOf(messages));
}

// Each call counts the frame of one user message besides the rendered text, so estimates taken
// message by message, as in lowValueOmittedForSummary, include that frame every time. An empty
// list costs 0, without a frame.
int64_t SummaryFold::summaryInputTokens(MessageRefs messages) const {
  if (messages.empty()) return 0;
  // The estimate of one user message of the rendered transcript, measured a
  // message at a time: each piece ends in a line break, so no rune straddles two.
  requestCalibrationShape s;
  measureRequestText(s, "user");
  s.requestChars += 4;
  std::string piece;
  for (const provider::Message* m : messages) {
    piece.clear();
    appendRendered(piece, *m);
    measureRequestText(s, piece);
    s.compactChars += static_cast<int64_t>(piece.size());
  }
  auto cal = window_.outputState().calibration();
  return estimatedShapeTokens(s, cal.get());
}

// The focus is part of the prompt estimate, so a longer one, as on a coverage retry, leaves less
// room for messages.
int64_t SummaryFold::summaryInputBudget(std::string_view focus) const {
  const int64_t w = window_.effectiveContextWindow();
  if (w <= 0) return 0;
  const int64_t reserve = provider::SharesContextWindow(prov_.get()) && window_.configuredOutputBudget() > 0
                              ? kSharedWindowAnswerReserve
                              : kSummaryAnswerReserve;
  provider::Message sys;
  sys.Role = "system";
  sys.Content = std::string(kSummarizerSystemPrompt);
  return summaryInputBudgetFor(w, reserve, window_.estimatedPromptTokens({sys, userText(std::string(focus))}));
}

namespace {

// The messages referred to, copied: a shaping step that changes one takes them all.
std::vector<provider::Message> copiedMessages(MessageRefs messages) {
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const provider::Message* m : messages) out.push_back(*m);
  return out;
}

}  // namespace

std::vector<provider::Message> SummaryFold::shortenFoldForSummary(
    const std::vector<provider::Message>& messages) const {
  auto changed = shortenedFoldForSummary(refsOf(messages));
  return changed ? std::move(*changed) : messages;
}

// Shortens long tool results in a copy and returns nothing when no message changes, so the caller
// can go on with its references. Error results stay whole if the keep policy includes kKeepErrors.
std::optional<std::vector<provider::Message>> SummaryFold::shortenedFoldForSummary(MessageRefs messages) const {
  std::optional<std::vector<provider::Message>> copy;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = *messages[i];
    if (m.Role != "tool" || m.LocalOnly) continue;
    if ((keepPolicy_ & kKeepErrors) && isErrorMessage(m)) continue;
    // The raw text, where there is one, is what gets measured and snipped, by way of a probe; the
    // messages of the region stay untouched.
    const std::string& text = m.RawContent.empty() ? m.Content : m.RawContent.str();
    if (text.size() < kSnipFoldResultBytes) continue;
    provider::Message probe = m;
    probe.Content = text;
    const tool::SnipHint h = snipStrategyFor(host_.Tools().get(), m.Name);
    std::string snipped = snipToolResult("the canonical transcript", h.Head, h.Tail, h.HeadChars, h.TailChars, probe);
    if (snipped == m.Content) continue;
    // The whole list is copied at the first change, and later changes go into the same copy. The
    // index i fits both lists because neither changes length.
    if (!copy) copy = copiedMessages(messages);
    (*copy)[i].Content = std::move(snipped);
    (*copy)[i].RawContent.clear();
  }
  return copy;
}

std::vector<provider::Message> SummaryFold::compressFoldArgsForSummary(
    const std::vector<provider::Message>& messages) const {
  auto changed = compressedFoldArgsForSummary(refsOf(messages));
  return changed ? std::move(*changed) : messages;
}

// Replaces arguments of 512 bytes or more in a copy. The id and name of the call stay, so its
// result can still be matched to it.
std::optional<std::vector<provider::Message>> SummaryFold::compressedFoldArgsForSummary(MessageRefs messages) const {
  std::optional<std::vector<provider::Message>> copy;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]->Role != "assistant") continue;
    for (size_t k = 0; k < messages[i]->ToolCalls.size(); ++k) {
      const auto& args = messages[i]->ToolCalls[k].Arguments;
      if (args.size() < kCompressFoldArgsBytes) continue;
      if (!copy) copy = copiedMessages(messages);
      (*copy)[i].ToolCalls[k].Arguments = summarizeToolArgs(args);
    }
  }
  return copy;
}

std::vector<provider::Message> SummaryFold::omitLowValueForSummary(const std::vector<provider::Message>& messages,
                                                                   int64_t budget) const {
  auto changed = lowValueOmittedForSummary(refsOf(messages), budget);
  return changed ? std::move(*changed) : messages;
}

// Keeps messages from both ends and puts a marker between them. Returns nothing if the input
// already fits, if less than 2000 tokens remain beside the marker, or if it would keep none or all
// of the messages.
std::optional<std::vector<provider::Message>> SummaryFold::lowValueOmittedForSummary(MessageRefs messages,
                                                                                     int64_t budget) const {
  if (summaryInputTokens(messages) <= budget) return std::nullopt;
  const int64_t room = budget - summaryInputTokens({userText(omissionMarker(0))});
  if (room < 2000) return std::nullopt;
  std::vector<provider::Message> head;
  std::vector<provider::Message> tail;  // newest last
  size_t lo = 0;
  size_t hi = messages.size();
  size_t head_picks = 0;
  size_t tail_picks = 0;
  int64_t total = 0;
  while (lo < hi) {
    // Takes about two messages from the front for each one from the back: with six messages the
    // order is 0, 5, 1, 2, 4, 3. A pick counts even if the message is then left out, so sizes do
    // not shift the pattern.
    const bool from_tail = 2 * tail_picks < head_picks;
    const provider::Message* picked = from_tail ? messages[hi - 1] : messages[lo];
    const provider::Message& m = *picked;
    if (from_tail) {
      --hi;
      ++tail_picks;
    } else {
      ++lo;
      ++head_picks;
    }
    const int64_t cost = summaryInputTokens(MessageRefs(&picked, 1));
    // A message that does not fit is left out and the walk goes on to others, but an earlier
    // summary or an error that does not fit ends the walk, and everything not yet visited is left
    // out too.
    if (total + cost > room) {
      if (isCompactionSummary(m) || isErrorMessage(m)) break;
      continue;
    }
    total += cost;
    if (from_tail) {
      // Picks from the back arrive newest first, so each goes in front to keep the tail in time
      // order.
      tail.insert(tail.begin(), m);
    } else {
      head.push_back(m);
    }
  }
  const size_t taken = head.size() + tail.size();
  if (taken == 0 || taken == messages.size()) return std::nullopt;
  std::vector<provider::Message> out = std::move(head);
  out.push_back(userText(omissionMarker(messages.size() - taken)));
  std::move(tail.begin(), tail.end(), std::back_inserter(out));
  return out;
}

// ---- Summarising ----

Error SummaryFold::singleCallSummary(const Context& ctx, MessageRefs messages, std::string_view focus,
                                     foldSummaryResult& result) {
  // Usage is copied even when the call failed, so telemetry can still report what it used.
  summaryResult r = summarizeRefs(ctx, messages, focus);
  result.mode = "summarized";
  result.usage = r.usage;
  result.summary = std::move(r.summary);
  return r.err;
}

std::pair<foldSummaryResult, Error> SummaryFold::foldToSummary(const Context& ctx,
                                                               const std::vector<provider::Message>& messages,
                                                               std::string_view focus) {
  return foldToSummary(ctx, refsOf(messages), focus);
}

// Shapes the input only as far as needed: long results first, then long arguments, then whole
// messages, stopping once the estimate fits. Each step works on the output of the one before.
std::pair<foldSummaryResult, Error> SummaryFold::foldToSummary(const Context& ctx, MessageRefs messages,
                                                               std::string_view focus) {
  foldSummaryResult result;
  result.inputTokens = summaryInputTokens(messages);
  const int64_t budget = summaryInputBudget(focus);
  if (budget == 0) {
    Error err = singleCallSummary(ctx, messages, focus, result);
    return {std::move(result), err};
  }
  // Copied only by a step that changes something.
  MessageRefs shaped = messages;
  std::vector<provider::Message> owned;
  std::vector<const provider::Message*> owned_refs;
  for (int step = 0; result.inputTokens > budget && step < 3; ++step) {
    std::optional<std::vector<provider::Message>> next;
    if (step == 0) next = shortenedFoldForSummary(shaped);
    if (step == 1) next = compressedFoldArgsForSummary(shaped);
    if (step == 2) next = lowValueOmittedForSummary(shaped, budget);
    if (next) {
      // next is a full copy, so the old owned list can be replaced. owned_refs and shaped may have
      // pointed into that list and must be rebuilt before they are read again.
      owned = std::move(*next);
      owned_refs = refsOf(owned);
      shaped = owned_refs;
    }
    result.inputTokens = summaryInputTokens(shaped);
  }
  // No request is sent in this case; the result still carries the estimate for telemetry.
  if (result.inputTokens > budget) {
    return {std::move(result), Errorf("summary input still exceeds single-request budget after shortening ({} > {})",
                                      result.inputTokens, budget)};
  }
  Error err = singleCallSummary(ctx, shaped, focus, result);
  return {std::move(result), err};
}

// Measures against the messages as given, not their shortened form, so facts lost in shaping still
// count. A missing file triggers one retry; missing failures alone do not, though the retry text
// names them. With must_fit set there is neither a retry nor a rejection.
std::pair<foldSummaryResult, Error> SummaryFold::repairFoldCoverage(const Context& ctx, bool must_fit,
                                                                    MessageRefs messages, std::string_view focus,
                                                                    foldSummaryResult result) {
  auto facts = [this](std::string_view name) { return host_.toolFactsFor(name); };
  result.coverage = measureFoldCoverage(messages, facts, result.summary);
  if (must_fit || !result.coverage.LostAChange()) return {std::move(result), Error()};
  std::string retry_focus(text::TrimSpace(std::string(focus) + "\n" + coverageRetryInstruction(result.coverage)));
  auto [retry, err] = foldToSummary(ctx, messages, retry_focus);
  if (!err) {
    retry.coverage = measureFoldCoverage(messages, facts, retry.summary);
    // The retry wins only if it misses fewer files. If the first summary misses two of three, a
    // retry that misses one replaces it and one that misses two is dropped; a retry that fails
    // also leaves the first in place.
    if (retry.coverage.missingFiles.size() < result.coverage.missingFiles.size()) {
      retry.attempts += result.attempts;
      retry.coverageRetried = true;
      result = std::move(retry);
    }
  }
  // A summary that misses some of the changes passes; one that mentions none of them is rejected.
  if (result.coverage.LostEveryChange()) {
    return {std::move(result), rejectCheckpoint(fmt::format("the digest carried none of the fold's changes ({})",
                                                            result.coverage.Reason()))};
  }
  return {std::move(result), Error()};
}

std::pair<foldSummaryResult, Error> SummaryFold::degradeFoldSummary(bool must_fit,
                                                                    const std::vector<provider::Message>& messages,
                                                                    const Error& err, foldSummaryResult result) {
  return degradeFoldSummary(must_fit, messages.size(), err, std::move(result));
}

// Given must_fit and an error other than cancellation, warns through the host, puts in the
// mechanical digest and returns no error, so the caller goes on as with a generated summary. The
// mode "degraded" tells the two apart.
std::pair<foldSummaryResult, Error> SummaryFold::degradeFoldSummary(bool must_fit, size_t folded, const Error& err,
                                                                    foldSummaryResult result) {
  // A stopped turn folds nothing; a summariser that ran out of time still degrades.
  if (!must_fit || Is(err, kCanceled)) return {std::move(result), err};
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = "Context was compacted without a generated summary.";
  e.Detail = fmt::format("compaction summary unavailable ({}); folded mechanically", err.Message());
  host_.emitEvent(std::move(e));
  result.summary = mechanicalFoldDigest(folded);
  result.mode = "degraded";
  return {std::move(result), Error()};
}

std::tuple<foldSummaryResult, compactionTelemetry, Error> SummaryFold::foldOrDegrade(
    const Context& ctx, std::string_view trigger, bool must_fit, MessageRefs messages, std::string_view focus,
    int64_t source_tokens) {
  auto [result, err] = foldToSummary(ctx, messages, focus);
  const std::string cache = projection_.CacheState();
  if (err) {
    const std::string why = err.Message();
    // Built before result is moved away, so there is telemetry even if the error stands. If the
    // digest took over, it is rebuilt from that, and errType names the first failure either way.
    compactionTelemetry t = compactionTelemetryFromSummary(trigger, cache, source_tokens, result);
    auto [degraded, derr] = degradeFoldSummary(must_fit, messages.size(), err, std::move(result));
    if (!derr) t = compactionTelemetryFromSummary(trigger, cache, source_tokens, degraded);
    t.errType = why;
    return {std::move(degraded), std::move(t), derr};
  }
  auto [repaired, rerr] = repairFoldCoverage(ctx, must_fit, messages, focus, std::move(result));
  compactionTelemetry t = compactionTelemetryFromSummary(trigger, cache, source_tokens, repaired);
  return {std::move(repaired), std::move(t), rerr};
}

// ---- Commit ----

std::pair<CompactionState, ContextMaintenanceReceipt> SummaryFold::summaryProjectionState(
    const summaryCommit& c) const {
  // Read once so that the receipt, the projection and the state carry the same time.
  const Time now = DefaultClock().Now();
  const uint64_t version = c.projectionVersion + 1;
  const int64_t covered = static_cast<int64_t>(c.snapshot.size());
  const std::string prefix = coveredPrefixHash(c.snapshot, covered);
  const std::string summary_hash = summaryContentHash(c.summary);
  ContextMaintenanceReceipt r;
  r.OperationID = fmt::format("summary-{}-{}", version, c.outputHash);
  r.Status = "applied";
  r.Action = "summary";
  r.Trigger = c.trigger;
  r.SourceProjection = c.projectionVersion;
  r.ProjectionVersion = version;
  r.CoveredCount = covered;
  r.CoveredPrefixHash = prefix;
  r.InputHash = c.inputHash;
  r.OutputHash = c.outputHash;
  r.InputTokens = c.sourceTokens;
  r.ResultTokens = c.resultTokens;
  // Going from 50000 to 12000 tokens saves 38000; a result larger than its source reports 0, not a
  // negative number.
  r.SavedTokens = std::max<int64_t>(0, c.sourceTokens - c.resultTokens);
  r.SummaryHash = summary_hash;
  r.CacheBreak = true;
  r.CreatedAt = now;

  CompactionState s;
  s.SchemaVersion = kContextSchemaVersion;
  s.TranscriptVersion = c.transcriptVersion;
  s.Projection.Messages = c.projection;
  s.Projection.TranscriptVersion = c.transcriptVersion;
  s.Projection.ProjectionVersion = version;
  s.Projection.CoveredCount = covered;
  s.Projection.CoveredPrefixHash = prefix;
  s.Projection.SummaryHash = summary_hash;
  s.Projection.SourceTokens = c.sourceTokens;
  s.Projection.ProjectionTokens = c.resultTokens;
  s.Projection.ViewInputHash = c.inputHash;
  s.Projection.ViewOutputHash = c.outputHash;
  s.Projection.CreatedAt = now;
  s.PromptCacheKey = projection_.currentPromptCacheKey();
  s.Generation = c.generation + 1;
  // Copied, because the return moves r out as the second value.
  s.LastReceipt = r;
  s.UpdatedAt = now;
  return {std::move(s), std::move(r)};
}

// Commits first and announces afterwards, so a refused commit returns its error without a
// maintenance event.
Error SummaryFold::commitSummaryProjection(const summaryCommit& c) {
  auto [next, receipt] = summaryProjectionState(c);
  if (Error err = projection_.commitFold(c, std::move(next))) return err;
  projection_.emitContextMaintenance(receipt);
  return Error();
}

}  // namespace qm::agent
