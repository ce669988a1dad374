/*
 * Runs configuration saves against real files in a temporary folder and checks the bytes they
 * leave behind. Most tests write a starting text, get a Config from it or from the defaults,
 * change a field or two, call a save function and read the file back. Where the Config comes from
 * matters: one loaded from the file repeats what the file says, so only the edit differs, while
 * one built from Default() also differs in the keys the file sets, and those lines can leave.
 * Project saves are mostly compared as whole texts; user file saves are searched for the pieces
 * that must survive, then decoded or saved a second time.
 */
#include "config/render/write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/render.h"
#include "config/render/toml_tree_test.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;
using testing::ReadFile;

// Gives each test its own project folder and the path of the quillmot.toml in it. The tests share
// the EditAndSave round trip, which starts by writing the file anew, so one test can call it
// several times without an earlier result leaking in.
class ProjectSaveTest : public ConfigEnvTest {
 protected:
  // Makes the folder but not the file, so a test that writes nothing first starts with a missing
  // project file.
  ProjectSaveTest() : ws_(dir() / "ws"), file_(ws_ / "quillmot.toml") { fs::create_directories(ws_); }

  // Writes text, loads it for editing, applies edit and saves; the new text.
  std::string EditAndSave(const std::string& text, const std::function<void(Config&)>& edit) {
    testing::WriteFile(file_, text);
    auto cfg = loadForEditStrict(file_.string(), false);
    // The message is streamed only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(cfg) << cfg.error().Message();
    // ASSERT_TRUE cannot stand here because it returns void from a function that returns a string;
    // the failure is recorded above and the empty text ends the round trip before cfg is
    // dereferenced.
    if (!cfg) return "";
    edit(*cfg);
    auto saved = SaveTo(*cfg, file_.string());
    EXPECT_TRUE(saved) << saved.error().Message();
    return ReadFile(file_);
  }

  // Must stay declared before file_, which is built from it: members are initialized in
  // declaration order.
  fs::path ws_;
  fs::path file_;
};

TEST_F(ProjectSaveTest, EditedKeyAloneChangesInsideATable) {
  const std::string before =
      "# team settings\n"
      "default_model = \"deepseek-pro\"\n"
      "\n"
      "[team]\n"
      "owner = \"ops\"   # unknown table\n"
      "\n"
      "[agent]\n"
      "# the house rules\n"
      "house_style = \"terse\"\n"
      "guardian_model = \"deepseek-pro\"\n"
      "temperature = 0.5 # warm\n"
      "compact_ratio = 0.85\n"
      "\n"
      "[sandbox]\n"
      "forbid_read = [\n"
      "  \"secrets/**\", # never\n"
      "]\n";
  const std::string after = EditAndSave(before, [](Config& c) { c.Agent.Temperature = 0.25; });
  std::string want = before;
  // 24 is the length of "temperature = 0.5 # warm": 11 for the key, 3 for the equals sign with its
  // spaces, 3 for the value and 7 for the comment with its leading space.
  want.replace(want.find("temperature = 0.5 # warm"), 24, "temperature = 0.25 # warm");
  // Comparing the whole text also proves that the unknown table, the trailing comments and the
  // multi-line array came through untouched.
  EXPECT_EQ(after, want);

  // A new key goes after the table's last key line; a second save with
  // nothing changed leaves the bytes as they are.
  const std::string added = EditAndSave(after, [](Config& c) { c.Agent.MaxSubagentDepth = 4; });
  // The blank line stays between the new key and the next header, so the key was put after the
  // last key line and not at the end of the section's text.
  EXPECT_NE(added.find("compact_ratio = 0.85\nmax_subagent_depth = 4\n\n[sandbox]"), std::string::npos) << added;
  EXPECT_EQ(EditAndSave(added, [](Config&) {}), added);
}

TEST_F(ProjectSaveTest, KeyTheEditClearedLeavesUnknownKeysStay) {
  testing::WriteFile(file_, "[agent]\nhouse_style = \"x\"\ntemperature = 0.5\n\n[ui]\ntheme = \"dark\"\n");
  // The receiver says temperature is at its default: the file's line goes,
  // what the program does not know stays.
  Config c = Default();
  // Repeats the file's own theme, so that temperature is the one known key on which the receiver
  // and the file disagree.
  c.UI.Theme = "dark";
  ASSERT_TRUE(SaveTo(c, file_.string()));
  EXPECT_EQ(ReadFile(file_), "[agent]\nhouse_style = \"x\"\n\n[ui]\ntheme = \"dark\"\n");
}

TEST_F(ProjectSaveTest, ArrayRunsBecomeOneBlockKeepingUnknownEntryKeys) {
  // The two plugin entries stand in separate runs with [agent] between them, and the first carries
  // a key and a comment of its own that have to travel with it.
  const std::string before =
      "[[plugins]]\n"
      "name = \"fs\"\n"
      "command = \"mcp-fs\"\n"
      "# ours\n"
      "team_note = \"keep\"\n"
      "\n"
      "[agent]\n"
      "house_style = \"x\"\n"
      "\n"
      "[[plugins]]\n"
      "name = \"git\"\n"
      "command = \"mcp-git\"\n";
  const std::string after = EditAndSave(before, [](Config& c) {
    PluginEntry p;
    p.Name = "web";
    p.Command = "mcp-web";
    c.Plugins.push_back(p);
  });
  size_t runs = 0;
  // Moves on one character after each match, so every header is counted once: two entries from the
  // file and one added make 3.
  for (size_t at = after.find("[[plugins]]"); at != std::string::npos; at = after.find("[[plugins]]", at + 1)) ++runs;
  EXPECT_EQ(runs, 3u) << after;
  // The added entry is the last of the three, so finding it ahead of [agent] shows that the second
  // run moved up too.
  EXPECT_LT(after.find("\"web\""), after.find("[agent]")) << "one block where the first run stood:\n" << after;
  EXPECT_NE(after.find("# ours\nteam_note = \"keep\"\n"), std::string::npos) << after;
  EXPECT_NE(after.find("[agent]\nhouse_style = \"x\"\n"), std::string::npos) << after;
  Config back = Default();
  ASSERT_TRUE(decodeTOMLBytes(after, back));
  // Stops the test on a wrong count, since the next line indexes the second entry.
  ASSERT_EQ(back.Plugins.size(), 3u);
  EXPECT_EQ(back.Plugins[1].Name, "git");

  // All project plugins removed: every plugins block goes.
  const std::string none = EditAndSave(before, [](Config& c) { c.Plugins.clear(); });
  // Looks for the bare word, not just the header, so any leftover mention of plugins fails.
  EXPECT_EQ(none.find("plugins"), std::string::npos) << none;
  EXPECT_NE(none.find("house_style = \"x\""), std::string::npos);
}

// The text is spelled in ways a fresh render could change: 0.850 has a trailing zero that the
// number does not keep, and 'x' is in single quotes.
TEST_F(ProjectSaveTest, NothingToWriteLeavesTheFileAlone) {
  const std::string text = "# mine\n[agent]\ncompact_ratio = 0.850\nhouse_style = 'x'\n";
  testing::WriteFile(file_, text);
  const auto mtime = fs::last_write_time(file_);
  // Gives the file clock time to move on, so that a rewrite would show as a new time even if its
  // bytes were the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto cfg = loadForEditStrict(file_.string(), false);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(SaveTo(*cfg, file_.string()));
  // The time check catches a rewrite with identical bytes, which the text comparison below cannot
  // see.
  EXPECT_EQ(fs::last_write_time(file_), mtime);
  EXPECT_EQ(ReadFile(file_), text);
}

TEST_F(ProjectSaveTest, EdgeCases) {
  struct Case {
    std::string name;
    std::string before;
    std::function<void(Config&)> edit;
    std::string want;
  };
  // Each want is the complete file. A key without a table must stand before the first header, or
  // TOML would read it as part of that table; a last line without a newline needs one before
  // anything is added. Empty lists differ by case: paths = [] that the file wrote itself stays, a
  // list emptied by the edit goes and takes its bare section along, and an empty provider access
  // list set by the edit is written out.
  const std::vector<Case> cases = {
      {"version line replaced in place by the receiver's", "config_version = 3\n[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.ConfigVersion = 6; }, "config_version = 6\n[ui]\ntheme = \"dark\"\n"},
      {"new section after one blank line", "[ui]\ntheme = \"dark\"\n\n\n",
       [](Config& c) { c.Permissions.Mode = "deny"; }, "[ui]\ntheme = \"dark\"\n\n[permissions]\nmode = \"deny\"\n"},
      {"top-level key on a line of its own", "language = \"en\"", [](Config& c) { c.DefaultModel = "deepseek-pro"; },
       "language = \"en\"\ndefault_model = \"deepseek-pro\"\n"},
      {"top-level key before the first header, after its comments", "a_team_key = 1\n# ui\n[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.DefaultModel = "deepseek-pro"; },
       "a_team_key = 1\n# ui\ndefault_model = \"deepseek-pro\"\n[ui]\ntheme = \"dark\"\n"},
      {"explicit empty skills list stays", "[skills]\npaths = []\n", [](Config&) {}, "[skills]\npaths = []\n"},
      {"emptied skills list leaves, with its section", "# s\n[skills]\npaths = [\"a\"]\n[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.Skills.Paths.clear(); }, "# s\n[ui]\ntheme = \"dark\"\n"},
      // Here (Linux) the project's enforcement takes effect, so it stays; only
      // where bash has no sandbox (Windows) does it leave.
      {"effective bash enforce stays", "[sandbox]\n# why\nbash = 'enforce'\nnetwork = false\n", [](Config&) {},
       "[sandbox]\n# why\nbash = 'enforce'\nnetwork = false\n"},
      {"provider access written into a new desktop table", "[ui]\ntheme = \"dark\"\n",
       [](Config& c) { c.Desktop.ProviderAccess = std::vector<std::string>{}; },
       "[ui]\ntheme = \"dark\"\n\n[desktop]\nprovider_access = []\n"},
      {"retired recovery keys leave", "[agent]\nauto_recovery_checkpoint = true\nhouse_style = 1\n", [](Config&) {},
       "[agent]\nhouse_style = 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditAndSave(c.before, c.edit), c.want) << c.name;
  }
}

// The system name is passed in, so both outcomes are checked on whatever machine runs the test.
TEST_F(ProjectSaveTest, SandboxBashCleanUpFollowsTheTargetSystem) {
  Config c = Default();
  for (const char* goos : {"windows", "linux"}) {
    const bool windows = std::string_view(goos) == "windows";
    EXPECT_EQ(shouldRemoveIneffectiveProjectSandboxBash("[sandbox]\nbash = \"enforce\"\n", &c, goos), windows) << goos;
    EXPECT_FALSE(shouldRemoveIneffectiveProjectSandboxBash("[sandbox]\nbash = \"off\"\n", &c, goos)) << goos;
    // Without a configuration the answer is no, even for the system where the same text is
    // otherwise removed.
    EXPECT_FALSE(shouldRemoveIneffectiveProjectSandboxBash("[sandbox]\nbash = \"enforce\"\n", nullptr, goos));
  }
}

TEST_F(ProjectSaveTest, MissingOrEmptyFileIsRenderedWhole) {
  Config c = Default();
  c.UI.Theme = "dark";
  ASSERT_TRUE(SaveTo(c, file_.string()));
  EXPECT_EQ(ReadFile(file_), RenderTOMLForScope(c, "project"));
  EXPECT_EQ(testing::FileMode(file_), 0644u);
  // A file of zero bytes takes the same path as a missing one and yields the same text.
  testing::WriteFile(file_, "");
  ASSERT_TRUE(SaveTo(c, file_.string()));
  EXPECT_EQ(ReadFile(file_), RenderTOMLForScope(c, "project"));
}

TEST_F(ProjectSaveTest, RefusedSaves) {
  // A file that did not parse is never replaced.
  testing::WriteFile(file_, "[agent\nbroken = ");
  // This loader hands back a Config even when parsing fails, with the error kept inside it; the
  // save refuses on that error.
  Config loaded = loadForEdit(file_.string(), false);
  auto r = SaveTo(loaded, file_.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("save config loaded from \"" + file_.string() + "\": "))
      << r.error().Message();
  EXPECT_EQ(ReadFile(file_), "[agent\nbroken = ");

  // A link to a file outside the project folder is refused.
  fs::remove(file_);
  testing::WriteFile(dir() / "elsewhere.toml", "[ui]\ntheme = \"dark\"\n");
  fs::create_symlink(dir() / "elsewhere.toml", file_);
  // The defaults carry no load error, so the refusal here comes from where the link leads.
  r = SaveTo(Default(), file_.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("resolves outside project root"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ReadFile(dir() / "elsewhere.toml"), "[ui]\ntheme = \"dark\"\n");

  // A merge whose result would not load leaves the file as it was: here the
  // file already defines [agent] through dotted keys.
  fs::remove(file_);
  // Removing file_ took away the link itself and not its target, so this creates a plain file in
  // the project folder.
  testing::WriteFile(file_, "agent.temperature = 0.5\n");
  Config c = Default();
  // The new depth calls for an [agent] table, and TOML does not let a header define a table that
  // dotted keys have already defined.
  c.Agent.MaxSubagentDepth = 5;
  r = SaveTo(c, file_.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("the new text would not load"), std::string::npos) << r.error().Message();
  EXPECT_EQ(ReadFile(file_), "agent.temperature = 0.5\n");
}

TEST_F(ProjectSaveTest, LinkInsideTheFolderIsWrittenAtItsTarget) {
  testing::WriteFile(ws_ / "real.toml", "[ui]\ntheme = \"dark\"\n");
  // The link target is relative and is resolved from the folder the link stands in, which keeps it
  // inside the project.
  fs::create_symlink("real.toml", file_);
  Config c = Default();
  c.UI.Theme = "light";
  ASSERT_TRUE(SaveTo(c, file_.string()));
  // Moving a new file over the link's own path would turn the link into a regular file and leave
  // real.toml with the old theme.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFile(ws_ / "real.toml"), "[ui]\ntheme = \"light\"\n");
}

TEST_F(ProjectSaveTest, SaveForRootWritesTheReceiver) {
  testing::WriteFile(file_, "# keep\n[ui]\ntheme = \"dark\"\n");
  Config c = Default();
  c.UI.Theme = "light";
  ASSERT_TRUE(SaveForRoot(c, ws_.string()));
  EXPECT_EQ(ReadFile(file_), "# keep\n[ui]\ntheme = \"light\"\n");

  // Without a project file the user file receives it, its folder made.
  fs::remove(file_);
  ASSERT_TRUE(SaveForRoot(c, ws_.string()));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(fs::exists(quillmotHome() / "config.toml"));
  // The mode follows the path: the same configuration gets 0600 here because it lands in the user
  // file.
  EXPECT_EQ(testing::FileMode(quillmotHome() / "config.toml"), 0600u);
}

TEST_F(ProjectSaveTest, SaveToScopeRendersWhole) {
  testing::WriteFile(file_, "# gone\n[team]\nx = 1\n");
  Config c = Default();
  c.UI.Theme = "dark";
  ASSERT_TRUE(SaveToScope(c, file_.string(), "project"));
  // Unlike SaveTo, nothing is merged, so the comment and the unknown [team] table are gone.
  EXPECT_EQ(ReadFile(file_), RenderTOMLForScope(c, "project"));
  // A path of spaces alone counts as empty and is refused.
  EXPECT_EQ(SaveToScope(c, "  ", "project").error().Message(), "save: empty config path");
}

TEST_F(ProjectSaveTest, UserFileKeepsWhatTheProgramDoesNotKnow) {
  const fs::path user = quillmotHome() / "config.toml";
  testing::WriteFile(user,
                     "team_top = 1\n"
                     "[agent]\n"
                     "# our style\n"
                     "house_style = \"x\"\n"
                     "temperature = 0.5\n"
                     "\n"
                     "# flags we try\n"
                     "[experimental]\n"
                     "flag = true\n"
                     "\n"
                     "[[providers]]\n"
                     "name = \"mine\"\n"
                     "kind = \"openai\"\n"
                     "base_url = \"http://127.0.0.1:9/v1\"\n"
                     "model = \"m\"\n"
                     "team_owner = \"ops\"\n",
                     0600);
  Config cfg = loadForEdit(user.string(), false);
  // A failed load would make the save below refuse, so it is ruled out first, with its own
  // message.
  ASSERT_FALSE(cfg.editLoadErr) << cfg.editLoadErr.Message();
  cfg.DefaultModel = "deepseek-pro";
  ASSERT_TRUE(SaveTo(cfg, user.string()));
  const std::string after = ReadFile(user);
  EXPECT_NE(after.find("default_model = \"deepseek-pro\""), std::string::npos) << after;
  EXPECT_NE(after.find("team_top = 1\n"), std::string::npos) << after;
  EXPECT_NE(after.find("# our style\nhouse_style = \"x\"\n"), std::string::npos) << after;
  EXPECT_NE(after.find("# flags we try\n[experimental]\nflag = true\n"), std::string::npos) << after;
  EXPECT_NE(after.find("team_owner = \"ops\""), std::string::npos) << after;
  Config back = Default();
  ASSERT_TRUE(decodeTOMLBytes(after, back));
  // Checked by decoding and not by text, so the value counts and not its spelling.
  EXPECT_EQ(back.Agent.Temperature, 0.5);
  // Saved again: nothing doubles.
  ASSERT_TRUE(SaveTo(loadForEdit(user.string(), false), user.string()));
  const std::string again = ReadFile(user);
  // The first and last positions agree only when the text does not occur twice.
  EXPECT_EQ(again.find("flag = true"), again.rfind("flag = true")) << again;
  EXPECT_EQ(again.find("house_style"), again.rfind("house_style")) << again;
}

// A settings change rewrites the whole user file; what the program does not
// read rides along, each piece in the table or entry it stood in, so the
// file still loads and says everything it said.
TEST_F(ProjectSaveTest, UserFileSaveCarriesEveryUnknownSettingInItsPlace) {
  const fs::path user = quillmotHome() / "config.toml";
  const std::string provider = "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n";
  struct saveCase {
    std::string name, before;
    std::vector<std::string> carried;  // texts the new file holds as written
  };
  const std::vector<saveCase> cases = {
      {"multi-line basic string at the top level",
       "team_notes = \"\"\"\nfirst\n[not_a_header]\nx = 1\n\"\"\"\n[agent]\ntemperature = 0.5\n",
       {"team_notes = \"\"\"\nfirst\n[not_a_header]\nx = 1\n\"\"\"\n"}},
      {"multi-line literal string in a known table",
       "[agent]\nhouse_prompt = '''\nbe brief\n  [agent]\n'''\ntemperature = 0.5\n",
       {"house_prompt = '''\nbe brief\n  [agent]\n'''\n"}},
      {"line-ending backslash closes the string on the next line",
       "team = \"\"\"one \\\n\"\"\"\n[experimental]\nflag = true\n",
       {"team = \"\"\"one \\\n\"\"\"\n", "[experimental]\nflag = true\n"}},
      {"escaped backslash before a closing quote run",
       "[agent]\nhouse = \"\"\"C:\\\\\"\"\"\n[experimental]\nflag = true\n",
       {"house = \"\"\"C:\\\\\"\"\"\n", "[experimental]\nflag = true\n"}},
      {"unknown sub-table of the first of two providers",
       "[[providers]]\nname = \"a\"\n" + provider + "[providers.labels]\nteam = \"core\"\n\n[[providers]]\nname = \"b\"\n" +
           provider,
       {"[providers.labels]\nteam = \"core\"\n"}},
      {"quoted table keys holding dots",
       "[lsp.servers.\"my.server\"]\ncommand = \"srv\"\nhouse_flag = true\n\n[lsp.servers.'other.one']\ncommand = \"o\"\n",
       {"house_flag = true\n"}},
      {"unknown key of an inline table of a known table",
       "network = { proxy_mode = \"off\", house_net = \"x\" }\n", {"house_net = \"x\""}},
      {"unknown key of a nested array entry",
       "[[remote.hosts]]\nname = \"box\"\nhost = \"127.0.0.1\"\n\n[[remote.hosts.forwards]]\ntype = \"local\"\n"
       "bind = \"127.0.0.1:8080\"\ntarget = \"127.0.0.1:80\"\nhouse_note = \"web\"\n\n[[remote.hosts.forwards]]\n"
       "type = \"local\"\nbind = \"127.0.0.1:8081\"\ntarget = \"127.0.0.1:81\"\n",
       {"house_note = \"web\"\n"}},
      {"dotted key in a known table", "[agent]\nhouse.style = \"x\"\ntemperature = 0.5\n", {"house.style = \"x\"\n"}},
  };
  // A failed ASSERT returns from this lambda alone, so the remaining cases still run.
  auto check = [&](const saveCase& c) {
    testing::WriteFile(user, c.before, 0600);
    Config cfg = loadForEdit(user.string(), false);
    ASSERT_FALSE(cfg.editLoadErr) << cfg.editLoadErr.Message();
    cfg.DefaultModel = "saved/model";
    auto saved = SaveTo(cfg, user.string());
    ASSERT_TRUE(saved) << saved.error().Message();
    const std::string after = ReadFile(user);
    EXPECT_NE(after.find("default_model = \"saved/model\""), std::string::npos) << after;
    for (const std::string& piece : c.carried) {
      EXPECT_NE(after.find(piece), std::string::npos) << piece << "\n---\n" << after;
    }
    // Finding a piece in the text does not show which table or entry it landed in, hence this
    // further check; default_model is named because it is the one setting the edit changes.
    EXPECT_TRUE(testtree::SaysEverything(c.before, after, {"default_model"}));
    // A second save finds the same file.
    ASSERT_TRUE(SaveTo(loadForEdit(user.string(), false), user.string()));
    // Byte equality after a fresh load and save shows that carried pieces neither double nor drift
    // from one save to the next.
    EXPECT_EQ(ReadFile(user), after);
  };
  for (const saveCase& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace qm::config
