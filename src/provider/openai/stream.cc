// Stream: the send path, the event reader with tool-call assembly and the
// <think> splitter, and the one continuation of a DeepSeek answer cut by the
// output limit.
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "netclient/errors.h"
#include "provider/openai/openai.h"
#include "provider/schema.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "text/duration.h"
#include "text/strings.h"

namespace qm::provider::openai {

namespace {

using Json = nlohmann::json;

// A progress chunk is sent when a call's arguments pass another multiple of this many bytes, so
// that long arguments do not cause a chunk per fragment.
constexpr int64_t kProgressStep = 2048;
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Returns a view into s, so it lives no longer than the text behind it. Input of nothing but
// blanks gives an empty view.
std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// ---- payload decoding, with Go's refusal of members of the wrong kind ----

using json::Mismatch;

// Holds the token counts under the several names that servers use for them. Zero doubles as "not
// given", which is what normaliseUsage tests for when it picks among them.
struct wireUsage {
  int64_t prompt = 0, completion = 0, total = 0, input = 0, output = 0, hit = 0, miss = 0, creation = 0, read = 0,
          cached = 0, reasoning = 0;
};

// One piece of a tool call from one event. The views own no text, so Line copies what it needs
// while the decoded document still exists.
struct fragment {
  // Pieces of the same call share this index. A later piece may carry nothing else to identify its
  // call.
  int64_t index = 0;
  std::string_view id, name, arguments, signature;
};

// One event, reduced to what the reader uses. has_choice tells an event with a choice from one
// that brings just usage, where the text fields mean nothing.
struct streamResponse {
  bool has_choice = false;
  std::string_view content, reasoning_content, reasoning, finish_reason;
  std::vector<fragment> tool_calls;
  std::optional<wireUsage> usage;
  bool has_error = false;
  std::string_view error_message;
};

// Stops at the first member that cannot be read and returns its error, which then fails the whole
// event. The two details objects are optional: a null pointer skips them and leaves their counts
// at zero.
Result<wireUsage> DecodeUsage(const Json& u) {
  wireUsage w;
  QM_ASSIGN_OR_RETURN(w.prompt, json::IntAt(u, "prompt_tokens", "wireUsage.prompt_tokens"));
  QM_ASSIGN_OR_RETURN(w.completion, json::IntAt(u, "completion_tokens", "wireUsage.completion_tokens"));
  QM_ASSIGN_OR_RETURN(w.total, json::IntAt(u, "total_tokens", "wireUsage.total_tokens"));
  QM_ASSIGN_OR_RETURN(w.input, json::IntAt(u, "input_tokens", "wireUsage.input_tokens"));
  QM_ASSIGN_OR_RETURN(w.output, json::IntAt(u, "output_tokens", "wireUsage.output_tokens"));
  QM_ASSIGN_OR_RETURN(w.hit, json::IntAt(u, "prompt_cache_hit_tokens", "wireUsage.prompt_cache_hit_tokens"));
  QM_ASSIGN_OR_RETURN(w.miss, json::IntAt(u, "prompt_cache_miss_tokens", "wireUsage.prompt_cache_miss_tokens"));
  QM_ASSIGN_OR_RETURN(w.creation,
                      json::IntAt(u, "cache_creation_input_tokens", "wireUsage.cache_creation_input_tokens"));
  QM_ASSIGN_OR_RETURN(w.read, json::IntAt(u, "cache_read_input_tokens", "wireUsage.cache_read_input_tokens"));
  QM_ASSIGN_OR_RETURN(const Json* pd, json::ObjectAt(u, "prompt_tokens_details", "wireUsage.prompt_tokens_details"));
  if (pd) {
    QM_ASSIGN_OR_RETURN(w.cached, json::IntAt(*pd, "cached_tokens", "prompt_tokens_details.cached_tokens"));
  }
  QM_ASSIGN_OR_RETURN(const Json* cd,
                      json::ObjectAt(u, "completion_tokens_details", "wireUsage.completion_tokens_details"));
  if (cd) {
    QM_ASSIGN_OR_RETURN(w.reasoning,
                        json::IntAt(*cd, "reasoning_tokens", "completion_tokens_details.reasoning_tokens"));
  }
  return w;
}

// Fills r as it goes, so after a failure r may be half filled and must not be used. Members of the
// wrong kind are errors that name the path, while an absent or null choice leaves has_choice false
// and decoding goes on.
Result<> Decode(const Json& v, streamResponse& r) {
  if (!v.is_object()) return Fail(Mismatch(v, "", "openai.streamResponse"));
  if (const Json* choices = json::Member(v, "choices")) {
    if (!choices->is_array()) return Fail(Mismatch(*choices, "streamResponse.choices", "[]struct"));
    if (!choices->empty()) {
      // Later choices are not looked at, not even for their kind.
      const Json& ch = (*choices)[0];
      if (!ch.is_null()) {
        if (!ch.is_object()) return Fail(Mismatch(ch, "streamResponse.choices", "struct"));
        r.has_choice = true;
        QM_ASSIGN_OR_RETURN(r.finish_reason, json::StringAt(ch, "finish_reason", "choices.finish_reason"));
        QM_ASSIGN_OR_RETURN(const Json* d, json::ObjectAt(ch, "delta", "choices.delta"));
        if (d) {
          QM_ASSIGN_OR_RETURN(r.content, json::StringAt(*d, "content", "delta.content"));
          QM_ASSIGN_OR_RETURN(r.reasoning_content, json::StringAt(*d, "reasoning_content", "delta.reasoning_content"));
          QM_ASSIGN_OR_RETURN(r.reasoning, json::StringAt(*d, "reasoning", "delta.reasoning"));
          if (const Json* tcs = json::Member(*d, "tool_calls")) {
            if (!tcs->is_array()) return Fail(Mismatch(*tcs, "delta.tool_calls", "[]openai.chatToolCall"));
            for (const Json& tc : *tcs) {
              fragment f;
              if (tc.is_null()) {
                // A null entry becomes a fragment with index 0 and no text.
                r.tool_calls.push_back(f);
                continue;
              }
              if (!tc.is_object()) return Fail(Mismatch(tc, "delta.tool_calls", "openai.chatToolCall"));
              QM_ASSIGN_OR_RETURN(f.index, json::IntAt(tc, "index", "chatToolCall.index"));
              QM_ASSIGN_OR_RETURN(f.id, json::StringAt(tc, "id", "chatToolCall.id"));
              QM_ASSIGN_OR_RETURN(const Json* ec, json::ObjectAt(tc, "extra_content", "chatToolCall.extra_content"));
              if (ec) {
                QM_ASSIGN_OR_RETURN(const Json* g, json::ObjectAt(*ec, "google", "extra_content.google"));
                if (g) {
                  QM_ASSIGN_OR_RETURN(f.signature, json::StringAt(*g, "thought_signature", "google.thought_signature"));
                }
              }
              QM_ASSIGN_OR_RETURN(const Json* fn, json::ObjectAt(tc, "function", "chatToolCall.function"));
              if (fn) {
                QM_ASSIGN_OR_RETURN(f.name, json::StringAt(*fn, "name", "function.name"));
                QM_ASSIGN_OR_RETURN(f.arguments, json::StringAt(*fn, "arguments", "function.arguments"));
                // The signature under extra_content.google wins. The one inside the function
                // object is read when the first is empty.
                if (f.signature.empty()) {
                  QM_ASSIGN_OR_RETURN(f.signature,
                                      json::StringAt(*fn, "thought_signature", "function.thought_signature"));
                }
              }
              r.tool_calls.push_back(f);
            }
          }
        }
      }
    }
  }
  QM_ASSIGN_OR_RETURN(const Json* u, json::ObjectAt(v, "usage", "streamResponse.usage"));
  // Read outside the choice, because usage may come in an event whose list of choices is empty.
  if (u) {
    QM_ASSIGN_OR_RETURN(r.usage, DecodeUsage(*u));
  }
  QM_ASSIGN_OR_RETURN(const Json* e, json::ObjectAt(v, "error", "streamResponse.error"));
  if (e) {
    // Set before the message is read: an error object without any message text still ends the
    // stream as an error.
    r.has_error = true;
    QM_ASSIGN_OR_RETURN(r.error_message, json::StringAt(*e, "message", "error.message"));
  }
  return Ok();
}

Chunk Of(ChunkType t) {
  Chunk c;
  c.Type = t;
  return c;
}

Chunk TextChunk(ChunkType t, std::string text) {
  Chunk c = Of(t);
  c.Text = std::move(text);
  return c;
}

Chunk ErrorChunk(Error err) {
  Chunk c = Of(ChunkError);
  c.Err = std::move(err);
  return c;
}

// Decides which errors are marked as an interrupted stream. Cancellation, a deadline and errors
// already marked pass through unchanged, and a connection reset is marked with its reason. An
// error reported by the server in the stream is marked just when nothing was sent yet; after
// output it stays as it is.
Error streamFailure(bool sent, Error err) {
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded) || IsStreamInterrupted(err)) return err;
  if (IsConnReset(err)) {
    // Taken in a statement of its own: the order in which arguments are evaluated is not fixed, so
    // reading err in the call that moves it could see it emptied.
    std::string reason = ClassifyStreamInterrupt(err);
    return StreamInterrupt(reason, std::move(err));
  }
  if (!sent && As<StreamPayloadError>(err) != nullptr) return StreamInterrupt(kReasonUpstreamError, std::move(err));
  return err;
}

// Turns a clean end without output into an error. For example, a body that holds nothing but
// "data: [DONE]" makes Run succeed with sent still false, and the result is an interrupted stream.
Error streamOutcome(std::string_view name, bool sent, Error err) {
  if (err) return err;
  if (sent) return Error();
  return StreamInterrupt(kReasonUpstreamError, Wrap(Error::New("the upstream sent an empty stream"), "{}", name));
}

// Copies no arguments, since start and progress chunks go out while these are still incomplete.
ToolCall Named(const ToolCall& from) {
  ToolCall t;
  t.ID = from.ID;
  t.Name = from.Name;
  return t;
}

struct assembling {
  ToolCall call;
  // True once the start chunk went out, which needs a name. Progress is not reported before that.
  bool begun = false;
  // The number of full progress steps already reported.
  int64_t steps = 0;
};

// One reader task: the events of one response as chunks.
class Reader {
 public:
  // Keeps references to all three, so they have to outlive the reader. streamOnce meets this by
  // creating the reader as a local and running it at once.
  Reader(const Context& ctx, const client& c, const ChunkStream& ch) : ctx_(ctx), c_(c), ch_(ch) {}

  bool sent() const { return sent_; }

  // Reads lines up to [DONE], the end of the body or an error, then finds out why the loop
  // stopped. Only an end without any fault reaches the last part, which sends held-back text, then
  // the finished tool calls, then the done chunk. After a fault the partly built calls are
  // dropped.
  Error Run(netclient::Response& resp) {
    Clock& clock = c_.clock ? *c_.clock : DefaultClock();
    IdleWatchdog watchdog(clock, c_.idleTimeout > Duration::zero() ? c_.idleTimeout : kIdleTimeout, resp.body, ctx_);
    LineReader lines(*resp.body);
    Error read_err;
    bool saw_done = false;
    while (true) {
      auto line = lines.Next();
      if (!line) {
        read_err = line.error();
        break;
      }
      std::string_view l;
      bool last = false;
      if (!line->has_value()) {
        // The body ended: a last line without line feed still counts.
        l = lines.Tail();
        if (l.empty()) break;
        last = true;
      } else {
        l = **line;
      }
      // Poked for each line read, also blank ones and ones Line ignores, so a server that just
      // sends keep-alive lines does not count as stalled.
      watchdog.Poke();
      auto r = Line(l, saw_done);
      if (!r) {
        watchdog.Stop();
        return r.error();
      }
      if (saw_done || last) break;
    }
    watchdog.Stop();
    // The order of these checks matters. Ending the context or stalling can also show up as a read
    // error, so the context is asked first and the watchdog second, and a plain read error is
    // reported last.
    if (ctx_.Done()) return ctx_.Err();
    if (watchdog.Fired()) {
      return StreamInterrupt(
          kReasonIdleTimeout,
          Wrap(netclient::kErrUnexpectedEOF, "{}: stream stalled \u2014 no data for {}, connection likely dropped",
               c_.name, text::FormatDuration(watchdog.Timeout())));
    }
    if (read_err) return ReadCut(c_.name, std::move(read_err));
    // A finish reason seen earlier is accepted as a proper end when [DONE] never comes. With
    // neither, the answer is taken as cut off.
    if (!saw_done && finish_.empty()) {
      return StreamInterrupt(kReasonPrematureEOF,
                             Wrap(netclient::kErrUnexpectedEOF, "{}: stream ended before completion", c_.name));
    }
    // The closing chunks do not count as output.
    if (!splitter_.pending.empty()) {
      // What the splitter still holds might have been the start of a tag and no more text can
      // settle it. An answer that is just "<thi" goes out as text, and a tail "</th" inside
      // reasoning goes out as reasoning.
      ChunkType t = splitter_.state == 1 ? ChunkReasoning : ChunkText;
      if (!SendChunk(ctx_, *ch_, TextChunk(t, std::move(splitter_.pending)))) return ctx_.Err();
      splitter_.pending.clear();
    }
    // The map is ordered by index, so the calls go out in that order even if their fragments came
    // mixed.
    for (auto& [index, a] : calls_) {
      // A call that never got an id is given one from its index, for example call_2 for index 2.
      if (a.call.ID.empty()) a.call.ID = fmt::format("call_{}", index);
      Chunk c = Of(ChunkToolCall);
      c.ToolCall = std::move(a.call);
      if (!SendChunk(ctx_, *ch_, std::move(c))) return ctx_.Err();
    }
    if (!SendChunk(ctx_, *ch_, Of(ChunkDone))) return ctx_.Err();
    return Error();
  }

 private:
  // Marks output as sent before trying. False means the chunk was not taken, and the callers then
  // return the context's error.
  bool Send(Chunk c) {
    sent_ = true;
    return SendChunk(ctx_, *ch_, std::move(c));
  }

  // Handles one line of the event stream. Lines without "data:" are skipped, which covers comments
  // and event names. A failure here ends Run at once.
  Result<> Line(std::string_view raw, bool& saw_done) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || !line.starts_with("data:")) return Ok();
    std::string_view payload = text::TrimSpace(line.substr(5));
    if (payload == "[DONE]") {
      saw_done = true;
      return Ok();
    }
    if (payload.empty()) return Ok();
    auto doc = json::Decode(payload);
    streamResponse ev;
    if (!doc) return Fail(StreamDecodeError(c_.name, payload, std::move(doc).error()));
    if (auto d = Decode(*doc, ev); !d) return Fail(StreamDecodeError(c_.name, payload, std::move(d).error()));
    // Checked before anything else in the event, so usage or text beside an error is not sent.
    if (ev.has_error) {
      return Fail(MakeStreamPayloadError(StreamPayloadError{c_.name, std::string(ev.error_message)}));
    }
    // Stored before the usage is handled, because normaliseUsage copies it. Usage in the same
    // event or in a later one thus carries the reason.
    if (ev.has_choice && !ev.finish_reason.empty()) finish_ = std::string(ev.finish_reason);
    if (ev.usage) {
      Chunk u = Of(ChunkUsage);
      u.Usage = normaliseUsage(*ev.usage);
      if (!Send(std::move(u))) return Fail(ctx_.Err());
    }
    if (!ev.has_choice) return Ok();
    // One of the two fields is used, never both, so a server that fills both with the same text
    // does not get it doubled.
    std::string_view reasoning = !ev.reasoning_content.empty() ? ev.reasoning_content : ev.reasoning;
    if (!reasoning.empty() && !Send(TextChunk(ChunkReasoning, std::string(reasoning)))) return Fail(ctx_.Err());
    if (!ev.content.empty()) {
      // The splitter may hold text back or return both parts. Reasoning is sent first because it
      // stands before the closing tag.
      thinkParts parts = splitter_.push(ev.content);
      if (!parts.reasoning.empty() && !Send(TextChunk(ChunkReasoning, std::move(parts.reasoning)))) {
        return Fail(ctx_.Err());
      }
      if (!parts.answer.empty() && !Send(TextChunk(ChunkText, std::move(parts.answer)))) return Fail(ctx_.Err());
    }
    for (const fragment& f : ev.tool_calls) {
      // The first fragment with a new index creates the call. Ids, names and signatures replace
      // the old value when not empty, while arguments are appended.
      assembling& a = calls_[f.index];
      if (!f.id.empty()) a.call.ID = std::string(f.id);
      if (!f.name.empty()) a.call.Name = std::string(f.name);
      a.call.Arguments += f.arguments;
      if (!f.signature.empty()) a.call.ThoughtSignature = std::string(f.signature);
      // Waits for the name. Arguments that arrive before it are collected and count towards the
      // first progress step.
      if (!a.begun && !a.call.Name.empty()) {
        a.begun = true;
        Chunk c = Of(ChunkToolCallStart);
        c.ToolCall = Named(a.call);
        if (!Send(std::move(c))) return Fail(ctx_.Err());
      }
      if (a.begun) {
        // With a step of 2048, 5000 bytes make 2 steps. A jump from 1000 to 5000 bytes therefore
        // sends one progress chunk with ArgChars 5000, not two.
        int64_t steps = static_cast<int64_t>(a.call.Arguments.size()) / kProgressStep;
        if (steps > a.steps) {
          a.steps = steps;
          Chunk c = Of(ChunkToolCallProgress);
          c.ToolCall = Named(a.call);
          c.ArgChars = static_cast<int64_t>(a.call.Arguments.size());
          if (!Send(std::move(c))) return Fail(ctx_.Err());
        }
      }
    }
    return Ok();
  }

  // Brings the different counting styles to one form. With input 10, creation 5, read 85 and
  // output 20 and nothing else given, the prompt is 100, the total 120, the cache hit 85 and the
  // miss 15.
  Usage normaliseUsage(const wireUsage& w) const {
    Usage u;
    bool derived = false;
    u.PromptTokens = w.prompt;
    // Some servers count cached input apart from the rest, so the prompt is the sum of the parts.
    // It is done just when no prompt count was given, or cached tokens would be counted twice.
    if (u.PromptTokens == 0 && (w.input != 0 || w.creation != 0 || w.read != 0)) {
      u.PromptTokens = w.input + w.creation + w.read;
      derived = true;
    }
    u.CompletionTokens = w.completion != 0 ? w.completion : w.output;
    u.TotalTokens = w.total;
    if (u.TotalTokens == 0 && (u.PromptTokens != 0 || u.CompletionTokens != 0)) {
      u.TotalTokens = u.PromptTokens + u.CompletionTokens;
    }
    u.CacheHitTokens = w.hit != 0 ? w.hit : w.cached != 0 ? w.cached : w.read;
    if (w.miss != 0) {
      u.CacheMissTokens = w.miss;
    } else if (derived) {
      u.CacheMissTokens = w.input + w.creation;
    } else if (u.CacheHitTokens > 0 && u.CacheHitTokens < u.PromptTokens) {
      // For example, a prompt of 100 with 60 cached gives a miss of 40. If the hit is zero or not
      // below the prompt, the miss is left at its default.
      u.CacheMissTokens = u.PromptTokens - u.CacheHitTokens;
    }
    u.ReasoningTokens = w.reasoning;
    u.FinishReason = finish_;
    ApplyRequestAttemptCount(ctx_, &u);
    return u;
  }

  const Context& ctx_;
  const client& c_;
  const ChunkStream& ch_;
  thinkSplitter splitter_;
  // Keyed by fragment index. Entries stay until Run sends them at the end.
  std::map<int64_t, assembling> calls_;
  std::string finish_;
  bool sent_ = false;
};

// Runs one response to its end and owns its cleanup: the body is closed before any error chunk
// goes out, and the stream is closed last, so a reader sees the error before the end.
void streamOnce(const Context& ctx, const client& c, netclient::Response resp, const ChunkStream& ch) {
  Reader reader(ctx, c, ch);
  Error err = reader.Run(resp);
  resp.body->Close();
  Error outcome = streamOutcome(c.name, reader.sent(), std::move(err));
  if (outcome) SendChunk(ctx, *ch, ErrorChunk(streamFailure(reader.sent(), std::move(outcome))));
  ch->Close();
}

// If the usage cannot be sent, the done chunk is not tried either.
void emitUsageAndDone(const Context& ctx, const ChunkStream& out, const std::optional<Usage>& usage) {
  if (usage) {
    Chunk u = Of(ChunkUsage);
    u.Usage = usage;
    if (!SendChunk(ctx, *out, std::move(u))) return;
  }
  SendChunk(ctx, *out, Of(ChunkDone));
}

}  // namespace

// ---- think splitter ----

thinkParts thinkSplitter::push(std::string_view text) {
  // State 0 means the start is still undecided, 1 is inside the reasoning, and 2 is the answer.
  // State 2 is final, so a <think> later in the answer stays plain text.
  if (state == 2) return {"", std::string(text)};
  if (state == 1) return scanClose(text);
  pending += text;
  std::string_view rest = TrimLeftBlanks(pending);
  // Held back while it could still become the tag. "  <thi" returns nothing; if "nk>a" follows,
  // the tag is complete and "a" starts the reasoning. Blanks alone are held as well, since the
  // empty rest is a prefix of the tag.
  if (rest.size() < kThinkOpen.size() && kThinkOpen.starts_with(rest)) return {};
  if (rest.starts_with(kThinkOpen)) {
    state = 1;
    // Has to be a copy, because rest points into pending, which is cleared on the next line.
    std::string after(rest.substr(kThinkOpen.size()));
    pending.clear();
    return scanClose(after);
  }
  state = 2;
  // No tag, so all the text gathered so far is answer, including the leading blanks that were
  // skipped for the test.
  return {"", std::exchange(pending, std::string())};
}

// Adds the text to the tail kept from the last call, so a tag cut in two is still found. "abc</th"
// gives the reasoning "abc" and keeps "</th"; then "ink>\nHi" completes the tag and gives the
// answer "Hi".
thinkParts thinkSplitter::scanClose(std::string_view text) {
  pending += text;
  if (size_t at = pending.find(kThinkClose); at != std::string::npos) {
    thinkParts p{pending.substr(0, at),
                 std::string(TrimLeftBlanks(std::string_view(pending).substr(at + kThinkClose.size())))};
    state = 2;
    pending.clear();
    return p;
  }
  // Keep a tail that may be the start of the closing tag.
  size_t keep = 0;
  // Tries the longest tail first, at most 7 bytes, one less than the tag, as a whole tag was ruled
  // out above. Taking a shorter match first could let part of the tag out as reasoning.
  for (size_t n = std::min(pending.size(), kThinkClose.size() - 1); n >= 1; --n) {
    if (std::string_view(pending).substr(pending.size() - n) == kThinkClose.substr(0, n)) {
      keep = n;
      break;
    }
  }
  thinkParts p{pending.substr(0, pending.size() - keep), ""};
  pending.erase(0, pending.size() - keep);
  return p;
}

// ---- usage merging ----

std::optional<Usage> mergeUsage(const std::optional<Usage>& acc, const std::optional<Usage>& add, bool add_counts) {
  // With one side missing the other is returned unchanged, so its request count is not touched.
  if (!add) return acc;
  if (!acc) return add;
  Usage u = *acc;
  u.PromptTokens += add->PromptTokens;
  u.CompletionTokens += add->CompletionTokens;
  u.TotalTokens += add->TotalTokens;
  u.CacheHitTokens += add->CacheHitTokens;
  u.CacheMissTokens += add->CacheMissTokens;
  u.CacheWriteTokens += add->CacheWriteTokens;
  u.ReasoningTokens += add->ReasoningTokens;
  u.CacheWriteBilledTokens += add->CacheWriteBilledTokens;
  // A count that was not set stands for one attempt. Counts are added for separate responses, and
  // the larger is taken for reports on the same response: 2 and 1 give 3 or 2.
  int64_t a = acc->RequestCount > 0 ? acc->RequestCount : 1;
  int64_t b = add->RequestCount > 0 ? add->RequestCount : 1;
  u.RequestCount = add_counts ? a + b : std::max(a, b);
  // The later report decides, even if its reason is empty.
  u.FinishReason = add->FinishReason;
  return u;
}

// ---- send path ----

namespace {

// The body of one call, built once up front; a retry builds it again from
// the same request (the same bytes) instead of keeping a copy per attempt.
using bodyRebuild = std::function<Result<chatRequestBody>()>;

// Sends one request with retries and starts a reader for the reply. The retry callback refers to
// rebuild, and rebuild to locals of its caller, so neither may be used after this function
// returns.
Result<ChunkStream> openStream(const Context& ctx, const std::shared_ptr<client>& c, const std::string& url,
                               chatRequestBody body, const std::vector<ToolSchema>& tools, const bodyRebuild& rebuild) {
  // Shared, so that copies of the callback see the same slot. The first attempt moves the body out
  // and empties it, and a later attempt finds it empty and builds the body again.
  auto first = std::make_shared<std::optional<std::string>>(std::move(body.json));
  // Used just to tell whether there is a key. Each attempt asks for the key again, so a retry uses
  // the one current at that time.
  const std::string key_now = c->apiKey ? c->apiKey() : std::string();
  RequestBuilder build = [c, first, url, &rebuild](const Context&) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = url;
    if (*first) {
      req.body = std::move(**first);
      first->reset();
    } else {
      QM_ASSIGN_OR_RETURN(chatRequestBody again, rebuild());
      req.body = std::move(again.json);
    }
    req.header.Set("Content-Type", "application/json");
    applyAPIKeyHeader(req.header, c->apiKey ? c->apiKey() : std::string(), c->baseURL);
    req.header.Set("Accept", "text/event-stream");
    if (c->headers) applyCustomHeaders(req.header, *c->headers);
    return req;
  };
  SendOptions opts;
  opts.Provider = c->name;
  opts.KeyEnv = c->keyEnv;
  opts.KeySource = c->keySource;
  opts.HasKey = !std::string_view(text::TrimSpace(key_now)).empty();
  opts.MissingKey = c->missingKey;
  opts.Authed = c->authed.load();
  // Still whole here, since only the json member of body was moved out above.
  opts.Hint = body.reasoningHint;
  opts.clock = c->clock;
  opts.sleep = c->sleep;
  opts.FirstByteWait = c->firstByteWait;
  auto resp = SendWithRetry(ctx, *c->http, build, opts);
  if (!resp) return Fail(AnnotateToolSchemaError(resp.error(), tools));
  // Reached after a successful send, and passed as Authed to the sends that follow on this client.
  c->authed.store(true);
  // Held by a shared pointer so that the reader callback can be copied. Together with c it keeps
  // the reply and the client alive after this function has returned.
  auto reply = std::make_shared<netclient::Response>(std::move(*resp));
  return StartStreamReader(ctx, 1, [c, reply](const Context& sc, const ChunkStream& ch) {
    streamOnce(sc, *c, std::move(*reply), ch);
  });
}

// Passes the chunks of the first leg on and, if that was cut by the output limit, opens one more
// leg that continues the text. Usage and done chunks are held back, so the caller sees a single
// answer with one usage and one done at the end.
void streamWithPrefixContinuation(const Context& ctx, const std::shared_ptr<client>& c, ChunkStream leg,
                                  const ChunkStream& out, const Request& req) {
  std::string answer, reasoning;
  std::optional<Usage> merged;
  bool first_leg = true;
  auto finish = [&] {
    // Every leg shares the call's attempt counter; its value is the real
    // number of HTTP attempts, where adding each leg's count would count
    // the first leg's attempts twice.
    if (merged) {
      if (int64_t n = RequestAttemptCount(ctx); n > 0) merged->RequestCount = n;
    }
    emitUsageAndDone(ctx, out, merged);
  };
  while (true) {
    std::optional<Usage> leg_usage;
    // Both are set anew for each leg: tool rules out a continuation, and output tells whether this
    // leg has already shown the caller something.
    bool tool = false, output = false;
    while (true) {
      auto r = leg->Receive(ctx);
      if (r.status != ChanStatus::kOk) {
        if (r.status != ChanStatus::kClosed) {
          out->Close();
          return;  // the context ended
        }
        break;
      }
      Chunk& ch = *r.value;
      switch (ch.Type) {
        case ChunkText:
          answer += ch.Text;
          output = output || !ch.Text.empty();
          break;
        case ChunkReasoning:
          reasoning += ch.Text;
          output = output || !ch.Text.empty();
          break;
        case ChunkToolCallStart:
        case ChunkToolCallProgress:
        case ChunkToolCall: tool = output = true; break;
        // Not passed on. Several reports within one leg are merged, but the request count is not
        // added up, since they belong to one response.
        case ChunkUsage: leg_usage = mergeUsage(leg_usage, ch.Usage, false); continue;
        // Dropped, because another leg may follow. finish sends the real one.
        case ChunkDone: continue;
        case ChunkError:
          // When the continuation fails before it adds anything, the first leg's answer still
          // stands, so the call ends as a normal cut answer with its usage. In other cases the
          // error goes to the caller.
          if (!first_leg && !output && !ctx.Done()) {
            finish();
          } else {
            SendChunk(ctx, *out, std::move(ch));
          }
          out->Close();
          return;
        default: break;
      }
      if (!SendChunk(ctx, *out, std::move(ch))) {
        out->Close();
        return;
      }
    }
    merged = mergeUsage(merged, leg_usage, true);
    // Continues once, and just for an answer stopped by "length" that had no tool call. Text is
    // enough; with reasoning alone, thinking must not be disabled. Without the first_leg test, a
    // long answer could go on for leg after leg.
    const bool more = first_leg && leg_usage && leg_usage->FinishReason == "length" && !tool &&
                      (!answer.empty() || (!reasoning.empty() && c->thinkingType != "disabled"));
    if (!more) break;
    prefixMessage prefix{answer, std::nullopt};
    if (c->deepseek && c->thinkingType != "disabled") prefix.reasoning = reasoning;
    auto body = buildRequestWithPrefix(*c, req, &prefix);
    // From here a failure is not reported as an error. Leaving the loop ends the call with the
    // text already passed on and the usage of the first leg.
    if (!body) break;
    // The callback refers to prefix, a local of this round. That holds because openStream finishes
    // its attempts before it returns.
    auto next = openStream(ctx, c, c->prefixChatURL, std::move(*body), req.Tools,
                           [&] { return buildRequestWithPrefix(*c, req, &prefix); });
    if (!next) break;
    leg = std::move(*next);
    first_leg = false;
  }
  finish();
  out->Close();
}

}  // namespace

// Returns an error if the body cannot be built or the first request fails; faults after that
// arrive as error chunks in the stream.
Result<ChunkStream> client::Stream(const Context& parent, const Request& request) {
  // One counter for the whole call, continuation included.
  Context ctx = WithRequestAttemptCounter(parent);
  QM_ASSIGN_OR_RETURN(chatRequestBody body, buildRequest(*this, request));
  std::shared_ptr<client> self = shared_from_this();
  QM_ASSIGN_OR_RETURN(ChunkStream first, openStream(ctx, self, chatURL, std::move(body), request.Tools,
                                                    [&] { return buildRequest(*this, request); }));
  // Without a prefix address no continuation is possible, so the first stream goes to the caller
  // directly, with its own usage and done chunks.
  if (prefixChatURL.empty()) return first;
  // The request is captured by value: this reader runs on after Stream has returned, when the
  // caller's request may be gone. self keeps the client alive for the same reason.
  return StartStreamReader(ctx, 1, [self, first, request](const Context& sc, const ChunkStream& out) {
    streamWithPrefixContinuation(sc, self, first, out, request);
  });
}

}  // namespace qm::provider::openai
