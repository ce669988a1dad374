// A configuration that fills every table of the rendered file: bots,
// providers with prices and overrides, MCP servers from three sources. The
// writer's tests and its benchmark render it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace qm::config::testfixture {

// Builds sample data for tests: a small helper makes a plugin entry from a name and a source, and
// the larger function starts from the defaults and overwrites fields table by table. Many values
// are deliberately awkward, with mixed case, outer spaces, explicit zeros, or lists that are set
// but empty, so that rendering has something to normalise or preserve. Expected texts and
// read-back checks depend on these exact values and on the order of providers and plugins, so a
// change here changes what those tests compare.
inline PluginEntry plugin(std::string name, std::string_view source) {
  PluginEntry p;
  p.Name = std::move(name);
  // Reads p.Name because the parameter was moved from just above and no longer has a dependable
  // value.
  p.Command = "srv-" + p.Name;
  p.Source.value = std::string(source);
  return p;
}

// Every table, bots, providers with prices and overrides, plugins from
// three sources.
inline Config richConfig() {
  // Starting from the defaults means fields not assigned below keep their default, and the
  // built-in providers stay in the list ahead of the one added here.
  Config c = Default();
  c.DefaultModel = "gw/vendor/model-x";
  c.Language = "zh";
  c.CredentialsStore = "KEYRING";
  c.UI.Theme = "Dark";
  c.UI.ThemeStyle = "aurora";
  c.UI.ShortcutLayout = "dual";
  c.UI.CursorShape = "Block";
  c.UI.ShowReasoning = true;
  c.Desktop.Language = "en";
  c.Desktop.Currency = "rmb";
  c.Desktop.LayoutStyle = "creation";
  c.Desktop.ThemeStyle = "ember";
  c.Desktop.ThemePack = " neon ";
  c.Desktop.Welcomed = true;
  c.Desktop.SurfaceSlots = {{"left pane", "files"}, {"dock", "git"}};
  c.Desktop.ExternalOpener = "VSCode";
  c.Desktop.CloseBehavior = "exit";
  c.Desktop.StatusBarItems = {"nowhere"};
  c.Desktop.DefaultToolApprovalMode = "full-access";
  c.Desktop.CheckUpdates = false;
  c.Desktop.PinnedVersion = "v2.8.1";
  c.Desktop.ProviderAccess = std::vector<std::string>{"gw"};
  c.Desktop.ExpandThinking = true;
  c.Desktop.ReasoningDisplayMode = "Summary";
  c.Desktop.ConversationWidth = "FULL ";
  c.Desktop.UpdateChannel = "beta";
  c.Desktop.MaxPanes = 12;
  c.Desktop.Appearance = {1.25, 15, "Inter", "", {"dune.png", 0.5, 0, 0.25, 1}};
  c.Billing.DisplayCurrency = "usd";
  c.Telemetry.CLIMetrics = "OFF";
  c.Notifications.Enabled = true;
  c.Network.ProxyMode = "CUSTOM";
  c.Network.ProxyURL = "socks5://127.0.0.1:7890";
  // Filled by position. The empty first field is the proxy type, which the writer renders as
  // socks5; the password is a variable reference, and the read-back test expects that same
  // reference in the file.
  c.Network.Proxy = {"", "10.0.0.2", 1080, "me", "${QUILLMOT_PROXY_PASSWORD}"};
  c.Environment.Enabled = false;
  c.Environment.Tools = {{"go", "/usr/local/go/bin/go"}};
  c.Agent.SystemPrompt = "Be brief.\nUse \"quotes\" and C:\\paths.";
  c.Agent.Temperature = 0.3;
  c.Agent.RecoveryModel = "deepseek-pro";
  c.Agent.ReasoningLanguage = "Chinese";
  // Set but empty, which differs from leaving the optional unset.
  c.Agent.Keep = std::vector<std::string>{};
  c.Agent.UserTurnKeepTokens = 4096;
  c.Agent.CheckpointCeilingRatio = 0.5;
  c.Agent.PlannerModel = "deepseek-pro";
  c.Agent.SubagentModels = {{"review", "gw/m"}};
  c.Agent.GuardianTemperature = 0.7;
  c.Agent.TaskCostBudget = 2;
  c.Agent.GoalTokenBudget = -5;
  c.Agent.SubagentEfforts = {{"task", "high"}};
  c.Agent.MaxSubagentDepth = 1;
  c.Agent.MaxParallelWriters = 4;
  c.Agent.OutputStyle = "concise";
  c.Agent.ColdResumePrune = false;  // retired: never written
  c.Agent.SoftCompactRatio = 0.6;   // retired: never written
  ProviderEntry gw;
  gw.Name = "gw";
  gw.Kind = "openai";
  gw.BaseURL = "https://gw.example/v1";
  gw.Models = {"vendor/model-x", "m"};
  gw.Default = "m";
  // Has no effect on the file while Models is filled, since the entry writer prefers the list.
  gw.Model = "ignored";
  gw.APIKeyEnv = "GW_API_KEY";
  gw.Headers = {{"X-Team", "core"}};
  gw.ExtraBody = {{"reasoning", nlohmann::json{{"effort", "high"}}}, {"n", 2}};
  // An explicit false, which must still get its line; leaving the optional unset would write none.
  gw.ResponsesStateful = false;
  gw.ContextWindow = 128000;
  gw.MaxOutputTokens = 65536;
  gw.Price = Pricing{0.2, 2, 8, "USD"};
  // The currencies USDT and credits have to come back unchanged after a save and load, and 1e-5
  // exercises the printing of a very small price.
  gw.Prices = {{"m", Pricing{0.5, 1, 2, "USDT"}}, {"x", Pricing{0, 1e-5, 3, "credits"}}};
  gw.BillingCurrency = " usd ";
  gw.BillingMode = " subscription_equivalent ";
  gw.VisionModels = std::vector<std::string>{};
  gw.WebSearch = false;
  // Indexing creates the override under "m" if it is absent, then sets this one field.
  gw.ModelOverrides["m"].MaxOutputTokens = -1;
  gw.ModelOverrides["vendor/model-x"].SupportedEfforts = std::vector<std::string>{"low", "high"};
  gw.ModelOverrides["vendor/model-x"].Vision = true;
  gw.NoProxy = true;
  gw.CacheTTLMinutes = 30;
  // Stored as a copy, so later changes to gw would not reach the configuration. Appended last,
  // which is why tests find it with Providers.back().
  c.Providers.push_back(gw);
  c.Tools.Enabled = {"read_file", "bash"};
  c.Tools.BashTimeoutSeconds = 0;
  c.Tools.MCPCallTimeoutSeconds = 0;
  c.Tools.BackgroundJobs.StalledWarningSeconds = 100000;
  c.Tools.Shell.Prefer = "pwsh";
  c.Tools.Search = {"rg", "/usr/bin/rg"};
  c.CLI.UpdateChannel = "nightly";
  c.Serve = {"password", "", "$2b$10$hash", true};
  c.LSP.Servers["go"] = LSPServer{"gopls", {"serve"}, {}, "go", {".go"}, "go install gopls"};
  // The space in this name means it cannot be a bare TOML key and has to be quoted in the table
  // header.
  c.LSP.Servers["my server"] = LSPServer{"srv", {}, {{"A", "1"}}, "", {}, ""};
  c.Skills = {{"~/skills"}, {}, {"Review", "review", "bad name!", "lint"}, true, 9};
  c.Memory = {1500, 0, 2400};
  c.Permissions.Mode = "Allow";
  c.Permissions.Deny = {"Bash(rm -rf*)"};
  c.Permissions.Ask = {"Edit(src/**)"};
  c.Sandbox = {"/ws", {"/tmp"}, {"/secret"}, "enforce", false};
  c.Statusline.Command = "status.sh";
  c.Bot.Enabled = true;
  c.Bot.QueueCap = 0;
  c.Bot.Control.Addr = " 127.0.0.1:4000 ";
  c.Bot.Pairing.RequestTTLMinutes = 0;
  c.Bot.QQ.Model = " qq-model ";
  c.Bot.QQ.Access.AllowAll = true;
  c.Bot.Feishu.VerificationToken = "verify-me";
  c.Bot.Feishu.OutboundMediaRoots = {"/media"};
  c.Bot.Routes.push_back({"conn-1", "feishu", "group", "oc_1", "", "", " m ", "", ""});
  c.Bot.DesktopWatchers.push_back({"qq", "conn-2", "", "c2c", "u1"});
  BotConnectionConfig conn;
  conn.ID = "conn-1";
  conn.Provider = "feishu";
  conn.Model = " spaced ";
  conn.Credential = {"cli_a", "FEISHU_SECRET", "", ""};
  conn.SessionMappings = {BotConnectionSessionMapping{}};
  c.Bot.Connections.push_back(conn);
  c.Secrets.FilterSubprocessEnv = true;
  c.Remote.ImportSSHConfig = true;
  RemoteHostEntry host;
  host.Name = "box";
  host.Host = "box.example";
  host.Port = 2222;
  host.IdentityFile = "~/.ssh/id_box";
  host.PasswordEnv = "BOX_PASSWORD";
  host.Workspaces = {"/srv/a"};
  host.UseSSHConfig = true;
  host.Forwards = {{"local", "127.0.0.1:8080", "localhost:80"}};
  c.Remote.Hosts.push_back(host);
  c.Storage = {{"state", "/srv/state"}, {"home", "/ignored"}};
  PluginEntry fs = plugin("fs", MCPConfigSource::UserConfig);
  fs.Args = {"--root", "/ws"};
  fs.Env = {{"TOKEN", "${TOKEN}"}};
  fs.StartupTimeoutSeconds = 60;
  // A zero timeout counts as unset, so "zero" exercises an entry to be dropped beside "read",
  // which has a real value.
  fs.ToolTimeoutSeconds = {{"read", 30}, {"zero", 0}};
  fs.Concurrency = " serial ";
  fs.AutoStart = false;
  fs.Tier = "eager";
  PluginEntry web = plugin("web", MCPConfigSource::ProjectConfig);
  // The helper has already set the command to "srv-web"; it is cleared because this server is
  // reached by URL.
  web.Command.clear();
  web.Type = "http";
  web.URL = "https://mcp.example/v1";
  web.Headers = {{"Authorization", "Bearer ${WEB_KEY}"}};
  web.CallTimeoutSeconds = 600;
  // fs has to stay first, as a test reads its tier back from Plugins[0]. The package entry is one
  // the user file does not take over.
  c.Plugins = {fs, web, plugin("pkg", MCPConfigSource::PluginPackage)};
  return c;
}

}  // namespace qm::config::testfixture
