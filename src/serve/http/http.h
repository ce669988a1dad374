// The transport-neutral request and response writer that every handler of
// the HTTP layer sees: the listener (listener.h) fills them from a socket, the
// desktop can fill them in-process. A request's context ends when its client
// goes away or the server stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "url/url.h"

namespace qm::serve {

// Header fields in order; names compare without regard to case.
class HeaderMap {
 public:
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request's body: set once, then only read. The copies of a request share
// its bytes, so a request forwarded under another path never copies an
// upload of megabytes.
//
// A body may also still be arriving when the handler starts (the listener
// does this only for the routes it is told take their body as it comes):
// reading it whole waits for the rest, and ReadWhole shows each part as it
// lands so that the route can work on it meanwhile.
class RequestBody {
 public:
  // Reads more of the body into room (at most n bytes, waiting for some);
  // 0 once the body can no longer come whole (the client left or is too slow).
  using Reader = std::function<size_t(char* room, size_t n)>;

  RequestBody() = default;
  RequestBody(std::string bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  RequestBody(const char* bytes) : RequestBody(std::string(bytes)) {}
  explicit RequestBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  // A body of length bytes, of which start has arrived; more reads the rest.
  // It is read into room's memory, which release gets back when the body goes.
  static RequestBody Arriving(size_t length, std::string_view start, Reader more, std::string room = {},
                              std::function<void(std::string&&)> release = {});

  const std::string& str() const;
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  friend bool operator==(const RequestBody& a, std::string_view b) { return a.str() == b; }

  // Whether the body was still arriving when the request was handed on.
  bool Streamed() const { return arrival_ != nullptr; }
  // Reads the rest of a streamed body, calling seen with all of it in so far
  // after each part; false when it stopped short (what arrived stays). The
  // first call reads, later ones only answer. True at once for other bodies.
  bool ReadWhole(const std::function<void(std::string_view)>& seen = {}) const;

 private:
  struct arrival;
  static const std::string& blank();
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<arrival> arrival_;
};

struct Request {
  std::string Method;
  std::string Target;    // the request URI as sent: escaped path and query
  std::string Path;      // unescaped path
  std::string RawQuery;  // without "?"
  HeaderMap Header;
  RequestBody Body;
  std::string RemoteAddr;  // "ip:port"
  std::string Host;        // the Host header
  bool TLS = false;
  Context Ctx;
  // The {name} segments of the route that matched, set by the router.
  mutable std::vector<std::pair<std::string, std::string>> PathValues;

  url::Values Query() const;
  std::string PathValue(std::string_view name) const;
  // The first cookie of that name and whether there was one.
  std::pair<std::string, bool> Cookie(std::string_view name) const;
};

// Fills Path and RawQuery from Target; false when the target is not an
// origin-form URI.
bool SplitTarget(Request& r);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // The first call fixes the status; later calls are ignored. Write without it sends 200.
  virtual void WriteHeader(int status) = 0;
  // False once the client cannot be written to.
  virtual bool Write(std::string_view data) = 0;
  // Write for bytes the caller is done with: a writer that buffers the reply
  // may keep them rather than copy a large body.
  virtual bool WriteString(std::string&& data) { return Write(data); }
  // Whether Flush sends what was written so far (a streamed reply).
  virtual bool CanFlush() const { return false; }
  virtual void Flush() {}
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The cookie header value: name=value; Path=/; Max-Age=..; HttpOnly; SameSite=Lax[; Secure].
std::string CookieHeader(std::string_view name, std::string_view value, int max_age, bool secure);

// Answers a redirect to the location with the status.
void Redirect(ResponseWriter& w, std::string_view location, int status);

}  // namespace qm::serve
