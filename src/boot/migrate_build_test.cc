/*
 * Runs the configuration migrations inside a full runtime build and checks the notices and the
 * files they leave behind. The build tests write an old configuration first, call BuildRuntime and
 * then look at the recorded events and the disk. The last test calls the migration functions
 * directly to see which errors are dropped.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/migrate.h"
#include "boot/register.h"
#include "config/decode.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// Copies the file unchanged, line breaks and comments included. A file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

class ConfigMigrationBuildTest : public testfixture::BuildFixture {
 protected:
  std::string localConfig() const { return scriptedConfig(); }
  std::vector<event::Event> notices() { return eventsOf(event::Kind::kNotice); }
};

TEST_F(ConfigMigrationBuildTest, AnOlderConfigurationIsImportedBeforeTheLoad) {
  // The scripted provider is written to the old location, so the model found by the build shows
  // that the import ran before the configuration was loaded.
  const fs::path old = home() / ".config" / "quillmot" / "config.toml";
  WriteFile(old, "# from the old release\n" + localConfig());
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->ModelRef, "local/scripted-model");
  const auto n = notices();
  ASSERT_FALSE(n.empty());
  // The import notice is at index 0 because emitMigrationNotices sends it ahead of the other
  // migration notices.
  EXPECT_EQ(n[0].Text, "migrated your previous configuration: " + old.string() + " → " + config::userConfigPath() +
                           ". The old files were left untouched.");
  EXPECT_EQ(n[0].Level, event::Level::kInfo);
  EXPECT_EQ(n[0].Audience, event::kAudienceOperator);
  EXPECT_TRUE(fs::exists(config::userConfigPath()));
  built->Close();
}

TEST_F(ConfigMigrationBuildTest, UntouchedDeepSeekEntriesMoveToTheAnthropicEndpoint) {
  // The two comments show that the file is edited in place: kind becomes "anthropic" and base_url
  // gains "/anthropic", while the comment above the table and the one behind kind survive.
  const std::string deepseek =
      "\n# the official entry, never edited\n[[providers]]\nname = \"deepseek-pro\"\nkind = \"openai\"  # old\n"
      "base_url = \"https://api.deepseek.com\"\nmodel = \"deepseek-v4-pro\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n";
  WriteFile(config::userConfigPath(), localConfig() + deepseek);
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  std::vector<event::Event> upgraded;
  for (auto& e : notices())
    if (e.Text == "DeepSeek official access was upgraded to Anthropic Messages.") upgraded.push_back(e);
  ASSERT_EQ(upgraded.size(), 1u);
  EXPECT_EQ(upgraded[0].Level, event::Level::kInfo);
  // This notice is meant for the user, so it has no audience, unlike the import notice, which
  // names the operator.
  EXPECT_TRUE(upgraded[0].Audience.empty());
  EXPECT_TRUE(upgraded[0].Detail.starts_with("Your unmodified legacy OpenAI Chat Completions configuration"));
  const std::string after = slurp(config::userConfigPath());
  EXPECT_NE(after.find("# the official entry, never edited\n[[providers]]\nname = \"deepseek-pro\"\nkind = "
                       "\"anthropic\"  # old\nbase_url = \"https://api.deepseek.com/anthropic\"\n"),
            std::string::npos)
      << after;
  built->Close();
}

TEST_F(ConfigMigrationBuildTest, AHandledParseErrorIsNotReportedTwice) {
  // The table header lacks its second closing bracket, so the file is not valid TOML and the
  // DeepSeek step fails while parsing.
  WriteFile(config::userConfigPath(), "[[providers]\n");
  // The migrations run again in each round because the drop alters m. The first round keeps the
  // error, the second clears it.
  for (bool handled : {false, true}) {
    legacyMigrations m = runLegacyMigrations(ws_.string());
    ASSERT_NE(As<config::TOMLParseError>(m.deepSeek.err), nullptr) << m.deepSeek.err.Message();
    dropHandledDeepSeekParseError(m, handled);
    EXPECT_EQ(static_cast<bool>(m.deepSeek.err), !handled);
  }
  // Other failures stay whatever the warnings did.
  legacyMigrations m;
  m.deepSeek.err = Error::New("upgrade DeepSeek protocol: could not map provider tables safely");
  dropHandledDeepSeekParseError(m, true);
  EXPECT_TRUE(m.deepSeek.err);
}

}  // namespace
}  // namespace qm::boot
