// readStream: the server-sent events of one Messages response as chunks.
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "netclient/errors.h"
#include "provider/anthropic/anthropic.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "text/duration.h"
#include "text/strings.h"

namespace qm::provider::anthropic {

namespace {

using Json = nlohmann::json;

constexpr int64_t kProgressStep = 2048;

struct wireUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
  int64_t web_search_requests = 0;
};

// Go's decoder refuses a member of the wrong kind; so do we.
Error Mismatch(const Json& v, std::string_view field, std::string_view type) {
  std::string_view kind = v.is_object()   ? "object"
                          : v.is_array()  ? "array"
                          : v.is_string() ? "string"
                          : v.is_boolean() ? "bool"
                                           : "number";
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field, type);
}

const Json* Member(const Json& obj, std::string_view key) {
  const Json* v = json::FindKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

Result<std::string_view> Str(const Json& obj, std::string_view key, std::string_view field) {
  const Json* v = Member(obj, key);
  if (!v) return std::string_view();
  if (!v->is_string()) return Fail(Mismatch(*v, field, "string"));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<int64_t> Int(const Json& obj, std::string_view key, std::string_view field) {
  const Json* v = Member(obj, key);
  if (!v) return int64_t{0};
  if (!v->is_number_integer()) return Fail(Mismatch(*v, field, "int"));
  return v->get<int64_t>();
}

Result<std::optional<wireUsage>> UsageOf(const Json* v, std::string_view field) {
  if (!v) return std::optional<wireUsage>();
  if (!v->is_object()) return Fail(Mismatch(*v, field, "anthropic.wireUsage"));
  wireUsage u;
  QM_ASSIGN_OR_RETURN(u.input, Int(*v, "input_tokens", "wireUsage.input_tokens"));
  QM_ASSIGN_OR_RETURN(u.output, Int(*v, "output_tokens", "wireUsage.output_tokens"));
  QM_ASSIGN_OR_RETURN(u.cache_creation, Int(*v, "cache_creation_input_tokens", "wireUsage.cache_creation_input_tokens"));
  QM_ASSIGN_OR_RETURN(u.cache_read, Int(*v, "cache_read_input_tokens", "wireUsage.cache_read_input_tokens"));
  if (const Json* s = Member(*v, "server_tool_use")) {
    if (!s->is_object()) return Fail(Mismatch(*s, "wireUsage.server_tool_use", "anthropic.serverToolUse"));
    QM_ASSIGN_OR_RETURN(u.web_search_requests, Int(*s, "web_search_requests", "serverToolUse.web_search_requests"));
  }
  return std::optional<wireUsage>(u);
}

// streamEvent, as far as the reader looks at it.
struct streamEvent {
  std::string_view type;
  int64_t index = 0;
  std::optional<wireUsage> message_usage;
  std::string_view block_type, block_id, block_name, block_tool_use_id;
  const Json* block_content = nullptr;
  std::string_view delta_type, delta_text, delta_thinking, delta_signature, delta_partial_json, delta_stop_reason;
  std::optional<wireUsage> usage;
  bool has_error = false;
  std::string_view error_message;
};

Result<> Decode(const Json& v, streamEvent& e) {
  if (!v.is_object()) return Fail(Mismatch(v, "", "anthropic.streamEvent"));
  QM_ASSIGN_OR_RETURN(e.type, Str(v, "type", "streamEvent.type"));
  QM_ASSIGN_OR_RETURN(e.index, Int(v, "index", "streamEvent.index"));
  if (const Json* m = Member(v, "message")) {
    if (!m->is_object()) return Fail(Mismatch(*m, "streamEvent.message", "struct"));
    QM_ASSIGN_OR_RETURN(e.message_usage, UsageOf(Member(*m, "usage"), "streamEvent.message.usage"));
  }
  if (const Json* b = Member(v, "content_block")) {
    if (!b->is_object()) return Fail(Mismatch(*b, "streamEvent.content_block", "struct"));
    QM_ASSIGN_OR_RETURN(e.block_type, Str(*b, "type", "streamEvent.content_block.type"));
    QM_ASSIGN_OR_RETURN(e.block_id, Str(*b, "id", "streamEvent.content_block.id"));
    QM_ASSIGN_OR_RETURN(e.block_name, Str(*b, "name", "streamEvent.content_block.name"));
    QM_ASSIGN_OR_RETURN(e.block_tool_use_id, Str(*b, "tool_use_id", "streamEvent.content_block.tool_use_id"));
    e.block_content = Member(*b, "content");
  }
  if (const Json* d = Member(v, "delta")) {
    if (!d->is_object()) return Fail(Mismatch(*d, "streamEvent.delta", "struct"));
    QM_ASSIGN_OR_RETURN(e.delta_type, Str(*d, "type", "streamEvent.delta.type"));
    QM_ASSIGN_OR_RETURN(e.delta_text, Str(*d, "text", "streamEvent.delta.text"));
    QM_ASSIGN_OR_RETURN(e.delta_thinking, Str(*d, "thinking", "streamEvent.delta.thinking"));
    QM_ASSIGN_OR_RETURN(e.delta_signature, Str(*d, "signature", "streamEvent.delta.signature"));
    QM_ASSIGN_OR_RETURN(e.delta_partial_json, Str(*d, "partial_json", "streamEvent.delta.partial_json"));
    QM_ASSIGN_OR_RETURN(e.delta_stop_reason, Str(*d, "stop_reason", "streamEvent.delta.stop_reason"));
  }
  QM_ASSIGN_OR_RETURN(e.usage, UsageOf(Member(v, "usage"), "streamEvent.usage"));
  if (const Json* err = Member(v, "error")) {
    if (!err->is_object()) return Fail(Mismatch(*err, "streamEvent.error", "struct"));
    e.has_error = true;
    QM_ASSIGN_OR_RETURN(e.error_message, Str(*err, "message", "streamEvent.error.message"));
  }
  return Ok();
}

std::string MapStopReason(std::string_view r) {
  if (r == "end_turn" || r == "stop_sequence") return "stop";
  if (r == "tool_use") return "tool_calls";
  if (r == "max_tokens") return "length";
  return std::string(r);
}

Chunk Of(ChunkType type) {
  Chunk c;
  c.Type = type;
  return c;
}
Chunk ErrorChunk(Error err) {
  Chunk c = Of(ChunkError);
  c.Err = std::move(err);
  return c;
}
Chunk TextChunk(ChunkType type, std::string_view text) {
  Chunk c = Of(type);
  c.Text = std::string(text);
  return c;
}
Chunk CallChunk(ChunkType type, ToolCall call) {
  Chunk c = Of(type);
  c.ToolCall = std::move(call);
  return c;
}
ToolCall Call(std::string_view id, std::string_view name) {
  ToolCall c;
  c.ID = std::string(id);
  c.Name = std::string(name);
  return c;
}

struct serverToolUse {
  std::string id;
  std::string name;
  int64_t index = -1;
  std::string input;
};

class Reader {
 public:
  Reader(const Context& ctx, const client& c, const ChunkStream& ch) : ctx_(ctx), c_(c), ch_(ch) {}

  // False when the stream ended (done, error or a failed delivery).
  bool Line(std::string_view line) {
    line = text::TrimSpace(line);
    if (!line.starts_with("data:")) return true;
    std::string_view payload = text::TrimSpace(line.substr(5));
    if (payload.empty()) return true;
    auto v = json::Decode(payload);
    streamEvent e;
    Result<> decoded = v ? Decode(*v, e) : Fail(v.error());
    if (!decoded) {
      Send(ErrorChunk(StreamDecodeError(c_.name, payload, decoded.error())));
      return false;
    }
    return Event(e);
  }

  bool Send(Chunk chunk) { return SendChunk(ctx_, *ch_, std::move(chunk)); }

 private:
  void Merge(const std::optional<wireUsage>& u) {
    if (!u) return;
    any_usage_ = true;
    usage_.input = std::max(usage_.input, u->input);
    usage_.output = std::max(usage_.output, u->output);
    usage_.cache_creation = std::max(usage_.cache_creation, u->cache_creation);
    usage_.cache_read = std::max(usage_.cache_read, u->cache_read);
    usage_.web_search_requests = std::max(usage_.web_search_requests, u->web_search_requests);
  }

  bool Event(const streamEvent& e) {
    const std::string_view t = e.type;
    if (t == "message_start") {
      Merge(e.message_usage);
    } else if (t == "message_delta") {
      if (!e.delta_stop_reason.empty()) stop_reason_ = std::string(e.delta_stop_reason);
      Merge(e.usage);
    } else if (t == "content_block_start") {
      if (e.block_type == "tool_use") {
        ToolCall call = Call(e.block_id, e.block_name);
        open_[e.index] = call;
        return Send(CallChunk(ChunkToolCallStart, std::move(call)));
      }
      if (e.block_type == "server_tool_use") {
        server_ = serverToolUse{std::string(e.block_id), std::string(e.block_name), e.index, ""};
      } else if (e.block_type == "web_search_tool_result") {
        if (auto chunk = WebSearchChunk(e)) return Send(std::move(*chunk));
      }
    } else if (t == "content_block_delta") {
      const std::string_view d = e.delta_type;
      if (d == "text_delta") {
        if (!e.delta_text.empty()) return Send(TextChunk(ChunkText, e.delta_text));
      } else if (d == "thinking_delta") {
        if (!e.delta_thinking.empty()) return Send(TextChunk(ChunkReasoning, e.delta_thinking));
      } else if (d == "signature_delta") {
        if (!e.delta_signature.empty()) {
          Chunk sig = Of(ChunkReasoning);
          sig.Signature = std::string(e.delta_signature);
          return Send(std::move(sig));
        }
      } else if (d == "input_json_delta") {
        if (e.index == server_.index) {
          server_.input += e.delta_partial_json;
        } else if (auto it = open_.find(e.index); it != open_.end()) {
          it->second.Arguments += e.delta_partial_json;
          const int64_t len = static_cast<int64_t>(it->second.Arguments.size());
          const int64_t step = len / kProgressStep;
          int64_t& mark = marks_[e.index];
          if (step > mark) {
            mark = step;
            Chunk progress = CallChunk(ChunkToolCallProgress, Call(it->second.ID, it->second.Name));
            progress.ArgChars = len;
            return Send(std::move(progress));
          }
        }
      }
    } else if (t == "content_block_stop") {
      if (auto it = open_.find(e.index); it != open_.end()) {
        ToolCall call = std::move(it->second);
        open_.erase(it);
        return Send(CallChunk(ChunkToolCall, std::move(call)));
      }
    } else if (t == "message_stop") {
      if (any_usage_) {
        Chunk usage = Of(ChunkUsage);
        usage.Usage = UsageChunk();
        if (!Send(std::move(usage))) return false;
      }
      Send(Of(ChunkDone));
      return false;
    } else if (t == "error") {
      std::string_view msg = e.error_message.empty() ? std::string_view("stream error") : e.error_message;
      Send(ErrorChunk(Errorf("{}: {}", c_.name, msg)));
      return false;
    }
    return true;
  }

  Usage UsageChunk() const {
    const wireUsage& u = usage_;
    Usage out;
    out.PromptTokens = u.input + u.cache_creation + u.cache_read;
    out.CompletionTokens = u.output;
    out.TotalTokens = out.PromptTokens + u.output;
    out.CacheHitTokens = u.cache_read;
    out.CacheMissTokens = u.input + u.cache_creation;
    out.CacheWriteTokens = u.cache_creation;
    if (c_.nativeAnthropic && u.cache_creation > 0) out.CacheWriteBilledTokens = static_cast<double>(u.cache_creation) * 1.25;
    out.FinishReason = MapStopReason(stop_reason_);
    out.ServerToolRequests = u.web_search_requests;
    ApplyRequestAttemptCount(ctx_, &out);
    return out;
  }

  std::optional<Chunk> WebSearchChunk(const streamEvent& e) const {
    std::string text;
    if (e.block_content) {
      if (auto raw = json::Encode(*e.block_content)) text = formatWebSearchResults(*raw);
    }
    if (text.empty()) return std::nullopt;
    ToolCall call;
    call.ID = fmt::format("{}#{}", e.block_tool_use_id, e.index);
    call.Name = server_.name.empty() ? std::string("web_search") : server_.name;
    call.Arguments = server_.input;
    Chunk chunk = CallChunk(ChunkServerToolResult, std::move(call));
    chunk.Text = std::move(text);
    return chunk;
  }

  const Context& ctx_;
  const client& c_;
  const ChunkStream& ch_;
  std::map<int64_t, ToolCall> open_;
  std::map<int64_t, int64_t> marks_;
  serverToolUse server_;
  wireUsage usage_;
  bool any_usage_ = false;
  std::string stop_reason_;
};

}  // namespace

std::string formatWebSearchResults(std::string_view content) {
  auto v = json::Decode(content);
  if (!v || !v->is_array()) return "";
  std::string body;
  for (const auto& r : *v) {
    if (!r.is_object()) {
      if (r.is_null()) continue;
      return "";  // not a list of results
    }
    auto field = [&](std::string_view key) -> std::string {
      const Json* f = json::FindKeyFold(r, key);
      return f && f->is_string() ? f->get<std::string>() : std::string();
    };
    std::string title = field("title");
    std::string url = field("url");
    if (title.empty() && url.empty()) continue;
    body += fmt::format("\n- **{}**", title);
    if (!url.empty()) body += fmt::format("\n  <{}>", url);
  }
  if (body.empty()) return "";
  return "\n" + body + "\n";
}

void readStream(const Context& ctx, const client& c, netclient::Response resp, const ChunkStream& ch) {
  Clock& clock = c.clock ? *c.clock : DefaultClock();
  IdleWatchdog watchdog(clock, c.idleTimeout > Duration::zero() ? c.idleTimeout : kIdleTimeout, resp.body, ctx);
  Reader reader(ctx, c, ch);
  LineReader lines(*resp.body);
  bool ended = false;
  Error read_err;
  while (!ended) {
    auto line = lines.Next();
    if (!line) {
      read_err = line.error();
      break;
    }
    if (!line->has_value()) break;  // end of body
    watchdog.Poke();
    ended = !reader.Line(**line);
  }
  if (!ended) {
    // The unterminated tail of a cut body is used only when it is a whole event.
    if (std::string_view tail = lines.Tail(); !tail.empty() && CompleteDataLine(tail)) {
      watchdog.Poke();
      ended = !reader.Line(tail);
    }
  }
  watchdog.Stop();
  if (!ended && !ctx.Done()) {
    if (watchdog.Fired()) {
      Error err = Errorf("{}: stream stalled \u2014 no data for {}, connection likely dropped", c.name,
                         text::FormatDuration(watchdog.Timeout()));
      reader.Send(ErrorChunk(StreamInterrupt(kReasonIdleTimeout, std::move(err))));
    } else if (read_err) {
      reader.Send(ErrorChunk(ReadCut(c.name, std::move(read_err))));
    } else {
      Error err = Wrap(netclient::kErrUnexpectedEOF, "{}: stream ended before message_stop", c.name);
      reader.Send(ErrorChunk(StreamInterrupt(kReasonPrematureEOF, std::move(err))));
    }
  }
  ch->Close();
  resp.body->Close();
}

}  // namespace qm::provider::anthropic
