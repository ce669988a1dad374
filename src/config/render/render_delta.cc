// The project delta: the settings of a project configuration that differ
// from the built-in defaults, as the TOML text a project save merges into
// the existing file; and the project-scoped view of a configuration.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "billing/money.h"
#include "config/render/render_internal.h"
#include "config/schema.h"
#include "netclient/proxy.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Compares a configuration with the built-in defaults and appends to one string the TOML for what
// differs, one helper per group of tables. Two kinds of test work together: base() decides whether
// a whole record differs, and the field tests against base().defaults decide which lines go under
// its header. renderTOMLProjectDeltaOn fixes the order, and top-level keys must come first,
// because a TOML key belongs to the last header above it. Providers first pass through
// projectScopedConfigForRender, which drops the user's own entries. The configuration is only
// read, and the provider view is a copy.
const RenderBaseline& base() { return RenderBaseline::Get(); }

// The comparison is exact, with no tolerance, so 0.8 against 0.8000001 counts as a difference. A
// NaN on either side differs too, even from another NaN, so a NaN setting gets its line.
bool floatsDiffer(double a, double b) { return a != b || std::isnan(a) || std::isnan(b); }

// The record test decides on the header, while each line below has its own, sometimes narrower,
// condition. The header can therefore stand alone: theme_style = "neon" gives "[ui]" and a blank
// line.
void deltaUI(std::string& out, const Config& c, const Config& d) {
  if (!base().Differs(schema::UIRecord(), c.UI, &Config::UI)) return;
  out += "[ui]\n";
  if (c.UI.Theme != d.UI.Theme) out += tomlKeyLine("theme", c.UITheme());
  // Both sides are normalized before the comparison, so two spellings of one style do not count as
  // a difference. A name that normalizes to nothing gets no line.
  if (const std::string style = normalizeThemeStyle(c.UI.ThemeStyle);
      !style.empty() && style != normalizeThemeStyle(d.UI.ThemeStyle)) {
    out += tomlKeyLine("theme_style", style);
  }
  // Measured against the literal "classic" rather than against d, so a changed default layout
  // would need a change here as well.
  if (const std::string layout = c.UIShortcutLayout(); layout != "classic") out += tomlKeyLine("shortcut_layout", layout);
  if (!renderBlank(c.UI.CursorShape)) out += tomlKeyLine("cursor_shape", c.UICursorShape());
  // The stored values decide whether the line appears, but the text written is the accessor's
  // answer, which need not be the stored string.
  if (c.UI.CloseBehavior != d.UI.CloseBehavior) out += tomlKeyLine("close_behavior", c.DesktopCloseBehavior());
  if (c.UI.ShowReasoning != d.UI.ShowReasoning) out += fmt::format("show_reasoning = {}\n", tomlBool(c.UI.ShowReasoning));
  if (c.UI.ShowTurnUsage != d.UI.ShowTurnUsage) {
    out += fmt::format("show_turn_usage = {}\n", tomlBool(c.UI.ShowTurnUsage));
  }
  out += "\n";
}

// Keys of [network] itself must all be written before the [network.proxy] header. One appended
// after it would be read back as a proxy setting.
void deltaNetwork(std::string& out, const Config& c, const Config& d) {
  if (!base().Differs(schema::NetworkRecord(), c.Network, &Config::Network)) return;
  const NetworkConfig& n = c.Network;
  out += "[network]\n";
  // The raw strings are compared and the normalized mode is written, so a value that is merely
  // spelled differently from the default still produces a line.
  if (n.ProxyMode != d.Network.ProxyMode) out += tomlKeyLine("proxy_mode", netclient::NormalizeMode(n.ProxyMode));
  if (!n.ProxyURL.empty()) out += tomlKeyLine("proxy_url", n.ProxyURL);
  if (!n.NoProxy.empty()) out += tomlKeyLine("no_proxy", n.NoProxy);
  const NetworkProxyConfig& p = n.Proxy;
  // One filled field is enough to open the sub-table. A port of zero or below counts as not set,
  // here and at its own line.
  if (!p.Type.empty() || !p.Server.empty() || !p.Username.empty() || !p.Password.empty() || p.Port > 0) {
    // Written as configured: a ${VAR} reference stays a reference.
    out += "[network.proxy]\n";
    out += tomlKeyLine("type", p.Type.empty() ? "socks5" : p.Type);
    if (!p.Server.empty()) out += tomlKeyLine("server", p.Server);
    if (p.Port > 0) out += fmt::format("port = {}\n", p.Port);
    if (!p.Username.empty()) out += tomlKeyLine("username", p.Username);
    if (!p.Password.empty()) out += tomlKeyLine("password", p.Password);
  }
  out += "\n";
}

// Lines are collected apart from the output, and the header is added only when there is at least
// one. A record that differs without yielding a line thus leaves no empty [agent]:
// reasoning_language = "detect" produces nothing at all.
void deltaAgent(std::string& out, const Config& c, const Config& d) {
  const AgentConfig& a = c.Agent;
  const AgentConfig& da = d.Agent;
  std::string lines;
  // An empty string counts as not set and gets no line, even where the default is not empty.
  auto text = [&](std::string_view key, const std::string& v, const std::string& dv) {
    if (!v.empty() && v != dv) lines += tomlKeyLine(key, v);
  };
  // The same rule for maps: an empty one is left out, and one that differs from the default is
  // written in full, not entry by entry.
  auto map = [&](std::string_view key, const StringMap& v, const StringMap& dv) {
    if (!v.empty() && v != dv) lines += fmt::format("{} = {}\n", key, renderStringMap(v));
  };
  // Leading and trailing white space is ignored in the comparison and dropped from the output.
  // TOML discards the newline right after the opening quotes, and the closing quotes follow the
  // body directly, so reading the prompt back adds no line break at either end.
  if (const std::string_view prompt = text::TrimSpace(a.SystemPrompt);
      !prompt.empty() && prompt != text::TrimSpace(da.SystemPrompt)) {
    lines += "system_prompt = \"\"\"\n" + tomlMultilineBody(prompt) + "\"\"\"\n";
  }
  text("system_prompt_file", a.SystemPromptFile, da.SystemPromptFile);
  if (floatsDiffer(a.Temperature, da.Temperature)) lines += "temperature = " + formatFloat(a.Temperature) + "\n";
  text("recovery_model", a.RecoveryModel, da.RecoveryModel);
  // Two conditions: the raw value must differ from the default, and its normalized form must not
  // be "auto". So "english" is written as "en", while "detect" leaves no line.
  if (const std::string lang = NormalizeReasoningLanguage(a.ReasoningLanguage);
      a.ReasoningLanguage != da.ReasoningLanguage && lang != "auto") {
    lines += tomlKeyLine("reasoning_language", lang);
  }
  if (floatsDiffer(a.CompactRatio, da.CompactRatio)) lines += "compact_ratio = " + formatFloat(a.CompactRatio) + "\n";
  // An unset list and an empty one are different here: unset writes nothing, while a list that is
  // present but empty is written as keep = [].
  if (a.Keep && a.Keep != da.Keep) lines += "keep = " + renderStringArray(*a.Keep) + "\n";
  // Zero or less counts as not set, unlike the integers further down, where a zero that differs
  // from the default is written.
  if (a.RecentKeep > 0 && a.RecentKeep != da.RecentKeep) lines += fmt::format("recent_keep = {}\n", a.RecentKeep);
  if (!a.PlanModeReadOnlyCommands.empty() && a.PlanModeReadOnlyCommands != da.PlanModeReadOnlyCommands) {
    lines += "plan_mode_read_only_commands = " + renderStringArray(a.PlanModeReadOnlyCommands) + "\n";
  }
  text("planner_model", a.PlannerModel, da.PlannerModel);
  text("subagent_model", a.SubagentModel, da.SubagentModel);
  map("subagent_models", a.SubagentModels, da.SubagentModels);
  text("subagent_effort", a.SubagentEffort, da.SubagentEffort);
  map("subagent_efforts", a.SubagentEfforts, da.SubagentEfforts);
  // No test for zero, because zero is a real setting: max_subagent_depth = 0 in the file must come
  // back as that line.
  if (a.MaxSubagentDepth != da.MaxSubagentDepth) {
    lines += fmt::format("max_subagent_depth = {}\n", a.MaxSubagentDepth);
  }
  text("output_style", a.OutputStyle, da.OutputStyle);
  // The other settings of the table: a project save replaces the table the
  // delta writes, so they ride along while they differ from the defaults.
  text("guardian_model", a.GuardianModel, da.GuardianModel);
  // Zero is written too when the default is something else. Whole values keep a decimal point, so
  // a budget of 2 becomes 2.0 and stays a TOML float.
  auto number = [&](std::string_view key, double v, double dv) {
    if (floatsDiffer(v, dv)) lines += fmt::format("{} = {}\n", key, formatFloat(v));
  };
  // Only equality with the default suppresses the line; zero and negative numbers are written as
  // they are.
  auto whole = [&](std::string_view key, int64_t v, int64_t dv) {
    if (v != dv) lines += fmt::format("{} = {}\n", key, v);
  };
  number("guardian_temperature", a.GuardianTemperature, da.GuardianTemperature);
  number("recovery_temperature", a.RecoveryTemperature, da.RecoveryTemperature);
  text("vision_model", a.VisionModel, da.VisionModel);
  text("triage_model", a.TriageModel, da.TriageModel);
  number("task_cost_budget", a.TaskCostBudget, da.TaskCostBudget);
  number("task_time_budget_minutes", a.TaskTimeBudgetMinutes, da.TaskTimeBudgetMinutes);
  whole("goal_token_budget", a.GoalTokenBudget, da.GoalTokenBudget);
  whole("max_subagent_concurrency", a.MaxSubagentConcurrency, da.MaxSubagentConcurrency);
  whole("max_parallel_writers", a.MaxParallelWriters, da.MaxParallelWriters);
  whole("user_turn_keep_tokens", a.UserTurnKeepTokens, da.UserTurnKeepTokens);
  whole("first_turn_pin_tokens", a.FirstTurnPinTokens, da.FirstTurnPinTokens);
  number("checkpoint_ceiling_ratio", a.CheckpointCeilingRatio, da.CheckpointCeilingRatio);
  text("auto_plan", a.AutoPlan, da.AutoPlan);
  text("auto_plan_classifier", a.AutoPlanClassifier, da.AutoPlanClassifier);
  if (!lines.empty()) out += "[agent]\n" + lines + "\n";
}

// Appends one entry in full, with no comparison against the defaults; the caller has already
// decided that the list must be written. Name, kind, base_url and api_key_env appear even when
// empty, the rest only when set. The spaces inside the key strings merely line up the equals
// signs, and TOML ignores them.
void deltaProvider(std::string& out, const ProviderEntry& p) {
  out += "[[providers]]\n";
  out += "name        = " + tomlQuote(p.Name) + "\n";
  out += "kind        = " + tomlQuote(p.Kind) + "\n";
  out += "base_url    = " + tomlQuote(p.BaseURL) + "\n";
  if (!p.ChatURL.empty()) out += tomlKeyLine("chat_url   ", p.ChatURL);
  if (!p.RequestURL.empty()) out += tomlKeyLine("request_url", p.RequestURL);
  // The list wins over the single model: with models = ["a", "b"] and model = "a", no model line
  // is written. The default goes out only beside a list.
  if (!p.Models.empty()) {
    out += "models      = " + renderStringArray(p.Models) + "\n";
    if (!p.Default.empty()) out += tomlKeyLine("default    ", p.Default);
  } else if (!p.Model.empty()) {
    out += tomlKeyLine("model      ", p.Model);
  }
  if (!p.ModelsURL.empty()) out += tomlKeyLine("models_url ", p.ModelsURL);
  out += tomlKeyLine("api_key_env", p.APIKeyEnv);
  if (!p.PresetID.empty()) out += tomlKeyLine("preset_id  ", p.PresetID);
  if (p.PresetVersion > 0) out += fmt::format("preset_version = {}\n", p.PresetVersion);
  if (!p.Headers.empty()) out += "headers     = " + renderStringMap(p.Headers) + "\n";
  if (!p.ExtraBody.empty()) out += "extra_body  = " + renderAnyMap(p.ExtraBody) + "\n";
  if (p.AuthHeader) out += "auth_header = true\n";
  if (!p.ResponsesMode.empty()) out += tomlKeyLine("responses_mode", p.ResponsesMode);
  // An optional flag, so an explicit false is written and only an unset one is left out.
  // web_search below works the same way.
  if (p.ResponsesStateful) out += fmt::format("responses_stateful = {}\n", tomlBool(*p.ResponsesStateful));
  if (!p.BalanceURL.empty()) out += tomlKeyLine("balance_url", p.BalanceURL);
  if (p.ContextWindow > 0) out += fmt::format("context_window = {}\n", p.ContextWindow);
  // Tested against zero, not for being positive, so a negative value is kept, whereas
  // context_window drops it.
  if (p.MaxOutputTokens != 0) out += fmt::format("max_output_tokens = {}\n", p.MaxOutputTokens);
  if (p.FirstByteTimeoutSeconds > 0) out += fmt::format("first_byte_timeout_seconds = {}\n", p.FirstByteTimeoutSeconds);
  if (p.Price) out += "price       = " + renderPricingInline(&*p.Price) + "\n";
  if (!p.Prices.empty()) out += "prices      = " + renderPricingMap(p.Prices) + "\n";
  // Written in normalized form, so "rmb" becomes "CNY". Currencies inside the price tables are
  // left to their own renderers, and "USDT" there stays "USDT".
  if (!renderBlank(p.BillingCurrency)) out += tomlKeyLine("billing_currency", billing::NormalizeCurrency(p.BillingCurrency));
  // "payg" is treated as the implied mode and gets no line. White space around the value is
  // ignored, but letter case is not.
  if (const std::string_view mode = text::TrimSpace(p.BillingMode); !mode.empty() && mode != "payg") {
    out += tomlKeyLine("billing_mode", mode);
  }
  if (!p.Thinking.empty()) out += tomlKeyLine("thinking   ", p.Thinking);
  if (!p.Effort.empty()) out += tomlKeyLine("effort     ", p.Effort);
  if (p.Vision) out += "vision      = true\n";
  // A list that is present but empty is still written, which keeps it distinct from one that was
  // not set.
  if (p.VisionModels) out += "vision_models = " + renderStringArray(*p.VisionModels) + "\n";
  if (!p.VisionDetail.empty()) out += tomlKeyLine("vision_detail", p.VisionDetail);
  if (p.WebSearch) out += fmt::format("web_search  = {}\n", tomlBool(*p.WebSearch));
  if (!p.ReasoningProtocol.empty()) out += tomlKeyLine("reasoning_protocol", p.ReasoningProtocol);
  if (!p.SupportedEfforts.empty()) out += "supported_efforts = " + renderStringArray(p.SupportedEfforts) + "\n";
  if (!p.DefaultEffort.empty()) out += tomlKeyLine("default_effort   ", p.DefaultEffort);
  if (!p.ModelOverrides.empty()) out += "model_overrides   = " + renderModelOverrides(p.ModelOverrides) + "\n";
  if (p.NoProxy) out += "no_proxy    = true\n";
  if (p.CacheTTLMinutes != 0) out += fmt::format("cache_ttl_minutes = {}\n", p.CacheTTLMinutes);
  out += "\n";
}

// Each table here has its own test and header, so [tools.shell] can appear without [tools]. The
// three flags are worked out first so that [tools] opens only when a key will follow.
void deltaTools(std::string& out, const Config& c, const Config& d) {
  const ToolsConfig& t = c.Tools;
  // Any timeout other than zero counts, negative ones included, while the two MCP timeouts must be
  // positive. A file with bash_timeout_seconds = 0 and mcp_call_timeout_seconds = 60 keeps only
  // the second line.
  const bool bash = t.BashTimeoutSeconds && *t.BashTimeoutSeconds != 0;
  const bool startup = t.MCPStartupTimeoutSeconds && *t.MCPStartupTimeoutSeconds > 0;
  const bool call = t.MCPCallTimeoutSeconds && *t.MCPCallTimeoutSeconds > 0;
  if (!t.Enabled.empty() || bash || startup || call) {
    out += "[tools]\n";
    if (!t.Enabled.empty()) out += "enabled = " + renderStringArray(t.Enabled) + "\n";
    if (bash) out += fmt::format("bash_timeout_seconds = {}\n", *t.BashTimeoutSeconds);
    if (startup) out += fmt::format("mcp_startup_timeout_seconds = {}\n", *t.MCPStartupTimeoutSeconds);
    if (call) out += fmt::format("mcp_call_timeout_seconds = {}\n", *t.MCPCallTimeoutSeconds);
    out += "\n";
  }
  if (const auto& s = t.BackgroundJobs.StalledWarningSeconds; s && *s > 0) {
    out += fmt::format("[tools.background_jobs]\nstalled_warning_seconds = {}\n\n", *s);
  }
  // The shell must differ from both the plain and the normalized defaults. Matching either one
  // suppresses the table, though the lines inside compare with the plain defaults alone.
  if (recordDiffers(schema::ShellRecord(), t.Shell, d.Tools.Shell) &&
      recordDiffers(schema::ShellRecord(), t.Shell, base().normalized.Tools.Shell)) {
    out += "[tools.shell]\n";
    if (t.Shell.Prefer != d.Tools.Shell.Prefer) out += tomlKeyLine("prefer", t.Shell.Prefer);
    if (t.Shell.Path != d.Tools.Shell.Path) out += tomlKeyLine("path", t.Shell.Path);
    out += "\n";
  }
  // The search engine is a project setting with no line of its own.
  if (t.Search.Engine != d.Tools.Search.Engine) out += "[tools.search]\n" + tomlKeyLine("engine", t.Search.Engine) + "\n";
}

// A key named in explicitProjectSkillKeys is written even at its empty, false or zero value.
// Without that, a project line such as disable_implicit_invocation = false would vanish on the
// next save. One such key is also enough to open the table.
void deltaSkills(std::string& out, const Config& c) {
  const SkillsConfig& s = c.Skills;
  const auto& explicitKeys = c.explicitProjectSkillKeys;
  if (!base().Differs(schema::SkillsRecord(), s, &Config::Skills) && explicitKeys.empty()) return;
  auto isExplicit = [&](std::string_view key) { return explicitKeys.contains(std::string(key)); };
  out += "[skills]\n";
  if (!s.Paths.empty() || isExplicit("paths")) out += "paths = " + renderStringArray(s.Paths) + "\n";
  if (!s.ExcludedPaths.empty() || isExplicit("excluded_paths")) {
    out += "excluded_paths = " + renderStringArray(s.ExcludedPaths) + "\n";
  }
  if (s.DisableImplicitInvocation || isExplicit("disable_implicit_invocation")) {
    out += fmt::format("disable_implicit_invocation = {}\n", tomlBool(s.DisableImplicitInvocation));
  }
  if (s.MaxDepth != 0 || isExplicit("max_depth")) {
    // Zero passes through unchanged; other values are forced into 1 to 5, so 9 becomes 5 and -2
    // becomes 1.
    out += fmt::format("max_depth = {}\n", s.MaxDepth == 0 ? 0 : std::clamp<int64_t>(s.MaxDepth, 1, 5));
  }
  const Strings disabled = c.DisabledSkillNames();
  if (!disabled.empty() || isExplicit("disabled_skills")) {
    out += "disabled_skills = " + renderStringArray(disabled) + "\n\n";
  }
}

// Each of the three tables is tested separately. goos matters only for the sandbox's bash mode,
// whose meaning depends on the system.
void deltaPermissionsSandboxStatusline(std::string& out, const Config& c, const Config& d, std::string_view goos) {
  const PermissionsConfig& p = c.Permissions;
  if (base().Differs(schema::PermissionsRecord(), p, &Config::Permissions)) {
    out += "[permissions]\n";
    // An exact comparison: "ask" is left out as the default, while "ASK" is written just as it
    // stands.
    if (!p.Mode.empty() && p.Mode != "ask") out += tomlKeyLine("mode", p.Mode);
    if (p.AllowDynamicBash) out += "allow_dynamic_bash = true\n";
    if (!p.Deny.empty()) out += "deny = " + renderStringArray(p.Deny) + "\n";
    if (!p.Allow.empty()) out += "allow = " + renderStringArray(p.Allow) + "\n";
    if (!p.Ask.empty()) out += "ask = " + renderStringArray(p.Ask) + "\n";
    out += "\n";
  }
  const SandboxConfig& s = c.Sandbox;
  if (base().Differs(schema::SandboxRecord(), s, &Config::Sandbox)) {
    // Collected first, because the record can differ without leaving a line to write: bash =
    // "enforce" may resolve to the same mode as the default, and then the header must not appear
    // either.
    std::string lines;
    if (!s.WorkspaceRoot.empty()) lines += tomlKeyLine("workspace_root", s.WorkspaceRoot);
    if (!s.AllowWrite.empty()) lines += "allow_write = " + renderStringArray(s.AllowWrite) + "\n";
    // On the product's system both answer "off", so no bash line is written.
    if (!renderBlank(s.Bash)) {
      // Both sides are resolved for the same system, and the resolved mode, not the configured
      // string, is compared and written.
      const std::string mode = c.BashModeForGOOS(goos);
      if (mode != d.BashModeForGOOS(goos)) lines += tomlKeyLine("bash", mode);
    }
    if (s.Network != d.Sandbox.Network) lines += fmt::format("network = {}\n", tomlBool(s.Network));
    if (!s.ForbidRead.empty()) lines += "forbid_read = " + renderStringArray(s.ForbidRead) + "\n";
    if (!lines.empty()) out += "[sandbox]\n" + lines + "\n";
  }
  // When the default has a command and the configuration has none, the header goes out without a
  // key.
  if (c.Statusline.Command != d.Statusline.Command) {
    out += "[statusline]\n";
    if (!c.Statusline.Command.empty()) out += tomlKeyLine("command", c.Statusline.Command);
    out += "\n";
  }
}

// Writes the entries that have no recorded source or come from the project configuration and skips
// the rest, so servers found elsewhere are not copied into the project file. Nothing is compared
// with the defaults.
void deltaPlugins(std::string& out, const Config& c) {
  for (const PluginEntry& p : c.Plugins) {
    if (!p.Source.value.empty() && p.Source.value != MCPConfigSource::ProjectConfig) continue;
    out += "[[plugins]]\n";
    out += "name    = " + tomlQuote(p.Name) + "\n";
    if (!p.Type.empty()) out += "type    = " + tomlQuote(p.Type) + "\n";
    if (!p.Command.empty()) out += tomlKeyLine("command", p.Command);
    if (!p.Args.empty()) out += "args    = " + renderStringArray(p.Args) + "\n";
    if (!p.URL.empty()) out += "url     = " + tomlQuote(p.URL) + "\n";
    if (!p.Headers.empty()) out += "headers = " + renderStringMap(p.Headers) + "\n";
    if (!p.Env.empty()) out += "env     = " + renderStringMap(p.Env) + "\n";
    if (p.StartupTimeoutSeconds > 0) out += fmt::format("startup_timeout_seconds = {}\n", p.StartupTimeoutSeconds);
    if (p.CallTimeoutSeconds > 0) {
      out += "# Per-server MCP call timeout; 0 keeps the global/default cap.\n";
      out += fmt::format("call_timeout_seconds = {}\n", p.CallTimeoutSeconds);
    }
    bool timeouts = false;
    // A blank tool name or a timeout of zero or less does not count, so { a = 0 } writes neither
    // the comment nor the key. One valid entry is enough to pass the whole map on.
    for (const auto& [tool, seconds] : p.ToolTimeoutSeconds) timeouts = timeouts || (!renderBlank(tool) && seconds > 0);
    if (timeouts) {
      out += "# Raw MCP tool names with per-tool call timeouts.\n";
      out += "tool_timeout_seconds = " + renderIntMap(p.ToolTimeoutSeconds) + "\n";
    }
    // The tier line still follows, so this call may append only keys of the current [[plugins]]
    // entry. A table header left open by it would capture the tier.
    renderPluginPolicy(out, p);
    if (!p.Tier.empty()) out += tomlKeyLine("tier", p.Tier);
    out += "\n";
  }
}

}  // namespace

// Returns a copy without the user's providers. With no sources recorded there is nothing to tell
// them apart by, and every provider stays. Given "work" from the user, "mine" from the project and
// a shadowed "work", the result is "mine" followed by the project's "work".
Config projectScopedConfigForRender(const Config& config) {
  if (config.providerSources.empty()) return config;
  Config out = config;
  out.Providers.clear();
  for (const ProviderEntry& p : config.Providers) {
    // The lookup trims the name, so the keys of providerSources must be trimmed names. A provider
    // with no recorded source is kept, since only a "user" mark removes it.
    auto it = config.providerSources.find(std::string(text::TrimSpace(p.Name)));
    if (it == config.providerSources.end() || it->second != "user") out.Providers.push_back(p);
  }
  // These are the project's own versions of providers, added after the filter so that their values
  // are written instead of the user's.
  for (const ProviderEntry& p : config.shadowedProjectProviders) out.Providers.push_back(p);
  return out;
}

// Returns an empty string for a null configuration and also when nothing differs, so a caller
// cannot tell the two apart. The system is a parameter so that the bash mode can be rendered for a
// chosen one.
std::string renderTOMLProjectDeltaOn(const Config* config, std::string_view goos) {
  if (config == nullptr) return "";
  const Config& c = *config;
  const Config& d = base().defaults;
  std::string out;
  // A version below 1 counts as not set and takes the default, so config_version = 0 yields no
  // line, while an older version such as 5 is written.
  const int64_t version = c.ConfigVersion >= 1 ? c.ConfigVersion : d.ConfigVersion;
  if (version != d.ConfigVersion) out += fmt::format("config_version = {}\n", version);
  // An emptied model is a real difference and is written as default_model = "". An empty language,
  // by contrast, means not set.
  if (c.DefaultModel != d.DefaultModel) out += tomlKeyLine("default_model", c.DefaultModel);
  if (!c.Language.empty() && c.Language != d.Language) out += tomlKeyLine("language", c.Language);
  deltaUI(out, c, d);
  deltaNetwork(out, c, d);
  deltaAgent(out, c, d);
  const Config view = projectScopedConfigForRender(c);
  // All or nothing: once the list differs from the defaults, every entry in it is written,
  // including any that match. An empty list writes nothing, so it cannot express that the
  // providers were removed.
  if (!view.Providers.empty() && base().ProvidersDiffer(view.Providers)) {
    for (const ProviderEntry& p : view.Providers) deltaProvider(out, p);
  }
  deltaTools(out, c, d);
  if (base().Differs(schema::LSPRecord(), c.LSP, &Config::LSP)) renderLSPConfig(out, c.LSP.Enabled, c.LSP.Servers);
  deltaSkills(out, c);
  deltaPermissionsSandboxStatusline(out, c, d, goos);
  deltaPlugins(out, c);
  return out;
}

std::string RenderTOMLProjectDelta(const Config* config) { return renderTOMLProjectDeltaOn(config, renderGOOS()); }

}  // namespace qm::config
