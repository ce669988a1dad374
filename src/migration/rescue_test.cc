/*
 * Covers the /migrate command from its argument text to its closing notice. The argument and
 * summary tests work on plain values, while the RescueTest cases run the command over real folders
 * and compare the notices caught by a recording sink. Tests that change QUILLMOT_HOME or the
 * config file call config::InvalidateStorageDirs before the next run, so that the run does not
 * work with directories resolved earlier.
 */
#include "migration/rescue.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "event/recording_sink_test.h"
#include "testing/temp_dir.h"

namespace qm::migration {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

TEST(RescueArgsTest, OnlyFromWithAFolderIsAccepted) {
  struct Case {
    std::string args, folder, err;
  };
  // Blank arguments are no error and leave given false, which stands for the full rescue. Only a
  // matching pair of quotes comes off, so a path opened with a double quote and closed with a
  // single one keeps both. Outer blanks are trimmed before the quotes are, which is why a quoted
  // space survives as the folder " ".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"--from", "", "--from requires a legacy directory path"},
      {"--from=", "", "--from requires a legacy directory path"},
      {"--from   \t", "", "--from requires a legacy directory path"},
      {"--from \"\"", "", "--from requires a legacy directory path"},
      {"--from /old", "/old", ""},
      {"--from\t/old dir ", "/old dir", ""},
      {"--from=\"/old dir\"", "/old dir", ""},
      {"--from '/x'", "/x", ""},
      {"--from \"/x'", "\"/x'", ""},
      {"--from \" \"", " ", ""},
      {"--fromX", "", "unknown /migrate option \"--fromX\"; use /migrate --from <legacy-dir>"},
      {"--FROM /x", "", "unknown /migrate option \"--FROM\"; use /migrate --from <legacy-dir>"},
      {"foo bar", "", "unknown /migrate option \"foo\"; use /migrate --from <legacy-dir>"},
  };
  for (const auto& c : cases) {
    rescueArgs a = parseLegacyRescueArgs(c.args);
    EXPECT_EQ(a.folder, c.folder) << c.args;
    // Holds for the failing rows too: an error leaves both the folder empty and given false.
    EXPECT_EQ(a.given, !c.folder.empty()) << c.args;
    EXPECT_EQ(a.err ? a.err.Message() : "", c.err) << c.args;
  }
}

TEST(RescueSummaryTest, CountsWarningsAndWhatCameAcross) {
  RescueResult none;
  EXPECT_EQ(none.Summary(), "migration rescue complete: no legacy data needed migration");
  RescueResult all;
  // An empty MigrationResult is enough, since the summary looks at whether the optional is set.
  // Memory is reported by the Count inside an import: one entry with Count 3 reads as 3 files.
  all.ConfigMigration = config::MigrationResult{};
  all.MemoryImports = {{"~/.quillmot", "/s", 3}};
  all.SessionImports = {{"a", "/s", 1}, {"b", "/s", 1}};
  EXPECT_EQ(all.Summary(),
            "migration rescue complete: imported config/credentials and 3 memory file(s) and 2 past session(s)");
  RescueResult warned;
  warned.MemoryImports = {{"~/.quillmot", "/s", 2}};
  warned.SessionWarnings = {Error::New("x")};
  EXPECT_EQ(warned.Summary(), "migration rescue completed with 1 warning(s): imported 2 memory file(s) and 0 past session(s)");
  // ConfigErr counts as a warning like the entries of the two warning lists, so it alone gives "1
  // warning(s)" with both import counts at 0.
  RescueResult configOnly;
  configOnly.ConfigErr = Error::New("broken");
  EXPECT_EQ(configOnly.Summary(), "migration rescue completed with 1 warning(s): imported 0 memory file(s) and 0 past session(s)");
}

class RescueTest : public config::testenv::ConfigEnvTest {
 protected:
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& e : sink_->Events()) out.push_back(e.Text);
    return out;
  }
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
};

TEST_F(RescueTest, ANamedFolderYieldsItsSessionFolders) {
  // Three layouts: a has a sessions folder, which becomes the source itself; b has a backup
  // artifact one level down, so b is the source; c has only a subagents folder and a file two
  // levels down, and neither counts.
  const fs::path a = dir() / "a", b = dir() / "b", c = dir() / "c";
  WriteFile(a / "sessions" / "a.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n");
  WriteFile(b / "work" / "b.jsonl.bak", "x");
  WriteFile(c / "subagents" / "s.jsonl", "x");
  WriteFile(c / "x" / "y" / "deep.jsonl", "x");
  auto sa = explicitLegacySessionSources(a.string());
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->size(), 1u);
  EXPECT_EQ(sa->front().dir, (a / "sessions").string());
  auto sb = explicitLegacySessionSources(b.string());
  ASSERT_TRUE(sb && sb->size() == 1u);
  EXPECT_EQ(sb->front().dir, b.string());
  auto sc = explicitLegacySessionSources(c.string());
  ASSERT_TRUE(sc);
  // Finding nothing is a success with an empty list; only a path that is not a directory is an
  // error.
  EXPECT_TRUE(sc->empty());
  WriteFile(dir() / "file", "x");
  EXPECT_EQ(explicitLegacySessionSources((dir() / "file").string()).error().Message(),
            "legacy path " + (dir() / "file").string() + " is not a directory");

  (void)RunLegacyRescueCommand("--from " + c.string(), sink_);
  EXPECT_EQ(texts(), (std::vector<std::string>{"migration rescue: scanning explicit legacy sessions from " + c.string(),
                                               "migration rescue: no legacy session directories found under " + c.string(),
                                               "migration rescue complete: no legacy data needed migration"}));
  // A named folder is imported once, also with QUILLMOT_HOME set.
  env().Set("QUILLMOT_HOME", (dir() / "qhome").string());
  config::InvalidateStorageDirs();
  // Runs with a null sink, so the result must be complete without any notices. The single quotes
  // are stripped by the argument parser.
  RescueResult r = RunLegacyRescueCommand("--from '" + a.string() + "'", nullptr);
  ASSERT_EQ(r.SessionImports.size(), 1u);
  EXPECT_EQ(r.SessionImports[0].Count, 1);
  EXPECT_TRUE(fs::exists(fs::path(config::SessionDir()) / "a.jsonl"));
  // The second run finds a.jsonl already in the session folder and so reports no import.
  EXPECT_TRUE(RunLegacyRescueCommand("--from " + a.string(), nullptr).SessionImports.empty());
}

TEST_F(RescueTest, WithQuillmotHomeSetTheFullRescueOnlySaysSo) {
  // A legacy memory file is put in place so that the empty MemoryImports below comes from the
  // variable being set and not from a lack of data.
  WriteFile(quillmotHome() / "memory" / "m.md", "x");
  env().Set("QUILLMOT_HOME", (dir() / "qhome").string());
  config::InvalidateStorageDirs();
  RescueResult r = RunLegacyRescueCommand("", sink_);
  EXPECT_EQ(texts(), (std::vector<std::string>{"migration rescue: QUILLMOT_HOME is set; implicit legacy migration is skipped",
                                               "migration rescue complete: no legacy data needed migration"}));
  EXPECT_TRUE(r.MemoryImports.empty());
}

TEST_F(RescueTest, AFailingMemorySourceIsAWarningAndTheRestGoesOn) {
  // The state root elsewhere, the legacy folder's memory unreadable.
  WriteFile(quillmotHome() / "config.toml", "[storage]\nstate = \"" + (dir() / "state").string() + "\"\n");
  config::InvalidateStorageDirs();
  WriteFile(quillmotHome() / "memory" / "secret.md", "x");
  fs::permissions(quillmotHome() / "memory" / "secret.md", fs::perms::none);
  // Some users, root among them, can read a file without any permission bits; the failure under
  // test cannot be produced then.
  if (std::ifstream(quillmotHome() / "memory" / "secret.md")) GTEST_SKIP() << "running as a user who reads anything";
  RescueResult r = RunLegacyRescueCommand("", sink_);
  ASSERT_EQ(r.MemoryWarnings.size(), 1u);
  const auto t = texts();
  EXPECT_NE(std::find_if(t.begin(), t.end(),
                         [](const std::string& s) { return s.starts_with("migration rescue: skipped memory from ~/.quillmot: "); }),
            t.end());
  EXPECT_TRUE(t.back().starts_with("migration rescue completed with 1 warning(s)")) << t.back();
  // The search above has already proved that a skip notice exists, so this loop cannot pass merely
  // by matching nothing.
  for (const auto& e : sink_->Events()) {
    if (e.Text.starts_with("migration rescue: skipped")) {
      EXPECT_EQ(e.Level, event::Level::kWarn);
    }
  }
}

}  // namespace
}  // namespace qm::migration
