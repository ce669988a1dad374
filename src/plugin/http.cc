// The streamable HTTP transport: one POST per JSON-RPC message, answered with
// one JSON document or an event stream that carries the answer after the
// server's own progress notes and requests. No task of its own: every
// message is a request made on the caller's task.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "mcpdiag/auth_material.h"
#include "netclient/errors.h"
#include "netclient/proxy.h"
#include "netclient/urlutil.h"
#include "plugin/http_internal.h"
#include "plugin/oauth_internal.h"
#include "plugin/rpc_internal.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::plugin {

using Json = nlohmann::json;

namespace {

std::string defaultPort(const url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return "";
}

// An answer as the HTTP transports read it: a null id (the SDK's error
// answers to requests it could not place) counts as no id.
std::optional<rpcResponse> decodeHTTPResponse(std::string_view text) {
  // The strict reading comes first, and only an object whose id is present and null gets a second
  // try, with the id removed. A message that fails for another reason stays rejected.
  if (auto r = decodeResponse(text)) return r;
  auto v = json::Decode(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto id = v->find("id");
  if (id == v->end() || !id->is_null()) return std::nullopt;
  v->erase(id);
  return decodeResponse(v->dump());
}

}  // namespace

bool sameHTTPOrigin(const url::URL& a, const url::URL& b) {
  return text::ToLower(a.scheme) == text::ToLower(b.scheme) &&
         text::ToLower(a.Hostname()) == text::ToLower(b.Hostname()) && defaultPort(a) == defaultPort(b);
}

bool sameHTTPOrigin(std::string_view a, std::string_view b) {
  auto ua = url::Parse(a);
  auto ub = url::Parse(b);
  // A URL that cannot be parsed has no origin in common with anything, not even with an identical
  // text.
  return ua && ub && sameHTTPOrigin(*ua, *ub);
}

mcpHTTPClientPtr newMCPHTTPClient() {
  auto proxy = netclient::EnvProxyFunc(netclient::EnvProxyConfigFromEnvironment());
  return std::make_shared<mcpHTTPClient>(netclient::NewTransportWithProxy({}, std::move(proxy)));
}

namespace {

// A configured URL may carry a key in its query: error texts show it masked.
Error mcpURLError(std::string_view method, std::string_view url, Error cause) {
  return netclient::MakeURLError(method, secrets::MaskURL(url), std::move(cause));
}

}  // namespace

// Redirects are followed here, one request per round, and only to the origin of the first URL,
// because the request's headers, including Authorization and the session id, go along on each hop.
// A redirect elsewhere is handed back as the response, so the caller sees its 3xx status.
Result<netclient::Response> mcpHTTPClient::Do(const Context& ctx, netclient::Request req) const {
  auto first = url::Parse(req.url);
  if (!first) return Fail(mcpURLError(req.method, req.url, first.error()));
  const std::string first_method = req.method;
  for (int redirects = 0;; ++redirects) {
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) {
      Error cause = resp.error();
      // A transport may report just a broken connection when the context ended. Joining the
      // context's error to the cause lets callers recognise a cancellation with Is, and the
      // message becomes that of the context.
      if (ctx.Done() && !Is(cause, ctx.Err())) cause = Error::WithCause(ctx.Err().Message(), Error::Join({ctx.Err(), cause}));
      return Fail(mcpURLError(first_method, req.url, cause));
    }
    const int code = resp->status_code;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return resp;
    const std::string location = resp->header.Get("Location");
    if (location.empty()) return resp;
    auto base = url::Parse(req.url);
    auto next = base ? netclient::ResolveReference(*base, location) : Fail(base.error());
    // The comparison is with the first URL, not the previous hop, so a chain of redirects cannot
    // drift away from where it began.
    if (!next || !sameHTTPOrigin(*first, *next)) return resp;
    // redirects is 0 for the first response, so the tenth redirect within the origin, where 9 + 1
    // reaches 10, ends in an error instead of an eleventh request.
    if (redirects + 1 >= 10) {
      resp->body->Close();
      return Fail(mcpURLError(first_method, location, Error::New("stopped after 10 redirects")));
    }
    (void)netclient::ReadAll(*resp->body, 2 << 10);
    // Up to 2 << 10 = 2048 bytes are read before closing, because an HTTP/1.1 connection can carry
    // another request only after the previous body has been consumed.
    resp->body->Close();
    // 307 and 308 repeat the request unchanged. After 301, 302 or 303 a POST goes on as a GET
    // without its body, so the header describing that body is dropped too.
    if (code != 307 && code != 308 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.header.Del("Content-Type");
    }
    req.url = next->String();
  }
}

Error newHTTPSessionExpiredError(int status, std::string body) {
  std::string message = body.empty() ? text::Sprintf("http %d: MCP session expired", status)
                                     : text::Sprintf("http %d: %s", status, body);
  // The type carries the status and body, so isHTTPSessionExpired recognises the condition through
  // added context without searching the message.
  return Error::Typed(httpSessionExpiredError{status, std::move(body)}, std::move(message));
}

bool isHTTPSessionExpired(const Error& err) { return As<httpSessionExpiredError>(err) != nullptr; }

bool isHTTPSessionExpiredResponse(int status, std::string_view body) {
  // A 404 alone is not enough, since a wrong path gives one too. The body must also be a JSON-RPC
  // error with code -32001 whose message contains "session not found" in any letter case. Nesting
  // is checked before parsing, so a deeply nested body is turned away early.
  if (status != 404 || !json::NestingWithin(body, kMaxInboundDepth)) return false;
  auto r = decodeHTTPResponse(text::TrimSpace(body));
  if (!r || !r->Err || r->Err->Code != -32001) return false;
  return text::ToLower(r->Err->Message).find("session not found") != std::string::npos;
}

Result<std::string> decodeRPCResult(std::string_view body, std::string_view server) {
  std::string_view trimmed = text::TrimSpace(body.substr(0, std::min<size_t>(body.size(), kMaxHTTPBody)));
  if (!json::NestingWithin(trimmed, kMaxInboundDepth)) {
    return Fail(text::GoErrorf("plugin %q: decode response: %w", server, Error::New("response nests too deeply")));
  }
  // The text is parsed once for plain JSON and again as a response, so that broken JSON is
  // reported with the parser's own error and valid JSON of the wrong shape with a separate one.
  auto v = json::Decode(trimmed);
  if (!v) return Fail(text::GoErrorf("plugin %q: decode response: %w", server, v.error()));
  auto r = decodeHTTPResponse(trimmed);
  if (!r) {
    return Fail(text::GoErrorf("plugin %q: decode response: %w", server, Error::New("not a JSON-RPC response")));
  }
  if (r->Err) return Fail(text::GoErrorf("plugin %q: %w", server, rpcErrorValue(*r->Err)));
  return r->Result;
}

// ---- server-sent events ----

bool sseEventReader::nextLine(std::string& line) {
  while (true) {
    // Bytes from pos_ on are unread. A line is returned without its ending, so "data: x\r\n" and
    // "data: x\n" both give "data: x".
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // No line end was found, so everything unread belongs to one line. Past the limit it becomes
    // an error instead of growing the buffer further.
    if (buf_.size() - pos_ > static_cast<size_t>(kMaxHTTPBody)) {
      err_ = Error::New("bufio.Scanner: token too long");
      return false;
    }
    if (eof_) {
      // A last line without a line end is still delivered. The next call then finds nothing unread
      // and returns false with err_ unset, which next takes as a normal end.
      if (pos_ < buf_.size()) {
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      return false;
    }
    if (pos_ > 0) {
      // Consumed bytes are dropped before more are read, so the buffer holds just the unfinished
      // line plus the new block.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t want = 64 << 10;
    // left_ is the number of bytes the stream may still deliver, and a negative value means no
    // limit. When it reaches 0 the stream is treated as ended, not as failed.
    if (left_ >= 0) want = std::min<size_t>(want, static_cast<size_t>(left_));
    if (want == 0) {
      eof_ = true;
      continue;
    }
    const size_t old = buf_.size();
    // The buffer grows by the wanted size, at most 64 << 10 = 65536 bytes, and is then cut to what
    // arrived. Without the cut, the filler bytes would be read as part of a line.
    buf_.resize(old + want);
    auto n = read_(buf_.data() + old, want);
    if (!n) {
      buf_.resize(old);
      err_ = n.error();
      return false;
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    if (left_ >= 0) left_ -= static_cast<int64_t>(*n);
  }
}

sseEventReader::Step sseEventReader::next(Event& out) {
  // The end is sticky: once the stream has ended or failed, further calls give the same answer
  // without reading again.
  if (done_) return err_ ? Step::kError : Step::kEnd;
  out = Event{};
  bool have_data = false;
  std::string line;
  while (true) {
    if (!nextLine(line)) {
      done_ = true;
      if (err_) return Step::kError;
      // A stream that ends without the closing blank line still yields its last event; the call
      // after that returns kEnd.
      return have_data ? Step::kEvent : Step::kEnd;
    }
    if (line.empty()) {
      // A blank line ends an event. The lines "event: m", "data: a", "data: b" and a blank one
      // give the name "m" and the data "a\nb". Without data there is no event, and a name read so
      // far is forgotten. Fields other than data and event are skipped.
      if (have_data) return Step::kEvent;
      out.name.clear();
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view v = std::string_view(line).substr(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (out.data.size() + v.size() + 1 > static_cast<size_t>(kMaxHTTPBody)) {
        err_ = Error::New("SSE event data exceeds 16 MiB");
        done_ = true;
        return Step::kError;
      }
      if (have_data) out.data.push_back('\n');
      out.data.append(v);
      have_data = true;
    } else if (line.starts_with("event:")) {
      out.name = text::Trimmed(std::string_view(line).substr(6));
    }
  }
}

// ---- the transport ----

namespace {

// mu_ guards nextID_ and session_ and is not held during a request, so a slow call does not block
// another. The server's session id is taken from responses and sent with later requests.
class httpTransport final : public Transport, public ProgressTransport {
 public:
  httpTransport(const Spec& spec, mcpHTTPClientPtr client, mcpOAuthClientPtr oauth,
                Error oauth_refusal)
      : name_(spec.Name),
        url_(spec.URL),
        headers_(spec.Headers),
        client_(std::move(client)),
        roots_(mcpRoots(spec.WorkspaceRoot)),
        oauth_(std::move(oauth)),
        oauthRefusal_(std::move(oauth_refusal)) {}

  ~httpTransport() override {
    if (oauth_) oauth_->flushUnsaved();
  }

  Result<std::string> call(const Context& ctx, std::string_view method, const Json* params) override {
    int64_t id;
    {
      std::lock_guard lock(mu_);
      // Ids begin at 1, because notify passes 0 for a message that expects no answer.
      id = ++nextID_;
    }
    QM_ASSIGN_OR_RETURN(std::string body, encodeRequest(id, method, params));
    auto resp = send(ctx, body);
    if (!resp) return Fail(text::GoErrorf("plugin %q: %s: %w", name_, method, resp.error()));
    captureSession(*resp);
    // Closes the body on every return below, including those in the middle of an event stream.
    struct closer {
      netclient::Body* b;
      ~closer() { b->Close(); }
    } close_body{resp->body.get()};
    const int status = resp->status_code;
    if (status >= 200 && status <= 299) {
      // A prefix is compared because the header may carry parameters, as in "text/event-stream;
      // charset=utf-8".
      if (resp->header.Get("Content-Type").starts_with("text/event-stream")) {
        return readSSEResponse(ctx, *resp->body, id);
      }
      auto raw = netclient::ReadAll(*resp->body, kMaxHTTPBody);
      if (!raw) return Fail(text::GoErrorf("plugin %q: read response: %w", name_, raw.error()));
      return decodeRPCResult(*raw, name_);
    }
    auto raw = netclient::ReadAll(*resp->body, kMaxErrorBody);
    // The session check needs the body as received, while error messages get the redacted copy. If
    // the error body cannot be read it counts as empty and the status is still reported.
    const std::string kept = raw ? text::Trimmed(*raw) : std::string();
    const std::string text = secrets::RedactCredentials(kept);
    if (isHTTPSessionExpiredResponse(status, kept)) {
      {
        std::lock_guard lock(mu_);
        // The expired id is forgotten, so the next request goes out without a session header and
        // can be given a new one.
        session_.clear();
      }
      return Fail(text::GoErrorf("plugin %q: %s: %w", name_, method, newHTTPSessionExpiredError(status, text)));
    }
    return Fail(Error::New(text::Sprintf("plugin %q: %s: http %d: %s", name_, method, status, text)));
  }

  Error notify(const Context& ctx, std::string_view method, const Json* params) override {
    auto body = encodeRequest(0, method, params);
    if (!body) return body.error();
    auto resp = send(ctx, *body);
    if (!resp) return text::GoErrorf("plugin %q: %s: %w", name_, method, resp.error());
    captureSession(*resp);
    (void)netclient::ReadAll(*resp->body, kMaxHTTPBody);
    resp->body->Close();
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Error::New(text::Sprintf("plugin %q: %s: http %d", name_, method, resp->status_code));
    }
    return Error();
  }

  void close() override {
    client_->CloseIdleConnections();
    if (oauth_) oauth_->flushUnsaved();
  }

  std::function<void()> registerProgress(std::string token, tool::ProgressFunc sink) override {
    return progress_.registerProgress(std::move(token), std::move(sink));
  }

 private:
  Result<netclient::Response> sendOnce(const Context& ctx, const std::string& body, bool force, bool& from_oauth) {
    netclient::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    // Configured headers are set after the two defaults and so replace them. A configured
    // Authorization also means that no OAuth token is requested.
    for (const auto& [k, v] : headers_) req.header.Set(k, v);
    from_oauth = false;
    if (!req.header.Has("Authorization") && oauth_) {
      // The stored refusal surfaces here, at the first request that would need the token, and
      // before the OAuth client is asked for one.
      if (oauthRefusal_) return Fail(oauthRefusal_);
      QM_ASSIGN_OR_RETURN(std::optional<std::string> value, oauth_->authorizationHeader(ctx, force));
      if (value && !value->empty()) {
        req.header.Set("Authorization", *value);
        from_oauth = true;
      }
    }
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_;
    }
    if (!session.empty()) req.header.Set("Mcp-Session-Id", session);
    return client_->Do(ctx, std::move(req));
  }

  Result<netclient::Response> send(const Context& ctx, const std::string& body) {
    bool from_oauth = false;
    QM_ASSIGN_OR_RETURN(netclient::Response resp, sendOnce(ctx, body, false, from_oauth));
    // A 401 is retried once, and only if the rejected header came from OAuth and can be refreshed.
    // A 401 for a configured header goes straight back, as does whatever the second try returns.
    if (resp.status_code != 401 || !from_oauth || !oauth_->canRefresh()) return resp;
    resp.body->Close();
    return sendOnce(ctx, body, true, from_oauth);
  }

  void captureSession(const netclient::Response& resp) {
    std::string id = resp.header.Get("Mcp-Session-Id");
    // A response without the header leaves the current session in place.
    if (id.empty()) return;
    std::lock_guard lock(mu_);
    session_ = std::move(id);
  }

  Result<std::string> readSSEResponse(const Context& ctx, netclient::Body& body, int64_t id) {
    // The limit covers the whole stream, progress notes included, not just the answer.
    sseEventReader reader([&body](char* buf, size_t n) { return body.Read(buf, n); }, kMaxHTTPBody);
    sseEventReader::Event ev;
    while (true) {
      auto step = reader.next(ev);
      if (step == sseEventReader::Step::kError) {
        return Fail(text::GoErrorf("plugin %q: read SSE: %w", name_, reader.err()));
      }
      if (step == sseEventReader::Step::kEnd) {
        return Fail(Error::New(text::Sprintf("plugin %q: SSE stream ended without a response to id %d", name_, id)));
      }
      auto msg = decodeInboundMessage(ev.data);
      if (!msg) continue;
      if (!msg->Method.empty()) {
        // A message with both a method and an id is a request from the server. It is answered in a
        // separate POST while this stream stays open, since the server may wait for the reply
        // before it sends the result.
        if (!isNotificationID(msg->ID)) {
          if (Error err = replyServerRequest(ctx, msg->Method, msg->ID)) return Fail(err);
        } else if (msg->Method == "notifications/progress") {
          progress_.dispatchProgress(msg->Params);
        }
        continue;
      }
      auto r = decodeResponse(ev.data);
      // Messages that are no response, or that answer another id, are passed over until the
      // awaited one arrives.
      if (!r || r->ID != id) continue;
      if (r->Err) return Fail(text::GoErrorf("plugin %q: %w", name_, rpcErrorValue(*r->Err)));
      return r->Result;
    }
  }

  Error replyServerRequest(const Context& ctx, const std::string& method, const std::string& raw_id) {
    std::string reply = serverRequestReply(raw_id, method, roots_);
    // The reply goes through send, so it carries the same session and authorization as a call. A
    // reply that fails also ends the call waiting on the stream.
    auto resp = send(ctx, reply);
    if (!resp) return text::GoErrorf("plugin %q: reply to %s: %w", name_, method, resp.error());
    captureSession(*resp);
    (void)netclient::ReadAll(*resp->body, kMaxHTTPBody);
    resp->body->Close();
    if (resp->status_code < 200 || resp->status_code > 299) {
      return Error::New(text::Sprintf("plugin %q: reply to %s: http %d", name_, method, resp->status_code));
    }
    return Error();
  }

  const std::string name_;
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  mcpHTTPClientPtr client_;
  const std::vector<mcpRoot> roots_;
  progressRouter progress_;
  mcpOAuthClientPtr oauth_;
  const Error oauthRefusal_;
  std::mutex mu_;
  int64_t nextID_ = 0;
  std::string session_;
};

}  // namespace

Result<TransportPtr> newHTTPTransport(const Spec& spec, const httpTransportOptions& options) {
  if (spec.URL.empty()) return Fail(Error::New(text::Sprintf("http plugin %q: url is required", spec.Name)));
  mcpOAuthClientPtr oauth;
  Error refusal;
  // Stored OAuth state is consulted only when the configuration has no authentication of its own,
  // so a leftover token cannot interfere with a configured key.
  if (!mcpdiag::HasAuthConfig(spec.Headers, spec.Env, spec.URL)) {
    auto loaded = mcpOAuthClient::load(spec.StateDir, options.oauthHTTPClient);
    if (!loaded) return Fail(text::GoErrorf("http plugin %q: load OAuth state: %w", spec.Name, loaded.error()));
    oauth = *loaded;
    // A token is tied to the resource it was issued for. If the URL in the configuration changed
    // since, creation fails, whereas the refusal below is kept for the first request.
    if (oauth && !sameCanonicalResource(oauth->state().Resource, spec.URL)) {
      return Fail(Error::New(
          text::Sprintf("http plugin %q: stored OAuth token belongs to a different MCP resource; clear authentication "
                        "and authorize this endpoint",
                        spec.Name)));
    }
    // Tokens travel only to an https server, or plain http on loopback.
    if (oauth && !mcpdiag::CanUseHTTPMCPOAuth(spec.Type, spec.URL, false)) {
      refusal = Error::New(text::Sprintf(
          "MCP OAuth: refusing to send a token to %s (it must be https, or http on a loopback host); authorize "
          "again over https",
          secrets::MaskURL(spec.URL)));
    }
  }
  return TransportPtr(std::make_shared<httpTransport>(spec, newMCPHTTPClient(), std::move(oauth), std::move(refusal)));
}

}  // namespace qm::plugin
