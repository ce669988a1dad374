/*
 * Tests the built-in page as a client meets it, by running requests through the server's handler
 * and following what the returned document names. The first test resolves each named file from
 * several page paths and fetches it; the second checks the document, its security policy and the
 * served files against each other; the third compares the requests written in the page's scripts
 * with the server's route table. Most checks read HTML and JavaScript with regular expressions, so
 * they depend on how the page is written. Counts of matches guard against a pattern that silently
 * finds nothing.
 */
#include "serve/index_page.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/controller.h"
#include "control/session_api.h"
#include "serve/recorder_test.h"
#include "serve/server.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

class IndexPageTest : public config::testenv::ConfigEnvTest {
 protected:
  ServerPtr server() { return Server::New(control::New(control::ControllerOptions{.Services = control::WaitingServices()}), nullptr, {}); }
  // Calls the handler directly and returns what it recorded, so no socket or listener takes part.
  static Recorder serve(const ServerPtr& s, Request r) {
    Recorder w;
    s->Handler()(w, r);
    return w;
  }
  // The files a document names (src= and href= of its scripts and styles).
  static std::vector<std::string> named(const std::string& doc) {
    std::vector<std::string> out;
    // Group 1 is the address in either case. A link counts only when rel="stylesheet" stands
    // before its href, and [^>]* keeps a match inside a single tag.
    const std::regex ref(R"re(<(?:script\b[^>]*\bsrc|link\b[^>]*\brel="stylesheet"[^>]*\bhref)="([^"]*)")re");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), ref); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  // ref as a browser resolves it against the document's path.
  static std::string resolve(const std::string& docPath, const std::string& ref) {
    std::vector<std::string> segs;
    // The part after the last slash is dropped before ref is appended: "/sessions/abc" with
    // "../assets/page/main.js" gives "/sessions/../assets/page/main.js", which the loop reduces to
    // "/assets/page/main.js".
    std::string dir = docPath.substr(0, docPath.rfind('/') + 1), rest = dir + ref;
    // Starts past the leading slash and runs up to and including the end, so a path ending in a
    // slash yields one last empty segment.
    for (size_t at = 1; at <= rest.size();) {
      size_t end = rest.find('/', at);
      if (end == std::string::npos) end = rest.size();
      std::string seg = rest.substr(at, end - at);
      if (seg == "..") {
        // A ".." at the root has nothing to remove and is ignored, as in a browser; a page naming
        // one "../" too many would pass here unnoticed.
        if (!segs.empty()) segs.pop_back();
      } else if (seg != "." && !(seg.empty() && end < rest.size())) {
        segs.push_back(seg);
      }
      at = end + 1;
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    return out.empty() ? "/" : out;
  }
};

// The same document on every page path, in the language of the
// configuration, naming files that resolve to the pane's own from each path.
TEST_F(IndexPageTest, ServedWithTheLanguageOnEveryPagePath) {
  testing::WriteFile(quillmotHome() / "config.toml", "[desktop]\nlanguage = \"zh\"\n");
  auto s = server();
  // The paths differ in depth, and the prefix with them: "/" needs none, "/sessions/abc" needs one
  // "../", and "/a/b/c/", with its four slashes, needs three.
  for (const char* path : {"/", "/sessions/abc", "/sessions/abc/def", "/anything", "/a/b/c/"}) {
    Recorder w = serve(s, MakeRequest("GET", path));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(w.body.find("<html lang=\"zh\">"), std::string::npos) << path;
    EXPECT_EQ(w.body.find("__LANG__"), std::string::npos) << path;
    EXPECT_EQ(w.body.find("__ROOT__"), std::string::npos) << path;
    const auto files = named(w.body);
    // The count also keeps the loop below from passing on an empty list.
    EXPECT_EQ(files.size(), 5u) << "two styles, the markdown library, the sanitiser and the page's module";
    for (const auto& ref : files) {
      const std::string at = resolve(path, ref);
      EXPECT_TRUE(at.starts_with("/assets/page/")) << path << " names " << ref << " at " << at;
      Recorder f = serve(s, MakeRequest("GET", at));
      EXPECT_EQ(f.status, 200) << path << " names " << ref;
      EXPECT_EQ(f.header.Get("X-Content-Type-Options"), "nosniff") << at;
      EXPECT_EQ(f.header.Get("Content-Type"), at.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8")
          << at;
    }
  }
  // The same server answers again, so the changed setting must take effect without a restart, and
  // a language the page lacks must read as English.
  testing::WriteFile(quillmotHome() / "config.toml", "[desktop]\nlanguage = \"fr\"\n");
  EXPECT_NE(serve(s, MakeRequest("GET", "/")).body.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(serve(s, MakeRequest("GET", "/assets/page/page.html")).status, 404) << "the document has its own route";
  EXPECT_EQ(serve(s, MakeRequest("GET", "/assets/page/nosuch.js")).status, 404);
}

// A document with nothing inline, under a policy that runs only the scripts
// it names; the modules import each other by relative names that the server
// serves, and nothing names a file elsewhere.
TEST_F(IndexPageTest, NothingInlineAndEveryFileFromTheServerItself) {
  auto s = server();
  Recorder w = serve(s, MakeRequest("GET", "/"));
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.find("<style"), std::string::npos);
  // The lookahead picks out script tags that have no src. The handler pattern looks for a space,
  // "on", letters and an equals sign anywhere in the document, so ordinary text of that shape
  // would fail the test as well.
  const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)"), handler(R"(\son[a-z]+\s*=)", std::regex::icase);
  EXPECT_FALSE(std::regex_search(w.body, inlineScript)) << "an inline script";
  EXPECT_FALSE(std::regex_search(w.body, handler)) << "an inline handler";
  const std::string policy = w.header.Get("Content-Security-Policy");
  // The semicolon after style-src 'self' is part of the check: it shows that no further source
  // follows.
  for (const char* part : {"default-src 'none'", "style-src 'self';", "connect-src 'self'", "img-src 'self' data:",
                           "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // Scripts by the document's own nonce only: one the page does not name
  // does not run, even from this server. Every script element carries it,
  // and the next document has another.
  std::smatch m;
  // The quote and semicolon right after the nonce leave no room for a second script source. The
  // nonce must have at least 32 characters from a set that means nothing special in a regular
  // expression, so it can go into the next pattern unescaped.
  ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([A-Za-z0-9_-]{32,})';"))) << policy;
  const std::string nonce = m[1];
  const std::regex scriptTag(R"(<script\b[^>]*>)"), carries("\\bnonce=\"" + nonce + "\"");
  int scripts = 0;
  for (auto it = std::sregex_iterator(w.body.begin(), w.body.end(), scriptTag); it != std::sregex_iterator(); ++it, ++scripts) {
    EXPECT_TRUE(std::regex_search(it->str(), carries)) << it->str();
  }
  // Together with the two styles this makes the five files counted in the test above.
  EXPECT_EQ(scripts, 3);
  const std::string again = serve(s, MakeRequest("GET", "/")).header.Get("Content-Security-Policy");
  EXPECT_EQ(again.find(nonce), std::string::npos) << "two documents share a nonce";

  const auto names = PageFileNames();
  const std::set<std::string_view> served(names.begin(), names.end());
  // Starts with the document as served, so the budget covers the page and all its files together.
  size_t total = w.body.size();
  bool marked = false, purify = false;
  // The first pattern takes both "import x from './a.js'" and the bare "import './a.js'", in
  // single quotes only. The second finds a quoted script or style address with a host, with or
  // without a scheme.
  const std::regex imports(R"re(\bimport\s+(?:[^'";]*?\bfrom\s+)?'([^']*)')re"), elsewhere(R"re(["'](https?:)?//[^"']*\.(js|css)\b)re");
  for (const auto name : names) {
    const auto file = PageFileNamed(name);
    ASSERT_TRUE(file) << name;
    const std::string text(file->bytes);
    total += text.size();
    EXPECT_EQ(text.find("sourceMappingURL"), std::string::npos) << name;
    marked = marked || text.find("marked") != std::string::npos;
    purify = purify || text.find("DOMPurify") != std::string::npos;
    // The two library files count towards the size, the source map check and the flags above, but
    // are exempt from the address and import checks.
    if (name == "marked.js" || name == "purify.js") continue;
    EXPECT_FALSE(std::regex_search(text, elsewhere)) << name << " names a file elsewhere";
    for (auto it = std::sregex_iterator(text.begin(), text.end(), imports); it != std::sregex_iterator(); ++it) {
      const std::string spec = (*it)[1];
      // Dropping the two characters of "./" turns "./main.js" into "main.js", the form in which
      // the names are listed.
      EXPECT_TRUE(spec.starts_with("./") && served.contains(spec.substr(2))) << name << " imports " << spec;
    }
  }
  EXPECT_TRUE(marked && purify);
  EXPECT_LT(total, 300u * 1024) << "the page outgrew its budget";
}

TEST_F(IndexPageTest, EveryRouteThePageCallsExists) {
  // The page builds its requests from the pane's prefix: get('x'), post('x')
  // and base + 'x'. Each must name a route of the pane's table.
  std::set<std::string> patterns;
  for (const auto& p : server()->routes().Patterns()) patterns.insert(p);
  // Only literal paths of lower-case letters, slashes, dots and hyphens are recognised:
  // get('inbox') must match the route "GET /inbox". A path with a digit or a query is not seen by
  // this test.
  const std::regex call(R"((get|post)\('([a-z/.-]+)')"), raw(R"(base \+ '([a-z/.-]+)')");
  int seen = 0;
  for (const auto name : PageFileNames()) {
    if (!name.ends_with(".js") || name == "marked.js" || name == "purify.js") continue;
    const std::string page(PageFileNamed(name)->bytes);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), call); it != std::sregex_iterator(); ++it, ++seen) {
      std::string method = (*it)[1] == "get" ? "GET /" : "POST /";
      EXPECT_TRUE(patterns.contains(method + (*it)[2].str())) << name << ": " << method << (*it)[2];
    }
    // A bare base + 'x' shows no method, so it is checked as a GET.
    for (auto it = std::sregex_iterator(page.begin(), page.end(), raw); it != std::sregex_iterator(); ++it, ++seen) {
      EXPECT_TRUE(patterns.contains("GET /" + (*it)[1].str())) << name << ": " << (*it)[1];
    }
  }
  EXPECT_GT(seen, 10) << "the pattern no longer finds the page's requests";
}

}  // namespace
}  // namespace qm::serve
