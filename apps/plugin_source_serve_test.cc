// A plugin package from a repository through the real program: `quillmot
// serve` in mode "ask" with GitHub's web host pointed at a loopback server
// that runs git's http-backend. The model plans the package (high: it
// declares a hook), an apply after a push is refused, a fresh plan is
// applied once the user allows it, "/plugins" lists it, and it is removed.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "serve_approving_test.h"
#include "testing/git_http.h"
#include "testing/http_server.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::readAll;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;

// Drives a plugin package through plan, refused apply, approved apply, listing and uninstall
// against a real git repository. The fixture builds a bare repository and a work tree that pushes
// to it, and git_ serves the bare one over HTTP to the running program. The test scripts the
// model's tool calls through provider_, submits a prompt to set them off, then judges the outcome
// by the tool results and by the files under home_. The repository must hold a pushed commit, and
// the web address must be in the environment, before the server starts.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Strips trailing newlines so that a printed hash compares equal to one in JSON. The exit status
// is dropped: a command that fails without output looks like one that printed nothing.
std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PluginSourceServe : public servetest::ApprovingServeFixture {
 protected:
  void SetUp() override {
    const fs::path bare = tmp_.Path() / "git" / "o" / "r.git";
    work_ = tmp_.Path() / "work";
    fs::create_directories(bare);
    // Both repositories start on main, the branch that commit() pushes and the source URL names. A
    // fatal failure here also keeps the test body from running.
    ASSERT_EQ(std::system(("git init -q --bare -b main " + bare.string() + " && git init -q -b main " +
                           work_.string() + " && git -C " + work_.string() + " remote add origin " + bare.string())
                              .c_str()),
              0);
    // The package sits below the repository's root, so the source has to carry a path; the install
    // record is later expected to keep it as "plugins/tools".
    put(work_ / "plugins" / "tools" / "quillmot-plugin.json",
        R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "tools", "version": "1.0.0", "skills": "skills",
            "hooks": {"tool.before": [{"command": "echo", "args": ["hook"]}]}})");
    put(work_ / "plugins" / "tools" / "skills" / "lint" / "SKILL.md",
        "---\nname: lint\ndescription: Lints the tree\n---\nRun the linter.\n");
    commit("one");
    // The handler's root is the folder above o/, which makes /o/r.git a path below the server's
    // URL.
    git_.SetHandler(qm::testing::GitHTTPBackend((tmp_.Path() / "git").string()));
    ::setenv("QUILLMOT_GITHUB_WEB_URL", git_.URL().c_str(), 1);
    // The address variable is set just before start() and removed just after it, so it does not
    // stay in the test process for whatever runs next.
    writeHome("[desktop]\ndefault_tool_approval_mode = \"ask\"\n\n");
    start();
    ::unsetenv("QUILLMOT_GITHUB_WEB_URL");
  }

  // Commits the whole work tree, pushes it and returns the new HEAD hash. The identity is given on
  // the command line, so the machine needs no git configuration. msg goes into the shell unquoted
  // and must be a single plain word.
  std::string commit(const std::string& msg) {
    EXPECT_EQ(std::system(("cd " + work_.string() + " && git add -A && git -c user.name=t -c user.email=t@t commit -q -m " +
                           msg + " && git push -q origin main 2>/dev/null")
                              .c_str()),
              0);
    return shOut("git -C " + work_.string() + " rev-parse HEAD");
  }

  // The first notice after the command that starts with prefix.
  std::string command(const std::string& input, const std::string& prefix) {
    // Reads the event list anew on each call; the string check comes before the conversion, which
    // would throw on another type.
    auto notices = [&] {
      std::vector<std::string> out;
      for (const json& e : events())
        if (e.value("kind", "") == "notice" && e.contains("text") && e["text"].is_string()) out.push_back(e["text"]);
      return out;
    };
    // Taken before the submit, so older notices with the same prefix are not matched: with 3
    // already there, the search begins at index 3.
    const size_t before = notices().size();
    // The previous turn may still be landing: a busy session is asked again.
    servetest::Reply r;
    // Only 409 is retried; another status ends the wait and is judged below, where 202 / 100 gives
    // 2.
    eventually([&] {
      r = call(port_, "POST", "/submit", json({{"input", input}}).dump());
      return r.status != 409;
    });
    EXPECT_EQ(r.status / 100, 2) << input << ": " << r.body;
    std::string found;
    eventually([&] {
      auto all = notices();
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].starts_with(prefix)) found = all[i];
      return !found.empty();
    });
    // Empty when no matching notice came in time, which the caller's matcher then reports.
    return found;
  }

  fs::path work_;
  qm::testing::HTTPTestServer git_;
};

TEST_F(PluginSourceServe, TheModelInstallsARepositoryPackageAtItsApprovedCommitAndRemovesIt) {
  const std::string source = git_.URL() + "/o/r/tree/main/plugins/tools";
  const std::string first = shOut("git -C " + work_.string() + " rev-parse HEAD");
  // Each prompt takes two scripted responses: the tool call, then the closing text, which is the
  // string handed to submitApproving as well.
  provider_.Enqueue(ScriptedTurn().ToolUse("p1", "install_source", {json({{"source", source}}).dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("planned").StopReason("end_turn"));
  // Planning alone must ask for no approval, in contrast to the apply further down.
  EXPECT_TRUE(submitApproving("install the tools plugin", "planned").empty());
  const json plan = json::parse(toolResult("p1"), nullptr, false);
  ASSERT_EQ(plan.value("status", ""), "planned") << toolResult("p1");
  const std::string id = plan.value("planId", "");
  EXPECT_THAT(id, ::testing::StartsWith("high:sha256:"));
  const json& a = plan["actions"][0];
  // The source names only a branch, yet the plan has to pin the commit that main pointed to at
  // that moment.
  EXPECT_EQ(a.value("commit", ""), first);
  EXPECT_EQ(a["riskReasons"], json({"installs a plugin package that can add skills, commands, hooks, and MCP servers",
                                    "registers shell hooks that execute during Quillmot sessions"}));

  // A push after the plan: its apply installs nothing.
  put(work_ / "plugins" / "tools" / "skills" / "lint" / "SKILL.md",
      "---\nname: lint\ndescription: Lints the tree, v2\n---\nRun the linter twice.\n");
  // Only the skill's text changes, so the manifest and its hook stay as planned while main moves
  // from first to second.
  const std::string second = commit("two");
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("a1", "install_source", {json({{"source", source}, {"apply", true}, {"planId", id}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("refused").StopReason("end_turn"));
  submitApproving("apply it", "refused", std::chrono::seconds(60));
  EXPECT_THAT(toolResult("a1"), ::testing::HasSubstr("planId mismatch"));
  // The refusal must also leave no partly installed folder behind.
  EXPECT_FALSE(fs::exists(home_ / "plugins" / "tools"));

  provider_.Enqueue(ScriptedTurn().ToolUse("p2", "install_source", {json({{"source", source}}).dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("replanned").StopReason("end_turn"));
  submitApproving("plan again", "replanned");
  const json fresh = json::parse(toolResult("p2"), nullptr, false);
  // The same source now resolves to the second commit, so the new planId stands for what the
  // branch currently holds.
  ASSERT_EQ(fresh["actions"][0].value("commit", ""), second) << toolResult("p2");
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("a2", "install_source",
                                 {json({{"source", source}, {"apply", true}, {"planId", fresh["planId"]}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("installed").StopReason("end_turn"));
  const auto asked = submitApproving("apply the fresh plan", "installed");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "install_source"), asked.end());
  const json done = json::parse(toolResult("a2"), nullptr, false);
  ASSERT_EQ(done.value("status", ""), "done") << toolResult("a2");
  // "twice" occurs only in the second version of the skill, which proves that the replanned
  // content was installed.
  EXPECT_THAT(readAll(home_ / "plugins" / "tools" / "skills" / "lint" / "SKILL.md"), ::testing::HasSubstr("twice"));
  const json state = json::parse(readAll(home_ / "plugin-packages.json"), nullptr, false);
  // A single entry: the refused apply left no record of its own.
  ASSERT_EQ(state["plugins"].size(), 1u) << state.dump();
  EXPECT_EQ(state["plugins"][0].value("commit", ""), second);
  EXPECT_EQ(state["plugins"][0].value("root", ""), "plugins/tools");
  EXPECT_THAT(command("/plugins", "plugins ("), ::testing::HasSubstr("tools [enabled]"));

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("u1", "install_source", {R"({"op":"uninstall","name":"tools","scope":"global"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("removed").StopReason("end_turn"));
  submitApproving("remove it", "removed");
  const json removed = json::parse(toolResult("u1"), nullptr, false);
  EXPECT_EQ(removed.value("status", ""), "done") << toolResult("u1");
  EXPECT_FALSE(fs::exists(home_ / "plugins" / "tools"));
  // This parse throws on invalid JSON, so the state file must outlive the uninstall and still be
  // readable.
  EXPECT_TRUE(json::parse(readAll(home_ / "plugin-packages.json"))["plugins"].empty());
}

}  // namespace
}  // namespace qm
