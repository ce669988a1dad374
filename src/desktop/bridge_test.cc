/*
 * Sends requests through the bridge on the test's own thread and checks who answers: the hub's
 * handler, the front end's files or the bridge itself. A stub handler notes the path of each
 * request it is given, and an in-memory writer keeps status, headers and body for the checks. One
 * test has a front end on disk, the other passes an empty folder name.
 */
#include "desktop/bridge.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

class bufferWriter final : public serve::ResponseWriter {
 public:
  serve::HeaderMap& Header() override { return header; }
  // The first status stays and later calls change nothing, as with a reply whose status line has
  // already gone out.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  // A body written before any WriteHeader makes the status 200, so a handler that only writes
  // still ends with a status.
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return true;
  }
  serve::HeaderMap header;
  int status = 0;
  std::string body;
};

TEST(DesktopBridge, ApiAndHubPathsReachTheHubAndTheRestAreTheFrontEndsFiles) {
  qm::testing::TempDir tmp;
  const fs::path dist = tmp.Path() / "dist";
  fs::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<p>page</p>";
  std::ofstream(dist / "assets" / "app.js") << "let x;";
  std::ofstream(tmp.Path() / "secret.txt") << "outside";
  // The link lies inside dist but points out of it. With "/../secret.txt" below it covers two ways
  // of leaving the folder, and both must end in 404.
  fs::create_symlink(tmp.Path() / "secret.txt", dist / "link.txt");
  App app(i18n::English());
  // Declared before the bridge because the handler holds a reference to it: the bridge is then
  // destroyed first.
  std::vector<std::string> hub;
  Bridge bridge(app, [&hub](serve::ResponseWriter& w, const serve::Request& r) {
    hub.push_back(r.Path);
    w.WriteHeader(200);
  }, dist.string());
  struct Case {
    std::string path;
    int status;
    bool reachesHub;
    std::string body;
  } cases[] = {
      {"/status", 200, true, ""},
      {"/rt/r2/submit", 200, true, ""},
      {"/tree/", 200, true, ""},
      {"/rt/r9/qm-replay", 204, false, ""},  // a pane the hub does not hold: nothing else happens
      {"/", 200, false, "<p>page</p>"},
      {"/assets/app.js", 200, false, "let x;"},
      {"/workspaces/x", 404, false, "404 page not found\n"},
      {"/../secret.txt", 404, false, "404 page not found\n"},
      {"/link.txt", 404, false, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    hub.clear();
    serve::Request r;
    r.Method = "GET";
    r.Target = c.path;
    ASSERT_TRUE(serve::SplitTarget(r)) << c.path;
    bufferWriter w;
    bridge.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(!hub.empty(), c.reachesHub) << c.path;
    // The stub handler writes no body, so only replies made without it have one to compare.
    if (!c.reachesHub) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
  }
  serve::Request r;
  r.Method = "GET";
  r.Target = "/assets/app.js";
  ASSERT_TRUE(serve::SplitTarget(r));
  bufferWriter w;
  bridge.serve(w, r);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/javascript; charset=utf-8");
}

// Without a front end on disk every path but the replay goes to the hub,
// whose first pane serves the built-in page at "/".
TEST(DesktopBridge, WithoutFrontEndFilesTheHubServesEveryPath) {
  App app(i18n::English());
  std::vector<std::string> hub;
  Bridge bridge(app, [&hub](serve::ResponseWriter& w, const serve::Request& r) {
    hub.push_back(r.Path);
    w.WriteHeader(200);
  }, "");
  for (const char* path : {"/", "/sessions/abc", "/assets/logo-wordmark.svg", "/status", "/rt/r2/", "/qm-replay"}) {
    hub.clear();
    serve::Request r;
    r.Method = "GET";
    r.Target = path;
    ASSERT_TRUE(serve::SplitTarget(r)) << path;
    bufferWriter w;
    bridge.serve(w, r);
    const bool replay = std::string_view(path) == "/qm-replay";
    EXPECT_EQ(w.status, replay ? 204 : 200) << path;
    // Comparing the whole list shows that the hub was called exactly once, with the path
    // unchanged, or not at all for the replay.
    EXPECT_EQ(hub, replay ? std::vector<std::string>{} : std::vector<std::string>{path}) << path;
  }
}

}  // namespace
}  // namespace qm::desktop
