/*
 * Decides whether a request may reach the next handler, by shared token or by password login with
 * a signed cookie. The gate settles its mode and secrets once, in its constructor; the handler
 * from middleware then sends each request to the check for that mode. In password mode a request
 * without a valid session is sent to the login page, and a correct password earns a cookie that
 * later requests verify by its signature alone. The rate limiter is the changing state here,
 * guarded by its own mutex. originGuard is a separate wrapper that checks Host and Origin and
 * needs no gate.
 */
#include "serve/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "fileutil/atomic.h"
#include "hash/base64.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "log/log.h"
#include "platform/random.h"
#include "secrets/secrets.h"
#include "serve/reply.h"
#include "text/quote.h"
#include "text/strconv.h"
#include "text/strings.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::serve {

namespace {

// Seconds: 30 days, used both for the session cookie's age and for the expiry signed inside it, so
// the two end together.
constexpr int kCookieMaxAge = 2592000;
// Five minutes in seconds, the time a user has to log in and still return to the page first asked
// for.
constexpr int kRedirectMaxAge = 300;
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr auto kRateCleanup = std::chrono::seconds(120);

// Returns n bytes from the platform's cryptographic source. Tokens, secrets and keys are made from
// them, so a failure aborts the process instead of going on with the zero-filled buffer.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  auto r = platform::CryptoRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) {
    log::Error(fmt::format("serve/auth: crypto/rand.Read failed: {}", r.error().Message()));
    std::abort();
  }
  return out;
}

// Base64 with the URL alphabet and no padding, so the text fits in a query or cookie unescaped. 32
// bytes encode to 44 characters ending in one '=', which leaves 43.
std::string base64URLRaw(std::string_view data) {
  std::string s = hash::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Compares in a time that doesn't show where the contents first differ. The length test returns
// early, and it also keeps CRYPTO_memcmp from reading past the shorter view.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Drops parameters and case, so "Application/JSON; charset=utf-8" compares equal to
// "application/json".
std::string contentType(const Request& r) {
  std::string s = r.Header.Get("Content-Type");
  size_t semi = s.find(';');
  if (semi != std::string::npos) s.resize(semi);
  return ascii::ToLower(ascii::TrimSpace(s));
}

// Tells which paths token mode serves without a token, for GET and HEAD only. Whatever is added
// here is readable by anyone who can connect.
bool tokenBootstrapPublicPath(const Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  std::string_view path = r.Path;
  // A pane's page under its prefix is the same page.
  constexpr std::string_view kPane = "/rt/";
  if (path.starts_with(kPane)) {
    // Strips one prefix and its name: "/rt/abc/sessions/x" is judged as "/sessions/x". "/rt/abc"
    // has no slash after the name and "/rt//x" has an empty name, so neither is public.
    size_t slash = path.find('/', kPane.size());
    if (slash == std::string_view::npos || slash == kPane.size()) return false;
    path = path.substr(slash);
  }
  if (path == "/" || path == "/assets/logo-wordmark.svg") return true;
  // The page's own styles and modules, as public as the page that names them:
  // a browser asks for them without the token, which the page holds.
  constexpr std::string_view kPageFiles = "/assets/page/";
  if (path.starts_with(kPageFiles)) return path.find('/', kPageFiles.size()) == std::string_view::npos;
  constexpr std::string_view kSessions = "/sessions/";
  if (path.starts_with(kSessions)) {
    // Exactly one non-empty segment may follow: "/sessions/x" is public, "/sessions/" and
    // "/sessions/x/y" are not.
    std::string_view rest = path.substr(kSessions.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

// The token a page sends: "Authorization: Bearer <token>".
std::string bearerToken(const Request& r) {
  // Kept in a named string because the view below points into it.
  const std::string field = r.Header.Get("Authorization");
  std::string_view h = ascii::TrimSpace(field);
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme matches in any case. A field of just "Bearer " is trimmed to six characters and
  // fails the length test, so callers get an empty string, which they must not compare as a token.
  if (h.size() <= kBearer.size() || !ascii::EqualFold(h.substr(0, kBearer.size()), kBearer)) return {};
  return std::string(ascii::TrimSpace(h.substr(kBearer.size())));
}

bool acceptsHTML(const Request& r) {
  std::string accept = r.Header.Get("Accept");
  size_t i = 0;
  while (i < accept.size()) {
    while (i < accept.size() && (accept[i] == ' ' || accept[i] == '\t' || accept[i] == ',')) ++i;
    size_t j = i;
    while (j < accept.size() && accept[j] != ' ' && accept[j] != '\t') ++j;
    if (std::string_view(accept).substr(i, j - i).starts_with("text/html")) return true;
    i = j;
  }
  return false;
}

// page/login.html, embedded at build time.
#include "login_page_bytes.inc"

}  // namespace

// Blank text means "none"; otherwise case and outer spaces are ignored, so " Token " gives
// "token". An unknown word is an error, which the gate turns into a mode that denies everything.
Result<std::string> NormalizeAuthMode(std::string_view text) {
  std::string m = ascii::ToLower(ascii::TrimSpace(text));
  if (m.empty()) return std::string("none");
  if (m == "none" || m == "token" || m == "password") return m;
  return Failf("auth mode must be none, token, or password, got {}", text::Quote(text));
}

bool isLoopbackHost(std::string_view address) {
  std::string_view a = ascii::TrimSpace(address);
  if (a.empty()) return false;
  std::string host(a);
  // An address without a port doesn't split, and the whole text is then taken as the host.
  // Brackets are removed next, so "[::1]" is parsed as "::1".
  if (auto hp = url::SplitHostPort(a)) host = hp->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii::EqualFold(host, "localhost")) return true;
  auto ip = url::ParseIP(host);
  return ip && ip->IsLoopback();
}

std::string GenerateToken() { return base64URLRaw(randomBytes(32)); }

// ---- rate limit ----

rateLimit::rateLimit(Clock* clock) : clock_(clock) {}

// Takes the thread out under the lock but joins it after releasing the lock, because cleanup()
// locks the same mutex and a join while holding it could wait forever. The join also ensures that
// the thread, which uses this object, is gone before the members are.
rateLimit::~rateLimit() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(cleanup_);
  }
  task.request_stop();
  if (task.joinable()) task.join();
}

Clock& rateLimit::clock() const { return clock_ ? *clock_ : DefaultClock(); }

// Counts attempts per client in a window that starts at the first one and doesn't slide. With a
// first attempt at 0 s, four more pass and the sixth at 10 s is refused; refusals go on through 60
// s, and an attempt at 61 s opens a new window with count 1.
bool rateLimit::allow(const std::string& client) {
  std::lock_guard lock(mu_);
  if (!cleanup_.joinable()) {
    // Started on the first call, under the lock, so there is one thread at most. A stop request
    // cancels the context, so the sleep needn't run its full 120 seconds before the destructor's
    // join can return.
    cleanup_ = std::jthread([this](std::stop_token st) {
      auto [ctx, cancel] = WithCancel(Background());
      std::stop_callback cb(st, [c = cancel] { c(); });
      while (Sleep(ctx, kRateCleanup, clock_)) cleanup();
    });
  }
  Time now = clock().Now();
  auto it = attempts_.find(client);
  if (it == attempts_.end() || now - it->second.start > kRateWindow) {
    attempts_[client] = window{1, now};
    return true;
  }
  return ++it->second.count <= 5;
}

void rateLimit::cleanup() {
  std::lock_guard lock(mu_);
  Time now = clock().Now();
  // Uses the same limit as allow(), so it removes only entries that would start afresh anyway; it
  // frees memory without changing an answer.
  std::erase_if(attempts_, [&](const auto& kv) { return now - kv.second.start > kRateWindow; });
}

// ---- gate ----

std::string sessionKeyFor(std::string_view password_hash, std::string_view secret) {
  // The secret is the HMAC key and the password hash the message. A change to either gives a
  // different session key, so cookies signed before it stop verifying.
  auto d = hash::HmacSha256(secret, password_hash);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Result<std::string> LoadOrCreateCookieSecret(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file of any other length is an error and is left in place. Replacing it here would
    // silently end the sessions signed under the old secret.
    if (data.size() == 32) return data;
    return Failf("serve/auth: cookie secret {} is damaged; delete it to sign everyone out", path);
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::string secret = randomBytes(32);
  // Mode 0600 lets only the owner read the secret. A directory that could not be created above
  // shows up as a failure of this write.
  QM_TRY(fileutil::AtomicWriteFile(path, secret, 0600));
  return secret;
}

bool bcryptMatches(std::string_view password, std::string_view hash) {
  std::string h(ascii::TrimSpace(hash));
  // crypt_rn takes a C string, so a password with a NUL inside would be cut there: "abc", NUL,
  // "xyz" would hash as "abc". Such input is refused, as is an empty stored hash.
  if (h.empty() || password.find('\0') != std::string_view::npos) return false;
  struct crypt_data data {};
  std::string pw(password);
  // The stored hash serves as the setting, since it carries the salt and cost; the right password
  // reproduces the whole string. Failure is reported as null or as text starting with '*'.
  const char* out = crypt_rn(pw.c_str(), h.c_str(), &data, sizeof(data));
  if (!out || out[0] == '*') return false;
  return constantTimeEqual(out, h);
}

authGate::authGate(AuthOptions o)
    : behindProxy_(o.BehindProxy), clock_(o.Clock), rateLimit_(std::make_unique<rateLimit>(o.Clock)) {
  auto m = NormalizeAuthMode(o.Mode);
  if (!m) {
    // No error is returned from here; middleware answers 401 to every request in this mode.
    mode_ = Mode::Invalid;
  } else if (*m == "token") {
    mode_ = Mode::Token;
    token_ = std::string(ascii::TrimSpace(o.Token));
    // Token mode thus always has a non-empty token, which the bootstrap handler relies on when the
    // body names none.
    if (token_.empty()) token_ = GenerateToken();
  } else if (*m == "password") {
    mode_ = Mode::Password;
    passwordHash_ = std::string(ascii::TrimSpace(o.PasswordHash));
    // Without a configured secret a fresh one is drawn, so sessions don't outlive this gate.
    // LoadOrCreateCookieSecret gives a caller one that persists.
    std::string secret = o.CookieSecret.empty() ? randomBytes(32) : o.CookieSecret;
    // With no password hash the key is random, and loginSubmit refuses every login before a
    // session is signed.
    sessKey_ = passwordHash_.empty() ? randomBytes(32) : sessionKeyFor(passwordHash_, secret);
    secrets::RegisterSecretValue("serve.password_hash", passwordHash_);
    secrets::RegisterSecretValue("serve.cookie_secret", secret);
    secrets::RegisterSecretValue("serve.session_key", sessKey_);
  } else {
    mode_ = Mode::None;
  }
  // Whoever holds one drives this workspace: a command that prints it
  // shows the model a placeholder.
  secrets::RegisterSecretValue("serve.token", token_);
}

std::string authGate::ModeName() const {
  switch (mode_) {
    case Mode::None: return "none";
    case Mode::Token: return "token";
    case Mode::Password: return "password";
    default: return "invalid";
  }
}

void authGate::deny(ResponseWriter& w) const {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(401);
  w.Write("Unauthorized\n");
}

// The forwarded header counts only when the gate is set up as behind a proxy; otherwise the client
// could set it freely. The result decides the secure flag passed for cookies.
bool authGate::isTLS(const Request& r) const {
  return r.TLS || (behindProxy_ && ascii::EqualFold(ascii::TrimSpace(r.Header.Get("X-Forwarded-Proto")), "https"));
}

std::string authGate::clientIP(const Request& r) const {
  std::string fwd = r.Header.Get("X-Forwarded-For");
  if (behindProxy_ && !fwd.empty()) {
    // The rightmost entry is the one our proxy wrote; the ones before it are the client's to forge.
    size_t comma = fwd.rfind(',');
    return std::string(ascii::TrimSpace(comma == std::string::npos ? fwd : fwd.substr(comma + 1)));
  }
  size_t colon = r.RemoteAddr.rfind(':');
  return colon == std::string::npos ? r.RemoteAddr : r.RemoteAddr.substr(0, colon);
}

Handler authGate::middleware(Handler next) const {
  // Captures the gate by plain pointer, so the gate must outlive every handler made here.
  return [this, next = std::move(next)](ResponseWriter& w, const Request& r) {
    switch (mode_) {
      case Mode::Invalid: return deny(w);
      case Mode::None: return next(w, r);
      default: break;
    }
    // Must come before the session check, or the login page would itself redirect to login. Token
    // mode gets here too, but its password hash is empty, so a submitted password can't succeed.
    if (r.Path == "/login" || r.Path == "/login/") return handleLogin(w, r);
    if (mode_ == Mode::Password) return checkSession(w, r, next);
    if (r.Path == "/auth/token") return handleTokenBootstrap(w, r);
    // A page address with "?token=" passes as it is: the page takes the
    // token into its own storage and drops it from the address bar.
    if (!tokenBootstrapPublicPath(r)) return checkToken(w, r, next);
    next(w, r);
  };
}

// Browsers get no token cookie: a cookie for 127.0.0.1 goes to every port of
// it, so any other local server the user opens would learn the token. The
// page keeps the token in its own origin's storage and sends it as a header;
// programs (remote panes, far kernels, scripts) may still send the cookie.
void authGate::checkToken(ResponseWriter& w, const Request& r, const Handler& next) const {
  // A wrong or stale cookie doesn't end the check: the bearer header and then the "token" query
  // value are still tried, and one match is enough.
  auto [cookie, has] = r.Cookie("quillmot_token");
  if (has && !ascii::TrimSpace(cookie).empty() && constantTimeEqual(cookie, token_)) return next(w, r);
  if (std::string bearer = bearerToken(r); !bearer.empty() && constantTimeEqual(bearer, token_)) return next(w, r);
  std::string q = r.Query().Get("token");
  if (!q.empty() && constantTimeEqual(q, token_)) return next(w, r);
  deny(w);
}

// Lets a page test a token sent in a JSON body: 204 if it matches, 401 if not. No cookie is set,
// and the token itself is the proof, so middleware calls this without a prior check.
void authGate::handleTokenBootstrap(ResponseWriter& w, const Request& r) const {
  if (r.Method != "POST") return refuse(w, 405, "request.method_not_allowed", "that method is not accepted here");
  if (contentType(r) != "application/json") {
    return refuse(w, 415, "request.bad_content_type", "the body must be application/json");
  }
  auto bad = [&] { refuse(w, 400, "request.bad_body", "the request body could not be read"); };
  if (r.Body.size() > 8192) return bad();
  auto v = json::Decode(r.Body);
  if (!v || !v->is_object()) return bad();
  std::string token;
  if (const auto* t = json::FindKeyFold(*v, "token")) {
    if (!t->is_string()) return bad();
    token = t->get<std::string>();
  }
  // A missing key leaves the token empty, which can't equal the gate's non-empty one, so it ends
  // in 401 and not 400.
  if (!constantTimeEqual(token, token_)) return deny(w);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

// Builds "expiry|nonce.signature": expiry in epoch seconds, 22 random characters, then 64 hex
// digits of HMAC over all before the dot. At time 1000000 the expiry is 3592000. Neither the
// digits nor the URL alphabet contain '|' or '.', so the parts split cleanly.
std::string authGate::signSession() const {
  auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((clock_ ? *clock_ : DefaultClock()).Now().time_since_epoch())
          .count() +
      kCookieMaxAge;
  std::string body = fmt::format("{}|{}", expiry, base64URLRaw(randomBytes(16)));
  return body + "." + hash::HexEncode(hash::HmacSha256(sessKey_, body));
}

// Checks the signature before reading the expiry, so a body not signed with this key is never
// parsed. The size test keeps the comparison within both buffers. A session ends at its expiry
// second, not after it.
bool authGate::verifySession(std::string_view value) const {
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view body = value.substr(0, dot);
  std::string_view sig = value.substr(dot + 1);
  auto want = hash::HmacSha256(sessKey_, body);
  auto got = hash::HexDecode(sig);
  if (!got || got->size() != want.size()) return false;
  if (CRYPTO_memcmp(got->data(), want.data(), want.size()) != 0) return false;
  size_t bar = body.find('|');
  if (bar == std::string_view::npos) return false;
  auto expiry = text::ParseInt(body.substr(0, bar), 10, 64);
  if (!expiry) return false;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>((clock_ ? *clock_ : DefaultClock()).Now().time_since_epoch())
          .count();
  return now < *expiry;
}

void authGate::checkSession(ResponseWriter& w, const Request& r, const Handler& next) const {
  auto [cookie, has] = r.Cookie("quillmot_session");
  if (has && verifySession(cookie)) return next(w, r);
  // Browsers asking for HTML are sent to log in, with the wanted address kept in a short-lived
  // cookie; other clients get a plain 401 instead of a redirect to a page they can't use.
  if (acceptsHTML(r)) {
    w.Header().Add("Set-Cookie", CookieHeader("quillmot_redirect", url::QueryEscape(safeRedirectTarget(r.Target)),
                                              kRedirectMaxAge, isTLS(r)));
    return Redirect(w, "/login", 302);
  }
  deny(w);
}

void authGate::handleLogin(ResponseWriter& w, const Request& r) const {
  if (r.Method == "GET") return loginPage(w);
  if (r.Method == "POST") return loginSubmit(w, r);
  refuse(w, 405, "request.method_not_allowed", "that method is not accepted here");
}

void authGate::loginSubmit(ResponseWriter& w, const Request& r) const {
  std::string ip = clientIP(r);
  // Comes before any password work, so the deliberately slow hash runs at most five times per
  // client in a window. Successful logins count as well.
  if (!rateLimit_->allow(ip)) {
    log::Warn("serve/auth: rate-limited login attempt", {{"ip", ip}});
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(429);
    w.Write("Too many attempts. Please wait a minute.\n");
    return;
  }
  url::Values form = r.Query();
  if (contentType(r) == "application/x-www-form-urlencoded") {
    auto body = url::ParseQuery(r.Body);
    if (body.err) return refuse(w, 400, "request.bad_body", "the request body could not be read");
    for (const auto& [k, v] : body.values.entries()) form.Add(k, v);
  }
  std::string password = form.Get("password");
  if (password.empty()) return loginPage(w, "Password is required.");
  if (passwordHash_.empty()) {
    log::Error("serve/auth: cannot verify password — no password_hash configured");
    return loginPage(w, "Server not configured for password authentication.");
  }
  if (!bcryptMatches(password, passwordHash_)) return loginPage(w, "Invalid password.");
  bool secure = isTLS(r);
  auto [redirect, has] = r.Cookie("quillmot_redirect");
  w.Header().Add("Set-Cookie", CookieHeader("quillmot_redirect", "", 0, secure));
  w.Header().Add("Set-Cookie", CookieHeader("quillmot_session", signSession(), kCookieMaxAge, secure));
  std::string target = "/";
  if (has && !redirect.empty()) {
    auto unescaped = url::QueryUnescape(redirect);
    // The cookie comes back from the client and may have been altered, so its target is checked
    // anew instead of relying on the check made when it was set.
    target = safeRedirectTarget(unescaped ? *unescaped : redirect);
  }
  redirectToSafeTarget(w, r, target, 302);
}

std::string safeRedirectTarget(std::string_view text) {
  std::string s(ascii::TrimSpace(text));
  // Browsers read a backslash in an address as a slash, so "/\host" must turn into "//host" here
  // to be caught by the test for a second slash.
  std::replace(s.begin(), s.end(), '\\', '/');
  if (size_t hash = s.find('#'); hash != std::string::npos) s.resize(hash);
  if (s.empty()) return "/";
  if (s != "/" && (s.front() != '/' || s.size() < 2 || s[1] == '/' || s[1] == '\\')) return "/";
  if (s.front() != '/') return "/";
  auto u = url::Parse(s);
  if (!u || !u->scheme.empty() || !u->host.empty()) return "/";
  std::string p = u->path;
  std::replace(p.begin(), p.end(), '\\', '/');
  // The parsed path gets the same test again, in case parsing yields a leading double slash that
  // the raw text didn't show.
  if (p != "/" && (p.size() < 2 || p.front() != '/' || p[1] == '/')) return "/";
  std::string uri = u->EscapedPath();
  if (uri.empty()) uri = "/";
  if (!u->raw_query.empty()) uri += "?" + u->raw_query;
  return uri;
}

void redirectToSafeTarget(ResponseWriter& w, const Request&, std::string_view target, int status) {
  std::string t = safeRedirectTarget(target);
  Redirect(w, t, status);
}

// Sends the login page with status 200, or 401 when there is a message to show. The message is
// escaped before it goes into the markup.
void loginPage(ResponseWriter& w, std::string_view error_message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page(reinterpret_cast<const char*>(kLoginPageBytes), sizeof kLoginPageBytes);
  if (!error_message.empty()) {
    size_t at = page.find("<!--ERROR-->");
    // 12 is the length of the marker being replaced. The embedded page must contain it: if find
    // returned npos, replace would throw std::out_of_range.
    page.replace(at, 12, "<div class=\"error\">" + text::HTMLEscape(error_message) + "</div>");
    w.WriteHeader(401);
  } else {
    w.WriteHeader(200);
  }
  w.Write(page);
}

Handler originGuard(Handler next, bool loopback_listener) {
  return [next = std::move(next), loopback_listener](ResponseWriter& w, const Request& r) {
    // A foreign name can be made to resolve to the loopback address, but the browser still sends
    // that name as Host, so it is refused here.
    if (loopback_listener && !isLoopbackHost(r.Host)) {
      return refuse(w, 403, "request.bad_host", "this server answers only to a loopback host name");
    }
    std::string origin = r.Header.Get("Origin");
    if (!origin.empty()) {
      auto u = url::Parse(origin);
      if (!u || u->host.empty() || !ascii::EqualFold(u->host, r.Host)) {
        return refuse(w, 403, "request.bad_origin", "requests from other sites are refused");
      }
    }
    next(w, r);
  };
}

}  // namespace qm::serve
