// readStream: the server-sent events of one Messages response as chunks.
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "netclient/errors.h"
#include "provider/anthropic/anthropic.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "text/duration.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::provider::anthropic {

namespace {

using Json = nlohmann::json;

// Progress on a tool call's growing arguments is reported once per 2048 bytes crossed, so a long
// input doesn't produce a chunk for each small delta.
constexpr int64_t kProgressStep = 2048;

// Counts default to 0, so a counter that an event leaves out can't lower the running maximum kept
// in Reader::Merge.
struct wireUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_creation = 0;
  int64_t cache_read = 0;
  int64_t web_search_requests = 0;
};

using json::Mismatch;

// A null pointer gives an empty optional, while an object without counters gives a wireUsage of
// zeros. The difference matters later: an empty optional leaves any_usage_ unset, whereas the
// zeros set it and cause a usage chunk to be sent.
Result<std::optional<wireUsage>> UsageOf(const Json* v, std::string_view field) {
  if (!v) return std::optional<wireUsage>();
  if (!v->is_object()) return Fail(Mismatch(*v, field, "anthropic.wireUsage"));
  wireUsage u;
  QM_ASSIGN_OR_RETURN(u.input, json::IntAt(*v, "input_tokens", "wireUsage.input_tokens"));
  QM_ASSIGN_OR_RETURN(u.output, json::IntAt(*v, "output_tokens", "wireUsage.output_tokens"));
  QM_ASSIGN_OR_RETURN(u.cache_creation,
                      json::IntAt(*v, "cache_creation_input_tokens", "wireUsage.cache_creation_input_tokens"));
  QM_ASSIGN_OR_RETURN(u.cache_read, json::IntAt(*v, "cache_read_input_tokens", "wireUsage.cache_read_input_tokens"));
  if (const Json* s = json::Member(*v, "server_tool_use")) {
    if (!s->is_object()) return Fail(Mismatch(*s, "wireUsage.server_tool_use", "anthropic.serverToolUse"));
    QM_ASSIGN_OR_RETURN(u.web_search_requests,
                        json::IntAt(*s, "web_search_requests", "serverToolUse.web_search_requests"));
  }
  return std::optional<wireUsage>(u);
}

// streamEvent, as far as the reader looks at it.
struct streamEvent {
  // The views here own nothing. They point into the event's payload, into strings held by the
  // FastEvent, or into the JSON tree, so an event has to be used up before Reader::Line returns,
  // and whatever must last longer is copied.
  std::string_view type;
  int64_t index = 0;
  std::optional<wireUsage> message_usage;
  std::string_view block_type, block_id, block_name, block_tool_use_id;
  // Set by the tree decoder alone and points into that tree. After a successful fast parse it is
  // still null, because FastEvent gives up on a content member that isn't null.
  const Json* block_content = nullptr;
  std::string_view delta_type, delta_text, delta_thinking, delta_signature, delta_partial_json, delta_stop_reason;
  std::optional<wireUsage> usage;
  bool has_error = false;
  std::string_view error_message;
};

// Fills e from the tree and stops at the first member of the wrong kind, so the order of the
// checks decides which error is reported when several members are bad. The views written into e
// borrow from v, which must outlive e.
Result<> Decode(const Json& v, streamEvent& e) {
  if (!v.is_object()) return Fail(Mismatch(v, "", "anthropic.streamEvent"));
  QM_ASSIGN_OR_RETURN(e.type, json::StringAt(v, "type", "streamEvent.type"));
  QM_ASSIGN_OR_RETURN(e.index, json::IntAt(v, "index", "streamEvent.index"));
  if (const Json* m = json::Member(v, "message")) {
    if (!m->is_object()) return Fail(Mismatch(*m, "streamEvent.message", "struct"));
    QM_ASSIGN_OR_RETURN(e.message_usage, UsageOf(json::Member(*m, "usage"), "streamEvent.message.usage"));
  }
  if (const Json* b = json::Member(v, "content_block")) {
    if (!b->is_object()) return Fail(Mismatch(*b, "streamEvent.content_block", "struct"));
    QM_ASSIGN_OR_RETURN(e.block_type, json::StringAt(*b, "type", "streamEvent.content_block.type"));
    QM_ASSIGN_OR_RETURN(e.block_id, json::StringAt(*b, "id", "streamEvent.content_block.id"));
    QM_ASSIGN_OR_RETURN(e.block_name, json::StringAt(*b, "name", "streamEvent.content_block.name"));
    QM_ASSIGN_OR_RETURN(e.block_tool_use_id,
                        json::StringAt(*b, "tool_use_id", "streamEvent.content_block.tool_use_id"));
    e.block_content = json::Member(*b, "content");
  }
  if (const Json* d = json::Member(v, "delta")) {
    if (!d->is_object()) return Fail(Mismatch(*d, "streamEvent.delta", "struct"));
    QM_ASSIGN_OR_RETURN(e.delta_type, json::StringAt(*d, "type", "streamEvent.delta.type"));
    QM_ASSIGN_OR_RETURN(e.delta_text, json::StringAt(*d, "text", "streamEvent.delta.text"));
    QM_ASSIGN_OR_RETURN(e.delta_thinking, json::StringAt(*d, "thinking", "streamEvent.delta.thinking"));
    QM_ASSIGN_OR_RETURN(e.delta_signature, json::StringAt(*d, "signature", "streamEvent.delta.signature"));
    QM_ASSIGN_OR_RETURN(e.delta_partial_json, json::StringAt(*d, "partial_json", "streamEvent.delta.partial_json"));
    QM_ASSIGN_OR_RETURN(e.delta_stop_reason, json::StringAt(*d, "stop_reason", "streamEvent.delta.stop_reason"));
  }
  QM_ASSIGN_OR_RETURN(e.usage, UsageOf(json::Member(v, "usage"), "streamEvent.usage"));
  if (const Json* err = json::Member(v, "error")) {
    if (!err->is_object()) return Fail(Mismatch(*err, "streamEvent.error", "struct"));
    e.has_error = true;
    QM_ASSIGN_OR_RETURN(e.error_message, json::StringAt(*err, "message", "streamEvent.error.message"));
  }
  return Ok();
}

// The fast decoder for the common events: one strict pass over the text
// that keeps only the members the reader looks at, with no tree and no copy
// of texts without escapes. Anything it is not sure of (a member of another
// kind, a number that is not a plain integer, search results, invalid UTF-8,
// surrogate escapes) makes it give up, and the tree decoder above decides,
// with Go's error texts.
class FastEvent {
 public:
  // Keeps pointers into text without copying it, so the text must outlive both this object and any
  // event it filled.
  explicit FastEvent(std::string_view text) : p_(text.data()), e_(text.data() + text.size()) {}

  // On false, ev may be partly filled and must be thrown away. On true, the whole text was one
  // object with nothing but white space after it, and ev stays valid as long as this object and
  // its text do.
  bool Parse(streamEvent& ev) {
    ev_ = &ev;
    Space();
    if (p_ == e_ || *p_ != '{') return false;
    if (!Object(kTop)) return false;
    Space();
    return p_ == e_;
  }

 private:
  // Names the object being parsed, so that Member knows which keys count there. Usage and server
  // use come in two kinds each because the same keys may sit at the top level or inside message,
  // and the counts go to different fields of the event.
  enum Ctx { kTop, kMessage, kUsage, kMessageUsage, kServerUse, kMessageServerUse, kBlock, kDelta, kError };

  void Space() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The exact comparison comes first, so the folding one runs only for keys that differ from the
  // wanted name.
  static bool Key(std::string_view k, std::string_view name) { return k == name || json::KeyEqualFold(k, name); }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string at p_ ('"'); out may be null to check and skip it.
  bool String(std::string_view* out) {
    // Works in two passes. The first finds the closing quote and checks every escape, and the
    // second, needed only if there was a backslash, builds the unescaped copy and can therefore
    // read escapes without checking them again.
    ++p_;
    const char* start = p_;
    bool escaped = false;
    bool high = false;
    while (p_ < e_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      // JSON doesn't allow raw control characters inside a string.
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++p_ == e_) return false;
        char x = *p_;
        if (x == 'u') {
          if (e_ - p_ < 5) return false;
          int v = 0;
          for (int i = 1; i <= 4; ++i) {
            int h = Hex(p_[i]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs are left to the tree decoder
          p_ += 5;
          // p_ is already past the escape, so the shared increment at the end of the loop must be
          // skipped or it would swallow the next character.
          continue;
        }
        if (x != '"' && x != '\\' && x != '/' && x != 'b' && x != 'f' && x != 'n' && x != 'r' && x != 't') return false;
      } else if (c >= 0x80) {
        high = true;
      }
      ++p_;
    }
    if (p_ == e_) return false;
    std::string_view raw(start, static_cast<size_t>(p_ - start));
    ++p_;
    // Plain ASCII can't be invalid UTF-8, so the check is paid for only when a byte of 0x80 or
    // more was seen.
    if (high && !text::ValidUTF8(raw)) return false;
    if (!out) return true;
    if (!escaped) {
      *out = raw;
      // Without escapes the view points straight into the payload and nothing is allocated.
      return true;
    }
    // The unescaped text needs an owner that lives as long as the event. Appending to a deque
    // leaves its existing elements in place, so views handed out earlier stay valid, which a
    // vector that reallocates wouldn't ensure for short strings stored inline.
    std::string& s = owned_.emplace_back();
    s.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      char x = raw[++i];
      switch (x) {
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          int v = 0;
          for (int k = 1; k <= 4; ++k) v = v * 16 + Hex(raw[i + k]);
          text::AppendRune(s, static_cast<char32_t>(v));
          // Skips the four hex digits; the loop's own increment then moves past the 'u'.
          i += 4;
          break;
        }
        default: s.push_back(x); break;
      }
    }
    *out = s;
    return true;
  }

  // A number; out, when given, takes a plain integer only.
  bool Number(int64_t* out) {
    // The caller makes sure there is a character at p_. The number's grammar is checked in full
    // even when the value isn't wanted, so that a malformed number sends the event to the tree
    // decoder.
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero stands alone. In "01" the 1 is left unread, and the caller then fails because
    // it expects a comma or a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool plain = true;
    if (p_ < e_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!out) return true;
    // At most 18 characters, sign included, are converted. The largest such value, eighteen nines,
    // fits in int64_t, so the loop below can't overflow; longer numbers go to the tree decoder.
    if (!plain || p_ - start > 18) return false;
    int64_t v = 0;
    for (const char* q = *start == '-' ? start + 1 : start; q < p_; ++q) v = v * 10 + (*q - '0');
    *out = *start == '-' ? -v : v;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Consumes the null when it finds one. On false p_ hasn't moved, so the caller can go on to test
  // for the kind it wants, and a broken word such as "nul" fails that test too.
  bool IsNull() {
    if (p_ < e_ && *p_ == 'n') return Literal("null");
    return false;
  }

  // Checks and passes over a value of any kind without keeping it. The depth limit bounds the
  // recursion, so deeply nested input makes the fast decoder give up instead of using up the
  // stack.
  bool Skip(int depth = 0) {
    if (p_ == e_ || depth > 64) return false;
    switch (*p_) {
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p_;
        Space();
        if (p_ < e_ && *p_ == close) {
          ++p_;
          return true;
        }
        for (;;) {
          if (object) {
            if (p_ == e_ || *p_ != '"' || !String(nullptr)) return false;
            Space();
            if (p_ == e_ || *p_ != ':') return false;
            ++p_;
            Space();
          }
          if (!Skip(depth + 1)) return false;
          Space();
          if (p_ == e_) return false;
          if (*p_ == ',') {
            ++p_;
            // After a comma another element must follow. In "[1,]" the next Skip meets the
            // bracket, takes it for a number and fails, and in an object the check for a quote
            // fails the same way.
            Space();
            continue;
          }
          if (*p_ != close) return false;
          ++p_;
          return true;
        }
      }
      default: return Number(nullptr);
    }
  }

  // A wanted text member: a string, or null to leave it.
  bool WantString(std::string_view& out) { return IsNull() || (p_ < e_ && *p_ == '"' && String(&out)); }
  bool WantInt(int64_t& out) {
    if (IsNull()) return true;
    return p_ < e_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && Number(&out);
  }
  bool WantObject(Ctx ctx) {
    if (IsNull()) return true;
    return p_ < e_ && *p_ == '{' && Object(ctx);
  }
  // The optional is filled before Object runs because Member reaches the counts through UsageFor,
  // which dereferences it. An existing value is kept, so a repeated usage member writes over the
  // same counts field by field.
  bool WantUsage(std::optional<wireUsage>& u, Ctx ctx) {
    if (IsNull()) return true;
    if (p_ == e_ || *p_ != '{') return false;
    if (!u) u = wireUsage{};
    return Object(ctx);
  }

  // May be called only while the matching usage object is being parsed, as it dereferences an
  // optional that WantUsage has set.
  wireUsage& UsageFor(Ctx ctx) { return ctx == kUsage || ctx == kServerUse ? *ev_->usage : *ev_->message_usage; }

  // Called with p_ on the value that belongs to k, and must consume exactly that value. Unknown
  // keys are skipped but still checked. When a key is repeated the later value replaces the
  // earlier one, while a null leaves it as it was.
  bool Member(Ctx ctx, std::string_view k) {
    streamEvent& e = *ev_;
    switch (ctx) {
      case kTop:
        if (Key(k, "type")) return WantString(e.type);
        if (Key(k, "index")) return WantInt(e.index);
        if (Key(k, "message")) return WantObject(kMessage);
        if (Key(k, "content_block")) return WantObject(kBlock);
        if (Key(k, "delta")) return WantObject(kDelta);
        if (Key(k, "usage")) return WantUsage(e.usage, kUsage);
        if (Key(k, "error")) {
          if (IsNull()) return true;
          e.has_error = true;
          return WantObject(kError);
        }
        return Skip();
      case kMessage:
        if (Key(k, "usage")) return WantUsage(e.message_usage, kMessageUsage);
        return Skip();
      case kUsage:
      case kMessageUsage: {
        wireUsage& u = UsageFor(ctx);
        if (Key(k, "input_tokens")) return WantInt(u.input);
        if (Key(k, "output_tokens")) return WantInt(u.output);
        if (Key(k, "cache_creation_input_tokens")) return WantInt(u.cache_creation);
        if (Key(k, "cache_read_input_tokens")) return WantInt(u.cache_read);
        if (Key(k, "server_tool_use")) return WantObject(ctx == kUsage ? kServerUse : kMessageServerUse);
        return Skip();
      }
      case kServerUse:
      case kMessageServerUse:
        if (Key(k, "web_search_requests")) return WantInt(UsageFor(ctx).web_search_requests);
        return Skip();
      case kBlock:
        if (Key(k, "type")) return WantString(e.block_type);
        if (Key(k, "id")) return WantString(e.block_id);
        if (Key(k, "name")) return WantString(e.block_name);
        if (Key(k, "tool_use_id")) return WantString(e.block_tool_use_id);
        if (Key(k, "content")) return IsNull();  // search results go through the tree decoder
        return Skip();
      case kDelta:
        if (Key(k, "type")) return WantString(e.delta_type);
        if (Key(k, "text")) return WantString(e.delta_text);
        if (Key(k, "thinking")) return WantString(e.delta_thinking);
        if (Key(k, "signature")) return WantString(e.delta_signature);
        if (Key(k, "partial_json")) return WantString(e.delta_partial_json);
        if (Key(k, "stop_reason")) return WantString(e.delta_stop_reason);
        return Skip();
      case kError:
        if (Key(k, "message")) return WantString(e.error_message);
        return Skip();
    }
    return false;
  }

  // Starts on the '{' and ends just past the matching '}'. Failure leaves p_ and depth_ where they
  // were, which does no harm because each false is passed up until Parse itself returns false.
  bool Object(Ctx ctx) {
    if (++depth_ > 64) return false;
    ++p_;
    Space();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (p_ == e_ || *p_ != '"' || !String(&key)) return false;
      Space();
      if (p_ == e_ || *p_ != ':') return false;
      ++p_;
      Space();
      if (!Member(ctx, key)) return false;
      Space();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        Space();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  const char* p_;
  const char* e_;
  streamEvent* ev_ = nullptr;
  int depth_ = 0;
  std::deque<std::string> owned_;

  friend class Reader;
};

// Reasons without a mapping pass through unchanged, and so does the empty string when no stop
// reason was received.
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

// The most recent server tool block. Its input arrives in deltas and its result in a separate,
// later block, so the name and input are kept here until WebSearchChunk needs them.
struct serverToolUse {
  std::string id;
  std::string name;
  // Starts at -1 so that, before any server tool block, an input delta for block 0 isn't taken for
  // server tool input.
  int64_t index = -1;
  std::string input;
};

// Turns event lines into chunks one at a time and carries what must outlive an event: tool calls
// still being built, the server tool input, the merged usage and the stop reason. It holds its
// context, client and stream by reference, so they must outlive it.
class Reader {
 public:
  Reader(const Context& ctx, const client& c, const ChunkStream& ch) : ctx_(ctx), c_(c), ch_(ch) {}

  // False when the stream ended (done, error or a failed delivery).
  bool Line(std::string_view line) {
    line = text::TrimSpace(line);
    // Other lines, such as blank separators and "event:" lines, are passed over without ending the
    // stream; the event's kind is read from the JSON's type member. Each data line is taken as one
    // complete event.
    if (!line.starts_with("data:")) return true;
    std::string_view payload = text::TrimSpace(line.substr(5));
    if (payload.empty()) return true;
    {
      FastEvent fast(payload);
      streamEvent e;
      // Event runs inside this block because its views may point into strings owned by fast. If
      // the parse fails, the half-filled event is dropped and the tree decoder starts with a new
      // one.
      if (fast.Parse(e)) return Event(e);
    }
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
  // Usage can arrive at the start and again in later deltas, so the larger of each count is kept
  // instead of a sum. With input 100 and output 1 first, then output 50 alone, the result is 100
  // and 50, not 51.
  void Merge(const std::optional<wireUsage>& u) {
    if (!u) return;
    any_usage_ = true;
    usage_.input = std::max(usage_.input, u->input);
    usage_.output = std::max(usage_.output, u->output);
    usage_.cache_creation = std::max(usage_.cache_creation, u->cache_creation);
    usage_.cache_read = std::max(usage_.cache_read, u->cache_read);
    usage_.web_search_requests = std::max(usage_.web_search_requests, u->web_search_requests);
  }

  // Returns false once nothing more should be read. Event and block types not named here are
  // ignored and reading goes on.
  bool Event(const streamEvent& e) {
    const std::string_view t = e.type;
    if (t == "message_start") {
      Merge(e.message_usage);
    } else if (t == "message_delta") {
      // The reason is held back until message_stop, where it goes out with the usage. An event
      // without one doesn't erase an earlier one.
      if (!e.delta_stop_reason.empty()) stop_reason_ = std::string(e.delta_stop_reason);
      Merge(e.usage);
    } else if (t == "content_block_start") {
      if (e.block_type == "tool_use") {
        ToolCall call = Call(e.block_id, e.block_name);
        // A copy is stored under the block's index, since deltas and the stop event refer to the
        // block by index and the original is moved into the start chunk.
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
          // One delta may cross several steps but sends one chunk. If the length goes from 1000 to
          // 5000, step is 5000 / 2048 = 2, the mark jumps from 0 to 2, and the next report comes
          // at 6144 bytes.
          if (step > mark) {
            mark = step;
            Chunk progress = CallChunk(ChunkToolCallProgress, Call(it->second.ID, it->second.Name));
            progress.ArgChars = len;
            return Send(std::move(progress));
          }
        }
      }
    } else if (t == "content_block_stop") {
      // Stops of text, thinking and server tool blocks find no entry and send nothing. For a tool
      // call this is where the complete arguments are delivered, as the progress chunks carry just
      // their length.
      if (auto it = open_.find(e.index); it != open_.end()) {
        ToolCall call = std::move(it->second);
        open_.erase(it);
        return Send(CallChunk(ChunkToolCall, std::move(call)));
      }
    } else if (t == "message_stop") {
      // Usage goes before the done chunk, and if its delivery fails the done chunk isn't
      // attempted. False is returned in either case because the message is over.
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

  // The prompt is the sum of uncached, cache-writing and cache-reading input. With input 100,
  // creation 200, read 700 and output 50, the prompt is 1000, the total 1050, hits 700 and misses
  // 300; on a native client the 200 written tokens are billed as 250.
  Usage UsageChunk() const {
    const wireUsage& u = usage_;
    Usage out;
    out.PromptTokens = u.input + u.cache_creation + u.cache_read;
    out.CompletionTokens = u.output;
    out.TotalTokens = out.PromptTokens + u.output;
    out.CacheHitTokens = u.cache_read;
    out.CacheMissTokens = u.input + u.cache_creation;
    out.CacheWriteTokens = u.cache_creation;
    if (c_.nativeAnthropic && u.cache_creation > 0)
      out.CacheWriteBilledTokens = static_cast<double>(u.cache_creation) * 1.25;
    out.FinishReason = MapStopReason(stop_reason_);
    out.ServerToolRequests = u.web_search_requests;
    ApplyRequestAttemptCount(ctx_, &out);
    return out;
  }

  // Gives nothing when the block has no content or the content yields no readable results, and the
  // stream then simply continues. The content is encoded back to text because the formatter takes
  // JSON text, not a tree.
  std::optional<Chunk> WebSearchChunk(const streamEvent& e) const {
    std::string text;
    if (e.block_content) {
      if (auto raw = json::Encode(*e.block_content)) text = formatWebSearchResults(*raw);
    }
    if (text.empty()) return std::nullopt;
    ToolCall call;
    // The block index is added to the tool use id, so two result blocks for the same id still get
    // different ids, such as "a#3" and "a#5".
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

// Returns an empty string for anything that isn't a list of results, which the caller takes as
// nothing to show. A result with title T and url U becomes "- **T**" with "<U>" indented on the
// line below, with blank space around the whole list.
std::string formatWebSearchResults(std::string_view content) {
  auto v = json::Decode(content);
  if (!v || !v->is_array()) return "";
  std::string body;
  for (const auto& r : *v) {
    if (!r.is_object()) {
      // A null entry is skipped, but any other non-object means the content has a different shape,
      // so results already gathered are dropped too.
      if (r.is_null()) continue;
      return "";  // not a list of results
    }
    auto field = [&](std::string_view key) -> std::string {
      const Json* f = json::FindKeyFold(r, key);
      return f && f->is_string() ? f->get<std::string>() : std::string();
    };
    std::string title = field("title");
    std::string url = field("url");
    // An entry with neither a title nor a url has nothing to show; a title or url that isn't a
    // string counts as empty.
    if (title.empty() && url.empty()) continue;
    body += fmt::format("\n- **{}**", title);
    if (!url.empty()) body += fmt::format("\n  <{}>", url);
  }
  if (body.empty()) return "";
  return "\n" + body + "\n";
}

void readStream(const Context& ctx, const client& c, netclient::Response resp, const ChunkStream& ch) {
  Clock& clock = c.clock ? *c.clock : DefaultClock();
  // An idle timeout of zero or less in the client selects the default kIdleTimeout.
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
    // Every line counts as activity, including those the reader ignores, so a stream that sends
    // only blank or comment lines isn't treated as stalled.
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
  // Stopped before the outcome is examined and before the body is closed.
  watchdog.Stop();
  // If the reader ended the stream, it has already sent its final chunk or delivery has failed, so
  // no second error may follow. A finished context gets no error chunk either.
  if (!ended && !ctx.Done()) {
    // Tested before read_err, so a stall is reported as a stall even if the read returned an error
    // as well.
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
  // Reached on every path, after the last Send, so the receiving side sees the stream close
  // whether it ended well, failed or was cancelled.
  ch->Close();
  resp.body->Close();
}

}  // namespace qm::provider::anthropic
