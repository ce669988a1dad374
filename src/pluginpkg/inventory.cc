/*
 * Works out what a parsed package offers by looking for skill, agent, command, prompt and theme
 * files and by turning the manifest's hooks and servers into reference records. Helpers gather one
 * kind each, and the Package methods at the end count the lists or bundle them. Nothing is cached
 * here, so each count, summary or inventory scans the disk again. For skills and agents, front
 * matter supplies name and description, and the file or folder name steps in when no valid name is
 * given. Unreadable files are left out without an error.
 */
#include "pluginpkg/inventory.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "command/command.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "frontmatter/frontmatter.h"
#include "path/path.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/state.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// Depth starts at 1 for the manifest's own entry. A folder at depth 5 is still tested for a
// SKILL.md, but its entries are not listed.
constexpr int kMaxSkillDepth = 5;

struct entry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// A folder's entries in ascending name order, links not followed.
std::optional<std::vector<entry>> listDir(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives nullopt, whereas an error part way through ends the
  // listing with the entries read so far.
  if (ec) return std::nullopt;
  std::vector<entry> out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // symlink_status reports a link as a link, so its entry has both flags false and the skill
    // scan passes over it.
    const auto st = it->symlink_status(tec);
    out.push_back({it->path().filename().string(), st.type() == std::filesystem::file_type::directory,
                   st.type() == std::filesystem::file_type::regular});
  }
  // Directory iteration has no defined order; sorting makes the results the same on every run.
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

// The result includes the dot and is in lower case: "Guide.MD" gives ".md", and a name without a
// dot gives an empty string.
std::string extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::ToLowerASCII(name.substr(dot));
}

// Only the last extension goes, and case is kept: "review.v2.md" gives "review.v2".
std::string stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Package files are read below the package root: a link out of it, a device,
// a FIFO or a file past the bound is skipped like an unreadable one.
std::optional<frontmatter::SplitResult> readFrontMatter(const std::string& root, const std::string& file) {
  auto text = readPackageText(root, file);
  if (!text) return std::nullopt;
  std::string t;
  t.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    // Drops the CR of a CRLF pair and keeps a lone one, so "a\r\nb\rc" becomes "a\nb\rc".
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    t += (*text)[i];
  }
  // A leading byte order mark would otherwise stand before the opening line of the front matter.
  if (t.starts_with("\xEF\xBB\xBF")) t.erase(0, 3);
  return frontmatter::Split(t);
}

// A missing key and a blank value both give an empty string, so callers treat them alike.
std::string field(const frontmatter::SplitResult& fm, const char* key) {
  auto it = fm.fields.find(key);
  return it == fm.fields.end() ? std::string() : text::Trimmed(it->second);
}

std::optional<SkillRef> parseSkillRef(const std::string& root, const std::string& file, std::string_view fallback) {
  // The fallback must be valid even when the front matter has a good name of its own, so a badly
  // named file or folder is rejected before it is read.
  if (!IsValidName(fallback)) return std::nullopt;
  auto fm = readFrontMatter(root, file);
  if (!fm) return std::nullopt;
  SkillRef s;
  s.Name = field(*fm, "name");
  if (!IsValidName(s.Name)) s.Name = std::string(fallback);
  s.Description = field(*fm, "description");
  s.Path = path::Clean(file, hostStyle());
  s.Invocation = "/" + s.Name;
  s.RunAs = pluginSkillRunMode(fm->fields);
  return s;
}

// Applied to files as well as folders met during the walk, but not to the path a manifest entry
// names itself.
bool shouldSkipSkillScanDir(std::string_view name) {
  if (name.starts_with('.')) return true;
  const std::string l = text::ToLowerASCII(name);
  return l == "assets" || l == "scripts" || l == "references" || l == "node_modules";
}

// limit > 0 stops the walk once out holds that many skills.
void scanSkillPath(const std::string& root, const std::string& p, int depth, std::set<std::string>& visited, std::vector<SkillRef>& out,
                   size_t limit) {
  if (limit > 0 && out.size() >= limit) return;
  auto info = fileutil::osfile::Stat(p);
  if (!info) return;
  const path::PathStyle style = hostStyle();
  if (!info->is_dir) {
    const std::string base = path::Base(p, style);
    if (info->is_regular && extension(base) == ".md") {
      if (auto s = parseSkillRef(root, p, stem(base))) out.push_back(std::move(*s));
    }
    return;
  }
  // Folders are remembered by their resolved path, so one reached by two routes is scanned once
  // and a link cycle ends. The cleaned path stands in when resolving fails.
  std::string key = path::Clean(p, style);
  if (auto real = fileutil::osfile::EvalSymlinks(p)) key = path::Clean(real->string(), style);
  if (!visited.insert(key).second) return;
  // A folder with a usable SKILL.md is one skill, named after the folder by default. The walk
  // stops there, so its other Markdown files and subfolders do not become skills of their own.
  if (auto s = parseSkillRef(root, path::Join({p, "SKILL.md"}, style), path::Base(p, style))) {
    out.push_back(std::move(*s));
    return;
  }
  if (depth >= kMaxSkillDepth) return;
  auto entries = listDir(p);
  if (!entries) return;
  for (const entry& e : *entries) {
    if (shouldSkipSkillScanDir(e.name)) continue;
    const std::string child = path::Join({p, e.name}, style);
    if (e.dir) {
      scanSkillPath(root, child, depth + 1, visited, out, limit);
    } else if (e.regular && extension(e.name) == ".md") {
      if (auto s = parseSkillRef(root, child, stem(e.name))) out.push_back(std::move(*s));
    }
    // Checked after each entry so that a satisfied limit also ends the loops of the calling
    // levels.
    if (limit > 0 && out.size() >= limit) return;
  }
}

std::string joinRoot(const Package& pkg, std::string_view rel) {
  return path::Join({pkg.Root, path::FromSlash(rel, hostStyle())}, hostStyle());
}

std::vector<SkillRef> skillRefs(const Package& pkg) {
  std::vector<SkillRef> all;
  for (const std::string& e : pkg.Manifest.Skills) {
    // Each manifest entry gets its own set, because depth starts again at 1 for it: an entry
    // inside another one's tree can reach deeper folders. The duplicates this allows are removed
    // by path below.
    std::set<std::string> visited;
    scanSkillPath(pkg.Root, joinRoot(pkg, e), 1, visited, all, 0);
  }
  std::vector<SkillRef> out;
  std::set<std::string> taken;
  for (SkillRef& s : all) {
    if (taken.insert(s.Path).second) out.push_back(std::move(s));
  }
  // Skills with the same name but different paths all stay, and the path settles their order.
  std::stable_sort(out.begin(), out.end(), [](const SkillRef& a, const SkillRef& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Path < b.Path;
  });
  return out;
}

std::vector<AgentRef> agentRefs(const Package& pkg) {
  std::vector<AgentRef> out;
  for (const std::string& folder : pkg.AgentRoots()) {
    for (AgentRef& a : loadAgentRefs(pkg.Root, folder)) out.push_back(std::move(a));
  }
  // Agents with equal names are all kept, in the order of their roots and then of their file
  // names.
  std::stable_sort(out.begin(), out.end(), [](const AgentRef& a, const AgentRef& b) { return a.Name < b.Name; });
  return out;
}

std::vector<command::Command> loadCommands(const std::vector<std::string>& roots) {
  // With no roots there is nothing to load, so the command loader is not called.
  if (roots.empty()) return {};
  auto [cmds, err] = command::Load(roots);
  (void)err;  // a file that cannot be read is left out of the counts
  return cmds;
}

std::vector<CommandRef> commandRefs(const Package& pkg) {
  std::vector<CommandRef> out;
  for (const command::Command& c : loadCommands(pkg.CommandRoots())) {
    out.push_back({c.Name, c.Description, c.ArgHint, c.Source, "/" + c.Name});
  }
  return out;
}

std::vector<PromptRef> promptRefs(const Package& pkg) {
  std::vector<PromptRef> out;
  // Prompts go through the same loader as commands, but their records carry no slash invocation.
  for (const command::Command& c : loadCommands(pkg.PromptRoots())) {
    out.push_back({c.Name, c.Description, c.ArgHint, c.Source});
  }
  return out;
}

std::vector<ThemeRef> themeRefs(const Package& pkg) {
  std::vector<std::string> files;
  for (const std::string& e : pkg.Manifest.Themes) {
    // An entry without wildcard characters is a plain path and counts only if it is an existing
    // regular file. Other entries are expanded as patterns. An entry that yields nothing is passed
    // over silently.
    if (e.find_first_of("*?[") == std::string::npos) {
      const std::string f = joinRoot(pkg, e);
      if (auto info = fileutil::osfile::Stat(f); info && info->is_regular) files.push_back(f);
      continue;
    }
    if (auto matches = globThemePattern(pkg.Root, e)) {
      for (const std::string& f : *matches) files.push_back(f);
    }
  }
  std::vector<ThemeRef> out;
  std::set<std::string> taken;
  for (const std::string& f : files) {
    const std::string cleaned = path::Clean(f, hostStyle());
    if (!taken.insert(cleaned).second) continue;
    out.push_back({stem(path::Base(cleaned, hostStyle())), cleaned});
  }
  std::stable_sort(out.begin(), out.end(), [](const ThemeRef& a, const ThemeRef& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Path < b.Path;
  });
  return out;
}

std::vector<HookRef> hookRefs(const Package& pkg) {
  std::vector<HookRef> out;
  for (const auto& [event, hooks] : pkg.Manifest.Hooks) {
    for (const Hook& h : hooks) out.push_back({event, h.Match, h.Command, h.ContextFile, h.Description});
  }
  return out;
}

std::vector<MCPServerRef> mcpServerRefs(const Package& pkg) {
  std::vector<MCPServerRef> out;
  for (const auto& [name, s] : pkg.Manifest.MCPServers) {
    MCPServerRef r;
    r.Name = name;
    r.DisplayName = text::Trimmed(s.DisplayName);
    if (r.DisplayName.empty()) r.DisplayName = name;
    r.Description = text::Trimmed(s.Description);
    r.Command = text::Trimmed(s.Command);
    r.URL = text::Trimmed(s.URL);
    r.Transport = text::Trimmed(s.Type);
    // Without a declared type the transport follows from the URL: a server with only a command
    // becomes "stdio", one with a URL becomes "http".
    if (r.Transport.empty()) r.Transport = r.URL.empty() ? "stdio" : "http";
    // A server starts automatically unless its manifest says false.
    r.AutoStart = s.AutoStart.value_or(true);
    out.push_back(std::move(r));
  }
  return out;
}

// Sums over the events: two hooks on one and one on another give 3.
int hookCount(const Package& pkg) {
  int n = 0;
  for (const auto& [event, hooks] : pkg.Manifest.Hooks) n += static_cast<int>(hooks.size());
  return n;
}

}  // namespace

bool hasSkillRef(const Package& pkg) {
  std::vector<SkillRef> found;
  for (const std::string& e : pkg.Manifest.Skills) {
    std::set<std::string> visited;
    // The limit of 1 ends the walk at the first skill found, which spares reading the rest of the
    // package just to answer yes or no.
    scanSkillPath(pkg.Root, joinRoot(pkg, e), 1, visited, found, 1);
    if (!found.empty()) return true;
  }
  return false;
}

bool hasCommandRef(const Package& pkg) { return !commandRefs(pkg).empty(); }

// Any one of three signs is enough for "subagent", so "runas: inline" beside a non-blank agent
// still gives "subagent". The runas value must match in exact case, while the context value may be
// in either case.
std::string pluginSkillRunMode(const std::map<std::string, std::string>& fields) {
  auto get = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : text::Trimmed(it->second);
  };
  if (get("runas") == "subagent") return "subagent";
  if (text::ToLowerASCII(get("context")) == "fork") return "subagent";
  if (!get("agent").empty()) return "subagent";
  return "inline";
}

// Takes a bare list or one in brackets, with or without quotes: ["Read", 'Grep', ] gives Read and
// Grep, the empty last piece being dropped. Quotes do not protect a comma, so a quoted value
// containing one is split.
std::vector<std::string> splitCSV(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = text::TrimSpace(t.substr(1, t.size() - 2));
  std::vector<std::string> out;
  for (std::string_view rest = t;;) {
    const size_t comma = rest.find(',');
    std::string_view piece = text::TrimSpace(rest.substr(0, comma));
    while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

std::vector<AgentRef> loadAgentRefs(const std::string& root, const std::string& folder) {
  std::vector<AgentRef> out;
  auto entries = listDir(folder);
  if (!entries) return out;
  for (const entry& e : *entries) {
    // Only real folders are excluded by type. A link named like a Markdown file passes this test,
    // and readFrontMatter decides whether it can be read below the root.
    if (e.dir || extension(e.name) != ".md") continue;
    const std::string file = path::Join({folder, e.name}, hostStyle());
    auto fm = readFrontMatter(root, file);
    if (!fm) continue;
    std::string name = field(*fm, "name");
    // The file name matters only when the front matter gives no valid name; if neither is valid,
    // the file is skipped.
    if (!IsValidName(name)) name = stem(e.name);
    if (!IsValidName(name)) continue;
    AgentRef a;
    a.Name = name;
    a.Description = field(*fm, "description");
    a.Path = file;
    a.Invocation = "/" + name;
    a.Model = field(*fm, "model");
    a.AllowedTools = splitCSV(field(*fm, "tools"));
    out.push_back(std::move(a));
  }
  return out;
}

Package::Counts Package::CapabilityCounts() const {
  // The values are positional and must follow the field order of Counts: skills, commands, hooks,
  // servers.
  return {static_cast<int>(skillRefs(*this).size()), static_cast<int>(commandRefs(*this).size()), hookCount(*this),
          static_cast<int>(Manifest.MCPServers.size())};
}

int Package::AgentCount() const { return static_cast<int>(agentRefs(*this).size()); }
int Package::PromptCount() const { return static_cast<int>(promptRefs(*this).size()); }
int Package::ThemeCount() const { return static_cast<int>(themeRefs(*this).size()); }

pluginpkg::CapabilitySummary Package::CapabilitySummary() const {
  const Counts c = CapabilityCounts();
  // Also positional, in a different order from Counts: agents come second, and the last value
  // tells only whether a runtime is declared.
  return {c.Skills, AgentCount(), c.Commands, c.Hooks, c.MCPServers, PromptCount(), ThemeCount(),
          Manifest.Runtime.has_value()};
}

pluginpkg::Inventory Package::Inventory() const {
  return {skillRefs(*this),  agentRefs(*this), commandRefs(*this),   promptRefs(*this),
          themeRefs(*this),  hookRefs(*this),  mcpServerRefs(*this)};
}

}  // namespace qm::pluginpkg
