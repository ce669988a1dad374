// The two HTTP-based MCP transports (streamable HTTP: one POST per message;
// legacy SSE: one long GET stream plus posts to the endpoint it announces),
// their shared same-origin rule for redirects, the server-sent-event reader
// both use, and the OAuth client that supplies bearer tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "plugin/spec.h"
#include "plugin/transport.h"
#include "url/url.h"

namespace qm::plugin {

// Every answer or event stream is read to this many bytes at most.
inline constexpr int64_t kMaxHTTPBody = 16 << 20;
// The part of an error answer that is kept.
inline constexpr int64_t kMaxErrorBody = 4096;

// Scheme and host name equal without regard to case, ports equal (an absent
// one counts as 80 for http and 443 for https).
bool sameHTTPOrigin(const url::URL& a, const url::URL& b);
bool sameHTTPOrigin(std::string_view a, std::string_view b);

// The HTTP client of one transport or token endpoint: the proxy variables of
// the environment, no overall time-out (the caller's context bounds each
// request), automatic redirects off and followed by hand, at most 10, only
// within the first request's origin; a redirect elsewhere is the answer.
class mcpHTTPClient {
 public:
  explicit mcpHTTPClient(std::shared_ptr<netclient::RoundTripper> transport) : transport_(std::move(transport)) {}
  Result<netclient::Response> Do(const Context& ctx, netclient::Request req) const;
  void CloseIdleConnections() const { transport_->CloseIdleConnections(); }

 private:
  std::shared_ptr<netclient::RoundTripper> transport_;
};
using mcpHTTPClientPtr = std::shared_ptr<mcpHTTPClient>;
mcpHTTPClientPtr newMCPHTTPClient();

// A call met a session the server no longer knows: "http %d: %s", or
// "http %d: MCP session expired" when the body is empty.
struct httpSessionExpiredError {
  int status = 0;
  std::string body;
};
Error newHTTPSessionExpiredError(int status, std::string body);
bool isHTTPSessionExpired(const Error& err);
bool isHTTPSessionExpiredResponse(int status, std::string_view body);

// The raw result of one JSON answer, read to 16 MiB.
Result<std::string> decodeRPCResult(std::string_view body, std::string_view server);

// Lines and events of a server-sent-event stream: lines end in LF (a CR
// before it dropped) and may be 16 MiB long; the data of one event is capped
// at 16 MiB too.
class sseEventReader {
 public:
  struct Event {
    std::string name;  // empty when no "event:" line came
    std::string data;
  };
  enum class Step { kEvent, kEnd, kError };

  // read fills buf and returns the count, 0 at the end, or an error.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit sseEventReader(ReadFunc read, int64_t total_limit = -1) : read_(std::move(read)), left_(total_limit) {}

  // The next event with data, kEnd at a clean end (pending data then comes as
  // a last event first), kError with err() set.
  Step next(Event& out);
  const Error& err() const { return err_; }

 private:
  bool nextLine(std::string& line);
  ReadFunc read_;
  int64_t left_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool done_ = false;
  Error err_;
};

// The OAuth state of one remote server and the renewal of its token.
class mcpOAuthClient;
using mcpOAuthClientPtr = std::shared_ptr<mcpOAuthClient>;

// What the HTTP transports need that tests change.
struct httpTransportOptions {
  // The client for the token endpoint; none: a default one.
  mcpHTTPClientPtr oauthHTTPClient;
};

Result<TransportPtr> newHTTPTransport(const Spec& spec, const httpTransportOptions& options = {});
// The context bounds the transport's life (its stream and reply tasks).
Result<TransportPtr> newSSETransport(const Context& life, const Spec& spec);

}  // namespace qm::plugin
