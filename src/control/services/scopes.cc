/*
 * Turns workspace folders into capability scopes, and lists the MCP servers and skills of one
 * project. DescribeScope is the common step: it joins the folder's identity with the number of
 * switches stored for it. DescribeScopes runs it over the current folder and the others, drops
 * blanks and repeated keys, and labels the list only when it is complete, since a label depends on
 * the other names in it. InspectProject starts from the same scope and adds what the folder's
 * configuration and the activation store say.
 */
#include "control/services/scopes.h"

#include <map>

#include "config/activation.h"
#include "config/load.h"
#include "control/services/mcp_manager.h"
#include "json/writer.h"
#include "skill/store.h"
#include "text/strings.h"
#include "workspaceid/workspaceid.h"

namespace qm::control {

namespace {

// Empty elements are dropped, so "/home//app/" gives "home" and "app", and a path of slashes alone
// gives nothing.
std::vector<std::string> scopePathParts(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (end > start) parts.push_back(p.substr(start, end - start));
    // When no slash is left, end is p.size(), so start passes it and the loop ends.
    start = end + 1;
  }
  return parts;
}

std::string lastPathElement(std::string_view folder) {
  std::vector<std::string> parts = scopePathParts(folder);
  return parts.empty() ? std::string() : parts.back();
}

}  // namespace

void WriteJSON(json::Writer& w, const CapabilityScope& s) {
  w.BeginObject().KeyString("root", s.Root).KeyString("name", s.Name);
  if (!s.Label.empty()) w.KeyString("label", s.Label);
  w.KeyString("key", s.Key).Key("repo").Bool(s.Repo);
  if (s.Trees != 0) w.Key("trees").Int(s.Trees);
  if (!s.Branch.empty()) w.KeyString("branch", s.Branch);
  w.Key("overrides").Int(s.Overrides);
  if (s.Current) w.Key("current").Bool(true);
  w.EndObject();
}

std::string CapabilityScopeJSON(const CapabilityScope& s) {
  json::Writer w;
  WriteJSON(w, s);
  auto out = std::move(w).Finish();
  // A writer that cannot finish gives an empty object, so the caller still gets valid JSON.
  return out ? *out : std::string("{}");
}

std::string tailSegments(std::string_view path, int n) {
  std::string whole(path);
  std::replace(whole.begin(), whole.end(), '\\', '/');
  std::string_view trimmed = whole;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    // Inner empty elements are kept and counted here, unlike in scopePathParts.
    parts.push_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  // The untrimmed text is returned, so a leading "/" survives: "/home/a/app" with n = 3 stays as
  // it is, while n = 2 gives "a/app".
  if (n < 0 || static_cast<size_t>(n) >= parts.size()) return whole;
  std::string out;
  for (size_t i = parts.size() - static_cast<size_t>(n); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

void labelScopes(std::vector<CapabilityScope>& scopes) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < scopes.size(); ++i) groups[scopes[i].Name].push_back(i);
  for (const auto& [name, members] : groups) {
    if (members.size() < 2) continue;
    std::vector<std::string> labels(members.size());
    // Lengthens all tails of the group together. For "/r/x/a/app" and "/r/y/a/app", n = 2 gives
    // "a/app" twice and n = 3 gives "x/a/app" and "y/a/app". Once every label is its whole path
    // the loop stops, so equal roots cannot keep it running.
    for (int n = 2;; ++n) {
      bool whole = true;
      for (size_t k = 0; k < members.size(); ++k) {
        const std::string& root = scopes[members[k]].Root;
        labels[k] = tailSegments(root, n);
        std::string full(root);
        std::replace(full.begin(), full.end(), '\\', '/');
        whole = whole && labels[k] == full;
      }
      // A copy is sorted because labels[k] must stay paired with members[k].
      std::vector<std::string> sorted = labels;
      std::sort(sorted.begin(), sorted.end());
      const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
      if (distinct || whole) break;
    }
    for (size_t k = 0; k < members.size(); ++k) scopes[members[k]].Label = labels[k];
  }
}

CapabilityScope DescribeScope(std::string_view folder) {
  const workspaceid::Identity id = workspaceid::Describe(folder);
  CapabilityScope s;
  s.Root = std::string(folder);
  s.Name = lastPathElement(folder);
  s.Key = id.Key;
  s.Repo = !id.CommonDir.empty();
  s.Trees = id.Trees;
  s.Branch = id.Branch;
  if (auto rows = config::DefaultActivationStore().ProjectOverrides(folder)) s.Overrides = static_cast<int>(rows->size());
  return s;
}

std::vector<CapabilityScope> DescribeScopes(const std::vector<std::string>& folders, std::string_view current) {
  // The current folder leads, so when another folder has the same key, the current one is the
  // entry that is kept.
  std::vector<std::string> candidates = {std::string(current)};
  candidates.insert(candidates.end(), folders.begin(), folders.end());
  std::vector<CapabilityScope> out;
  for (const std::string& raw : candidates) {
    const std::string folder = text::Trimmed(raw);
    if (folder.empty()) continue;
    CapabilityScope s = DescribeScope(folder);
    if (s.Key.empty()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const CapabilityScope& o) { return o.Key == s.Key; })) continue;
    s.Current = folder == current;
    out.push_back(std::move(s));
  }
  // Runs after the filtering, so a dropped duplicate does not force a label on the scope that
  // stayed.
  labelScopes(out);
  return out;
}

ProjectInspection InspectProject(std::string_view folder) {
  ProjectInspection out;
  out.Scope = DescribeScope(folder);
  auto cfg = config::loadForRoot(folder, false);
  if (!cfg) return out;
  const config::ActivationStore store = config::DefaultActivationStore();
  out.Servers = mcpServerStates(cfg->Plugins, folder, store, pluginspec::Options{});

  skill::Options so;
  so.ProjectRoot = std::string(folder);
  so.CustomPaths = cfg->SkillCustomPaths();
  so.PluginPaths = cfg->PluginPackageSkillOwners();
  so.PluginAgentPaths = cfg->PluginPackageAgentOwners();
  so.ExcludedPaths = cfg->SkillExcludedPaths();
  so.MaxDepth = cfg->SkillMaxDepth();
  so.Stderr = &skill::DiscardWriter();
  std::vector<std::string> disabled;
  // Both sides of the later comparison go through SkillNameKey, so names match by key and not by
  // raw spelling.
  for (const std::string& n : cfg->DisabledSkillNames()) disabled.push_back(config::SkillNameKey(n));
  auto resolver = store.SkillResolverFor(folder);
  for (const skill::Skill& sk : skill::New(so)->List()) {
    ProjectSkill ps;
    ps.Skill = sk;
    ps.Enabled = std::find(disabled.begin(), disabled.end(), config::SkillNameKey(sk.Name)) == disabled.end();
    // Without a resolver the configuration's answer stands and SwitchScope stays empty.
    if (resolver) {
      const std::optional<config::ActivationScope> scope = resolver->Scope(sk.Name);
      ps.HasOverride = scope.has_value();
      ps.SwitchScope = scope ? *scope : std::string(config::kScopeGlobal);
      // The configuration's answer is handed in as the value to use where no switch decides.
      ps.Enabled = resolver->Enabled(sk.Name, ps.Enabled);
    }
    out.Skills.push_back(std::move(ps));
  }
  return out;
}

}  // namespace qm::control
