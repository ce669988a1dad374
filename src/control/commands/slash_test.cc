// The slash catalog, name ownership, argument lists and composer completions,
// over real folders where references are listed.
#include <filesystem>

#include <gtest/gtest.h>

#include "control/commands/slash.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

// Sets only the name and the hidden flag; every other field keeps its default.
command::Command cmd(std::string name, bool hidden = false) {
  command::Command c;
  c.Name = std::move(name);
  c.Hidden = hidden;
  return c;
}

// The plugin goes into its own field and is not made part of Name.
skill::Skill sk(std::string name, std::string plugin = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Plugin = std::move(plugin);
  return s;
}

// Keeps the order of the items, so comparing the result checks order and count as well as
// membership.
std::vector<std::string> labels(const std::vector<SlashItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Label);
  return out;
}

TEST(SlashCatalog, RowsAndIndependentCopies) {
  auto a = SubmitSlashCommands();
  // Stops the test before the indexed reads below, since a[20] is the last of 21 rows. Adding a
  // command changes this number, the count in CommandNamesAndArguments and the row positions
  // checked in commands_test.cc.
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(a[0], (SlashItem{"/compact", "/compact ", "compact context", false, ""}));
  // The fields are label, insert text, hint, descend and kind. /model descends into an argument
  // list, while /reload-cmd below has no blank at the end of its insert text.
  EXPECT_EQ(a[8], (SlashItem{"/model", "/model ", "switch model", true, ""}));
  EXPECT_EQ(a[20], (SlashItem{"/reload-cmd", "/reload-cmd", "reload custom commands", false, ""}));
  // Changing a returned row must not reach later callers, so the next call still gives "/compact".
  a[0].Label = "changed";
  EXPECT_EQ(SubmitSlashCommands()[0].Label, "/compact");
}

TEST(SlashCatalog, OwnershipAndTheDocsName) {
  // With no commands or skills the builtin keeps its short name, and its qualified form is
  // accepted too.
  EXPECT_EQ(ResolvedBuiltinSlashName("/docs", {}, {}), "docs");
  EXPECT_TRUE(IsBuiltinDocsSlash("/docs", {}, {}));
  EXPECT_TRUE(IsBuiltinDocsSlash("/quillmot:docs", {}, {}));
  // 2 stands for a command and 1 for a skill, so a name that both define goes to the command.
  // Blanks around the input and the leading slash do not count. An empty name has no owner, 0,
  // even when a command with an empty name is in the list.
  EXPECT_EQ(ResolveSlashCommandOwner(" /x ", {cmd("x")}, {sk("x")}), 2);
  EXPECT_EQ(ResolveSlashCommandOwner("x", {}, {sk("x")}), 1);
  EXPECT_EQ(ResolveSlashCommandOwner("/", {cmd("")}, {}), 0);
  EXPECT_EQ(ResolveSlashCommandOwner("", {}, {}), 0);

  // A hidden command still claims its name, so the builtin moves on to quillmot:docs.
  std::vector<command::Command> hidden = {cmd("docs", true)};
  EXPECT_FALSE(IsBuiltinDocsSlash("/docs", hidden, {}));
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", hidden, {}), "quillmot:docs");
  EXPECT_TRUE(IsBuiltinDocsSlash("quillmot:docs", hidden, {}));

  // With the short and the qualified name both taken, the builtin moves to a third name. Once that
  // is taken as well, a number is appended, starting at 2.
  std::vector<command::Command> two = {cmd("docs"), cmd("quillmot:docs")};
  EXPECT_EQ(ResolvedBuiltinSlashName("docs", two, {}), "quillmot:builtin:docs");
  EXPECT_FALSE(IsBuiltinDocsSlash("quillmot:docs", two, {}));
  EXPECT_TRUE(IsBuiltinDocsSlash("/quillmot:builtin:docs", two, {}));
  two.push_back(cmd("quillmot:builtin:docs"));
  EXPECT_EQ(QualifiedBuiltinSlashName("docs", two, {sk("docs", "quillmot:builtin")}), "quillmot:builtin:docs:2");
}

ArgData argData() {
  ArgData d;
  d.ModelRefs = {"a/m1", "b/m2"};
  d.CurrentModel = "b/m2";
  d.ProviderNames = {"a", "b"};
  d.CurrentProvider = "b";
  d.ServerNames = {"gh", "fs"};
  // Repeats "fs" from ServerNames and holds a blank entry, so the merged list has both a duplicate
  // and an empty name to drop.
  d.ConfiguredMCP = {"fs", "db", " "};
  d.DisconnectedMCP = {"db"};
  d.MemoryRefs = {"m1", "style"};
  // The blank in this path is what calls for the quoted insert text checked below.
  d.MemoryArchives = {"archive/a b.md"};
  d.Skills = {sk("lint")};
  d.Skills[0].Scope = "project";
  d.DisabledSkills = {sk("old")};
  d.PluginNames = {"acme"};
  return d;
}

TEST(SlashArgs, ListsOffsetsAndFiltering) {
  auto d = argData();
  auto [models, start] = SlashArgItems("/model ", d);
  // The offset is where the argument being typed begins: "/model " is seven bytes long, so a
  // chosen item goes in at 7.
  EXPECT_EQ(start, 7u);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (SlashItem{"a/m1", "a/m1", "", false, ""}));
  // The current model keeps its place in the list and is marked by its hint alone.
  EXPECT_EQ(models[1].Hint, "current");
  EXPECT_EQ(SlashArgItems("/provider ", d).first[1].Hint, "current");

  // An empty want means that nothing is offered. The command word is case sensitive but the
  // argument is not: "/GOAL " gives nothing while "/goal ST" gives status. An argument typed in
  // full, as in "/goal status", has nothing left to complete, and flags of "/mcp add" are offered
  // once a dash prefix is typed.
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"/model", {}},
      {"/goal status", {}},
      {"/goal pause now", {}},
      {"/GOAL ", {}},
      {"/goal ST", {"status"}},
      {"/mcp add demo --h", {"--http", "--header"}},
      {"/mcp add demo x", {}},
      {"/mcp rm ", {"gh", "fs"}},
      {"/mcp connect ", {"db"}},
      {"/mcp show ", {"gh", "fs", "db"}},
      {"/mcp ", {"add", "connect", "show", "tools", "remove", "import"}},
      {"/memory restore ", {"m1", "style"}},
      {"/memory recover ", {"archive/a b.md"}},
      {"/skills enable ", {"old"}},
      {"/skill show ", {"lint"}},
      {"/skills show lint ", {}},
      {"/plugins show ", {"acme"}},
      {"/theme g", {"graphite", "glacier"}},
      {"/hooks ", {"list"}},
      {"/language z", {"zh"}},
      {"/unknown ", {}},
  };
  // Compares labels only; the hints and insert texts that differ from them are checked one by one
  // afterwards.
  for (const auto& c : cases) EXPECT_EQ(labels(SlashArgItems(c.input, d).first), c.want) << c.input;

  // The hint tells the sources apart: gh is a server from ServerNames, db one that is configured
  // but not connected.
  EXPECT_EQ(SlashArgItems("/mcp rm ", d).first[0].Hint, "connected");
  EXPECT_EQ(SlashArgItems("/mcp connect ", d).first[0].Hint, "configured");
  // The label stays the plain path, while the insert text is quoted so that the path reads as one
  // argument.
  EXPECT_EQ(SlashArgItems("/memory recover ", d).first[0].Insert, "\"archive/a b.md\"");
  EXPECT_EQ(SlashArgItems("/skill show ", d).first[0].Hint, "project");
  // Matches are not sorted by name: graphite comes before glacier.
  auto themes = SlashArgItems("/theme g", d).first;
  EXPECT_EQ(themes[0].Hint, "dark · warm clay accent");
  EXPECT_EQ(themes[1].Hint, "light · cool blue accent");
  // ServerNames come first, then the configured names not yet listed, which leaves only db to add.
  EXPECT_EQ(allMCPArgNames(d), (std::vector<std::string>{"gh", "fs", "db"}));
}

TEST(SlashArgs, EffortLevelsOfTheCurrentModel) {
  // Without a resolvable model the capability of no entry applies.
  ArgData d;
  // The loop also passes on an empty list; it demands only that whatever is offered has a label.
  auto none = SlashArgItems("/effort ", d).first;
  for (const auto& item : none) EXPECT_FALSE(item.Label.empty());
  // The level is the only argument, so a second word completes to nothing.
  EXPECT_TRUE(SlashArgItems("/effort high x", d).first.empty());
}

// The catalog rows carry an empty Kind, so it is filled in on this copy before the rows serve as
// completion names.
std::vector<SlashItem> catalogNames() {
  auto names = SubmitSlashCommands();
  for (auto& n : names) n.Kind = "builtin";
  return names;
}

TEST(SlashComplete, CommandNamesAndArguments) {
  CompletionData d;
  d.Names = catalogNames();
  // A cursor of -1 means the end of the input, hence "to" is 3. "from" is 0 because the slash is
  // replaced along with the word. /memory follows /model since "mo" fits it only with letters in
  // between.
  EXPECT_EQ(Complete("/mo", -1, d).JSON(),
            R"({"kind":"slash","from":0,"to":3,"query":"/mo","items":[{"label":"/model","insert":"/model ",)"
            R"("hint":"switch model","descend":true,"kind":"builtin"},{"label":"/memory","insert":"/memory ",)"
            R"("hint":"inspect instructions, memory, and recovery","descend":true,"kind":"builtin"}]})");
  // "mdl" is no prefix of any name; it matches the letters of "model" in order.
  EXPECT_EQ(labels(Complete("/mdl", 4, d).Items), (std::vector<std::string>{"/model"}));
  // A command typed in full has nothing left to offer, and the result is then the empty completion
  // with no kind.
  EXPECT_EQ(Complete("/new", 4, d).JSON(), R"({"kind":"","from":0,"to":0,"items":[]})");
  d.ModelRefs = {"a/m1"};
  auto args = Complete("/model ", 7, d);
  EXPECT_EQ(args.Kind, "slash-arg");
  // From equals To because the argument is still empty: a choice is inserted and replaces nothing.
  EXPECT_EQ(args.From, 7u);
  EXPECT_EQ(args.To, 7u);
  EXPECT_EQ(labels(args.Items), (std::vector<std::string>{"a/m1"}));
  auto partial = Complete("/model a/ trailing", 3, d);
  EXPECT_EQ(partial.Kind, "");  // the current word is the last one, which matches nothing
  // An empty query filters nothing out, so the whole catalog comes back.
  EXPECT_EQ(labels(FuzzySlashNames(d.Names, "")).size(), 21u);
}

// Lists real folders but fakes the search and records its calls, so the tests can tell listed rows
// from searched ones and see when no search is made.
class RefComplete : public testing::TempDirTest {
 protected:
  CompletionData data() {
    CompletionData d;
    d.WorkspaceRoot = dir().string();
    d.ServerNames = {"gh"};
    d.Resources = {{"gh", "repo://issues", "Issues", "", ""},
                   {"gh", "repo://pulls", "", "", ""},
                   {"fs", "file://x", "X", "", ""}};
    // Captures the fixture, so the returned data must not outlive it. Root, query and limit are
    // joined into one string, which lets a single comparison cover all three.
    d.Search = [this](std::string_view root, std::string_view query, int limit) {
      searches.emplace_back(std::string(root) + "|" + std::string(query) + "|" + std::to_string(limit));
      if (query.size() < 2) return std::vector<RefSearchResult>{};  // as the workspace search does
      // One result that repeats a listed folder and one that only the search can supply.
      return std::vector<RefSearchResult>{{"src", true}, {"lib/srcmap.txt", false}};
    };
    return d;
  }
  std::vector<std::string> searches;
};

TEST_F(RefComplete, FoldersFilesSearchAndResources) {
  testing::WriteFile(dir() / "src" / "main.go", "");
  testing::WriteFile(dir() / "src" / "my file.go", "");
  testing::WriteFile(dir() / "sr.txt", "");
  testing::WriteFile(dir() / ".hidden", "");
  auto d = data();
  auto c = Complete("see @sr", 7, d);
  EXPECT_EQ(c.Kind, "ref");
  // The token runs from the "@" at byte 4 to the cursor at 7; the query leaves the sign out.
  EXPECT_EQ(c.From, 4u);
  EXPECT_EQ(c.To, 7u);
  EXPECT_EQ(c.Query, "sr");
  ASSERT_GE(c.Items.size(), 3u);
  // By name alone sr.txt would sort first, since "." precedes "c"; src/ leads because it is a
  // folder. It can be descended into, so the next completion can list its contents.
  EXPECT_EQ(c.Items[0], (SlashItem{"src/", "@src/", "", true, "dir"}));
  EXPECT_EQ(c.Items[1], (SlashItem{"sr.txt", "@sr.txt", "", false, "file"}));
  // The search's "src" repeats the listing and is dropped; its file follows.
  EXPECT_EQ(c.Items[2], (SlashItem{"lib/srcmap.txt", "@lib/srcmap.txt", "", false, "file"}));
  EXPECT_EQ(c.Items.size(), 3u);
  EXPECT_EQ(searches, (std::vector<std::string>{dir().string() + "|sr|20"}));

  // A folder token lists only that folder; a blank is escaped.
  auto inside = Complete("@src/my", -1, d);
  ASSERT_EQ(inside.Items.size(), 1u);
  EXPECT_EQ(inside.Items[0].Insert, "@src/my\\ file.go");
  // Still the one search made for "@sr"; the folder token asked for none.
  EXPECT_EQ(searches.size(), 1u);
  // An escaped blank continues the token.
  auto escaped = Complete("@src/my\\ f", -1, d);
  // The query holds the blank without its backslash, which is how it matches "my file.go".
  EXPECT_EQ(escaped.Query, "my f");
  ASSERT_EQ(escaped.Items.size(), 1u);

  // A lone "@": the visible root entries and every resource.
  auto lone = Complete("@", 1, d);
  EXPECT_EQ(labels(lone.Items),
            (std::vector<std::string>{"src/", "sr.txt", "@gh:repo://issues", "@gh:repo://pulls", "@fs:file://x"}));
  // A server's name and ":" lists only its resources.
  auto res = Complete("@gh:repo://p", -1, d);
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(res.Items[0], (SlashItem{"@gh:repo://pulls", "@gh:repo://pulls", "gh", false, "resource"}));
  // Hidden entries only for a "." prefix; an "@" inside a word completes nothing.
  EXPECT_EQ(labels(Complete("@.h", -1, d).Items)[0], ".hidden");
  EXPECT_EQ(Complete("mail@sr", -1, d).Kind, "");
}

TEST_F(RefComplete, ScopedFoldersStayInsideTheRoot) {
  testing::WriteFile(dir() / "ws" / "a.txt", "");
  testing::WriteFile(dir() / "outside.txt", "");
  // With the last argument true, a folder outside the root gives nothing, whether reached by ".."
  // or by an absolute path. With false the same "../" is listed.
  EXPECT_TRUE(RefDirItems((dir() / "ws").string(), "../", true).empty());
  EXPECT_TRUE(RefDirItems((dir() / "ws").string(), dir().string() + "/", true).empty());
  EXPECT_FALSE(RefDirItems((dir() / "ws").string(), "../", false).empty());
  EXPECT_EQ(labels(RefDirItems((dir() / "ws").string(), "", true)), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(RefDirItems("", "x/", true).empty());
  // The split falls after the last slash, which stays with the folder part. Without a slash the
  // folder is empty and the whole token is the name.
  EXPECT_EQ(SplitPathToken("a/b/c"), std::make_pair(std::string("a/b/"), std::string("c")));
  EXPECT_EQ(SplitPathToken("abc"), std::make_pair(std::string(""), std::string("abc")));
}

}  // namespace
}  // namespace qm::control
