/*
 * Exercises the edit load of a single configuration file: tests write TOML text to a project or
 * user path, load it and compare the settings with literals or with Default(). The strict load is
 * used where the file is expected to load, the never-failing one where the content is broken. The
 * broken cases check which substitute is handed out, and two of them also check that saving it is
 * refused. One test needs no file and runs the normalisation directly on a Config to check what it
 * reports.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/edit_load.h"
#include "config/last_known_good.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class EditLoadTest : public ConfigEnvTest {
 protected:
  // This path is not among the user configuration candidates, so the loads treat it as a project
  // file.
  fs::path project() const { return dir() / "ws" / "quillmot.toml"; }
  fs::path user() const { return quillmotHome() / "config.toml"; }
};

TEST_F(EditLoadTest, MissingProjectFileGivesNormalisedDefaults) {
  // Nothing was written to the path: a missing file is a successful load without warnings, not an
  // error to recover from.
  auto c = loadForEditStrict(project().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->DefaultModel, Default().DefaultModel);
  EXPECT_FALSE(c->Providers.empty());
  EXPECT_FALSE(c->editLoadErr);
  EXPECT_TRUE(c->LoadWarnings().empty());
}

TEST_F(EditLoadTest, ExplicitEmptySkillKeysAreMarkedForProjectFilesOnly) {
  // Only keys set to an empty value are marked: paths = [] and max_depth = 0 qualify, while
  // excluded_paths holds "a" and is written back on its own account.
  WriteFile(project(), "[skills]\npaths = []\nexcluded_paths = [\"a\"]\nmax_depth = 0\n");
  auto p = loadForEditStrict(project().string(), false);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->explicitProjectSkillKeys, (std::set<std::string>{"paths", "max_depth"}));

  WriteFile(user(), "[skills]\npaths = []\n");
  auto u = loadForEditStrict(user().string(), false);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_TRUE(u->explicitProjectSkillKeys.empty());
}

TEST_F(EditLoadTest, RetiredAgentSettingsAreCleared) {
  WriteFile(project(),
            "[agent]\ncompact_ratio = 0\nsoft_compact_ratio = 0.5\ntool_result_snip_ratio = 0.2\n"
            "compact_force_ratio = 0.9\ncontext_editing = \"on\"\ncold_resume_prune = false\n"
            "auto_plan = \"on\"\nauto_plan_classifier = \"x\"\nmax_steps = 40\nplanner_max_steps = 3\n"
            "[[providers]]\nname = \"p\"\nmodel = \"m\"\neffort = \"OFF\"\n"
            "[[plugins]]\nname = \"fs\"\ncommand = \"srv --root .\"\ntier = \"eager\"\n");
  // Cleared does not mean zero for each key: compact_ratio = 0 returns to the default ratio, while
  // the retired ratios drop to 0 and auto_plan becomes "off". The plugin's one-string command is
  // split into the program and its arguments.
  auto c = loadForEditStrict(project().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const AgentConfig& a = c->Agent;
  EXPECT_DOUBLE_EQ(a.CompactRatio, Default().Agent.CompactRatio);
  EXPECT_EQ(a.SoftCompactRatio, 0);
  EXPECT_EQ(a.ToolResultSnipRatio, 0);
  EXPECT_EQ(a.CompactForceRatio, 0);
  EXPECT_EQ(a.ContextEditing, "");
  EXPECT_FALSE(a.ColdResumePrune.has_value());
  EXPECT_EQ(a.AutoPlan, "off");
  EXPECT_EQ(a.AutoPlanClassifier, "");
  EXPECT_EQ(a.MaxSteps, 0);
  EXPECT_EQ(a.PlannerMaxSteps, 0);
  EXPECT_FALSE(c->IgnoredLegacyAgentStepLimits());  // edit loads record nothing
  ASSERT_EQ(c->Providers.size(), 1u);
  EXPECT_EQ(c->Providers[0].Effort, "");
  ASSERT_EQ(c->Plugins.size(), 1u);
  EXPECT_EQ(c->Plugins[0].Tier, "eager");  // kept: a save writes it back
  EXPECT_EQ(c->Plugins[0].Command, "srv");
  EXPECT_EQ(c->Plugins[0].Args, (std::vector<std::string>{"--root", "."}));
}

// A change is reported only for steps worth writing back, so normalisation may alter the Config
// and still answer false: MaxSteps = 40 is such a case.
TEST_F(EditLoadTest, OnlyCountedStepsReportAChange) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    bool changed;
  };
  const Case cases[] = {
      {"normalised defaults", [](Config&) {}, false},
      {"legacy effort and step limits (not counted)",
       [](Config& c) {
         c.Agent.MaxSteps = 40;
         c.Providers.front().Effort = "off";
       },
       false},
      {"retired auto plan classifier", [](Config& c) { c.Agent.AutoPlanClassifier = "x"; }, true},
      {"retired compaction ratio", [](Config& c) { c.Agent.SoftCompactRatio = 0.5; }, true},
      {"compact ratio of zero", [](Config& c) { c.Agent.CompactRatio = 0; }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Default();
    // This first run puts the defaults in normal form, so that the answer checked below comes from
    // the case's edit alone.
    normalizeConfigForEdit(c);
    tc.edit(c);
    EXPECT_EQ(normalizeConfigForEdit(c), tc.changed);
    EXPECT_FALSE(normalizeConfigForEdit(c)) << "a second run changes nothing";
  }
}

TEST_F(EditLoadTest, BrokenUserFileRecoversFromLastKnownGoodAndRefusesToSave) {
  // The header on the second line is never closed, which is why the recorded line is 2.
  WriteFile(user(), "default_model = \"x\"\n[agent\n");
  WriteFile(LastKnownGoodConfigPath(), "default_model = \"deepseek-pro\"\n");
  log::Capture logs;
  Config c = loadForEdit(user().string(), false);
  EXPECT_EQ(c.DefaultModel, "deepseek-pro");
  const UnparsedFile* u = Unparsed(c);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Recovered, "last-known-good");
  EXPECT_EQ(u->Line, 2);
  ASSERT_EQ(logs.Records().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("msg=\"config: load for edit failed, recovering\""), std::string::npos)
      << logs.Lines()[0];

  auto saved = SaveTo(c, user().string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Message().starts_with("save config loaded from \"" + user().string() + "\": config "))
      << saved.error().Message();
  // The refused save must leave the broken text byte for byte, so the user can still repair it.
  EXPECT_EQ(qm::testing::ReadFile(user()), "default_model = \"x\"\n[agent\n");
}

TEST_F(EditLoadTest, WrongTypeInProjectFileRecoversDefaultsWithAPlainError) {
  // This is valid TOML with a string where a number belongs. The good first line is discarded too,
  // since recovery replaces the whole file, and no unparsed-file record is made although
  // editLoadErr is set.
  WriteFile(project(), "default_model = \"deepseek-pro\"\n[desktop]\nmax_panes = \"four\"\n");
  WriteFile(LastKnownGoodConfigPath(), "default_model = \"never-used\"\n");
  log::Capture logs;
  Config c = loadForEdit(project().string(), false);
  EXPECT_EQ(c.DefaultModel, Default().DefaultModel);
  EXPECT_TRUE(c.editLoadErr);
  EXPECT_EQ(Unparsed(c), nullptr);
  EXPECT_FALSE(SaveTo(c, project().string()).has_value());
}

TEST_F(EditLoadTest, ProjectSyntaxErrorIsRecoveredFromDefaultsNeverTheCopy) {
  WriteFile(project(), "[agent\n");
  // A copy is present on purpose: it stands in for the user file only, so a project file with a
  // syntax error must ignore it.
  WriteFile(LastKnownGoodConfigPath(), "default_model = \"never-used\"\n");
  log::Capture logs;
  Config c = loadForEdit(project().string(), false);
  EXPECT_EQ(c.DefaultModel, Default().DefaultModel);
  ASSERT_NE(Unparsed(c), nullptr);
  EXPECT_EQ(Unparsed(c)->Recovered, "defaults");
}

}  // namespace
}  // namespace qm::config
