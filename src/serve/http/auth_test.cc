/*
 * Checks the helpers around the access gate and what the gate does with its own credentials. The
 * helper tests feed redirect targets, markup, forwarded headers and mode names straight to the
 * functions, with a Recorder standing in for the response. The masking test only constructs gates
 * and then asks the secrets module to redact text that holds their credentials.
 */
#include "serve/http/auth.h"

#include <gtest/gtest.h>

#include "hash/base64.h"
#include "secrets/secrets.h"
#include "serve/http/auth_test.h"
#include "serve/http/recorder_test.h"
#include "text/strings.h"

namespace qm::serve {
namespace {

using authtest::opts;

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
  // Both searches are needed: the first shows that the message reached the page, the second that
  // no raw copy of it is there too.
  EXPECT_NE(w.body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(w.body.find("<script>"), std::string::npos);
}

TEST(AuthHelpers, ProxyHeadersOnlyBehindAProxy) {
  Request r = MakeRequest("GET", "/");
  r.RemoteAddr = "127.0.0.1:4000";
  r.Header.Set("X-Forwarded-For", "10.0.0.7, 10.0.0.1");
  // The upper-case value also checks that the scheme is compared without regard to case.
  r.Header.Set("X-Forwarded-Proto", "HTTPS");
  authGate proxied(opts("token", "t", "", "", nullptr, true));
  EXPECT_EQ(proxied.clientIP(r), "10.0.0.1") << "the entry our proxy wrote, not the client's";
  EXPECT_TRUE(proxied.isTLS(r));
  authGate direct(opts("token", "t"));
  EXPECT_EQ(direct.clientIP(r), "127.0.0.1");
  EXPECT_FALSE(direct.isTLS(r));
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(GenerateToken().size(), 43u);
  EXPECT_FALSE(NormalizeAuthMode("basic"));
  EXPECT_EQ(NormalizeAuthMode("basic").error().Message(), "auth mode must be none, token, or password, got \"basic\"");
}

// The gate's own credentials are the program's secrets: a command that
// prints one (or its base64) shows the model a placeholder.
TEST(AuthGate, ItsCredentialsAreMaskedWhereverAToolPrintsThem) {
  const std::string hash = "$2b$10$abcdefghijklmnopqrstuuO1vQ9Qq4y2h1X5b5b5b5b5b5b5b5b5b";
  const std::string secret = "cookie-secret-for-the-mask-test-0001";
  // No request is sent through either gate: constructing it must be enough for its credentials to
  // be masked in the text below.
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
