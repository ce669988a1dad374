/*
 * Imports older settings in two stages. Credentials come first and are looked at on each call that
 * has no QUILLMOT_HOME override; the configuration follows, only while the target file does not
 * exist and under the config edit lock. An older TOML file is tried before the JSON file, and the
 * one found is laid over Default() and written to the target. JSON input is decoded into the
 * legacy structs, which small converters turn into providers, plugins and bot settings. A
 * credential error travels beside the result, so that one stage failing does not hide what the
 * other did.
 */
#include "config/migrate/migrate_legacy.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "config/catalog/catalog_deepseek.h"
#include "config/credential_resolve.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "config/dotenv.h"
#include "config/edit/edit_shell.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/mcp_json.h"
#include "config/migrate_provider.h"
#include "config/model_selection.h"
#include "config/plugin_command.h"
#include "config/render/write.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "hash/base64.h"
#include "json/decode.h"
#include "platform/userdirs.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::config {

namespace {

namespace fs = std::filesystem;

// Decides only whether the import adds a warning about the base URL. Which provider kind is chosen
// rests on deepSeekOpenAIEndpointPath instead.
constexpr std::string_view kDeepSeekDomain = "deepseek.com";
// Passed once for the whole batch of pending names, not once per name.
constexpr Duration kKeyringBatchLimit = std::chrono::seconds(1);

// Both type and transport can name the transport; pluginsOf prefers type unless it is blank. A
// disabled server is still imported, with AutoStart set to false.
struct legacyMCPServer {
  std::string command, transport, type, url;
  std::vector<std::string> args;
  StringMap env, headers;
  bool disabled = false;
};

// appSecret never enters Config. Its value goes to the credentials store, and the configuration
// holds just the variable name it is stored under.
struct legacyQQConfig {
  std::string appId, appSecret, ownerOpenId;
  bool sandbox = false, enabled = false;
  std::vector<std::string> allowlist;
};

// Servers come in two forms: mcp holds one-line specs, mcpServers holds full records. mcpEnv and
// mcpDisabled refer to either form by server name. The maps are ordered, so servers from
// mcpServers are visited by name and not in file order.
struct legacyConfig {
  std::string apiKey, baseUrl, model, lang;
  std::vector<std::string> mcp, mcpDisabled;
  std::map<std::string, legacyMCPServer> mcpServers;
  std::map<std::string, StringMap> mcpEnv;
  legacyQQConfig qq;
};

// Stops at the first field of the wrong type and returns its error. migrateLocked decodes before
// it writes, so such a file leaves no half-imported configuration. Absent keys keep the defaults
// of the structs.
Result<legacyConfig> decodeLegacy(const nlohmann::json& doc) {
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "config.legacyConfig", "config.legacyConfig"));
  legacyConfig c;
  QM_TRY(r.String("apiKey", c.apiKey));
  QM_TRY(r.String("baseUrl", c.baseUrl));
  QM_TRY(r.String("model", c.model));
  QM_TRY(r.String("lang", c.lang));
  QM_TRY(r.Strings("mcp", c.mcp));
  QM_TRY(r.Strings("mcpDisabled", c.mcpDisabled));
  QM_TRY(r.RecordMap("mcpServers", "config.legacyMCPServer", "config.legacyMCPServer",
                     [&](const std::string& name, const json::Record& s) -> Result<> {
                       legacyMCPServer v;
                       QM_TRY(s.String("command", v.command));
                       QM_TRY(s.Strings("args", v.args));
                       QM_TRY(s.StringMap("env", v.env));
                       QM_TRY(s.String("transport", v.transport));
                       QM_TRY(s.String("type", v.type));
                       QM_TRY(s.String("url", v.url));
                       QM_TRY(s.StringMap("headers", v.headers));
                       QM_TRY(s.Bool("disabled", v.disabled));
                       c.mcpServers[name] = std::move(v);
                       return {};
                     }));
  // This is a map of maps, so the outer object is checked by hand and each inner map is then read
  // through a Record placed over it.
  if (const nlohmann::json* env = r.Find("mcpEnv")) {
    if (!env->is_object()) return Fail(r.Mismatch(*env, "mcpEnv", "map[string]map[string]string"));
    json::Record inner(env, "config.legacyConfig", "mcpEnv");
    // Indexing creates the entry even when the inner object is empty, so a name being present in
    // mcpEnv does not mean it has variables.
    for (auto it = env->begin(); it != env->end(); ++it) QM_TRY(inner.StringMap(it.key(), c.mcpEnv[it.key()]));
  }
  QM_TRY(r.Object("qq", "config.legacyQQConfig", "config.legacyQQConfig", [&](const json::Record& q) -> Result<> {
    QM_TRY(q.String("appId", c.qq.appId));
    QM_TRY(q.String("appSecret", c.qq.appSecret));
    QM_TRY(q.Bool("sandbox", c.qq.sandbox));
    QM_TRY(q.Bool("enabled", c.qq.enabled));
    QM_TRY(q.String("ownerOpenId", c.qq.ownerOpenId));
    QM_TRY(q.Strings("allowlist", c.qq.allowlist));
    return {};
  }));
  return c;
}

// One-line specs are added first and mcpServers second, which gives the full record precedence
// when both name the same server. The replaced entry keeps its position in the list.
std::vector<PluginEntry> pluginsOf(const legacyConfig& legacy) {
  const std::set<std::string> disabled(legacy.mcpDisabled.begin(), legacy.mcpDisabled.end());
  std::vector<PluginEntry> out;
  auto put = [&](PluginEntry e, bool off) {
    // The name is compared exactly as written, before the command line is normalized. AutoStart is
    // only ever set to false here; otherwise it stays as the entry was built.
    if (off || disabled.contains(e.Name)) e.AutoStart = false;
    e = NormalizePluginCommandLine(std::move(e)).entry;
    auto it = std::find_if(out.begin(), out.end(), [&](const PluginEntry& p) { return p.Name == e.Name; });
    if (it != out.end()) {
      *it = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  };
  for (size_t i = 0; i < legacy.mcp.size(); ++i) {
    std::optional<PluginEntry> e = parseLegacyMCPSpec(legacy.mcp[i]);
    if (!e) continue;
    if (e->Name.empty()) {
      // The number is the position in the legacy array, skipped specs included. With a blank first
      // text and an unnamed command second, i is 1 and the number passed is 2.
      e->Name = anonymousMCPName(static_cast<int>(i + 1));
    } else if (!e->Command.empty()) {
      // Variables go only to named specs that run a command. An unnamed spec has no key to look
      // up, and one without a command is left as parsed.
      if (auto env = legacy.mcpEnv.find(e->Name); env != legacy.mcpEnv.end() && !env->second.empty()) {
        e->Env = env->second;
      }
    }
    put(std::move(*e), false);
  }
  for (const auto& [name, s] : legacy.mcpServers) {
    PluginEntry e;
    e.Name = name;
    // A blank type falls back to transport. With type "STREAMABLE-HTTP" and transport "sse", type
    // wins and the result is "http".
    e.Type = normalizeLegacyTransport(text::TrimSpace(s.type).empty() ? s.transport : s.type);
    e.Env = s.env;
    if (auto env = legacy.mcpEnv.find(name); env != legacy.mcpEnv.end()) {
      // mcpEnv is applied over the server's own variables and wins for the same key: env A=1 with
      // mcpEnv A=2, B=3 gives A=2, B=3.
      for (const auto& [k, v] : env->second) e.Env[k] = v;
    }
    e.Command = s.command;
    e.Args = s.args;
    e.URL = s.url;
    e.Headers = s.headers;
    put(std::move(e), s.disabled);
  }
  return out;
}

// Changes only the providers that read DEEPSEEK_API_KEY. A blank URL leaves them as Default() made
// them.
void migrateLegacyBaseURL(Config& cfg, std::string_view legacyURL) {
  const std::string url = text::Trimmed(legacyURL);
  if (url.empty()) return;
  const auto path = deepSeekOpenAIEndpointPath(url);
  const bool official = path && (path->empty() || *path == "/v1");
  for (ProviderEntry& p : cfg.Providers) {
    if (p.APIKeyEnv != "DEEPSEEK_API_KEY") continue;
    if (official) {
      p.Kind = "anthropic";
      p.BaseURL = std::string(kDeepSeekAnthropicBaseURL);
      continue;
    }
    p.Kind = "openai";
    p.BaseURL = url;
    // These values came from Default() and belong to the built-in endpoint. They are cleared so
    // that a custom server does not inherit thinking, search, effort or per-model settings it may
    // not support.
    p.Thinking.clear();
    p.WebSearch = decltype(p.WebSearch){};
    p.SupportedEfforts = decltype(p.SupportedEfforts){};
    p.DefaultEffort.clear();
    p.ModelOverrides = decltype(p.ModelOverrides){};
  }
}

// One filled field is enough, sandbox alone included. A record with blank texts, false flags and
// no allowlist counts as absent.
bool legacyQQConfigured(const legacyQQConfig& q) {
  return q.enabled || q.sandbox || !text::TrimSpace(q.appId).empty() || !text::TrimSpace(q.appSecret).empty() ||
         !text::TrimSpace(q.ownerOpenId).empty() || !q.allowlist.empty();
}

void migrateLegacyQQConfig(Config& cfg, const legacyQQConfig& q) {
  // Without this return, a file with no QQ settings would still switch on the allowlist and
  // overwrite the QQ defaults.
  if (!legacyQQConfigured(q)) return;
  // The bot-wide switch is only turned on here. A disabled QQ bot leaves it as it was, while the
  // QQ switch below takes the legacy value either way.
  if (q.enabled) cfg.Bot.Enabled = true;
  cfg.Bot.QQ.Enabled = q.enabled;
  cfg.Bot.QQ.AppID = text::Trimmed(q.appId);
  // This is the name under which migrateLocked stores the secret; the two literals must stay equal
  // or the bot will not find it.
  cfg.Bot.QQ.AppSecretEnv = "QQ_BOT_APP_SECRET";
  cfg.Bot.QQ.Sandbox = q.sandbox;
  cfg.Bot.Allowlist.Enabled = true;
  // The owner is added before the legacy list, and duplicates are dropped after trimming: owner "
  // owner  " with "owner", " second " and "" adds just "owner" and "second".
  cfg.Bot.Allowlist.QQUsers =
      mergeUniqueTrimmed(mergeUniqueTrimmed(cfg.Bot.Allowlist.QQUsers, {q.ownerOpenId}), q.allowlist);
}

// <home root>/state/legacy-keyring-checked/<name in URL-safe Base64>.
std::string keyringMarkerPath(std::string_view name) {
  const std::string home = text::Trimmed(storageRootDir("home"));
  const std::string key = text::Trimmed(name);
  // An empty path means there is no marker. The caller then asks the keyring without a check and
  // records nothing afterwards.
  if (home.empty() || key.empty()) return "";
  std::string enc = hash::Base64Encode(key);
  // Standard Base64 can contain a slash, which would split the file name into folders. The padding
  // is dropped as well: "OTHER" encodes to "T1RIRVI=" and becomes "T1RIRVI".
  for (char& c : enc) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!enc.empty() && enc.back() == '=') enc.pop_back();
  return (fs::path(home) / "state" / "legacy-keyring-checked" / enc).string();
}

// Collects values from the older files first, then asks the system keyring about names that are
// still open. The older files are read again on each call, so the checks against the current store
// are what keep a finished import from being repeated.
Error migrateLegacyCredentialsIfNeededForRoot(std::string_view root) {
  std::map<std::string, std::string> gathered;
  for (const std::string& p : legacyCredentialsPaths()) {
    if (p.empty()) continue;
    auto data = fileutil::encoding::ReadFileUTF8(p);
    if (!data) continue;
    std::vector<std::string> lines;
    for (std::string_view l : text::Split(*data, "\n")) {
      // A file written on Windows ends its lines in CR LF.
      if (l.ends_with('\r')) l.remove_suffix(1);
      lines.emplace_back(l);
    }
    for (const auto& [name, value] : parseCredentialLines(lines)) {
      // The first file that has a name wins, so the order of legacyCredentialsPaths is the order
      // of precedence. A name marked as cleared in the current store is skipped too; otherwise a
      // removed key would come back at the next start.
      if (gathered.contains(name) || credentialCurrentStoreHasKey(name) || credentialCurrentStoreClearedKey(name)) {
        continue;
      }
      gathered[name] = value;
    }
  }
  std::vector<std::string> pending;
  for (const std::string& name : credentialEnvNamesForRoot(root)) {
    if (credentialCurrentStoreHasKey(name) || credentialCurrentStoreClearedKey(name) || gathered.contains(name)) {
      continue;
    }
    const std::string marker = keyringMarkerPath(name);
    // A marker records that an earlier lookup answered absent, so the keyring is not asked for
    // this name again.
    if (!marker.empty() && fileutil::osfile::Lstat(marker).has_value()) continue;
    // Keeps the names unique and in order, since the batch should ask for each of them once.
    if (std::find(pending.begin(), pending.end(), name) == pending.end()) pending.push_back(name);
  }
  if (!pending.empty()) {
    const auto outcomes = lookupLegacyKeyringBatch(pending, kKeyringBatchLimit);
    for (const std::string& name : pending) {
      auto it = outcomes.find(name);
      // Only a definite "absent" is remembered. A name with no outcome, or with another status,
      // gets no marker and is asked for again on a later call.
      if (it == outcomes.end() || it->second.Status != "absent") continue;
      const std::string marker = keyringMarkerPath(name);
      if (marker.empty()) continue;
      std::error_code ec;
      // Errors from here on are ignored on purpose: a marker that could not be written costs one
      // more lookup next time and must not fail the import.
      fs::create_directories(fs::path(marker).parent_path(), ec);
      (void)fileutil::AtomicWriteFile(marker, "v1\n", 0644);
      noteConfigWritten();
    }
  }
  if (gathered.empty()) return Error();
  std::vector<std::string> lines;
  for (const auto& [name, value] : gathered) lines.push_back(name + "=" + value);
  auto stored = StoreCredentialLines(lines);
  return stored ? Error() : stored.error();
}

void copyFile(const fs::path& src, const fs::path& dst, std::error_code& ec) {
  const auto perms = fs::status(src, ec).permissions();
  if (ec) return;
  const bool shared = (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return;
  fs::permissions(dst.parent_path(), shared ? fs::perms(0755) : fs::perms(0700), ec);
  // A folder whose permission cannot be set does not stop the copy. Callers read ec as the outcome
  // of the whole copy, so this error must not stay in it.
  ec.clear();
  auto data = fileutil::osfile::ReadFile(src);
  if (!data) {
    ec = std::make_error_code(std::errc::io_error);
    return;
  }
  auto mode = static_cast<unsigned>(perms & fs::perms::mask);
  // A source with no permission bits at all would give a copy nobody could open, so its owner gets
  // read and write.
  if (mode == 0) mode = 0600;
  if (!fileutil::AtomicWriteFile(dst, *data, mode)) ec = std::make_error_code(std::errc::io_error);
  noteConfigWritten();
}

// Merges src into dst. A file the new home already has is kept and noted,
// at every depth: an older copy never overwrites newer data. A folder that
// exists keeps its own permission.
void copyDir(const fs::path& src, const fs::path& dst, const std::string& shown, std::vector<std::string>& kept,
             std::error_code& ec) {
  const auto perms = fs::status(src, ec).permissions();
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e);
  if (ec) return;
  // Directory iteration has no fixed order. Sorting makes the kept-file notes, and the point where
  // a failed copy stops, the same on each run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::error_code probe;
  const bool existed = fs::is_directory(fs::symlink_status(dst, probe));
  if (!existed) {
    fs::create_directories(dst, ec);
    if (ec) return;
    auto mode = perms & fs::perms::mask;
    // Set only on a folder created here. A source mode of zero becomes 0700, because the entries
    // still have to be written into it.
    fs::permissions(dst, mode == fs::perms::none ? fs::perms(0700) : mode, ec);
    if (ec) return;
  }
  for (const auto& e : entries) {
    const fs::path to = dst / e.path().filename();
    const std::string name = shown + "/" + e.path().filename().string();
    if (e.is_directory(ec)) {
      // The recursion shares kept and ec. The first error therefore ends the whole merge, while
      // files already copied stay in place.
      copyDir(e.path(), to, name, kept, ec);
    } else if (!ec) {
      // symlink_status does not follow links, so a link whose target is gone still counts as an
      // existing file and is kept.
      if (fs::exists(fs::symlink_status(to, probe))) {
        kept.push_back(text::Sprintf("kept existing file %s", name));
        continue;
      }
      copyFile(e.path(), to, ec);
    }
    if (ec) return;
  }
}

// Returns notes rather than an error: a failed item is reported and the next one is still tried.
// The configuration is already written by then, so a later start does not repeat this copy and the
// note is the only trace of a failure.
std::vector<std::string> migrateSupportData(const fs::path& from, const fs::path& to) {
  std::vector<std::string> notes;
  for (const char* item : {"sessions", "projects", "skills", "archive", "hooks.json", "settings.json"}) {
    const fs::path src = from / item, dst = to / item;
    std::error_code ec;
    const fs::file_status st = fs::status(src, ec);
    if (ec || !fs::exists(st)) {
      // A missing item can also arrive as an error code. That is the normal case and stays silent;
      // other errors are noted.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        notes.push_back(text::Sprintf("failed to read legacy item %s: %v", item, ec.message()));
      }
      continue;
    }
    if (fs::is_directory(st)) {
      std::vector<std::string> kept;
      copyDir(src, dst, item, kept, ec);
      notes.push_back(ec ? text::Sprintf("failed to migrate directory %s: %v", item, ec.message())
                         : text::Sprintf("successfully migrated directory %s", item));
      // Kept files are listed right after their folder's own note, also when the folder failed
      // partway.
      notes.insert(notes.end(), kept.begin(), kept.end());
      continue;
    }
    std::error_code dstErr;
    if (fs::exists(fs::symlink_status(dst, dstErr)) && !dstErr) {
      notes.push_back(text::Sprintf("kept existing file %s", item));
      continue;
    }
    copyFile(src, dst, ec);
    notes.push_back(ec ? text::Sprintf("failed to migrate file %s: %v", item, ec.message())
                       : text::Sprintf("successfully migrated file %s", item));
  }
  return notes;
}

// The order is the order of precedence, as the caller takes the first path that exists. Paths are
// normalized as text so that two spellings of one path collapse and can be compared with the
// target.
std::vector<std::string> legacyTOMLPaths(const std::string& target, const std::string& osHome) {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (text::TrimSpace(p).empty()) return;
    p = fs::path(p).lexically_normal().string();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  // Where the legacy and the current location are the same path, that file is not an older one.
  if (const std::string legacy = legacyUserConfigPath(); !legacy.empty() && !samePath(legacy, userConfigPath())) {
    add(legacy);
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    add(xdg);
    if (!xdg.empty()) add((fs::path(xdg).parent_path() / "quillmot.toml").string());
  }
  add((fs::path(target).parent_path() / "quillmot.toml").string());
  if (!osHome.empty()) add((fs::path(osHome) / ".quillmot" / "quillmot.toml").string());
  return out;
}

// An empty result tells migrateLocked to go on to the JSON file; a result or an error ends the
// import. A file that does not parse is reported and no later candidate is tried.
LegacyMigration migrateLegacyTOMLIfNeeded(const std::string& target, const std::string& osHome) {
  const std::string cleanTarget = fs::path(target).lexically_normal().string();
  std::string from;
  for (const std::string& c : legacyTOMLPaths(target, osHome)) {
    std::error_code ec;
    // The target itself can be among the candidates and must not be its own source.
    if (c == cleanTarget || !fs::exists(c, ec)) continue;
    from = c;
    break;
  }
  if (from.empty()) return {};
  Config cfg = Default();
  if (auto merged = mergeFile(cfg, from); !merged) {
    return {std::nullopt, text::GoErrorf("parse legacy config %s: %w", from, merged.error())};
  }
  // The merge may have brought in the older file's version number, but the file is now written in
  // the current form.
  cfg.ConfigVersion = Default().ConfigVersion;
  // Carries the setting from the UI section to the desktop section only when the latter is blank,
  // so an explicit desktop value is kept.
  if (text::TrimSpace(cfg.Desktop.CloseBehavior).empty() && !text::TrimSpace(cfg.UI.CloseBehavior).empty()) {
    cfg.Desktop.CloseBehavior = cfg.DesktopCloseBehavior();
  }
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return {std::nullopt, text::GoErrorf("create config dir: %w", Error::New(ec.message()))};
  if (auto w = WriteFile(cfg, target); !w) return {std::nullopt, text::GoErrorf("write %s: %w", target, w.error())};
  MigrationResult r;
  r.From = from;
  r.To = target;
  r.Plugins = static_cast<int>(cfg.Plugins.size());
  const fs::path fromDir = fs::path(from).parent_path(), toDir = fs::path(target).parent_path();
  // A legacy file in the target's own folder already has its support data in place.
  if (!samePath(fromDir.string(), toDir.string())) r.Warnings = migrateSupportData(fromDir, toDir);
  return {std::move(r), Error()};
}

// An Error is true when it holds a failure. Joining two makes a new error from their texts; a
// single one is passed on unchanged.
Error joinLines(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::New(a.Message() + "\n" + b.Message());
}

// Must run with the edit lock held. credErr is returned wherever this step has no error of its
// own.
LegacyMigration migrateLocked(const std::string& target, const Error& credErr) {
  std::error_code ec;
  // Another process may have written the file while this one waited for the lock; its
  // configuration must not be replaced.
  if (fs::exists(fs::symlink_status(target, ec)) && !ec) return {std::nullopt, credErr};
  auto osHome = platform::UserHomeDir();
  if (!osHome || osHome->empty()) return {std::nullopt, credErr};
  LegacyMigration toml = migrateLegacyTOMLIfNeeded(target, *osHome);
  if (toml.Migrated || toml.Err) {
    if (!toml.Err) toml.Err = credErr;
    return toml;
  }
  const std::string legacyPath = (fs::path(*osHome) / ".quillmot" / "config.json").string();
  auto data = fileutil::encoding::ReadFileUTF8(legacyPath);
  // Nothing to import, but keys that could not be stored are still lost.
  if (!data) return {std::nullopt, credErr};
  std::string_view body = *data;
  // JSON does not allow a byte order mark, so one still present in the text is dropped before
  // decoding.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto doc = json::Decode(body);
  if (!doc) return {std::nullopt, text::GoErrorf("parse legacy config %s: %w", legacyPath, doc.error())};
  auto legacy = decodeLegacy(*doc);
  if (!legacy) return {std::nullopt, text::GoErrorf("parse legacy config %s: %w", legacyPath, legacy.error())};

  Config cfg = Default();
  MigrationResult r;
  r.From = legacyPath;
  r.To = target;
  if (!legacy->lang.empty()) {
    cfg.Language = legacy->lang;
    // A language the setter refuses leaves the desktop's default.
    if (auto set = SetDesktopLanguage(cfg, legacy->lang); !set) cfg.Desktop.Language = Default().Desktop.Language;
  }
  if (!legacy->model.empty()) {
    // Known models are stored as provider/model. A name that does not resolve is kept as typed, so
    // the user's choice is not silently lost.
    if (auto entry = ResolveModel(cfg, legacy->model)) {
      cfg.DefaultModel = entry->Name + "/" + entry->Model;
    } else {
      cfg.DefaultModel = legacy->model;
    }
  }
  migrateLegacyBaseURL(cfg, legacy->baseUrl);
  cfg.Plugins = pluginsOf(*legacy);
  r.Plugins = static_cast<int>(cfg.Plugins.size());
  std::vector<std::string> credentials;
  if (const std::string key = text::Trimmed(legacy->apiKey); !key.empty()) {
    credentials.push_back("DEEPSEEK_API_KEY=" + key);
    r.KeyToEnv = true;
    const std::string base = text::Trimmed(legacy->baseUrl);
    // Warns only when a key is imported too, because that key will now be sent to this other
    // endpoint.
    if (!base.empty() && base.find(kDeepSeekDomain) == std::string::npos) {
      r.Warnings.push_back("your previous base_url was " + base +
                           " — it was applied to the built-in DeepSeek providers; verify models if this endpoint is "
                           "not DeepSeek-compatible");
    }
  }
  if (const std::string secret = text::Trimmed(legacy->qq.appSecret); !secret.empty()) {
    credentials.push_back("QQ_BOT_APP_SECRET=" + secret);
    r.Warnings.push_back("your previous QQ Bot App Secret was saved to quillmot's credentials store");
  }
  migrateLegacyQQConfig(cfg, legacy->qq);
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return {std::nullopt, text::GoErrorf("create config dir: %w", Error::New(ec.message()))};
  if (auto w = WriteFile(cfg, target); !w) return {std::nullopt, text::GoErrorf("write %s: %w", target, w.error())};
  // Runs after the configuration is written, so a failed write above stores no keys. When storing
  // fails, both the result and the error are returned, and the caller can still report the
  // finished import.
  if (!credentials.empty()) {
    if (auto stored = StoreCredentialLines(credentials); !stored) {
      return {std::move(r), text::GoErrorf("write credentials: %w", stored.error())};
    }
  }
  return {std::move(r), credErr};
}

}  // namespace

// Blank, "stdio" and unknown names all give an empty string, so callers cannot tell them apart.
std::string normalizeLegacyTransport(std::string_view t) {
  const std::string v = text::ToLower(text::TrimSpace(t));
  if (v == "sse") return "sse";
  if (v == "http" || v == "streamable-http") return "http";
  return "";
}

// Keeps first appearances in order, a before b, and compares trimmed texts: {" a", "b "} and {"a",
// "", "c"} give a, b, c.
std::vector<std::string> mergeUniqueTrimmed(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const std::string& s : *list) {
      std::string t = text::Trimmed(s);
      if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// The whole record is decoded, so a wrong type in an unrelated field also gives an empty list.
std::vector<PluginEntry> legacyPlugins(const nlohmann::json& doc) {
  auto legacy = decodeLegacy(doc);
  return legacy ? pluginsOf(*legacy) : std::vector<PluginEntry>{};
}

std::string MigrationResult::Notice() const {
  std::string out = text::Sprintf("migrated your previous configuration: %s → %s", From, To);
  if (Plugins > 0) out += text::Sprintf(" (%d MCP server(s))", Plugins);
  if (KeyToEnv) out += "; API key saved to quillmot's credentials store";
  out += ". The old files were left untouched.";
  for (const std::string& w : Warnings) out += "\n  note: " + w;
  return out;
}

// Credentials are handled before the target is checked, so an installation that already has a
// configuration still gets its older keys.
LegacyMigration MigrateLegacyIfNeededForRoot(std::string_view root) {
  if (!cleanEnvDir("QUILLMOT_HOME").empty()) return {};
  const Error credErr = migrateLegacyCredentialsIfNeededForRoot(root);
  const std::string target = userConfigPath();
  if (target.empty()) return {std::nullopt, credErr};
  // Nearly every start: the configuration is there, nothing to import, no
  // lock to take. The locked step checks again.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)) && !ec) return {std::nullopt, credErr};
  auto lock = acquireConfigFileEditLockWithTimeout(target, kConfigEditLockTimeout);
  // No lock means no import on this call, and the credential failure is kept in the same message.
  if (!lock) return {std::nullopt, joinLines(credErr, lock.error())};
  // The result is held in a local because the lock is a callable that must be run to release it
  // before returning.
  LegacyMigration out = migrateLocked(target, credErr);
  (*lock)();
  return out;
}

}  // namespace qm::config
