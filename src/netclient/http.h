// The HTTP client every outbound request goes through, on libcurl. Its shape
// follows Go's net/http: Client::Do sends a Request and returns as soon as the
// status and headers of the answer are in; the body then streams through a
// Body that one task reads while any other task may close it. Closing the
// body, or the end of the request's context, aborts the transfer within
// 100 ms: a blocked Read returns kErrBodyClosed or the context's error.
//
//   auto client = NewHTTPClient(30s, 30s, 15s, 120s, false, spec);
//   Request req{.method = "POST", .url = url, .body = payload};
//   req.header.Set("Content-Type", "application/json");
//   QM_ASSIGN_OR_RETURN(Response resp, client->Do(ctx, std::move(req)));
//   char buf[4096];
//   while (true) { auto n = resp.body->Read(buf, sizeof buf); ... }
//
// Errors of Do read as Go's: "Post \"https://x/v1\": dial tcp: lookup x: no
// such host", with a NetError in the chain (errors.h) naming the class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/proxy.h"

namespace qm::netclient {

// Header fields in order; names are stored in Go's canonical form
// ("Content-Type", "X-Api-Key") and compared without regard to case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// textproto.CanonicalMIMEHeaderKey.
std::string CanonicalHeaderKey(std::string_view name);
// http.StatusText: "OK", "Proxy Authentication Required", "" when unknown.
std::string_view StatusText(int code);

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
};

// A response body. Read blocks until bytes arrive, the body ends (0), or it
// fails; Close may be called from any task at any time and more than once.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// A body over bytes already in memory.
std::shared_ptr<Body> StringBody(std::string data);

// Reads the rest of a body; more than limit bytes (when limit >= 0) stops
// the reading there, without error.
Result<std::string> ReadAll(Body& body, int64_t limit = -1);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1", "HTTP/2.0"
  Header header;
  // From Content-Length, -1 when unknown (and after transparent decompression).
  int64_t content_length = -1;
  // The body was gzip-encoded and is decoded on the fly.
  bool uncompressed = false;
  // The URL that answered (the last one after redirects).
  std::string url;
  // Never null; shared so that a watchdog task can close it.
  std::shared_ptr<Body> body;
};

// Told each time a request made under the context has been written (its
// last byte handed to the connection), long before its answer: work that
// should not compete with the request can start then. Called on the
// transport's task, so it must return at once.
using RequestWrittenFunc = std::function<void()>;
Context WithRequestWritten(const Context& ctx, RequestWrittenFunc written);
// The context's notice, or null; for transports.
const RequestWrittenFunc* RequestWrittenNotice(const Context& ctx);

// One request and its answer, without redirects (Go's RoundTripper). Errors
// are the bare causes; Client wraps them with the method and URL.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
  virtual void CloseIdleConnections() {}
};

// Settings of a transport; zero durations mean "not given".
struct TransportOptions {
  Duration dial_timeout{0};
  Duration keep_alive{0};
  Duration tls_handshake_timeout{0};
  Duration response_header_timeout{0};
  bool ipv4_only = false;
};

// The transport on libcurl: its own pool of connections (100 idle kept,
// closed after 90 s idle), HTTP/2 over TLS when offered, the proxy of each
// request asked from the ProxySpec's proxy function.
Result<std::shared_ptr<RoundTripper>> NewTransport(Duration dial_timeout, Duration keep_alive,
                                                   Duration tls_handshake_timeout, Duration response_header_timeout,
                                                   bool ipv4_only, const ProxySpec& spec);
// The same with an explicit proxy function (an empty one connects directly).
std::shared_ptr<RoundTripper> NewTransportWithProxy(const TransportOptions& options, ProxyFunction proxy);

// Follows up to 10 redirects as Go's default client does (301, 302 and 303
// turn into GET without body, 307 and 308 repeat the request; credentials are
// dropped when the redirect leaves the host and its subdomains). No overall
// time-out and no cookie jar: the context bounds a request.
class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

  Result<Response> Do(const Context& ctx, Request req) const;
  void CloseIdleConnections() const {
    if (transport_) transport_->CloseIdleConnections();
  }
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

// A client over NewTransport; the error is NewTransport's, unchanged.
Result<std::shared_ptr<Client>> NewHTTPClient(Duration dial_timeout, Duration keep_alive,
                                              Duration tls_handshake_timeout, Duration response_header_timeout,
                                              bool ipv4_only, const ProxySpec& spec);

}  // namespace qm::netclient
