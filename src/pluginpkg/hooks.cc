// Hooks and MCP server declarations of manifests: reading (strict for the
// native form, lenient for older ones), normalising, merging the top level
// with "contributes", and the JSON form they are written in.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "json/decode.h"
#include "json/field_tree.h"
#include "json/fields.h"
#include "json/record.h"
#include "pluginpkg/manifest_internal.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {

namespace {

// A hook of a manifest. "args" is written for an exec-form hook even when
// empty, since its presence is what makes the form.
struct hookFields {
  // One field list serves both directions: parseV1Hook fills a mutable Hook through it, and
  // HookToJSON writes a const one. A key added here must also go into the allowed list in
  // parseV1Hook, or strict reading refuses it.
  template <class V, class M>
  void operator()(V& v, M& h) const {
    v.String("match", h.Match, json::kOmitEmpty);
    v.String("command", h.Command, json::kOmitEmpty);
    // M is const only while a hook is being written. ArgsSet then keeps an empty list in the
    // output, so a hook read with "args": [] does not lose its form when it is written again.
    if constexpr (std::is_const_v<M>) {
      if (h.ArgsSet || !h.Args.empty()) v.Strings("args", h.Args);
    } else {
      v.Strings("args", h.Args);
    }
    v.String("contextFile", h.ContextFile, json::kOmitEmpty);
    v.Bool("shellCommand", h.ShellCommand, json::kOmitEmpty);
    v.String("shell", h.Shell, json::kOmitEmpty);
    v.Bool("async", h.Async, json::kOmitEmpty);
    v.String("payloadFormat", h.PayloadFormat, json::kOmitEmpty);
    v.String("description", h.Description, json::kOmitEmpty);
    v.Int("timeout", h.Timeout, json::kOmitEmpty, "int64");
    v.String("cwd", h.Cwd, json::kOmitEmpty);
    v.OptStringMap("env", h.Env, json::kOmitEmpty);
  }
};

// An MCP server a manifest declares.
struct mcpServerFields {
  // The keys must match the allowed list in parseV1MCPServerMap, since a key that is only here is
  // refused by strict reading.
  template <class V, class M>
  void operator()(V& v, M& s) const {
    v.String("type", s.Type, json::kOmitEmpty);
    v.String("command", s.Command, json::kOmitEmpty);
    v.OptStrings("args", s.Args, json::kOmitEmpty);
    v.OptStringMap("env", s.Env, json::kOmitEmpty);
    v.String("url", s.URL, json::kOmitEmpty);
    v.OptStringMap("headers", s.Headers, json::kOmitEmpty);
    // Kept optional so that an absent key stays distinct from an explicit false; mcpServerRefs
    // takes an absent value as true.
    v.OptBool("auto_start", s.AutoStart);
    v.String("tier", s.Tier, json::kOmitEmpty);
    v.String("display_name", s.DisplayName, json::kOmitEmpty);
    v.String("description", s.Description, json::kOmitEmpty);
    v.Bool("imported", s.Imported, json::kOmitEmpty);
  }
};

}  // namespace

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
  QM_TRY(labelled(label, json::FieldReader(r).Fill(h, hookFields{})));
  // Fill alone cannot tell an empty list from a missing key, so the presence of the key is
  // recorded separately, whatever its value. normalizeHooks and HookToJSON both depend on this
  // flag.
  for (const auto& [k, v] : obj.items()) h.ArgsSet = h.ArgsSet || json::KeyEqualFold(k, "args");
  return h;
}

// A missing or null map gives an empty result and a null event list is skipped, while any other
// wrong shape fails the whole map. The label grows on the way down: under the label "hooks", the
// second hook of event "start" is reported as hooks.start[1].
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
      // The event's entry is created here and not before the loop, so an event with an empty list
      // leaves no key in the result.
      out[event].push_back(std::move(h));
    }
  }
  return out;
}

// Trimming comes before the emptiness test, so a command made only of blanks counts as absent.
// Events whose names differ only in surrounding space end up in one list, and an event left
// without hooks disappears.
HookMap normalizeHooks(HookMap hooks) {
  HookMap out;
  for (auto& [event, list] : hooks) {
    for (Hook& h : list) {
      h.Command = text::Trimmed(h.Command);
      h.ContextFile = text::Trimmed(h.ContextFile);
      h.Cwd = text::Trimmed(h.Cwd);
      h.Shell = text::ToLowerASCII(text::TrimSpace(h.Shell));
      // Naming a shell implies the shell form unless args were given. Shell " Bash " without args
      // becomes "bash" with ShellCommand set; with args present, ShellCommand keeps the value it
      // was read with.
      if (!h.Shell.empty() && !h.ArgsSet) h.ShellCommand = true;
      if (h.Command.empty() && h.ContextFile.empty()) continue;
      out[text::Trimmed(event)].push_back(std::move(h));
    }
  }
  return out;
}

// Two hooks are twins when event, command and context file are equal. Equal twins are kept once,
// differing ones fail the merge, and new hooks follow the top-level ones. The comparison is exact,
// so differences in spacing count unless both maps were normalised first.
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
      // Lenient reading lets a server name stand with a null value and gives it a server with
      // default fields. Any other value that is not an object fails the whole map.
      if (obj.is_null()) {
        out[name] = MCPServer{};
        continue;
      }
      return Failf("{}: json: cannot unmarshal {} into MCP server", slabel, json::KindName(obj));
    }
    MCPServer s;
    const json::Record r(&obj, "MCPServer");
    QM_TRY(labelled(slabel, json::FieldReader(r).Fill(s, mcpServerFields{})));
    out[name] = std::move(s);
  }
  return out;
}

Result<std::map<std::string, MCPServer>> mergeV1MCPServers(std::map<std::string, MCPServer> top,
                                                           const std::map<std::string, MCPServer>& contributed) {
  if (top.empty()) return contributed;
  for (const auto& [name, s] : contributed) {
    // try_emplace leaves an existing top-level server untouched and returns it, so it can be
    // compared with the contributed one. An equal redeclaration is accepted; a different one is an
    // error, as neither side takes precedence.
    auto [it, added] = top.try_emplace(name, s);
    if (!added && !(it->second == s)) {
      return Failf("MCP server {} is defined differently in mcpServers and contributes.mcpServers", text::Quote(name));
    }
  }
  return top;
}

nlohmann::ordered_json HookToJSON(const Hook& h) {
  nlohmann::ordered_json o = json::FieldTree::Of(h, hookFields{});
  if (!h.ArgsSet) return o;
  // An exec-form hook is written with its keys in ascending order.
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so sorting means inserting the keys afresh: match,
  // command, args becomes args, command, match.
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) sorted[k] = o[k];
  return sorted;
}

nlohmann::ordered_json MCPServerToJSON(const MCPServer& s) { return json::FieldTree::Of(s, mcpServerFields{}); }

}  // namespace qm::pluginpkg
