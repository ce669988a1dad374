/*
 * Talks JSON over HTTP to the identity service and turns its answers into typed values or errors.
 * Each Client call builds a body, passes it through do_, and reads the decoded answer with the
 * lenient field readers below. A status outside 200 to 299 comes back from do_ as a RequestError,
 * which PollDevice, Me and Logout inspect to map known refusals onto the fixed errors or onto
 * success. A sign-in runs StartDevice first, then PollDevice with its device code until a token
 * arrives, which SaveToken stores and Token reads back.
 */
#include "account/account.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/credential_resolve.h"
#include "config/credentials.h"
#include "json/decode.h"

namespace qm::account {

// Callers tell these apart with Is, not by their text. The first two mean the sign-in is still
// open and polling may go on; denied, expired and invalid grant end it.
const Error ErrAuthorizationPending = Error::Sentinel("account: authorization pending");
const Error ErrSlowDown = Error::Sentinel("account: polling too fast");
const Error ErrAccessDenied = Error::Sentinel("account: the sign-in request was denied");
const Error ErrExpiredToken = Error::Sentinel("account: the sign-in request expired");
const Error ErrInvalidGrant = Error::Sentinel("account: unknown or already-used device code");
const Error ErrNotSignedIn = Error::Sentinel("account: not signed in");

namespace {

constexpr auto kOwnClientTimeout = std::chrono::seconds(30);

// A missing key, a null or a value of another type reads as "", so callers test for emptiness and
// a malformed answer never throws here.
std::string textOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count: 5 gives 5, while 5.0 and "5" give 0.
int64_t intOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Empty only when the key is missing or holds no object. Inside an object each bad or absent field
// just keeps its default, so {"user":{}} still yields a User with id 0.
std::optional<User> userOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_object()) return std::nullopt;
  User u;
  u.id = intOf(*it, "id");
  u.handle = textOf(*it, "handle");
  u.email = textOf(*it, "email");
  if (auto v = it->find("emailVerified"); v != it->end() && v->is_boolean()) u.emailVerified = v->get<bool>();
  u.displayName = textOf(*it, "displayName");
  u.role = textOf(*it, "role");
  u.status = textOf(*it, "status");
  return u;
}

// The service's error body {error: {code, message}}; both empty when it does not parse.
RequestError decodeError(int status, std::string_view body) {
  RequestError e{status, {}, {}};
  auto v = json::Decode(body);
  if (!v || !v->is_object()) return e;
  auto it = v->find("error");
  if (it == v->end() || !it->is_object()) return e;
  e.Code = textOf(*it, "code");
  e.Message = textOf(*it, "message");
  return e;
}

// The text is built before e is moved into the error. The typed value stays inside, which lets
// As<RequestError> find the status and code later.
Error requestError(RequestError e) {
  std::string text = e.Text();
  return Error::Typed(std::move(e), std::move(text));
}

}  // namespace

std::string User::Label() const {
  std::string name(ascii::TrimSpace(displayName));
  return name.empty() ? handle : name;
}

// The service's message wins; without one, status 500 and an empty code give "account: request
// failed (500 )".
std::string RequestError::Text() const {
  if (!Message.empty()) return Message;
  return "account: request failed (" + std::to_string(Status) + " " + Code + ")";
}

Client New(std::string_view base_url, std::string_view user_agent, std::shared_ptr<netclient::Client> http) {
  Client c;
  std::string base(ascii::TrimSpace(base_url));
  if (base.empty()) base = kDefaultBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  c.base_ = std::move(base);
  c.agent_ = std::string(user_agent);
  if (!http) {
    auto own = netclient::NewHTTPClient({}, {}, {}, {}, false, netclient::ProxySpec{.mode = "auto"});
    // If the client cannot be made, http stays null and New still returns; the failure shows up as
    // an error from the first do_ call.
    if (own) http = std::move(*own);
    // Set only for the client made here. With a caller's client timeout_ stays 0, and do_ adds no
    // deadline to the caller's context.
    c.timeout_ = kOwnClientTimeout;
  }
  c.http_ = std::move(http);
  return c;
}

// A null body sends no body and no Content-Type; a null out means the caller does not want the
// answer decoded. An empty token or agent leaves its header off.
Error Client::do_(const Context& parent, std::string_view method, std::string_view path, std::string_view token,
                  const nlohmann::json* body, nlohmann::json* out) const {
  if (!http_) return Errorf("account: no HTTP client");
  netclient::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (body) {
    req.body = body->dump();
    req.header.Set("Content-Type", "application/json");
  }
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  if (!agent_.empty()) req.header.Set("User-Agent", agent_);
  Context ctx = parent;
  CancelFunc cancel;
  if (timeout_.count() > 0) std::tie(ctx, cancel) = WithTimeout(parent, timeout_);
  auto done = [&cancel] { cancel(); };  // a default one does nothing
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    done();
    return resp.error();
  }
  auto text = netclient::ReadAll(*resp->body, kAnswerLimit);
  resp->body->Close();
  // The context is released only once the body has been read and closed, so the timeout spans the
  // whole exchange and not just the headers.
  done();
  if (!text) return text.error();
  // The status is judged before the answer is decoded, so a failure with an empty or non-JSON body
  // still carries its status in a RequestError.
  if (resp->status_code < 200 || resp->status_code > 299) return requestError(decodeError(resp->status_code, *text));
  if (!out) return Error();
  auto v = json::Decode(*text);
  if (!v) return v.error();
  *out = std::move(*v);
  return Error();
}

Result<DeviceGrant> Client::StartDevice(const Context& ctx) const {
  nlohmann::json body = nlohmann::json::object(), out;
  if (Error err = do_(ctx, "POST", "/device/start", "", &body, &out)) return std::unexpected(err);
  DeviceGrant g;
  if (out.is_object()) {
    g.deviceCode = textOf(out, "deviceCode");
    g.userCode = textOf(out, "userCode");
    g.verificationUri = textOf(out, "verificationUri");
    g.verificationUriComplete = textOf(out, "verificationUriComplete");
    g.interval = intOf(out, "interval");
    g.expiresIn = intOf(out, "expiresIn");
  }
  // Both codes are required: the user types one and PollDevice sends the other. The remaining
  // fields may be missing.
  if (ascii::TrimSpace(g.deviceCode).empty() || ascii::TrimSpace(g.userCode).empty()) {
    return std::unexpected(Errorf("account: sign-in service returned no device code"));
  }
  if (g.verificationUri.empty()) g.verificationUri = base_ + "/device";
  return g;
}

Result<std::pair<std::string, std::optional<User>>> Client::PollDevice(const Context& ctx,
                                                                       std::string_view device_code) const {
  nlohmann::json body = {{"deviceCode", std::string(device_code)}}, out;
  if (Error err = do_(ctx, "POST", "/device/poll", "", &body, &out)) {
    // Three service codes become fixed errors. Other codes, and failures that are no RequestError,
    // such as a transport error, pass through unchanged.
    if (const auto* re = As<RequestError>(err)) {
      if (re->Code == "access_denied") return std::unexpected(ErrAccessDenied);
      if (re->Code == "expired_token") return std::unexpected(ErrExpiredToken);
      if (re->Code == "invalid_grant") return std::unexpected(ErrInvalidGrant);
    }
    return std::unexpected(err);
  }
  const std::string status = out.is_object() ? textOf(out, "status") : std::string();
  if (status == "complete") {
    std::string token = textOf(out, "sessionToken");
    if (token.empty()) return std::unexpected(Errorf("account: sign-in completed without a session token"));
    return std::make_pair(std::move(token), userOf(out, "user"));
  }
  if (status == "slow_down") return std::unexpected(ErrSlowDown);
  // An unknown or missing status counts as pending, so a caller keeps polling instead of giving up
  // on a word it does not know.
  return std::unexpected(ErrAuthorizationPending);
}

Result<User> Client::Me(const Context& ctx, std::string_view token) const {
  const std::string t(ascii::TrimSpace(token));
  if (t.empty()) return std::unexpected(ErrNotSignedIn);
  nlohmann::json out;
  if (Error err = do_(ctx, "GET", "/me", token, nullptr, &out)) {
    // Both statuses mean the service refused the token, which is the same to a caller as having
    // none.
    if (const auto* re = As<RequestError>(err); re && (re->Status == 401 || re->Status == 403)) {
      return std::unexpected(ErrNotSignedIn);
    }
    return std::unexpected(err);
  }
  auto user = out.is_object() ? userOf(out, "user") : std::nullopt;
  if (!user) return std::unexpected(Errorf("account: identity service returned no user"));
  return *user;
}

// Succeeds without a request when there is no token, and also when the service refuses the token,
// since then no session is left to end. Other failures are returned.
Error Client::Logout(const Context& ctx, std::string_view token) const {
  if (ascii::TrimSpace(token).empty()) return Error();
  nlohmann::json body = nlohmann::json::object();
  Error err = do_(ctx, "POST", "/auth/logout", token, &body, nullptr);
  if (const auto* re = As<RequestError>(err); re && (re->Status == 401 || re->Status == 403)) return Error();
  return err;
}

std::string Token() {
  auto r = config::ResolveCredentialForRoot(".", kTokenCredential);
  return std::string(ascii::TrimSpace(r.Value));
}

Result<std::string> SaveToken(std::string_view token) {
  return config::SetCredential(kTokenCredential, ascii::TrimSpace(token));
}

// The ordered JSON type keeps the keys in the order written here.
nlohmann::ordered_json DeviceGrantJSON(const DeviceGrant& g) {
  return {{"deviceCode", g.deviceCode},
          {"userCode", g.userCode},
          {"verificationUri", g.verificationUri},
          {"verificationUriComplete", g.verificationUriComplete},
          {"interval", g.interval},
          {"expiresIn", g.expiresIn}};
}

}  // namespace qm::account
