// The HTTP client: redirects as Go's net/http follows them, over whatever
// transport it is given (the libcurl one is built in client_factory.cc).
#include "netclient/http.h"

#include "netclient/errors.h"
#include "netclient/proxy.h"
#include "netclient/urlutil.h"
#include "text/quote.h"
#include "url/url.h"

namespace qm::netclient {

namespace {

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // The character before the suffix has to be a dot. "api.x.test" under "x.test" has '.' at index
  // 10 - 6 - 1 = 3 and passes; "max.test" has 'a' at index 1 and fails.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

const ContextKey<RequestWrittenFunc> kRequestWritten{"netclient.request-written"};

}  // namespace

Context WithRequestWritten(const Context& ctx, RequestWrittenFunc written) {
  return WithValue(ctx, kRequestWritten, std::move(written));
}

const RequestWrittenFunc* RequestWrittenNotice(const Context& ctx) {
  const RequestWrittenFunc* f = ctx.Value(kRequestWritten);
  // An empty function counts as no notice, so a caller can invoke whatever non-null pointer it
  // gets.
  return f && *f ? f : nullptr;
}

Result<Response> Client::Do(const Context& ctx, Request req) const {
  if (!transport_) return Fail(MakeURLError(req.method, req.url, Errorf("http: no Client.Transport")));
  // A redirect may turn the method into GET, but errors keep naming the one the caller used. The
  // first host is kept too, as the measure for credentials on each hop.
  const std::string first_method = req.method;
  std::string initial_host;
  if (auto u = url::Parse(req.url)) initial_host = u->Hostname();
  for (int redirects = 0;; ++redirects) {
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp) {
      // A cancelled context reads as the context's error, as Go reports it.
      Error cause = resp.error();
      // The new error reads as the context's but joins both causes, so Is still finds the
      // transport's own error.
      if (ctx.Done() && !Is(cause, ctx.Err()))
        cause = Error::WithCause(ctx.Err().Message(), Error::Join({ctx.Err(), cause}));
      return Fail(MakeURLError(first_method, req.url, cause));
    }
    int code = resp->status_code;
    bool include_body = false;
    std::string method = req.method;
    if (code == 301 || code == 302 || code == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
    } else if (code == 307 || code == 308) {
      include_body = true;
    } else {
      return resp;
    }
    std::string loc = resp->header.Get("Location");
    if (loc.empty()) return resp;
    auto base = url::Parse(req.url);
    Result<url::URL> next = base ? ResolveReference(*base, loc) : Fail(base.error());
    // What is left of the body is read a little so that the connection can serve again.
    (void)ReadAll(*resp->body, 2 << 10);
    // Closed before the checks below, so neither error return leaves the body open.
    resp->body->Close();
    if (!next) {
      return Fail(MakeURLError(first_method, req.url,
                               Errorf("failed to parse Location header {}: {}", text::Quote(loc), next.error())));
    }
    // The first request runs with redirects at 0, so a tenth answer (9 + 1) that redirects again
    // ends the chain.
    if (redirects + 1 >= 10) return Fail(MakeURLError(first_method, loc, Errorf("stopped after 10 redirects")));
    Request again;
    again.method = method;
    again.url = next->String();
    if (include_body) again.body = req.body;
    std::string dest_host = next->Hostname();
    for (const auto& [name, value] : req.header.Fields()) {
      bool sensitive = name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" || name == "Cookie2";
      // Fields are copied from the previous hop, so a credential once dropped stays dropped, even
      // if a later hop returns to the first host.
      if (sensitive && !IsDomainOrSubdomain(dest_host, initial_host)) continue;
      again.header.Add(name, value);
    }
    req = std::move(again);
  }
}

}  // namespace qm::netclient
