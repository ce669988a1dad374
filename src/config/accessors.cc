/*
 * Turns the raw words and numbers stored in a Config into values the program can act on.
 * Enumerated settings are trimmed, matched against accepted spellings and replaced by a fallback
 * when unknown, so a bad word in the configuration does not make a read fail. Setters that accept
 * a fixed set of words return an error instead and leave the stored fields as they were. Root,
 * skill path and proxy host lists are assembled from the raw entries on each call, without
 * caching. The free functions at the end take a Config pointer and supply a default when it is
 * null.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "config/config.h"
#include "config/layout.h"
#include "config/status_bar.h"
#include "fileutil/osfile.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::config {
namespace {

// Settings are compared after this step, so the literals they are matched with must be lower case:
// " Dark " becomes "dark".
std::string Norm(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

std::string DarkLightAuto(std::string_view s) {
  const std::string v = Norm(s);
  return v == "dark" || v == "light" ? v : "auto";
}

// The chosen text comes back untrimmed, and b is returned even when it is blank too, so a caller
// that cares must test the result. The view points into the arguments and must not outlive them.
std::string_view FirstNonBlank(std::string_view a, std::string_view b) {
  if (!text::TrimSpace(a).empty()) return a;
  return b;
}

// Falls back to "." when the working directory cannot be read, so callers do not have to handle an
// error.
std::string Cwd() {
  auto wd = fileutil::osfile::Getwd();
  return wd ? *wd : ".";
}

// Accepts 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-', starting with a letter or
// digit. "a.b_c-1" passes and "-lead" does not. The ranges are spelled out, so the locale has no
// influence.
bool ValidSkillName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(n[0])) return false;
  for (char c : n.substr(1)) {
    if (!(alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

// ---- package normalisers ----

const std::vector<std::string>& DefaultStatusBarItems() {
  // This is both the default bar, in this order, and the full set of names that
  // normalizeDesktopStatusBarItems accepts. A name left out here is dropped from a user's list.
  static const std::vector<std::string> items = {"model",
                                                 "workspace",
                                                 "git_branch",
                                                 "cache",
                                                 "cache_avg",
                                                 "session_tokens",
                                                 "turn_tokens",
                                                 "turn_tps",
                                                 "turn_output_tokens",
                                                 "turn_cache_tokens",
                                                 "turn_cost",
                                                 "session_turns",
                                                 "context",
                                                 "compact",
                                                 "cost",
                                                 "balance"};
  return items;
}


// Four spellings lead to "yolo". A blank or unknown word ends at "ask", so a typing mistake does
// not switch approvals off.
std::string NormalizeToolApprovalMode(std::string_view mode) {
  const std::string v = Norm(mode);
  if (v == "auto") return "auto";
  if (v == "yolo" || v == "full" || v == "full-access" || v == "bypass") return "yolo";
  return "ask";
}

// "auto" covers the blank setting as well as languages outside the two supported ones, such as
// "de".
std::string NormalizeLanguage(std::string_view lang) {
  const std::string v = Norm(lang);
  if (v == "zh" || v == "cn" || v == "chinese" || v == "中文") return "zh";
  if (v == "en" || v == "english") return "en";
  return "auto";
}

std::string NormalizeReasoningLanguage(std::string_view lang) { return NormalizeLanguage(lang); }

// An unknown style gives an empty string rather than a default style, leaving the choice to the
// caller.
std::string normalizeThemeStyle(std::string_view style) {
  static const std::set<std::string, std::less<>> known = {"graphite", "aurora",   "slate",     "carbon",
                                                           "nocturne", "amber",    "linen",     "ember",
                                                           "glacier",  "midnight", "porcelain", "sandstone"};
  const std::string v = Norm(style);
  return known.contains(v) ? v : "";
}

// A blank value also ends as "background", so this result cannot tell an unset option from a
// chosen one. DesktopClosesToBackground tests for blank first for that reason.
std::string normalizeCloseBehavior(std::string_view behavior) {
  const std::string v = Norm(behavior);
  return v == "quit" || v == "exit" ? "quit" : "background";
}

std::string normalizeDesktopLayoutStyle(std::string_view style) {
  const std::string v = Norm(style);
  return v == "classic" || v == "creation" ? v : "workbench";
}

// Gives the key under which skill names are compared without regard to case; an empty key means
// the name is not valid. Lowering ASCII is enough because ValidSkillName admits nothing else.
std::string SkillNameKey(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  return ValidSkillName(n) ? text::ToLowerASCII(n) : "";
}

// Keeps the user's order and the first of any duplicates. Items are trimmed but not lower-cased,
// so {"cost", " cost", "nonsense", "model"} gives {"cost", "model"}.
std::vector<std::string> normalizeDesktopStatusBarItems(const std::vector<std::string>& items) {
  const auto& known = DefaultStatusBarItems();
  std::vector<std::string> out;
  for (const std::string& raw : items) {
    const std::string item(text::TrimSpace(raw));
    if (std::find(known.begin(), known.end(), item) == known.end()) continue;
    if (std::find(out.begin(), out.end(), item) != out.end()) continue;
    out.push_back(item);
  }
  // A list with no usable item yields the full default, so the bar cannot be emptied through this
  // setting.
  if (out.empty()) return known;
  return out;
}

// ---- enumerated settings ----

std::string Config::UITheme() const { return DarkLightAuto(UI.Theme); }

std::string Config::UIShortcutLayout() const {
  const std::string v = Norm(UI.ShortcutLayout);
  return v == "desktop" || v == "dual" || v == "dual-axis" || v == "dual_axis" ? "desktop" : "classic";
}

std::string Config::UICursorShape() const {
  const std::string v = Norm(UI.CursorShape);
  return v == "block" || v == "underline" ? v : "bar";
}

std::string Config::UIThemeStyle() const { return normalizeThemeStyle(UI.ThemeStyle); }
std::string Config::DesktopThemeStyle() const { return normalizeThemeStyle(Desktop.ThemeStyle); }
std::string Config::DesktopTheme() const { return DarkLightAuto(Desktop.Theme); }
std::string Config::DesktopTerminalTheme() const { return DarkLightAuto(Desktop.TerminalTheme); }

// Applies the same rule as normalizeDesktopLayoutStyle but spells it out again, so a new style has
// to be added in both places.
std::string Config::DesktopLayoutStyle() const {
  const std::string v = Norm(Desktop.LayoutStyle);
  if (v == "classic" || v == "creation") return v;
  return "workbench";
}

// The desktop value wins unless it is blank, then the UI value is used; with both blank the answer
// is "background".
std::string Config::DesktopCloseBehavior() const {
  return normalizeCloseBehavior(FirstNonBlank(Desktop.CloseBehavior, UI.CloseBehavior));
}

std::string Config::UICloseBehavior() const { return DesktopCloseBehavior(); }

// Differs from DesktopCloseBehavior when nothing is configured: that one answers "background",
// while this one answers false. It is true only if one of the two fields holds text that does not
// mean quit.
bool Config::DesktopClosesToBackground() const {
  const std::string_view v = FirstNonBlank(Desktop.CloseBehavior, UI.CloseBehavior);
  if (text::TrimSpace(v).empty()) return false;
  return normalizeCloseBehavior(v) == "background";
}

// "minimal" is folded into "compact", so callers have two modes to handle.
std::string Config::DesktopDisplayMode() const {
  const std::string v = Norm(Desktop.DisplayMode);
  return v == "compact" || v == "minimal" ? "compact" : "standard";
}

std::string Config::DesktopConversationWidth() const {
  return Norm(Desktop.ConversationWidth) == "full" ? "full" : "standard";
}

std::string Config::DesktopStatusBarStyle() const { return Norm(Desktop.StatusBarStyle) == "icon" ? "icon" : "text"; }

std::string Config::DesktopDefaultToolApprovalMode() const {
  return NormalizeToolApprovalMode(Desktop.DefaultToolApprovalMode);
}

// Unset, unknown and a written "auto" all come back as "auto"; DesktopReasoningDisplayModeExplicit
// separates the written word from the other two.
std::string Config::DesktopReasoningDisplayMode() const {
  const std::string v = Norm(Desktop.ReasoningDisplayMode);
  return v == "summary" || v == "hidden" ? v : "auto";
}

bool Config::DesktopReasoningDisplayModeExplicit() const {
  const std::string v = Norm(Desktop.ReasoningDisplayMode);
  return v == "auto" || v == "summary" || v == "hidden";
}

// Only "off" is recognised on reading. SetDesktopTray translates "hidden" to "off" before storing
// it, so a "hidden" written straight into the field reads as "auto".
std::string Config::DesktopTray() const { return Norm(Desktop.Tray) == "off" ? "off" : "auto"; }

// Stricter than NormalizeLanguage: only the two codes count, and "auto" or "chinese" gives an
// empty string.
std::string Config::DesktopLanguage() const {
  const std::string v = Norm(Desktop.Language);
  return v == "en" || v == "zh" ? v : "";
}

// Compared in upper case, unlike the other settings; three spellings share the result "CNY", and
// an unsupported currency gives an empty string.
std::string Config::DesktopCurrency() const {
  const std::string v = text::ToUpper(text::TrimSpace(Desktop.Currency));
  if (v == "CNY" || v == "CNH" || v == "RMB") return "CNY";
  if (v == "USD") return "USD";
  return "";
}

// There is no list of accepted openers, so any name passes through, trimmed and lower-cased.
std::string Config::DesktopExternalOpener() const { return Norm(Desktop.ExternalOpener); }
std::string Config::ResponseLanguage() const { return NormalizeLanguage(Language); }
std::string Config::ReasoningLanguage() const { return NormalizeReasoningLanguage(Agent.ReasoningLanguage); }

std::string Config::CLITelemetryMode() const {
  const std::string v = Norm(Telemetry.CLIMetrics);
  return v == "on" || v == "off" ? v : "auto";
}

// True for a written "auto" as well, which CLITelemetryMode alone cannot tell from an unset value.
bool Config::CLITelemetryConfigured() const {
  const std::string v = Norm(Telemetry.CLIMetrics);
  return v == "on" || v == "off" || v == "auto";
}

std::string Config::NetworkProxyMode() const {
  const std::string v = Norm(Network.ProxyMode);
  return v == "env" || v == "off" || v == "custom" ? v : "auto";
}

// Windows gets "off" whatever the setting says. Elsewhere the word is trimmed but not lower-cased:
// " off " turns enforcement off, while "OFF" or an unknown word keeps "enforce".
std::string Config::BashModeForGOOS(std::string_view goos) const {
  if (goos == "windows") return "off";
  if (text::TrimSpace(Sandbox.Bash) == "off") return "off";
  return "enforce";
}

std::string Config::BashMode() const { return BashModeForGOOS(platform::TargetOS()); }

// ---- flags and numbers ----

int64_t Config::SkillMaxDepth() const {
  // Zero counts as unset and gives 3, a negative value gives 1, and larger values stop at 5, so 9
  // becomes 5.
  const int64_t d = Skills.MaxDepth;
  if (d == 0) return 3;
  if (d < 0) return 1;
  return std::min<int64_t>(d, 5);
}

int64_t Config::BashTimeoutSeconds() const {
  // A configured 0 is kept as a value of its own; only an absent or negative setting falls back to
  // 120.
  const auto& v = Tools.BashTimeoutSeconds;
  return v && *v >= 0 ? *v : 120;
}

int64_t Config::MCPStartupTimeoutSeconds() const {
  // Zero is not accepted here, unlike the bash timeout: an absent, zero or negative value gives
  // the default. MCPCallTimeoutSeconds follows the same rule.
  const auto& v = Tools.MCPStartupTimeoutSeconds;
  return v && *v > 0 ? *v : 30;
}

int64_t Config::MCPCallTimeoutSeconds() const {
  const auto& v = Tools.MCPCallTimeoutSeconds;
  return v && *v > 0 ? *v : 300;
}

int64_t Config::BackgroundJobStalledWarningSeconds() const {
  // Zero is kept, a negative or absent value gives 900, and the cap turns 100000 into 86400.
  const auto& v = Tools.BackgroundJobs.StalledWarningSeconds;
  return v && *v >= 0 ? std::min<int64_t>(*v, 86400) : 900;
}

int64_t Config::DesktopMaxPanes(int64_t fallback) const {
  // The cap of 32 applies to the configured number only; the caller's fallback is returned as it
  // is, even if larger.
  if (Desktop.MaxPanes <= 0) return fallback;
  return std::min<int64_t>(Desktop.MaxPanes, 32);
}

std::string Config::DesktopPinnedVersion() const { return std::string(text::TrimSpace(Desktop.PinnedVersion)); }

// ---- lists and assembled values ----

std::vector<std::string> Config::DesktopStatusBarItems() const {
  return normalizeDesktopStatusBarItems(Desktop.StatusBarItems);
}

std::vector<std::string> Config::SkillCustomPaths() const {
  std::vector<std::string> out;
  for (const std::string& p : Skills.Paths) {
    std::string e = expandVarsFor("skills.paths", p);
    // Blankness is tested after expansion, so an entry made only of an unset variable disappears.
    // The text itself is stored untrimmed: " keep " keeps its spaces.
    if (!text::TrimSpace(e).empty()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Config::SkillExcludedPaths() const {
  std::vector<std::string> out;
  for (const std::string& p : Skills.ExcludedPaths) {
    std::string e = expandVarsFor("skills.excluded_paths", p);
    if (!text::TrimSpace(e).empty()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Config::DisabledSkillNames() const {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const std::string& raw : Skills.DisabledSkills) {
    const std::string name(text::TrimSpace(raw));
    const std::string key = SkillNameKey(name);
    // insert reports false for a key already present, so of "Review" and "review" only the first
    // spelling is listed.
    if (key.empty() || !keys.insert(key).second) continue;
    out.push_back(name);
  }
  return out;
}

// Both sides go through SkillNameKey, so "REVIEW" matches a stored "Review". A name that is not
// valid has no key and is reported as not disabled, even if it appears in the setting.
bool Config::IsSkillDisabled(std::string_view name) const {
  const std::string key = SkillNameKey(name);
  if (key.empty()) return false;
  for (const std::string& n : DisabledSkillNames()) {
    if (SkillNameKey(n) == key) return true;
  }
  return false;
}

// Relative entries are returned as written after expansion; nothing here joins them to a root.
std::vector<std::string> Config::AllowWriteRoots() const {
  std::vector<std::string> out;
  for (const std::string& p : Sandbox.AllowWrite) {
    std::string e = expandVarsFor("sandbox.allow_write", p);
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

// The workspace root is the first element, followed by the extra writable roots. It comes from the
// configured workspace root, else from the argument, and an empty or "." argument means the
// working directory.
std::vector<std::string> Config::WriteRootsForRoot(std::string_view root) const {
  std::vector<std::string> out;
  std::string first = expandVarsFor("sandbox.workspace_root", Sandbox.WorkspaceRoot);
  if (first.empty()) first = root.empty() || root == "." ? Cwd() : std::string(root);
  out.push_back(std::move(first));
  // The temporary list lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& p : AllowWriteRoots()) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> Config::ForbidReadRootsForRoot(std::string_view root) const {
  const std::string base = root.empty() || root == "." ? Cwd() : std::string(root);
  std::vector<std::string> out;
  for (const std::string& p : Sandbox.ForbidRead) {
    std::string e = expandVarsFor("sandbox.forbid_read", p);
    // Skipped before the join, since an empty entry put onto base could stand for the whole root.
    if (e.empty()) continue;
    // What counts as absolute follows the current path layout: under Windows rules with root
    // D:\work, "secrets" becomes D:\work\secrets while E:\vault stays as it is.
    out.push_back(isAbsPath(e) ? e : joinPath({base, e}));
  }
  return out;
}

std::vector<std::string> Config::directProxyHosts() const {
  std::vector<std::string> out;
  // With a custom proxy no host is exempted, whatever the providers ask for.
  if (NetworkProxyMode() == "custom") return out;
  for (const ProviderEntry& p : Providers) {
    if (!p.NoProxy) continue;
    auto u = url::Parse(text::TrimSpace(p.BaseURL));
    if (!u) continue;
    std::string host = u->Hostname();
    if (host.empty() || std::find(out.begin(), out.end(), host) != out.end()) continue;
    out.push_back(std::move(host));
  }
  return out;
}

// ---- setters ----

Result<> Config::SetDesktopTray(std::string_view mode) {
  // Accepts more words than DesktopTray reads and stores only "auto" or "off". An empty word
  // resets the setting to "auto"; an error quotes the caller's text and leaves the field alone.
  const std::string v = Norm(mode);
  if (v.empty() || v == "on" || v == "auto") {
    Desktop.Tray = "auto";
  } else if (v == "off" || v == "hidden") {
    Desktop.Tray = "off";
  } else {
    return Failf("tray {}: must be auto|off", text::Q(mode));
  }
  return Ok();
}

Result<> Config::KeepProjectSkillKey(std::string_view key) {
  const std::string k(text::TrimSpace(key));
  // Matched after trimming but with case respected, so "Paths" is an unknown key.
  if (k != "paths" && k != "max_depth" && k != "excluded_paths" && k != "disabled_skills" &&
      k != "disable_implicit_invocation") {
    return Failf("unknown project skill key {}", text::Q(key));
  }
  explicitProjectSkillKeys.insert(k);
  return Ok();
}

void Config::SetDesktopPinnedVersion(std::string_view version) {
  Desktop.PinnedVersion = std::string(text::TrimSpace(version));
}

Result<> Config::SetDesktopReasoningDisplayMode(std::string_view mode) {
  const std::string v = Norm(mode);
  if (v != "auto" && v != "summary" && v != "hidden") {
    return Failf("reasoning display mode {}: must be hidden|summary|auto", text::Q(mode));
  }
  // The two fields are written together so that they agree: ExpandThinking is true just for
  // "auto".
  Desktop.ReasoningDisplayMode = v;
  Desktop.ExpandThinking = v == "auto";
  return Ok();
}

// The older on/off switch has no way to express "hidden", so switching it off selects "summary".
void Config::SetExpandThinking(bool on) {
  Desktop.ExpandThinking = on;
  Desktop.ReasoningDisplayMode = on ? "auto" : "summary";
}

// Appends to out without clearing it. The older key is written every time, the newer one only if
// the field holds a recognised word, and then in normalised form: "Hidden" is written as "hidden",
// an unknown word not at all.
void renderDesktopReasoningDisplayMode(std::string& out, const Config& config) {
  out += fmt::format("expand_thinking = {}   # desktop: legacy reasoning display alias; use reasoning_display_mode\n",
                     config.Desktop.ExpandThinking ? "true" : "false");
  if (config.DesktopReasoningDisplayModeExplicit()) {
    out += fmt::format("reasoning_display_mode = {}   # desktop: hidden|summary|auto reasoning presentation\n",
                       text::Q(config.DesktopReasoningDisplayMode()));
  }
}

// ---- diagnostics ----

std::string Config::providerNames() const {
  std::string out;
  for (size_t i = 0; i < Providers.size(); ++i) {
    // The separator goes before each name but the first, so there is none at the end, and no
    // providers gives an empty string.
    if (i > 0) out += ", ";
    out += Providers[i].Name;
  }
  return out;
}

// ---- accessors that accept an absent configuration ----

std::string DesktopConversationWidth(const Config* c) { return c ? c->DesktopConversationWidth() : "standard"; }
// Without a configuration the answer is "ask", the same value the member gives for a blank
// setting.
std::string DesktopDefaultToolApprovalMode(const Config* c) { return c ? c->DesktopDefaultToolApprovalMode() : "ask"; }
std::string DesktopCurrency(const Config* c) { return c ? c->DesktopCurrency() : ""; }
std::string DesktopExternalOpener(const Config* c) { return c ? c->DesktopExternalOpener() : ""; }
std::string ResponseLanguage(const Config* c) { return c ? c->ResponseLanguage() : "auto"; }
std::string ReasoningLanguage(const Config* c) { return c ? c->ReasoningLanguage() : "auto"; }
std::string CLITelemetryMode(const Config* c) { return c ? c->CLITelemetryMode() : "auto"; }
bool CLITelemetryConfigured(const Config* c) { return c && c->CLITelemetryConfigured(); }
// The argument is ignored, so no configuration can change the channel.
std::string CLIUpdateChannel(const Config*) { return "stable"; }
std::string DesktopUpdateChannel(const Config*) { return "stable"; }
// A missing configuration counts as enabled here and in the other tests written as !c ||, whereas
// those written as c && count it as false. Either form also keeps the null pointer from being
// dereferenced.
bool DesktopCheckUpdates(const Config* c) { return !c || c->DesktopCheckUpdates(); }
bool DesktopTelemetry(const Config* c) { return !c || c->DesktopTelemetry(); }
bool DesktopMetrics(const Config* c) { return !c || c->DesktopMetrics(); }
bool EnvironmentEnabled(const Config* c) { return !c || c->EnvironmentEnabled(); }
bool ColdResumePruneEnabled(const Config* c) { return !c || c->ColdResumePruneEnabled(); }
bool ImplicitSkillInvocationEnabled(const Config* c) { return !c || c->ImplicitSkillInvocationEnabled(); }
int64_t SkillMaxDepth(const Config* c) { return c ? c->SkillMaxDepth() : 3; }
// The fallback serves both cases: no configuration, and one without a positive pane count.
int64_t DesktopMaxPanes(const Config* c, int64_t fallback) { return c ? c->DesktopMaxPanes(fallback) : fallback; }
std::string DesktopPinnedVersion(const Config* c) { return c ? c->DesktopPinnedVersion() : ""; }
std::vector<std::string> LoadWarnings(const Config* c) { return c ? c->LoadWarnings() : std::vector<std::string>{}; }
bool HasLoadWarnings(const Config* c) { return c && c->HasLoadWarnings(); }
std::string IgnoredProjectDefaultModel(const Config* c) { return c ? c->IgnoredProjectDefaultModel() : ""; }
bool IgnoredLegacyAgentStepLimits(const Config* c) { return c && c->IgnoredLegacyAgentStepLimits(); }

}  // namespace qm::config
