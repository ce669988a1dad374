// One bounded GET of a source text through the address guard.
#include <algorithm>

#include "installsource/internal.h"
#include "netclient/guard.h"
#include "netclient/http.h"
#include "text/printf.h"

namespace qm::installsource {

namespace {
constexpr Duration kFetchTextTimeout = std::chrono::seconds(30);
constexpr Duration kTarballTimeout = std::chrono::seconds(120);
}  // namespace

namespace {

// One GET through the guard with the caller's timeout when it has none, and
// a body that must fit within limit: nothing partial is ever planned or installed.
Result<std::string> guardedGet(const netclient::ProxySpec& proxy, const Context& parent, std::string_view url,
                               Duration timeout, int64_t limit, std::string_view what) {
  auto [ctx, cancel] = parent.Deadline() ? WithCancel(parent) : WithTimeout(parent, timeout);
  struct releaser {
    CancelFunc c;
    ~releaser() { c(); }
  } release{cancel};

  netclient::Request req;
  req.method = "GET";
  req.url = std::string(url);
  req.header.Set("User-Agent", "quillmot-install/1.0");
  // A transport per fetch: the guard remembers the hops of this fetch only.
  const netclient::Client client(netclient::NewGuardedTransport(proxy, timeout));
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
  // One byte past the limit tells a body that would be cut short.
  auto body = netclient::ReadAll(*resp->body, limit + 1);
  if (!body) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: read body: %s", url, body.error().Message())));
  if (static_cast<int64_t>(body->size()) > limit)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s: %s exceeds %d bytes", url, what, limit)));
  return std::move(*body);
}

}  // namespace

Result<std::string> toolState::fetchText(const Context& parent, std::string_view url) const {
  return guardedGet(proxy, parent, url, kFetchTextTimeout, kFetchBodyLimit, "body");
}

Result<std::string> toolState::fetchGitHubTarball(const Context& parent, const std::string& dest,
                                                 std::string_view owner, std::string_view repo,
                                                 std::string_view ref) const {
  std::string base = githubAPI;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = text::Sprintf("%s/repos/%s/%s/tarball", base, owner, repo);
  if (!ref.empty()) url += "/" + std::string(ref);

  QM_ASSIGN_OR_RETURN(std::string body, guardedGet(proxy, parent, url, kTarballTimeout, kMaxTarballBytes, "tarball"));
  QM_ASSIGN_OR_RETURN(std::string root, unpackTarball(body, dest));
  // "<owner>-<repo>-<40 hex>": the commit the archive was made from.
  if (root.size() > 41 && root[root.size() - 41] == '-') {
    const std::string tail = root.substr(root.size() - 40);
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return tail;
  }
  return std::string();
}

}  // namespace qm::installsource
