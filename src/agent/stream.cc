// One model response: the frozen request streamed as up to six attempts,
// live events out of the chunks, usage of every attempt, and the
// interruption record of a response that did not stand.
#include <fmt/format.h>

#include <random>

#include "agent/agent.h"
#include "agent/context/transient_blocks.h"
#include "extension/runtime.h"
#include "provider/errors.h"
#include "provider/send.h"
#include "text/strings.h"

namespace qm::agent {

const Error errClientReasoningLimit = Error::Sentinel("reasoning output exceeded client byte limit");

// Holds events back while a response streams: all of them, or only tool
// dispatches until visible reasoning has passed.
class deferredStreamSink : public event::Sink {
 public:
  deferredStreamSink(event::Sink& inner, bool defer_all, bool waiting_for_reasoning)
      : inner_(inner), deferAll_(defer_all), waitingForReasoning_(waiting_for_reasoning) {}

  // While waiting for reasoning, only tool dispatches are held; everything else overtakes them. A
  // dispatch, a text and then visible reasoning reach the inner sink as text, reasoning, dispatch.
  // Blank reasoning passes through without releasing anything.
  void Emit(event::Event e) override {
    if (deferAll_) {
      events_.push_back(std::move(e));
      return;
    }
    if (waitingForReasoning_) {
      if (e.Kind == event::Kind::kReasoning && !text::TrimSpace(e.Text).empty()) {
        sawReasoning_ = true;
        inner_.Emit(std::move(e));
        Flush();
        return;
      }
      if (e.Kind == event::Kind::kToolDispatch && !sawReasoning_) {
        events_.push_back(std::move(e));
        return;
      }
    }
    inner_.Emit(std::move(e));
  }
  // Replays held events in arrival order. With deferAll_ set, later events are still held after a
  // flush.
  void Flush() {
    for (auto& e : events_) inner_.Emit(std::move(e));
    events_.clear();
  }
  // Drops only what is still held; events already passed to the inner sink cannot be taken back.
  void Discard() { events_.clear(); }

 private:
  event::Sink& inner_;
  bool deferAll_;
  bool waitingForReasoning_;
  bool sawReasoning_ = false;
  std::vector<event::Event> events_;
};

namespace {

// The retries of an answer that broke off: every attempt after the first.
constexpr int kStreamRetryMax = kMaxStreamAttempts - 1;
// Least time between two forwarded progress events within one stream, whichever tool calls they
// belong to.
constexpr Duration kProgressSpacing = 250ms;

std::string newStreamAttemptID(int n) {
  return fmt::format("sa-{}-{}", n, DefaultClock().Now().time_since_epoch().count());
}

// Keeps one entry per call ID, with the newest version replacing the older one in its original
// position. A call without an ID cannot be matched, so each such chunk adds an entry.
void mergePartial(std::vector<provider::ToolCall>& partial, const provider::ToolCall& call) {
  if (!call.ID.empty()) {
    for (auto& p : partial) {
      if (p.ID == call.ID) {
        p = call;
        return;
      }
    }
  }
  partial.push_back(call);
}

OptUsage withRequestCount(const Context& ctx, const OptUsage& u) {
  return provider::UsageWithRequestAttemptCount(ctx, u ? &*u : nullptr);
}

}  // namespace

// Doubles from 500 ms and stops growing at the fifth attempt: 1 gives 500 ms, 2 gives 1 s, 3 gives
// 2 s, 4 gives 4 s, and 5 or more gives 8 s. Values below 1 count as 1.
Duration streamRetryBackoff(int attempt) {
  int e = std::min(std::max(attempt - 1, 0), 4);
  return 500ms * (1 << e);
}

// Yields 0 to 249 ms. The generator is per thread, so concurrent callers need no lock around it;
// the function itself is returned by reference and can be replaced, which is not synchronised.
std::function<int64_t()>& streamRetryJitterMillis() {
  static std::function<int64_t()> jitter = [] {
    thread_local std::mt19937_64 rng(std::random_device{}());
    return static_cast<int64_t>(rng() % 250);
  };
  return jitter;
}

// For attempt 3 the wait is 2000 to 2249 ms. A false result makes the retry loop stop instead of
// trying again.
bool defaultStreamRetrySleep(const Context& ctx, int attempt) {
  return Sleep(ctx, streamRetryBackoff(attempt) + std::chrono::milliseconds(streamRetryJitterMillis()()));
}

BackoffSleeper& sleepStreamRetryBackoff() {
  static BackoffSleeper sleeper = defaultStreamRetrySleep;
  return sleeper;
}

// Holds only if the provider requires reasoning with tool calls, the finish reason is exactly
// "stop" and the reasoning is not blank. Missing usage gives false.
bool reasoningOnlyFinishHonoured(const provider::Provider* p, const OptUsage& usage, std::string_view reasoning) {
  return provider::RequiresToolCallReasoning(p) && usage && usage->FinishReason == "stop" &&
         !text::TrimSpace(reasoning).empty();
}

std::string emptyFinalNoticeDetail(std::string_view provider_name, const OptUsage& usage, int64_t reasoning_len) {
  std::string finish = usage && !usage->FinishReason.empty() ? usage->FinishReason : "unknown";
  return fmt::format(
      "empty final answer blocked: {} returned no visible answer text (finish={}, reasoning={} chars); retrying",
      provider_name, finish, reasoning_len);
}

// A name that does not resolve to a tool, or that has several candidates, counts as not read-only,
// so an uncertain call is never shown as harmless.
bool Agent::toolReadOnly(std::string_view name) const {
  if (!tools_) return false;
  auto r = tools_->ResolveCall(name);
  return r.Tool && r.Candidates.empty() && r.Tool->ReadOnly();
}

void Agent::emitStreamAttempt(std::string_view id, std::string_view action, int attempt, std::string_view reason,
                              const Error& err) {
  event::Event e;
  e.Kind = event::Kind::kStreamAttempt;
  e.StreamAttempt.ID = std::string(id);
  e.StreamAttempt.Action = std::string(action);
  e.StreamAttempt.Attempt = attempt;
  e.StreamAttempt.Max = kMaxStreamAttempts;
  // An explicit reason wins; the error is turned into words only when no reason was given. With
  // neither, the reason stays empty, as for "begin" and "commit".
  e.StreamAttempt.Reason = !reason.empty() || !err ? std::string(reason) : provider::StreamInterruptReason(err);
  emitEvent(std::move(e));
}

// Runs a single attempt and returns whatever it gathered, even on failure, so that the caller can
// record the partial answer and count its cost. Retries of a broken stream belong to
// streamWithSamplingRecovery; the retry notices set up here concern the request itself, before a
// stream exists.
samplingResult Agent::streamWithFrozen(const Context& ctx, int step, event::Sink& sink, const frozenRequest& frozen,
                                       const std::string& attempt_id) {
  samplingResult r;
  Context notified = provider::WithRetryNotify(ctx, [&sink](const provider::RetryInfo& info) {
    event::Event e;
    e.Kind = event::Kind::kRetrying;
    e.RetryAttempt = info.Attempt;
    e.RetryMax = info.Max;
    e.RetryScope = "headers";
    e.Text = provider::RetryNotice(info);
    sink.Emit(std::move(e));
  });
  // actx covers this attempt alone, so cancelling it leaves ctx usable for the next one. The
  // guards run in reverse order of declaration: the host stream is untracked first, and then the
  // context is cancelled on every way out, early returns included.
  auto [actx, cancel] = WithCancel(notified);
  struct canceller {
    CancelFunc& c;
    ~canceller() { c(); }
  } cancel_on_exit{cancel};
  // Cancelled when the generation published now has drained past its limit.
  struct untracker {
    std::function<void()> fn;
    ~untracker() { fn(); }
  } untrack_on_exit{extension::TrackPublishedHostStream(actx, cancel)};

  // Frozen when prepared, and left alone until this attempt returns.
  const provider::Request& req = frozen.request;
  auto stream = prov_->Stream(actx, req);
  if (!stream) {
    r.err = stream.error();
    r.usage = withRequestCount(actx, std::nullopt);
    return r;
  }
  // With a post-call hook, raw reasoning is not sent live, because the hook may rewrite it;
  // finalReasoning then emits the hook's version once.
  const bool hook = Hooks() && Hooks()->HasPostLLMCall();
  std::string text;
  std::string reasoning;
  OptUsage reported;
  std::optional<Time> last_progress;

  // The reasoning to show and the reasoning to store.
  auto finalReasoning = [&]() -> std::pair<std::string, std::string> {
    // Shown and stored reasoning differ only if the hook changed the text. The raw text is stored
    // when it must be sent back to the provider: it came with a signature, ID or status, or the
    // provider demands a round trip, in general or for tool calls. Otherwise the hook's version is
    // stored too. This calls the hook and may emit an event, so it must run once per attempt.
    std::string shown = reasoning;
    if (hook && !reasoning.empty()) {
      shown = Hooks()->PostLLMCall(ctx, reasoning, step);
      if (!shown.empty()) {
        event::Event e;
        e.Kind = event::Kind::kReasoning;
        e.Text = shown;
        sink.Emit(std::move(e));
      }
    }
    bool replay = !r.reasoningSignature.empty() || !r.reasoningID.empty() || !r.reasoningStatus.empty() ||
                  provider::RequiresReasoningRoundTrip(prov_.get()) ||
                  (!r.toolCalls.empty() && provider::RequiresToolCallReasoning(prov_.get()));
    return {shown, replay ? reasoning : shown};
  };
  auto keepGathered = [&] {
    auto [shown, stored] = finalReasoning();
    r.text = text;
    r.reasoning = stored;
  };
  // Shared exit for a cancelled wait and a broken stream. Usage may not have arrived by then, so
  // it is estimated from the bytes gathered so far; the interrupted flag is what tells the two
  // cases apart.
  auto endedByContext = [&](Error err, bool interrupted) {
    keepGathered();
    r.interrupted = interrupted;
    r.usage = withRequestCount(actx, bestEffortStreamUsage(reported, static_cast<int64_t>(text.size()),
                                                           static_cast<int64_t>(reasoning.size()), "interrupted"));
    r.err = std::move(err);
    return r;
  };

  while (true) {
    auto rec = (*stream)->Receive(actx);
    // A closed channel means a complete answer only while ctx is live. If ctx is done, the close
    // may merely be the effect of the cancellation, and the text gathered must not pass for a
    // finished answer.
    if (rec.status == ChanStatus::kClosed && !ctx.Done()) break;
    if (rec.status != ChanStatus::kOk) {
      Error err = ctx.Err();
      // Reached when the wait ended although ctx itself has no error, as when actx alone was
      // cancelled.
      if (!err) err = kCanceled;
      return endedByContext(err, false);
    }
    provider::Chunk& c = *rec.value;
    switch (c.Type) {
      case provider::ChunkText: {
        text += c.Text;
        event::Event e;
        e.Kind = event::Kind::kText;
        e.Text = c.Text;
        sink.Emit(std::move(e));
        break;
      }
      case provider::ChunkReasoning: {
        reasoning += c.Text;
        // Later non-empty values replace earlier ones, while empty fields leave what is known
        // untouched, so a signature arriving on a chunk without text is still kept.
        if (!c.Signature.empty()) r.reasoningSignature = c.Signature;
        if (!c.ReasoningID.empty()) r.reasoningID = c.ReasoningID;
        if (!c.ReasoningStatus.empty()) r.reasoningStatus = c.ReasoningStatus;
        if (!c.Text.empty() && !hook) {
          event::Event e;
          e.Kind = event::Kind::kReasoning;
          e.Text = c.Text;
          sink.Emit(std::move(e));
        }
        // Checked after the chunk is appended and shown, so the total may pass the limit by part
        // of one chunk. A limit of zero or less switches the check off. Returning here cancels the
        // request through the guard above.
        if (reasoningByteLimit_ > 0 && static_cast<int64_t>(reasoning.size()) > reasoningByteLimit_) {
          keepGathered();
          r.usage = withRequestCount(
              actx, bestEffortStreamUsage(reported, static_cast<int64_t>(text.size()),
                                          static_cast<int64_t>(reasoning.size()), "client_reasoning_limit"));
          context_.Window().storeLatestRequestUsage(r.usage);
          r.err = errClientReasoningLimit;
          return r;
        }
        break;
      }
      case provider::ChunkToolCallStart:
      case provider::ChunkToolCallProgress: {
        r.sawToolActivity = true;
        bool progress = c.Type == provider::ChunkToolCallProgress;
        // Recorded ahead of the spacing check, so the largest argument size stays right even when
        // the progress event is skipped.
        if (progress) r.maxArgChars = std::max(r.maxArgChars, c.ArgChars);
        if (!c.ToolCall) break;
        if (progress) {
          Time now = DefaultClock().Now();
          // Progress at 0, 100 and 260 ms forwards the first and the last. Skipped chunks do not
          // move last_progress; otherwise a steady fast stream would never show progress again.
          // Start chunks bypass this check.
          if (last_progress && now - *last_progress < kProgressSpacing) break;
          last_progress = now;
        }
        mergePartial(r.partialToolCalls, *c.ToolCall);
        event::Event e;
        e.Kind = event::Kind::kToolDispatch;
        e.Tool.ID = c.ToolCall->ID;
        e.Tool.Name = c.ToolCall->Name;
        e.Tool.ReadOnly = toolReadOnly(c.ToolCall->Name);
        e.Tool.Partial = true;
        e.Tool.AttemptID = attempt_id;
        if (progress) e.Tool.ArgChars = c.ArgChars;
        sink.Emit(std::move(e));
        break;
      }
      case provider::ChunkToolCall:
        r.sawToolActivity = true;
        if (c.ToolCall) {
          // A finished call goes into both lists: toolCalls holds complete calls alone, while
          // partialToolCalls also remembers those whose arguments never completed.
          r.toolCalls.push_back(*c.ToolCall);
          mergePartial(r.partialToolCalls, *c.ToolCall);
          r.maxArgChars = std::max(r.maxArgChars, static_cast<int64_t>(c.ToolCall->Arguments.size()));
        }
        break;
      case provider::ChunkUsage:
        if (c.Usage) {
          // Later figures replace earlier ones in reported, while the cache counters add up across
          // attempts and steps.
          reported = c.Usage;
          context_.Window().storeLatestRequestUsage(reported);
          cacheHit_.fetch_add(c.Usage->CacheHitTokens);
          cacheMiss_.fetch_add(c.Usage->CacheMissTokens);
        }
        break;
      case provider::ChunkError: {
        if (provider::IsStreamInterrupted(c.Err)) return endedByContext(c.Err, true);
        keepGathered();
        r.err = c.Err;
        // A cancelled or timed-out stream gets estimated usage, as an interrupted one does; for
        // other errors only what the provider reported is used.
        if (Is(c.Err, kCanceled) || Is(c.Err, kDeadlineExceeded)) {
          r.usage =
              withRequestCount(actx, bestEffortStreamUsage(reported, static_cast<int64_t>(text.size()),
                                                           static_cast<int64_t>(reasoning.size()), "interrupted"));
        } else {
          r.usage = withRequestCount(actx, reported);
        }
        return r;
      }
      case provider::ChunkResponsesItem:
        if (!c.ResponsesItem.empty()) r.responsesItems.push_back(c.ResponsesItem);
        break;
      case provider::ChunkServerToolResult: exec_.absorbProviderRunCall(text, sink, attempt_id, c); break;
      default: break;
    }
  }

  // The stream ran to its end: extensions may rewrite the answer or refuse
  // it. A refused answer is dropped, but what it cost stays counted.
  const OptUsage streamed = reported;
  if (Error err = interceptProviderResponse(ctx, text, reasoning, r.reasoningSignature, r.toolCalls, reported)) {
    r.err = std::move(err);
    r.usage = withRequestCount(actx, streamed);
    return r;
  }
  auto [shown, stored] = finalReasoning();
  r.text = text;
  r.reasoning = stored;
  // The final message is kept in r.shown rather than sent to the sink, so an attempt that is later
  // replaced has not already announced its answer. Nothing is built when both text and shown
  // reasoning are empty.
  if (!r.text.empty() || !shown.empty()) {
    event::Event e;
    e.Kind = event::Kind::kMessage;
    e.Text = DisplayAssistantText(r.text);
    e.Reasoning = shown;
    r.shown = std::move(e);
  }
  r.usage = withRequestCount(actx, reported);
  return r;
}

// Wraps one stream with the accounting for it. The counter in ctx runs across attempts, so the
// requests made here are the difference: a count going from 2 to 5 means 3 tries.
samplingResult Agent::oneAttempt(const Context& ctx, int step, event::Sink& sink, const frozenRequest& frozen,
                                 const std::string& attempt_id) {
  int64_t before = provider::RequestAttemptCount(ctx);
  samplingResult r = streamWithFrozen(ctx, step, sink, frozen, attempt_id);
  r.attemptID = attempt_id;
  int64_t tries = std::max<int64_t>(0, provider::RequestAttemptCount(ctx) - before);
  attemptFacts f;
  f.failed = static_cast<bool>(r.err);
  f.interrupted = r.interrupted;
  f.stream_interrupted_error = provider::IsStreamInterrupted(r.err);
  f.text_bytes = static_cast<int64_t>(r.text.size());
  f.reasoning_bytes = static_cast<int64_t>(r.reasoning.size());
  f.max_arg_chars = r.maxArgChars;
  f.tool_activity = r.sawToolActivity;
  for (const auto& c : r.partialToolCalls) f.call_arg_bytes.push_back(static_cast<int64_t>(c.Arguments.size()));
  for (const auto& c : r.toolCalls) f.call_arg_bytes.push_back(static_cast<int64_t>(c.Arguments.size()));
  r.usage = estimateFailedAttemptUsage(r.usage, tries, frozen.request, f);
  // When requests were made, the count for this attempt alone replaces any running total in
  // RequestCount, so that merging attempts does not add the same requests twice. Usage is created
  // if there was none, since a failed request still counts.
  if (tries > 0) {
    if (!r.usage) r.usage = provider::Usage{};
    r.usage->RequestCount = tries;
  }
  return r;
}

void Agent::recordProtocolRecovery(std::string_view kind) {
  event::RecordProtocolRecovery(services_.sink().get(), {std::string(kind)});
}

// A response that streamed to its end, weighed by the missing-reasoning
// watch: a newly claimed incident without visible text is asked once more.
samplingResult Agent::acceptSamplingResult(const Context& ctx, int step, const frozenRequest& frozen,
                                           const std::string& id, int n, deferredStreamSink& deferred, samplingResult r,
                                           OptUsage& merged) {
  // Code 1 is only recorded. Codes 2 and 3 mean that reasoning was found missing, and of these
  // only 3 without visible text earns a second request; text the user has already seen is not
  // replaced.
  const int code = observeMissingToolCallReasoning(r.toolCalls, r.reasoning, r.usage ? r.usage->ReasoningTokens : 0);
  if (code == 1) recordProtocolRecovery("missing_reasoning_model_silent");
  if (code == 2 || code == 3) {
    recordProtocolRecovery("missing_reasoning_detected");
    if (code == 3 && text::TrimSpace(r.text).empty()) {
      recordProtocolRecovery("missing_reasoning_retry_attempted");
      const event::SinkPtr outer = services_.sink();
      // Holds back every event of the second request until it is known which of the two answers
      // stands, so that the user never sees both.
      deferredStreamSink again(*outer, true, false);
      samplingResult rr = oneAttempt(ctx, step, again, frozen, id);
      // Merged before the outcome is examined, because the extra request costs tokens whether or
      // not its answer is used.
      merged = mergeSamplingUsage(merged, rr.usage);
      if (rr.err) {
        again.Discard();
        // Once the turn is cancelled, neither answer is kept: held events are dropped, and the
        // result carries just the error, the ID and the merged usage.
        if (ctx.Done()) {
          deferred.Discard();
          emitStreamAttempt(id, "discard", n, provider::StreamInterruptReason(rr.err), rr.err);
          samplingResult out;
          out.usage = finalizeSamplingUsage(merged, rr.usage);
          out.attemptID = id;
          out.err = rr.err;
          return out;
        }
        // The second request failed but the turn goes on, so the first answer stands. Its held
        // events are released, and its own usage is stored again as the latest, because the second
        // request may have stored its figures meanwhile.
        deferred.Flush();
        context_.Window().storeLatestRequestUsage(r.usage);
        r.usage = finalizeSamplingUsage(merged, r.usage);
        recordProtocolRecovery("missing_reasoning_fallback_used");
      } else {
        deferred.Discard();
        again.Flush();
        context_.Window().storeLatestRequestUsage(rr.usage);
        // Classified before the next line replaces the usage of this answer with the merged figure
        // for all requests.
        const int again_code = classifyTurnReasoning(rr);
        rr.usage = finalizeSamplingUsage(merged, rr.usage);
        if (again_code == 2 || again_code == 3) {
          recordProtocolRecovery("missing_reasoning_detected");
          recordProtocolRecovery("missing_reasoning_fallback_used");
        } else {
          recordProtocolRecovery(rr.toolCalls.empty() ? "missing_reasoning_retry_replaced_response"
                                                      : "missing_reasoning_retry_recovered");
        }
        r = std::move(rr);
      }
      emitStreamAttempt(id, "commit", n, "", Error());
      return r;
    }
    // Reached with code 2, or with code 3 when there is visible text: the incident is noted, but
    // the answer is accepted as it is.
    recordProtocolRecovery("missing_reasoning_retry_suppressed");
    recordProtocolRecovery("missing_reasoning_fallback_used");
  }
  deferred.Flush();
  emitStreamAttempt(id, "commit", n, "", Error());
  r.usage = finalizeSamplingUsage(merged, r.usage);
  return r;
}

// Drives the attempts of one step. Each opens with a "begin" event. Success goes to
// acceptSamplingResult, a broken stream waits and tries again, a context overflow that could be
// recovered tries again at once, and anything else ends the step with its error. Usage is merged
// before branching, so discarded attempts stay counted.
samplingResult Agent::streamWithSamplingRecovery(const Context& parent, int step) {
  auto prepared = prepareSamplingRequest(parent);
  if (!prepared) {
    samplingResult r;
    r.err = prepared.error();
    return r;
  }
  frozenRequest frozen{std::move(*prepared), false};
  // One counter serves all attempts; oneAttempt depends on this to work out its own share.
  Context ctx = provider::WithRequestAttemptCounter(parent);
  OptUsage merged;
  const bool warn = provider::WarnOnMissingToolCallReasoning(prov_.get());
  const Time began = DefaultClock().Now();
  for (int n = 1;; ++n) {
    std::string id = newStreamAttemptID(n);
    emitStreamAttempt(id, "begin", n, "", Error());
    const event::SinkPtr outer = services_.sink();
    // Text streams live, so discarding an attempt removes only held tool dispatches; the "discard"
    // event with the attempt ID marks the rest as void.
    deferredStreamSink deferred(*outer, false, warn);
    samplingResult r = oneAttempt(ctx, step, deferred, frozen, id);
    merged = mergeSamplingUsage(merged, r.usage);
    context_.Window().storeLatestRequestUsage(r.usage);
    if (!r.err) return acceptSamplingResult(ctx, step, frozen, id, n, deferred, std::move(r), merged);
    // The last attempt fails this test even when its stream broke off, and falls through to the
    // final error below.
    if (provider::IsStreamInterrupted(r.err) && n < kMaxStreamAttempts) {
      deferred.Discard();
      emitStreamAttempt(id, "discard", n, provider::StreamInterruptReason(r.err), r.err);
      event::Event e;
      e.Kind = event::Kind::kRetrying;
      e.RetryAttempt = n;
      // Counts retries, not attempts: with six attempts allowed, the first break reads as retry 1
      // of 5. The delay named in the text leaves out the jitter.
      e.RetryMax = kStreamRetryMax;
      e.RetryScope = std::string(event::kRetryScopeStream);
      // Named a retry, as the request's own retries are: this is attempt
      // n + 1 of kMaxStreamAttempts in the stream_attempt events.
      e.Text = fmt::format("the answer broke off ({}); retry {} of {} in {}", provider::StreamInterruptReason(r.err), n,
                           kStreamRetryMax, provider::RetryDelayWords(streamRetryBackoff(n)));
      emitEvent(std::move(e));
      // A wait cut short ends the step. The result carries the cancellation rather than the stream
      // error, because the turn was stopped, not out of attempts.
      if (sleepStreamRetryBackoff()(ctx, n)) continue;
      samplingResult stopped;
      stopped.usage = finalizeSamplingUsage(merged, r.usage);
      stopped.attemptID = id;
      stopped.interrupted = true;
      stopped.err = ctx.Err() ? ctx.Err() : kCanceled;
      return stopped;
    }
    // The recovery is tried last in this condition, so it runs only if an attempt is left to use
    // its result. It skips the backoff, yet the new attempt still counts towards the limit.
    if (n < kMaxStreamAttempts && !provider::IsStreamInterrupted(r.err) && recoverContextOverflow(ctx, frozen, r.err)) {
      deferred.Discard();
      emitStreamAttempt(id, "discard", n, "context overflow", r.err);
      continue;
    }
    // No further attempt follows, so the tool dispatches held so far are shown along with the
    // failure.
    deferred.Flush();
    r.usage = finalizeSamplingUsage(merged, r.usage);
    // The count the retry lines gave, told once more as the turn's end.
    if (provider::IsStreamInterrupted(r.err) && n >= kMaxStreamAttempts) {
      r.err = Wrap(std::move(r.err), "the answer broke off on each of its {} attempts, about {} in all", n,
                   provider::RetryDelayWords(DefaultClock().Now() - began));
    }
    return r;
  }
}

// Stores what an interrupted turn had produced as a local-only message, with a recovery record
// beside it. Without a session nothing is stored.
void Agent::recordInterruptedDisplay(std::string_view text, std::string_view reasoning,
                                     const std::vector<provider::ToolCall>& calls, bool pending, int64_t work_ms) {
  SessionPtr s = Session();
  if (!s) return;
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::string(kLocalOnlyToolName);
  m.Name = std::string(kLocalOnlyToolName);
  m.LocalOnly = true;
  m.Content = std::string(text);
  m.ReasoningContent = std::string(reasoning);
  m.WorkDurationMs = work_ms;
  provider::InterruptedTurnRecovery rec;
  rec.Pending = pending;
  for (const auto& c : calls) {
    std::string name(text::TrimSpace(c.Name));
    bool seen = false;
    for (const auto& k : m.ToolCalls) {
      // The same ID and trimmed name are kept once: ("a", "read") followed by ("a", " read ")
      // leaves one entry. The same ID under another name is kept separately.
      if (k.ID == c.ID && k.Name == name) seen = true;
    }
    if (seen) continue;
    provider::ToolCall kept;
    // Only ID and name are copied; the arguments may have been cut off midway, so they are left
    // out.
    kept.ID = c.ID;
    kept.Name = name;
    m.ToolCalls.push_back(kept);
    // A call whose name had not arrived stays in m.ToolCalls but has nothing to list here.
    if (!name.empty()) rec.InterruptedTools.push_back(name);
  }
  // Blank text or reasoning does not count as dropped, though it is still stored unchanged in the
  // message.
  rec.DroppedPartialText = !text::TrimSpace(text).empty();
  rec.DroppedPartialReasoning = !text::TrimSpace(reasoning).empty();
  m.InterruptedTurn = std::move(rec);
  s->Add(std::move(m));
}

}  // namespace qm::agent
