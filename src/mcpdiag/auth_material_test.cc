/*
 * Checks credential detection, stripping and the OAuth decision, then the results reported for an
 * install. Detection and the OAuth decision run tables of inputs through one call each and print
 * the failing row. Stripping is checked on whole outputs, so text that must survive is covered as
 * well as text that must go.
 */
#include "mcpdiag/auth_material.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcpdiag/install_result.h"

namespace qm::mcpdiag {
namespace {

// Some rows come in near pairs, such as a ${ reference in a header and in the environment, to pin
// where the rules for each place differ.
TEST(AuthMaterial, HasAuthConfigJudgesHeadersURLAndEnvironment) {
  struct Case {
    const char* what;
    StringMap headers;
    StringMap env;
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"api key header", {{"X-Api-Key", "anything"}}, {}, "https://a.example/mcp", true},
      {"bearer value", {{"Accept", "Bearer abc"}}, {}, "https://a.example/mcp", true},
      {"blank header value", {{"Authorization", "   "}}, {}, "https://a.example/mcp", false},
      {"plain header", {{"Accept", "application/json"}}, {}, "https://a.example/mcp", false},
      {"template env counts", {}, {{"SERVER_URL", "${SERVER}"}}, "", true},
      {"template header does not", {{"X-Server", "${SERVER}"}}, {}, "https://a.example/mcp", false},
      {"env token name", {}, {{"GITHUB_TOKEN", "x"}}, "", true},
      {"blank env", {}, {{"GITHUB_TOKEN", " "}}, "", false},
      {"query api_key", {}, {}, "https://a.example/mcp?api_key=1", true},
      {"query client-secret", {}, {}, "https://a.example/mcp?client-secret=1", true},
      {"query accessToken", {}, {}, "https://a.example/mcp?accessToken=1", true},
      {"query X-Auth", {}, {}, "https://a.example/mcp?X-Auth=1", false},
      {"user info", {}, {}, "https://u:p@a.example/mcp", true},
      {"unparsable template", {}, {}, "http://[bad${TOKEN}", true},
      {"nothing", {}, {}, "https://a.example/mcp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasAuthConfig(c.headers, c.env, c.url), c.want) << c.what;
  }
}

TEST(AuthMaterial, ClearAuthConfigStripsCredentialsAndKeepsTheRest) {
  // Each place holds an auth entry beside a plain one, and the ${SERVER} variable stays although
  // HasAuthConfig would count it.
  auto got = ClearAuthConfig({{"Authorization", "Bearer x"}, {"Accept", "application/json"}},
                             {{"API_TOKEN", "t"}, {"SERVER_URL", "${SERVER}"}},
                             "https://a.example/mcp?z=2&token=s&a=b+c#frag");
  EXPECT_TRUE(got.removed);
  EXPECT_EQ(got.headers, (StringMap{{"Accept", "application/json"}}));
  EXPECT_EQ(got.env, (StringMap{{"SERVER_URL", "${SERVER}"}}));
  // token=s is gone, the remaining keys come back sorted, b+c survives decoding and encoding, and
  // the fragment is kept.
  EXPECT_EQ(got.url, "https://a.example/mcp?a=b+c&z=2#frag");

  auto only_auth = ClearAuthConfig({{"X-Api-Key", "k"}}, {}, "");
  EXPECT_TRUE(only_auth.removed);
  EXPECT_TRUE(only_auth.headers.empty());

  auto user = ClearAuthConfig({}, {}, "https://user:pw@a.example/mcp");
  EXPECT_TRUE(user.removed);
  EXPECT_EQ(user.url, "https://a.example/mcp");

  auto untouched = ClearAuthConfig({}, {}, "  https://a.example/mcp?x=1  ");
  EXPECT_FALSE(untouched.removed);
  // The surrounding blanks show that nothing was rewritten.
  EXPECT_EQ(untouched.url, "  https://a.example/mcp?x=1  ");

  auto not_http = ClearAuthConfig({}, {}, "ftp://u:p@a.example/x");
  EXPECT_FALSE(not_http.removed);
  // User information stays because only http and https URLs are edited.
  EXPECT_EQ(not_http.url, "ftp://u:p@a.example/x");
}

TEST(AuthMaterial, OAuthIsOfferedOnlyToNativeHTTPURLs) {
  struct Case {
    const char* type;
    const char* url;
    bool auth_found;
    bool want;
  };
  // The first five rows pass, covering letter case, blanks and loopback forms; each later row
  // differs from an accepted one in a single respect.
  const Case cases[] = {
      {"http", "https://a.example/mcp", false, true},
      {" Streamable-HTTP ", "https://a.example/mcp", false, true},
      {"streamable_http", "http://localhost:8080/mcp", false, true},
      {"http", "http://127.0.0.1:9/mcp", false, true},
      {"http", "http://[::1]:9/mcp", false, true},
      {"http", "http://a.example/mcp", false, false},
      {"http", "https://a.example/mcp#x", false, false},
      {"http", "https://u@a.example/mcp", false, false},
      {"http", "https://a.example/mcp?token=1", false, false},
      {"http", "https://a.example/mcp", true, false},
      {"sse", "https://a.example/mcp", false, false},
      {"stdio", "https://a.example/mcp", false, false},
      {"", "https://a.example/mcp", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanUseHTTPMCPOAuth(c.type, c.url, c.auth_found), c.want) << c.type << " " << c.url;
  }
  // The resource is the URL without its outer blanks.
  EXPECT_EQ(HTTPMCPOAuthResource("http", " https://a.example/mcp ", false), "https://a.example/mcp");
  EXPECT_EQ(HTTPMCPOAuthResource("sse", "https://a.example/mcp", false), "");
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
  EXPECT_FALSE(isLoopbackHost("example.test"));
}

TEST(InstallResult, ResultsAndTheirJSON) {
  // The name is trimmed before it is stored and quoted, and zero tools still counts as ready.
  EXPECT_EQ(ReadyInstallResult(" docs ", 0).ToJSON().dump(),
            R"({"name":"docs","state":"ready","toolCount":0,"action":"none","message":"\"docs\" is available with 0 tools"})");
  EXPECT_EQ(ReadyInstallResult("docs", 3).Message, "\"docs\" is available with 3 tools");

  // A 403 or an expired token asks the user to authenticate; a refused connection, further down,
  // is an issue to retry.
  auto forbidden = InstallResultForError("x", Error::New("http 403: Forbidden"));
  EXPECT_EQ(forbidden.ToJSON().dump(),
            R"({"name":"x","state":"action_required","toolCount":0,"action":"authenticate","message":"http 403: Forbidden"})");
  EXPECT_EQ(InstallResultForError("x", Error::New("MCP OAuth: token expired")).Action, "authenticate");
  auto refused = InstallResultForError("x", Error::New("dial tcp 127.0.0.1:1: connection refused"));
  EXPECT_EQ(refused.State, "issue");
  EXPECT_EQ(refused.Action, "retry");
  // A default-constructed error gives the same result as a ready server with no tools.
  EXPECT_EQ(InstallResultForError("x", Error()), ReadyInstallResult("x", 0));
}

}  // namespace
}  // namespace qm::mcpdiag
