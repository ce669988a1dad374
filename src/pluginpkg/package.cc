#include "pluginpkg/package.h"

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/host.h"
#include "pluginpkg/state.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {

const Error ErrMissingAPIVersion = Error::Sentinel("missing apiVersion");

namespace {

path::PathStyle host() { return platform::HostPathStyle(); }

// Refuses a member whose key matches none of known in any letter case.
Result<> refuseUnknownKeys(const nlohmann::json& obj, std::string_view label,
                           std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return Failf("{}: json: cannot unmarshal {} into object", label, json::KindName(obj));
  for (const auto& [k, v] : obj.items()) {
    bool found = false;
    for (std::string_view want : known) found = found || json::KeyEqualFold(k, want);
    if (!found) return Failf("{}: json: unknown field \"{}\"", label, k);
  }
  return Ok();
}

// Reads one record's fields, naming label (its place in the manifest) on a mismatch.
Result<> readLabelled(std::string_view label, const std::function<Result<>()>& read) {
  if (auto ok = read(); !ok) return Fail(Wrap(std::move(ok).error(), "{}", label));
  return Ok();
}

std::vector<std::string> roots(const std::string& root, const std::vector<std::string>& rel) {
  std::vector<std::string> out;
  for (const std::string& r : rel) out.push_back(path::Join({root, path::FromSlash(r, host())}, host()));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    QM_ASSIGN_OR_RETURN(std::string c, cleanPortableRelativePath(p));
    seen.insert(std::move(c));
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

Result<std::vector<std::string>> parsePathList(const nlohmann::json* v, std::string_view label) {
  std::vector<std::string> raw;
  if (!v || v->is_null()) return raw;
  if (v->is_string()) {
    raw.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    const bool strings = std::all_of(v->begin(), v->end(), [](const nlohmann::json& e) { return e.is_string(); });
    for (size_t i = 0; i < v->size(); ++i) {
      const nlohmann::json& e = (*v)[i];
      if (strings) {
        raw.push_back(e.get<std::string>());
        continue;
      }
      const std::string elabel = fmt::format("{}[{}]", label, i);
      QM_TRY(refuseUnknownKeys(e, elabel, {"path"}));
      std::string p;
      QM_TRY(readLabelled(elabel, [&] { return json::Record(&e, "pathEntry").String("path", p); }));
      raw.push_back(std::move(p));
    }
  } else {
    return Failf("{} must be a path string, string array, or object array", label);
  }
  return cleanPathList(raw);
}

std::vector<std::string> unionPathLists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

Result<std::map<std::string, MCPServer>> parseServerMap(const nlohmann::json* v, std::string_view label) {
  std::map<std::string, MCPServer> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return Failf("{}: json: cannot unmarshal {} into server map", label, json::KindName(*v));
  for (const auto& [name, obj] : v->items()) {
    const std::string slabel = fmt::format("{}.{}", label, name);
    QM_TRY(refuseUnknownKeys(obj, slabel,
                             {"type", "command", "args", "env", "url", "headers", "auto_start", "tier", "display_name",
                              "description", "imported"}));
    MCPServer s;
    const json::Record r(&obj, "MCPServer");
    QM_TRY(readLabelled(slabel, [&]() -> Result<> {
      QM_TRY(r.String("type", s.Type));
      QM_TRY(r.String("command", s.Command));
      QM_TRY(r.OptStrings("args", s.Args));
      QM_TRY(r.OptStringMap("env", s.Env));
      QM_TRY(r.String("url", s.URL));
      QM_TRY(r.OptStringMap("headers", s.Headers));
      QM_TRY(r.OptBool("auto_start", s.AutoStart));
      QM_TRY(r.String("tier", s.Tier));
      QM_TRY(r.String("display_name", s.DisplayName));
      QM_TRY(r.String("description", s.Description));
      return r.Bool("imported", s.Imported);
    }));
    out[name] = std::move(s);
  }
  return out;
}

Result<std::map<std::string, MCPServer>> mergeServers(std::map<std::string, MCPServer> top,
                                                      const std::map<std::string, MCPServer>& contributed) {
  for (const auto& [name, s] : contributed) {
    auto [it, added] = top.try_emplace(name, s);
    if (!added && !(it->second == s)) {
      return Failf("MCP server {} is defined differently in mcpServers and contributes.mcpServers", text::Quote(name));
    }
  }
  return top;
}

Result<Hook> parseHook(const nlohmann::json& obj, std::string_view label) {
  QM_TRY(refuseUnknownKeys(obj, label,
                           {"match", "command", "args", "contextFile", "shellCommand", "shell", "async",
                            "payloadFormat", "description", "timeout", "cwd", "env"}));
  Hook h;
  const json::Record r(&obj, "Hook");
  QM_TRY(readLabelled(label, [&]() -> Result<> {
    QM_TRY(r.String("match", h.Match));
    QM_TRY(r.String("command", h.Command));
    QM_TRY(r.Strings("args", h.Args));
    QM_TRY(r.String("contextFile", h.ContextFile));
    QM_TRY(r.Bool("shellCommand", h.ShellCommand));
    QM_TRY(r.String("shell", h.Shell));
    QM_TRY(r.Bool("async", h.Async));
    QM_TRY(r.String("payloadFormat", h.PayloadFormat));
    QM_TRY(r.String("description", h.Description));
    QM_TRY(r.Int("timeout", h.Timeout, "int64"));
    QM_TRY(r.String("cwd", h.Cwd));
    return r.OptStringMap("env", h.Env);
  }));
  for (const auto& [k, v] : obj.items()) h.ArgsSet = h.ArgsSet || json::KeyEqualFold(k, "args");
  return h;
}

using HookMap = std::map<std::string, std::vector<Hook>>;

// Reads a hook map and normalises it: trimmed names and paths, the shell
// lower-cased (a shell without args means shell form), empty hooks dropped.
Result<HookMap> parseHookMap(const nlohmann::json* v, std::string_view label) {
  HookMap out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return Failf("{}: json: cannot unmarshal {} into hook map", label, json::KindName(*v));
  for (const auto& [event, list] : v->items()) {
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return Failf("{}.{}: json: cannot unmarshal {} into hook list", label, event, json::KindName(list));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      QM_ASSIGN_OR_RETURN(Hook h, parseHook(list[i], fmt::format("{}.{}[{}]", label, event, i)));
      h.Command = text::Trimmed(h.Command);
      h.ContextFile = text::Trimmed(h.ContextFile);
      h.Cwd = text::Trimmed(h.Cwd);
      h.Shell = text::ToLowerASCII(text::TrimSpace(h.Shell));
      if (!h.Shell.empty() && !h.ArgsSet) h.ShellCommand = true;
      if (h.Command.empty() && h.ContextFile.empty()) continue;
      out[text::Trimmed(event)].push_back(std::move(h));
    }
  }
  return out;
}

Result<HookMap> mergeHooks(HookMap top, const HookMap& contributed) {
  if (top.empty()) return contributed;
  for (const auto& [event, hooks] : contributed) {
    auto& list = top[event];
    for (const Hook& h : hooks) {
      auto twin = std::find_if(list.begin(), list.end(),
                               [&](const Hook& o) { return o.Command == h.Command && o.ContextFile == h.ContextFile; });
      if (twin == list.end()) {
        list.push_back(h);
      } else if (!(*twin == h)) {
        return Failf("hook {} (event {}) is defined differently in hooks and contributes.hooks",
                     text::Quote(h.Command.empty() ? h.ContextFile : h.Command), event);
      }
    }
  }
  return top;
}

// A drive path, a network path, or an absolute path of this host.
bool absoluteHookPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  if (p.starts_with("\\\\") || p.starts_with("//")) return true;
  return path::IsAbs(p, host());
}

Result<> validateRelativePath(std::string_view p) {
  if (text::TrimSpace(p).empty()) return Failf("plugin path is required");
  QM_TRY(cleanPortableRelativePath(p));
  return Ok();
}

Result<> validateHooks(const HookMap& hooks) {
  for (const auto& [event, list] : hooks) {
    if (text::TrimSpace(event).empty()) return Failf("hook event is required");
    for (const Hook& h : list) {
      if (h.Command.empty() && h.ContextFile.empty()) return Failf("hook command or contextFile is required");
      if (!h.ArgsSet && !validHookShell(h.Shell)) {
        return Failf("hook shell {} is not supported (use auto, bash, powershell, pwsh, or cmd)", text::Quote(h.Shell));
      }
      if (!h.Command.empty() && !h.ShellCommand && !absoluteHookPath(h.Command)) {
        QM_TRY(validateRelativePath(h.Command));
      }
      if (!h.ContextFile.empty()) QM_TRY(validateRelativePath(h.ContextFile));
      if (!h.Cwd.empty() && !absoluteHookPath(h.Cwd)) QM_TRY(validateRelativePath(h.Cwd));
    }
  }
  return Ok();
}

Result<> validateManifest(std::string_view root, const Manifest& m) {
  if (!IsValidName(m.Name)) return Failf("invalid plugin name {}", text::Quote(m.Name));
  for (const auto* list : {&m.Skills, &m.Commands, &m.Agents, &m.Prompts, &m.Themes}) {
    for (const std::string& p : *list) {
      if (text::TrimSpace(p).empty()) return Failf("plugin path is required");
      QM_TRY(cleanPortableRelativePath(p));
    }
  }
  QM_TRY(validateHooks(m.Hooks));
  for (const auto& [name, s] : m.MCPServers) {
    if (!IsValidName(name)) return Failf("invalid MCP server name {}", text::Quote(name));
  }
  QM_TRY(fileutil::osfile::Stat(std::string(root)));
  return Ok();
}

bool within(const std::string& root, const std::string& target) {
  auto rel = path::Rel(root, target, host());
  return rel && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("..\\");
}

// Folders listed by the manifest must not lead out of the package through a link.
Result<std::vector<std::string>> checkPaths(const std::string& root, const Manifest& m) {
  std::vector<std::string> warnings;
  std::string realRoot = path::Clean(root, host());
  if (auto r = fileutil::osfile::EvalSymlinks(root)) realRoot = r->string();
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"skills", &m.Skills}, {"agents", &m.Agents}, {"commands", &m.Commands}, {"prompts", &m.Prompts}};
  for (const auto& [kind, list] : kinds) {
    for (const std::string& p : *list) {
      const std::string joined = path::Join({root, path::FromSlash(p, host())}, host());
      auto info = fileutil::osfile::Lstat(joined);
      if (!info) {
        if (fileutil::osfile::IsNotExist(info.error())) {
          warnings.push_back(fmt::format("{} path {} does not exist", kind, text::Quote(p)));
        } else {
          warnings.push_back(fmt::format("{} path {} is not readable: {}", kind, text::Quote(p), info.error()));
        }
        continue;
      }
      auto real = fileutil::osfile::EvalSymlinks(joined);
      if (!real) {
        warnings.push_back(fmt::format("{} path {} cannot be resolved: {}", kind, text::Quote(p), real.error()));
        continue;
      }
      if (!within(realRoot, real->string())) {
        return Failf("{} path {} escapes the plugin root through a symlink", kind, text::Quote(p));
      }
    }
  }
  return warnings;
}

}  // namespace

std::vector<std::string> Package::SkillRoots() const { return roots(Root, Manifest.Skills); }
std::vector<std::string> Package::AgentRoots() const { return roots(Root, Manifest.Agents); }
std::vector<std::string> Package::CommandRoots() const { return roots(Root, Manifest.Commands); }

std::string ManifestPath(const Package& pkg) {
  if (pkg.ManifestKind == "codex") return path::Join({pkg.Root, ".codex-plugin", "plugin.json"}, host());
  if (pkg.ManifestKind == "claude") return path::Join({pkg.Root, ".claude-plugin", "plugin.json"}, host());
  return path::Join({pkg.Root, kManifestFileName}, host());
}

bool validHookShell(std::string_view shell) {
  const std::string s = text::ToLowerASCII(text::TrimSpace(shell));
  return s.empty() || s == "auto" || s == "bash" || s == "powershell" || s == "pwsh" || s == "cmd";
}

Result<std::string> cleanPortableRelativePath(std::string_view raw) {
  const std::string_view trimmed = text::TrimSpace(raw);
  std::string p(trimmed);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto refuse = [&] {
    return Failf("plugin path {} must be relative and stay inside the plugin root", text::Quote(trimmed));
  };
  if (p.starts_with("/")) return refuse();
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/') return refuse();
  p = path::Clean(p, path::PathStyle::Posix);
  if (p == ".." || p.starts_with("../")) return refuse();
  return p;
}

Result<ParsedPackage> parseNative(std::string_view manifestPath, std::string_view rootIn) {
  QM_ASSIGN_OR_RETURN(std::string data, fileutil::encoding::ReadFileUTF8(std::string(manifestPath)));
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(data));
  if (!doc.is_null() && !doc.is_object()) {
    return Failf("json: cannot unmarshal {} into manifest", json::KindName(doc));
  }
  std::string version;
  if (const nlohmann::json* v = doc.is_object() ? json::FindKeyFold(doc, "apiVersion") : nullptr; v && !v->is_null()) {
    if (!v->is_string()) return Failf("{}: apiVersion must be a string", kManifestFileName);
    version = std::string(text::TrimSpace(v->get<std::string>()));
  }
  if (version.empty()) {
    return Fail(Error::WithCause(fmt::format("{}: {}; native manifests must declare {}", kManifestFileName,
                                             ErrMissingAPIVersion.Message(), PluginAPIVersionV2),
                                 ErrMissingAPIVersion));
  }
  if (version != PluginAPIVersionV2) {
    return Failf("{}: unsupported apiVersion {}: want exact {}", kManifestFileName, text::Quote(version),
                 PluginAPIVersionV2);
  }
  QM_TRY(refuseUnknownKeys(doc, kManifestFileName,
                           {"apiVersion", "name", "version", "description", "homepage", "repository", "requires",
                            "provides", "runtime", "contributes", "skills", "commands", "hooks", "mcpServers"}));
  const std::string label(kManifestFileName);
  Manifest m;
  m.APIVersion = std::string(PluginAPIVersionV2);
  for (auto [key, field] :
       {std::pair{"name", &m.Name}, std::pair{"version", &m.Version}, std::pair{"description", &m.Description},
        std::pair{"homepage", &m.Homepage}, std::pair{"repository", &m.Repository}}) {
    QM_TRY(readLabelled(label, [&] { return json::Record(&doc, "Manifest").String(key, *field); }));
    *field = std::string(text::TrimSpace(*field));
  }
  nlohmann::json contributes = nlohmann::json::object();
  if (const nlohmann::json* c = json::FindKeyFold(doc, "contributes"); c && !c->is_null()) {
    QM_TRY(refuseUnknownKeys(*c, "contributes",
                             {"skills", "commands", "hooks", "mcpServers", "agents", "prompts", "themes"}));
    contributes = *c;
  }
  QM_ASSIGN_OR_RETURN(auto topSkills, parsePathList(json::FindKeyFold(doc, "skills"), "skills"));
  QM_ASSIGN_OR_RETURN(auto topCommands, parsePathList(json::FindKeyFold(doc, "commands"), "commands"));
  QM_ASSIGN_OR_RETURN(auto cSkills, parsePathList(json::FindKeyFold(contributes, "skills"), "contributes.skills"));
  QM_ASSIGN_OR_RETURN(m.Agents, parsePathList(json::FindKeyFold(contributes, "agents"), "contributes.agents"));
  QM_ASSIGN_OR_RETURN(auto cCommands,
                      parsePathList(json::FindKeyFold(contributes, "commands"), "contributes.commands"));
  QM_ASSIGN_OR_RETURN(m.Prompts, parsePathList(json::FindKeyFold(contributes, "prompts"), "contributes.prompts"));
  QM_ASSIGN_OR_RETURN(m.Themes, parsePathList(json::FindKeyFold(contributes, "themes"), "contributes.themes"));
  QM_ASSIGN_OR_RETURN(auto topServers, parseServerMap(json::FindKeyFold(doc, "mcpServers"), "mcpServers"));
  QM_ASSIGN_OR_RETURN(auto cServers,
                      parseServerMap(json::FindKeyFold(contributes, "mcpServers"), "contributes.mcpServers"));
  QM_ASSIGN_OR_RETURN(m.MCPServers, mergeServers(std::move(topServers), cServers));
  QM_ASSIGN_OR_RETURN(auto topHooks, parseHookMap(json::FindKeyFold(doc, "hooks"), "hooks"));
  QM_ASSIGN_OR_RETURN(auto cHooks, parseHookMap(json::FindKeyFold(contributes, "hooks"), "contributes.hooks"));
  QM_ASSIGN_OR_RETURN(m.Hooks, mergeHooks(std::move(topHooks), cHooks));
  m.Skills = unionPathLists(topSkills, cSkills);
  m.Commands = unionPathLists(topCommands, cCommands);

  const std::string root = path::Clean(rootIn, host());
  QM_TRY(validateManifest(root, m));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> warnings, checkPaths(root, m));
  return ParsedPackage{Package{root, "quillmot", std::move(m)}, std::move(warnings)};
}

Result<ParsedPackage> ParseDir(std::string_view dir) {
  const std::string root = path::Clean(dir, host());
  return parseNative(path::Join({root, kManifestFileName}, host()), root);
}

}  // namespace qm::pluginpkg
