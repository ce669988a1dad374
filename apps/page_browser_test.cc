// The built-in page in a real browser: the installed chromium, driven by
// puppeteer-core (apps/browser/page_test.mjs), against `quillmot serve`
// started by that script, with the model played by the scripted provider
// here. The script asks for each model answer just before the step that
// needs it (POST /script on the provider), and checks the page's DOM.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "inprocess_serve_test.h"
#include "memory/memory.h"
#include "memory/save.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;
using Json = nlohmann::json;

// One model answer from the script's JSON:
// {"text": [pieces], "thinking": "...", "tools": [{"id","name","args"}], "delayMs": n, "end": "stall"}.
ScriptedTurn turnFrom(const Json& j) {
  ScriptedTurn t;
  if (j.contains("thinking")) t.Thinking(j["thinking"].get<std::string>(), "sig");
  if (j.contains("text")) t.TextDeltas(j["text"].get<std::vector<std::string>>());
  for (const auto& tool : j.value("tools", Json::array())) {
    t.ToolUse(tool.value("id", ""), tool.value("name", ""), {tool.value("args", "{}")});
  }
  if (j.contains("tools") && !j["tools"].empty()) t.StopReason("tool_use");
  if (j.contains("delayMs")) t.EventDelay(std::chrono::milliseconds(j["delayMs"].get<int>()));
  if (j.value("end", "") == "stall") t.End(ScriptedTurn::Ending::kStall);
  t.Usage(j.value("inputTokens", 1200), j.value("outputTokens", 80));
  return t;
}

struct Answer {
  ScriptedTurn turn;
  int holdAfter = -1;  // events sent before the stream waits for POST /script/release
};

// The provider: the script's answers in order, titles on the side so that a
// title request never takes an answer meant for a turn.
class ScriptedModel {
 public:
  ScriptedModel() {
    auto& http = server_.HTTP();
    http.Handle("POST", "/script/release", [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        released_ = true;
      }
      cv_.notify_all();
      w.Status(204);
      w.Body("");
    });
    http.Handle("POST", "/script", [this](const qm::testing::Request& req, qm::testing::ResponseWriter& w) {
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mu_);
      for (const auto& t : body.value("turns", Json::array())) turns_.push_back({turnFrom(t), t.value("holdAfter", -1)});
      w.Status(204);
      w.Body("");
    });
    http.Handle("GET", "/script", [this](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      w.Status(200);
      w.Header("Content-Type", "application/json");
      w.Body(Json{{"pending", turns_.size()}, {"served", served_}, {"inputs", inputs_}}.dump());
    });
    http.Handle("POST", "/v1/chat/completions", [this](const qm::testing::Request& req, qm::testing::ResponseWriter& w) {
      if (req.body.find("Generate a very short title") != std::string::npos) {
        ScriptedTurn().Text("Browser session").ResponseFor(req)(req, w);
        return;
      }
      Answer a{ScriptedTurn().Text("(the script has no answer here)")};
      {
        std::lock_guard lock(mu_);
        inputs_.push_back(req.body);
        if (!turns_.empty()) {
          a = std::move(turns_.front());
          turns_.pop_front();
        }
        ++served_;
        released_ = false;
      }
      if (a.holdAfter < 0) return a.turn.ResponseFor(req)(req, w);
      // Held in the middle, so that a step acts while the answer is half
      // streamed, whatever the machine's speed.
      w.Status(200);
      w.Header("Content-Type", "text/event-stream; charset=utf-8");
      w.StartChunked();
      const auto events = a.turn.ChatCompletionEvents();
      for (size_t i = 0; i < events.size(); ++i) {
        if (static_cast<int>(i) == a.holdAfter) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        }
        if (!w.Chunk(events[i])) return;
      }
      w.EndChunks();
    });
  }
  std::string URL() const { return server_.URL(); }
  std::string OpenAIBaseURL() const { return server_.OpenAIBaseURL(); }
  void ServeModels(std::vector<std::string> ids) { server_.ServeModels(std::move(ids)); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Answer> turns_;
  std::vector<std::string> inputs_;
  int served_ = 0;
  // Last, so its threads are joined before what they use goes.
  qm::testing::ScriptedProviderServer server_;
};

int run(const std::string& command, std::string* output) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The browser scripts beside puppeteer-core from the lock file, once per
// build folder (it downloads no browser).
void prepareBrowserDir(const fs::path& browserDir) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup test (it is in scripts/deps-test)";
  fs::create_directories(browserDir);
  // Each file is put in place by a rename: tests run at once share the folder,
  // and one must never import a script another is still copying.
  for (const char* f : {"package.json", "package-lock.json", "walk.mjs", "page_test.mjs", "settings_test.mjs"}) {
    const fs::path part = browserDir / fmt::format(".{}.{}.part", f, ::getpid());
    fs::copy_file(fs::path(QM_PAGE_TEST_SOURCES) / f, part, fs::copy_options::overwrite_existing);
    fs::rename(part, browserDir / f);
  }
  std::string npmLog;
  ASSERT_EQ(run(fmt::format("cd '{}' && flock .npm.lock sh -c '[ -f node_modules/.qm-ci-done ] && cmp -s package-lock.json "
                            "node_modules/.qm-ci-done || {{ PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund "
                            "--loglevel=error && cp package-lock.json node_modules/.qm-ci-done; }}' 2>&1",
                            browserDir.string()),
                &npmLog),
            0)
      << npmLog;
}

// Runs page_test.mjs with the given flow ("" for the whole walk) against a
// fresh home and workspace; a second workspace is there for a second server.
void runPageScript(const std::string& flow) {
  const fs::path browserDir = QM_PAGE_BROWSER_DIR;
  prepareBrowserDir(browserDir);
  if (::testing::Test::HasFatalFailure()) return;

  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws", ws2 = tmp.Path() / "ws2",
                 shots = browserDir / (flow.empty() ? "screens" : "screens-" + flow);
  fs::create_directories(home);
  fs::create_directories(ws);
  fs::create_directories(ws2);
  fs::remove_all(shots);  // this run's screenshots only
  fs::create_directories(shots);
  ASSERT_EQ(std::system(("git init -q '" + ws.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("git init -q '" + ws2.string() + "'").c_str()), 0);
  ScriptedModel model;
  // "fresh": a home without any configuration.
  if (flow != "fresh") std::ofstream(home / "config.toml") << fmt::format(
      "default_model = \"scripted/scripted-model\"\n\n"
      "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{0}\"\nmodel = \"scripted-model\"\n{1}\n"
      "[[providers]]\nname = \"second\"\nkind = \"openai\"\nbase_url = \"{0}\"\nmodel = \"second-model\"\n",
      model.OpenAIBaseURL(),
      // Priced where the flow checks what a turn cost.
      flow == "display" ? "price = { input = 0.5, output = 1.5, currency = \"USD\" }\n" : "");

  std::string out;
  const int rc =
      run(fmt::format("cd '{}' && QM_FLOW='{}' QM_BIN='{}' QM_HOME='{}' QM_WS='{}' QM_WS2='{}' QM_MODEL='{}' "
                      "QM_SHOTS='{}' QM_README='{}' timeout 240 node page_test.mjs 2>&1",
                      browserDir.string(), flow, QM_QUILLMOT_BIN, home.string(), ws.string(), ws2.string(), model.URL(),
                      shots.string(), (fs::path(QM_SOURCE_DIR) / "README.md").string()),
          &out);
  std::cout << out;
  EXPECT_EQ(rc, 0) << out;
}

TEST(PageInBrowser, EveryStepShowsWhatTheEventStreamSays) { runPageScript(""); }

// Another local server opened in the same browser learns no token, a second
// quillmot serve leaves the first one's access alone, and ids in a model
// answer take over none of the page's own controls, also after a reload.
TEST(PageInBrowser, TokenAndControlsStayThePagesOwn) { runPageScript("guard"); }

// A session with an edit, a steer, a readiness continuation and two stops
// reads back after a reload and a session switch as it was drawn live.
TEST(PageInBrowser, AReloadShowsWhatTheLiveViewShowed) { runPageScript("display"); }

// No configuration and a browser that never saw the server: the printed
// address asks for the token first, then shows the set-up card.
TEST(PageInBrowser, WithoutConfigurationTheTokenComesFirst) { runPageScript("fresh"); }

// The Settings view walked section by section (apps/browser/settings_test.mjs):
// once on a pane with the grants the desktop gives every pane, where each
// section writes, and once on plain `quillmot serve`, where the sections the
// grants hold back show their values read-only with the reason. Both use the
// same home, whose config.toml is compared line by line after each change.
class SettingsInBrowser : public qm::servetest::InProcessServe {
 protected:
  void walk(const std::string& mode) {
    const fs::path browserDir = QM_PAGE_BROWSER_DIR;
    prepareBrowserDir(browserDir);
    if (HasFatalFailure()) return;
    const fs::path home = quillmotHome(), ws = dir() / "ws", shots = browserDir / ("screens-settings-" + mode);
    fs::create_directories(home);
    fs::create_directories(ws / ".quillmot");
    fs::remove_all(shots);
    fs::create_directories(shots);
    ASSERT_EQ(std::system(("git init -q '" + ws.string() + "'").c_str()), 0);
    // A hook of the workspace's own, which waits for the user's trust.
    std::ofstream(ws / ".quillmot" / "settings.json")
        << Json({{"hooks", {{"SessionStart", {{{"command", "echo ran >> '" + (dir() / "hook-ran").string() + "'"}}}}}}})
               .dump();
    qm::memory::Memory remembered;
    remembered.Name = "deploy-steps";
    remembered.Title = "Deploy steps";
    remembered.Description = "The way a release reaches production";
    remembered.Type = "project";
    remembered.Body = "Run make ship from the release branch.";
    ASSERT_TRUE(qm::memory::SaveWithOptions(qm::memory::StoreFor(home.string(), fs::canonical(ws).string()), remembered));
    // Another project the user opened before, with a server and a skill of its own.
    const fs::path other = dir() / "other";
    fs::create_directories(other / ".quillmot" / "skills" / "release-notes");
    ASSERT_EQ(std::system(("git init -q '" + other.string() + "'").c_str()), 0);
    std::ofstream(other / ".mcp.json") << R"({"mcpServers":{"docs":{"command":"docs-mcp"}}})";
    std::ofstream(other / ".quillmot" / "skills" / "release-notes" / "SKILL.md")
        << "---\nname: release-notes\ndescription: Writes the release notes\n---\nWrite them.\n";
    std::ofstream(home / "serve-workspaces.json") << Json::array({ws.string(), other.string()}).dump();
    // An extension with an action and a form it shows once it runs; its
    // sidecar (the scripted test sidecar) records what it is sent.
    qm::extension::sidecar::testfixture::SidecarHome sidecars(home);
    sidecars.Add({.name = "tools",
                  .runtime = {{"capabilities", {"ui"}}},
                  .script = {{"declaration", qm::extension::sidecar::testfixture::Declaration(
                                                 {{"name", "tools"},
                                                  {"uiActions", {{{"actionId", "open"}, {"label", "Open the tools"}}}}})},
                             {"after", {{{"send", {{"id", 1}, {"method", "host/ui/publish"}, {"params", {
                                 {"surfaceId", "deploy"}, {"sessionId", "$sessionId"}, {"generation", "$generation"},
                                 {"kind", "form"},
                                 {"payload", {{"title", "Deploy"}, {"message", "Where should it go?"}, {"fields", {
                                     {{"key", "target"}, {"label", "Target"}, {"kind", "input"}, {"required", true}},
                                     {{"key", "mode"}, {"kind", "select"}, {"options", {"fast", "careful"}}, {"default", "careful"}},
                                     {{"key", "notify"}, {"kind", "confirm"}, {"default", false}},
                                     {{"key", "areas"}, {"kind", "multiselect"}, {"options", {"docs", "tests"}}}}}}}}}}}}}},
                             {"answers", {{"extension/ui/action", {{"accepted", true}, {"message", "tools opened"}}},
                                          {"extension/ui/submit", {{"accepted", true}}}}}}});
    if (HasFatalFailure()) return;
    ScriptedModel model;
    model.ServeModels({"added-model", "other-model"});
    std::ofstream(home / "config.toml") << fmt::format(
        "# the user's own words stay\n"
        "default_model = \"scripted/scripted-model\"   # the scripted one\n\n"
        "[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
        model.OpenAIBaseURL());
    // The maker's identity service, played here: a sign-in completes at the first poll.
    qm::testing::HTTPTestServer ids;
    env().Set("QUILLMOT_ACCOUNTS_URL", ids.URL());
    auto answer = [&ids](std::string method, std::string path, std::string body) {
      ids.Handle(std::move(method), std::move(path), [body = std::move(body)](const qm::testing::Request&,
                                                                               qm::testing::ResponseWriter& w) {
        w.Status(200);
        w.Header("Content-Type", "application/json");
        w.Body(body);
      });
    };
    answer("POST", "/device/start", R"({"deviceCode":"dc-1","userCode":"WALK-1","interval":1,"expiresIn":60})");
    answer("POST", "/device/poll",
           R"({"status":"complete","sessionToken":"acct-tok","user":{"handle":"ada","email":"a@x","displayName":"Ada"}})");
    answer("GET", "/me", R"({"user":{"handle":"ada","email":"a@x","displayName":"Ada"}})");
    answer("POST", "/auth/logout", "{}");
    std::string url;
    if (mode == "window") {
      openGrantedPane(ws, nullptr);
      if (HasFatalFailure()) return;
      url = fmt::format("http://127.0.0.1:{}", port_);
    }
    std::string out;
    const int rc = run(fmt::format("cd '{}' && QM_MODE='{}' QM_URL='{}' QM_BIN='{}' QM_HOME='{}' QM_WS='{}' QM_OTHER='{}' "
                                   "QM_MODEL='{}' QM_MODEL_BASE='{}' QM_MCP_SERVER='{}' QM_SHOTS='{}' timeout 300 node "
                                   "settings_test.mjs 2>&1",
                                   browserDir.string(), mode, url, QM_QUILLMOT_BIN, home.string(), ws.string(),
                                   other.string(), model.URL(), model.OpenAIBaseURL(), QM_MCP_TEST_SERVER, shots.string()),
                       &out);
    std::cout << out;
    EXPECT_EQ(rc, 0) << out;
    // The extension heard the action the page ran and the form it sent, with
    // the values as typed and chosen.
    const auto acted = sidecars.Received("tools", "extension/ui/action");
    ASSERT_FALSE(acted.empty());
    EXPECT_EQ(acted.back()["params"]["actionId"], "open");
    const auto submitted = sidecars.Received("tools", "extension/ui/submit");
    ASSERT_FALSE(submitted.empty());
    EXPECT_EQ(submitted.back()["params"]["surfaceId"], "deploy");
    EXPECT_EQ(submitted.back()["params"]["values"],
              Json::parse(R"({"target":"staging","mode":"careful","notify":true,"areas":["tests"]})"));
  }
};

TEST_F(SettingsInBrowser, EverySectionWritesWithTheWindowsGrants) { walk("window"); }

TEST_F(SettingsInBrowser, PlainServeShowsWhatItCannotChangeReadOnly) { walk("serve"); }

}  // namespace
