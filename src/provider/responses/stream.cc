// readStream: the events of one Responses API reply as chunks.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "netclient/errors.h"
#include "provider/errors.h"
#include "provider/responses/responses.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "text/duration.h"
#include "text/strings.h"

namespace qm::provider::responses {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxLine = 4 * 1024 * 1024;

// Members as Go decodes them into the event record: null is zero, another
// kind makes the whole event undecodable.
struct Fields {
  const Json& obj;
  // Goes from true to false and is never set back, so a caller can read several members and test
  // once at the end.
  bool ok = true;

  std::string Str(std::string_view key) {
    const Json* v = json::FindKeyFold(obj, key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) {
      ok = false;
      return "";
    }
    return v->get<std::string>();
  }
  int64_t Int(std::string_view key) {
    const Json* v = json::FindKeyFold(obj, key);
    if (!v || v->is_null()) return 0;
    if (!v->is_number_integer()) {
      ok = false;
      return 0;
    }
    return v->get<int64_t>();
  }
  // The pointer leads into obj and is valid as long as that is. nullptr with ok still true means
  // absent or null; with ok false the member had another kind.
  const Json* Obj(std::string_view key) {
    const Json* v = json::FindKeyFold(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      ok = false;
      return nullptr;
    }
    return v;
  }
};

struct sseItem {
  std::string id, type, call_id, name, arguments, status, raw;
};

struct sseUsage {
  int64_t input = 0, output = 0, total = 0, cached = 0, reasoning = 0;
};

// has_error records that an error object was present, which an empty error_message could not show.
struct sseResponse {
  std::string id;
  sseUsage usage;
  bool has_error = false;
  std::string error_message, error_code;
  std::string incomplete_reason;
};

// One record serves all event types, so members an event does not carry stay empty or 0. item and
// response are optional because Apply must tell an absent object from an empty one.
struct sseEvent {
  std::string type, delta, text, refusal, arguments, code, message, item_id;
  int64_t content_index = 0;
  std::optional<sseItem> item;
  std::optional<sseResponse> response;
};

// On false the record may be half filled, so the caller must drop it. Nested objects get their own
// Fields, whose ok is tested before the result is attached, so one wrongly typed member among
// those read rejects the event.
bool DecodeEvent(std::string_view payload, sseEvent& e) {
  auto doc = json::Decode(payload);
  if (!doc || !doc->is_object()) return false;
  Fields f{*doc};
  e.type = f.Str("type");
  e.delta = f.Str("delta");
  e.text = f.Str("text");
  e.refusal = f.Str("refusal");
  e.arguments = f.Str("arguments");
  e.code = f.Str("code");
  e.message = f.Str("message");
  e.item_id = f.Str("item_id");
  e.content_index = f.Int("content_index");
  if (const Json* it = f.Obj("item")) {
    Fields g{*it};
    sseItem item{g.Str("id"), g.Str("type"), g.Str("call_id"), g.Str("name"), g.Str("arguments"), g.Str("status"), ""};
    if (!g.ok) return false;
    item.raw = json::Encode(*it).value_or("");
    e.item = std::move(item);
  }
  if (const Json* r = f.Obj("response")) {
    Fields g{*r};
    sseResponse resp;
    resp.id = g.Str("id");
    if (const Json* u = g.Obj("usage")) {
      Fields h{*u};
      resp.usage.input = h.Int("input_tokens");
      resp.usage.output = h.Int("output_tokens");
      resp.usage.total = h.Int("total_tokens");
      if (const Json* d = h.Obj("input_tokens_details")) {
        Fields k{*d};
        resp.usage.cached = k.Int("cached_tokens");
        if (!k.ok) return false;
      }
      if (const Json* d = h.Obj("output_tokens_details")) {
        Fields k{*d};
        resp.usage.reasoning = k.Int("reasoning_tokens");
        if (!k.ok) return false;
      }
      if (!h.ok) return false;
    }
    if (const Json* err = g.Obj("error")) {
      Fields h{*err};
      resp.has_error = true;
      resp.error_message = h.Str("message");
      resp.error_code = h.Str("code");
      if (!h.ok) return false;
    }
    if (const Json* inc = g.Obj("incomplete_details")) {
      Fields h{*inc};
      resp.incomplete_reason = h.Str("reason");
      if (!h.ok) return false;
    }
    if (!g.ok) return false;
    e.response = std::move(resp);
  }
  return f.ok;
}

// 0 means the code is no authentication failure, which lets callers test the result directly in an
// if. Case and surrounding blanks are ignored: " Invalid_API_Key " gives 401.
int AuthStatus(std::string_view code) {
  std::string c = text::ToLower(text::TrimSpace(code));
  if (c == "invalid_api_key" || c == "invalid_authentication" || c == "authentication_error") return 401;
  if (c == "permission_denied" || c == "account_deactivated") return 403;
  return 0;
}

// id is the call id given to the consumer, while the map key in turn is the item id. argChars adds
// up delta sizes in bytes, and completed keeps the finished call from being sent twice.
struct streamedCall {
  std::string id, name, arguments;
  int64_t argChars = 0;
  bool completed = false;
};

Chunk Of(ChunkType t) {
  Chunk c;
  c.Type = t;
  return c;
}

ToolCall Call(std::string id, std::string name, std::string arguments = "") {
  ToolCall t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Arguments = std::move(arguments);
  return t;
}

// Holds what one reply has accumulated. readStream feeds events to Apply until terminal or stopped
// is set, then calls Finish at most once. ctx and out are kept as references and must outlive the
// object.
class turn {
 public:
  turn(const Context& ctx, const std::shared_ptr<client>& c, const ChunkStream& out) : ctx_(ctx), c_(c), out_(out) {}

  bool terminal = false;
  // An error chunk was attempted, so Finish must not add a done chunk.
  bool failed = false;
  bool stopped = false;  // a chunk could not be delivered

  bool Send(Chunk chunk) {
    if (!SendChunk(ctx_, *out_, std::move(chunk))) {
      stopped = true;
      return false;
    }
    return true;
  }

  void Apply(const sseEvent& e) {
    // For item msg_1 and content index 0 the key is "msg_1:0". A done event repeats the full text,
    // so it is used just when no delta was recorded under its key; otherwise the text would appear
    // twice.
    const std::string key = e.item_id + ":" + std::to_string(e.content_index);
    const std::string& t = e.type;
    if (t == "response.output_text.delta" || t == "response.refusal.delta") {
      (t == "response.output_text.delta" ? textDeltas_ : refusalDeltas_).insert(key);
      text_ += e.delta;
      Text(ChunkText, e.delta);
    } else if (t == "response.output_text.done") {
      if (!e.text.empty() && !textDeltas_.contains(key)) {
        text_ += e.text;
        Text(ChunkText, e.text);
      }
    } else if (t == "response.refusal.done") {
      if (!e.refusal.empty() && !refusalDeltas_.contains(key)) {
        text_ += e.refusal;
        Text(ChunkText, e.refusal);
      }
    } else if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
      reasoningDeltas_.insert(key);
      reasoning_ += e.delta;
      Text(ChunkReasoning, e.delta);
    } else if (t == "response.reasoning_text.done" || t == "response.reasoning_summary_text.done") {
      if (!e.text.empty() && !reasoningDeltas_.contains(key)) {
        reasoning_ += e.text;
        Text(ChunkReasoning, e.text);
      }
    } else if (t == "error") {
      terminal = failed = true;
      Error err;
      if (int status = AuthStatus(e.code)) {
        err = AuthFailure(status, e.message);
      } else {
        std::string_view msg = text::TrimSpace(e.message);
        err = Errorf("responses: {}", msg.empty() ? std::string_view("stream error") : msg);
      }
      Fail(std::move(err));
    } else if (t == "response.output_item.added" && e.item) {
      if (e.item->type == "reasoning") {
        if (!e.item->id.empty()) reasoningID_ = e.item->id;
      } else if (e.item->type == "function_call") {
        streamedCall& call = Lookup(e.item->id);
        call.id = e.item->call_id;
        call.name = e.item->name;
        Chunk c = Of(ChunkToolCallStart);
        c.ToolCall = Call(call.id, call.name);
        Send(std::move(c));
      }
    } else if (t == "response.function_call_arguments.delta") {
      streamedCall& call = Lookup(e.item_id);
      call.arguments += e.delta;
      // Progress carries the running size, not the argument text: deltas of 3 and 5 bytes report
      // 3, then 8.
      call.argChars += static_cast<int64_t>(e.delta.size());
      Chunk c = Of(ChunkToolCallProgress);
      c.ToolCall = Call(call.id, call.name);
      c.ArgChars = call.argChars;
      Send(std::move(c));
    } else if (t == "response.function_call_arguments.done") {
      streamedCall& call = Lookup(e.item_id);
      if (!e.arguments.empty()) call.arguments = e.arguments;
      Complete(call);
    } else if (t == "response.output_item.done" && e.item) {
      const sseItem& item = *e.item;
      if (item.type == "function_call") {
        streamedCall& call = Lookup(item.id);
        // Nonempty values overwrite what earlier events stored, even when Complete already ran. In
        // that case no second chunk goes out, but Finish still records the newer values.
        if (!item.call_id.empty()) call.id = item.call_id;
        if (!item.name.empty()) call.name = item.name;
        if (!item.arguments.empty()) call.arguments = item.arguments;
        Complete(call);
      } else if (item.type == "web_search_call") {
        SearchItem(item);
      } else if (item.type == "reasoning") {
        if (!item.status.empty()) reasoningStatus_ = item.status;
      }
    } else if (t == "response.completed" || t == "response.incomplete" || t == "response.failed") {
      terminal = true;
      if (!e.response) {
        // A failure without its response object is still a failure.
        if (t == "response.failed") {
          failed = true;
          Fail(Error::New("responses: response failed"));
        }
        return;
      }
      const sseResponse& r = *e.response;
      // Only a completed response sets responseID_, and Finish records the chain just when it is
      // set; incomplete and failed replies lead to a context reset.
      if (t == "response.completed") responseID_ = r.id;
      // Usage goes out before the error chunk, so the consumer has the token counts before it sees
      // the failure. If that send fails, stopped suppresses the error.
      ReportUsage(t, r);
      if (t == "response.failed" && !stopped) {
        failed = true;
        Error err;
        if (!r.has_error) {
          err = Error::New("responses: response failed");
        } else if (int status = AuthStatus(r.error_code)) {
          err = AuthFailure(status, r.error_message);
        } else {
          err = Errorf("responses: {}", r.error_message);
        }
        Fail(std::move(err));
      }
    }
  }

  // Called for terminal replies, including failed ones: the chain is recorded or reset first,
  // because that must happen even when no done chunk follows.
  void Finish(const Messages& prepared) {
    if (!responseID_.empty()) {
      Message m;
      m.Role = std::string(kRoleAssistant);
      m.Content = text_;
      m.ReasoningContent = reasoning_;
      m.ReasoningID = reasoningID_;
      m.ReasoningStatus = reasoningStatus_;
      m.ResponsesItems = replayItems_;
      // Walks callOrder_ because the map would yield calls sorted by item id rather than in order
      // of first appearance. Calls that never completed are left out.
      for (const std::string& id : callOrder_) {
        const streamedCall& call = calls_[id];
        if (call.completed) m.ToolCalls.push_back(Call(call.id, call.name, call.arguments));
      }
      Messages extended = prepared;
      extended.push_back(std::move(m));
      c_->recordChain(responseID_, extended);
    } else {
      c_->ResetContext();
    }
    if (failed || stopped) return;
    if (!reasoningID_.empty() || !reasoningStatus_.empty()) {
      Chunk c = Of(ChunkReasoning);
      c.ReasoningID = reasoningID_;
      c.ReasoningStatus = reasoningStatus_;
      if (!Send(std::move(c))) return;
    }
    Send(Of(ChunkDone));
  }

 private:
  void Text(ChunkType type, const std::string& text) {
    Chunk c = Of(type);
    c.Text = text;
    Send(std::move(c));
  }

  void Fail(Error err) {
    Chunk c = Of(ChunkError);
    c.Err = std::move(err);
    Send(std::move(c));
  }

  // The key itself does not enter the error, just whether it is nonempty. An unset apiKey callback
  // counts as no key.
  Error AuthFailure(int status, const std::string& body) const {
    const std::string key = c_->apiKey ? c_->apiKey() : std::string();
    return MakeAuthError(AuthError{c_->name, c_->keyEnv, c_->keySource, status, !key.empty(), body});
  }

  // An event for an unknown item creates its record, with the item id as provisional call id until
  // an item event supplies call_id. The reference survives later insertions because std::map does
  // not move its nodes.
  streamedCall& Lookup(const std::string& item_id) {
    auto [it, inserted] = calls_.try_emplace(item_id);
    if (inserted) {
      it->second.id = item_id;
      callOrder_.push_back(item_id);
    }
    return it->second;
  }

  void Complete(streamedCall& call) {
    if (call.completed) return;
    call.completed = true;
    Chunk c = Of(ChunkToolCall);
    c.ToolCall = Call(call.id, call.name, call.arguments);
    Send(std::move(c));
  }

  void SearchItem(const sseItem& item) {
    if (!c_->webSearch) return;
    auto decoded = decodeReplayableWebSearchItem(item.raw);
    if (!decoded) return;
    // Marking the id as seen comes after decoding, so an item that failed to decode does not block
    // a later one with the same id.
    if (!searchSeen_.insert(item.id).second) return;
    replayItems_.push_back(item.raw);
    Chunk ri = Of(ChunkResponsesItem);
    ri.ResponsesItem = item.raw;
    if (!Send(std::move(ri))) return;
    // The call as a provider-side tool result: its query and its sources.
    std::string query;
    std::string sources;
    if (const Json* action = json::FindKeyFold(*decoded, "action"); action && action->is_object()) {
      if (const Json* q = json::FindKeyFold(*action, "query"); q && q->is_string()) {
        query = std::string(text::TrimSpace(q->get<std::string>()));
      }
      if (const Json* s = json::FindKeyFold(*action, "sources"); s && s->is_array()) {
        for (const Json& src : *s) {
          if (!src.is_object()) continue;
          const Json* u = json::FindKeyFold(src, "url");
          if (!u || !u->is_string()) continue;
          std::string_view url = text::TrimSpace(u->get_ref<const std::string&>());
          if (!url.empty()) sources += fmt::format("\n- <{}>", url);
        }
      }
    }
    // Two sources give "\n- <a>\n- <b>\n", a list that starts and ends with a line feed; without
    // sources the text stays empty.
    if (!sources.empty()) sources += "\n";
    Chunk st = Of(ChunkServerToolResult);
    st.ToolCall =
        Call(item.id, "web_search", query.empty() ? std::string("{}") : "{\"query\":" + json::Quote(query) + "}");
    st.Text = std::move(sources);
    Send(std::move(st));
  }

  void ReportUsage(const std::string& type, const sseResponse& r) {
    Usage u;
    u.PromptTokens = r.usage.input;
    u.CompletionTokens = r.usage.output;
    // With input 100, output 20 and no total, the sum 120 is used.
    u.TotalTokens = r.usage.total != 0 ? r.usage.total : r.usage.input + r.usage.output;
    u.CacheHitTokens = r.usage.cached;
    // The floor matters when the cached count exceeds the input: 100 input and 130 cached give 0,
    // not -30.
    u.CacheMissTokens = std::max<int64_t>(0, r.usage.input - r.usage.cached);
    u.ReasoningTokens = r.usage.reasoning;
    if (int64_t n = RequestAttemptCount(ctx_); n > 0) u.RequestCount = n;
    if (type == "response.incomplete") {
      u.FinishReason = r.incomplete_reason == "content_filter"      ? "content_filter"
                       : r.incomplete_reason == "max_output_tokens" ? "length"
                                                                    : "incomplete";
    } else if (type == "response.completed") {
      u.FinishReason = "stop";
    }
    // A failed response sets no finish reason, so without tokens there is nothing to report.
    // Completed and incomplete ones pass even with zero tokens.
    if (u.TotalTokens == 0 && u.FinishReason.empty()) return;
    Chunk c = Of(ChunkUsage);
    c.Usage = u;
    Send(std::move(c));
  }

  const Context& ctx_;
  std::shared_ptr<client> c_;
  const ChunkStream& out_;
  std::map<std::string, streamedCall> calls_;
  std::vector<std::string> callOrder_;
  // Separate sets keep text, refusal and reasoning from suppressing one another when they share an
  // item id and content index. searchSeen_ holds bare item ids.
  std::set<std::string> textDeltas_, refusalDeltas_, reasoningDeltas_, searchSeen_;
  std::vector<std::string> replayItems_;
  std::string text_, reasoning_, reasoningID_, reasoningStatus_, responseID_;
};

}  // namespace

// Reads until a terminal event, failed delivery, read error or end of input, then settles the
// outcome once. After a cancelled context or failed delivery nothing more is sent; otherwise an
// interruption chunk or Finish follows. The stream and the body are closed last in each of these
// cases.
void readStream(const Context& ctx, const std::shared_ptr<client>& c, netclient::Response resp, const ChunkStream& ch,
                Messages prepared) {
  Clock& clock = c->clock ? *c->clock : DefaultClock();
  IdleWatchdog watchdog(clock, c->idleTimeout > Duration::zero() ? c->idleTimeout : kIdleTimeout, resp.body, ctx);
  turn t(ctx, c, ch);
  LineReader lines(*resp.body, kMaxLine);
  Error read_err;
  while (!t.terminal && !t.stopped) {
    // Next has three results: an error, a line, or an empty optional at end of input. In the last
    // case Tail may still hold an unterminated line, which is handled like the others before the
    // loop ends.
    auto line = lines.Next();
    std::string_view l;
    if (!line) {
      read_err = line.error();
      break;
    }
    if (!line->has_value()) {
      l = lines.Tail();  // a last line without line feed
      if (l.empty()) break;
    } else {
      l = **line;
    }
    const bool last = !line->has_value();
    // Every line counts as activity, including blank lines and fields other than data.
    watchdog.Poke();
    if (l.starts_with("data:")) {
      std::string_view payload = text::TrimSpace(l.substr(5));
      // No response id comes with this marker, so Finish resets the context and still sends the
      // done chunk.
      if (payload == "[DONE]") {
        t.terminal = true;
        break;
      }
      sseEvent e;
      if (DecodeEvent(payload, e)) t.Apply(e);
    }
    if (last) break;
  }
  watchdog.Stop();
  if (!ctx.Done() && !t.stopped) {
    // A terminal event outranks a watchdog that fires late, so a finished reply is not reported as
    // interrupted.
    if (read_err || (!t.terminal && watchdog.Fired())) {
      Chunk c;
      c.Type = ChunkError;
      // Fired is tested first so that a stall that also produced a read error is reported as an
      // idle timeout.
      if (watchdog.Fired()) {
        c.Err = StreamInterrupt(kReasonIdleTimeout, Errorf("responses: stream idle timeout after {}",
                                                           text::FormatDuration(watchdog.Timeout())));
      } else {
        c.Err = StreamInterrupt(ClassifyStreamInterrupt(read_err), read_err);
      }
      SendChunk(ctx, *ch, std::move(c));
    } else if (t.terminal) {
      t.Finish(prepared);
    } else {
      // Input ended without an error but no terminal event came, so the reply is reported as cut
      // short.
      Chunk c;
      c.Type = ChunkError;
      c.Err = StreamInterrupt(kReasonPrematureEOF, netclient::kErrUnexpectedEOF);
      SendChunk(ctx, *ch, std::move(c));
    }
  }
  ch->Close();
  resp.body->Close();
}

}  // namespace qm::provider::responses
