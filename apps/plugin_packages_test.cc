// Installed plugin packages through the real `quillmot serve`: a native
// package, a Claude Code layout and an old managed manifest in a temporary
// home reach the session: "/plugins" describes them, a package command starts
// a turn, a package hook runs before the first tool call, and the old
// manifest is migrated with its bytes kept beside it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;

// Parent folders are made first because an ofstream does not create them. Binary mode writes the
// bytes as given, which the later byte-for-byte check of the migrated manifest's backup relies on.
// The temporary stream closes at the end of its statement, so the file is complete when put
// returns.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// Has no apiVersion, unlike the tools manifest below. The test compares the backup with this text
// exactly, final newline included.
constexpr std::string_view kOldManifest = "{\"name\": \"old\", \"version\": \"0.1\", \"skills\": \"skills\"}\n";

class PluginPackagesServe : public ServeFixture {
 protected:
  // The home is written in full before start(), because the old manifest's migration and its load
  // warning are checked as results of that start.
  void SetUp() override {
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n");

    const fs::path tools = home_ / "plugins" / "tools";
    // In a raw string ${QUILLMOT_PLUGIN_ROOT} stays literal text, so the placeholder reaches the
    // manifest unexpanded.
    put(tools / "quillmot-plugin.json", R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "tools",
      "skills": "skills", "commands": ["commands"],
      "runtime": {"command": "${QUILLMOT_PLUGIN_ROOT}/bin/sidecar", "intercepts": ["tool.before"]}})");
    put(tools / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: Lints the tree\n---\nRun the linter.\n");
    // $ARGUMENTS takes what follows the command name: "/tools:deploy x" has to reach the model as
    // "Deploy BODY-7 to x now."
    put(tools / "commands" / "deploy.md",
        "---\ndescription: Deploys the service\nargument-hint: <target>\n---\nDeploy BODY-7 to $ARGUMENTS now.\n");

    // Registered below by its absolute path, while the other two packages have roots relative to
    // the home.
    claude_ = tmp_.Path() / "linked" / "claudepkg";
    put(claude_ / ".claude-plugin" / "plugin.json", R"({"name": "claudepkg", "author": {"name": "someone"}})");
    put(claude_ / "commands" / "hello.md", "---\ndescription: Says hello\n---\nSay hello.\n");
    // The marker is appended to, so a second run of the hook would leave a second "fired" line and
    // fail the test. TeammateIdle is there to be refused: it has to appear as a warning and stay
    // out of the hook count, which is 1.
    put(claude_ / "hooks" / "hooks.json",
        Json{{"hooks",
              {{"PreToolUse",
                {{{"matcher", "Bash"},
                  {"hooks", {{{"type", "command"}, {"command", "echo fired >> '" + marker().string() + "'"}}}}}}},
               {"TeammateIdle", {{{"hooks", {{{"type", "command"}, {"command", "true"}}}}}}}}}}
            .dump());

    put(home_ / "plugins" / "old" / "quillmot-plugin.json", std::string(kOldManifest));
    put(home_ / "plugins" / "old" / "skills" / "legacy" / "SKILL.md", "---\nname: legacy\n---\nOld skill.\n");

    // The line break and spaces inside "Deploy\n  tools" have to come out as one space in the
    // one-line listing.
    put(home_ / "plugin-packages.json",
        Json{{"version", 1},
             {"plugins",
              {{{"name", "tools"}, {"root", "plugins/tools"}, {"description", "Deploy\n  tools"},
                {"manifestKind", "quillmot"}, {"enabled", true}},
               {{"name", "claudepkg"}, {"root", claude_.string()}, {"manifestKind", "claude"}, {"enabled", true}},
               {{"name", "old"}, {"root", "plugins/old"}, {"manifestKind", "quillmot"}, {"enabled", true}}}}}
            .dump());
    start();
  }

  fs::path marker() const { return tmp_.Path() / "hook-marker"; }

  // Reads the whole replay afresh on each call and gathers notices at whatever depth they are
  // nested.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // With exceptions off, a body that is not JSON gives a discarded value, neither object nor
    // array, so the result is an empty list.
    auto j = Json::parse(call(port_, "GET", "/events/replay").body, nullptr, false);
    // A std::function because the lambda calls itself by name, which a plain auto lambda cannot
    // do.
    std::function<void(const Json&)> walk = [&](const Json& v) {
      if (v.is_object()) {
        if (v.value("kind", "") == "notice" && v.contains("text")) out.push_back(v["text"].get<std::string>());
        for (const auto& [k, child] : v.items()) walk(child);
      } else if (v.is_array()) {
        for (const auto& child : v) walk(child);
      }
    };
    walk(j);
    return out;
  }

  // The text of the first notice after the command that starts with prefix.
  std::string command(const std::string& input, const std::string& prefix) {
    // Counted before the submit, so that an earlier answer with the same prefix is not taken for
    // this one: with 2 notices already there, the search starts at index 2. This needs the replay
    // to keep its earlier notices in place.
    const size_t before = notices().size();
    EXPECT_EQ(call(port_, "POST", "/submit", Json({{"input", input}}).dump()).status / 100, 2) << input;
    std::string found;
    // The answer is looked for in a fresh replay on each try. If none arrives, found stays empty
    // and the caller's comparison fails.
    eventually([&] {
      auto all = notices();
      for (size_t i = before; i < all.size(); ++i) {
        if (all[i].starts_with(prefix)) found = all[i];
      }
      return !found.empty();
    });
    return found;
  }

  fs::path claude_;
};

TEST_F(PluginPackagesServe, InstalledPackagesReachTheSession) {
  // The old managed manifest was rewritten at start, its bytes kept.
  EXPECT_EQ(readAll(home_ / "plugins" / "old" / "quillmot-plugin.json.bak"), kOldManifest);
  // A match on text, not on parsed JSON, so it also depends on the space after the colon in the
  // rewritten file.
  EXPECT_NE(readAll(home_ / "plugins" / "old" / "quillmot-plugin.json").find("\"apiVersion\": \"quillmot.dev/plugin/v2\""),
            std::string::npos);
  auto status = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  // A missing loadWarnings becomes an empty list, which fails the search below with the status
  // printed.
  const auto warnings = status.value("loadWarnings", std::vector<std::string>{});
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "old: automatically migrated managed manifest to quillmot.dev/plugin/v2 "
                      "(backup: quillmot-plugin.json.bak)"),
            warnings.end())
      << status.dump();

  // The listing is ordered by name, not as registered (tools, claudepkg, old), and leaves out
  // kinds with a count of zero.
  EXPECT_EQ(command("/plugins", "plugins ("),
            "plugins (3):\n"
            "  claudepkg [enabled] - 1 commands / 1 hooks\n"
            "  old [enabled] - 1 skills\n"
            "  tools [enabled] - 1 skills / 1 commands / FULL TRUST runtime - Deploy tools\n"
            "show details: /plugins show <name>");
  // Unlike the listing, the details do print zero counts, and a package without a version shows
  // "-".
  EXPECT_EQ(command("/plugins show claudepkg", "plugin claudepkg"),
            fmt::format("plugin claudepkg [enabled]\nversion: -\nkind: claude\nroot: {}\nsource: \n"
                        "capabilities: 0 skills, 1 commands, 0 prompts, 1 hooks, 0 MCP servers, 0 themes\n"
                        "usage: enabled plugins load into new sessions; use /skills, invoke /<plugin>:<skill> or "
                        "/<plugin>:<command>, or ask naturally.\n"
                        "commands:\n  /claudepkg:hello - Says hello\n"
                        "hooks:\n  PreToolUse match=Bash - echo fired >> '{}' - Claude-compatible hook from "
                        "hooks/hooks.json\n"
                        "warning: hooks/hooks.json: unsupported Claude hook event \"TeammateIdle\"",
                        claude_.string(), marker().string()));
  EXPECT_EQ(command("/plugins show nosuch", "plugin \"nosuch\""), "plugin \"nosuch\" is not installed");

  // A package command starts a turn with its body; the package hook runs
  // before the turn's first tool call.
  provider_.Enqueue(ScriptedTurn().ToolUse("b1", "bash", {R"({"command":"echo hi"})"}).StopReason("tool_use"));
  // Answers the request that follows the tool call, so the turn ends with the text submit waits
  // for.
  provider_.Enqueue(ScriptedTurn().Text("deployed"));
  submit("/tools:deploy x", "deployed");
  const auto requests = provider_.Requests();
  ASSERT_FALSE(requests.empty());
  // The first request already carries the command's body, so the /plugins commands before it sent
  // nothing to the model.
  EXPECT_NE(requests.front().body.find("Deploy BODY-7 to x now."), std::string::npos) << requests.front().body;
  // One line means one run: the matcher "Bash" has to accept the tool called "bash".
  EXPECT_EQ(readAll(marker()), "fired\n");
  // Position 0 means the result starts with the command's output; a missing "hi" would give npos
  // and fail too.
  EXPECT_EQ(toolResult("b1").find("hi"), 0u) << toolResult("b1");
}

}  // namespace
}  // namespace qm::servetest
