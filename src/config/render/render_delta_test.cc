// The project delta of project files loaded for editing, as a project save
// sees them: exactly the settings the file holds that differ from the
// defaults, and every loaded key of each table it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/render/render.h"
#include "config/render/render_internal.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// Checks the project delta by loading small project files from a temporary directory and comparing
// the rendered text, mostly byte for byte. Configurations built by hand cover provider sources and
// user-only settings, which do not need a file. The last test goes through a real save, where the
// delta is merged into text that already exists. The fixture supplies the shared file path and the
// load step.
class ProjectDeltaTest : public testenv::ConfigEnvTest {
 protected:
  fs::path project() const { return dir() / "ws" / "quillmot.toml"; }
  // Replaces the same file on each call, so a test can load many texts in turn. A failed load is
  // recorded with its message and the defaults are returned, which lets the remaining cases of a
  // table still run.
  Config load(const std::string& text) {
    WriteFile(project(), text);
    auto c = loadForEditStrict(project().string(), false);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    return c ? *c : Default();
  }
};

// Compares whole strings, so spacing, key order and blank lines are part of what is checked. A
// change to any line format in the renderer shows up here.
TEST_F(ProjectDeltaTest, ExactDeltasOfProjectFiles) {
  struct Case {
    const char* file;
    const char* delta;
  };
  // Pairs of file text and expected delta, many at the edge of a rule. Versions 0 and 6 leave
  // nothing, the first because it counts as not set and the second because it is the default,
  // while 5 is written. "neon" leaves a bare [ui] header, but "detect" leaves no [agent], since
  // only that table's header waits for a line. The empty keep list and the zero depth must
  // survive.
  const Case cases[] = {
      {"[agent]\nplanner_model = \"x\"\n", "[agent]\nplanner_model = \"x\"\n\n"},
      {"", ""},
      {"config_version = 0\n", ""},
      {"config_version = 6\n", ""},
      {"config_version = 5\n", "config_version = 5\n"},
      {"default_model = \"\"\n", "default_model = \"\"\n"},
      {"[ui]\ntheme_style = \"neon\"\n", "[ui]\n\n"},
      {"[network.proxy]\nserver = \"10.0.0.1\"\npassword = \"${PROXY_PW}\"\n",
       "[network]\n[network.proxy]\ntype = \"socks5\"\nserver = \"10.0.0.1\"\npassword = \"${PROXY_PW}\"\n\n"},
      {"[agent]\nreasoning_language = \"english\"\n", "[agent]\nreasoning_language = \"en\"\n\n"},
      {"[agent]\nreasoning_language = \"detect\"\n", ""},
      {"[agent]\nkeep = []\n", "[agent]\nkeep = []\n\n"},
      {"[agent]\nmax_subagent_depth = 0\n", "[agent]\nmax_subagent_depth = 0\n\n"},
      {"[agent]\nsystem_prompt = \"C:\\\\tools\\\\bin\"\n",
       "[agent]\nsystem_prompt = \"\"\"\nC:\\\\tools\\\\bin\"\"\"\n\n"},
      {"[sandbox]\nbash = \"enforce\"\n", ""},
      {"[permissions]\nmode = \"ASK\"\n", "[permissions]\nmode = \"ASK\"\n\n"},
      {"[permissions]\nmode = \"ask\"\n", ""},
      {"[skills]\ndisable_implicit_invocation = false\nmax_depth = 0\n",
       "[skills]\ndisable_implicit_invocation = false\nmax_depth = 0\n"},
      {"[tools]\nbash_timeout_seconds = 0\nmcp_call_timeout_seconds = 60\n",
       "[tools]\nmcp_call_timeout_seconds = 60\n\n"},
      {"[[plugins]]\nname = \"p\"\ncommand = \"srv\"\ntool_timeout_seconds = { a = 0 }\ncall_timeout_seconds = 5\n",
       "[[plugins]]\nname    = \"p\"\ncommand = \"srv\"\n# Per-server MCP call timeout; 0 keeps the global/default "
       "cap.\ncall_timeout_seconds = 5\n\n"},
      // The settings without a line of their own ride along with their table.
      {"[agent]\nguardian_model = \"g\"\nfirst_turn_pin_tokens = 900\ntask_cost_budget = 2\n",
       "[agent]\nguardian_model = \"g\"\ntask_cost_budget = 2.0\nfirst_turn_pin_tokens = 900\n\n"},
      {"[sandbox]\nforbid_read = [\"/secret\"]\n", "[sandbox]\nforbid_read = [\"/secret\"]\n\n"},
      {"[[plugins]]\nname = \"p\"\ncommand = \"srv\"\ntier = \"eager\"\n",
       "[[plugins]]\nname    = \"p\"\ncommand = \"srv\"\ntier = \"eager\"\n\n"},
      {"[tools.search]\nengine = \"grep\"\n", "[tools.search]\nengine = \"grep\"\n\n"},
  };
  // The file text is printed on failure, because the delta alone would not show which case broke.
  for (const Case& c : cases) EXPECT_EQ(RenderTOMLProjectDelta(load(c.file)), c.delta) << c.file;
  EXPECT_EQ(RenderTOMLProjectDelta(nullptr), "");
}

// Two parts: the exact text of one loaded provider, then the choice between user and project
// entries with the same name.
TEST_F(ProjectDeltaTest, ProvidersAreWrittenWholeWithTheirProjectValues) {
  // The input carries values that must not come back as given: a single model beside a list, the
  // implied "payg" mode, and a currency alias.
  Config c = load(
      "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw\"\nmodels = [\"a\", \"b\"]\n"
      "default = \"b\"\nmodel = \"a\"\nbilling_mode = \"payg\"\nbilling_currency = \"rmb\"\ncache_ttl_minutes = 30\n"
      "prices = { a = { input = 1, output = 2, currency = \"USDT\" } }\n");
  const std::string delta = RenderTOMLProjectDelta(c);
  // The model line is gone because the list wins, and "payg" is omitted. "rmb" has become "CNY",
  // yet the "USDT" inside the prices is untouched. The empty api_key_env was not in the file and
  // appears because that key is unconditional.
  EXPECT_EQ(delta,
            "[[providers]]\nname        = \"gw\"\nkind        = \"openai\"\nbase_url    = \"https://gw\"\n"
            "models      = [\"a\", \"b\"]\ndefault     = \"b\"\napi_key_env = \"\"\n"
            "prices      = { \"a\" = { cache_hit = 0, input = 1, output = 2, currency = \"USDT\" } }\n"
            "billing_currency = \"CNY\"\ncache_ttl_minutes = 30\n\n");

  // With provider sources recorded, a provider of both files comes last,
  // with the project's values.
  ProviderEntry user, mine, shadowed;
  user.Name = "work";
  user.Model = "from-user";
  mine.Name = "mine";
  mine.Model = "m";
  shadowed.Name = "work";
  shadowed.Model = "from-project";
  Config both = Default();
  both.Providers = {user, mine};
  // "work" is marked as the user's, so the entry holding "from-user" must drop out, and the
  // shadowed one of the same name takes its place at the end.
  both.providerSources = {{"work", "user"}, {"mine", "project"}};
  both.shadowedProjectProviders = {shadowed};
  const std::string d = RenderTOMLProjectDelta(both);
  // The keys are spelled with the renderer's padding, or the search would miss them. A missing
  // "work" would give npos and pass this line, and the next check catches that case.
  EXPECT_LT(d.find("name        = \"mine\""), d.find("name        = \"work\"")) << d;
  EXPECT_NE(d.find("model       = \"from-project\""), std::string::npos) << d;
  EXPECT_EQ(d.find("from-user"), std::string::npos) << d;
  EXPECT_EQ(both.Providers[0].Model, "from-user");  // the given configuration is untouched
}

// Sets one value in each group that belongs to the user rather than to a project. A new setting of
// that kind should be added here, so that a delta line for it fails the test.
TEST_F(ProjectDeltaTest, UserOnlySettingsNeverReachTheDelta) {
  Config c = Default();
  c.CredentialsStore = "file";
  c.Telemetry.CLIMetrics = "on";
  c.Notifications.Enabled = true;
  c.Storage = {{"state", "/s"}};
  c.Secrets.FilterSubprocessEnv = true;
  c.Remote.ImportSSHConfig = true;
  c.Desktop.Theme = "dark";
  c.Billing.DisplayCurrency = "USD";
  c.Bot.Enabled = true;
  c.Serve.Token = "t";
  c.CLI.UpdateChannel = "beta";
  c.Memory.RecallLimit = 3;
  c.Environment.Offline = true;
  EXPECT_EQ(RenderTOMLProjectDelta(c), "");
  // The first version of a project file holds none of them either.
  const std::string whole = RenderTOMLForScope(c, "project");
  // A plain substring search, so even a commented-out example of one of these would fail. The list
  // covers fewer groups than were set above: desktop, billing, bot, memory and environment are not
  // checked in the whole-file text.
  for (const char* absent : {"credentials_store", "[telemetry]", "[notifications]", "[storage]", "[secrets]", "[remote]",
                             "[serve]", "[cli]"}) {
    EXPECT_EQ(whole.find(absent), std::string::npos) << absent;
  }
}

// Covers a save into a file with content of its own. The delta has no line for house_rule, so that
// key can survive only through the merge with the existing text, while guardian_temperature is
// also carried by the delta.
TEST_F(ProjectDeltaTest, ASaveKeepsEveryLoadedSettingOfTheTablesItWrites) {
  const std::string file =
      "[agent]\n"
      "# ours\n"
      "planner_model = \"p\"\n"
      "guardian_temperature = 0.4\n"
      "auto_plan_classifier = \"c\"\n"
      "house_rule = \"kept\"\n"
      "\n"
      "[sandbox]\n"
      "allow_write = [\"/tmp\"]\n"
      "forbid_read = [\"/secret\"]\n";
  Config c = load(file);
  // One key changes in each table, so both are written again and their untouched keys are put at
  // risk.
  c.Agent.PlannerModel = "q";
  c.Sandbox.AllowWrite = {"/tmp", "/var/tmp"};
  // Stops the test on failure, since the checks below would otherwise read the old file and report
  // misleading misses.
  ASSERT_TRUE(SaveTo(c, project().string()).has_value());
  const std::string text = ReadFile(project());
  for (const char* kept : {"guardian_temperature = 0.4", "auto_plan_classifier = \"c\"", "house_rule = \"kept\"",
                           "forbid_read = [\"/secret\"]", "planner_model = \"q\"", "\"/var/tmp\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
}

}  // namespace
}  // namespace qm::config
