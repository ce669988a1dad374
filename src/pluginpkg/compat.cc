// The Claude and Codex side files a package folder may carry (hook settings,
// .mcp.json, a root CLAUDE.md), mapped onto the manifest, and the report of
// what could not be mapped. Nothing is run here: files are only read.
#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "fileutil/osfile.h"
#include "hash/fnv32.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "path/path.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/state.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// A matcher is outside input: its program is bounded.
constexpr int64_t kMatcherMaxMem = 1 << 20;

// Event names are compared after trimming but with case kept. Any other event gets one issue and
// all its groups are skipped.
const std::set<std::string, std::less<>> kAcceptedEvents = {
    "PreToolUse", "PostToolUse", "PostToolUseFailure", "PermissionRequest", "UserPromptSubmit", "Stop",
    "StopFailure", "SessionStart", "SessionEnd", "SubagentStop", "Notification", "PreCompact"};
// For these events the matcher is weighed against tool names. Only here are the never-fires check
// and the WebFetch, NotebookEdit and TaskOutput notes made.
const std::set<std::string, std::less<>> kToolEvents = {"PreToolUse", "PostToolUse", "PostToolUseFailure",
                                                        "PermissionRequest"};
// Hooks of these events are still imported, but each one also gets an issue saying that it cannot
// block the turn.
const std::set<std::string, std::less<>> kObservationEvents = {"Stop", "SubagentStop"};
// claudeMatcherNeverFires looks pieces of a matcher up here as string_view, which the transparent
// std::less<> allows without building a string.
const std::set<std::string, std::less<>> kToolsWithoutEquivalent = {"WebSearch", "ExitPlanMode", "EnterPlanMode",
                                                                    "Artifact"};

// Order and duplicates are kept, since these are command arguments: {" -y ", "", "pkg"} becomes
// {"-y", "pkg"}. Hook arguments do not pass through here and keep their blanks.
std::vector<std::string> cleanStringList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    if (std::string t = text::Trimmed(s); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Serves both environment and header maps. An entry goes only when its key is blank; a kept key
// and its value stay as written, untrimmed. An empty result turns into nullopt, so an empty map
// and one with only blank keys are stored alike.
std::optional<std::map<std::string, std::string>> cloneHookEnv(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    if (!text::TrimSpace(k).empty()) out[k] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Description is left out on purpose of the comparison: the default one names the source file, so
// the same hook in both hook files would otherwise count as two. A missing Env equals an empty
// one. A context-file hook already in the list cannot equal an imported one, because imported
// hooks have a Command that is not blank.
bool hooksEqual(const Hook& a, const Hook& b) {
  auto env = [](const Hook& h) { return h.Env ? *h.Env : std::map<std::string, std::string>{}; };
  return a.Match == b.Match && a.Command == b.Command && a.ArgsSet == b.ArgsSet && a.Args == b.Args &&
         a.ShellCommand == b.ShellCommand && a.Shell == b.Shell && a.PayloadFormat == b.PayloadFormat &&
         a.Async == b.Async && a.Timeout == b.Timeout && a.Cwd == b.Cwd && env(a) == env(b);
}

// One hook item of a Claude hooks document.
struct claudeHookItem {
  std::string Type, Command, Shell, Description, If;
  std::optional<std::vector<std::string>> Args;
  int64_t Timeout = 0;
  bool Async = false, AsyncRewake = false;
  std::map<std::string, std::string> Env;
};

// A null item yields the defaults, and its empty Command makes appendClaudeHooksFile pass over it.
// The first field that fails to read ends the whole document, not just this item, because
// readHookDocument hands the error on.
Result<claudeHookItem> readHookItem(const nlohmann::json& v, std::string_view where) {
  claudeHookItem it;
  if (v.is_null()) return it;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into {}", json::KindName(v), where);
  const json::Record r(&v, "claudeHookItem");
  QM_TRY(r.String("type", it.Type));
  QM_TRY(r.String("command", it.Command));
  QM_TRY(r.OptStrings("args", it.Args));
  QM_TRY(r.String("shell", it.Shell));
  QM_TRY(r.String("description", it.Description));
  QM_TRY(r.Int("timeout", it.Timeout, "int"));
  QM_TRY(r.Bool("async", it.Async));
  QM_TRY(r.Bool("asyncRewake", it.AsyncRewake));
  QM_TRY(r.String("if", it.If));
  QM_TRY(r.StringMap("env", it.Env));
  return it;
}

// Both spellings are kept as read; Match counts only when the trimmed Matcher is empty.
struct claudeGroup {
  std::string Matcher, Match;
  std::vector<claudeHookItem> Hooks;
};

// The document's events in key order, each with its matcher groups.
Result<std::vector<std::pair<std::string, std::vector<claudeGroup>>>> readHookDocument(const nlohmann::json& doc) {
  // Nothing reaches the manifest from here. The whole document is checked first, so a badly typed
  // group or item late in the file means that none of its hooks are imported.
  std::vector<std::pair<std::string, std::vector<claudeGroup>>> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Failf("json: cannot unmarshal {} into claudeHookDocument", json::KindName(doc));
  const nlohmann::json* hooks = json::FindKeyFold(doc, "hooks");
  if (!hooks || hooks->is_null()) return out;
  if (!hooks->is_object()) return Failf("json: cannot unmarshal {} into hooks", json::KindName(*hooks));
  for (const auto& [event, groups] : hooks->items()) {
    std::vector<claudeGroup> list;
    // A null in place of the group array is taken as an empty list; any other type is an error.
    if (!groups.is_null() && !groups.is_array()) {
      return Failf("json: cannot unmarshal {} into hooks.{}", json::KindName(groups), event);
    }
    // The conditional yields a temporary array, a copy of groups or an empty one, and the
    // range-for keeps it alive for the whole loop.
    for (const nlohmann::json& g : groups.is_array() ? groups : nlohmann::json::array()) {
      claudeGroup cg;
      // A null group is still added, but without hooks, so it has no effect later.
      if (!g.is_null()) {
        if (!g.is_object()) return Failf("json: cannot unmarshal {} into matcher group", json::KindName(g));
        const json::Record r(&g, "claudeMatcherGroup");
        QM_TRY(r.String("matcher", cg.Matcher));
        QM_TRY(r.String("match", cg.Match));
        const nlohmann::json* items = json::FindKeyFold(g, "hooks");
        if (items && !items->is_null()) {
          if (!items->is_array()) return Failf("json: cannot unmarshal {} into hook items", json::KindName(*items));
          for (const nlohmann::json& item : *items) {
            QM_ASSIGN_OR_RETURN(claudeHookItem hi, readHookItem(item, "claudeHookItem"));
            cg.Hooks.push_back(std::move(hi));
          }
        }
      }
      list.push_back(std::move(cg));
    }
    out.emplace_back(event, std::move(list));
  }
  return out;
}

// Reads one hooks file and adds its command hooks to the manifest. Problems with the file as a
// whole stop it with one issue; problems with an event or item skip just that part, or import it
// with a note on what will differ. Hooks already in the manifest stay, and equal ones are not
// added again.
void appendClaudeHooksFile(const std::string& root, Manifest& m, std::string_view file, ImportResult& out) {
  auto issue = [&](std::string reason) {
    // The warning must be built before the next line moves reason away.
    out.warnings.push_back(fmt::format("{}: {}", file, reason));
    out.issues.push_back({"hooks", std::string(file), std::move(reason)});
  };
  auto doc = readJSONFile(root, join(root, file), file);
  if (!doc) {
    // The file is optional: when it does not exist nothing is reported, while every other read
    // failure becomes an issue.
    if (!fileutil::osfile::IsNotExist(doc.error())) issue(doc.error().Message());
    return;
  }
  auto events = readHookDocument(*doc);
  if (!events) {
    issue(events.error().Message());
    return;
  }
  if (events->empty()) return;
  // Raised by single hooks but reported after the loop, so each of the three notes appears at most
  // once per file however many matchers touch the tool.
  bool webFetch = false, notebookEdit = false, taskOutput = false;
  for (const auto& [rawEvent, groups] : *events) {
    // Keys that differ only in outer blanks, such as "Stop" and " Stop ", end up in the same
    // manifest list.
    const std::string event = text::Trimmed(rawEvent);
    if (!kAcceptedEvents.contains(event)) {
      issue(fmt::format("unsupported Claude hook event {}", text::Quote(event)));
      continue;
    }
    const bool toolEvent = kToolEvents.contains(event);
    for (const claudeGroup& g : groups) {
      std::string matcher = text::Trimmed(g.Matcher);
      if (matcher.empty()) matcher = text::Trimmed(g.Match);
      for (const claudeHookItem& item : g.Hooks) {
        const std::string type = text::Trimmed(item.Type);
        // An absent type passes as "command"; every other kind is reported and skipped.
        if (!type.empty() && type != "command") {
          issue(fmt::format("unsupported hook type {} for {}", text::Quote(type), event));
          continue;
        }
        // Dropped without an issue; null items end here too.
        if (text::TrimSpace(item.Command).empty()) continue;
        Hook h;
        // An argument list, even an empty one, sets ArgsSet, and the item's shell is then neither
        // checked nor stored. ArgsSet is what keeps an empty list apart from none.
        if (item.Args) {
          h.Args = *item.Args;
          h.ArgsSet = true;
        } else {
          h.Shell = text::ToLowerASCII(text::TrimSpace(item.Shell));
          // An empty shell stays empty here, which leaves the choice open. A name other than these
          // two, after lower-casing, drops the hook.
          if (!h.Shell.empty() && h.Shell != "bash" && h.Shell != "powershell") {
            issue(fmt::format("{} hook {} uses unsupported shell {}", event, text::Quote(item.Command),
                              text::Quote(item.Shell)));
            continue;
          }
        }
        // From here on the issues only inform: there is no continue, so the hook is imported in
        // spite of its condition, its asyncRewake, its observation-only event or a matcher that
        // never fires.
        if (const std::string cond = text::Trimmed(item.If); !cond.empty()) {
          issue(fmt::format("{} hook {} has a conditional \"if\": {} that Quillmot does not evaluate — it runs "
                            "unconditionally instead of only for the matching case",
                            event, text::Quote(item.Command), text::Quote(cond)));
        }
        if (item.AsyncRewake) {
          issue(fmt::format("{} hook {} uses \"asyncRewake\", which Quillmot does not support — it runs {} instead",
                            event, text::Quote(item.Command),
                            item.Async ? "async, but without a wake-on-exit-2 callback" : "synchronously"));
        }
        if (kObservationEvents.contains(event)) {
          issue(fmt::format("{} hook {} cannot block the turn the way Claude's contract does — Quillmot's {} hook is "
                            "observation-only and never forces the loop to continue",
                            event, text::Quote(item.Command), event));
        }
        if (toolEvent && claudeMatcherNeverFires(matcher)) {
          issue(fmt::format("{} hook {} matcher {} names a Claude tool Quillmot has no equivalent for, so it will "
                            "never fire",
                            event, text::Quote(item.Command), text::Quote(matcher)));
        }
        if (toolEvent) {
          // An empty matcher or "*" includes every tool, so one catch-all hook raises all three
          // notes.
          webFetch = webFetch || claudeMatcherIncludesTool(matcher, "WebFetch");
          notebookEdit = notebookEdit || claudeMatcherIncludesTool(matcher, "NotebookEdit");
          taskOutput = taskOutput || claudeMatcherIncludesTool(matcher, "TaskOutput") ||
                       claudeMatcherIncludesTool(matcher, "BashOutput");
        }
        h.Match = matcher;
        h.Command = item.Command;
        h.ShellCommand = true;
        h.Async = item.Async;
        h.PayloadFormat = "claude";
        h.Description = text::Trimmed(item.Description);
        if (h.Description.empty()) h.Description = fmt::format("Claude-compatible hook from {}", file);
        // Claude gives the timeout in seconds, and the manifest gets a thousand times that: 30
        // becomes 30000. Zero and negative values both become 0.
        h.Timeout = item.Timeout > 0 ? item.Timeout * 1000 : 0;
        h.Cwd = ".";
        h.Env = cloneHookEnv(item.Env);
        // The subscript creates the event's list on first use. Since a fresh list holds no
        // duplicate, the hook is then always pushed and the new list never stays empty.
        auto& list = m.Hooks[event];
        const bool dup = std::any_of(list.begin(), list.end(), [&](const Hook& o) { return hooksEqual(o, h); });
        if (!dup) list.push_back(std::move(h));
      }
    }
    // Skipped items never touch the map, so an empty list found here was in the manifest before
    // the import.
    if (auto it = m.Hooks.find(event); it != m.Hooks.end() && it->second.empty()) m.Hooks.erase(it);
  }
  if (webFetch) {
    issue(
        "a tool-scoped hook matcher includes Claude WebFetch, but Quillmot web_fetch cannot supply Claude's required "
        "\"prompt\" input; such hooks receive only \"url\" for that tool");
  }
  if (notebookEdit) {
    issue(
        "a tool-scoped hook matcher includes Claude NotebookEdit, but Quillmot notebook_edit may target a cell by "
        "cell_number, which cannot be converted to Claude's opaque cell_id; such hooks receive cell_number as an "
        "extra field for those calls");
  }
  if (taskOutput) {
    issue(
        "a tool-scoped hook matcher includes Claude TaskOutput, but Quillmot wait may cover multiple or all "
        "background jobs in one call, which cannot be represented by Claude's single task_id; such hooks receive "
        "job_ids as an extra field for those calls");
  }
}

// Works in two passes. The first reads every entry and gives up on the whole file at the first
// badly typed one, before the manifest is changed. The second checks each server by itself, so an
// unusable server is reported and the others still get in.
void appendClaudeMCPFile(const std::string& root, Manifest& m, ImportResult& out) {
  constexpr std::string_view kFile = ".mcp.json";
  auto issue = [&](std::string reason) {
    out.warnings.push_back(fmt::format("{}: {}", kFile, reason));
    out.issues.push_back({"mcp", std::string(kFile), std::move(reason)});
  };
  auto doc = readJSONFile(root, join(root, kFile), kFile);
  if (!doc) {
    if (!fileutil::osfile::IsNotExist(doc.error())) issue(doc.error().Message());
    return;
  }
  // A null document falls through as having no servers; the type check that follows reports
  // anything else that is not an object.
  const nlohmann::json* servers = doc->is_object() ? json::FindKeyFold(*doc, "mcpServers") : nullptr;
  if (!doc->is_null() && !doc->is_object()) {
    issue(fmt::format("json: cannot unmarshal {} into mcpJSON", json::KindName(*doc)));
    return;
  }
  if (!servers || servers->is_null()) return;
  if (!servers->is_object()) {
    issue(fmt::format("json: cannot unmarshal {} into mcpServers", json::KindName(*servers)));
    return;
  }
  struct entry {
    std::string Type, Command, URL, Title, Description;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env, Headers;
  };
  std::vector<std::pair<std::string, entry>> entries;
  for (const auto& [name, v] : servers->items()) {
    entry e;
    // A null entry keeps blank fields. The second pass then takes it for stdio, since it has no
    // URL, and reports that it has no command.
    if (!v.is_null()) {
      if (!v.is_object()) {
        issue(fmt::format("json: cannot unmarshal {} into mcpServers.{}", json::KindName(v), name));
        return;
      }
      const json::Record r(&v, "mcpServer");
      // The lambda gives QM_TRY a Result to return into, as the enclosing function returns void.
      auto read = [&]() -> Result<> {
        QM_TRY(r.String("type", e.Type));
        QM_TRY(r.String("command", e.Command));
        QM_TRY(r.Strings("args", e.Args));
        QM_TRY(r.StringMap("env", e.Env));
        QM_TRY(r.String("url", e.URL));
        QM_TRY(r.StringMap("headers", e.Headers));
        QM_TRY(r.String("title", e.Title));
        return r.String("description", e.Description);
      };
      if (auto ok = read(); !ok) {
        issue(ok.error().Message());
        return;
      }
    }
    entries.emplace_back(name, std::move(e));
  }
  for (const auto& [name, e] : entries) {
    std::string transport = text::ToLowerASCII(text::TrimSpace(e.Type));
    // The aliases are folded before the ID is made, so "streamable-http" and "http" lead to the
    // same ID for otherwise equal servers.
    if (transport == "local") transport = "stdio";
    if (transport == "streamable-http") transport = "http";
    const std::string command = text::Trimmed(e.Command), url = text::Trimmed(e.URL);
    // Without a type the URL decides: an entry with both a command and a URL becomes http.
    if (transport.empty()) transport = url.empty() ? "stdio" : "http";
    if (transport != "stdio" && transport != "http" && transport != "sse") {
      issue(fmt::format("MCP server {} has unsupported transport {}", text::Quote(name), text::Quote(e.Type)));
      continue;
    }
    if (transport == "stdio" && command.empty()) {
      issue(fmt::format("MCP server {} has no command", text::Quote(name)));
      continue;
    }
    if (transport != "stdio" && url.empty()) {
      issue(fmt::format("MCP server {} has no URL", text::Quote(name)));
      continue;
    }
    // The ID is computed from the same cleaned values that are stored, so blank arguments and
    // blank keys do not change it.
    const std::vector<std::string> args = cleanStringList(e.Args);
    const auto env = cloneHookEnv(e.Env), headers = cloneHookEnv(e.Headers);
    const std::string id = claudeMCPServerID(name, transport, command, args, env.value_or(std::map<std::string, std::string>{}),
                                             url, headers.value_or(std::map<std::string, std::string>{}));
    // The first holder of an ID wins, be it a server the manifest declared itself or an earlier
    // entry of this file.
    if (m.MCPServers.contains(id)) {
      issue(fmt::format("MCP server {} maps to duplicate internal name {}", text::Quote(name), text::Quote(id)));
      continue;
    }
    MCPServer s;
    s.Type = transport;
    s.Command = command;
    if (!args.empty()) s.Args = args;
    s.Env = env;
    s.URL = url;
    s.Headers = headers;
    s.AutoStart = false;
    s.DisplayName = text::Trimmed(e.Title);
    if (s.DisplayName.empty()) s.DisplayName = text::Trimmed(name);
    s.Description = text::Trimmed(e.Description);
    s.Imported = true;
    m.MCPServers[id] = std::move(s);
  }
}

// Adds a root CLAUDE.md as a SessionStart context hook that carries the path, not the text. A
// missing file, a failed Stat or something other than a regular file adds nothing and reports
// nothing. No search for an equal hook is made, so this is to run once per manifest.
void appendRootClaudeInstructions(const std::string& root, Manifest& m) {
  auto info = fileutil::osfile::Stat(join(root, "CLAUDE.md"));
  if (!info || !info->is_regular) return;
  Hook h;
  h.ContextFile = "CLAUDE.md";
  h.Cwd = ".";
  h.Description = "Plugin CLAUDE.md startup context from " + m.Name;
  m.Hooks["SessionStart"].push_back(std::move(h));
}

}  // namespace

// The set does both jobs: {"b", " a ", "b", ""} gives {"a", "b"}, in byte order.
std::vector<std::string> uniqueSorted(std::vector<std::string> list) {
  std::set<std::string> seen;
  for (const std::string& s : list) {
    if (std::string t = text::Trimmed(s); !t.empty()) seen.insert(std::move(t));
  }
  return {seen.begin(), seen.end()};
}

// The pattern must match the whole tool name: "Web.*" includes WebFetch, "Web" does not. The group
// keeps an alternation such as "Edit|Write" together between the anchors. A pattern that does not
// compile, or needs more than the memory bound, includes no tool.
bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool) {
  const std::string_view m = text::TrimSpace(matcher);
  if (m.empty() || m == "*") return true;
  RE2::Options opts;
  // Otherwise RE2 would write a log line for every malformed matcher.
  opts.set_log_errors(false);
  opts.set_max_mem(kMatcherMaxMem);
  const RE2 re(fmt::format("^(?:{})$", m), opts);
  return re.ok() && RE2::FullMatch(tool, re);
}

// True only when the matcher is a plain list of names and each one is in kToolsWithoutEquivalent:
// "WebSearch|Artifact" is true, "WebSearch|Bash" is false. When in doubt the answer is false, so
// "Web.*" is not judged, because its dot and star are neither letters nor underscores.
bool claudeMatcherNeverFires(std::string_view matcher) {
  const std::string_view m = text::TrimSpace(matcher);
  if (m.empty() || m == "*") return false;
  for (std::string_view rest = m;;) {
    const size_t bar = rest.find('|');
    const std::string_view piece = text::TrimSpace(rest.substr(0, bar));
    // An empty alternative, as after the bar in "WebSearch|", leaves the question open.
    if (piece.empty()) return false;
    for (char c : piece) {
      // The cast is needed because isalpha is undefined for negative char values.
      if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    if (!kToolsWithoutEquivalent.contains(piece)) return false;
    if (bar == std::string_view::npos) return true;
    rest = rest.substr(bar + 1);
  }
}

// A trimmed name that passes IsValidName is used as it is, whatever the settings. Otherwise the ID
// is a readable slug of the name plus a hash over name and settings, so it stays the same from
// load to load while neither changes, and changes when a setting does.
std::string claudeMCPServerID(std::string_view rawName, std::string_view transport, std::string_view command,
                              const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::string_view url, const std::map<std::string, std::string>& headers) {
  const std::string name = text::Trimmed(rawName);
  if (IsValidName(name)) return name;
  std::string slug;
  bool pendingDash = false;
  for (char c : name) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!keep) {
      // A run of other characters becomes one dash, written only once a kept character follows, so
      // none appears at either end: "My API (beta)" gives "My-API-beta".
      pendingDash = !slug.empty();
      continue;
    }
    if (pendingDash) slug += '-';
    pendingDash = false;
    slug += c;
  }
  // Dashes and underscores that the name itself had at its ends go too; a slug made of nothing
  // else becomes empty.
  const size_t first = slug.find_first_not_of("-_");
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of("-_") - first + 1);
  // ordered_json writes keys in insertion order and the maps are sorted, so equal settings encode
  // to equal text. Adding, renaming or reordering keys here would change every hashed ID.
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  identity["type"] = transport;
  if (!command.empty()) identity["command"] = command;
  if (!args.empty()) identity["args"] = args;
  if (!env.empty()) identity["env"] = env;
  if (!url.empty()) identity["url"] = url;
  if (!headers.empty()) identity["headers"] = headers;
  std::string encoded = json::Encode(identity, json::EncodeOptions{}).value_or("");
  while (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  // The name goes into the hash as well, because different names can share a slug: "a b" and "a/b"
  // both give "a-b".
  const uint32_t h = hash::Fnv1a32(encoded, hash::Fnv1a32(name));
  // At most 55 characters of slug, one underscore and eight hex digits make 64 in all.
  std::string base = slug.empty() ? "server" : slug.substr(0, 55);
  return fmt::format("{}_{:08x}", base, h);
}

// The order matters for duplicates: a hook found in both files keeps the version, and so the
// description, from .claude/settings.json. Warnings are sorted and merged at the end, while issues
// keep the order in which they were found.
ImportResult appendClaudeCompatibility(const std::string& root, Manifest& m) {
  ImportResult out;
  appendClaudeHooksFile(root, m, ".claude/settings.json", out);
  appendClaudeHooksFile(root, m, "hooks/hooks.json", out);
  appendClaudeMCPFile(root, m, out);
  out.warnings = uniqueSorted(std::move(out.warnings));
  return out;
}

ImportResult applyClaudeCompatibility(const std::string& root, Manifest& m) {
  // Done first, so the CLAUDE.md context stands before any SessionStart hooks imported from the
  // side files.
  appendRootClaudeInstructions(root, m);
  return appendClaudeCompatibility(root, m);
}

Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& issues, const Package& pkg) {
  Compatibility c;
  // Only whether each kind is there: a package is parsed on every load.
  const bool hooks = std::any_of(pkg.Manifest.Hooks.begin(), pkg.Manifest.Hooks.end(),
                                 [](const auto& kv) { return !kv.second.empty(); });
  // Commands and agents count only when they are both declared and found. MCP servers count by
  // declaration alone, and hooks when some event has a list that is not empty.
  if (hasSkillRef(pkg)) c.Mapped.push_back("skills");
  if (!pkg.Manifest.Commands.empty() && hasCommandRef(pkg)) c.Mapped.push_back("commands");
  if (!pkg.Manifest.Agents.empty() && pkg.AgentCount() > 0) c.Mapped.push_back("agents");
  if (hooks) c.Mapped.push_back("hooks");
  if (!pkg.Manifest.MCPServers.empty()) c.Mapped.push_back("mcp");
  // A package of kind "quillmot" is never "none": with nothing mapped and no issues it is "full".
  // For other kinds "none" wins even when there are issues, which still appear in Skipped.
  if (c.Mapped.empty() && pkg.ManifestKind != "quillmot") {
    c.Status = "none";
  } else {
    c.Status = issues.empty() ? "full" : "partial";
  }
  c.Skipped = issues;
  return c;
}

}  // namespace qm::pluginpkg
