/*
 * Turns the stored plugin state and the package folders into plain text for the user. Both the
 * list and the detail text load the state first, resolve a plugin's root against the home folder
 * and parse the package there, so counts and inventory come from the files and not from the state.
 * They differ on a package that cannot be parsed: the list puts the error on that plugin's line,
 * while the detail text fails with it. Descriptions are squeezed onto one line before they are
 * inserted, because the layout is line by line.
 */
#include "pluginpkg/describe.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "path/path.h"
#include "platform/host.h"
#include "pluginpkg/inventory.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// Splits at white space and joins with single blanks, so "Adds\n  deploy tools" becomes "Adds
// deploy tools" and blank text becomes "".
std::string oneLine(std::string_view s) { return fmt::format("{}", fmt::join(text::Fields(s), " ")); }

std::string enabledWord(const InstalledPlugin& p) { return p.Enabled ? "enabled" : "disabled"; }

// A parse failure is returned as text and not as an error, so one broken package cannot take the
// whole list down.
std::string pluginCapabilityText(std::string_view home, const InstalledPlugin& p) {
  auto parsed = ParseDir(ResolveRoot(home, p.Root));
  if (!parsed) return "invalid: " + parsed.error().Message();
  const CapabilitySummary s = parsed->package.CapabilitySummary();
  std::vector<std::string> parts;
  // The pairs form one initializer list, so all the counts must have the same type. The order here
  // is the order shown, and kinds with a count of zero are left out.
  for (auto [n, word] : {std::pair{s.Skills, "skills"}, std::pair{s.Commands, "commands"},
                         std::pair{s.Prompts, "prompts"}, std::pair{s.Hooks, "hooks"}, std::pair{s.MCPServers, "MCP"},
                         std::pair{s.Themes, "themes"}}) {
    if (n > 0) parts.push_back(fmt::format("{} {}", n, word));
  }
  if (s.Runtime) parts.emplace_back("FULL TRUST runtime");
  if (parts.empty()) return "no exported capabilities";
  return fmt::format("{}", fmt::join(parts, " / "));
}

std::string orNoDescription(std::string_view d) {
  std::string s = oneLine(d);
  return s.empty() ? "(no description)" : s;
}

// Appends one section per kind that has entries. Commands and skills are labelled the way they are
// invoked, "/deploy:ship" for skill ship of plugin deploy; prompts and themes go by their bare
// name.
void appendInventoryText(std::string& out, const Inventory& inv, std::string_view plugin) {
  // The caller has already put text into out, so only growth past this mark tells whether any
  // section was written.
  const size_t start = out.size();
  if (!inv.Commands.empty()) {
    out += "commands:\n";
    for (const CommandRef& c : inv.Commands) {
      const std::string label = fmt::format("/{}:{}", plugin, c.Name);
      out += c.ArgHint.empty() ? fmt::format("  {} - {}\n", label, orNoDescription(c.Description))
                               : fmt::format("  {} {} - {}\n", label, c.ArgHint, orNoDescription(c.Description));
    }
  }
  if (!inv.Skills.empty()) {
    out += "skills:\n";
    for (const SkillRef& s : inv.Skills) {
      const std::string label = fmt::format("/{}:{}", plugin, s.Name);
      out += s.RunAs.empty() ? fmt::format("  {} - {}\n", label, orNoDescription(s.Description))
                             : fmt::format("  {} [{}] - {}\n", label, s.RunAs, orNoDescription(s.Description));
    }
  }
  if (!inv.Prompts.empty()) {
    out += "prompts:\n";
    for (const PromptRef& p : inv.Prompts) {
      out += p.ArgHint.empty() ? fmt::format("  {} - {}\n", p.Name, orNoDescription(p.Description))
                               : fmt::format("  {} {} - {}\n", p.Name, p.ArgHint, orNoDescription(p.Description));
    }
  }
  if (!inv.Themes.empty()) {
    out += "themes:\n";
    for (const ThemeRef& t : inv.Themes) out += fmt::format("  {} - {}\n", t.Name, t.Path);
  }
  if (!inv.Hooks.empty()) {
    out += "hooks:\n";
    for (const HookRef& h : inv.Hooks) {
      const std::string match = h.Match.empty() ? "*" : h.Match;
      // A context hook has no command, so its file is shown instead.
      const std::string what = h.Command.empty() ? h.ContextFile : h.Command;
      const std::string desc = oneLine(h.Description);
      out += desc.empty() ? fmt::format("  {} match={} - {}\n", h.Event, match, what)
                          : fmt::format("  {} match={} - {} - {}\n", h.Event, match, what, desc);
    }
  }
  if (!inv.MCPServers.empty()) {
    out += "mcpServers:\n";
    for (const MCPServerRef& s : inv.MCPServers) {
      // A server with a command shows that; one without shows its URL.
      out += fmt::format("  {} [{}] - {}\n", s.Name, s.Transport, s.Command.empty() ? s.URL : s.Command);
    }
  }
  if (out.size() == start) out += "capabilities: no detailed inventory available\n";
}

}  // namespace

Result<std::vector<std::string>> InstalledNames(std::string_view home) {
  auto state = LoadState(home);
  if (!state) return Fail(state.error());
  std::vector<std::string> names;
  for (const auto& p : state->Plugins) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// The comparison is exact, including case. The row is returned as a copy because the loaded state
// ends with this call.
Result<std::optional<InstalledPlugin>> FindInstalled(std::string_view home, std::string_view name) {
  QM_ASSIGN_OR_RETURN(State st, LoadState(home));
  for (const InstalledPlugin& p : st.Plugins) {
    if (p.Name == name) return std::optional<InstalledPlugin>(p);
  }
  return std::optional<InstalledPlugin>();
}

std::string RuntimeTrustText(const std::optional<RuntimeSpec>& rt) {
  if (!rt) return "";
  std::vector<std::string> command = {rt->Command};
  // Command and arguments are joined with blanks and no quoting, so the line is for reading and
  // does not show where an argument with blanks begins or ends.
  command.insert(command.end(), rt->Args.begin(), rt->Args.end());
  std::string out = "runtime: FULL TRUST\n";
  out += fmt::format("  command: {}\n", fmt::join(command, " "));
  // Empty lists leave out their line; the risk text appears whenever there is a runtime.
  if (!rt->Intercepts.empty()) out += fmt::format("  intercepts: {}\n", fmt::join(rt->Intercepts, ", "));
  if (!rt->Replaces.empty()) out += fmt::format("  replaces: {}\n", fmt::join(rt->Replaces, ", "));
  if (!rt->Capabilities.empty()) out += fmt::format("  capabilities: {}\n", fmt::join(rt->Capabilities, ", "));
  out +=
      "  risk: the runtime process runs inside Quillmot — it can read the full session and environment, bypass "
      "permissions, and operate this machine directly.\n";
  return out;
}

Result<std::string> InstalledListText(std::string_view home) {
  // Only a failure to load the state makes the list fail.
  QM_ASSIGN_OR_RETURN(State st, LoadState(home));
  if (st.Plugins.empty()) {
    return std::string(
        "plugins: none installed\ninstall: ask the agent to install one from its source (a folder, a .zip or a git "
        "repository), or use Settings › Plugins in Quillmot's window");
  }
  std::string out = fmt::format("plugins ({}):\n", st.Plugins.size());
  for (const InstalledPlugin& p : st.Plugins) {
    out += fmt::format("  {} [{}] - {}", p.Name, enabledWord(p), pluginCapabilityText(home, p));
    // The description is added only when something is left after squeezing, so no line ends in a
    // bare dash.
    if (const std::string d = oneLine(p.Description); !d.empty()) out += " - " + d;
    out += "\n";
  }
  out += "show details: /plugins show <name>";
  return out;
}

Result<std::string> InstalledShowText(std::string_view home, std::string_view name) {
  QM_ASSIGN_OR_RETURN(std::optional<InstalledPlugin> found, FindInstalled(home, name));
  // Returned as a success, so a caller cannot tell this case from a shown plugin by the Result
  // alone.
  if (!found) return fmt::format("plugin {} is not installed", text::Quote(name));
  const InstalledPlugin& p = *found;
  const std::string root = ResolveRoot(home, p.Root);
  // Unlike in the list, a package that cannot be parsed makes the whole call fail.
  QM_ASSIGN_OR_RETURN(ParsedPackage parsed, ParseDir(root));
  const Package& pkg = parsed.package;
  const CapabilitySummary s = pkg.CapabilitySummary();
  std::string out = fmt::format("plugin {} [{}]\n", p.Name, enabledWord(p));
  out += fmt::format(
      "version: {}\nkind: {}\nroot: {}\nsource: {}\ncapabilities: {} skills, {} commands, {} prompts, {} hooks, {} MCP "
      "servers, {} themes\n",
      p.Version.empty() ? "-" : p.Version, p.ManifestKind, path::Clean(root, platform::HostPathStyle()), p.Source,
      s.Skills, s.Commands, s.Prompts, s.Hooks, s.MCPServers, s.Themes);
  // Added without a check, as the text is "" when the package has no runtime.
  out += RuntimeTrustText(pkg.Manifest.Runtime);
  out += p.Enabled ? "usage: enabled plugins load into new sessions; use /skills, invoke /<plugin>:<skill> or "
                     "/<plugin>:<command>, or ask naturally.\n"
                   : "usage: enable this plugin before its skills, commands, hooks, or MCP servers participate in "
                     "sessions.\n";
  appendInventoryText(out, pkg.Inventory(), p.Name);
  // Warnings come last. Every piece so far ends in a newline, and the loop below takes the final
  // ones off, so the text ends without one.
  for (const std::string& w : parsed.warnings) out += fmt::format("warning: {}\n", w);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace qm::pluginpkg
