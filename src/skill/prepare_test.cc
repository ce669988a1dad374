/*
 * Covers the widening of allowed tools, the glob matcher, the binding of plugin skills and the
 * folding of references and scripts into the body. The first tests use made-up bindings in memory;
 * the file tests lay out skill folders in a temporary directory, some with links that stay inside
 * or lead out. Two tests go through a store to show that it applies the same steps on Prepare,
 * Render and Read.
 */
#include "skill/prepare.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skill/store.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Derives the names from server and raw: "gh" and "search" give callable "mcp__gh__search" and id
// "mcp-tool:gh/search". Expected values in the tests follow from this, so a change here breaks
// them.
tool::MCPBinding binding(std::string server, std::string raw, std::string pkg = "pkg") {
  tool::MCPBinding b;
  b.Package = std::move(pkg);
  b.Server = server;
  b.RawName = raw;
  b.VisibleName = raw;
  b.CallableName = "mcp__" + server + "__" + raw;
  b.CapabilityID = "mcp-tool:" + server + "/" + raw;
  return b;
}

using list = std::vector<std::string>;

TEST(BindAllowedToolsTest, EntriesTakeTheRuntimesNames) {
  // Listed as search, issues, while the "mcp__gh__*" case expects issues first: matches come out
  // sorted by callable name.
  const std::vector<tool::MCPBinding> one = {binding("gh", "search"), binding("gh", "issues")};
  struct Case {
    list in, want;
  } cases[] = {
      {{"search"}, {"mcp__gh__search", "mcp-tool:gh/search"}},
      {{"mcp__gh__*"}, {"mcp__gh__*", "mcp-tool:gh/issues", "mcp-tool:gh/search"}},
      {{"*"}, {"*"}},
      {{"read_file"}, {"read_file"}},
      {{"gh/search", "search", "read_file"}, {"mcp__gh__search", "mcp-tool:gh/search", "read_file"}},
      {{"mcp__plugin_pkg_gh__issues"}, {"mcp__gh__issues", "mcp-tool:gh/issues"}},
      {{"se?rch"}, {"se?rch", "mcp__gh__search", "mcp-tool:gh/search"}},
      {{"[bad"}, {"[bad"}},
      {{}, {}},
  };
  // "gh/search" and "search" name the same binding, so its two names appear once. "[bad" is
  // malformed and matches nothing, but is passed on as written.
  for (const Case& c : cases) EXPECT_EQ(bindAllowedTools(c.in, one), c.want) << ::testing::PrintToString(c.in);
  // Two servers with the same visible name: the short name stays as written.
  EXPECT_EQ(bindAllowedTools({"search"}, {binding("a", "search"), binding("b", "search")}), list{"search"});
}

TEST(ShellMatchTest, Forms) {
  EXPECT_TRUE(shellMatch("mcp__*", "mcp__a__b"));
  EXPECT_FALSE(shellMatch("*", "a/b"));
  EXPECT_TRUE(shellMatch("[a-c]x", "bx"));
  EXPECT_FALSE(shellMatch("[^a-c]x", "bx"));
  EXPECT_TRUE(shellMatch("\\*", "*"));
  // Pattern and name are the same text, yet the unclosed class makes the pattern match nothing.
  EXPECT_FALSE(shellMatch("a[", "a["));
  EXPECT_TRUE(shellMatch("use_*", "use_capability"));
}

TEST(PrepareTest, APluginSkillIsBoundOnce) {
  Skill s;
  s.Name = "lint";
  s.Plugin = "pkg";
  s.AllowedTools = {"search"};
  s.Body = "Lint it.\n\n";
  tool::MCPBinding unnamed = binding("gh", "other");
  unnamed.CallableName.clear();
  // Of the three bindings one survives: the repeat of search is dropped for its callable name, and
  // the unnamed one because it has none. The body therefore lists a single tool.
  Skill once = prepareWithBindings(s, {binding("gh", "search"), binding("gh", "search"), unnamed});
  EXPECT_TRUE(once.runtimeBindingsPrepared);
  EXPECT_EQ(once.AllowedTools, (list{"mcp__gh__search", "mcp-tool:gh/search"}));
  EXPECT_EQ(once.Body,
            "Lint it.\n\n## Runtime MCP tool bindings\n\nThese host-generated bindings are authoritative for this "
            "invocation. Use the exact direct name below; if only `use_capability` is available, use the stable "
            "capability ID. Short or Claude-style MCP names in this skill refer to these bindings.\n\n- `gh/search` → "
            "`mcp__gh__search` (capability `mcp-tool:gh/search`)");
  Skill twice = prepareWithBindings(once, {binding("gh", "search")});
  EXPECT_EQ(twice.Body, once.Body);
  // Not a plugin skill, or no bindings: unchanged and not marked.
  Skill plain = s;
  plain.Plugin = " ";
  EXPECT_EQ(prepareWithBindings(plain, {binding("gh", "search")}).Body, s.Body);
  EXPECT_FALSE(prepareWithBindings(s, {}).runtimeBindingsPrepared);
}

// Answers the same for every skill, so the store test depends only on whether a source is
// configured.
class fixedBindings final : public ToolBindings {
 public:
  std::vector<tool::MCPBinding> For(const Skill&) const override { return {binding("gh", "search")}; }
};

TEST(PrepareTest, TheStoreBindsThroughItsConfiguredBindings) {
  qm::testing::TempDir dir;
  Options o;
  o.HomeDir = dir.Path().string();
  o.DisableBuiltins = true;
  auto store = New(o);
  Skill s;
  s.Name = "x";
  s.Plugin = "pkg";
  EXPECT_FALSE(store->Prepare(s).runtimeBindingsPrepared);
  store->ConfigureToolBindings(std::make_shared<fixedBindings>());
  Skill p = store->Prepare(s);
  EXPECT_TRUE(p.runtimeBindingsPrepared);
  EXPECT_EQ(store->Prepare(p).Body, p.Body);
  // Render gets the unprepared s, so the section shows that Render applies the bindings itself.
  EXPECT_THAT(store->Render("", s), HasSubstr("## Runtime MCP tool bindings"));
}

TEST(ReferencesTest, SectionsComeFromInsideTheSkillFolderOnly) {
  qm::testing::TempDir dir;
  const fs::path skill = dir.Path() / "s";
  WriteFile(skill / "SKILL.md", "x");
  WriteFile(skill / "references" / "b.md", "  Bee.  \n");
  WriteFile(skill / "references" / "a.MD", "Ay.");
  WriteFile(skill / "references" / "empty.md", " \n");
  WriteFile(skill / "references" / "notes.txt", "no");
  WriteFile(skill / "references" / "deep" / "c.md", "no");
  WriteFile(skill / "references" / "big.md", std::string(kMaxReferenceBytes + 1, 'x'));
  WriteFile(dir.Path() / "secret.md", "outside secret");
  // The link has a name that would be accepted, so only its target outside the folder keeps it
  // out.
  ASSERT_EQ(::symlink((dir.Path() / "secret.md").c_str(), (skill / "references" / "c.md").c_str()), 0);
  WriteFile(skill / "references" / "inside-target.txt", "Inside.");
  // A link that stays inside is read. The extension is judged by the link's name, so the text
  // appears under d although its target is a .txt file.
  ASSERT_EQ(::symlink("inside-target.txt", (skill / "references" / "d.md").c_str()), 0);
  const std::string path = (skill / "SKILL.md").string();
  EXPECT_EQ(loadBodyWithReferences(path, "Body"),
            "Body\n\n## Reference: a\n\nAy.\n\n## Reference: b\n\nBee.\n\n## Reference: d\n\nInside.");
  EXPECT_EQ(loadBodyWithReferences((dir.Path() / "flat.md").string(), "Body"), "Body");

  // A references folder that is a link out of the skill is not read.
  const fs::path other = dir.Path() / "t";
  WriteFile(other / "SKILL.md", "x");
  WriteFile(dir.Path() / "elsewhere" / "leak.md", "outside secret");
  ASSERT_EQ(::symlink((dir.Path() / "elsewhere").c_str(), (other / "references").c_str()), 0);
  EXPECT_EQ(loadBodyWithReferences((other / "SKILL.md").string(), "Body"), "Body");
}

TEST(ReferencesTest, ScriptsAreListedNotRead) {
  qm::testing::TempDir dir;
  const fs::path skill = dir.Path() / "s";
  WriteFile(skill / "SKILL.md", "x");
  for (const char* n : {"run", "deploy.sh", ".hidden.sh", "notes.txt", "tool.PY"}) WriteFile(skill / "scripts" / n, "");
  fs::create_directories(skill / "scripts" / "lib");
  const std::string body = loadBodyWithScripts((skill / "SKILL.md").string(), "Body");
  // The order is by bytes of the name. notes.txt fails the extension check, .hidden.sh starts with
  // a dot and lib is a folder, so three of the six entries remain.
  EXPECT_EQ(body, "Body\n\n## Scripts\n\nRun a listed script with bash using the exact path shown below; quote the "
                  "path if it contains spaces.\n\n- `" +
                      (skill / "scripts" / "deploy.sh").string() + "`\n- `" + (skill / "scripts" / "run").string() +
                      "`\n- `" + (skill / "scripts" / "tool.PY").string() + "`\n");
}

TEST(ReferencesTest, TheStoreFoldsThemIntoTheBody) {
  qm::testing::TempDir dir;
  const fs::path ws = dir.Path() / "ws";
  WriteFile(ws / ".quillmot" / "skills" / "doc" / "SKILL.md", "---\ndescription: Docs\n---\nRead the refs.\n");
  WriteFile(ws / ".quillmot" / "skills" / "doc" / "references" / "api.md", "The API.");
  Options o;
  o.HomeDir = dir.Path().string();
  o.ProjectRoot = ws.string();
  o.DisableBuiltins = true;
  auto s = New(o)->Read("doc");
  ASSERT_TRUE(s);
  // The newline after "Read the refs." is gone before the section is joined, so only one blank
  // line separates them.
  EXPECT_EQ(s->Body, "Read the refs.\n\n## Reference: api\n\nThe API.");
  // Scanned afresh: a new reference is seen at the next lookup.
  WriteFile(ws / ".quillmot" / "skills" / "doc" / "references" / "more.md", "More.");
  // more sorts after api, so its section must be last.
  EXPECT_THAT(New(o)->Read("doc")->Body, EndsWith("## Reference: more\n\nMore."));
}

}  // namespace
}  // namespace qm::skill
