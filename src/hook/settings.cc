// Hook settings files, the sources of hooks and the save of one scope.
#include <algorithm>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "platform/confined_root.h"
#include "hook/hook.h"
#include "hook/normalize.h"
#include "hook/protocol.h"
#include "hook/settings_internal.h"
#include "hook/trust.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/fields.h"
#include "json/record.h"
#include "path/path.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "pluginpkg/installed.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::hook {

namespace {

// One row per known event. timeoutSeconds applies when a hook sets no timeout of its own.
struct EventInfo {
  std::string_view name;
  bool toolMatcher;
  bool blocking;
  int timeoutSeconds;
};

// KnownEvents copies this order and appendResolved walks it, so moving a row changes the order in
// which hooks of one file are returned.
constexpr EventInfo kEvents[] = {
    {kPreToolUse, true, true, 5},         {kPostToolUse, true, false, 30},     {kPostToolUseFailure, true, false, 30},
    {kPermissionRequest, true, false, 5}, {kUserPromptSubmit, false, true, 5}, {kStop, false, false, 30},
    {kStopFailure, false, false, 30},     {kPostLLMCall, false, false, 30},    {kSessionStart, false, false, 30},
    {kSessionEnd, false, false, 30},      {kSubagentStop, false, false, 30},   {kNotification, false, false, 30},
    {kPreCompact, false, false, 30},
};

// Exact, case-sensitive lookup: "PreTooluse" finds nothing. The pointer refers to the static
// table; null means unknown.
const EventInfo* eventInfo(std::string_view e) {
  for (const EventInfo& i : kEvents) {
    if (i.name == e) return &i;
  }
  return nullptr;
}

path::PathStyle hostStyle() { return platform::HostPathStyle(); }

std::string userHomeFolder() {
  auto h = platform::UserHomeDir();
  return h ? *h : std::string();
}

// Tries the given home, the configured storage root, then the system's home folder. The storage
// root is used as it stands; the others get ".quillmot" appended, so "/u" gives "/u/.quillmot".
// Empty means none was found.
std::string quillmotHome(std::string_view userHome) {
  if (!text::TrimSpace(userHome).empty()) return path::Join({userHome, ".quillmot"}, hostStyle());
  if (std::string root = config::storageRootDir("home"); !root.empty()) return root;
  if (std::string home = userHomeFolder(); !home.empty()) return path::Join({home, ".quillmot"}, hostStyle());
  return "";
}

// A blank path equals nothing, not even another blank one, so two unknown folders are not taken
// for the same.
bool sameCleanPath(std::string_view a, std::string_view b) {
  if (text::TrimSpace(a).empty() || text::TrimSpace(b).empty()) return false;
  auto absClean = [](std::string_view p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::string(p), ec);
    return path::Clean(ec ? std::string(p) : abs.string(), hostStyle());
  };
  return absClean(a) == absClean(b);
}

// Settings files are small; anything this large is not one.
constexpr size_t kMaxSettingsBytes = 4 << 20;

// One hook entry of a settings file. "contextFile" is read (plugin hooks
// honour it) but never written: a save does not carry it over.
struct hookConfigFields {
  template <class V, class M>
  void operator()(V& v, M& c) const {
    v.String("match", c.Match, json::kOmitEmpty);
    v.String("command", c.Command);
    // M is const when an entry is written, so this branch exists only for reading.
    if constexpr (!std::is_const_v<M>) {
      v.String("contextFile", c.ContextFile);
    }
    v.String("description", c.Description, json::kOmitEmpty);
    v.Int("timeout", c.Timeout, json::kOmitEmpty);
    v.String("cwd", c.Cwd, json::kOmitEmpty);
    v.StringMap("env", c.Env, json::kOmitEmpty);
  }
};

// One wrong type fails the whole list, and with it the file. A null entry becomes a HookConfig
// without a command, which appendResolved skips.
Result<std::vector<HookConfig>> decodeEntries(const nlohmann::json& list, std::string_view event) {
  std::vector<HookConfig> out;
  if (list.is_null()) return out;
  if (!list.is_array()) {
    return Failf("json: cannot unmarshal {} into Go struct field Settings.hooks of type []hooks.HookConfig",
                 json::KindName(list));
  }
  for (const nlohmann::json& e : list) {
    HookConfig c;
    if (!e.is_null()) {
      if (!e.is_object()) {
        return Failf("json: cannot unmarshal {} into Go struct field Settings.hooks of type hooks.HookConfig",
                     json::KindName(e));
      }
      const json::Record r(&e, "HookConfig");
      QM_TRY(json::FieldReader(r).Fill(c, hookConfigFields{}));
    }
    out.push_back(std::move(c));
  }
  (void)event;
  return out;
}

// The outer loop runs over known events, so misspelt names are passed over and a file listing Stop
// before PreToolUse still yields PreToolUse first.
void appendResolved(std::vector<ResolvedHook>& out, const settingsFile& f, std::string_view scope,
                    std::string_view source) {
  for (std::string_view event : KnownEvents()) {
    for (const auto& [name, entries] : f.entries) {
      if (name != event) continue;
      for (const HookConfig& c : entries) {
        if (text::TrimSpace(c.Command).empty()) continue;
        ResolvedHook h;
        // Copies the configured fields in one go; Command is set afterwards, or this would
        // overwrite its normalized form.
        static_cast<HookConfig&>(h) = c;
        h.Command = NormalizeCommand(c.Command);
        h.Event = std::string(event);
        h.Scope = std::string(scope);
        h.Source = std::string(source);
        out.push_back(std::move(h));
      }
    }
  }
}

// Project-file hooks run only when the user trusted them for the workspace.
void appendGated(LoadResult& out, const settingsFile& f, std::string_view scope, std::string_view source,
                 bool needsTrust, const LoadOptions& opts) {
  // Collected before the trust check, so that a file with nothing runnable in it is not reported
  // as an untrusted source.
  std::vector<ResolvedHook> hooks;
  appendResolved(hooks, f, scope, source);
  if (hooks.empty()) return;
  if (needsTrust && !FileHooksTrusted(trustStateRoot(opts.StateRoot), opts.ProjectRoot, source)) {
    // Keeps the first source only; LoadAll handles the project file first, so its path wins over a
    // legacy global file held back as well.
    if (out.UntrustedSource.empty()) out.UntrustedSource = std::string(source);
    for (auto& h : hooks) out.Untrusted.push_back(std::move(h));
    return;
  }
  for (auto& h : hooks) out.Hooks.push_back(std::move(h));
}

// Expansion comes first because it can make the path absolute, which must not be joined to root
// again. With root "/p", "bin" gives "/p/bin". Empty stays empty, which pluginHooks needs to pick
// the default Cwd.
std::string pluginPath(std::string_view raw, std::string_view root) {
  std::string p = expandPluginRoot(raw, root);
  if (p.empty()) return p;
  p = nativeSeparators(p, HostPlatform());
  if (path::IsAbs(p, hostStyle())) return path::Clean(p, hostStyle());
  return path::Join({root, p}, hostStyle());
}

// Matchers compiled once each; the set of matchers in settings files is small.
std::shared_ptr<const re2::RE2> compiledMatcher(const std::string& match) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  // Held during compilation as well as lookup, so threads asking for the same matcher do not
  // compile it twice.
  std::lock_guard lock(mu);
  if (auto it = cache.find(match); it != cache.end()) return it->second;
  if (cache.size() >= 512) cache.clear();
  re2::RE2::Options o;
  o.set_log_errors(false);
  // The group makes ^ and $ apply to the whole matcher: without it, "bash|read_file" would tie ^
  // to "bash" and $ to "read_file" only. A matcher that does not compile is cached too, so callers
  // must check ok().
  auto re = std::make_shared<const re2::RE2>("^(?:" + match + ")$", o);
  cache.emplace(match, re);
  return re;
}

nlohmann::ordered_json entryJSON(const HookConfig& c) { return json::FieldTree::Of(c, hookConfigFields{}); }

}  // namespace

const std::vector<std::string_view>& KnownEvents() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const EventInfo& i : kEvents) v.push_back(i.name);
    return v;
  }();
  return names;
}

bool IsKnownEvent(std::string_view event) { return eventInfo(event) != nullptr; }
bool UsesToolMatcher(std::string_view event) {
  const EventInfo* i = eventInfo(event);
  return i && i->toolMatcher;
}
bool IsBlocking(std::string_view event) {
  const EventInfo* i = eventInfo(event);
  return i && i->blocking;
}
// The table holds seconds and the conversion is implicit: 5 for PreToolUse becomes 5000 ms. An
// unknown event gets 30 seconds.
std::chrono::milliseconds defaultTimeout(std::string_view event) {
  const EventInfo* i = eventInfo(event);
  return std::chrono::seconds(i ? i->timeoutSeconds : 30);
}

// Timeout is in milliseconds, unlike the table. Zero and negative values count as unset: 250 gives
// 250 ms, 0 on a Stop hook gives 30 seconds.
std::chrono::milliseconds ResolvedHook::timeout() const {
  if (Timeout >= 1) return std::chrono::milliseconds(Timeout);
  return defaultTimeout(Event);
}

std::string ProjectSettingsPath(std::string_view workspaceRoot) {
  return path::Join({workspaceRoot, ".quillmot", "settings.json"}, hostStyle());
}

std::string GlobalSettingsPath(std::string_view userHome) {
  const std::string home = quillmotHome(userHome);
  if (home.empty()) return "";
  return path::Join({home, "settings.json"}, hostStyle());
}

// Any scope but the project one leads to the global file. Empty means there is no place to save
// to, and Save refuses.
std::string SettingsPath(std::string_view scope, std::string_view workspaceRoot) {
  if (scope == kScopeProject) {
    if (text::TrimSpace(workspaceRoot).empty()) return "";
    return ProjectSettingsPath(workspaceRoot);
  }
  return GlobalSettingsPath();
}

// HomeRoot is the settings folder itself, UserHome is its parent: HomeRoot "/q" gives "/q",
// UserHome "/u" gives "/u/.quillmot". HomeRoot wins when both are set.
std::string quillmotHomeForOptions(const LoadOptions& opts) {
  if (!text::TrimSpace(opts.HomeRoot).empty()) return path::Clean(text::TrimSpace(opts.HomeRoot), hostStyle());
  return quillmotHome(opts.UserHome);
}

// The fallback applies only while nothing redirects the home: a given UserHome or a QUILLMOT_HOME
// variable turns it off.
std::string legacyGlobalSettingsPath(const LoadOptions& opts) {
  if (!opts.UserHome.empty() || !platform::Getenv("QUILLMOT_HOME").empty()) return "";
  const std::string home = userHomeFolder();
  if (home.empty()) return "";
  const std::string dir = path::Join({home, ".quillmot"}, hostStyle());
  if (sameCleanPath(dir, quillmotHome(""))) return "";
  return path::Join({dir, "settings.json"}, hostStyle());
}

// Null, at the top or under "hooks", means no hooks and is not an error; other keys are ignored.
Result<std::vector<std::pair<Event, std::vector<HookConfig>>>> decodeSettings(std::string_view data) {
  std::vector<std::pair<Event, std::vector<HookConfig>>> out;
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(data));
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type hooks.Settings", json::KindName(doc));
  }
  // Key case is ignored, so "HOOKS" is found too.
  const nlohmann::json* hooks = json::FindKeyFold(doc, "hooks");
  if (!hooks || hooks->is_null()) return out;
  if (!hooks->is_object()) {
    return Failf(
        "json: cannot unmarshal {} into Go struct field Settings.hooks of type map[hooks.Event][]hooks.HookConfig",
        json::KindName(*hooks));
  }
  // Unknown event names are kept here, since Inspect lists them; loading drops them later in
  // appendResolved.
  for (const auto& [event, list] : hooks->items()) {
    QM_ASSIGN_OR_RETURN(auto entries, decodeEntries(list, event));
    out.emplace_back(event, std::move(entries));
  }
  return out;
}

// Failures end up in status, and entries is filled only with "ok", so callers must test status
// before taking an empty list for "no hooks".
settingsFile readSettingsFile(std::string_view path, const std::string& root) {
  settingsFile f;
  if (text::TrimSpace(path).empty()) {
    f.status = "missing";
    return f;
  }
  auto info = fileutil::osfile::Stat(std::string(path));
  // For a file below root, only "not there" ends the matter here. After another Stat failure the
  // confined read still runs, and its outcome sets the status.
  if (!info && (root.empty() || fileutil::osfile::IsNotExist(info.error()))) {
    f.status = fileutil::osfile::IsNotExist(info.error()) ? "missing" : "unreadable";
    if (f.status == "unreadable") f.parseError = info.error().Message();
    return f;
  }
  if (info && info->is_dir) {
    f.status = "unreadable";
    f.parseError = fmt::format("read {}: is a directory", path);
    return f;
  }
  auto raw = root.empty() ? platform::ReadRegularFile(std::string(path), kMaxSettingsBytes)
                          : platform::ReadSoleFileBelow(root, std::string(path), kMaxSettingsBytes);
  if (!raw) {
    // The file can vanish between Stat and the read; that still counts as missing, which lets
    // findGlobalSource try the fallback.
    f.status = platform::IsMissing(raw.error()) ? "missing" : "unreadable";
    f.parseError = f.status == "unreadable" ? raw.error().Message() : "";
    return f;
  }
  const auto data = std::optional<std::string>(fileutil::encoding::DecodeToUTF8(*raw));
  auto entries = decodeSettings(*data);
  if (!entries) {
    f.status = "malformed";
    f.parseError = entries.error().Message();
    return f;
  }
  f.status = "ok";
  f.entries = std::move(*entries);
  return f;
}

// With knownOnly false, hooks for unknown events are returned too. A blank home gives an empty
// list.
std::vector<ResolvedHook> pluginHooks(std::string_view home, std::string_view workspaceRoot, bool knownOnly) {
  std::vector<ResolvedHook> out;
  if (text::TrimSpace(home).empty()) return out;
  const pluginpkg::LoadedPackages loaded = pluginpkg::LoadInstalled(home);
  for (const pluginpkg::InstalledPackage& pkg : loaded.packages) {
    const std::string& root = pkg.Package.Root;
    const std::string manifest = pluginpkg::ManifestPath(pkg.Package);
    for (const auto& [event, entries] : pkg.Package.Manifest.Hooks) {
      if (knownOnly && !IsKnownEvent(event)) continue;
      for (const pluginpkg::Hook& entry : entries) {
        ResolvedHook h;
        const ExecutionConfig exec = pluginHookExecutionConfigForPlatform(root, HostPlatform(), entry);
        h.Command = exec.Command;
        h.Argv = exec.Argv;
        h.ExecutionMode = exec.ExecutionMode;
        h.Shell = exec.Shell;
        h.ContextFile = pluginPath(entry.ContextFile, root);
        h.Cwd = pluginPath(entry.Cwd, root);
        // pluginPath has resolved a relative folder against root; one left out means root itself.
        if (h.Cwd.empty()) h.Cwd = root;
        if (entry.Env) {
          for (const auto& [k, v] : *entry.Env) {
            if (!text::TrimSpace(k).empty()) h.Env[k] = expandPluginRoot(v, root);
          }
        }
        // Set after the entry's own variables, so a manifest that defines one of these names
        // cannot replace the real value. The version is added only when the installed record has
        // one.
        h.Env["QUILLMOT_PLUGIN_ROOT"] = root;
        h.Env["CLAUDE_PLUGIN_ROOT"] = root;
        h.Env["QUILLMOT_PLUGIN_NAME"] = pkg.Installed.Name;
        h.Env["QUILLMOT_HOME"] = std::string(home);
        h.Env["QUILLMOT_WORKSPACE_ROOT"] = std::string(workspaceRoot);
        h.Env["CLAUDE_PROJECT_DIR"] = std::string(workspaceRoot);
        if (!pkg.Installed.Version.empty()) h.Env["QUILLMOT_PLUGIN_VERSION"] = pkg.Installed.Version;
        h.Match = entry.Match;
        h.Description = entry.Description;
        h.Timeout = entry.Timeout;
        h.Async = entry.Async;
        h.PayloadFormat = entry.PayloadFormat;
        h.Event = event;
        h.Scope = std::string(kScopePlugin);
        h.Source = manifest;
        out.push_back(std::move(h));
      }
    }
  }
  return out;
}

// Falls back only when the global file is missing. An unreadable or malformed one stays the
// result, so its error is not hidden behind another file.
globalSource findGlobalSource(const LoadOptions& opts) {
  globalSource g;
  const std::string home = quillmotHomeForOptions(opts);
  g.path = home.empty() ? GlobalSettingsPath(opts.UserHome) : path::Join({home, "settings.json"}, hostStyle());
  g.file = readSettingsFile(g.path);
  if (g.file.status == "missing") {
    const std::string legacy = legacyGlobalSettingsPath(opts);
    if (!legacy.empty()) {
      settingsFile lf = readSettingsFile(legacy);
      if (lf.status != "missing") {
        g.path = legacy;
        g.file = std::move(lf);
        g.legacy = true;
      }
    }
  }
  return g;
}

// True, for example, when the workspace is "/u" and the file is "/u/.quillmot/settings.json". The
// file then comes with the workspace, so LoadAll asks for trust as it does for a project file.
bool legacyInsideWorkspace(const globalSource& g, std::string_view workspaceRoot) {
  return g.legacy && !text::TrimSpace(workspaceRoot).empty() && path::HasPrefixPath(g.path, workspaceRoot, hostStyle());
}

// The result is ordered project, plugins, global. Settings files contribute only with status "ok";
// a broken one adds nothing and raises no error here. Plugin hooks skip appendGated and need no
// workspace trust.
LoadResult LoadAll(const LoadOptions& opts) {
  LoadResult out;
  if (!opts.ProjectRoot.empty()) {
    const std::string p = ProjectSettingsPath(opts.ProjectRoot);
    const settingsFile f = readSettingsFile(p, opts.ProjectRoot);
    if (f.status == "ok") appendGated(out, f, kScopeProject, p, true, opts);
  }
  const std::string home = quillmotHomeForOptions(opts);
  for (auto& h : pluginHooks(home, opts.ProjectRoot, true)) out.Hooks.push_back(std::move(h));
  const globalSource g = findGlobalSource(opts);
  if (g.file.status == "ok")
    appendGated(out, g.file, kScopeGlobal, g.path, legacyInsideWorkspace(g, opts.ProjectRoot), opts);
  return out;
}

// Drops the untrusted hooks silently; use LoadAll to learn that some were held back.
std::vector<ResolvedHook> Load(const LoadOptions& opts) { return LoadAll(opts).Hooks; }

// Applies the same two filters as appendResolved, a known event and a non-blank command, but
// ignores trust, so hooks still waiting for it count.
bool ProjectDefinesHooks(std::string_view workspaceRoot) {
  if (text::TrimSpace(workspaceRoot).empty()) return false;
  const settingsFile f = readSettingsFile(ProjectSettingsPath(workspaceRoot), std::string(workspaceRoot));
  if (f.status != "ok") return false;
  for (const auto& [event, entries] : f.entries) {
    if (!IsKnownEvent(event)) continue;
    for (const HookConfig& c : entries) {
      if (!text::TrimSpace(c.Command).empty()) return true;
    }
  }
  return false;
}

// Events without a tool match whatever Match holds. An empty Match or "*" covers every tool; "*"
// must be caught here, as it is not a valid expression by itself.
bool MatchesTool(std::string_view toolName, const ResolvedHook& hook) {
  if (!UsesToolMatcher(hook.Event)) return true;
  if (hook.Match.empty() || hook.Match == "*") return true;
  auto re = compiledMatcher(hook.Match);
  // A matcher that does not compile turns the hook off instead of matching all tools; matcherError
  // gives the reason.
  if (!re->ok()) return false;
  if (hook.PayloadFormat == "claude") {
    // A tool can go by another name in this format, and one hit is enough.
    for (const std::string& name : claudeMatchNames(toolName)) {
      if (re2::RE2::FullMatch(name, *re)) return true;
    }
    return false;
  }
  return re2::RE2::FullMatch(std::string(toolName), *re);
}

std::string matcherError(std::string_view match) {
  auto re = compiledMatcher(std::string(match));
  return re->ok() ? std::string() : re->error();
}

// Replaces the whole "hooks" key of one scope: an event missing from the map loses its entries.
// The checks and the encoding come before the first change on disk, so a refusal leaves the file
// as it was.
Result<> Save(std::string_view scope, std::string_view workspaceRoot,
              const std::map<Event, std::vector<HookConfig>>& hooks) {
  const std::string p = SettingsPath(scope, workspaceRoot);
  if (p.empty()) return Failf("no project workspace to save project hooks into");
  for (const auto& [event, entries] : hooks) {
    if (!IsKnownEvent(event)) return Failf("unknown hook event {}", text::Quote(event));
  }
  nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
  for (const auto& [event, entries] : hooks) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const HookConfig& c : entries) {
      const std::string command = text::Trimmed(c.Command);
      if (command.empty()) continue;
      // Filled field by field, so a new HookConfig field is lost on save until it is copied here
      // and listed in hookConfigFields.
      HookConfig kept;
      kept.Match = text::Trimmed(c.Match);
      kept.Command = NormalizeCommand(command);
      kept.Description = text::Trimmed(c.Description);
      kept.Timeout = c.Timeout;
      kept.Cwd = text::Trimmed(c.Cwd);
      kept.Env = c.Env;  // a hook edited on the settings page keeps its variables
      list.push_back(entryJSON(kept));
    }
    if (!list.empty()) rebuilt[event] = std::move(list);
  }

  // Ordered, so that nested objects under other keys keep the order they were written in:
  // {"b":1,"a":2} stays that way.
  nlohmann::ordered_json current = nlohmann::ordered_json::object();
  // Never a device or FIFO in the file's place: read bounded, without waiting.
  auto data = platform::ReadRegularFile(p, kMaxSettingsBytes);
  if (data) {
    auto doc = json::DecodeOrdered(fileutil::encoding::DecodeToUTF8(*data));
    if (!doc) return Failf("{} is not valid JSON; fix it before saving hooks: {}", p, doc.error());
    if (!doc->is_null()) {
      if (!doc->is_object()) {
        return Failf(
            "{} is not valid JSON; fix it before saving hooks: json: cannot unmarshal {} into Go value of "
            "type map[string]json.RawMessage",
            p, doc->is_array() ? "array" : "value");
      }
      current = std::move(*doc);
    }
  } else if (!fileutil::osfile::IsNotExist(data.error())) {
    // Starting from nothing would replace a file we could not read.
    return Fail(data.error());
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : current.items()) {
    // Drops the key in any letter case, so "HOOKS" is replaced rather than left beside the new
    // "hooks".
    if (!json::KeyEqualFold(k, "hooks")) keys.push_back(k);
  }
  keys.push_back("hooks");
  // Top-level keys are written sorted: zeta, alpha and the added hooks come out as alpha, hooks,
  // zeta.
  std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string& k : keys) out[k] = k == "hooks" ? rebuilt : current[k];
  QM_ASSIGN_OR_RETURN(std::string encoded, json::Encode(out, json::FileOptions()));
  QM_TRY(fileutil::osfile::MkdirAll(path::Dir(p, hostStyle()), 0755));
  // The global file can hold variables with secrets; keep it to its owner.
  const unsigned mode = scope == kScopeProject ? 0644 : 0600;
  return fileutil::AtomicWriteFile(p, encoded, mode);
}

}  // namespace qm::hook
