// Stored OAuth tokens against the official SDK's auth router and bearer
// check: renewal before expiry, one grant for many callers, two processes
// agreeing, refused endpoints and the files' rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "platform/env.h"
#include "plugin/client.h"
#include "plugin/http_internal.h"
#include "plugin/mcp_servers_test.h"
#include "plugin/oauth_internal.h"
#include "plugin/sdk_servers_test.h"
#include "secrets/secrets.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "text/rfc3339.h"

namespace qm::plugin {
namespace {

using Json = nlohmann::json;
using sdktest::SDKServer;
namespace fs = std::filesystem;

// A positive offset gives a time ahead and a negative one a time already past. The tests use 20,
// which falls inside the 30 s renewal margin, and -60, which is plainly expired.
std::string inSeconds(int s) { return text::RFC3339UTC(DefaultClock().Now() + std::chrono::seconds(s)); }

// Writes both files directly instead of through saveMCPOAuthState, so a test can plant a version
// or resource that loading refuses. Each stream is a temporary that closes at the end of its
// statement, so the content is on disk before the caller goes on.
void writeState(const fs::path& dir, const nlohmann::ordered_json& state, const std::string& generation = "gen-1") {
  fs::create_directories(dir);
  std::ofstream(dir / "oauth.json") << state.dump(2);
  std::ofstream(dir / "oauth.generation") << generation << "\n";
}

// The parse throws on malformed text, so a damaged state file fails the test here.
Json readState(const fs::path& dir) { return Json::parse(ReadAll(dir / "oauth.json")); }

Spec oauthSpec(const std::string& url, const fs::path& dir) {
  Spec s;
  s.Name = "x";
  s.Type = "http";
  s.URL = url;
  s.StateDir = dir.string();
  s.Authorized = true;
  s.StartupTimeout = std::chrono::seconds(20);
  return s;
}

// Keeps the requests to "/mcp" and so leaves the token grants out. A request without the header
// adds an empty string, so a missing bearer shows up in the comparisons instead of vanishing.
std::vector<std::string> bearersSent(const fs::path& log) {
  std::vector<std::string> out;
  for (auto& j : sdktest::ReadLog(log)) {
    if (j.value("path", "") == "/mcp") out.push_back(j.value("authorization", ""));
  }
  return out;
}

class OAuthTokens : public ::testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_MCP_SDK(); }
  qm::testing::TempDir tmp_;
  // Both paths are built from tmp_, which must therefore stay declared before them. The folder
  // itself does not exist until writeState creates it.
  fs::path dir_ = tmp_.Path() / "state";
  fs::path log_ = tmp_.Path() / "server.jsonl";
};

TEST_F(OAuthTokens, ATokenNearExpiryIsRenewedOnceAndSavedInPlace) {
  SDKServer server("streamable", {"--oauth", "--log", log_.string()});
  // With 20 s left the token is still valid but within the 30 s margin, so the first header asked
  // for triggers a refresh.
  writeState(dir_, sdktest::OAuthState(server.origin(), server.url("/mcp"), inSeconds(20)));
  auto c = Client::start(Background(), Background(), oauthSpec(server.url("/mcp"), dir_));
  ASSERT_TRUE(c) << c.error().Message();
  Json params = {{"name", "echo"}, {"arguments", {{"message", "hi"}}}};
  ASSERT_TRUE((*c)->call(Background(), "tools/call", &params));

  auto grants = sdktest::Grants(log_);
  // Starting the client and calling the tool both need a header, yet one grant has to serve them
  // all.
  ASSERT_EQ(grants.size(), 1u);
  // The whole body is compared, so the order of the fields counts as well as their values. The
  // resource is the MCP URL in query-escaped form.
  EXPECT_EQ(grants[0]["body"], "client_id=quillmot-test&grant_type=refresh_token&refresh_token=r0&resource=" +
                                   url::QueryEscape(server.url("/mcp")));
  EXPECT_EQ(grants[0]["accept"], "application/json");
  EXPECT_EQ(grants[0]["contentType"], "application/x-www-form-urlencoded");

  const Json saved = readState(dir_);
  EXPECT_EQ(saved["refresh_token"], "r1");
  const std::string bearer = "Bearer " + saved["access_token"].get<std::string>();
  // The old token was still valid when the client started, but it must not appear in any logged
  // request: the renewal comes before the first send.
  for (const auto& sent : bearersSent(log_)) EXPECT_EQ(sent, bearer);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "oauth.json").c_str(), &st), 0);
  // The mask drops the file type bits. writeState made the file with default permissions, so
  // owner-only access has to come from the save that followed the grant.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(dir_ / "oauth.generation"), "gen-1\n");
}

TEST_F(OAuthTokens, ManyCallersOfAnExpiredTokenSendOneGrantAndTheFileIsNeverTorn) {
  // The delay holds the first grant open while the other callers arrive, so they meet a refresh in
  // progress and not a finished one.
  SDKServer server("streamable", {"--oauth", "--log", log_.string(), "--grant-delay", "300"});
  writeState(dir_, sdktest::OAuthState(server.origin(), server.url("/mcp"), inSeconds(-60)));
  auto t = newHTTPTransport(oauthSpec(server.url("/mcp"), dir_));
  ASSERT_TRUE(t) << t.error().Message();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread reader([&] {
    while (!stop) {
      auto text = ReadAll(dir_ / "oauth.json");
      // With exceptions turned off, bad text gives a discarded value; a throw on this thread would
      // end the process. An empty file is discarded too, so a truncated moment counts as torn.
      if (Json::parse(text, nullptr, false).is_discarded()) ++torn;
    }
  });
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      Json params = {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                     {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
      (void)(*t)->call(Background(), "initialize", &params);
    });
  }
  // Destroying the jthreads joins them, so all eight calls are over before the reader is told to
  // stop. The flag must be set before the reader is joined, or that join would never return.
  callers.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(sdktest::Grants(log_).size(), 1u);
  EXPECT_EQ(torn.load(), 0);
  const std::string bearer = "Bearer " + readState(dir_)["access_token"].get<std::string>();
  auto sent = bearersSent(log_);
  // Eight callers and eight requests mean that nobody was refused with an old token and had to
  // send again.
  ASSERT_EQ(sent.size(), 8u);
  for (const auto& s : sent) EXPECT_EQ(s, bearer);
}

// An ordinary run skips this body. It does its work when TwoProcessesRefreshingAtOnceAgree spawns
// this binary again with the matching role.
TEST(OAuthRefreshChild, Refresher) {
  if (qm::testing::ChildRole() != "oauth-refresher") GTEST_SKIP() << "runs only as a multi-process child";
  auto c = mcpOAuthClient::load(platform::Getenv("QM_OAUTH_DIR"), nullptr);
  // The first check rules out a load error, the second the null client that load gives for a state
  // without tokens.
  ASSERT_TRUE(c && *c);
  qm::testing::ChildReport("loaded");
  auto h = (*c)->authorizationHeader(Background(), false);
  // One line carries any outcome: the header, "none", or the error text, so a failure in the child
  // is readable in the parent's assertion.
  qm::testing::ChildReport(h ? (h->value_or("none")) : "error: " + h.error().Message());
}

TEST_F(OAuthTokens, TwoProcessesRefreshingAtOnceAgree) {
  // The long delay lets both children load the same expired state and post before either answer
  // has been saved.
  SDKServer server("streamable", {"--oauth", "--log", log_.string(), "--grant-delay", "1500"});
  writeState(dir_, sdktest::OAuthState(server.origin(), server.url("/mcp"), inSeconds(-60)));
  const std::vector<std::pair<std::string, std::string>> env = {{"QM_OAUTH_DIR", dir_.string()}};
  auto a = qm::testing::ChildProcess::SpawnSelf("OAuthRefreshChild.Refresher", "oauth-refresher", env);
  auto b = qm::testing::ChildProcess::SpawnSelf("OAuthRefreshChild.Refresher", "oauth-refresher", env);
  std::vector<std::string> headers;
  // Both children are already running when the first is read, so reading them in turn does not put
  // their refreshes in sequence.
  for (auto* child : {&a, &b}) {
    EXPECT_EQ(child->ReadLine(std::chrono::seconds(20)), "loaded");
    auto line = child->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    headers.push_back(*line);
  }
  // The in-process gate cannot hold back another process, and the file lock does not span the
  // request to the endpoint, so two grants are the expected count.
  EXPECT_EQ(sdktest::Grants(log_).size(), 2u) << "both posted the same refresh token";
  ASSERT_EQ(headers[0].rfind("Bearer a", 0), 0u) << headers[0];
  // Equal headers that also match the file show that neither process goes on with a token the
  // other has replaced.
  EXPECT_EQ(headers[0], headers[1]);
  EXPECT_EQ(headers[0], "Bearer " + readState(dir_)["access_token"].get<std::string>());
}

TEST_F(OAuthTokens, RefusedEndpointsAndBadStateSendNothing) {
  SDKServer server("streamable", {"--oauth", "--log", log_.string()});
  Json params = Json::object();
  struct Case {
    const char* what;
    std::string server_url;
    nlohmann::ordered_json state;
    std::string want;
  };
  // Starts from an expired token, so a refresh is due before the first request, and lets a case
  // change just the fields it is about.
  auto state = [&](auto edit) {
    auto s = sdktest::OAuthState(server.origin(), server.url("/mcp"), inSeconds(-60));
    edit(s);
    return s;
  };
  // The plain http server case changes the stored resource along with the URL; otherwise the
  // transport would already be refused for a different resource and the call never reached.
  const Case cases[] = {
      {"plain http token endpoint", server.url("/mcp"),
       state([](auto& s) { s["token_endpoint"] = "http://example.test/token"; }),
       "MCP OAuth: token endpoint http://example.test/token must be https, or http on a loopback host; authorize "
       "again"},
      {"plain http server", "http://example.test/mcp", state([](auto& s) { s["resource"] = "http://example.test/mcp"; }),
       "MCP OAuth: refusing to send a token to http://example.test/mcp (it must be https, or http on a loopback "
       "host); authorize again over https"},
      {"mac token", server.url("/mcp"),
       state([](auto& s) {
         s["token_type"] = "mac";
         // The zero date means no known expiry, so no refresh is due and the token type is what
         // stops the call.
         s["expiry"] = "0001-01-01T00:00:00Z";
       }),
       "MCP OAuth: unsupported token type \"mac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier case may have logged, so the check for an empty log speaks for this
    // case alone. Removing a file that is not there is no error.
    fs::remove(log_);
    writeState(dir_, c.state);
    auto t = newHTTPTransport(oauthSpec(c.server_url, dir_));
    // Creating the transport succeeds in these cases; the refusal comes with the call.
    ASSERT_TRUE(t) << t.error().Message();
    auto r = (*t)->call(Background(), "initialize", &params);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_TRUE(sdktest::ReadLog(log_).empty()) << "nothing reached the server";
  }

  // Unlike the cases above, an unreadable version and a foreign resource fail when the transport
  // is created, before any call.
  writeState(dir_, state([](auto& s) { s["version"] = 2; }));
  EXPECT_EQ(newHTTPTransport(oauthSpec(server.url("/mcp"), dir_)).error().Message(),
            "http plugin \"x\": load OAuth state: decode MCP OAuth state: unsupported version 2");
  writeState(dir_, state([&](auto& s) { s["resource"] = server.url("/other"); }));
  EXPECT_EQ(newHTTPTransport(oauthSpec(server.url("/mcp"), dir_)).error().Message(),
            "http plugin \"x\": stored OAuth token belongs to a different MCP resource; clear authentication and "
            "authorize this endpoint");
  // A configured Authorization header means no OAuth at all.
  Spec own = oauthSpec(server.url("/mcp"), dir_);
  // The folder still holds the state for "/other" that was refused just above, so success here
  // shows that the stored state is not consulted.
  own.Headers["Authorization"] = "Bearer configured";
  EXPECT_TRUE(newHTTPTransport(own));
}

TEST_F(OAuthTokens, ARejectedTokenThatLooksFineIsRetriedOnceWithoutAGrant) {
  SDKServer server("streamable", {"--oauth", "--log", log_.string()});
  // A zero expiry makes the token look usable, so it goes out as it stands and the server's 401 is
  // the first sign of trouble.
  writeState(dir_, sdktest::OAuthState(server.origin(), server.url("/mcp"), "0001-01-01T00:00:00Z"));
  auto t = newHTTPTransport(oauthSpec(server.url("/mcp"), dir_));
  ASSERT_TRUE(t);
  Json params = Json::object();
  auto r = (*t)->call(Background(), "initialize", &params);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("plugin \"x\": initialize: http 401"), std::string::npos) << r.error().Message();
  // The first 401 leads to one more attempt with the same token, and the second 401 is returned to
  // the caller. No grant is sent, although the state holds a refresh token.
  EXPECT_EQ(bearersSent(log_), (std::vector<std::string>{"Bearer stale-token", "Bearer stale-token"}));
  EXPECT_TRUE(sdktest::Grants(log_).empty());
}

TEST_F(OAuthTokens, TokensThatCouldNotBeSavedAreKeptAndWrittenAtClose) {
  SDKServer server("streamable", {"--oauth", "--log", log_.string()});
  writeState(dir_, sdktest::OAuthState(server.origin(), server.url("/mcp"), inSeconds(-60)));
  const std::string before = ReadAll(dir_ / "oauth.json");
  auto t = newHTTPTransport(oauthSpec(server.url("/mcp"), dir_));
  ASSERT_TRUE(t);
  {
    // The first function replaces the file move and fails; the second takes a duration and returns
    // at once. Both are in force until the closing brace, so the later close can write normally.
    fileutil::ScopedMoveSeams broken(
        [](const fs::path&, const fs::path&) -> Result<> { return Fail(Error::New("disk full")); },
        [](Duration) {});
    Json params = Json::object();
    (void)(*t)->call(Background(), "initialize", &params);
  }
  EXPECT_EQ(sdktest::Grants(log_).size(), 1u);
  // A failed save leaves the old file byte for byte, still with the refresh token that has just
  // been spent.
  EXPECT_EQ(ReadAll(dir_ / "oauth.json"), before);
  auto sent = bearersSent(log_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("Bearer a1-", 0), 0u) << "the new token went out from memory";
  (*t)->close();
  const Json saved = readState(dir_);
  EXPECT_EQ(saved["refresh_token"], "r1");
  // The saved token is the one already sent, so closing wrote the tokens kept in memory and did
  // not fetch new ones.
  EXPECT_EQ("Bearer " + saved["access_token"].get<std::string>(), sent[0]);
}

TEST(OAuthState, FilesResourcesAndReconciliation) {
  qm::testing::TempDir tmp;
  const fs::path dir = tmp.Path() / "s";
  mcpOAuthState s;
  s.Version = 1;
  s.Resource = "https://mcp.example/mcp";
  s.TokenEndpoint = "https://auth.example/token";
  s.ClientID = "c";
  s.AccessToken = "a";
  s.RefreshToken = "r";
  s.Expiry = text::ParseRFC3339("2026-12-17T10:00:00.5Z").value();
  // The folder does not exist yet, so saving has to create it.
  ASSERT_TRUE(saveMCPOAuthState(dir.string(), s));
  // The exact text fixes the format: an empty issuer and authorization endpoint are still written,
  // while other empty fields, such as the scope and client secret, are left out. The half second
  // stays as ".5", without padding.
  EXPECT_EQ(ReadAll(dir / "oauth.json"),
            "{\n  \"version\": 1,\n  \"resource\": \"https://mcp.example/mcp\",\n  \"issuer\": \"\",\n"
            "  \"authorization_endpoint\": \"\",\n  \"token_endpoint\": \"https://auth.example/token\",\n"
            "  \"client_id\": \"c\",\n  \"access_token\": \"a\",\n  \"refresh_token\": \"r\",\n"
            "  \"expiry\": \"2026-12-17T10:00:00.5Z\"\n}\n");
  // Equality covers all fields, so those left out of the file must come back empty.
  EXPECT_EQ(*loadMCPOAuthState(dir.string()), s);
  // Tokens an earlier run saved are masked once loaded.
  s.AccessToken = "saved-access-token-0123456789";
  ASSERT_TRUE(saveMCPOAuthState(dir.string(), s));
  ASSERT_TRUE(loadMCPOAuthState(dir.string()));
  EXPECT_EQ(secrets::RedactKnownSecrets("Bearer saved-access-token-0123456789"),
            "Bearer [redacted: mcp oauth access token]");
  s.AccessToken = "a";
  ASSERT_TRUE(saveMCPOAuthState(dir.string(), s));

  fs::create_symlink(dir / "oauth.json", tmp.Path() / "link.json");
  fs::create_directories(tmp.Path() / "l");
  // The link points to a valid state file, so the refusals below are about the link itself and not
  // its content. Saving refuses as well, and neither follows nor replaces it.
  fs::create_symlink(dir / "oauth.json", tmp.Path() / "l" / "oauth.json");
  EXPECT_EQ(loadMCPOAuthState((tmp.Path() / "l").string()).error().Message(),
            "read MCP OAuth state: refusing non-regular file");
  EXPECT_EQ(saveMCPOAuthState((tmp.Path() / "l").string(), s).error().Message(),
            "save MCP OAuth state: refusing non-regular file");

  EXPECT_TRUE(sameCanonicalResource("HTTPS://MCP.example/mcp", "https://mcp.example/mcp"));
  EXPECT_FALSE(sameCanonicalResource("https://mcp.example/mcp/", "https://mcp.example/mcp"));
  // A default port is not normalised away: ":443" and no port count as different hosts even for
  // https.
  EXPECT_FALSE(sameCanonicalResource("https://mcp.example:443/mcp", "https://mcp.example/mcp"));
  EXPECT_FALSE(sameCanonicalResource("https://mcp.example/mcp?a=1", "https://mcp.example/mcp"));
  // The two strings are identical, yet user information makes the comparison false, so a URL need
  // not equal itself.
  EXPECT_FALSE(sameCanonicalResource("https://u@mcp.example/mcp", "https://u@mcp.example/mcp"));

  Spec spec;
  spec.Name = "x";
  spec.StateDir = dir.string();
  EXPECT_FALSE(*ReconcileHTTPMCPOAuthAfterRemoval("https://mcp.example/mcp", spec));
  EXPECT_TRUE(fs::exists(dir / "oauth.json"));
  // An empty resource matches no stored one, so the state is cleared and the result is true.
  EXPECT_TRUE(*ReconcileHTTPMCPOAuthAfterRemoval("", spec));
  EXPECT_FALSE(fs::exists(dir / "oauth.json"));
  const std::string generation = *loadMCPOAuthGeneration(dir.string());
  EXPECT_EQ(generation.size(), 32u);
  EXPECT_FALSE(*ReconcileHTTPMCPOAuthAfterRemoval("", spec));
  // The second removal finds no file and returns false, yet still writes a new generation, so
  // false does not mean the generation stayed the same.
  EXPECT_NE(*loadMCPOAuthGeneration(dir.string()), generation);

  oauthTokenResponse answer;
  answer.AccessToken = "n";
  // The answer holds nothing but an access token. The old refresh token "r" is kept, the empty
  // type becomes "Bearer", and a lifetime of 0 clears the earlier expiry, which belonged to the
  // previous token.
  applyTokenResponse(s, DefaultClock().Now(), answer);
  EXPECT_EQ(s.RefreshToken, "r");
  EXPECT_EQ(s.TokenType, "Bearer");
  EXPECT_FALSE(s.Expiry.has_value());
}

}  // namespace
}  // namespace qm::plugin
