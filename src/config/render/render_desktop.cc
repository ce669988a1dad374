// The [desktop] table with its appearance tables, and [billing].
#include <fmt/format.h>

#include "config/catalog/catalog_billing.h"
#include "config/render/render_internal.h"
#include "text/strings.h"

namespace qm::config {

// Writes the desktop settings as commented TOML: the [desktop] keys, then the optional appearance
// tables, then [billing]. Most keys go out at their effective value, taken from an accessor or a
// fallback, and several unset ones appear as commented-out examples. Order matters, because a key
// belongs to the last header above it: every [desktop] key must precede the appearance tables, and
// the [billing] header then ends them. Both functions only append to the caller's string.
void renderAppearanceSection(std::string& out, std::string_view fontUI, std::string_view fontMono,
                             std::string_view fileIn, double zoom, double readSize, double opacity, double dim,
                             double focusX, double focusY) {
  const std::string_view file = text::TrimSpace(fileIn);
  // Zero stands for not set in the two sizes, so one nonzero size or one font name opens the
  // table, and each key inside repeats its own test.
  const bool scale = zoom != 0 || readSize != 0 || !fontUI.empty() || !fontMono.empty();
  if (!scale && file.empty()) return;
  if (scale) {
    out += "\n[desktop.appearance]\n";
    if (zoom != 0) out += "zoom = " + generalFloat(zoom) + "   # whole-interface scale, 0.7..1.8\n";
    if (readSize != 0) out += "read_size = " + generalFloat(readSize) + "   # transcript body size in px\n";
    if (!fontUI.empty()) out += "font_ui = " + tomlQuote(fontUI) + "   # interface font family\n";
    if (!fontMono.empty()) out += "font_mono = " + tomlQuote(fontMono) + "   # code and output font family\n";
  }
  // The file name decides for the whole table. Without one, opacity, dim and focus are not written
  // even if they hold values; with one, all four are written, zeros included, because 0 is a valid
  // setting for each.
  if (!file.empty()) {
    out += "\n[desktop.appearance.wallpaper]\n";
    out += "file = " + tomlQuote(file) + "   # a name inside the appearance directory, never a path\n";
    out += "opacity = " + generalFloat(opacity) + "   # at rest, 0..1\n";
    out += "dim = " + generalFloat(dim) + "   # scrim of page colour over it, 0..1\n";
    out += "focus_x = " + generalFloat(focusX) + "   # 0..1, the point that survives cropping\n";
    out += "focus_y = " + generalFloat(focusY) + "\n";
  }
}

// Unlike a delta, this writes the table whether or not anything differs from the defaults. The
// caller gets both [desktop] and [billing], so it must not add another [billing] header, which
// TOML rejects as a duplicate.
void renderDesktopSection(std::string& out, const Config& c) {
  const DesktopConfig& d = c.Desktop;
  out += "[desktop]\n";
  // Shared by the live line and the commented-out example, so the two cannot drift apart.
  const char* languageComment = "   # desktop UI language; empty/auto = browser/OS auto-detect\n";
  if (const std::string lang = c.DesktopLanguage(); !lang.empty()) {
    out += "language = " + tomlQuote(lang) + languageComment;
  } else {
    out += std::string("# language = \"zh\"") + languageComment;
  }
  if (const std::string cur = c.DesktopCurrency(); !cur.empty()) {
    out += "currency = " + tomlQuote(cur) + "   # legacy display currency; prefer [billing].display_currency\n";
  }
  out += "layout_style = " + tomlQuote(c.DesktopLayoutStyle()) + "   # desktop layout: classic|workbench|creation\n";
  out += "theme = " + tomlQuote(c.DesktopTheme()) + "   # desktop only: auto|dark|light\n";
  out += "terminal_theme = " + tomlQuote(c.DesktopTerminalTheme()) +
         "   # integrated terminal: auto|dark|light; auto follows the desktop app\n";
  // A style that normalizes to nothing is treated as unset, so the file shows the example line
  // instead of the stored text.
  if (const std::string style = normalizeThemeStyle(d.ThemeStyle); !style.empty()) {
    out += "theme_style = " + tomlQuote(style) + "   # desktop accent palette\n";
  } else {
    out += "# theme_style = \"graphite\"   # graphite|aurora|slate|carbon|nocturne|amber and legacy aliases\n";
  }
  if (!d.SurfaceSlots.empty()) {
    out += "surface_slots = " + renderStringMap(d.SurfaceSlots) +
           "   # where the user put each extension surface; overrides what the extension asked for\n";
  }
  // Only the trimmed id is written, and an id of nothing but white space counts as unset.
  if (const std::string_view pack = text::TrimSpace(d.ThemePack); !pack.empty()) {
    out += "theme_pack = " + tomlQuote(pack) + "   # installed theme pack id; empty is the default appearance\n";
  } else {
    out += "# theme_pack = \"my-theme\"   # a pack under <memory root>/themes; empty is the default appearance\n";
  }
  if (d.Welcomed) out += "welcomed = true   # the opening sequence has played on this machine\n";
  if (const std::string opener = c.DesktopExternalOpener(); !opener.empty()) {
    out += "external_opener = " + tomlQuote(opener) + "   # desktop Open control: installed application id\n";
  } else {
    out += "# external_opener = \"vscode\"   # desktop Open control: installed application id\n";
  }
  out += "close_behavior = " + tomlQuote(c.DesktopCloseBehavior()) +
         "   # desktop: quit|background when the window close button is clicked\n";
  out += "tray = " + tomlQuote(c.DesktopTray()) +
         "   # desktop: auto|off status icon; with no icon the close button quits whatever the line above says\n";
  out += "status_bar_style = " + tomlQuote(c.DesktopStatusBarStyle()) +
         "   # desktop: icon|text metric labels in the bottom status bar\n";
  // The normalized list is written, not the stored one, so a save can change what the file held.
  // The order of the items is meaningful.
  out += "status_bar_items = " + renderStringArray(normalizeDesktopStatusBarItems(d.StatusBarItems)) +
         "   # desktop: ordered visible bottom status bar items\n";
  out += "default_tool_approval_mode = " + tomlQuote(NormalizeToolApprovalMode(d.DefaultToolApprovalMode)) +
         "   # desktop: Ask/Auto/YOLO default for newly-created sessions\n";
  // An unset flag is written as true, so after a save the file states the choice outright and the
  // next load no longer sees it as unset. The telemetry and metrics flags below behave the same
  // way.
  out += fmt::format("check_updates = {}   # desktop: check for new versions on startup\n",
                     tomlBool(d.CheckUpdates.value_or(true)));
  // Trimming serves only to detect a blank value; the version itself is written exactly as stored.
  if (!text::TrimSpace(d.PinnedVersion).empty()) out += "pinned_version = " + tomlQuote(d.PinnedVersion) + "\n";
  out += fmt::format(
      "telemetry = {}   # desktop: anonymous launch ping + scrubbed next-launch native crash diagnostics; never "
      "content\n",
      tomlBool(d.Telemetry.value_or(true)));
  out += fmt::format(
      "metrics = {}   # desktop: aggregate quality/lifecycle metrics (anonymous signal/bucket counts); never content\n",
      tomlBool(d.Metrics.value_or(true)));
  // Unset leaves the key out, while a list that is present but empty is written as [], which keeps
  // the two states apart across a save.
  if (d.ProviderAccess) {
    out += "provider_access = " + renderStringArray(*d.ProviderAccess) +
           "   # desktop settings: providers shown on Settings > Model > Access\n";
  }
  // More [desktop] keys follow this call, so it may append only keys or comments. A table header
  // written there would take them over.
  renderDesktopReasoningDisplayMode(out, c);
  out += "display_mode = " + tomlQuote(c.DesktopDisplayMode()) + "   # desktop: standard|compact transcript display mode\n";
  // Only "full" gets a line. Leaving the key out stands for the standard width.
  if (c.DesktopConversationWidth() == "full") {
    out += "conversation_width = \"full\"   # desktop: standard|full transcript width; empty = standard\n";
  }
  // Loaded settings without a line of their own: kept live while set, so a
  // whole-file save drops neither.
  if (!d.UpdateChannel.empty()) out += "update_channel = " + tomlQuote(d.UpdateChannel) + "\n";
  // Zero means not set here; any other number, negative ones included, is written as stored.
  if (d.MaxPanes != 0) out += fmt::format("max_panes = {}\n", d.MaxPanes);
  const AppearanceConfig& a = d.Appearance;
  // Must stay after the last [desktop] key, since it may open new tables. The arguments are two
  // strings and a view followed by seven doubles, so a swapped pair would still compile and
  // silently write values under the wrong keys.
  renderAppearanceSection(out, a.FontUI, a.FontMono, a.Wallpaper.File, a.Zoom, a.ReadSize, a.Wallpaper.Opacity,
                          a.Wallpaper.Dim, a.Wallpaper.FocusX, a.Wallpaper.FocusY);
  out += "\n";
  out += "[billing]\n";
  // Takes the preference from the whole configuration, not from the desktop part alone. An empty
  // answer leaves the key as a commented-out example, but the header is written in both cases.
  if (const std::string cur = DisplayCurrencyPref(&c); !cur.empty()) {
    out += "display_currency = " + tomlQuote(cur) +
           "   # auto|CNY|USD; display only — does not rewrite provider list prices\n";
  } else {
    out += "# display_currency = \"auto\"   # auto|CNY|USD; display only — does not rewrite provider list prices\n";
  }
  out += "\n";
}

}  // namespace qm::config
