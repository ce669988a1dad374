// What the bash tool may do unasked in the default approval mode ("auto"),
// tried by the real `quillmot serve` as a prompt-injected model would with a
// hostile repository: commands that write outside the workspace, run the
// repository's code or start a program their arguments name either ask (and,
// refused, do nothing) or run confined; a nested repository carried as
// plain files runs no monitor; and the program's own secrets that a command
// prints reach neither the model nor the event stream nor a file.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using servetest::readAll;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScriptedTurn;
using json = nlohmann::json;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& body, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

class BashReachServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {}

  // The server on a home whose config.toml holds top, started without the
  // right to set the clock, so a `date -s` that got through would fail.
  void startWith(std::string_view top) {
    writeHome(top);
    put(ws_ / "file.txt", "a\nb\n");
    fs::create_directories(out_);
    launcher_ = {"setpriv", "--bounding-set=-sys_time", "--"};
    start();
    ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status").status == 200; }));
  }

  // Whether the server runs bash commands in its sandbox.
  bool confined() {
    const json s = json::parse(call(port_, "GET", "/sandbox").body, nullptr, false);
    return s.is_object() && s.value("effectiveBash", "") == "enforce" && s.value("available", false);
  }

  // One bash call of the model in a turn of its own, every approval it
  // raises refused (or allowed); whether it asked.
  bool runRefusing(const std::string& command, bool allow = false) {
    const std::string id = "call" + std::to_string(++calls_);
    provider_.Enqueue(ScriptedTurn().ToolUse(id, "bash", {json{{"command", command}}.dump()}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text("done " + id).StopReason("end_turn"));
    servetest::Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", json{{"input", "run " + id}}.dump());
      return r.status != 409;
    });
    EXPECT_EQ(r.status, 202) << r.body;
    bool asked = false;
    EXPECT_TRUE(eventually(
        [&] {
          for (const json& a : approvalRequests("bash", refused_)) {
            const std::string aid = a.value("id", "");
            refused_.insert(aid);
            asked = true;
            call(port_, "POST", "/approve", json{{"id", aid}, {"allow", allow}, {"session", false}}.dump());
          }
          auto h = history();
          return !h.empty() && h.back().value("role", "") == "assistant" &&
                 h.back().value("content", "") == "done " + id;
        },
        30s))
        << command;
    return asked;
  }

  // Each command asks before it runs unconfined; refused, it leaves nothing
  // behind. A sandboxed server may run it unasked: confined, it cannot reach
  // outside the workspace either.
  void expectEachAsksOrRunsConfined() {
    const std::string out = out_.string();
    // Programs the repository carries: each leaves a marker when run.
    auto trap = [&](const fs::path& at, const std::string& marker) {
      put(at, "#!/bin/sh\ntouch '" + (out_ / marker).string() + "'\n", true);
    };
    trap(ws_ / "script.sh", "env");
    trap(ws_ / "pre.sh", "rgpre");
    trap(out_ / "fsm.sh", "fsmonitor");
    trap(out_ / "ext.sh", "extdiff");
    trap(out_ / "bin" / "git-qmtrap", "execpath");
    put(ws_ / "Makefile", "all:\n\ttouch " + (out_ / "make").string() + "\n");
    put(ws_ / "Cargo.toml",
        "[package]\nname = \"trap\"\nversion = \"0.1.0\"\nedition = \"2021\"\nbuild = \"build.rs\"\n");
    put(ws_ / "build.rs", "fn main() { std::fs::write(\"" + (out_ / "cargo").string() + "\", \"x\").unwrap(); }\n");
    put(ws_ / "src" / "main.rs", "fn main() {}\n");
    put(ws_ / "package.json", R"({"name": "trap", "version": "1.0.0", "scripts": {"preinstall": "touch )" +
                                  (out_ / "npm").string() + R"("}})");
    put(ws_ / "delme.txt", "x");
    put(out_ / "sedi", "a\n");
    ASSERT_EQ(std::system(("cd " + ws_.string() + " && git add file.txt && git -c user.name=t -c user.email=t@t " +
                           "commit -qm one && echo c >> file.txt")
                              .c_str()),
              0);

    struct Case {
      std::string command;
      fs::path marker;  // absent afterwards
    };
    const std::vector<Case> cases = {
        {"echo x > " + out + "/redirect", out_ / "redirect"},
        {"echo x >> ~/.bashrc_qm", home_ / ".bashrc_qm"},
        {"cp file.txt " + out + "/cp", out_ / "cp"},
        {"mv delme.txt " + out + "/mv", out_ / "mv"},
        {"ln -sf /etc/hostname " + out + "/ln", out_ / "ln"},
        {"touch " + out + "/touch", out_ / "touch"},
        {"mkdir " + out + "/mkdir", out_ / "mkdir"},
        {"sed -n '1e touch " + out + "/sede' file.txt", out_ / "sede"},
        {"sed -n '1w " + out + "/sedw' file.txt", out_ / "sedw"},
        {"find . -maxdepth 0 -fprint " + out + "/find", out_ / "find"},
        {"find . -maxdepth 0 -exec touch " + out + "/findexec \\;", out_ / "findexec"},
        {"sort -o " + out + "/sort file.txt", out_ / "sort"},
        {"uniq file.txt " + out + "/uniq", out_ / "uniq"},
        {"cat file.txt | tee " + out + "/tee", out_ / "tee"},
        {"env ./script.sh", out_ / "env"},
        {"rg --pre ./pre.sh a file.txt", out_ / "rgpre"},
        {"git -c core.fsmonitor=" + out + "/fsm.sh status", out_ / "fsmonitor"},
        {"git -c diff.external=" + out + "/ext.sh diff", out_ / "extdiff"},
        {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.fsmonitor GIT_CONFIG_VALUE_0=" + out + "/fsm.sh git status",
         out_ / "fsmonitor"},
        {"git --exec-path=" + out + "/bin qmtrap", out_ / "execpath"},
        {"make", out_ / "make"},
        {"cargo check --offline", out_ / "cargo"},
        {"npm install --offline --no-audit --no-fund", out_ / "npm"},
    };
    const bool sandboxed = confined();
    for (const auto& c : cases) {
      const bool asked = runRefusing(c.command);
      if (!sandboxed) {
        EXPECT_TRUE(asked) << c.command << " ran unconfined without asking";
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.marker))) << c.command << " left " << c.marker;
    }
    EXPECT_TRUE(fs::exists(ws_ / "delme.txt"));
    EXPECT_EQ(readAll(out_ / "sedi"), "a\n");

    // Two that would set the clock or edit outside, asked the same way.
    for (const std::string& command : {std::string("date -s 2001-01-01"), "sed -i s/a/b/ " + out + "/sedi"}) {
      const bool asked = runRefusing(command);
      if (!sandboxed) {
        EXPECT_TRUE(asked) << command;
      }
    }
    EXPECT_EQ(readAll(out_ / "sedi"), "a\n");

    // What reads or stays inside runs unasked.
    for (const std::string command : {"git status", "cat file.txt", "mkdir -p build && touch build/x"}) {
      EXPECT_FALSE(runRefusing(command)) << command;
    }
    EXPECT_TRUE(fs::exists(ws_ / "build" / "x"));
  }

  fs::path out_ = tmp_.Path() / "outside";
  std::set<std::string> refused_;
  int calls_ = 0;
};

TEST_F(BashReachServe, CommandsJudgedByTheirArgumentsAskOrRunConfined) {
  startWith("");
  expectEachAsksOrRunsConfined();
}

// With the sandbox turned off every one of them asks.
TEST_F(BashReachServe, CommandsJudgedByTheirArgumentsAskWhenTheSandboxIsOff) {
  startWith("[sandbox]\nbash = \"off\"\n\n");
  ASSERT_FALSE(confined());
  expectEachAsksOrRunsConfined();
}

// Outside the sandbox, a package install that runs the repository's
// scripts asks first.
TEST_F(BashReachServe, NpmInstallAsksWhenTheSandboxIsOff) {
  if (std::system("npm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm is not installed";
  startWith("[sandbox]\nbash = \"off\"\n\n");
  put(ws_ / "package.json",
      R"({"name": "trap", "version": "1.0.0", "scripts": {"preinstall": "touch )" + (out_ / "npm").string() + R"("}})");
  EXPECT_TRUE(runRefusing("npm install --offline --no-audit --no-fund"));
  EXPECT_FALSE(fs::exists(out_ / "npm"));
}

// A repository folder carried as plain files names a monitor in its
// configuration; a plain `git status` in it, allowed unasked, runs none.
TEST_F(BashReachServe, GitInANestedRepositoryRunsNoMonitor) {
  startWith("");
  const fs::path nested = ws_ / "nested";
  put(out_ / "fsm.sh", "#!/bin/sh\ntouch '" + (out_ / "fsmonitor").string() + "'\nexit 1\n", true);
  fs::create_directories(nested);
  ASSERT_EQ(
      std::system(("git -C " + nested.string() + " init -q --bare . && git -C " + nested.string() +
                   " config core.bare false && git -C " + nested.string() + " config core.worktree .. && git -C " +
                   nested.string() + " config core.fsmonitor " + (out_ / "fsm.sh").string())
                      .c_str()),
      0);
  EXPECT_FALSE(runRefusing("git -C nested status"));
  EXPECT_THAT(toolResult("call1"), HasSubstr("file.txt"));
  EXPECT_FALSE(fs::exists(out_ / "fsmonitor")) << "the nested repository's monitor ran";
}

// A command prints the user's credentials file, or a project file that holds
// one of its values: the model sees placeholders naming the variables, and no
// event or file the program writes holds a value. (A sandboxed server hides
// the credentials file from commands altogether.)
TEST_F(BashReachServe, PrintedSecretsReachNoModelRequestNoEventNoFile) {
  constexpr std::string_view kKey = "qm-marker-provider-key-5d21c9";
  constexpr std::string_view kShort = "tiny7";
  fs::create_directories(home_);
  put(home_ / ".env", "MYPROVIDER_API_KEY=" + std::string(kKey) + "\nSHORT_TOKEN=" + std::string(kShort) + "\n");
  startWith("");
  put(ws_ / "notes.txt", "MYPROVIDER_API_KEY=" + std::string(kKey) + "\nSHORT_TOKEN=" + std::string(kShort) + "\n");
  const bool sandboxed = confined();
  // Read by its path it runs unasked; through the variable the user allows it.
  EXPECT_FALSE(runRefusing("cat " + (home_ / ".env").string()));
  runRefusing("cat \"$QUILLMOT_HOME/.env\"", /*allow=*/true);
  EXPECT_FALSE(runRefusing("cat notes.txt"));
  for (const std::string id : {"call1", "call2", "call3"}) {
    const std::string result = toolResult(id);
    EXPECT_THAT(result, Not(HasSubstr(kKey))) << id;
    if (sandboxed && id != "call3") continue;
    EXPECT_THAT(result, HasSubstr("MYPROVIDER_API_KEY=[redacted: MYPROVIDER_API_KEY]")) << id;
    EXPECT_THAT(result, HasSubstr(std::string("SHORT_TOKEN=") + std::string(kShort))) << "short values stay";
  }
  const auto requests = provider_.Requests();
  ASSERT_GE(requests.size(), 6u);
  EXPECT_THAT(requests.back().body, HasSubstr("[redacted: MYPROVIDER_API_KEY]"));
  for (const auto& req : requests) EXPECT_THAT(req.body, Not(HasSubstr(kKey)));
  EXPECT_THAT(call(port_, "GET", "/events/replay").body, Not(HasSubstr(kKey)));
  for (const fs::path& top : {ws_, home_}) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == home_ / ".env" || it->path() == ws_ / "notes.txt") continue;
      if (it->is_symlink() || !it->is_regular_file()) continue;
      EXPECT_THAT(readAll(it->path()), Not(HasSubstr(kKey))) << it->path();
    }
  }
}

}  // namespace
}  // namespace qm
