/*
 * Checks that a configuration survives being rendered to TOML text and decoded again, and that
 * each scope writes its own share of the settings. The first tests work on strings: they render,
 * then pass the text through decoded(), which starts from Default(), so a value the renderer
 * dropped comes back as the default and the comparison fails. The WriteTest cases go on to real
 * files and look at modes, symbolic links and what is left after a load, a change and a save.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/render.h"
#include "config/test_env.h"
#include "config/write.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::FileMode;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

// Decodes over a fresh Default(), so keys missing from the text keep their default values. EXPECT
// is used because ASSERT can't be used in a function that returns a value. gtest evaluates the
// streamed part just on failure, so r.error() isn't called while r holds a value.
Config decoded(const std::string& text) {
  Config c = Default();
  auto r = decodeTOMLBytes(text, c);
  EXPECT_TRUE(r.has_value()) << r.error().Message() << "\n" << text;
  return c;
}

// A configuration that touches every kind of field the tables know.
Config busy() {
  Config c = Default();
  // Version 0 is not expected to survive: the round trip has to give the version of Default()
  // back.
  c.ConfigVersion = 0;
  c.DefaultModel = "gw/vendor/model-x";
  c.Language = "zh";
  c.UI.ShowTurnUsage = false;  // false over a true default
  c.Desktop.Language = "en";
  c.Desktop.ProviderAccess = std::vector<std::string>{};  // present but empty
  c.Desktop.CheckUpdates = false;
  // The space in the slot name forces the key to be quoted in TOML, as it does for the server name
  // "go pls" below.
  c.Desktop.SurfaceSlots = {{"left pane", "files"}};
  c.Desktop.Appearance.Wallpaper.Opacity = 0.5;
  c.Agent.SystemPrompt = "line \"one\"\n\ttab \\ back\x01 \xe4\xbd\xa0\xe5\xa5\xbd";
  c.Agent.Temperature = 1;
  c.Agent.SubagentModels = {{"review", "gw/m"}};
  c.Tools.BashTimeoutSeconds = 0;  // present zero
  c.Permissions.Allow = {"Bash(git *)"};
  c.LSP.Servers["go pls"] = LSPServer{"gopls", {"serve"}, {{"GOFLAGS", "-mod=mod"}}, "go", {".go"}, ""};
  c.Storage = {{"state", "/srv/state"}};
  c.Remote.Hosts.push_back(RemoteHostEntry{});
  c.Remote.Hosts.back().Name = "box";
  c.Remote.Hosts.back().Forwards = {{"local", "127.0.0.1:8080", "localhost:80"}};
  ProviderEntry gw;
  gw.Name = "gw";
  gw.Kind = "openai";
  gw.BaseURL = "https://gw.example/v1";
  gw.Models = {"vendor/model-x", "m"};
  // Zero, a fraction and a whole number in one price, so that all three have to read back
  // unchanged.
  gw.Price = Pricing{0, 1.5, 3, "USD"};
  gw.Prices["m"] = Pricing{};  // present, all zero
  // The list is present but empty, which differs from no list. operator[] creates the override
  // here, and the next line reaches the same entry again.
  gw.ModelOverrides["vendor/model-x"].SupportedEfforts = std::vector<std::string>{};
  gw.ModelOverrides["vendor/model-x"].Vision = false;
  // TOML has no null, so the "skip" key is expected to vanish in rendering while its neighbours
  // come back equal.
  gw.ExtraBody = {{"reasoning", nlohmann::json{{"effort", "high"}, {"n", 2}, {"ratio", 0.5}, {"skip", nullptr}}},
                  {"tags", nlohmann::json::array({"a", 1, true})}};
  gw.WebSearch = false;
  // Replaces the built-in providers instead of adding to them, so exactly one entry is expected
  // after reading back.
  c.Providers = {gw};
  // From here to the end of the function this variable hides the namespace alias fs.
  PluginEntry fs;
  fs.Name = "fs";
  fs.Command = "srv";
  fs.Env = {{"TOKEN", "${TOKEN}"}};
  fs.ToolTimeoutSeconds = {{"read", 30}};
  fs.AutoStart = false;
  c.Plugins = {fs};
  return c;
}

TEST(RenderTOML, UserScopeReadsBackTheSameSettings) {
  const Config c = busy();
  const std::string text = RenderTOMLForScope(c, "user");
  const Config back = decoded(text);
  // Rendering what was read back gives the same text: nothing was lost or changed.
  EXPECT_EQ(RenderTOMLForScope(back, "user"), text);
  EXPECT_EQ(back.ConfigVersion, Default().ConfigVersion);
  EXPECT_EQ(back.DefaultModel, "gw/vendor/model-x");
  EXPECT_FALSE(back.UI.ShowTurnUsage);
  // ASSERT ends the test if the list is absent, before the next line dereferences the optional.
  ASSERT_TRUE(back.Desktop.ProviderAccess.has_value());
  EXPECT_TRUE(back.Desktop.ProviderAccess->empty());
  EXPECT_EQ(back.Desktop.CheckUpdates, std::optional<bool>(false));
  EXPECT_EQ(back.Agent.SystemPrompt, c.Agent.SystemPrompt);
  EXPECT_EQ(back.Tools.BashTimeoutSeconds, std::optional<int64_t>(0));
  EXPECT_EQ(back.LSP.Servers.at("go pls").Env, c.LSP.Servers.at("go pls").Env);
  EXPECT_EQ(back.Storage, c.Storage);
  ASSERT_EQ(back.Remote.Hosts.size(), 1u);
  EXPECT_EQ(back.Remote.Hosts[0].Forwards[0].Target, "localhost:80");
  ASSERT_EQ(back.Providers.size(), 1u);  // the built-in entries are not merged in
  const ProviderEntry& p = back.Providers[0];
  EXPECT_EQ(p.Price, c.Providers[0].Price);
  EXPECT_EQ(p.Prices.at("m"), Pricing{});
  // std::in_place builds an optional that holds an empty vector. A default-constructed optional
  // would hold nothing, and that difference is what is tested.
  EXPECT_EQ(p.ModelOverrides.at("vendor/model-x").SupportedEfforts,
            std::optional<std::vector<std::string>>(std::in_place));
  EXPECT_EQ(p.ModelOverrides.at("vendor/model-x").Vision, std::optional<bool>(false));
  EXPECT_EQ(p.ExtraBody.at("reasoning"), (nlohmann::json{{"effort", "high"}, {"n", 2}, {"ratio", 0.5}}));
  EXPECT_EQ(p.ExtraBody.at("tags"), nlohmann::json::array({"a", 1, true}));
  ASSERT_EQ(back.Plugins.size(), 1u);
  EXPECT_EQ(back.Plugins[0].AutoStart, std::optional<bool>(false));
  EXPECT_EQ(back.Plugins[0].ToolTimeoutSeconds, c.Plugins[0].ToolTimeoutSeconds);
}

TEST(RenderTOML, StringsOfEveryByteReadBack) {
  Config c = Default();
  // Appends bytes 1 to 127 to the default prompt. In a TOML basic string the quote, the backslash
  // and the control characters other than tab need escapes.
  for (int b = 1; b < 0x80; ++b) c.Agent.SystemPrompt += static_cast<char>(b);
  // Byte 0xff can't occur in UTF-8, which TOML text has to be, so it cannot come back as it was.
  // The three bytes expected below are U+FFFD, the replacement character.
  c.Agent.PlannerModel = "bad \xff utf-8";
  const Config back = decoded(RenderTOMLForScope(c, "user"));
  EXPECT_EQ(back.Agent.SystemPrompt, c.Agent.SystemPrompt);
  EXPECT_EQ(back.Agent.PlannerModel, "bad \xef\xbf\xbd utf-8");
}

TEST(RenderTOML, DefaultsAndAbsentConfig) {
  // Neither a null configuration nor the scope name "anything" is an error. With nothing set apart
  // from the defaults, just the version and the default model are written.
  const std::string text = RenderTOMLForScope(nullptr, "anything");
  EXPECT_EQ(text, "config_version = 6\ndefault_model = \"deepseek-flash\"\n");
  EXPECT_EQ(RenderTOMLForScope(Default(), ""), text);
}

TEST(RenderTOML, ProvidersClearedOverTheBuiltInList) {
  Config c = Default();
  // Leaving the key out would let decoded() keep the built-in list from Default(), so the
  // rendering has to state that the list is empty.
  c.Providers.clear();
  EXPECT_TRUE(decoded(RenderTOMLForScope(c, "user")).Providers.empty());
}

// The project rendering leaves out what the loader would not take from a
// project file, and nothing else.
TEST(RenderTOML, ProjectScopeLeavesOutWhatOnlyTheUserMaySet) {
  // busy() already sets storage, remote hosts, the Bash rule and both language keys. The lines
  // below give more sections a value, because a key left at its default could be missing for that
  // reason alone.
  Config c = busy();
  c.Secrets.FilterSubprocessEnv = true;
  c.CLI.UpdateChannel = "beta";
  c.Desktop.Theme = "dark";
  c.Billing.DisplayCurrency = "CNY";
  c.Notifications.Enabled = true;
  c.CredentialsStore = "file";
  c.Desktop.DefaultToolApprovalMode = "ask";
  c.Network.ProxyURL = "http://127.0.0.1:1";
  const std::string text = RenderTOMLForScope(c, "project");
  // Each string is searched for in the whole text. The language string includes its value because
  // the desktop language, "en", has to go while the top-level one, "zh", stays.
  for (const char* absent : {"[storage]", "[secrets]", "remote", "credentials_store", "update_channel",
                             "display_currency", "language = \"en\"", "Bash(git *)", "[network]"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
  for (const char* present :
       {"[notifications]\nenabled = true\n", "check_updates = false", "surface_slots", "provider_access = []\n",
        "default_tool_approval_mode = \"ask\"", "language = \"zh\"", "[lsp.servers.\"go pls\"]", "theme = \"dark\""}) {
    EXPECT_NE(text.find(present), std::string::npos) << present << "\n" << text;
  }
}

TEST(RenderTOML, EachScopeWritesItsOwnServers) {
  Config c = Default();
  // Spelling out std::pair in the first element fixes the element type, so the others can be plain
  // braces. The last entry has no source.
  for (auto [name, source] : {std::pair{"u", MCPConfigSource::UserConfig},
                              {"p", MCPConfigSource::ProjectConfig},
                              {"pkg", MCPConfigSource::PluginPackage},
                              {"mem", std::string_view()}}) {
    PluginEntry e;
    e.Name = name;
    e.Command = "srv";
    e.Source.value = std::string(source);
    c.Plugins.push_back(e);
  }
  auto names = [](const Config& cfg) {
    std::vector<std::string> out;
    for (const PluginEntry& p : cfg.Plugins) out.push_back(p.Name);
    return out;
  };
  // The entry without a source is written in all three scopes, and list order is kept. "full" also
  // takes the plugin package entry, which the other two leave out.
  EXPECT_EQ(names(decoded(RenderTOMLForScope(c, "user"))), (std::vector<std::string>{"u", "mem"}));
  EXPECT_EQ(names(decoded(RenderTOMLForScope(c, "project"))), (std::vector<std::string>{"p", "mem"}));
  EXPECT_EQ(names(decoded(RenderTOMLForScope(c, "full"))), (std::vector<std::string>{"u", "p", "pkg", "mem"}));
}

TEST(RenderTOML, ProjectViewPutsShadowedProvidersBack) {
  Config c = Default();
  ProviderEntry user, proj, shadowed;
  user.Name = "work";
  user.Model = "u";
  proj.Name = "mine";
  proj.Model = "p";
  shadowed.Name = "work";
  shadowed.Model = "s";
  c.Providers = {user, proj};
  c.providerSources = {{"work", "user"}, {"mine", "project"}};
  c.shadowedProjectProviders = {shadowed};
  // Two providers are called "work". The user's, with model "u", is dropped from the view because
  // of its source, and the project's own, with model "s", returns from the shadowed list and
  // follows "mine".
  const Config view = projectScopedConfigForRender(c);
  ASSERT_EQ(view.Providers.size(), 2u);
  EXPECT_EQ(view.Providers[0].Model, "p");
  EXPECT_EQ(view.Providers[1].Model, "s");
  EXPECT_EQ(c.Providers[0].Model, "u");  // the given configuration is untouched
}

// The path decides how a file is treated: the user file gets mode 0600 and its link is followed,
// the project file gets 0644 and a link leading out of its folder is refused.
class WriteTest : public ConfigEnvTest {
 protected:
  fs::path user() const { return quillmotHome() / "config.toml"; }
  fs::path project() const { return dir() / "ws" / "quillmot.toml"; }
};

TEST_F(WriteTest, WriteFileModesAndLinks) {
  Config c = Default();
  c.Agent.Temperature = 0.25;
  fs::create_directories(quillmotHome());
  // Argument-dependent lookup on Config finds the config function here. Calls with a path as first
  // argument go to the testing helper of the same name.
  ASSERT_TRUE(WriteFile(c, user().string()).has_value());
  EXPECT_EQ(FileMode(user()), 0600u);
  ASSERT_TRUE(WriteFile(c, project().string()).has_value());
  EXPECT_EQ(FileMode(project()), 0644u);
  EXPECT_DOUBLE_EQ(decoded(ReadFile(project())).Agent.Temperature, 0.25);

  // A user file that is a link is written at its target; the link stays.
  const fs::path target = dir() / "elsewhere" / "real.toml";
  WriteFile(target, "");
  // create_symlink fails if the name exists, so the regular file written above has to go first.
  fs::remove(user());
  fs::create_symlink(target, user());
  ASSERT_TRUE(WriteFile(c, user().string()).has_value());
  EXPECT_TRUE(fs::is_symlink(user()));
  EXPECT_DOUBLE_EQ(decoded(ReadFile(target)).Agent.Temperature, 0.25);

  // A path of blanks alone counts as empty and gives an error.
  auto empty = writeConfigFileResolved("  ", "x", 0600);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "save: empty config path");
}

TEST_F(WriteTest, SavedProjectFileKeepsWhatItSetEvenAtTheDefault) {
  // "ask" is the default, but over a user's "allow" it is what the project means.
  WriteFile(project(), "[permissions]\nmode = \"ask\"\n[agent]\ntemperature = 0.5\n[skills]\npaths = []\n");
  auto c = loadForEditStrict(project().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  c->Agent.Temperature = 0.75;
  ASSERT_TRUE(SaveTo(*c, project().string()).has_value());
  EXPECT_EQ(FileMode(project()), 0644u);
  const std::string text = ReadFile(project());
  EXPECT_NE(text.find("[permissions]\nmode = \"ask\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[skills]\npaths = []\n"), std::string::npos) << text;
  // The metadata tells which keys the text itself contains. The decoded values can't show that,
  // since missing keys hold defaults.
  Metadata md;
  Config back = Default();
  ASSERT_TRUE(decodeTOMLBytes(text, back, &md).has_value());
  EXPECT_DOUBLE_EQ(back.Agent.Temperature, 0.75);
  EXPECT_TRUE(md.IsDefined({"permissions", "mode"}));
  // Nothing of the defaults is pinned into the project file.
  EXPECT_FALSE(md.IsDefined({"providers"}));
  EXPECT_FALSE(md.IsDefined({"ui"}));
}

TEST_F(WriteTest, ProjectFileLinkedOutsideItsFolderIsRefused) {
  // Lies beside the ws folder, not in it.
  const fs::path outside = dir() / "outside.toml";
  WriteFile(outside, "");
  fs::create_directories(project().parent_path());
  fs::create_symlink(outside, project());
  EXPECT_FALSE(SaveTo(Default(), project().string()).has_value());
  // The target is still empty, so nothing was written through the link before the refusal.
  EXPECT_EQ(ReadFile(outside), "");
}

TEST_F(WriteTest, SaveUserFileWholeWithOwnerOnlyMode) {
  fs::create_directories(quillmotHome());
  // Mode 0644 at the start shows that saving tightens an existing user file to 0600 instead of
  // keeping its mode.
  WriteFile(user(), "# old comment\n[agent]\ntemperature = 0.1\n", 0644);
  Config c = loadForEdit(user().string(), false);
  c.DefaultModel = "deepseek-pro";
  ASSERT_TRUE(SaveTo(c, user().string()).has_value());
  EXPECT_EQ(FileMode(user()), 0600u);
  const Config back = decoded(ReadFile(user()));
  EXPECT_EQ(back.DefaultModel, "deepseek-pro");
  EXPECT_DOUBLE_EQ(back.Agent.Temperature, 0.1);
}

}  // namespace
}  // namespace qm::config
