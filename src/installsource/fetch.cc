// One bounded GET of a source text through the address guard.
#include "installsource/internal.h"
#include "netclient/guard.h"
#include "netclient/http.h"
#include "text/printf.h"

namespace qm::installsource {

namespace {
constexpr Duration kFetchTextTimeout = std::chrono::seconds(30);
}  // namespace

Result<std::string> toolState::fetchText(const Context& parent, std::string_view url) const {
  auto [ctx, cancel] = parent.Deadline() ? WithCancel(parent) : WithTimeout(parent, kFetchTextTimeout);
  struct releaser {
    CancelFunc c;
    ~releaser() { c(); }
  } release{cancel};

  netclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.header.Set("User-Agent", "quillmot-install/1.0");
  // A transport per fetch: the guard remembers the hops of this fetch only.
  const netclient::Client client(netclient::NewGuardedTransport(proxy, kFetchTextTimeout));
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: %s", url, resp.error().Message())));
  struct closer {
    netclient::Body* b;
    ~closer() {
      if (b) b->Close();
    }
  } close{resp->body.get()};
  const int code = resp->status_code;
  if (code == 401 || code == 403)
    return Fail(newErr(ErrAuthenticationRequired, text::Sprintf("%s: HTTP %d", url, code)));
  if (code < 200 || code > 299) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: HTTP %d", url, code)));
  // One byte past the limit tells a body that would be cut short: nothing
  // partial is ever planned or installed.
  auto body = netclient::ReadAll(*resp->body, kFetchBodyLimit + 1);
  if (!body) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: read body: %s", url, body.error().Message())));
  if (static_cast<int64_t>(body->size()) > kFetchBodyLimit)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: body exceeds %d bytes", url, kFetchBodyLimit)));
  return std::move(*body);
}

}  // namespace qm::installsource
