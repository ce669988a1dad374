// Codex and Claude Code layouts, the import of their side files, and the
// inventory of what a package folder holds.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pluginpkg/inventory.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/package.h"
#include "testing/temp_dir.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// The helpers write below one package folder and parse reads it afresh. Tests therefore work in
// steps: files from earlier steps stay in force until they are overwritten or removed.
class ForeignTest : public testing::TempDirTest {
 protected:
  fs::path root() const { return dir() / "pkg"; }
  void file(const std::string& rel, const std::string& body) { WriteFile(root() / rel, body); }
  void claude(const std::string& manifest = R"({"name":"cl"})") { file(".claude-plugin/plugin.json", manifest); }
  Result<ParsedPackage> parse() { return ParseDir(root().string()); }
  // Keeps the order of Skipped, so comparing the result checks the order of the issues as well as
  // their text.
  std::vector<std::string> reasons(const Package& p) {
    std::vector<std::string> out;
    for (const auto& i : p.Compatibility.Skipped) out.push_back(i.Reason);
    return out;
  }
  // Wraps the events in the outer "hooks" object; rel lets a test put the same shape into
  // .claude/settings.json.
  void hooks(const nlohmann::json& h, const std::string& rel = "hooks/hooks.json") {
    file(rel, nlohmann::json{{"hooks", h}}.dump());
  }
  static nlohmann::json group(const std::string& matcher, nlohmann::json items) {
    return {{"matcher", matcher}, {"hooks", std::move(items)}};
  }
};

TEST_F(ForeignTest, LayoutsAreTriedInOrderAndBrokenOnesStopTheSearch) {
  claude();
  // The Claude manifest is valid, but the Codex one is tried earlier, and its syntax error is
  // returned instead of falling through to the next layout.
  file(".codex-plugin/plugin.json", "{broken");
  auto broken = parse();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("invalid character"), std::string::npos) << broken.error().Message();
  file(".codex-plugin/plugin.json", R"({"name":"cx","repository":"r"})");
  EXPECT_EQ(parse()->package.ManifestKind, "codex");
  // Same rule one step up: the native manifest is tried first, and its missing apiVersion is an
  // error although the Codex manifest now parses.
  file("quillmot-plugin.json", R"({"name":"old"})");
  EXPECT_TRUE(Is(parse().error(), ErrMissingAPIVersion));
  file("quillmot-plugin.json", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"native"})");
  auto native = parse();
  ASSERT_TRUE(native);
  EXPECT_EQ(native->package.ManifestKind, "quillmot");
  EXPECT_EQ(native->package.Compatibility.Status, "full");
  EXPECT_TRUE(native->package.Compatibility.Mapped.empty());

  // Both layouts with precedence have to go before the Claude manifest is read at all.
  fs::remove(root() / "quillmot-plugin.json");
  fs::remove_all(root() / ".codex-plugin");
  // Each row is a manifest and the beginning of its error. The bad "commands" value is reported as
  // "skills" because parseCodexLike sends both keys through parseSkillPaths.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"name":"cl","repository":{"url":"x"}})", "json: cannot unmarshal"},
      {R"({"name":"cl","skills":[1]})", "skills must be a path string, string array, or object array"},
      {R"({"name":"cl","commands":7})", "skills must be a path string, string array, or object array"},
      {R"({"name":"cl","skills":"../up"})", "plugin path \"../up\" must be relative and stay inside the plugin root"},
      {R"({"author":"x"})", "invalid plugin name \"\""},
  };
  for (const auto& [manifest, want] : bad) {
    claude(manifest);
    auto r = parse();
    ASSERT_FALSE(r) << manifest;
    EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
  }
  // The key matches despite its capital S. "a/" cleans to "a" and merges with it, and the result
  // is sorted, so three entries become two. Objects contribute their path and other keys are
  // ignored.
  claude(R"({"name":"cl","Skills":["b","a","a/"],"commands":[{"path":"x","other":1},{"path":"y"}]})");
  auto ok = parse();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->package.Manifest.Skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->package.Manifest.Commands, (std::vector<std::string>{"x", "y"}));
  // An empty path is cleaned to ".", the package root.
  claude(R"({"name":"cl","skills":""})");
  EXPECT_EQ(parse()->package.Manifest.Skills, (std::vector<std::string>{"."}));
}

TEST_F(ForeignTest, ClaudeConventionFoldersAndCodexStartupHooks) {
  claude();
  file("skills/a/SKILL.md", "---\nname: a\ndescription: first\n---\nbody\n");
  file(".claude/skills/b/SKILL.md", "---\nname: b\ncontext: Fork\n---\nbody\n");
  file("commands/go.md", "---\ndescription: Go\n---\nGo.\n");
  // This file gives no usable agent reference, so the agents folder is not added to the manifest.
  file("agents/Bad Name.md", "---\ndescription: x\n---\n");
  auto p = parse();
  ASSERT_TRUE(p) << p.error().Message();
  // The order is that of the lookup, not alphabetical, which would put ".claude/skills" first.
  EXPECT_EQ(p->package.Manifest.Skills, (std::vector<std::string>{"skills", ".claude/skills"}));
  EXPECT_EQ(p->package.Manifest.Commands, (std::vector<std::string>{"commands"}));
  EXPECT_TRUE(p->package.Manifest.Agents.empty());
  EXPECT_EQ(p->package.Compatibility.Mapped, (std::vector<std::string>{"skills", "commands"}));
  const Inventory inv = p->package.Inventory();
  ASSERT_EQ(inv.Skills.size(), 2u);
  // "context: Fork" makes the skill a subagent, with letter case ignored.
  EXPECT_EQ(inv.Skills[1].RunAs, "subagent");

  // "src" switches off both skill folders although they still hold skills. "./commands/" names the
  // conventional folder already, so it is not added a second time.
  claude(R"({"name":"cl","skills":"src","commands":["./commands/"]})");
  file("agents/rev.md", "---\nname: reviewer\ntools: [\"read\", 'grep']\n---\n");
  p = parse();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->package.Manifest.Skills, (std::vector<std::string>{"src"}));
  EXPECT_EQ(p->package.Manifest.Commands, (std::vector<std::string>{"commands"}));
  EXPECT_EQ(p->package.Manifest.Agents, (std::vector<std::string>{"agents"}));
  ASSERT_EQ(p->package.Inventory().Agents.size(), 1u);
  // The inline list is accepted with double and single quotes side by side.
  EXPECT_EQ(p->package.Inventory().Agents[0].AllowedTools, (std::vector<std::string>{"read", "grep"}));

  // Codex: no convention folders; its start hook first, then CLAUDE.md.
  fs::remove_all(root() / ".claude-plugin");
  file(".codex-plugin/plugin.json", R"({"name":"cx"})");
  // The skills, commands and agents folders are still there, but a Codex package does not pick
  // them up, so nothing is mapped and the status is "none".
  p = parse();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->package.Manifest.Skills.empty());
  EXPECT_FALSE(p->package.Manifest.Hooks.contains("SessionStart"));
  EXPECT_EQ(p->package.Compatibility.Status, "none");
  file("hooks/session-start-codex", "#!/bin/sh\n");
  file("CLAUDE.md", "be nice");
  p = parse();
  ASSERT_TRUE(p);
  const auto& start = p->package.Manifest.Hooks.at("SessionStart");
  ASSERT_EQ(start.size(), 2u);
  // The command is the full path below the root, where the CLAUDE.md entry after it keeps a
  // relative name.
  EXPECT_EQ(start[0].Command, (root() / "hooks" / "session-start-codex").string());
  EXPECT_EQ(start[0].Description, "Codex-compatible session start hook from cx");
  EXPECT_EQ(start[1].ContextFile, "CLAUDE.md");
  EXPECT_EQ(start[1].Description, "Plugin CLAUDE.md startup context from cx");
  EXPECT_EQ(p->package.Compatibility.Mapped, (std::vector<std::string>{"hooks"}));
  // A Claude package with the same file takes no context hook.
  fs::remove_all(root() / ".codex-plugin");
  // CLAUDE.md is still in the folder here, so only the change of layout explains the missing hook.
  claude(R"({"name":"cl","skills":"src"})");
  EXPECT_FALSE(parse()->package.Manifest.Hooks.contains("SessionStart"));
}

TEST_F(ForeignTest, ClaudeHooksImportWithTheirGaps) {
  claude();
  const nlohmann::json cmd = {{"type", "command"}, {"command", "echo pre"}};
  // The groups mix what is kept, kept with a note and dropped. "y" and the prompt hook are dropped
  // with a reason, the blank command without one. "never" stays in the list although its matcher
  // can match no tool.
  hooks({{"PreToolUse",
          {group("Bash", {cmd}),
           group("", {{{"command", "x"}, {"args", nlohmann::json::array()}, {"shell", "zsh"}},
                      {{"command", "y"}, {"shell", "zsh"}},
                      {{"command", "z"}, {"shell", "PowerShell"}, {"timeout", 30}},
                      {{"type", "prompt"}, {"command", "p"}},
                      {{"command", "  "}}}),
           group("WebSearch|ExitPlanMode", {{{"command", "never"}}}),
           group("WebSearch|Bash", {{{"command", "sometimes"}}})}},
         {"Stop", {group("", {{{"command", "watch"}, {"if", " x == 1 "}, {"asyncRewake", true}}})}},
         {"TeammateIdle", {group("", {cmd})}}});
  // Repeats the event, matcher and command of the first hook with a different description. Only
  // one of the two may survive, which is why five hooks remain and not six.
  hooks({{"PreToolUse", {group("Bash", {{{"type", "command"}, {"command", "echo pre"}, {"description", "other"}}})}}},
        ".claude/settings.json");
  auto p = parse();
  ASSERT_TRUE(p) << p.error().Message();
  const auto& pre = p->package.Manifest.Hooks.at("PreToolUse");
  ASSERT_EQ(pre.size(), 5u);  // settings.json's twin first; x, z, never, sometimes
  EXPECT_EQ(pre[0].Description, "other");
  EXPECT_EQ(pre[0].Match, "Bash");
  EXPECT_TRUE(pre[0].ShellCommand);
  EXPECT_EQ(pre[0].PayloadFormat, "claude");
  EXPECT_EQ(pre[0].Cwd, ".");
  // An empty args array still counts as given. With args present the shell plays no part, so "zsh"
  // draws no complaint on "x" but rules out "y".
  EXPECT_TRUE(pre[1].ArgsSet);
  EXPECT_EQ(pre[1].Shell, "");
  EXPECT_EQ(pre[2].Shell, "powershell");
  // The side file gives seconds and the hook stores milliseconds: 30 becomes 30000.
  EXPECT_EQ(pre[2].Timeout, 30000);
  EXPECT_EQ(pre[2].Description, "Claude-compatible hook from hooks/hooks.json");
  // "watch" is imported in spite of the three issues raised against it: they describe a difference
  // in behaviour, not a refusal.
  EXPECT_EQ(p->package.Manifest.Hooks.at("Stop").size(), 1u);
  // Some hooks were mapped and some issues raised, hence neither "full" nor "none".
  EXPECT_EQ(p->package.Compatibility.Status, "partial");
  // Issues about single hooks and events come first, with the events in key order. The three notes
  // on tool input follow once each, however many matchers cover those tools.
  EXPECT_EQ(reasons(p->package),
            (std::vector<std::string>{
                "PreToolUse hook \"y\" uses unsupported shell \"zsh\"",
                "unsupported hook type \"prompt\" for PreToolUse",
                "PreToolUse hook \"never\" matcher \"WebSearch|ExitPlanMode\" names a Claude tool Quillmot has no "
                "equivalent for, so it will never fire",
                "Stop hook \"watch\" has a conditional \"if\": \"x == 1\" that Quillmot does not evaluate — it runs "
                "unconditionally instead of only for the matching case",
                "Stop hook \"watch\" uses \"asyncRewake\", which Quillmot does not support — it runs synchronously "
                "instead",
                "Stop hook \"watch\" cannot block the turn the way Claude's contract does — Quillmot's Stop hook is "
                "observation-only and never forces the loop to continue",
                "unsupported Claude hook event \"TeammateIdle\"",
                "a tool-scoped hook matcher includes Claude WebFetch, but Quillmot web_fetch cannot supply Claude's "
                "required \"prompt\" input; such hooks receive only \"url\" for that tool",
                "a tool-scoped hook matcher includes Claude NotebookEdit, but Quillmot notebook_edit may target a cell "
                "by cell_number, which cannot be converted to Claude's opaque cell_id; such hooks receive cell_number "
                "as an extra field for those calls",
                "a tool-scoped hook matcher includes Claude TaskOutput, but Quillmot wait may cover multiple or all "
                "background jobs in one call, which cannot be represented by Claude's single task_id; such hooks "
                "receive job_ids as an extra field for those calls",
            }));
  for (const auto& i : p->package.Compatibility.Skipped) {
    EXPECT_EQ(i.Capability, "hooks");
    // No issue names .claude/settings.json, because its only hook is imported without a gap.
    EXPECT_EQ(i.Path, "hooks/hooks.json");
  }
  // Warnings are the file and the reason, sorted.
  EXPECT_TRUE(std::is_sorted(p->warnings.begin(), p->warnings.end()));
  // Seven issues about hooks and events plus three general notes.
  EXPECT_EQ(p->warnings.size(), 10u);

  // "Never" needs every alternative to be a tool without an equivalent. Bash has one, "Web.*" is a
  // pattern and not a name, and the trailing "|" leaves an empty alternative, so none of the three
  // qualifies.
  EXPECT_FALSE(claudeMatcherNeverFires("WebSearch|Bash"));
  EXPECT_FALSE(claudeMatcherNeverFires("Web.*"));
  EXPECT_FALSE(claudeMatcherNeverFires("WebSearch|"));
  EXPECT_TRUE(claudeMatcherIncludesTool("Web.*", "WebFetch"));
  // A pattern that does not compile matches nothing and raises no error.
  EXPECT_FALSE(claudeMatcherIncludesTool("(", "WebFetch"));
  // The same holds for an extreme pattern: 50000 letters with nested repeats of 1000 must give a
  // plain false.
  EXPECT_FALSE(claudeMatcherIncludesTool(std::string(50000, 'a') + "{1000}{1000}", "a"));

  // Only unsupported events: nothing mapped.
  hooks({{"TeammateIdle", {group("", {cmd})}}, {"Elsewhere", {group("", {cmd})}}});
  // Its PreToolUse hook would otherwise still be imported and keep "hooks" in Mapped.
  fs::remove(root() / ".claude" / "settings.json");
  p = parse();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->package.Compatibility.Status, "none");
  EXPECT_TRUE(p->package.Compatibility.Mapped.empty());
  EXPECT_EQ(p->package.Compatibility.Skipped.size(), 2u);
  // A broken side file is one issue; the package still loads.
  file("hooks/hooks.json", "{nope");
  // Compare the broken manifest in the first test: that one stops the load, a side file only costs
  // its own hooks.
  p = parse();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->package.Compatibility.Skipped.size(), 1u);
  EXPECT_EQ(p->package.Compatibility.Skipped[0].Path, "hooks/hooks.json");
  // 2 << 20 is 2097152 blanks, twice the limit. The text is valid JSON, so the refusal can only
  // come from its size.
  file("hooks/hooks.json", std::string(2 << 20, ' ') + "{}");
  p = parse();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->package.Compatibility.Skipped.size(), 1u);
  EXPECT_NE(p->package.Compatibility.Skipped[0].Reason.find("exceeds the limit of 1048576 bytes"), std::string::npos);
}

TEST_F(ForeignTest, McpJsonServersAreImportedOnDemand) {
  claude();
  // Nine entries: four are refused with a reason and five are imported, among them "@@", which has
  // no usable character and gets a generated name.
  file(".mcp.json", R"({"mcpServers":{
      "docs":{"type":"local","command":" docs-server ","args":[" a ",""],"title":"Docs"},
      "web":{"type":"streamable-http","url":"https://x"},
      "plain":{"url":"https://y","headers":{"A":"1"," ":"2"}},
      "ws":{"type":"websocket","url":"wss://x"},
      "nocmd":{"type":"stdio"},
      "nourl":{"type":"sse"},
      " dup":{"command":"d"},
      "dup ":{"command":"d"},
      "@@":{"command":"e"}}})");
  auto p = parse();
  ASSERT_TRUE(p) << p.error().Message();
  const auto& servers = p->package.Manifest.MCPServers;
  ASSERT_TRUE(servers.contains("docs"));
  // "local" is read as stdio. The command and arguments are trimmed, and the blank argument is
  // dropped instead of being passed on as an empty one.
  EXPECT_EQ(servers.at("docs").Type, "stdio");
  EXPECT_EQ(servers.at("docs").Command, "docs-server");
  EXPECT_EQ(servers.at("docs").Args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(servers.at("docs").DisplayName, "Docs");
  // Imported servers do not start on their own, and the inventory below has to show the same.
  EXPECT_EQ(servers.at("docs").AutoStart, false);
  EXPECT_TRUE(servers.at("docs").Imported);
  EXPECT_EQ(servers.at("web").Type, "http");
  // With no type given, the URL alone decides for http.
  EXPECT_EQ(servers.at("plain").Type, "http");
  // The header with a blank name is dropped.
  EXPECT_EQ(servers.at("plain").Headers, (std::map<std::string, std::string>{{"A", "1"}}));
  // " dup" and "dup " both trim to "dup". The leading blank sorts first, so that entry wins and
  // the other is reported.
  EXPECT_TRUE(servers.contains("dup"));
  EXPECT_EQ(servers.size(), 5u);  // docs, web, plain, dup, server_<hash>
  // The reasons follow the sorted server names, not the order in the file.
  EXPECT_EQ(reasons(p->package), (std::vector<std::string>{
                                     "MCP server \"dup \" maps to duplicate internal name \"dup\"",
                                     "MCP server \"nocmd\" has no command",
                                     "MCP server \"nourl\" has no URL",
                                     "MCP server \"ws\" has unsupported transport \"websocket\"",
                                 }));
  const Inventory inv = p->package.Inventory();
  ASSERT_EQ(inv.MCPServers.size(), 5u);
  EXPECT_FALSE(inv.MCPServers[0].AutoStart);
}

TEST_F(ForeignTest, InventoryWalksSkillFoldersWithinBounds) {
  // "skills/a" also lies inside "skills", so the alpha skill is reached by two paths and must
  // still be listed once.
  file("quillmot-plugin.json", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"inv","skills":["skills","skills/a"],
      "commands":"cmds","contributes":{"prompts":"prompts","agents":["ag1","ag2"],
      "hooks":{"SessionStart":[{"contextFile":"ctx.md"}],"PreToolUse":[{"command":"a","shellCommand":true},
        {"command":"b","shellCommand":true,"match":"Bash"}]},
      "mcpServers":{"u":{"url":"https://x"},"s":{"command":"c","auto_start":false},"t":{"type":"sse","url":"u"}}}})");
  file("skills/a/SKILL.md", "---\nname: alpha\n---\n");
  // Lies beside a SKILL.md, so it belongs to that skill and is not listed as one of its own.
  file("skills/a/other.md", "loose");
  file("skills/my skill/SKILL.md", "---\ndescription: spaced\n---\n");
  file("skills/README.md", "readme");
  // The depth bounds differ by kind. A folder with SKILL.md counts down to four levels, so "t" is
  // found and "v" at five is not. Loose files count down to three, so the one in "z" is found and
  // the one in "w" is not.
  file("skills/q/r/s/t/SKILL.md", "deep enough");
  file("skills/x/y/z/w/v/SKILL.md", "too deep");
  file("skills/x/y/z/loose.md", "found");
  file("skills/x/y/z/w/loose2.md", "not found");
  file("skills/Scripts/s.md", "skipped");
  file("skills/.git/g.md", "skipped");
  file("skills/.hidden.md", "skipped");
  file("skills/r/runner.md", "---\nrunAs: Subagent\n---\n");
  fs::create_directories(root() / "elsewhere");
  WriteFile(root() / "elsewhere" / "SKILL.md", "linked");
  fs::create_directory_symlink(root() / "elsewhere", root() / "skills" / "link");
  file("cmds/deploy.md", "---\ndescription: Deploy\nargument-hint: <env>\n---\nDeploy $1\n");
  file("prompts/review.md", "Review.\n");
  file("ag1/same.md", "---\nname: twin\nmodel: m1\n---\n");
  file("ag2/same.md", "---\nname: twin\n---\n");
  auto p = parse();
  ASSERT_TRUE(p) << p.error().Message();
  const Inventory inv = p->package.Inventory();
  std::vector<std::string> names;
  for (const auto& s : inv.Skills) names.push_back(s.Name);
  // Sorted by byte value, which puts capitals first. The name "my skill" does not appear: a folder
  // name with a blank is not used as a skill name.
  EXPECT_EQ(names, (std::vector<std::string>{"README", "SKILL", "alpha", "loose", "runner", "t"}));
  // Index 4 is runner. Its "Subagent" with a capital is not recognised and falls back to inline,
  // although "context: Fork" is accepted in any case.
  EXPECT_EQ(inv.Skills[4].RunAs, "inline");
  ASSERT_EQ(inv.Commands.size(), 1u);
  EXPECT_EQ(inv.Commands[0].ArgHint, "<env>");
  // The file has no name of its own, so the invocation comes from the stem of deploy.md.
  EXPECT_EQ(inv.Commands[0].Invocation, "/deploy");
  ASSERT_EQ(inv.Prompts.size(), 1u);
  // Both files name their agent "twin". Neither replaces the other, and the one from ag1 comes
  // first, as in the manifest's list.
  ASSERT_EQ(inv.Agents.size(), 2u);
  EXPECT_EQ(inv.Agents[0].Model, "m1");
  ASSERT_EQ(inv.Hooks.size(), 3u);
  // Hooks are grouped by event in name order, so both PreToolUse hooks come before SessionStart,
  // although the manifest declares that first.
  EXPECT_EQ(inv.Hooks[0].Event, "PreToolUse");
  EXPECT_EQ(inv.Hooks[2].ContextFile, "ctx.md");
  ASSERT_EQ(inv.MCPServers.size(), 3u);
  // Servers are sorted by name: s, t, u. Where the type is missing, a command means stdio and a
  // URL means http.
  EXPECT_EQ(inv.MCPServers[0].Name, "s");
  EXPECT_FALSE(inv.MCPServers[0].AutoStart);
  EXPECT_EQ(inv.MCPServers[0].Transport, "stdio");
  EXPECT_EQ(inv.MCPServers[1].Transport, "sse");
  EXPECT_EQ(inv.MCPServers[2].Transport, "http");
  // A native server with no auto_start starts by default, the opposite of one imported from
  // .mcp.json.
  EXPECT_TRUE(inv.MCPServers[2].AutoStart);
  // The summary has to agree with the inventory above: six skills, two agents, three hooks, with
  // the two "twin" agents counted separately.
  const CapabilitySummary s = p->package.CapabilitySummary();
  EXPECT_EQ(s.Skills, 6);
  EXPECT_EQ(s.Agents, 2);
  EXPECT_EQ(s.Commands, 1);
  EXPECT_EQ(s.Hooks, 3);
  EXPECT_EQ(s.MCPServers, 3);
  EXPECT_EQ(s.Prompts, 1);
  EXPECT_EQ(s.Themes, 0);
  EXPECT_FALSE(s.Runtime);
  // The order is fixed and not that of the manifest. The prompts folder was found and counted, yet
  // prompts are not listed as a mapped capability.
  EXPECT_EQ(p->package.Compatibility.Mapped,
            (std::vector<std::string>{"skills", "commands", "agents", "hooks", "mcp"}));
  EXPECT_EQ(p->package.Compatibility.Status, "full");
}

}  // namespace
}  // namespace qm::pluginpkg
