// Hooks and MCP server declarations of manifests: reading (strict for the
// native form, lenient for older ones), normalising, merging the top level
// with "contributes", and the JSON form they are written in.
#include <algorithm>

#include <fmt/format.h>

#include "json/decode.h"
#include "json/record.h"
#include "pluginpkg/manifest_internal.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {

Result<Hook> parseV1Hook(const nlohmann::json& obj, std::string_view label, bool strict) {
  if (strict) {
    QM_TRY(refuseUnknownKeys(obj, label,
                             {"match", "command", "args", "contextFile", "shellCommand", "shell", "async",
                              "payloadFormat", "description", "timeout", "cwd", "env"}));
  } else if (!obj.is_object()) {
    return Failf("{}: json: cannot unmarshal {} into hook", label, json::KindName(obj));
  }
  Hook h;
  const json::Record r(&obj, "Hook");
  QM_TRY(labelled(label, [&]() -> Result<> {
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
  }()));
  for (const auto& [k, v] : obj.items()) h.ArgsSet = h.ArgsSet || json::KeyEqualFold(k, "args");
  return h;
}

Result<HookMap> parseV1HookMap(const nlohmann::json* v, std::string_view label, bool strict) {
  HookMap out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return Failf("{}: json: cannot unmarshal {} into hook map", label, json::KindName(*v));
  for (const auto& [event, list] : v->items()) {
    if (list.is_null()) continue;
    if (!list.is_array()) {
      return Failf("{}.{}: json: cannot unmarshal {} into hook list", label, event, json::KindName(list));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      QM_ASSIGN_OR_RETURN(Hook h, parseV1Hook(list[i], fmt::format("{}.{}[{}]", label, event, i), strict));
      out[event].push_back(std::move(h));
    }
  }
  return out;
}

HookMap normalizeHooks(HookMap hooks) {
  HookMap out;
  for (auto& [event, list] : hooks) {
    for (Hook& h : list) {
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

Result<HookMap> mergeV1Hooks(HookMap top, const HookMap& contributed) {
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

Result<std::map<std::string, MCPServer>> parseV1MCPServerMap(const nlohmann::json* v, std::string_view label,
                                                             bool strict) {
  std::map<std::string, MCPServer> out;
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return Failf("{}: json: cannot unmarshal {} into server map", label, json::KindName(*v));
  for (const auto& [name, obj] : v->items()) {
    const std::string slabel = fmt::format("{}.{}", label, name);
    if (strict) {
      QM_TRY(refuseUnknownKeys(obj, slabel,
                               {"type", "command", "args", "env", "url", "headers", "auto_start", "tier",
                                "display_name", "description", "imported"}));
    } else if (!obj.is_object()) {
      if (obj.is_null()) {
        out[name] = MCPServer{};
        continue;
      }
      return Failf("{}: json: cannot unmarshal {} into MCP server", slabel, json::KindName(obj));
    }
    MCPServer s;
    const json::Record r(&obj, "MCPServer");
    QM_TRY(labelled(slabel, [&]() -> Result<> {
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
    }()));
    out[name] = std::move(s);
  }
  return out;
}

Result<std::map<std::string, MCPServer>> mergeV1MCPServers(std::map<std::string, MCPServer> top,
                                                           const std::map<std::string, MCPServer>& contributed) {
  if (top.empty()) return contributed;
  for (const auto& [name, s] : contributed) {
    auto [it, added] = top.try_emplace(name, s);
    if (!added && !(it->second == s)) {
      return Failf("MCP server {} is defined differently in mcpServers and contributes.mcpServers", text::Quote(name));
    }
  }
  return top;
}

nlohmann::ordered_json HookToJSON(const Hook& h) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  str("match", h.Match);
  str("command", h.Command);
  if (h.ArgsSet || !h.Args.empty()) o["args"] = h.Args;
  str("contextFile", h.ContextFile);
  if (h.ShellCommand) o["shellCommand"] = true;
  str("shell", h.Shell);
  if (h.Async) o["async"] = true;
  str("payloadFormat", h.PayloadFormat);
  str("description", h.Description);
  if (h.Timeout != 0) o["timeout"] = h.Timeout;
  str("cwd", h.Cwd);
  if (h.Env && !h.Env->empty()) o["env"] = *h.Env;
  if (!h.ArgsSet) return o;
  // An exec-form hook is written with its keys in ascending order.
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) sorted[k] = o[k];
  return sorted;
}

nlohmann::ordered_json MCPServerToJSON(const MCPServer& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto map = [&](const char* key, const std::optional<std::map<std::string, std::string>>& v) {
    if (v && !v->empty()) o[key] = *v;
  };
  str("type", s.Type);
  str("command", s.Command);
  if (s.Args && !s.Args->empty()) o["args"] = *s.Args;
  map("env", s.Env);
  str("url", s.URL);
  map("headers", s.Headers);
  if (s.AutoStart) o["auto_start"] = *s.AutoStart;
  str("tier", s.Tier);
  str("display_name", s.DisplayName);
  str("description", s.Description);
  if (s.Imported) o["imported"] = true;
  return o;
}

}  // namespace qm::pluginpkg
