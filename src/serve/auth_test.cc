/*
 * Sends requests straight to the server's handler and, in the later tests, calls the
 * authentication gate and its helpers directly. The fixture builds a server for one mode, and a
 * Recorder catches the status, headers and body that the tests compare. The fixture's fake clock
 * goes into the server's options, so time passes without sleeping. The server keeps state between
 * requests: the password test uses up login attempts as it goes, so the order of its calls
 * matters.
 */
#include "serve/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/controller.h"
#include "control/session_api.h"
#include "hash/base64.h"
#include "secrets/secrets.h"
#include "serve/recorder_test.h"
#include "serve/server.h"
#include "text/strings.h"

namespace qm::serve {
namespace {

class AuthTest : public config::testenv::ConfigEnvTest {
 protected:
  ServerPtr server(std::string mode, std::string token = "s3cret-token", std::string hash = "") {
    auto ctrl = control::New(control::ControllerOptions{.Services = control::WaitingServices()});
    ServerOptions o;
    o.Auth.Mode = std::move(mode);
    o.Auth.Token = std::move(token);
    o.Auth.PasswordHash = std::move(hash);
    o.Auth.Clock = &clock;
    return Server::New(ctrl, nullptr, std::move(o));
  }
  static Recorder serve(const ServerPtr& s, Request r) {
    Recorder w;
    s->Handler()(w, r);
    return w;
  }
  FakeClock clock;
};

AuthOptions opts(std::string mode, std::string token, std::string hash = "", std::string secret = "",
                 Clock* clock = nullptr, bool proxy = false) {
  AuthOptions o;
  o.Mode = std::move(mode);
  o.Token = std::move(token);
  o.PasswordHash = std::move(hash);
  o.CookieSecret = std::move(secret);
  o.Clock = clock;
  o.BehindProxy = proxy;
  return o;
}

// The salt is random, so two calls with one password give different strings and a test must reuse
// the hash it configured. Cost 4 is the lowest bcrypt accepts, which keeps logins quick.
std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof(salt)), nullptr);
  struct crypt_data data {};
  return crypt_rn(password.c_str(), salt, &data, sizeof(data));
}

// Walks the server's own route table, so a newly added route must answer 401 unless it is listed
// as public below. The odd spelling of the mode shows that it is trimmed and lowercased.
TEST_F(AuthTest, TokenModeGuardsEveryRouteButThePublicPages) {
  auto s = server(" Token ");
  EXPECT_EQ(s->AuthMode(), "token");
  for (const std::string& pattern : s->routes().Patterns()) {
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    // Everything from the first brace on becomes "abc": a pattern "GET /x/{id}/y" would be
    // requested as "/x/abc".
    if (size_t brace = path.find('{'); brace != std::string::npos) path = path.substr(0, brace) + "abc";
    if (path == "/assets/page/abc") path = "/assets/page/main.js";
    Recorder w = serve(s, MakeRequest(method, path, "{}"));
    bool public_page = method == "GET" && (path == "/" || path == "/assets/logo-wordmark.svg" || path == "/sessions/abc" ||
                                           path == "/assets/page/main.js");
    if (public_page) {
      EXPECT_EQ(w.status, 200) << pattern;
    } else {
      EXPECT_EQ(w.status, 401) << pattern;
      EXPECT_EQ(w.body, "Unauthorized\n") << pattern;
    }
  }
  // Near misses of the public paths: one segment too many, a subfolder of the page assets, and a
  // path that merely starts with the same letters. A plain prefix match would let them through.
  EXPECT_EQ(serve(s, MakeRequest("GET", "/sessions/abc/x")).status, 401);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/assets/page/x/main.js")).status, 401);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/assets/pages")).status, 401);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/history?token=s3cret-toke")).status, 401) << "shorter token";

  // No request leaves a token cookie in a browser: any other server on the
  // same host would be sent it.
  Recorder page = serve(s, MakeRequest("GET", "/?token=s3cret-token"));
  EXPECT_EQ(page.status, 200) << "the page takes the token itself";
  EXPECT_EQ(page.header.Get("Set-Cookie"), "");
  Recorder by_query = serve(s, MakeRequest("GET", "/events/replay?b=2&token=s3cret-token&a=1"));
  EXPECT_EQ(by_query.status, 200);
  EXPECT_EQ(by_query.header.Get("Set-Cookie"), "");
  Request with_cookie = MakeRequest("GET", "/events/replay");
  with_cookie.Header.Set("Cookie", "other=1; quillmot_token=s3cret-token");
  EXPECT_EQ(serve(s, with_cookie).status, 200);
  // The scheme's case does not matter, but it must be Bearer and the whole token must match; an
  // empty token is refused as well.
  for (auto [header, status] : std::vector<std::pair<std::string, int>>{{"Bearer s3cret-token", 200},
                                                                         {"bearer s3cret-token", 200},
                                                                         {"Bearer s3cret-toke", 401},
                                                                         {"Bearer ", 401},
                                                                         {"s3cret-token", 401},
                                                                         {"Basic s3cret-token", 401}}) {
    Request with_header = MakeRequest("GET", "/events/replay");
    with_header.Header.Set("Authorization", header);
    EXPECT_EQ(serve(s, with_header).status, status) << header;
  }
}

// The 415 and 400 cases send the right token, so content type and a well-formed body count even
// then. The 400 body has a stray x after a complete JSON object.
TEST_F(AuthTest, TokenBootstrap) {
  auto s = server("token");
  EXPECT_EQ(serve(s, MakeRequest("GET", "/auth/token")).status, 405);
  EXPECT_EQ(serve(s, MakeRequest("POST", "/auth/token", R"({"token":"s3cret-token"})", "text/plain")).status, 415);
  EXPECT_EQ(serve(s, MakeRequest("POST", "/auth/token", R"({"token":"s3cret-token"} x)")).status, 400);
  EXPECT_EQ(serve(s, MakeRequest("POST", "/auth/token", R"({"token":"nope"})")).status, 401);
  Recorder ok = serve(s, MakeRequest("POST", "/auth/token", R"({"token":"s3cret-token"})"));
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.header.Get("Set-Cookie"), "") << "the page keeps the token, not the browser";
}

TEST_F(AuthTest, HostAndOriginAreCheckedBeforeTheGate) {
  // Mode none asks for no credential, so a 403 below comes from the host or origin check.
  auto s = server("none");
  Request foreign = MakeRequest("GET", "/events/replay");
  foreign.Host = "evil.example";
  Recorder w = serve(s, foreign);
  EXPECT_EQ(w.status, 403);
  EXPECT_NE(w.body.find("request.bad_host"), std::string::npos);
  for (std::string host : {"localhost:8080", "127.0.0.1:9", "[::1]:80"}) {
    Request r = MakeRequest("GET", "/events/replay");
    r.Host = host;
    EXPECT_EQ(serve(s, r).status, 200) << host;
  }
  Request cross = MakeRequest("POST", "/cancel");
  cross.Header.Set("Origin", "http://evil.example");
  Recorder x = serve(s, cross);
  EXPECT_EQ(x.status, 403);
  EXPECT_NE(x.body.find("request.bad_origin"), std::string::npos);
  Request same = MakeRequest("POST", "/cancel");
  same.Header.Set("Origin", "http://127.0.0.1:1");
  EXPECT_EQ(serve(s, same).status, 204);
}

// An unknown mode does not stop the server from being built, but it closes every page tried here,
// even "/", which token mode serves to anyone.
TEST_F(AuthTest, InvalidModeDeniesEverything) {
  auto s = server("basic");
  EXPECT_EQ(s->AuthMode(), "invalid");
  EXPECT_EQ(serve(s, MakeRequest("GET", "/login")).status, 401);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/")).status, 401);
}

// The media type is compared without regard to case or parameters, and an empty one is refused
// like a wrong one.
TEST_F(AuthTest, PostGuardRunsBeforeAnyHandler) {
  auto s = server("none");
  EXPECT_EQ(serve(s, MakeRequest("POST", "/cancel", "", "Application/JSON; charset=utf-8")).status, 204);
  for (std::string ct : {"text/plain", ""}) {
    Recorder w = serve(s, MakeRequest("POST", "/cancel", "", ct));
    EXPECT_EQ(w.status, 415) << ct;
    EXPECT_EQ(w.body, "{\"code\":\"request.bad_content_type\",\"error\":\"the body must be application/json\"}\n");
  }
}

TEST_F(AuthTest, PasswordLoginSessionsAndRateLimit) {
  std::string hash = bcryptHash("open sesame");
  auto s = server("password", "", hash);
  // Accept decides how a visitor without a session is turned away: a request that takes HTML is
  // redirected to the login page, while the plain one below gets a 401.
  Request html = MakeRequest("GET", "/rt/r2/?tab=plan");
  html.Header.Set("Accept", "text/html,application/xhtml+xml");
  Recorder to_login = serve(s, html);
  EXPECT_EQ(to_login.status, 302);
  EXPECT_EQ(to_login.header.Get("Location"), "/login");
  EXPECT_EQ(serve(s, MakeRequest("GET", "/history")).status, 401);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/login")).status, 200);

  // The password goes into the form body as given, so callers percent-encode it: "open%20sesame"
  // arrives as "open sesame". The cookie carries the page to return to after a successful login.
  auto login = [&](std::string password, std::string ip = "10.0.0.9:1") {
    Request r = MakeRequest("POST", "/login", "password=" + password, "application/x-www-form-urlencoded");
    r.RemoteAddr = ip;
    r.Header.Set("Cookie", "quillmot_redirect=%2Frt%2Fr2%2F%3Ftab%3Dplan");
    return serve(s, r);
  };
  Recorder wrong = login("nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Invalid password."), std::string::npos);
  EXPECT_NE(login("").body.find("Password is required."), std::string::npos);
  Recorder ok = login("open%20sesame");
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.header.Get("Location"), "/rt/r2/?tab=plan");
  std::string session;
  for (const auto& c : ok.header.Values("Set-Cookie")) {
    // "quillmot_session=" is 17 characters long, so the value starts at index 17 and ends before
    // the first ';', where the cookie's attributes begin.
    if (c.starts_with("quillmot_session=")) session = c.substr(17, c.find(';') - 17);
  }
  Request authed = MakeRequest("GET", "/events/replay");
  authed.Header.Set("Cookie", "quillmot_session=" + session);
  EXPECT_EQ(serve(s, authed).status, 200);

  // Five attempts from this address; the sixth is refused even with the right password.
  login("nope");
  // The attempts so far are wrong, empty, right, wrong, wrong: an empty password uses one up, and
  // a successful login does not reset the count.
  login("nope");
  EXPECT_EQ(login("open%20sesame").status, 429);
  EXPECT_EQ(login("open%20sesame", "10.0.0.10:1").status, 302) << "another address has its own window";
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(login("open%20sesame").status, 302) << "a new window";

  // Sessions: a foreign key, a broken signature, an expired value.
  authGate mine(opts("password", "", hash, "k1"));
  authGate theirs(opts("password", "", hash, "k2"));
  std::string v = mine.signSession();
  EXPECT_TRUE(mine.verifySession(v));
  EXPECT_FALSE(theirs.verifySession(v));
  EXPECT_FALSE(mine.verifySession(v.substr(0, v.size() - 1) + "g"));
  FakeClock later(DefaultClock().Now());
  // The key is the same as mine's, so the signature holds and only the age can fail v. This clock
  // starts at the present and moves 31 days on, past the session's life.
  authGate future(opts("password", "", hash, "k1", &later));
  later.Advance(std::chrono::hours(24 * 31));
  EXPECT_FALSE(future.verifySession(v));
}

// A leading slash is not enough for a local target: browsers read both "//host" and "/\host" as
// another host. Such input falls back to "/", while a local path keeps its query and loses its
// fragment.
TEST(AuthHelpers, RedirectTargetsAndEscapes) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"//evil.example/x", "/"},
           {"https://evil.example/x", "/"},
           {"\\\\evil", "/"},
           {"/\\evil", "/"},
           {"/rt/r2/?tab=plan", "/rt/r2/?tab=plan"},
           {"", "/"},
           {"/a#frag", "/a"},
       }) {
    EXPECT_EQ(safeRedirectTarget(in), want) << in;
  }
  EXPECT_EQ(text::HTMLEscape("<script>\"'&"), "&lt;script&gt;&#34;&#39;&amp;");
  Recorder w;
  loginPage(w, "<script>");
  EXPECT_EQ(w.status, 401);
  EXPECT_NE(w.body.find("&lt;script&gt;"), std::string::npos);
  // This also holds the page itself to having no bare script tag: adding one to the template would
  // fail here even with the message escaped.
  EXPECT_EQ(w.body.find("<script>"), std::string::npos);
}

// A proxy appends the address it saw to X-Forwarded-For, so the last entry is the one to use;
// earlier ones may come from the client. Without BehindProxy the headers are ignored and the peer
// address counts, with its port cut off.
TEST(AuthHelpers, ProxyHeadersOnlyBehindAProxy) {
  Request r = MakeRequest("GET", "/");
  r.RemoteAddr = "127.0.0.1:4000";
  r.Header.Set("X-Forwarded-For", "10.0.0.7, 10.0.0.1");
  r.Header.Set("X-Forwarded-Proto", "HTTPS");
  authGate proxied(opts("token", "t", "", "", nullptr, true));
  EXPECT_EQ(proxied.clientIP(r), "10.0.0.1") << "the entry our proxy wrote, not the client's";
  EXPECT_TRUE(proxied.isTLS(r));
  authGate direct(opts("token", "t"));
  EXPECT_EQ(direct.clientIP(r), "127.0.0.1");
  EXPECT_FALSE(direct.isTLS(r));
  EXPECT_EQ(GenerateToken().size(), 43u);
  EXPECT_FALSE(NormalizeAuthMode("basic"));
  EXPECT_EQ(NormalizeAuthMode("basic").error().Message(), "auth mode must be none, token, or password, got \"basic\"");
}

// The gate's own credentials are the program's secrets: a command that
// prints one (or its base64) shows the model a placeholder.
TEST(AuthGate, ItsCredentialsAreMaskedWhereverAToolPrintsThem) {
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuuO1vQ9Qq4y2h1X5b5b5b5b5b5b5b5b5b";
  const std::string secret = "cookie-secret-for-the-mask-test-0001";
  // Constructing the gate is what makes its credentials known to the redactor; nothing else is
  // called on it. Each value gets its own label, and the base64 form is recognised too.
  authGate gate(opts("password", "", hash, secret));
  EXPECT_EQ(secrets::RedactKnownSecrets("password_hash = \"" + hash + "\""),
            "password_hash = \"[redacted: serve.password_hash]\"");
  EXPECT_EQ(secrets::RedactKnownSecrets(secret), "[redacted: serve.cookie_secret]");
  EXPECT_NE(secrets::RedactKnownSecrets(hash::Base64Encode(secret)).find("[redacted: serve.cookie_secret base64]"),
            std::string::npos);
  authGate tokens(opts("token", "token-for-the-mask-test-0002"));
  EXPECT_EQ(secrets::RedactKnownSecrets("token-for-the-mask-test-0002"), "[redacted: serve.token]");
}

}  // namespace
}  // namespace qm::serve
