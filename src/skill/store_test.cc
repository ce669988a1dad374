/*
 * Builds small skill trees on disk, opens a store over them and checks what it lists, reads,
 * stamps and warns about. The fixtures keep the workspace under a temporary directory, and the
 * options turn the built-in skills off and catch warnings in a string stream, so expected lists
 * can be exact. Files and options have to be in place before the lookup that should see them,
 * while a store may be older than a later edit. The index and text tests skip the disk and pass
 * hand-made values straight to the formatting and parsing functions.
 */
#include "skill/store.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "skill/fixtures_test.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testfix::namesOf;
using testfix::skillFile;



// Gives a test an empty workspace beside the home folders of the base fixture. The warning stream
// is a member, so it outlives the stores, which are locals of the test bodies and are handed a
// pointer to it.
class StoreTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
  }
  Options opts() {
    Options o;
    o.ProjectRoot = ws_.string();
    o.Stderr = &warnings_;
    o.DisableBuiltins = true;  // the built-ins have tests of their own
    return o;
  }
  fs::path ws_;
  std::ostringstream warnings_;
};

TEST_F(StoreTest, PrecedenceScopesMarkersAndDisabledNames) {
  // Project skills hide global ones of the same name; a flat file under
  // .claude needs a skill marker, the same file elsewhere does not.
  WriteFile(ws_ / ".quillmot" / "skills" / "review" / "SKILL.md", skillFile("project review"));
  WriteFile(ws_ / ".claude" / "skills" / "notes.md", "Just notes.\n");
  // The description key is present but empty. That is enough to mark the file as a skill, yet it
  // still counts as having no description, so marked is listed and also warned about.
  WriteFile(ws_ / ".claude" / "skills" / "marked.md", "---\ndescription:\n---\nbody\n");
  WriteFile(ws_ / ".agents" / "skills" / "plain.md", "Plain text skill.\n");
  WriteFile(quillmotHome() / "skills" / "review.md", skillFile("global review"));
  WriteFile(quillmotHome() / "skills" / "lint" / "SKILL.md", skillFile("global lint", "runAs: subagent\n"));
  WriteFile(home() / ".agents" / "skills" / "tidy.md", skillFile("tidy"));

  auto store = New(opts());
  auto list = store->List();
  EXPECT_EQ(namesOf(list), (std::vector<std::string>{"lint", "marked", "plain", "review", "tidy"}));
  auto review = store->Read("review");
  ASSERT_TRUE(review);
  EXPECT_EQ(review->Description, "project review");
  EXPECT_EQ(review->Scope, "project");
  EXPECT_EQ(store->Read("lint")->RunAs, "subagent");
  EXPECT_EQ(store->Read("plain")->Body, "Plain text skill.");
  // Two files without a description, two warning lines.
  EXPECT_NE(warnings_.str().find("\"plain\""), std::string::npos);
  EXPECT_NE(warnings_.str().find("\"marked\""), std::string::npos);

  // The product home's skills folder is a root once, not again as a convention folder.
  int productRoots = 0;
  for (const auto& r : store->Roots())
    if (fs::path(r.Dir) == quillmotHome() / "skills") ++productRoots;
  EXPECT_EQ(productRoots, 1);

  Options o = opts();
  // Disabling ignores case, so Review takes out review. The second entry contains blanks and
  // matches no skill here; it must not upset the first.
  o.DisabledSkills = {"Review", "not a name"};
  auto disabled = New(o);
  EXPECT_FALSE(disabled->Read("review"));  // the global one does not take its place
  EXPECT_EQ(namesOf(disabled->List()), (std::vector<std::string>{"lint", "marked", "plain", "tidy"}));
}

TEST_F(StoreTest, RootsHonourProductHomeCustomPathsAndExclusions) {
  platform::ScopedEnv env({{"QUILLMOT_HOME", (dir() / "product").string()}});
  // Storage directories may already have been worked out for the earlier home, so they are dropped
  // before the store asks for them under the new QUILLMOT_HOME.
  config::InvalidateStorageDirs();
  WriteFile(home() / ".claude" / "skills" / "hidden.md", skillFile("not a root while QUILLMOT_HOME is set"));
  WriteFile(dir() / "product" / "skills" / "shown.md", skillFile("product home"));
  WriteFile(home() / "mine" / "custom.md", skillFile("from ~/"));
  WriteFile(ws_ / "rel" / "relative.md", skillFile("relative to the workspace"));
  WriteFile(ws_ / ".agents" / "skills" / "excluded.md", skillFile("excluded root"));
  Options o = opts();
  // Four entries give two roots: ~/mine is resolved against the home folder, rel against the
  // workspace, the blank one is dropped and the second rel is a duplicate.
  o.CustomPaths = {"~/mine", "rel", " ", "rel"};
  o.ExcludedPaths = {(ws_ / ".agents" / "skills").string()};
  auto store = New(o);
  EXPECT_EQ(namesOf(store->List()), (std::vector<std::string>{"custom", "relative", "shown"}));
  int customRoots = 0;
  for (const auto& r : store->Roots()) {
    if (r.Scope == "custom") ++customRoots;
    if (fs::path(r.Dir) == ws_ / ".quillmot" / "skills") {
      EXPECT_EQ(r.Status, "missing");
    }
  }
  EXPECT_EQ(customRoots, 2);
  config::InvalidateStorageDirs();
}

TEST_F(StoreTest, DepthDescriptionsAndLinkLoops) {
  const fs::path root = ws_ / ".quillmot" / "skills";
  WriteFile(root / "group" / "tool" / "SKILL.md", skillFile("found at depth 2"));
  WriteFile(root / "group" / "bare" / "SKILL.md", "no description deeper down\n");
  WriteFile(root / "a" / "b" / "c" / "deep.md", skillFile("depth 4"));
  WriteFile(root / "node_modules" / "dep.md", skillFile("never scanned"));
  // The link leads back to the root it lies in, so a scan that followed it without keeping track
  // would find the same skills again and again.
  fs::create_directory_symlink(root, root / "loop");

  struct Case {
    int64_t depth;
    std::vector<std::string> want;
  };
  // Depths are clamped before the scan: 0 stands for the default of 3 and finds tool, -2 becomes 1
  // and finds nothing, 9 becomes 5 and reaches deep as well.
  for (const Case& c : {Case{0, {"tool"}}, Case{-2, {}}, Case{9, {"deep", "tool"}}}) {
    Options o = opts();
    o.MaxDepth = c.depth;
    EXPECT_EQ(namesOf(New(o)->List()), c.want) << "max_depth " << c.depth;
  }
  EXPECT_EQ(ClampMaxDepth(0), 3);
  EXPECT_EQ(ClampMaxDepth(-2), 1);
  EXPECT_EQ(ClampMaxDepth(9), 5);
}

TEST_F(StoreTest, FrontMatterFields) {
  // One file covers many rules at once. Subagent with a capital is not accepted, so RunAs falls
  // back to inline; the empty allowed-tools gives way to tools; Economy and economy become one
  // lower-case profile, while fast is kept aside as invalid; the blank entry in requires is
  // dropped; MANUAL and HIGH are lowered.
  WriteFile(ws_ / ".quillmot" / "skills" / "x.md",
            "---\nname: renamed\ndescription: d\nrunAs: Subagent\nallowed-tools:\ntools: bash\nread-only: yes\n"
            "profiles: Economy, fast, economy\nrequires: mcp-server:git, , skill:lint\ninvocation: MANUAL\n"
            "metadata:\n  cost: HIGH\n---\n\n body \n");
  // Unlike runAs, the context value is matched without regard to case, so FORK makes a sub-agent.
  // The bracketed list form works too, and quotes around an item are removed.
  WriteFile(ws_ / ".quillmot" / "skills" / "f.md",
            "---\ncontext: FORK\ndescription: d\nallowed-tools: [read_file, \"grep\"]\n---\n");
  WriteFile(ws_ / ".quillmot" / "skills" / "u.md", "---\ndescription: unclosed\nbody after\n");
  auto store = New(opts());
  auto x = store->Read("renamed");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->RunAs, "inline");
  EXPECT_EQ(x->AllowedTools, (std::vector<std::string>{"bash"}));
  EXPECT_TRUE(x->ReadOnly);
  EXPECT_EQ(x->Profiles, (std::vector<std::string>{"economy"}));
  EXPECT_EQ(x->InvalidProfiles, (std::vector<std::string>{"fast"}));
  EXPECT_EQ(x->Requires, (std::vector<std::string>{"mcp-server:git", "skill:lint"}));
  EXPECT_EQ(x->Invocation, "manual");
  EXPECT_EQ(x->Cost, "high");
  EXPECT_EQ(x->Body, "body");
  auto f = store->Read("f");
  EXPECT_EQ(f->RunAs, "subagent");
  EXPECT_EQ(f->AllowedTools, (std::vector<std::string>{"read_file", "grep"}));
  // Never closed: no front matter, the whole file is the body.
  EXPECT_EQ(store->Read("u")->Body, "---\ndescription: unclosed\nbody after");
}

TEST_F(StoreTest, PluginFoldersGiveOneCopyPerOwner) {
  const fs::path shared = dir() / "plugins" / "skills";
  const fs::path agents = dir() / "plugins" / "agents";
  WriteFile(shared / "x.md", skillFile("shared"));
  // Tool names are translated before duplicates are dropped: Read and read both give read_file, so
  // three entries leave two. The model named here is not carried over, and Model ends up empty.
  WriteFile(agents / "helper.md", skillFile("agent", "tools: Read, WebFetch, read\nmodel: sonnet\n"));
  Options o = opts();
  o.CustomPaths = {shared.string(), agents.string()};
  // Two real owners turn the single x.md into two skills, a:x and b:x; the blank owner adds none.
  o.PluginPaths = {{shared.string(), {"b", "a", " "}}, {agents.string(), {"p"}}};
  o.PluginAgentPaths = {{agents.string(), {"p"}}};
  auto store = New(o);
  std::vector<std::string> slash;
  for (const auto& s : store->SlashList()) slash.push_back(s.SlashName());
  EXPECT_EQ(slash, (std::vector<std::string>{"a:x", "b:x", "p:agent:helper"}));
  EXPECT_FALSE(store->ReadSlash("/x"));
  EXPECT_EQ(store->ReadSlash("/a:x")->Plugin, "a");
  auto helper = store->ReadSlash("p:agent:helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->RunAs, "subagent");
  EXPECT_EQ(helper->Invocation, "manual");
  EXPECT_EQ(helper->AllowedTools, (std::vector<std::string>{"read_file", "web_fetch"}));
  EXPECT_EQ(helper->Model, "");
}

// The stamp a kept slash list is checked against: any change a listing could
// see moves it, even when every folder's time is set back; a change too
// recent for its time to tell the next one leaves it empty.
TEST_F(StoreTest, TheSlashStampMovesWithEachInputAndIsEmptyAfterARecentChange) {
  const fs::path skills = ws_ / ".quillmot" / "skills";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  int step = 0;
  // Sets the workspace and what lies below it back to the same old time, which hides the folder
  // times a change would normally move. Then it gives the one named path a later time, one second
  // further on per use. An empty path leaves nothing moved.
  auto settle = [&](const fs::path& moved) {
    fs::last_write_time(ws_, old);
    for (const auto& e : fs::recursive_directory_iterator(ws_)) fs::last_write_time(e.path(), old);
    if (!moved.empty()) fs::last_write_time(moved, old + std::chrono::seconds(++step));
  };
  WriteFile(skills / "fmt" / "SKILL.md", skillFile("formats aaaa"));
  WriteFile(ws_ / "a" / "SKILL.md", skillFile("from a"));
  WriteFile(ws_ / "b" / "SKILL.md", skillFile("from b"));
  fs::create_directory_symlink(ws_ / "a", skills / "linked");
  settle({});
  auto store = New(opts());
  std::string last = store->SlashStamp();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(store->SlashStamp(), last);

  struct Change {
    const char* what;
    std::function<fs::path()> make;  // the path whose time moves, if any
  };
  const Change changes[] = {
      {"an edit in place of the same size",
       [&] {
         // The new text has as many bytes as the old, so the size gives nothing away; the returned
         // path lets settle move the file's time instead.
         WriteFile(skills / "fmt" / "SKILL.md", skillFile("formats bbbb"));
         return skills / "fmt" / "SKILL.md";
       }},
      {"a flat file added", [&] { WriteFile(skills / "flat.md", skillFile("flat")); return fs::path(); }},
      {"a skill two folders down",
       [&] {
         WriteFile(skills / "group" / "deep" / "SKILL.md", skillFile("deep"));
         return fs::path();
       }},
      {"a link pointed elsewhere",
       [&] {
         fs::remove(skills / "linked");
         fs::create_directory_symlink(ws_ / "b", skills / "linked");
         return fs::path();
       }},
      {"a root that appears", [&] { WriteFile(ws_ / ".agents" / "skills" / "x.md", "x\n"); return fs::path(); }},
      {"a skill folder removed",
       [&] {
         // Needs the group folder made by an earlier entry, so the order of the table matters.
         fs::remove_all(skills / "group");
         return fs::path();
       }},
  };
  // The changes pile up in one tree, and each stamp is compared with the one before it. A second
  // call on an unchanged tree must repeat the first, or a kept list would be thrown away for
  // nothing.
  for (const Change& c : changes) {
    settle(c.make());
    const std::string now = store->SlashStamp();
    EXPECT_FALSE(now.empty()) << c.what;
    EXPECT_NE(now, last) << c.what;
    EXPECT_EQ(store->SlashStamp(), now) << c.what;
    last = now;
  }
  WriteFile(skills / "fmt" / "SKILL.md", skillFile("formats cccc"));
  EXPECT_EQ(store->SlashStamp(), "") << "just written";
}

TEST(SkillIndex, LinesClippingAndLimits) {
  Skill sub;
  // A name of 64, 13 code points for the tag with its leading blank, and 53 of description make
  // 130 and still fit. With 54 the description is cut to 52 plus the ellipsis, which again makes
  // 53.
  sub.Name = std::string(64, 'n');
  sub.RunAs = "subagent";
  sub.Description = std::string(53, 'd');
  EXPECT_EQ(indexLine(sub), "- " + sub.Name + " [🧬 subagent] — " + std::string(53, 'd'));
  sub.Description = std::string(54, 'd');
  EXPECT_EQ(indexLine(sub), "- " + sub.Name + " [🧬 subagent] — " + std::string(52, 'd') + "…");
  Skill bare;
  bare.Name = "bare";
  bare.Description = " two\nlines ";
  EXPECT_EQ(indexLine(bare), "- bare — two lines");
  bare.Description = "";
  EXPECT_NE(indexLine(bare).find("frontmatter is missing a \"description:\" line"), std::string::npos);

  // A manual skill is left out of the index. When that leaves no lines the block is empty, header
  // included, so no heading stands over an empty list.
  Skill manual = bare;
  manual.Invocation = "manual";
  EXPECT_EQ(indexBlockWithHeader("H", {manual}), "");
  EXPECT_EQ(indexBlockWithHeader("H", {}), "");
  bare.Description = "x";
  EXPECT_EQ(indexBlockWithHeader("H", {manual, bare}), "H\n\n```\n- bare — x\n```");

  // 4001 code points of list: 4000 kept and a note of 1 dropped.
  std::vector<Skill> many;
  size_t total = 0;
  // Entries s0 to s9 take 8 code points, s10 to s99 take 9 and later ones 10, with a newline
  // between neighbours. The loop stops at the first total past 4000, here 4003 after 374 skills,
  // so the note below reports 3.
  while (total < 4001) {
    Skill s;
    s.Name = "s" + std::to_string(many.size());
    s.Description = "d";
    const size_t line = indexLine(s).size() - 2;  // the em dash is 3 bytes, 1 code point
    total += (many.empty() ? 0 : 1) + line;
    many.push_back(s);
  }
  const std::string block = indexBlockWithHeader("H", many);
  const std::string note = "… (truncated " + std::to_string(total - 4000) + " chars)\n```";
  EXPECT_TRUE(block.ends_with(note)) << block.substr(block.size() - 60);
}

}  // namespace
}  // namespace qm::skill

namespace qm::skill {
namespace {

TEST(SkillText, FilesWithoutHeadersLargeFilesAndRunModes) {
  struct Case {
    std::string_view text;
    bool marker;
    bool isSkill;
    std::string_view name, runAs, body;
    bool warns;
  };
  // The names .dot and _x do not start with a letter or digit, so the default name takes their
  // place without a warning. An agent key, and runas in lower case, both make a sub-agent. The
  // line that cannot be parsed costs a warning, but the header still counts as a marker and ends
  // at its closing line.
  for (const Case& c : {
           Case{"just text\n", false, true, "dflt", "inline", "just text", true},
           Case{"just text\n", true, false, "", "", "", false},
           Case{"---\ndescription:\n---\nb\n", true, true, "dflt", "inline", "b", true},
           Case{"---\nagent: anything\ndescription: d\n---\n", false, true, "dflt", "subagent", "", false},
           Case{"---\nrunas: subagent\ndescription: d\n---\n", false, true, "dflt", "subagent", "", false},
           Case{"---\nname: .dot\ndescription: d\n---\n", false, true, "dflt", "inline", "", false},
           Case{"---\nname: _x\ndescription: d\n---\n", false, true, "dflt", "inline", "", false},
           Case{"---\n: [unparsable\ndescription: x\n---\nb", true, true, "dflt", "inline", "b", true},
       }) {
    std::ostringstream warn;
    auto s = ParseSkillText(c.text, "/p/dflt.md", "dflt", "project", c.marker, warn);
    ASSERT_EQ(s.has_value(), c.isSkill) << c.text;
    EXPECT_EQ(!warn.str().empty(), c.warns) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->Name, c.name) << c.text;
    EXPECT_EQ(s->RunAs, c.runAs) << c.text;
    EXPECT_EQ(s->Body, c.body) << c.text;
  }
  EXPECT_FALSE(IsValidName(std::string(65, 'a')));
  EXPECT_TRUE(IsValidName(std::string(64, 'a')));
}

class LargeSkillTest : public config::testenv::ConfigEnvTest {};

TEST_F(LargeSkillTest, FilesOverOneMebibyteAreSkippedWithAWarning) {
  const fs::path root = dir() / "ws" / ".quillmot" / "skills";
  // The body alone is as long as the limit, so the 25 bytes of front matter push the file over it.
  qm::testing::WriteFile(root / "big.md", "---\ndescription: big\n---\n" + std::string(kMaxSkillFileBytes, 'x'));
  qm::testing::WriteFile(root / "small.md", "---\ndescription: small\n---\n");
  std::ostringstream warn;
  Options o;
  o.ProjectRoot = (dir() / "ws").string();
  o.Stderr = &warn;
  o.DisableBuiltins = true;
  auto store = New(o);
  auto list = store->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "small");
  EXPECT_NE(warn.str().find("big.md"), std::string::npos);
  EXPECT_NE(warn.str().find("1 MiB"), std::string::npos);
}

}  // namespace
}  // namespace qm::skill

namespace qm::skill {
namespace {

class ListingTest : public config::testenv::ConfigEnvTest {};

// Every listing sees the files as they are now: an edit, even one that keeps
// the size, and a deletion; a file without a description warns every time.
TEST_F(ListingTest, EditsAreSeenByTheNextListing) {
  const fs::path file = dir() / "ws" / ".quillmot" / "skills" / "a.md";
  const fs::path bare = dir() / "ws" / ".quillmot" / "skills" / "bare.md";
  auto old = [](const fs::path& p, int hours) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  qm::testing::WriteFile(file, "---\ndescription: one\n---\n");
  qm::testing::WriteFile(bare, "no header\n");
  old(file, 5);
  old(bare, 5);
  std::ostringstream warn;
  Options o;
  o.ProjectRoot = (dir() / "ws").string();
  o.Stderr = &warn;
  o.DisableBuiltins = true;
  auto store = New(o);
  EXPECT_EQ(store->Read("a")->Description, "one");
  EXPECT_EQ(store->Read("a")->Description, "one");
  qm::testing::WriteFile(file, "---\ndescription: two\n---\n");  // same size, just written
  EXPECT_EQ(store->Read("a")->Description, "two");
  qm::testing::WriteFile(file, "---\ndescription: 333\n---\n");
  old(file, 3);  // same size, an older time than any seen before
  EXPECT_EQ(store->Read("a")->Description, "333");
  // Four Read calls have run by now, and each of them lists the folder afresh and warns about
  // bare.md. The call after the deletion must stay below this count.
  size_t lines = 0;
  for (char c : warn.str()) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << warn.str();  // one per listing of bare.md
  fs::remove(file);
  EXPECT_FALSE(store->Read("a"));
}

}  // namespace
}  // namespace qm::skill
