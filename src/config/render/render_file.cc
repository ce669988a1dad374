// The whole configuration file: header, top-level keys, and every table in
// its place, from [ui] to the MCP servers at the end.
#include <fmt/format.h>

#include "config/credentials.h"
#include "config/render/render.h"
#include "config/render/render_internal.h"
#include "config/schema.h"
#include "config/well_known.h"
#include "netclient/proxy.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Builds the complete TOML text of a configuration by appending to one string, table after table.
// renderTOMLForScopeOn drives it: it settles the scope, picks the configuration to read, writes
// the top-level keys, then hands the buffer to the table writers. Keys with no header must come
// first, because TOML gives a key to the last table header above it. Many unset values come out as
// commented samples, so the file also serves as its own reference. The project scope drops some
// tables altogether and writes others when they differ from the defaults.
void renderUITable(std::string& out, const Config& c, std::string_view scope) {
  out += "[ui]\n";
  out += fmt::format("theme = {}   # auto|dark|light; CLI colors only; QUILLMOT_THEME can override per run\n",
                     tomlQuote(c.UITheme()));
  // The test is on the normalised name, so a style that normalises to nothing gets the commented
  // sample and no live key.
  if (const std::string style = normalizeThemeStyle(c.UI.ThemeStyle); !style.empty()) {
    out += fmt::format("theme_style = {}   # CLI accent palette; QUILLMOT_THEME_STYLE can override per run\n",
                       tomlQuote(style));
  } else {
    out += "# theme_style = \"graphite\"   # graphite|aurora|slate|carbon|nocturne|amber and legacy aliases\n";
  }
  const std::string layout = c.UIShortcutLayout();
  const char* layoutComment = "   # classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y toggles YOLO\n";
  // "classic" leaves no live key behind, only a commented line offering "desktop", so an absent
  // key has to read back as classic. Another layout is written live, for example shortcut_layout =
  // "desktop".
  if (layout == "classic") {
    out += std::string("# shortcut_layout = \"desktop\"") + layoutComment;
  } else {
    out += "shortcut_layout = " + tomlQuote(layout) + layoutComment;
  }
  // Blankness is tested on the stored text while the value written comes from the accessor. A
  // field of nothing but spaces therefore counts as unset and yields the sample line.
  if (!renderBlank(c.UI.CursorShape)) {
    out += fmt::format("cursor_shape = {}   # block|underline|bar; text input cursor shape\n",
                       tomlQuote(c.UICursorShape()));
  } else {
    out += "# cursor_shape = \"bar\"   # block|underline|bar; text input cursor shape\n";
  }
  // Unlike its neighbours this key has no commented sample: a blank value writes nothing. A
  // project file takes the desktop setting instead, since its [desktop] table carries
  // provider_access alone.
  if (!renderBlank(c.UI.CloseBehavior)) {
    // The user file keeps its own [ui] value: [desktop] has a line of its own.
    out += fmt::format(
        "close_behavior = {}   # legacy desktop close behavior; prefer [desktop].close_behavior in user config\n",
        tomlQuote(scope == "project" ? c.DesktopCloseBehavior() : normalizeCloseBehavior(c.UI.CloseBehavior)));
  }
  // The text after the prefix always says true. A false flag becomes "# show_reasoning = true", so
  // it survives a reload only as long as a missing key means false.
  out += std::string(c.UI.ShowReasoning ? "" : "# ") +
         "show_reasoning = true   # CLI: show thinking text by default; false = collapsed (toggle with Ctrl+O)\n";
  // Written live in both states, so a false here stays explicit in the file and does not depend on
  // the default.
  out += fmt::format("show_turn_usage = {}   # CLI/TUI: show per-request token and cost receipts in the transcript\n",
                     tomlBool(c.UI.ShowTurnUsage));
  out += "\n";
}

// Each flag is a live line whatever its value, so turning one off is recorded as false and not by
// leaving the key out.
void renderNotifications(std::string& out, const NotificationsConfig& n) {
  out += "[notifications]\n";
  out += fmt::format("enabled = {}   # system notifications for CLI and desktop turns; default off\n",
                     tomlBool(n.Enabled));
  out += fmt::format("turn_done = {}   # notify when a turn finishes\n", tomlBool(n.TurnDone));
  out += fmt::format("approval_request = {}   # notify when a tool approval is waiting\n", tomlBool(n.ApprovalRequest));
  out += fmt::format("ask_request = {}   # notify when a question is waiting\n", tomlBool(n.AskRequest));
  out += "\n";
}

// Writes two tables in a fixed order. The mode, URL and no_proxy keys must precede the
// [network.proxy] header, or a parser would read them as fields of the proxy table.
void renderNetwork(std::string& out, const NetworkConfig& n) {
  out += "[network]\n";
  out += fmt::format("proxy_mode = {}   # auto|env|custom|off; auto currently uses env proxy\n",
                     tomlQuote(netclient::NormalizeMode(n.ProxyMode)));
  if (!n.ProxyURL.empty()) {
    out += fmt::format("proxy_url  = {}   # custom override, e.g. socks5://127.0.0.1:7890\n", tomlQuote(n.ProxyURL));
  } else {
    out += "# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override\n";
  }
  if (!n.NoProxy.empty()) {
    out += fmt::format("no_proxy   = {}   # honored for proxy_mode = \"custom\"\n", tomlQuote(n.NoProxy));
  } else {
    out += "# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"\n";
  }
  const NetworkProxyConfig& p = n.Proxy;
  out += "\n[network.proxy]\n";
  // An unset type is written live as "socks5", so the saved file names a type even where the
  // configuration held none.
  out += fmt::format("type = {}   # http|https|socks5|socks5h\n", tomlQuote(p.Type.empty() ? "socks5" : p.Type));
  out += p.Server.empty() ? "# server = \"127.0.0.1\"\n" : "server = " + tomlQuote(p.Server) + "\n";
  // Zero and negative ports count as unset: 7890 gives "port = 7890", while 0 gives the commented
  // sample.
  out += p.Port > 0 ? fmt::format("port = {}\n", p.Port) : "# port = 7890\n";
  out += p.Username.empty() ? "# username = \"\"\n" : "username = " + tomlQuote(p.Username) + "\n";
  // The proxy password is a setting the file format keeps (or a ${VAR}
  // reference); the user file is owner-only and a project never holds it.
  if (!p.Password.empty()) {
    // This string passes through fmt, where doubled braces stand for single ones, so the file
    // shows ${VAR}. The sample in the other branch is appended as it is and needs no doubling.
    out += fmt::format("password = {}   # supports ${{VAR}} expansion\n", tomlQuote(p.Password));
  } else {
    out += "# password = \"${QUILLMOT_PROXY_PASSWORD}\"   # optional; supports ${VAR} expansion\n";
  }
  out += "\n";
}

// Both protections are live lines only when on. Off is shown as a comment, which relies on a
// missing key reading as false.
void renderSecrets(std::string& out, const SecretsConfig& s) {
  out += "[secrets]   # credential protection; user/global only, ./quillmot.toml cannot override\n";
  out += s.FilterSubprocessEnv
             ? "filter_subprocess_env = true   # strip credential-named env vars from tool/hook/LSP/MCP subprocesses\n"
             : "# filter_subprocess_env = false   # opt-in; stripping tokens breaks gh, HTTPS git push, npm publish\n";
  out += s.ProtectSensitiveFiles
             ? "protect_sensitive_files = true   # hide .env/.git-credentials/key files/~/.ssh from read tools\n"
             : "# protect_sensitive_files = false   # opt-in; hiding credential files can break legitimate edit "
               "workflows\n";
  out += "\n";
}

// Loaded settings with no line of their own in the commented file: written
// as live lines when they differ from the defaults, so a whole-file save of
// the user file drops nothing it loaded.
void renderCLIAndServe(std::string& out, const Config& c, const Config& d, std::string_view scope) {
  // The header and its single key are written together or not at all, so no empty [cli] table
  // appears.
  if (scope != "project" && c.CLI.UpdateChannel != d.CLI.UpdateChannel) {
    out += "[cli]\nupdate_channel = " + tomlQuote(c.CLI.UpdateChannel) + "\n\n";
  }
  // The whole record is compared first, so the header is written only when some field differs. The
  // keys below are then compared one by one.
  if (scope != "project" && recordDiffers(schema::ServeRecord(), c.Serve, d.Serve)) {
    // The server's login settings live here; the user file is owner-only.
    out += "[serve]\n";
    // The test is difference from the default, not emptiness: a mode cleared to empty is still
    // written when the default is not empty. Keys equal to the default are left out and go on
    // following it.
    if (c.Serve.AuthMode != d.Serve.AuthMode) out += "auth_mode = " + tomlQuote(c.Serve.AuthMode) + "\n";
    if (c.Serve.Token != d.Serve.Token) out += "token = " + tomlQuote(c.Serve.Token) + "\n";
    if (c.Serve.PasswordHash != d.Serve.PasswordHash) {
      out += "password_hash = " + tomlQuote(c.Serve.PasswordHash) + "\n";
    }
    if (c.Serve.BehindProxy != d.Serve.BehindProxy) {
      out += fmt::format("behind_proxy = {}\n", tomlBool(c.Serve.BehindProxy));
    }
    out += "\n";
  }
}

// Works out both conditions before writing anything, because the header may appear only if at
// least one key follows it.
void renderToolsSearch(std::string& out, const Config& c, const Config& d, std::string_view scope) {
  const SearchConfig& s = c.Tools.Search;
  const bool engine = s.Engine != d.Tools.Search.Engine;
  // A project file's rg_path is ignored by the loader: it never names one.
  const bool rgPath = scope != "project" && s.RgPath != d.Tools.Search.RgPath;
  if (!engine && !rgPath) return;
  out += "[tools.search]\n";
  if (engine) out += "engine = " + tomlQuote(s.Engine) + "\n";
  if (rgPath) out += "rg_path = " + tomlQuote(s.RgPath) + "\n";
  out += "\n";
}

}  // namespace

// Decides which file an MCP entry is saved to, so that writing one file does not copy in entries
// loaded from the other. "full" takes each entry, and an entry with no recorded source belongs to
// both files. Otherwise the source must match: a project entry gives false for "user". A scope
// other than "full" or "user" is treated as project.
bool pluginInScope(const PluginEntry& p, std::string_view scope) {
  if (scope == "full") return true;
  const std::string& source = p.Source.value;
  if (source.empty()) return true;
  return source == (scope == "user" ? MCPConfigSource::UserConfig : MCPConfigSource::ProjectConfig);
}

std::string_view renderGOOS() { return platform::TargetOS(); }

// The operating system affects the bash line alone; the other lines come straight from the
// configuration. Empty lists and an empty root become commented samples.
void renderSandboxTable(std::string& out, const Config& c, std::string_view goos) {
  const SandboxConfig& s = c.Sandbox;
  out += "[sandbox]\n";
  out += "# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit/move_file)\n";
  out += "# may only write under workspace_root (empty = current dir) and allow_write extras.\n";
  out += "# bash = \"enforce\" jails each command in an OS sandbox when available;\n";
  out += "# without one, bash execution is refused. Empty defaults to enforce on macOS/Linux.\n";
  out += "# Windows has no OS-level Bash sandbox and fixes bash = \"off\".\n";
  out += "# network allows sandboxed bash egress.\n";
  out += s.WorkspaceRoot.empty() ? "# workspace_root = \"\"            # default: current working directory\n"
                                 : "workspace_root = " + tomlQuote(s.WorkspaceRoot) + "\n";
  out += s.AllowWrite.empty() ? "# allow_write = [\"/tmp\"]          # extra dirs writers may also modify\n"
                              : "allow_write = " + renderStringArray(s.AllowWrite) + "\n";
  out += s.ForbidRead.empty() ? "# forbid_read = []                  # dirs the agent cannot read or list\n"
                              : "forbid_read = " + renderStringArray(s.ForbidRead) + "\n";
  // This is the mode worked out for goos, not the stored text, so a file saved on one system may
  // show a different value from what was loaded.
  out += "bash    = " + tomlQuote(c.BashModeForGOOS(goos)) + "\n";
  out += fmt::format("network = {}\n", tomlBool(s.Network));
  out += "\n";
}

// Writes three tables. Timeouts that are unset or out of range are replaced by a built-in number
// here, so the file holds a live, usable value for each.
void renderToolTables(std::string& out, const Config& c) {
  const ToolsConfig& t = c.Tools;
  out += "[tools]\n";
  if (!t.Enabled.empty()) {
    out += "enabled = " + renderStringArray(t.Enabled) + "\n";
  } else {
    out += "enabled = []   # empty = all built-in tools\n";
  }
  // Zero is a real setting for bash, meaning no cap, so the lower bound is 0: a stored 0 stays 0,
  // while -5 becomes 120.
  const int64_t bash = t.BashTimeoutSeconds && *t.BashTimeoutSeconds >= 0 ? *t.BashTimeoutSeconds : 120;
  // The two MCP timeouts must be at least 1, unlike bash: a stored 0 is written as 30 for startup
  // and 300 for calls.
  const int64_t startup =
      t.MCPStartupTimeoutSeconds && *t.MCPStartupTimeoutSeconds >= 1 ? *t.MCPStartupTimeoutSeconds : 30;
  const int64_t call = t.MCPCallTimeoutSeconds && *t.MCPCallTimeoutSeconds >= 1 ? *t.MCPCallTimeoutSeconds : 300;
  out += fmt::format("bash_timeout_seconds = {}   # foreground safety cap; set 0 for no tool-local cap\n", bash);
  out += fmt::format(
      "mcp_startup_timeout_seconds = {}   # background initialize + tools/list safety cap; per-plugin overrides may "
      "raise it\n",
      startup);
  out += fmt::format(
      "mcp_call_timeout_seconds = {}   # default MCP call safety cap; per-plugin/tool overrides may raise it\n\n",
      call);
  const auto& stalledCfg = t.BackgroundJobs.StalledWarningSeconds;
  // Zero is kept because it disables the warning, and large values are capped at 86400. So 100000
  // becomes 86400, 0 stays 0, and -1 or unset becomes 900.
  const int64_t stalled = stalledCfg && *stalledCfg >= 0 ? std::min<int64_t>(*stalledCfg, 86400) : 900;
  out += "[tools.background_jobs]\n";
  out += fmt::format(
      "stalled_warning_seconds = {}   # warn once per background job after this many quiet seconds; 0 disables\n\n",
      stalled);
  out += "[tools.shell]\n";
  out += (t.Shell.Prefer.empty() ? std::string("# prefer = \"auto\"") : "prefer = " + tomlQuote(t.Shell.Prefer)) +
         "   # auto|bash|powershell|pwsh; empty/default = auto-detect\n";
  out += (t.Shell.Path.empty() ? std::string("# path   = \"/opt/homebrew/bin/bash\"")
                               : "path   = " + tomlQuote(t.Shell.Path)) +
         "   # absolute path to the shell executable; empty = PATH lookup\n\n";
}

// Reads the configuration and returns the text without changing what it was given. The goos
// parameter is separate so that a caller can render for a system other than the one it runs on.
std::string renderTOMLForScopeOn(const Config* given, std::string_view scopeIn, std::string_view goos) {
  // Unknown scope names fall back to "full", so the code below meets just three values. Within
  // this function "full" and "user" behave alike; they part ways in helpers such as pluginInScope.
  const std::string scope = scopeIn == "user" || scopeIn == "project" ? std::string(scopeIn) : "full";
  const RenderBaseline& base = RenderBaseline::Get();
  const Config& defaults = base.defaults;
  // A null configuration renders the built-in defaults.
  const Config& source = given ? *given : defaults;
  // The reduced project copy lives in this local because c refers to it until the function
  // returns. For the other scopes it is an unused empty Config, and c refers to the caller's
  // object without copying it.
  const Config view = scope == "project" ? projectScopedConfigForRender(source) : Config();
  const Config& c = scope == "project" ? view : source;
  const bool project = scope == "project";

  std::string out;
  // Room set aside up front to save regrowth while appending; it is not a limit on the size.
  out.reserve(16384);
  out += "# Quillmot configuration.\n";
  out += fmt::format("# Resolution order: flag > ./quillmot.toml > {} > built-in defaults.\n", userConfigDisplayPath());
  out += "# Fields marked user/global only are not overridden by ./quillmot.toml.\n";
  out += "# Secrets are named via api_key_env and stored in Quillmot's global .env; never put keys here.\n\n";
  // Versions below 1 count as unset and are replaced by the default version.
  out += fmt::format("config_version = {}   # schema marker for diagnostics; old versions may ignore it\n",
                     c.ConfigVersion >= 1 ? c.ConfigVersion : defaults.ConfigVersion);
  // Written in each scope even when empty, with no commented fallback.
  out += "default_model = " + tomlQuote(c.DefaultModel) + "\n";
  if (!c.Language.empty()) {
    out += fmt::format("language      = {}   # ui/model language; empty = auto-detect from $LANG / $QUILLMOT_LANG\n",
                       tomlQuote(c.Language));
  } else {
    out += "# language      = \"zh\"   # ui/model language; empty = auto-detect from $LANG / $QUILLMOT_LANG\n";
  }
  // Left out of a project file; the other top-level keys are written for both.
  if (!project) {
    out += fmt::format(
        "credentials_store = {}   # legacy compatibility; provider keys are saved in Quillmot's global .env\n",
        tomlQuote(normalizeCredentialsStore(c.CredentialsStore)));
  }
  out += "\n";

  // A project file gets this table only if it differs from both the plain and the normalised
  // defaults. Matching either one means the project set nothing itself. The network, environment
  // and bot tables below follow the same rule.
  if (!project || base.Differs(schema::UIRecord(), c.UI, &Config::UI)) renderUITable(out, c, scope);
  if (!project) {
    renderDesktopSection(out, c);
  } else if (c.Desktop.ProviderAccess) {
    out += "[desktop]\n";
    out += fmt::format("provider_access = {}   # providers available to this workspace in the desktop model switcher\n",
                       renderStringArray(*c.Desktop.ProviderAccess));
    out += "\n";
  }
  // Written only once the setting has been configured, and without a sample otherwise.
  if (!project && c.CLITelemetryConfigured()) {
    out += "[telemetry]\n";
    out += fmt::format(
        "cli_metrics = {}   # CLI content-free usage metrics: auto|on|off; auto requires a local interactive "
        "terminal\n\n",
        tomlQuote(c.CLITelemetryMode()));
  }
  if (!project) renderNotifications(out, c.Notifications);
  if (!project || base.Differs(schema::NetworkRecord(), c.Network, &Config::Network)) renderNetwork(out, c.Network);
  if (!project || base.Differs(schema::EnvironmentRecord(), c.Environment, &Config::Environment)) {
    renderEnvironmentConfig(out, c.Environment.Enabled, c.Environment.Offline, c.Environment.Tools);
  }
  renderAgentTable(out, c, defaults, scope);
  // One difference is enough to write the entire list, including providers that are unchanged. A
  // partial list would not show what the configuration holds.
  if (!project || base.ProvidersDiffer(c.Providers)) {
    for (const ProviderEntry& p : c.Providers) renderProviderEntry(out, p);
  }
  // From here to the status line the tables carry no project test at this level; for a project
  // they draw on the reduced view.
  renderToolTables(out, c);
  renderCLIAndServe(out, c, defaults, scope);
  renderToolsSearch(out, c, defaults, scope);
  renderLSPConfig(out, c.LSP.Enabled, c.LSP.Servers);
  renderSkillsConfig(out, c);
  renderMemoryConfig(out, c.Memory.PinnedBudgetChars, c.Memory.RecallLimit, c.Memory.RecallMaxChars);

  out += "[permissions]\n";
  out += "# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.\n";
  out += "# Readers always default to allow. Precedence: deny > ask > allow > fallback.\n";
  out += "# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).\n";
  // An empty mode is written live as "ask", making the fallback explicit.
  out += "mode  = " + tomlQuote(c.Permissions.Mode.empty() ? "ask" : c.Permissions.Mode) + "\n";
  out += c.Permissions.AllowDynamicBash
             ? "allow_dynamic_bash = true   # advanced: let mode=allow cover command substitution and interpreter "
               "-c/-e\n"
             : "# allow_dynamic_bash = false   # advanced opt-in; deny/ask and exact rules still take precedence\n";
  // The order of these three lists carries no meaning in TOML; the precedence is the one stated in
  // the text above them.
  out += renderRuleList("deny", c.Permissions.Deny,
                        "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode");
  out += renderRuleList("allow", c.Permissions.Allow, "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted");
  out += renderRuleList("ask", c.Permissions.Ask, "[\"Edit(src/**)\"]   # force a prompt even if otherwise allowed");
  out += "\n";

  renderSandboxTable(out, c, goos);

  out += "[statusline]\n";
  out += "# A custom status line: a command whose first stdout line replaces the built-in\n";
  out += "# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on stdin.\n";
  out += c.Statusline.Command.empty() ? "# command = \"my-statusline.sh\"\n"
                                      : "command = " + tomlQuote(c.Statusline.Command) + "\n";
  out += "\n";

  if (!project || base.Differs(schema::BotRecord(), c.Bot, &Config::Bot)) renderBotTables(out, c.Bot);
  renderStorage(out, c, scope);
  // Secrets and remote hosts never go into a project file.
  if (!project) {
    renderSecrets(out, c.Secrets);
    renderRemoteSection(out, c.Remote.ImportSSHConfig, c.Remote.Hosts);
  }
  // The entries stay last because each [[plugins]] header claims the bare keys after it: a
  // top-level key appended below would become part of the last server.
  renderPluginEntries(out, c.Plugins, scope);
  return out;
}

// Renders for the system the program runs on; null and unknown scopes are handled by the function
// it calls.
std::string RenderTOMLForScope(const Config* config, std::string_view scope) {
  return renderTOMLForScopeOn(config, scope, renderGOOS());
}

}  // namespace qm::config
