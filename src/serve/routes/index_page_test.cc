/*
 * Checks the built-in page as the server delivers it and as raw text. Two tests send requests
 * straight into the server's handler and read status, headers and body from a recorder: one for
 * the language on page paths, one for the content policy and the page's self-containment. The
 * third searches the unserved page for the requests its script makes and compares them with the
 * route table. That search goes by regular expressions, so a request written in another form is
 * not seen.
 */
#include "serve/routes/index_page.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/controller.h"
#include "control/session_api.h"
#include "serve/http/recorder_test.h"
#include "serve/routes/server.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

class IndexPageTest : public config::testenv::ConfigEnvTest {
 protected:
  ServerPtr server() { return Server::New(control::New(control::ControllerOptions{.Services = control::WaitingServices()}), nullptr, {}); }
  static Recorder serve(const ServerPtr& s, Request r) {
    Recorder w;
    s->Handler()(w, r);
    return w;
  }
};

TEST_F(IndexPageTest, ServedWithTheLanguageOnEveryPagePath) {
  // Written before the server is built, so the language is in place whenever the server reads the
  // configuration.
  testing::WriteFile(quillmotHome() / "config.toml", "[desktop]\nlanguage = \"zh\"\n");
  auto s = server();
  // Paths without a route of their own, such as /anything, must also give the page with 200 rather
  // than 404.
  for (const char* path : {"/", "/sessions/abc", "/sessions/abc/def", "/anything"}) {
    Recorder w = serve(s, MakeRequest("GET", path));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(w.body.find("const LANG = \"zh\";"), std::string::npos) << path;
    EXPECT_EQ(w.body.find("__LANG__"), std::string::npos) << path;
  }
}

// One document that names no other host: its scripts run by their hashes
// only, and it may reach nothing but its own server.
TEST_F(IndexPageTest, OneSelfContainedDocumentUnderItsOwnPolicy) {
  Recorder w = serve(server(), MakeRequest("GET", "/"));
  ASSERT_EQ(w.status, 200);
  EXPECT_LT(w.body.size(), 250u * 1024) << "the page outgrew its budget";
  EXPECT_EQ(w.body.find("/*QM:"), std::string::npos) << "a slot of the page was left unfilled";
  EXPECT_NE(w.body.find("marked"), std::string::npos);
  EXPECT_NE(w.body.find("DOMPurify"), std::string::npos);
  EXPECT_EQ(w.body.find("sourceMappingURL"), std::string::npos);
  const std::regex elsewhere(R"re(<(script|link|img|iframe)\b[^>]*\b(src|href)\s*=\s*["']?(https?:)?//)re", std::regex::icase);
  EXPECT_FALSE(std::regex_search(w.body, elsewhere)) << "the page loads a file from elsewhere";

  const std::string policy = w.header.Get("Content-Security-Policy");
  for (const char* part : {"default-src 'none'", "connect-src 'self'", "img-src 'self' data:", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  // Style hashes look the same as script hashes, so the policy is cut before style-src or they
  // would be counted too.
  const std::string scripts = policy.substr(0, policy.find("; style-src"));
  // Only a bare <script> is counted, the same form the policy builder searches for; a tag with
  // attributes would get no hash.
  EXPECT_EQ(count(scripts, "'sha256-"), count(w.body, "<script>")) << policy;
  // The fixed number catches a script that drops out of the page together with its hash, which the
  // comparison above would let pass.
  EXPECT_EQ(count(scripts, "'sha256-"), 5u)
      << "the markdown library, the sanitiser, the page's own script, its Settings view and the window's part";
}

TEST_F(IndexPageTest, EveryRouteThePageCallsExists) {
  // The page builds its requests from the pane's prefix: get('x'), post('x')
  // and base + 'x'. Each must name a route of the pane's table.
  std::set<std::string> patterns;
  for (const auto& p : server()->routes().Patterns()) patterns.insert(p);
  const std::string page(IndexPage());
  // For example, get('inbox') is looked up as "GET /inbox". A literal with any other character,
  // such as a question mark, does not match and is not checked.
  const std::regex call(R"((get|post)\('([a-z/.-]+)')"), raw(R"(base \+ '([a-z/.-]+)')");
  int seen = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), call); it != std::sregex_iterator(); ++it, ++seen) {
    std::string method = (*it)[1] == "get" ? "GET /" : "POST /";
    EXPECT_TRUE(patterns.contains(method + (*it)[2].str())) << method << (*it)[2];
  }
  // A path added to base directly is taken to be a GET.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), raw); it != std::sregex_iterator(); ++it, ++seen) {
    EXPECT_TRUE(patterns.contains("GET /" + (*it)[1].str())) << (*it)[1];
  }
  // With no matches the loops would check nothing and the test would pass, so a minimum is
  // required.
  EXPECT_GT(seen, 10) << "the pattern no longer finds the page's requests";
}

}  // namespace
}  // namespace qm::serve
