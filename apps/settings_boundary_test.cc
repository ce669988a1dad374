// The boundary pages through the program: what the real `quillmot serve`
// (which holds no settings-edit grant) answers and refuses, the memory pages
// with memory off, and, on a pane that holds the desktop's grant, the
// permission, sandbox, shell and repair saves, each rebuilding the pane.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/decode.h"
#include "inprocess_serve_test.h"
#include "platform/confine.h"
#include "platform/env.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using servetest::call;
using servetest::readAll;
using servetest::bodyOf;

// Adds nothing of its own: it only gives the tests below their own suite name, and they take the
// served port_, home_ and tmp_ from the base.
class ServedBoundary : public servetest::ServeFixture {};

TEST_F(ServedBoundary, WithoutTheGrantViewsAnswerAndEveryWriteIsRefusedFirst) {
  // The file's text is kept before the first request and compared again after the refusals,
  // because a 403 alone would not show a write made before the answer.
  const std::string before = readAll(home_ / "config.toml");
  auto perms = call(port_, "GET", "/permissions");
  ASSERT_EQ(perms.status, 200) << perms.body;
  EXPECT_EQ(bodyOf(perms)["mode"], "ask");
  EXPECT_EQ(bodyOf(perms)["path"], (home_ / "config.toml").string());
  auto sandbox = call(port_, "GET", "/sandbox");
  ASSERT_EQ(sandbox.status, 200) << sandbox.body;
  // The expected value comes from the same host check, run here in the test process, so the test
  // holds on machines with and without confinement. The platform name on the next line is fixed
  // instead.
  EXPECT_EQ(bodyOf(sandbox)["available"], platform::HostConfinement().Available);
  EXPECT_EQ(bodyOf(sandbox)["platform"], "linux");
  EXPECT_EQ(call(port_, "GET", "/shell").status, 200);

  struct Case {
    std::string method, path, body, code;
  };
  // Valid bodies, a 9000 character value and an unknown key all expect the same 403. If a body
  // were read before the grant is checked, the last two would be answered as bad requests. One
  // read is gated as well: GET /config/problem.
  const Case refused[] = {
      {"GET", "/config/problem", "", "config.editing_disabled"},
      {"POST", "/config/repair", "", "config.editing_disabled"},
      {"POST", "/permissions", R"({"mode":"allow"})", "permissions.editing_disabled"},
      {"POST", "/sandbox", R"({"bash":"off"})", "sandbox.editing_disabled"},
      // Refused before the body is read: an oversized or unknown one alike.
      {"POST", "/shell", json({{"prefer", std::string(9000, 'x')}}).dump(), "shell.editing_disabled"},
      {"POST", "/storage/move", R"({"nonsense":1})", "storage.moving_disabled"},
  };
  for (const auto& c : refused) {
    auto r = call(port_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(bodyOf(r).value("code", ""), c.code) << c.path << r.body;
  }
  EXPECT_EQ(readAll(home_ / "config.toml"), before);

  // Planning needs no grant; the state root here is pinned by QUILLMOT_STATE_HOME.
  auto plan = call(port_, "POST", "/storage/plan", json({{"root", "state"}, {"dir", (tmp_.Path() / "s").string()}}).dump());
  // A plan that cannot be carried out is still a good answer, so it comes as 200 with "ok" false
  // and a list of refusals. The 400s below are for requests that are themselves malformed.
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(bodyOf(plan)["ok"], false);
  EXPECT_EQ(bodyOf(plan)["refusals"][0]["code"], "root.pinned");
  EXPECT_EQ(bodyOf(plan)["refusals"][0]["detail"],
            "QUILLMOT_STATE_HOME is set in the environment; unset it to choose a location here");
  // Leaving out the root names the missing field in params, while the unknown key "x" two lines on
  // fails as a bad body, although its root is fine.
  auto noRoot = call(port_, "POST", "/storage/plan", R"({"dir":"x"})");
  EXPECT_EQ(noRoot.status, 400);
  EXPECT_EQ(bodyOf(noRoot)["params"], json({{"field", "root"}}));
  EXPECT_EQ(bodyOf(call(port_, "POST", "/storage/plan", R"({"root":"state","x":1})"))["code"], "request.bad_body");
  json overview = bodyOf(call(port_, "GET", "/storage"));
  EXPECT_EQ(overview["editable"], false);
  // The entries are read by position below, so both the count and the order are part of the answer
  // being checked: "state" is the second of five.
  ASSERT_EQ(overview["roots"].size(), 5u) << overview.dump();
  EXPECT_EQ(overview["roots"][1]["id"], "state");
  EXPECT_EQ(overview["roots"][1]["pinnedBy"], "QUILLMOT_STATE_HOME");
}

// The status tells a client which writes it may make: every gated route the
// served program holds back is listed with the very refusal the route then
// answers, so the page offers none of them; the routes still check.
TEST_F(ServedBoundary, TheStatusListsEachRefusedWriteAsItsRouteRefusesIt) {
  // As in the test above, this text is the baseline for the last line, after every listed route
  // has been tried once.
  const std::string before = readAll(home_ / "config.toml");
  const json grants = bodyOf(call(port_, "GET", "/status"))["grants"];
  // A status without grants would leave a null here, and looking up a string key in a const null
  // json throws. Stopping here prints what was received instead.
  ASSERT_TRUE(grants.is_object()) << grants.dump();
  EXPECT_EQ(grants["accountAuth"], false);
  EXPECT_EQ(grants["providerEdit"], false);
  // Only the type is pinned, so either value passes, unlike the two grants above, which must be
  // false.
  EXPECT_TRUE(grants["workspaceSwitch"].is_boolean()) << grants.dump();
  const json& refused = grants["refused"];
  // What the Settings view leaves read-only here.
  for (const char* route : {"POST /providers", "POST /roles", "POST /mcp/install", "POST /mcp/enabled", "POST /mcp/remove",
                            "POST /plugins/install", "POST /plugins/enabled", "DELETE /plugins/{name}", "POST /hooks",
                            "POST /permissions", "POST /sandbox", "GET /config/problem", "POST /storage/move",
                            "POST /shell", "GET /account"}) {
    // This asks for presence, not equality, so further routes may be listed. It also keeps the
    // loop below from passing over an empty list without trying a route.
    EXPECT_TRUE(refused.contains(route)) << route << " in " << refused.dump();
  }
  // Each key is a method, a space and a path pattern. "DELETE /plugins/{name}" splits at the first
  // space into "DELETE" and "/plugins/{name}", and the brace cut then makes the path "/plugins/x".
  // Everything after the brace is dropped, so this suits patterns whose parameter comes last.
  for (const auto& [route, refusal] : refused.items()) {
    const std::string method = route.substr(0, route.find(' '));
    std::string path = route.substr(route.find(' ') + 1);
    if (size_t brace = path.find('{'); brace != std::string::npos) path = path.substr(0, brace) + "x";
    // Refused before the body is read, whatever it holds.
    auto r = call(port_, method, path, method == "POST" ? "{" : "");
    EXPECT_EQ(r.status, 403) << route << ": " << r.body;
    // The whole object is compared, so the status and the route must agree on every field of the
    // refusal and not just on its code.
    EXPECT_EQ(bodyOf(r), refusal) << route;
  }
  // The loop proves only that both sides say the same thing. This one refusal is spelled out to
  // fix what they say: the grant that is needed, the file and the key in it.
  EXPECT_EQ(refused["POST /providers"]["params"],
            json({{"grant", "providerEdit"}, {"file", (home_ / "config.toml").string()}, {"key", "[[providers]]"}}));
  EXPECT_EQ(readAll(home_ / "config.toml"), before);
}

// Memory loading turned off for the served program.
class ServedWithoutMemory : public servetest::ServeFixture {
 protected:
  // The variable has to be set before the base SetUp starts the program, since a child process
  // gets its environment at launch. Set afterwards, it would change only the test process.
  void SetUp() override {
    env_.Set("QUILLMOT_EXPERIMENT_NO_MEMORY", "1");  // the served program inherits it
    ServeFixture::SetUp();
  }
  // A member and not a local of SetUp, so that the setting lasts through the test body.
  platform::ScopedEnv env_;
};

TEST_F(ServedWithoutMemory, WritesAreRefusedAndTheListIsEmpty) {
  auto list = call(port_, "GET", "/memory");
  ASSERT_EQ(list.status, 200);
  // Listing with memory off is an ordinary 200 with nothing in it, so a page can show an empty
  // list without handling an error.
  EXPECT_EQ(bodyOf(list), json({{"memories", json::array()}, {"recallQuery", ""}}));
  struct Case {
    std::string method, path, body;
  };
  // These three need stored memories and answer 409. Forgetting is kept out of the loop because it
  // answers 204 even now.
  for (const Case& c : {Case{"POST", "/memory/save", R"({"name":"x"})"}, Case{"GET", "/memory/revisions?name=x", ""},
                        Case{"POST", "/memory/restore", R"({"name":"x","revision":1})"}}) {
    auto r = call(port_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.path;
    EXPECT_EQ(bodyOf(r)["code"], "memory.unavailable") << c.path;
  }
  EXPECT_EQ(call(port_, "POST", "/memory/forget", R"({"name":"x"})").status, 204);
  // A body past 64 KiB is not read: its name counts as missing.
  auto big = call(port_, "POST", "/memory/forget", json({{"name", "x"}, {"pad", std::string(70000, 'p')}}).dump());
  // The body does hold a valid name, and it comes first, since json objects are written in key
  // order. The 70000 characters of padding push the body past 65536 bytes, so naming "name" as the
  // bad field shows that the body as a whole was dropped.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(bodyOf(big)["params"], json({{"field", "name"}}));
}

// A pane with the grant the desktop gives every pane.
class GrantedBoundary : public servetest::InProcessServe {
 protected:
  // The order matters: the workspace must be a repository and the config must be in place before
  // the pane is opened from them. The config needs the address of provider_, which is already
  // constructed by then. A failed ASSERT here makes the framework skip the test body.
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    config_ = quillmotHome() / "config.toml";
    testing::WriteFile(config_,
                       fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                                   "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                                   provider_.OpenAIBaseURL()),
                       0600);
    // The callback counts builds of the pane. Tests take the count as a baseline first and compare
    // differences, so it does not matter to them whether the opening build was counted.
    openGrantedPane(ws_, [this](const serve::BuildResult&) { ++builds_; });
  }

  testing::ScriptedProviderServer provider_;
  fs::path ws_, config_;
  // Atomic, so that a build on another thread and a read in the test do not race.
  std::atomic<int> builds_{0};
};

TEST_F(GrantedBoundary, TheStatusOfAGrantedPaneHoldsNoWriteBack) {
  // Equality on the whole object also demands an empty "refused", so a single route held back from
  // this pane would fail the test.
  const json grants = bodyOf(call(port_, "GET", "/status"))["grants"];
  EXPECT_EQ(grants, json::parse(R"({"accountAuth":true,"providerEdit":true,"workspaceSwitch":true,"refused":{}})"));
}

TEST_F(GrantedBoundary, PermissionAndSandboxSavesAreCheckedAndRebuildThePane) {
  const int first = builds_;
  // The allow list holds a rule and a blank entry, and the answer must keep only the rule. The
  // empty deny list is written as json::array() because plain empty braces would make a null.
  auto saved = post("/permissions", {{"mode", "allow"}, {"allow", {"Bash(git status)", "  "}}, {"deny", json::array()}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(bodyOf(saved)["mode"], "allow");
  EXPECT_EQ(bodyOf(saved)["allow"], json::array({"Bash(git status)"}));
  EXPECT_EQ(builds_, first + 1);

  // Taken after the good save, so the comparisons below show that the refused saves left that
  // save's result alone.
  const std::string before = readAll(config_);
  auto bad = post("/permissions", {{"mode", "sometimes"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bodyOf(bad)["code"], "permissions.rejected");
  EXPECT_EQ(readAll(config_), before);
  // Only the status is checked, so the test holds whether the length or the value is what gets
  // refused.
  EXPECT_EQ(post("/permissions", {{"mode", std::string(70000, 'a')}}).status, 400);

  {
    // Where bubblewrap cannot be found, enforcement cannot be asked for.
    platform::ScopedEnv env{{"PATH", (ws_ / "no-bin").string()}};
    // Both spellings reach the 409 for an unavailable sandbox and not the 400 given to "maybe"
    // below, which shows that the mode is recognised whatever its case. The changed PATH is
    // limited to this block, since the last save is compared with the host's real state.
    for (const char* mode : {"enforce", "ENFORCE"}) {
      auto r = post("/sandbox", {{"bash", mode}});
      EXPECT_EQ(r.status, 409) << mode;
      EXPECT_EQ(bodyOf(r)["code"], "sandbox.unavailable");
      EXPECT_TRUE(
          bodyOf(r)["error"].get<std::string>().starts_with("bash sandbox requested but unavailable on this host"));
      EXPECT_FALSE(bodyOf(r).contains("params"));
    }
  }
  auto other = post("/sandbox", {{"bash", "maybe"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(bodyOf(other)["error"], R"(sandbox bash "maybe": must be enforce|off)");
  EXPECT_EQ(readAll(config_), before);
  // Still one more than at the start: of all the saves so far only the first was accepted, and a
  // refused one must not cost the user a rebuild.
  EXPECT_EQ(builds_, first + 1);

  // The spaces around the path are trimmed in the answer. The view's own "available" may be sent
  // back with a save, but the answer still reports what the host check says.
  auto off = post("/sandbox", {{"bash", "off"}, {"network", true}, {"allowWrite", {" /tmp/x "}}, {"available", true}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyOf(off)["bash"], "off");
  EXPECT_EQ(bodyOf(off)["allowWrite"], json::array({"/tmp/x"}));
  EXPECT_EQ(bodyOf(off)["available"], platform::HostConfinement().Available);
  EXPECT_EQ(builds_, first + 2);
}

TEST_F(GrantedBoundary, ABrokenEscapeIsRepairedAndAnUnfixableFileIsRefused) {
  EXPECT_EQ(bodyOf(call(port_, "GET", "/config/problem")), json(nullptr));
  // On disk the path has single backslashes, and in TOML \U opens an escape of eight hex digits,
  // which "sers\me\" is not, so the file no longer parses. The temporary stream is closed at the
  // end of the statement, so the next request sees the whole text.
  std::ofstream(config_, std::ios::app) << "\n[agent]\nsystem_prompt_file = \"C:\\Users\\me\\p.md\"\n";
  auto problem = call(port_, "GET", "/config/problem");
  ASSERT_EQ(problem.status, 200);
  EXPECT_EQ(bodyOf(problem)["path"], config_.string()) << problem.body;
  const int before = builds_;
  auto repaired = post("/config/repair", json::object());
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  const std::string backup = bodyOf(repaired)["backup"];
  // Only the start of the backup's name is fixed: the config's own path followed by ".broken-".
  // What comes after it is left open.
  EXPECT_NE(backup.find(config_.string() + ".broken-"), std::string::npos);
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(bodyOf(repaired)["problem"], json(nullptr));
  // This is a raw string, so it looks for doubled backslashes in the file: each single one typed
  // above has become an escaped one.
  EXPECT_NE(readAll(config_).find(R"(C:\\Users\\me\\p.md)"), std::string::npos);
  EXPECT_EQ(builds_, before + 1);

  // A key without a value has no backslash to double, so the repair has nothing it could turn into
  // valid text and answers 422.
  std::ofstream(config_, std::ios::app) << "\ndefault_model = \n";
  auto refused = post("/config/repair", json::object());
  EXPECT_EQ(refused.status, 422);
  const std::string text = "repair config " + config_.string() + ": this file needs an edit no rewrite can guess";
  EXPECT_EQ(bodyOf(refused)["code"], "config.not_repairable");
  EXPECT_EQ(bodyOf(refused)["error"], text);
  EXPECT_EQ(bodyOf(refused)["params"], json({{"detail", text}}));
}

// A Windows path whose backslashes the reader takes partly as escapes keeps
// every character through the repair; a string that also escapes a quote
// meant some of its escapes, and the repair is refused, the file untouched.
TEST_F(GrantedBoundary, RepairedWindowsPathsKeepEveryCharacter) {
  // Each case starts again from this working text and overwrites the file, so no case sees the
  // repaired or refused result of the one before.
  const std::string good = readAll(config_);
  struct Case {
    std::string raw;  // as typed between the quotes
    bool repairable;
  };
  // In C:\temp\new\x.md the \t and \n are valid escapes and would be read as a tab and a line
  // break, so doubling only the invalid \x would lose characters. In D:\fonts\\share\q the
  // existing pair must come back as two backslashes. The last case has \" in it, which ends in a
  // refusal.
  for (const Case& c : {Case{R"(C:\Program Files\Git\bin\bash.exe)", true}, Case{R"(C:\temp\new\x.md)", true},
                        Case{R"(D:\fonts\\share\q)", true}, Case{R"(say \"hi\" at C:\q)", false}}) {
    SCOPED_TRACE(c.raw);
    const std::string broken = good + "\n[agent]\nsystem_prompt_file = \"" + c.raw + "\"\n";
    std::ofstream(config_, std::ios::trunc) << broken;
    auto r = post("/config/repair", json::object());
    if (!c.repairable) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(readAll(config_), broken);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    config::Config back = config::Default();
    ASSERT_TRUE(config::decodeTOMLBytes(readAll(config_), back).has_value()) << readAll(config_);
    // The repaired file is decoded and the value compared with the typed text. Comparing file text
    // would show only that something was rewritten, not that the path is read back whole.
    EXPECT_EQ(back.Agent.SystemPromptFile, c.raw);
  }
}

TEST_F(GrantedBoundary, AShellChoiceIsVerifiedSavedAndTheRuntimeRebuilt) {
  auto view = call(port_, "GET", "/shell");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(bodyOf(view)["prefer"], "auto");
  // The check needs a non-empty list of shells, so it depends on the machine running the test.
  EXPECT_FALSE(bodyOf(view)["options"].empty()) << view.body;  // this machine has bash
  const int before = builds_;
  // The empty path leaves the program to be found by name. The answer then gives both the stored
  // preference and the shell actually in effect.
  auto saved = post("/shell", {{"prefer", "bash"}, {"path", ""}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(bodyOf(saved)["prefer"], "bash");
  EXPECT_EQ(bodyOf(saved)["effective"]["name"], "bash");
  EXPECT_EQ(builds_, before + 1);
  EXPECT_NE(readAll(config_).find("prefer = \"bash\""), std::string::npos);

  // A path to no file fails verification, so nothing is saved and, as the last line checks, the
  // pane is not rebuilt.
  auto missing = post("/shell", {{"prefer", "bash"}, {"path", (dir() / "no-such-bash").string()}});
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(bodyOf(missing)["code"], "shell.rejected");
  // Only the opening of the message is compared, which says that this shell cannot be used. The
  // reason after it may vary.
  EXPECT_TRUE(bodyOf(missing)["error"].get<std::string>().starts_with("这个 shell 用不了：")) << missing.body;
  EXPECT_EQ(post("/shell", {{"prefer", std::string(9000, 'x')}}).status, 400);
  EXPECT_EQ(builds_, before + 1);
}

}  // namespace
}  // namespace qm
