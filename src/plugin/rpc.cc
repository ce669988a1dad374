/*
 * Holds the JSON-RPC pieces that MCP transports share. Inbound bytes are cut into lines by
 * lineFramer, then decoded either as answers to our calls or as messages from the server;
 * requests, cancel notices and replies are built as text in the other direction. Progress
 * notifications are matched by token to a registered sink through progressRouter, which guards its
 * map with a mutex. The last part wraps startup errors with their stage, elapsed time and masked
 * stderr, so that these can be read back from the error chain.
 */
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "json/decode.h"
#include "json/encode.h"
#include "plugin/rpc_internal.h"
#include "plugin/transport.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

using Json = nlohmann::json;

// The reconnecting wrapper looks for this sentinel to decide whether to dial again, so it belongs
// only on errors that mean the transport is gone.
const Error errConnectionEnded = Error::Sentinel("mcp connection ended");

namespace {

struct goneMark {};

// Whole numbers print without a fraction: 3.0 gives "3". The 9e15 bound stays below 2^53, about
// 9.007e15, so the integer conversion is exact. Larger or fractional values use the JSON form, and
// one that cannot be encoded gives an empty string.
std::string numberText(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  std::string out;
  if (!json::AppendDouble(out, v)) return "";
  return out;
}

// Other bytes are percent-encoded by mcpRoots. The percent sign is not in the set, so a literal
// one in a path becomes %25.
bool urlPathByteKept(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("@-_.~$&+,/:;=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Chunks may split or combine lines freely. After {"a" and then :1} with a newline and {"b, the
// callback gets {"a":1}, and {"b waits in line_ for the next chunk. The view passed to on_line
// points into line_, so it is valid only during the callback.
Error lineFramer::feed(std::string_view got, const std::function<void(std::string_view)>& on_line) {
  if (failed_) return Error::New("inbound framing already failed");
  while (!got.empty()) {
    const size_t nl = got.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? got : got.substr(0, nl);
    // Tested before appending, so the buffer does not grow past the limit. The newline is not
    // counted, and a line of exactly limit_ bytes still passes.
    if (line_.size() + piece.size() > limit_) {
      // The failure is permanent: the rest of the long line is still to come and would otherwise
      // be taken for a new message.
      failed_ = true;
      line_.clear();
      line_.shrink_to_fit();
      // A limit of 4194304 is reported as "4 MiB", one of 1000 as "1000-byte".
      const std::string limit = limit_ % (1u << 20) == 0 ? text::Sprintf("%d MiB", limit_ >> 20)
                                                          : text::Sprintf("%d-byte", limit_);
      return Error::New(text::Sprintf("inbound message longer than the %s line limit", limit));
    }
    line_.append(piece);
    if (nl == std::string_view::npos) break;
    // Blank lines are dropped, and trimming also removes the carriage return of a CRLF ending.
    if (std::string_view t = text::TrimSpace(line_); !t.empty()) on_line(t);
    line_.clear();
    // One large answer does not keep its buffer for the connection's life.
    if (line_.capacity() > (1u << 20)) line_.shrink_to_fit();
    got.remove_prefix(nl + 1);
  }
  return {};
}

// Delivers a last line that the stream ended without a newline. After a framing failure nothing is
// delivered.
void lineFramer::finish(const std::function<void(std::string_view)>& on_line) {
  if (failed_) return;
  if (std::string_view t = text::TrimSpace(line_); !t.empty()) on_line(t);
  line_.clear();
}

// A null error stays null, so a successful result can be passed through without becoming a
// failure.
Error markGone(Error err) {
  if (!err) return err;
  // The text stays the error's own; both the error and the sentinel are in its chain.
  return Error::Typed(goneMark{}, err.Message(), Error::Join({err, errConnectionEnded}));
}

// An id of 0 means a notification and leaves the member out, so real requests must number from
// another value. Null params are left out as well, while an empty object is sent as {}.
Result<std::string> encodeRequest(int64_t id, std::string_view method, const Json* params) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id != 0) out += ",\"id\":" + std::to_string(id);
  out += ",\"method\":";
  json::AppendQuoted(out, method);
  if (params && !params->is_null()) {
    QM_ASSIGN_OR_RETURN(std::string p, json::Encode(*params));
    out += ",\"params\":" + p;
  }
  out += "}";
  return out;
}

Error rpcErrorValue(const rpcError& e) { return Error::New(text::Sprintf("rpc error %d: %s", e.Code, e.Message)); }

// Gives nothing for a line that is not a usable response, including one whose id is not an
// integer. A missing id leaves the default in ID.
std::optional<rpcResponse> decodeResponse(std::string_view line) {
  auto v = json::Decode(line);
  if (!v || !v->is_object()) return std::nullopt;
  rpcResponse r;
  auto id = v->find("id");
  if (id != v->end()) {
    if (!id->is_number_integer()) return std::nullopt;
    r.ID = id->get<int64_t>();
  }
  if (auto res = v->find("result"); res != v->end()) {
    // The result is kept as JSON text for the caller to decode. An explicit null becomes the text
    // null, which differs from a missing result.
    auto enc = json::Encode(*res);
    if (!enc) return std::nullopt;
    r.Result = std::move(*enc);
  }
  // A null error counts as no error. One that is present must be an object, with an integer code
  // and a string message if these are given.
  if (auto err = v->find("error"); err != v->end() && !err->is_null()) {
    if (!err->is_object()) return std::nullopt;
    rpcError e;
    if (auto c = err->find("code"); c != err->end()) {
      if (!c->is_number_integer()) return std::nullopt;
      e.Code = c->get<int64_t>();
    }
    if (auto m = err->find("message"); m != err->end()) {
      if (!m->is_string()) return std::nullopt;
      e.Message = m->get<std::string>();
    }
    r.Err = std::move(e);
  }
  return r;
}

std::optional<inboundMessage> decodeInboundMessage(std::string_view bytes) {
  // Nesting is checked on the raw bytes, before the decoder builds a tree from them.
  if (!json::NestingWithin(bytes, kMaxInboundDepth)) return std::nullopt;
  auto v = json::Decode(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  inboundMessage m;
  if (auto id = v->find("id"); id != v->end()) {
    // The id is kept as JSON text, since a server may use a string or a number. A string id keeps
    // its quotes, and serverRequestReply can echo it unchanged.
    auto enc = json::Encode(*id);
    if (!enc) return std::nullopt;
    m.ID = std::move(*enc);
  }
  if (auto method = v->find("method"); method != v->end() && !method->is_null()) {
    if (!method->is_string()) return std::nullopt;
    m.Method = method->get<std::string>();
  }
  if (auto p = v->find("params"); p != v->end()) {
    auto enc = json::Encode(*p);
    if (!enc) return std::nullopt;
    m.Params = std::move(*enc);
  }
  return m;
}

// Works on the encoded id from decodeInboundMessage: a missing id is empty and an explicit null is
// the text null. Neither gets a reply.
bool isNotificationID(std::string_view raw_id) {
  std::string_view t = text::TrimSpace(raw_id);
  return t.empty() || t == "null";
}

std::vector<mcpRoot> mcpRoots(std::string_view workspace_root) {
  std::string_view trimmed = text::TrimSpace(workspace_root);
  if (trimmed.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(std::string(trimmed)), ec);
  if (ec) return {};
  std::string cleaned = abs.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::string slashed = cleaned;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string host, path;
  if (slashed.starts_with("//")) {
    std::string rest = slashed.substr(2);
    size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  } else if (slashed.size() >= 2 && std::isalpha(static_cast<unsigned char>(slashed[0])) && slashed[1] == ':') {
    path = "/" + slashed;
  } else {
    path = slashed;
  }
  std::string uri = "file://" + host;
  for (unsigned char c : path) {
    if (urlPathByteKept(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += text::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  std::string name = std::filesystem::path(cleaned).filename().string();
  // A root directory has no last component, so the whole path serves as its name.
  if (name.empty() || name == ".") name = cleaned;
  return {{uri, name}};
}

std::string serverRequestReply(std::string_view raw_id, std::string_view method, const std::vector<mcpRoot>& roots) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  // Inserted as it is, so raw_id must already be valid JSON text; a bare string without quotes
  // would break the reply.
  out += raw_id;
  if (method == "ping") {
    out += R"(,"result":{}})";
  } else if (method == "roots/list") {
    out += R"(,"result":{"roots":[)";
    for (size_t i = 0; i < roots.size(); ++i) {
      if (i) out += ",";
      out += "{\"uri\":";
      json::AppendQuoted(out, roots[i].URI);
      if (!roots[i].Name.empty()) {
        out += ",\"name\":";
        json::AppendQuoted(out, roots[i].Name);
      }
      out += "}";
    }
    out += "]}}";
  } else {
    // -32601 is JSON-RPC's code for an unknown method. Answering lets the server stop waiting for
    // a reply.
    out += R"(,"error":{"code":-32601,"message":"Method not found"}})";
  }
  return out;
}

// Strings and numbers share one key space: 7, 7.0 and "7" all give the key "7", so a token still
// matches if the server echoes it in another form. Other types give an empty key, which is never
// registered.
std::string progressTokenKey(const Json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number_integer()) return token.dump();
  if (token.is_number_float()) return numberText(token.get<double>());
  return "";
}

// Progress 3 of 10 with message "Indexing" gives "Indexing (3/10)" and a newline. A total without
// a progress value is not shown.
std::string formatMCPProgress(std::string_view message, const std::optional<double>& progress,
                              const std::optional<double>& total) {
  std::string label(text::TrimSpace(message));
  if (label.empty()) label = "MCP progress";
  if (progress && total) return text::Sprintf("%s (%s/%s)\n", label, numberText(*progress), numberText(*total));
  if (progress) return text::Sprintf("%s (%s)\n", label, numberText(*progress));
  return label + "\n";
}

std::function<void()> progressRouter::registerProgress(std::string token, tool::ProgressFunc sink) {
  if (token.empty() || !sink) return [] {};
  {
    std::lock_guard lock(mu_);
    // Registering a token again replaces its sink.
    sinks_[token] = std::move(sink);
  }
  // The returned function refers to this router and must not be run after the router is destroyed.
  return [this, token] {
    std::lock_guard lock(mu_);
    sinks_.erase(token);
  };
}

// Returns true only if a sink was called. A malformed field or an unknown token drops the whole
// notification.
bool progressRouter::dispatchProgress(std::string_view raw_params) {
  auto v = json::Decode(raw_params);
  if (!v || !v->is_object()) return false;
  auto tok = v->find("progressToken");
  if (tok == v->end()) return false;
  const std::string key = progressTokenKey(*tok);
  if (key.empty()) return false;
  std::optional<double> progress, total;
  std::string message;
  if (auto p = v->find("progress"); p != v->end()) {
    if (!p->is_number()) return false;
    progress = p->get<double>();
  }
  if (auto t = v->find("total"); t != v->end()) {
    if (!t->is_number()) return false;
    total = t->get<double>();
  }
  if (auto m = v->find("message"); m != v->end()) {
    if (!m->is_string()) return false;
    message = m->get<std::string>();
  }
  tool::ProgressFunc sink;
  {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(key);
    if (it == sinks_.end()) return false;
    // The sink is copied under the lock and called after its release, so it may register or
    // unregister tokens without deadlocking on mu_.
    sink = it->second;
  }
  sink(formatMCPProgress(message, progress, total));
  return true;
}

std::string cancelReason(const Error& cause) {
  return Is(cause, kDeadlineExceeded) ? "client deadline exceeded" : "client cancelled the call";
}

std::optional<std::string> cancelNotice(std::string_view method, int64_t id, const Error& cause) {
  // No notice is built for a cancelled initialize call, so callers must accept an empty result.
  if (method == "initialize") return std::nullopt;
  // requestId must be the number the original request was sent with. The notice itself is encoded
  // with id 0, so it carries no id and expects no answer.
  Json params = {{"requestId", id}, {"reason", cancelReason(cause)}};
  auto line = encodeRequest(0, "notifications/cancelled", &params);
  if (!line) return std::nullopt;
  return *line;
}

// ---- Start failures ----

namespace {

std::string startupFailureText(const startupFailure& f) {
  std::string stage(text::TrimSpace(f.Stage));
  if (stage.empty()) stage = "unknown";
  std::string out = text::Sprintf("MCP startup %s failed after %s: %s", stage, formatElapsed(f.Elapsed),
                                  f.Err ? f.Err.Message() : std::string("<nil>"));
  if (!text::TrimSpace(f.Stderr).empty()) out += "; stderr: " + std::string(text::TrimSpace(f.Stderr));
  return out;
}

}  // namespace

// Wraps cause with what is known about the failed start; the cause stays in the chain, so checks
// such as Is still find it.
Error newStartupFailure(std::string_view stage, Time start, std::string_view stderr_text, Error cause) {
  if (!cause) return cause;
  // An error that already carries a stage is returned unchanged, so the innermost stage wins when
  // several layers wrap the same failure.
  if (As<startupFailure>(cause)) return cause;
  startupFailure f;
  f.Stage = std::string(text::TrimSpace(stage));
  // Clamped to zero in case the clock was set back since start.
  f.Elapsed = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(DefaultClock().Now() - start));
  // Masked before the message is built, so both the stored field and the error text hold the
  // masked stderr.
  f.Stderr = secrets::RedactCredentials(text::TrimSpace(stderr_text));
  f.Err = cause;
  std::string message = startupFailureText(f);
  return Error::Typed(std::move(f), std::move(message), cause);
}

// Searches the chain, so further wrapping does not hide the details; any other error gives empty
// ones.
startupDetails startupFailureDetails(const Error& err) {
  const startupFailure* f = As<startupFailure>(err);
  if (!f) return {};
  return {f->Stage, f->Elapsed, f->Stderr};
}

std::string formatElapsed(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // From one millisecond up the value is rounded to whole milliseconds, so 1234567 ns becomes 1
  // ms. Shorter times keep their precision, as rounding could turn them into zero.
  if (ns >= std::chrono::milliseconds(1)) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::round<std::chrono::milliseconds>(ns));
  }
  return text::FormatDuration(ns);
}

}  // namespace qm::plugin
