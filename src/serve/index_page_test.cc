#include "serve/index_page.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/session_api.h"
#include "serve/recorder_test.h"
#include "serve/server.h"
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
  testing::WriteFile(quillmotHome() / "config.toml", "[desktop]\nlanguage = \"zh\"\n");
  auto s = server();
  for (const char* path : {"/", "/sessions/abc", "/sessions/abc/def", "/anything"}) {
    Recorder w = serve(s, MakeRequest("GET", path));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(w.body.find("const LANG = \"zh\";"), std::string::npos) << path;
    EXPECT_EQ(w.body.find("__LANG__"), std::string::npos) << path;
  }
}

TEST_F(IndexPageTest, EveryRouteThePageCallsExists) {
  // The page builds its requests from the pane's prefix: get('x'), post('x')
  // and base + 'x'. Each must name a route of the pane's table.
  std::set<std::string> patterns;
  for (const auto& p : server()->routes().Patterns()) patterns.insert(p);
  const std::string page(IndexPage());
  const std::regex call(R"((get|post)\('([a-z/.-]+)')"), raw(R"(base \+ '([a-z/.-]+)')");
  int seen = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), call); it != std::sregex_iterator(); ++it, ++seen) {
    std::string method = (*it)[1] == "get" ? "GET /" : "POST /";
    EXPECT_TRUE(patterns.contains(method + (*it)[2].str())) << method << (*it)[2];
  }
  for (auto it = std::sregex_iterator(page.begin(), page.end(), raw); it != std::sregex_iterator(); ++it, ++seen) {
    EXPECT_TRUE(patterns.contains("GET /" + (*it)[1].str())) << (*it)[1];
  }
  EXPECT_GT(seen, 10) << "the pattern no longer finds the page's requests";
}

}  // namespace
}  // namespace qm::serve
