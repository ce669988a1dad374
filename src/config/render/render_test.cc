// The rendered configuration file: the reviewed texts of the defaults and of
// one rich configuration, the rules of each table as a table of cases, and
// the read-back property (a rendered file, loaded again, renders the same).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/file_write.h"
#include "config/render/render.h"
#include "config/render/render_internal.h"
#include "config/render/render_rich_test.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::FileMode;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;
using testfixture::plugin;
using testfixture::richConfig;

// The first line where two texts part, for a readable failure.
std::string firstDifference(const std::string& a, const std::string& b) {
  // Counts the characters both texts share from the start. It stops at the first mismatch or at
  // the end of the shorter text, so a text that is only a prefix of the other also gets a
  // position.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Searches backwards from the character before the mismatch, so a newline at the mismatch itself
  // is not taken for the start of its line. At i = 0 the search starts at 0, because i - 1 would
  // wrap around to the largest size_t.
  const size_t from = a.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  // For "x=1\ny=2\n" against "x=1\ny=3\n", i is 6, the newline before it is at 3 and start is 4,
  // which gives "y=2" and "y=3". One start serves both texts because they are equal up to i. If no
  // newline follows, find returns npos and substr stops at the end of the text.
  return "first:  " + a.substr(start, a.find('\n', i) - start) + "\nsecond: " + b.substr(start, b.find('\n', i) - start);
}

// Loads the text over a fresh default configuration, so a key missing from the text shows up as
// its default. A failed load is recorded with the whole text, but the test goes on with whatever
// was decoded up to then.
Config decoded(const std::string& text) {
  Config c = Default();
  auto r = decodeTOMLBytes(text, c);
  EXPECT_TRUE(r.has_value()) << r.error().Message() << "\n" << text;
  return c;
}

// Adds nothing to the base fixture; it only gives these tests their own suite name.
class RenderFileTest : public ConfigEnvTest {};

// The texts in testdata were reviewed by hand against the line formats.
// QM_UPDATE_GOLDEN=1 rewrites them after a deliberate change.
TEST_F(RenderFileTest, DefaultsAndARichConfigurationRenderTheReviewedTexts) {
  // The table below keeps pointers to this object, so it has to live as long as the loop does.
  const Config rich = richConfig();
  const struct {
    const char* file;
    const Config* config;
    const char* scope;
  } cases[] = {
      {"default_user.toml", nullptr, "user"},     {"default_project.toml", nullptr, "project"},
      {"default_full.toml", nullptr, "full"},     {"rich_user.toml", &rich, "user"},
      {"rich_project.toml", &rich, "project"},
  };
  for (const auto& c : cases) {
    const fs::path golden = fs::path(QM_CONFIG_TESTDATA) / c.file;
    const std::string got = RenderTOMLForScope(c.config, c.scope);
    // In update mode the file is rewritten just before it is compared, so the comparison then
    // passes by construction. Only a run without the variable checks anything against the stored
    // text.
    if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) WriteFile(golden, got);
    EXPECT_EQ(got, ReadFile(golden)) << c.file;
    // Every rendered text is a file the loader reads.
    (void)decoded(got);
  }
  // An absent configuration is the defaults; an unknown scope is the full one.
  const Config defaults = Default();
  // Scope names are case-sensitive: "User" is not "user" and gives the same full text as an empty
  // or invented name.
  for (const char* scope : {"", "User", "everything"}) {
    EXPECT_EQ(RenderTOMLForScope(&defaults, scope), RenderTOMLForScope(nullptr, "full")) << scope;
  }
}

// Each case edits a fresh default configuration, renders it in one scope and searches the text for
// fragments. The text is also loaded back, so a rule that produces invalid TOML fails here too.
TEST_F(RenderFileTest, EachTableFollowsItsRules) {
  // Fragments in present must occur somewhere and those in absent nowhere, both matched as plain
  // substrings. A leading newline ties a fragment to the start of a line: "\n[[plugins]]" misses
  // the commented "# [[plugins]]", so a case can ask for the example and rule out a live entry at
  // once.
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* scope;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"version below 1 is the default", [](Config& c) { c.ConfigVersion = 0; }, "user",
       {"config_version = 6   # schema marker"}, {}},
      {"project scope leaves out the user-only tables",
       [](Config& c) {
         // The user-only tables are given values that differ from the defaults, so their absence
         // from the text comes from the scope and not from having nothing to say.
         c.Storage = {{"state", "/s"}};
         c.Secrets.ProtectSensitiveFiles = true;
         c.Remote.ImportSSHConfig = true;
         c.Telemetry.CLIMetrics = "on";
         c.Serve.Token = "t";
         c.CLI.UpdateChannel = "beta";
       },
       "project",
       {"[agent]\n", "[tools]\n", "[lsp]\n", "[skills]\n", "[memory]\n", "[permissions]\n", "[sandbox]\n",
        "[statusline]\n", "# language      = \"zh\"", "# [[plugins]]\n"},
       {"credentials_store", "[telemetry]", "[notifications]", "[storage]", "[secrets]", "[remote]", "[ui]",
        "[desktop]", "[network]", "[environment]", "[[providers]]", "[bot]", "[serve]", "[cli]"}},
      {"a project [ui] that differs is written whole", [](Config& c) { c.UI.ShowReasoning = true; }, "project",
       {"[ui]\ntheme = \"auto\"", "show_reasoning = true", "show_turn_usage = true"}, {}},
      {"project [ui] close behavior", [](Config& c) { c.UI.CloseBehavior = "exit"; }, "project",
       {"close_behavior = \"quit\"   # legacy desktop close behavior"}, {}},
      {"user [ui] close behavior is its own value", [](Config& c) {
         // The two close behaviors are set to opposite values, so the expected "quit" can only
         // come from the [ui] setting "exit", not from the desktop one.
         c.UI.CloseBehavior = "exit";
         c.Desktop.CloseBehavior = "background";
       }, "user", {"close_behavior = \"quit\"   # legacy desktop close behavior"}, {}},
      {"project provider access, even empty",
       [](Config& c) { c.Desktop.ProviderAccess = std::vector<std::string>{}; }, "project",
       {"[desktop]\nprovider_access = []   # providers available to this workspace in the desktop model switcher\n\n"},
       {}},
      {"layout dual is desktop", [](Config& c) { c.UI.ShortcutLayout = "dual"; }, "user",
       {"\nshortcut_layout = \"desktop\"   # classic|desktop"}, {}},
      {"other layouts show the example", [](Config& c) { c.UI.ShortcutLayout = "weird"; }, "user",
       {"# shortcut_layout = \"desktop\""}, {}},
      {"a blank cursor shape is the example", [](Config& c) { c.UI.CursorShape = "  "; }, "user",
       {"# cursor_shape = \"bar\""}, {}},
      {"unknown cli_metrics writes no table", [](Config& c) { c.Telemetry.CLIMetrics = "sometimes"; }, "user", {},
       {"[telemetry]"}},
      {"proxy type and port",
       [](Config& c) {
         // An empty type is written as socks5, while a port of -1 leaves only the commented
         // example.
         c.Network.Proxy.Type = "";
         c.Network.Proxy.Port = -1;
       },
       "user", {"type = \"socks5\"   # http|https|socks5|socks5h\n", "# port = 7890\n"}, {}},
      {"user scope comments the built-in prompt", [](Config&) {}, "user",
       {"# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version\n"}, {}},
      {"full scope writes an empty prompt", [](Config& c) { c.Agent.SystemPrompt.clear(); }, "full",
       {"[agent]\nsystem_prompt = \"\"\"\n\"\"\"\n"}, {}},
      {"a prompt of spaces stays commented", [](Config& c) { c.Agent.SystemPrompt = "   "; }, "user",
       {"# system_prompt = \"\"\"...\"\"\""}, {}},
      {"agent limits against the defaults",
       [](Config& c) {
         // A depth of 2, a token count of 0 and the language "detect" leave only commented
         // examples. The rich configuration uses 1 and 4096 for the two numbers instead.
         c.Agent.MaxSubagentDepth = 2;
         c.Agent.UserTurnKeepTokens = 0;
         c.Agent.ReasoningLanguage = "detect";
       },
       "user",
       {"# max_subagent_depth = 2", "# user_turn_keep_tokens = 8192", "# reasoning_language = \"zh\"",
        "# keep                = [\"errors\"]"},
       {}},
      {"models list wins over model; no default without it",
       [](Config& c) {
         // Cut to one provider because the absent fragments are searched for in the whole text; a
         // "default     =" line from another built-in entry would fail the case for the wrong
         // reason.
         c.Providers.resize(1);
         c.Providers[0].Models.clear();
         c.Providers[0].Model = "solo";
         // Set although there is no model list, to show that default is written only beside
         // models.
         c.Providers[0].Default = "solo";
         c.Providers[0].APIKeyEnv.clear();
         c.Providers[0].BillingMode = "payg";
         c.Providers[0].SupportedEfforts = {};
       },
       "user",
       {"model       = \"solo\"\n", "api_key_env = \"\"\n", "# max_output_tokens = 131072",
        "billing_mode = \"payg\""},
       {"default     =", "supported_efforts =", "cache_ttl_minutes"}},
      {"project providers equal to the built-in list are not written", [](Config&) {}, "project", {},
       {"[[providers]]"}},
      {"one changed provider writes every entry", [](Config& c) { c.Providers[1].ContextWindow = 1000; }, "project",
       {"name        = \"deepseek-flash\"", "context_window = 1000"}, {}},
      {"tools without settings",
       [](Config& c) {
         // A bash timeout of -5 and an MCP timeout of 0 are both written as their defaults, 120
         // and 300. The stalled warning differs: its 0 is a value of its own and is written as 0.
         c.Tools.BashTimeoutSeconds = -5;
         c.Tools.MCPCallTimeoutSeconds = 0;
         c.Tools.BackgroundJobs.StalledWarningSeconds = 0;
         c.Tools.Search.Engine = "";
       },
       "user",
       {"enabled = []   # empty = all built-in tools\n", "bash_timeout_seconds = 120 ", "mcp_startup_timeout_seconds = 30 ",
        "mcp_call_timeout_seconds = 300 ", "stalled_warning_seconds = 0 ", "# prefer = \"auto\"",
        "# path   = \"/opt/homebrew/bin/bash\""},
       {"[tools.search]"}},
      {"permissions without rules",
       [](Config& c) { c.Permissions.Mode.clear(); }, "user",
       {"mode  = \"ask\"\n# allow_dynamic_bash = false   # advanced opt-in; deny/ask and exact rules still take "
        "precedence\n# deny = [\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode\n# allow = "
        "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted\n# ask = [\"Edit(src/**)\"]   # force a "
        "prompt even if otherwise allowed\n\n"},
       {}},
      {"bot defaults in the project scope write nothing; one route writes them all",
       [](Config& c) { c.Bot.Routes.push_back({"", "qq", "", "", "", "", "", "", ""}); }, "project",
       {"[bot]\n", "[[bot.routes]]\nplatform = \"qq\"\n\n[bot.pairing]", "[bot.weixin]"}, {}},
      {"bot defaults in the user scope",
       [](Config& c) { c.Bot.Control.Addr = "   "; }, "user",
       {"debounce_ms = 1500\n", "queue_mode = \"steer\"   # steer|followup|collect|interrupt\n",
        "# addr = \"127.0.0.1:37913\"\n", "domain = \"feishu\"\n", "mode = \"webhook\"\nwebhook_port = 8080\n"},
       {"[[bot.routes]]", "[[bot.connections]]"}},
      {"secrets both off", [](Config&) {}, "user",
       {"# filter_subprocess_env = false", "# protect_sensitive_files = false"}, {}},
      {"an MCP server from a package or .mcp.json is not the user's",
       [](Config& c) { c.Plugins = {plugin("pkg", MCPConfigSource::PluginPackage), plugin("j", "project_mcp_json")}; },
       "user", {"# [[plugins]]\n", "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n"}, {"\n[[plugins]]"}},
      {"plugin timeouts at zero write nothing",
       [](Config& c) {
         // An empty source counts as the user's own server, so this entry is written, unlike the
         // package and .mcp.json ones in the case above.
         PluginEntry p = plugin("p", "");
         // A blank tool name drops the first pair and a zero the second. Nothing remains of the
         // map, so its key must not appear at all.
         p.ToolTimeoutSeconds = {{" ", 5}, {"x", 0}};
         p.Concurrency = "  ";
         c.Plugins = {p};
       },
       "user", {"[[plugins]]\nname    = \"p\"\ncommand = \"srv-p\"\n"},
       {"tool_timeout_seconds", "\nstartup_timeout_seconds", "\nconcurrency", "auto_start"}},
  };
  for (const Case& tc : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    Config c = Default();
    tc.edit(c);
    const std::string text = RenderTOMLForScope(c, tc.scope);
    for (const std::string& p : tc.present) EXPECT_NE(text.find(p), std::string::npos) << tc.name << ": " << p;
    for (const std::string& a : tc.absent) EXPECT_EQ(text.find(a), std::string::npos) << tc.name << ": " << a;
    (void)decoded(text);
  }
}

TEST_F(RenderFileTest, SandboxBashIsTheAnswerOfTheSystemItRunsOn) {
  // Here (Linux) the sandbox is on unless the user turns it off.
  const std::pair<const char*, const char*> rows[] = {{"enforce", "enforce"}, {"", "enforce"}, {" off ", "off"}};
  // Goes through the public renderer, which takes the system from the machine the test runs on. An
  // empty setting is written out as "enforce", and " off " is trimmed before it is compared.
  for (const auto& [configured, want] : rows) {
    Config c = Default();
    c.Sandbox.Bash = configured;
    EXPECT_NE(RenderTOMLForScope(c, "user").find(std::string("bash    = \"") + want + "\"\n"), std::string::npos)
        << configured;
  }
  // The table writer takes the system's name as an argument, so the Windows answers can be checked
  // on Linux. There the result is "off" even when "enforce" is configured.
  const std::pair<const char*, const char*> windows[] = {{"enforce", "off"}, {"", "off"}, {"off", "off"}};
  for (const auto& [configured, want] : windows) {
    Config c = Default();
    c.Sandbox.Bash = configured;
    std::string out;
    renderSandboxTable(out, c, "windows");
    EXPECT_NE(out.find(std::string("bash    = \"") + want + "\"\n"), std::string::npos) << configured;
  }
}

// Saving rewrites the whole user file, so a setting the writer forgot would vanish on the next
// save. The rich configuration is rendered, loaded again and checked field by field for such
// settings.
TEST_F(RenderFileTest, LoadedSettingsWithoutALineSurviveAWholeFileSave) {
  const Config rich = richConfig();
  const std::string text = RenderTOMLForScope(rich, "user");
  const Config back = decoded(text);
  EXPECT_EQ(back.CLI.UpdateChannel, "nightly");
  EXPECT_EQ(back.Serve.AuthMode, "password");
  EXPECT_EQ(back.Serve.PasswordHash, "$2b$10$hash");
  EXPECT_TRUE(back.Serve.BehindProxy);
  EXPECT_EQ(back.Tools.Search.Engine, "rg");
  EXPECT_EQ(back.Tools.Search.RgPath, "/usr/bin/rg");
  EXPECT_EQ(back.Desktop.UpdateChannel, "beta");
  EXPECT_EQ(back.Desktop.MaxPanes, 12);
  // Stops the test on a mismatch, since the lines after it read the last provider and look up its
  // prices.
  ASSERT_EQ(back.Providers.size(), rich.Providers.size());
  EXPECT_EQ(back.Providers.back().CacheTTLMinutes, 30);
  EXPECT_EQ(back.Providers.back().Prices.at("m").Currency, "USDT");
  EXPECT_EQ(back.Providers.back().Prices.at("x").Currency, "credits");
  // The next line indexes the first element, which would be undefined behaviour on an empty list.
  ASSERT_FALSE(back.Plugins.empty());
  EXPECT_EQ(back.Plugins[0].Tier, "eager");
  // The tables stand after [tools.shell], in this order.
  const size_t shell = text.find("[tools.shell]"), cli = text.find("[cli]"), serve = text.find("[serve]"),
               search = text.find("[tools.search]"), lsp = text.find("[lsp]");
  // If [cli], [serve] or [tools.search] were missing, find would return npos, the largest size_t,
  // and the chain would fail just as it does for a wrong order.
  EXPECT_TRUE(shell < cli && cli < serve && serve < search && search < lsp) << text;
  // Retired keys leave.
  EXPECT_EQ(text.find("cold_resume_prune"), std::string::npos);
  EXPECT_EQ(text.find("soft_compact_ratio"), std::string::npos);
  // Settings the user file holds as configured, no secret value among them.
  EXPECT_NE(text.find("password = \"${QUILLMOT_PROXY_PASSWORD}\""), std::string::npos);
  // A literal token, unlike the proxy password, which is a variable reference; both have to appear
  // exactly as configured.
  EXPECT_NE(text.find("verification_token = \"verify-me\""), std::string::npos);
}

// Random configurations over awkward values: the rendered file loads, and
// what it loads renders the same text, so every live key read back
// normalises to the setting it was written from.
TEST_F(RenderFileTest, GeneratedConfigurationsReadBackToTheSameSettings) {
  // A fixed seed gives the same configurations on each run, so a failing round can be repeated.
  // Indexes are taken by remainder because the standard fixes the output of mt19937 but not that
  // of its distributions.
  std::mt19937 rng(20261217);
  // Covers empty and blank text, mixed case, a trailing space, non-ASCII text with a wide space,
  // quotes and a backslash, control characters, bytes that are not UTF-8, and a variable
  // reference.
  const std::vector<std::string> texts = {"",     "x",          "  ",        "Dark",   "中文\u3000提示", "a\"b\\c",
                                          "\t\n", "bad \xff\xfe", "${VAR}", "on",   "enforce",       "FULL "};
  const std::vector<int64_t> ints = {-5, 0, 1, 2, 7, 100000};
  // 1e-5 and 1e21 are likely to need exponents when printed, and -0.0 equals 0 in comparisons but
  // carries a sign.
  const std::vector<double> floats = {0, 0.5, 1, 2, 1e-5, 1e21, -0.0};
  // The drawing helpers share one generator by reference. Adding, removing or reordering a draw
  // anywhere below therefore changes the values drawn after it, in later rounds as well.
  auto text = [&] { return texts[rng() % texts.size()]; };
  auto whole = [&] { return ints[rng() % ints.size()]; };
  auto real = [&] { return floats[rng() % floats.size()]; };
  auto flag = [&] { return rng() % 2 == 0; };
  auto list = [&] { return rng() % 3 == 0 ? Strings{} : Strings{text(), text()}; };
  // Gives three kinds of result: unset in about 1/3 of draws, set but empty in 2/9, and two texts
  // in 4/9. The return type is spelled out because nullopt and a list do not deduce to one type.
  auto optList = [&]() -> std::optional<Strings> {
    if (rng() % 3 == 0) return std::nullopt;
    return list();
  };
  // Half the maps are empty. The others hold a random key, which may be empty or blank, beside
  // "k", which is not among the sample texts, so the two keys cannot collide.
  auto map = [&] { return rng() % 2 == 0 ? StringMap{} : StringMap{{text(), text()}, {"k", text()}}; };
  // 200 rounds in three scopes make 600 comparisons of a text with its reloaded self.
  for (int round = 0; round < 200; ++round) {
    Config c = Default();
    c.ConfigVersion = whole();
    c.DefaultModel = text();
    c.Language = text();
    c.CredentialsStore = text();
    // Filled by position, like the other brace lists here. A field inserted in the middle of the
    // struct shifts the values after it or breaks the build.
    c.UI = {text(), text(), text(), text(), flag(), flag(), text()};
    c.Desktop.Language = text();
    c.Desktop.Currency = text();
    c.Desktop.LayoutStyle = text();
    c.Desktop.Theme = text();
    c.Desktop.ThemePack = text();
    c.Desktop.SurfaceSlots = map();
    c.Desktop.CloseBehavior = text();
    c.Desktop.StatusBarItems = list();
    c.Desktop.DefaultToolApprovalMode = text();
    c.Desktop.ProviderAccess = optList();
    c.Desktop.ReasoningDisplayMode = text();
    c.Desktop.ConversationWidth = text();
    c.Desktop.PinnedVersion = text();
    c.Desktop.MaxPanes = whole();
    c.Desktop.Appearance = {real(), real(), text(), text(), {text(), real(), real(), real(), real()}};
    c.Billing.DisplayCurrency = text();
    c.Telemetry.CLIMetrics = text();
    c.Notifications = {flag(), flag(), flag(), flag()};
    c.Network = {text(), text(), text(), {text(), text(), whole(), text(), text()}};
    // The first field has three states: unset half of the time, otherwise true or false in equal
    // shares.
    c.Environment = {flag() ? std::optional<bool>(flag()) : std::nullopt, flag(), map()};
    c.Agent.SystemPrompt = text();
    c.Agent.Temperature = real();
    c.Agent.ReasoningLanguage = text();
    c.Agent.CompactRatio = real();
    c.Agent.Keep = optList();
    c.Agent.RecentKeep = whole();
    c.Agent.PlannerModel = text();
    c.Agent.SubagentModels = map();
    c.Agent.GuardianTemperature = real();
    c.Agent.TaskTimeBudgetMinutes = real();
    c.Agent.MaxSubagentDepth = whole();
    c.Agent.AutoPlan = text();
    // Refers into the vector, so nothing further down may add or remove providers; the lines below
    // only change the entry in place.
    ProviderEntry& p = c.Providers[0];
    p.Models = list();
    p.Model = text();
    p.Default = text();
    p.Headers = map();
    p.Price = flag() ? std::optional<Pricing>(Pricing{real(), real(), real(), text()}) : std::nullopt;
    // The "m" prefix keeps the key from being empty or blank whatever text is drawn. The override
    // key gets its "o" for the same effect.
    p.Prices = {{"m" + text(), Pricing{real(), real(), real(), text()}}};
    p.BillingCurrency = text();
    p.BillingMode = text();
    p.VisionModels = optList();
    p.WebSearch = flag() ? std::optional<bool>(flag()) : std::nullopt;
    // Only the fourth field is fixed, as unset; the others are drawn, so overrides arrive with
    // blank names and with zero or negative limits.
    p.ModelOverrides = {{"o" + text(), ProviderModelOverride{text(), optList(), text(), std::nullopt, whole(), whole()}}};
    p.CacheTTLMinutes = whole();
    c.Tools.Enabled = list();
    c.Tools.BashTimeoutSeconds = flag() ? std::optional<int64_t>(whole()) : std::nullopt;
    c.Tools.BackgroundJobs.StalledWarningSeconds = flag() ? std::optional<int64_t>(whole()) : std::nullopt;
    c.Tools.Shell = {text(), text()};
    c.Tools.Search = {text(), text()};
    c.LSP.Servers = {{text(), LSPServer{text(), list(), map(), text(), list(), text()}}};
    c.Skills = {list(), list(), list(), flag(), whole()};
    c.Memory = {whole(), whole(), whole()};
    c.Permissions = {text(), list(), list(), list(), flag()};
    c.Sandbox = {text(), list(), list(), text(), flag()};
    c.Statusline.Command = text();
    c.Bot.Model = text();
    // A commented example reads back as the default: only values that are
    // written live are drawn where the default is set.
    c.Bot.QueueCap = std::max<int64_t>(whole(), 1);
    // The address is kept non-blank because a blank one is written only as a commented example and
    // would read back as the default. The port is at least 1 but can be 100000, above the TCP
    // limit of 65535, so this checks the text and not whether the address is usable.
    c.Bot.Control.Addr = "127.0.0.1:" + std::to_string(std::max<int64_t>(whole(), 1));
    c.Bot.QQ.Model = text();
    c.Bot.Routes = {BotRouteConfig{text(), text(), text(), text(), text(), text(), text(), text(), text()}};
    c.Serve = {text(), text(), text(), flag()};
    c.CLI.UpdateChannel = text();
    c.Storage = {{"cache", "/c" + text()}};
    // The name may be empty or blank, and the source is either the user's or the project's file;
    // package servers are not drawn.
    PluginEntry e = plugin(text(), flag() ? MCPConfigSource::UserConfig : MCPConfigSource::ProjectConfig);
    e.Env = map();
    e.ToolTimeoutSeconds = {{text(), whole()}};
    e.AutoStart = flag() ? std::optional<bool>(flag()) : std::nullopt;
    e.Tier = text();
    c.Plugins = {e};
    for (const char* scope : {"user", "full", "project"}) {
      std::string first = RenderTOMLForScope(c, scope);
      // Wrapped in a string_view so that the characters are compared; comparing the bare pointer
      // with a literal would compare addresses.
      if (std::string_view(scope) == "project") {
        // A project table is written whole when its record differs from the
        // defaults, in its normalised form, which may be the defaults' own
        // (a theme "x" is written "auto"): the text is stable from there.
        first = RenderTOMLForScope(decoded(first), scope);
      }
      // Two renderings are compared rather than two configurations: the first load may normalise
      // values, for example trim or replace them, and what matters is that a further save changes
      // nothing.
      const std::string second = RenderTOMLForScope(decoded(first), scope);
      // A plain truth check instead of an equality macro, so a failure prints the round, the scope
      // and the two differing lines and not both whole files. The first failure ends the test.
      ASSERT_TRUE(second == first) << "round " << round << " scope " << scope << "\n" << firstDifference(first, second);
    }
  }
}

// Feeds in a prompt of over a megabyte, NUL and control bytes, a run of three quotes and broken
// UTF-8. Bytes that are not valid UTF-8 come back as U+FFFD; everything else must come back
// unchanged.
TEST_F(RenderFileTest, BadTextsRenderAFileThatReadsBackTheSame) {
  Config c = Default();
  // The length 7 is given because a NUL would otherwise end the literal at once. The three quotes
  // would close a multi-line TOML string if they were written unescaped. After reading back 9
  // bytes are expected, as the one bad byte becomes a three-byte U+FFFD: 7 - 1 + 3.
  c.Agent.SystemPrompt = std::string(1 << 20, 'p') + std::string("\0\x01\xff\"\"\"\\", 7) + "\r\n";
  c.Agent.PlannerModel = std::string("nul\0byte", 8);
  // The key ends in a lead byte with nothing after it, and the value is the first two bytes of a
  // three-byte character. The cut-off pair becomes one U+FFFD, not two, and the key grows from 5
  // bytes to 7.
  c.Agent.SubagentModels = {{std::string("key\0\xc3", 5), "\xe2\x82"}};
  // 0x7f is a control character but valid UTF-8, so it has to survive, while the 0xff in the key
  // is replaced.
  c.Providers[0].Headers = {{"X-\xff", "v\x7f"}};
  const Config back = decoded(RenderTOMLForScope(c, "full"));
  EXPECT_EQ(back.Agent.SystemPrompt,
            std::string(1 << 20, 'p') + std::string("\0\x01\uFFFD\"\"\"\\", 9) + "\r\n");
  EXPECT_EQ(back.Agent.PlannerModel, c.Agent.PlannerModel);
  EXPECT_EQ(back.Agent.SubagentModels, (StringMap{{std::string("key\0\uFFFD", 7), "\uFFFD"}}));
  EXPECT_EQ(back.Providers[0].Headers, (StringMap{{"X-\uFFFD", "v\x7f"}}));
}

// Names the two destinations the writer treats differently: the user file in the Quillmot home,
// expected with mode 0600, and a project file in a workspace folder, expected with 0644.
class WriteTest : public ConfigEnvTest {
 protected:
  fs::path user() const { return quillmotHome() / "config.toml"; }
  fs::path project() const { return dir() / "ws" / "quillmot.toml"; }
};

TEST_F(WriteTest, WriteFileModesAndLinks) {
  Config c = Default();
  c.Agent.Temperature = 0.25;
  fs::create_directories(quillmotHome());
  // Two functions share this name. With a Config as first argument the call goes to the
  // configuration writer; with a path and a text it is the test helper that just fills a file.
  ASSERT_TRUE(WriteFile(c, user().string()).has_value());
  EXPECT_EQ(FileMode(user()), 0600u);
  EXPECT_TRUE(ReadFile(user()).starts_with("# Quillmot configuration.\n# Resolution order: flag > ./quillmot.toml > "
                                           "~/.quillmot/config.toml > built-in defaults.\n"));
  ASSERT_TRUE(WriteFile(c, project().string()).has_value());
  EXPECT_EQ(FileMode(project()), 0644u);
  EXPECT_DOUBLE_EQ(decoded(ReadFile(project())).Agent.Temperature, 0.25);

  // A user file that is a link is written at its target; the link stays.
  const fs::path target = dir() / "elsewhere" / "real.toml";
  WriteFile(target, "");
  // create_symlink fails if the path already exists, so the regular file from the first half has
  // to go first.
  fs::remove(user());
  fs::create_symlink(target, user());
  ASSERT_TRUE(WriteFile(c, user().string()).has_value());
  // Looks at the path itself without following it. A save that renamed a temporary file over the
  // path would have put a regular file in the link's place.
  EXPECT_TRUE(fs::is_symlink(user()));
  EXPECT_DOUBLE_EQ(decoded(ReadFile(target)).Agent.Temperature, 0.25);

  // A path of only spaces counts as empty and is refused with an error.
  auto empty = writeConfigFileResolved("  ", "x", 0600);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "save: empty config path");
}

TEST_F(WriteTest, SavedProjectFileKeepsWhatItSetEvenAtTheDefault) {
  // "ask" is the default, but over a user's "allow" it is what the project means.
  WriteFile(project(), "[permissions]\nmode = \"ask\"\n[agent]\ntemperature = 0.5\n[skills]\npaths = []\n");
  // Loaded through the edit path and not built from the defaults, because the save has to know
  // which keys the project file set itself.
  auto c = loadForEditStrict(project().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  c->Agent.Temperature = 0.75;
  ASSERT_TRUE(SaveTo(*c, project().string()).has_value());
  EXPECT_EQ(FileMode(project()), 0644u);
  const std::string text = ReadFile(project());
  EXPECT_NE(text.find("[permissions]\nmode = \"ask\"\n"), std::string::npos) << text;
  // An empty list the project wrote is kept as well, so an explicit "none" is not mistaken for an
  // unset key.
  EXPECT_NE(text.find("[skills]\npaths = []\n"), std::string::npos) << text;
  Metadata md;
  Config back = Default();
  // The metadata tells which keys the text really defines. The decoded configuration cannot, since
  // it starts from the defaults and holds a value either way.
  ASSERT_TRUE(decodeTOMLBytes(text, back, &md).has_value());
  EXPECT_DOUBLE_EQ(back.Agent.Temperature, 0.75);
  EXPECT_TRUE(md.IsDefined({"permissions", "mode"}));
  // Nothing of the defaults is pinned into the project file.
  EXPECT_FALSE(md.IsDefined({"providers"}));
  EXPECT_FALSE(md.IsDefined({"ui"}));
}

// A link from the project file to a place outside its folder makes the save fail, whereas the user
// file's link is followed. The target is read afterwards to show that nothing was written before
// the refusal.
TEST_F(WriteTest, ProjectFileLinkedOutsideItsFolderIsRefused) {
  const fs::path outside = dir() / "outside.toml";
  WriteFile(outside, "");
  fs::create_directories(project().parent_path());
  fs::create_symlink(outside, project());
  EXPECT_FALSE(SaveTo(Default(), project().string()).has_value());
  EXPECT_EQ(ReadFile(outside), "");
}

TEST_F(WriteTest, SaveUserFileWholeWithOwnerOnlyMode) {
  fs::create_directories(quillmotHome());
  // Starts with mode 0644, so the 0600 check after the save proves that an existing file is
  // tightened and not just that new files are created that way.
  WriteFile(user(), "# old comment\n[agent]\ntemperature = 0.1\n", 0644);
  Config c = loadForEdit(user().string(), false);
  c.DefaultModel = "deepseek-pro";
  ASSERT_TRUE(SaveTo(c, user().string()).has_value());
  EXPECT_EQ(FileMode(user()), 0600u);
  const Config back = decoded(ReadFile(user()));
  EXPECT_EQ(back.DefaultModel, "deepseek-pro");
  // Set only in the old file, so it shows that the load picked up the earlier setting and the
  // whole-file save carried it over next to the changed model.
  EXPECT_DOUBLE_EQ(back.Agent.Temperature, 0.1);
}

}  // namespace
}  // namespace qm::config
