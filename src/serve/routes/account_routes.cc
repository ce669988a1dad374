// The account page: sign in to the maker's identity service with a device
// code, show who is signed in, sign out. The token lives only in the user
// credential file; the device code lives in the front end between calls.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/ascii.h"
#include "config/credentials.h"
#include "config/load.h"
#include "netclient/http.h"
#include "platform/env.h"
#include "serve/http/reply.h"
#include "serve/routes/settings.h"

namespace qm::serve {

namespace {

constexpr size_t kPollBodyLimit = 65536;

std::string accountsBaseURL() { return std::string(ascii::TrimSpace(platform::Getenv("QUILLMOT_ACCOUNTS_URL"))); }

// Through the configured proxy ("auto" when the configuration does not
// load), without a time-out of its own: the request's context bounds it.
Result<account::Client> accountClient() {
  netclient::ProxySpec spec{.mode = "auto"};
  if (auto cfg = config::Load()) spec = cfg->NetworkProxySpec();
  auto http = netclient::NewHTTPClient({}, {}, {}, {}, false, spec);
  if (!http) return std::unexpected(http.error());
  return account::New(accountsBaseURL(), "quillmot-serve", std::move(*http));
}

nlohmann::ordered_json accountUserJSON(const std::optional<account::User>& u) {
  if (!u) return nullptr;
  return {{"handle", u->handle}, {"email", u->email}, {"label", u->Label()}};
}

void accountStatus(ResponseWriter& w, const Request& r) {
  const std::string token = account::Token();
  if (token.empty()) return writeJSON(w, {{"signedIn", false}});
  auto client = accountClient();
  if (!client) return writeJSON(w, {{"signedIn", true}, {"error", client.error().Message()}});
  auto me = client->Me(r.Ctx, token);
  if (!me && Is(me.error(), account::ErrNotSignedIn)) return writeJSON(w, {{"signedIn", false}, {"expired", true}});
  // A failing service does not sign the user out: the token stays.
  if (!me) return writeJSON(w, {{"signedIn", true}, {"error", me.error().Message()}});
  writeJSON(w, {{"signedIn", true}, {"user", accountUserJSON(*me)}});
}

void accountLogin(ResponseWriter& w, const Request& r) {
  auto client = accountClient();
  if (!client) return writeErr(w, 500, client.error());
  auto grant = client->StartDevice(r.Ctx);
  if (!grant) return writeErr(w, 502, grant.error());
  writeJSON(w, account::DeviceGrantJSON(*grant));
}

void accountPoll(ResponseWriter& w, const Request& r) {
  std::string code;
  if (r.Body.size() <= kPollBodyLimit) {
    if (auto body = decodeLenient(r.Body); body && body->is_object()) {
      if (auto it = body->find("deviceCode"); it != body->end() && it->is_string()) code = it->get<std::string>();
    }
  } else {
    return refuse(w, 400, "request.bad_body", "the request body could not be read");
  }
  if (ascii::TrimSpace(code).empty()) return refuseMissing(w, "deviceCode");
  auto client = accountClient();
  if (!client) return writeErr(w, 500, client.error());
  auto polled = client->PollDevice(r.Ctx, code);
  if (!polled) {
    const Error& err = polled.error();
    if (Is(err, account::ErrAuthorizationPending) || Is(err, account::ErrSlowDown)) {
      return writeJSON(w, {{"status", "pending"}, {"slowDown", Is(err, account::ErrSlowDown)}});
    }
    return writeErr(w, 502, err);
  }
  if (auto saved = account::SaveToken(polled->first); !saved) return writeErr(w, 500, saved.error());
  writeJSON(w, {{"status", "complete"}, {"user", accountUserJSON(polled->second)}});
}

void accountLogout(ResponseWriter& w, const Request& r) {
  if (const std::string token = account::Token(); !token.empty()) {
    if (auto client = accountClient()) (void)client->Logout(r.Ctx, token);
  }
  if (auto removed = config::RemoveCredential(account::kTokenCredential); !removed) {
    return writeErr(w, 500, removed.error());
  }
  w.WriteHeader(204);
}

}  // namespace

void registerAccountRoutes(settingsRoutes& rt) {
  const grantRefusal g{Grant::AccountAuth, "account.signin_disabled", "account sign-in is not enabled for this server"};
  rt.gated("GET /account", g, accountStatus);
  rt.gated("POST /account/login", g, accountLogin);
  rt.gated("POST /account/poll", g, accountPoll);
  rt.gated("POST /account/logout", g, accountLogout);
}

}  // namespace qm::serve
