/*
 * Checks and stores the desktop settings of a Config in memory. Most setters pass a field, a table
 * of accepted spellings and a refusal text to setEnumSetting, which writes the field only on a
 * match. Theme style, external opener and status bar items do not fit such a table, so they run
 * their own checks and refuse through refuseShell. The on/off settings are stored directly and
 * cannot fail.
 */
#include "config/edit/edit_shell.h"

#include <algorithm>

#include "config/catalog/catalog_billing.h"
#include "config/edit/setter_internal.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::config {

namespace {

// Table names are compared exactly with this result, so they must be written in lower case without
// outer blanks: " Full " becomes "full".
std::string normShellSetting(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The format must hold exactly one %q, which receives the value.
Result<> refuseShell(std::string_view format, std::string_view value) {
  return std::unexpected(text::GoErrorf(format, std::string(value)));
}

// Expects text that is already in lower case, since capitals fail. "a.b-1" passes, while ".a"
// fails on its first character and 65 characters fail on length. The empty check must stay ahead
// of id[0].
bool openerID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace

// Takes the first row whose name equals the normalised argument and stores that row's second text.
// Blank input is accepted only where the table has a "" row. To add an alias, add a row; the
// refusal text is separate and has to be kept in step by hand.
Result<> setEnumSetting(std::string& slot, std::string_view arg, std::initializer_list<settingAlias> table,
                        std::string_view refusal) {
  const std::string v = normShellSetting(arg);
  for (const auto& [name, stored] : table) {
    if (v != name) continue;
    slot = std::string(stored);
    return {};
  }
  // Quotes the argument as the caller gave it, not the normalised form.
  return std::unexpected(text::GoErrorf(refusal, std::string(arg)));
}

// There is no "" row, so blank falls through to the refusal and a mode that skips approval is
// never chosen by default.
Result<> SetDesktopDefaultToolApprovalMode(Config& config, std::string_view mode) {
  return setEnumSetting(config.Desktop.DefaultToolApprovalMode, mode,
                        {{"ask", "ask"}, {"auto", "auto"}, {"yolo", "yolo"}, {"full", "yolo"},
                         {"full-access", "yolo"}, {"bypass", "yolo"}},
                        "default_tool_approval_mode %q: must be ask|auto|yolo");
}

Result<> SetDesktopLanguage(Config& config, std::string_view lang) {
  // Both blank and "auto" are stored as empty text. QM_TRY returns on a refusal, so the pricing
  // step below runs only once the new language is in the config.
  QM_TRY(setEnumSetting(config.Desktop.Language, lang, {{"", ""}, {"auto", ""}, {"en", "en"}, {"zh", "zh"}},
                        "desktop language %q: must be auto|en|zh"));
  ApplyDeepSeekOfficialDefaultPricing(config);
  return {};
}

Result<> SetDesktopAppearance(Config& config, std::string_view theme, std::string_view style) {
  // This is written before the style is looked at: "light" with an unknown style returns an error,
  // yet Desktop.Theme is already "light". A blank theme means "dark", not "auto".
  QM_TRY(setEnumSetting(config.Desktop.Theme, theme, {{"", "dark"}, {"dark", "dark"}, {"auto", "auto"}, {"light", "light"}},
                        "desktop theme %q: must be auto|dark|light"));
  const std::string s = normShellSetting(style);
  // Blank has to be settled here, because the check below takes an empty result as a refusal.
  if (s.empty()) {
    config.Desktop.ThemeStyle.clear();
    return {};
  }
  // All twelve styles are accepted; the message lists the first six.
  if (normalizeThemeStyle(s).empty()) {
    return refuseShell("desktop theme style %q: must be graphite|aurora|slate|carbon|nocturne|amber", style);
  }
  config.Desktop.ThemeStyle = s;
  return {};
}

Result<> SetDesktopTerminalTheme(Config& config, std::string_view theme) {
  // Blank means "auto" here, unlike the main theme, where it means "dark".
  return setEnumSetting(config.Desktop.TerminalTheme, theme,
                        {{"", "auto"}, {"auto", "auto"}, {"dark", "dark"}, {"light", "light"}},
                        "desktop terminal theme %q: must be auto|dark|light");
}

Result<> SetDesktopLayoutStyle(Config& config, std::string_view style) {
  return setEnumSetting(config.Desktop.LayoutStyle, style,
                        {{"", "classic"}, {"classic", "classic"}, {"creation", "creation"}, {"workbench", "workbench"},
                         {"workspace", "workbench"}},
                        "desktop layout style %q: must be classic|workbench|creation");
}

Result<> SetDesktopExternalOpener(Config& config, std::string_view id) {
  const std::string v = normShellSetting(id);
  if (v.empty()) {
    config.Desktop.ExternalOpener.clear();
    return {};
  }
  // The refusal quotes the normalised id, so " .Code " is reported as ".code".
  if (!openerID(v)) return refuseShell("external opener %q: invalid id", v);
  config.Desktop.ExternalOpener = v;
  return {};
}

Result<> SetDesktopCloseBehavior(Config& config, std::string_view behavior) {
  // "hide" and "exit" are accepted but stored as "background" and "quit", so readers of the field
  // meet two values from this setter.
  return setEnumSetting(config.Desktop.CloseBehavior, behavior,
                        {{"", "background"}, {"background", "background"}, {"hide", "background"}, {"quit", "quit"},
                         {"exit", "quit"}},
                        "close behavior %q: must be quit|background");
}

Result<> SetUICloseBehavior(Config& config, std::string_view behavior) {
  return SetDesktopCloseBehavior(config, behavior);
}

Result<> SetDesktopDisplayMode(Config& config, std::string_view mode) {
  return setEnumSetting(config.Desktop.DisplayMode, mode,
                        {{"", "standard"}, {"standard", "standard"}, {"compact", "compact"}, {"minimal", "compact"}},
                        "display mode %q: must be standard|compact");
}

Result<> SetDesktopStatusBarStyle(Config& config, std::string_view style) {
  return setEnumSetting(config.Desktop.StatusBarStyle, style,
                        {{"", "text"}, {"text", "text"}, {"label", "text"}, {"labels", "text"}, {"icon", "icon"},
                         {"icons", "icon"}},
                        "status bar style %q: must be icon|text");
}

// Items are collected aside and assigned at the end, so one unknown item leaves the stored list as
// it was, even if valid ones came before it. They are trimmed but not put in lower case.
Result<> SetDesktopStatusBarItems(Config& config, const std::vector<std::string>& items) {
  const std::vector<std::string>& known = DefaultStatusBarItems();
  std::vector<std::string> taken;
  for (const std::string& raw : items) {
    std::string item = text::Trimmed(raw);
    if (item.empty() || text::ListContains(taken, item)) continue;
    if (!text::ListContains(known, item)) return refuseShell("status bar item %q: unknown item", item);
    taken.push_back(std::move(item));
  }
  // An empty or all-blank input ends here with nothing taken. The default list is a const
  // reference, so it is copied and stays intact.
  config.Desktop.StatusBarItems = taken.empty() ? known : std::move(taken);
  return {};
}

Result<> SetDesktopConversationWidth(Config& config, std::string_view width) {
  return setEnumSetting(config.Desktop.ConversationWidth, width,
                        {{"", "standard"}, {"standard", "standard"}, {"full", "full"}},
                        "conversation width %q: must be standard|full");
}

void SetDesktopCheckUpdates(Config& config, bool on) { config.Desktop.CheckUpdates = on; }

// The channel has no parameter name because its value does not matter: every call clears the field
// and none is refused.
void SetDesktopUpdateChannel(Config& config, std::string_view) { config.Desktop.UpdateChannel.clear(); }

void SetDesktopTelemetry(Config& config, bool on) { config.Desktop.Telemetry = on; }

void SetDesktopMetrics(Config& config, bool on) { config.Desktop.Metrics = on; }

}  // namespace qm::config
