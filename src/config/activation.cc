/*
 * Stores on/off rows for MCP servers and skills in one JSON file and answers whether a given one
 * is on in a workspace. Small builders turn a server entry or a skill name into a row,
 * normalizeOverride and overrideKey give that row its identity, and lookup searches the loaded
 * rows by that identity. Queries pass through Load, which takes just the store's mutex; changes
 * pass through update, which holds the mutex and a lock file while it reads, edits and rewrites
 * the whole file. When no row matches, the caller's fallback or the entry's ShouldAutoStart
 * decides.
 */
#include "config/activation.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/load.h"
#include "config/storage.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/fields.h"
#include "json/record.h"
#include "mcp/workspace_fingerprint.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"
#include "workspaceid/workspaceid.h"

namespace qm::config {
namespace {

constexpr std::string_view kActivationFile = "capability-activation.json";
constexpr std::string_view kLegacyActivationFile = "mcp-activation.json";
constexpr std::string_view kActivationLock = ".capability-activation.lock";
// Bounds the wait for the lock file in update, not the read and write that follow it.
constexpr Duration kActivationLockTimeout = std::chrono::seconds(5);

using text::Trimmed;

// One row of the activation file.
struct overrideFields {
  // One field list serves both directions: decodeCurrent fills a row through it and update writes
  // a row through it, so a field added here is both read and saved. The order of the calls is the
  // order of the members in the written file.
  template <class V, class M>
  void operator()(V& v, M& o) const {
    v.String("kind", o.Kind);
    v.String("scope", o.Scope);
    // Omitted when empty, so a global skill row is written with just kind, scope, name and
    // enabled.
    v.String("key", o.Key, json::kOmitEmpty);
    v.String("source", o.Source, json::kOmitEmpty);
    v.String("owner", o.Owner, json::kOmitEmpty);
    v.String("name", o.Name);
    v.Bool("enabled", o.Enabled);
  }
};

// Reads the rows as they stand; loadLocked compacts them afterwards. The first row that cannot be
// filled ends the decoding with an error, and the file's version number is not looked at.
Result<std::vector<ActivationOverride>> decodeCurrent(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  QM_ASSIGN_OR_RETURN(json::Record file, json::Record::Root(doc, "activationFile", "config.activationFile"));
  std::vector<ActivationOverride> out;
  QM_TRY(file.Records("overrides", "ActivationOverride", "config.ActivationOverride",
                      [&](const json::Record& r) -> Result<> {
                        ActivationOverride o;
                        QM_TRY(json::FieldReader(r).Fill(o, overrideFields{}));
                        out.push_back(std::move(o));
                        return Ok();
                      }));
  return out;
}

// The older file held MCP rows keyed by the workspace path's fingerprint.
std::vector<ActivationOverride> loadLegacy(const std::string& path) {
  auto data = fileutil::osfile::ReadFile(path);
  if (!data) return {};
  auto doc = json::Decode(*data);
  if (!doc) return {};
  auto file = json::Record::Root(*doc, "legacyActivationFile", "config.legacyActivationFile");
  if (!file) return {};
  std::vector<ActivationOverride> out;
  auto read =
      file->Records("overrides", "legacyOverride", "config.legacyOverride", [&](const json::Record& r) -> Result<> {
        ActivationOverride o;
        std::string workspace;
        // Old rows carry no kind, so it is set here; otherwise the row's identity would rest on an
        // empty field until normalised.
        o.Kind = std::string(kCapabilityMCP);
        QM_TRY(r.String("scope", o.Scope));
        QM_TRY(r.String("workspace", workspace));
        QM_TRY(r.String("source", o.Source));
        QM_TRY(r.String("owner", o.Owner));
        QM_TRY(r.String("server", o.Name));
        QM_TRY(r.Bool("enabled", o.Enabled));
        // Builds the same form as activationProjectKeys: a workspace value of " ab12 " becomes
        // "legacy:ab12", which matches when that workspace's fingerprint is ab12. The scope test
        // is exact and runs before normalising.
        if (o.Scope == kScopeProject && !text::TrimSpace(workspace).empty()) o.Key = "legacy:" + Trimmed(workspace);
        out.push_back(std::move(o));
        return Ok();
      });
  if (!read) return {};
  return compactOverrides(out);
}

// Compares identities, so the Enabled value of the wanted row does not matter. The pointer aims
// into rows and is valid just as long as that vector lives unchanged.
const ActivationOverride* findOverride(const std::vector<ActivationOverride>& rows, const ActivationOverride& want) {
  const std::string key = overrideKey(normalizeOverride(want));
  for (const ActivationOverride& r : rows) {
    if (overrideKey(r) == key) return &r;
  }
  return nullptr;
}

// The first stored row for the asked kind, source, owner and name: a project
// row under each workspace key in order, then the global row.
const ActivationOverride* lookup(const std::vector<ActivationOverride>& rows, const std::vector<std::string>& keys,
                                 ActivationOverride asked) {
  // The scope and key the caller put in are overwritten below; kind, source, owner and name alone
  // select the row.
  asked = normalizeOverride(std::move(asked));
  for (const std::string& k : keys) {
    ActivationOverride p = asked;
    p.Scope = std::string(kScopeProject);
    p.Key = k;
    // Returning at the first hit lets a row under the identity key outrank one under the legacy
    // key, even when the two disagree.
    if (const ActivationOverride* r = findOverride(rows, p)) return r;
  }
  ActivationOverride g = asked;
  g.Scope = std::string(kScopeGlobal);
  // A global row has an empty key, so a key left over from the caller must go.
  g.Key.clear();
  return findOverride(rows, g);
}

// Blank workspaces yield an empty key, which placeProjectRowAt reads as "no project".
std::string activationIdentityKey(std::string_view workspace) {
  return text::TrimSpace(workspace).empty() ? std::string() : workspaceid::Key(workspace);
}

// A project row takes the workspace's identity key; without one it is global.
ActivationOverride placeProjectRowAt(ActivationOverride row, std::string key) {
  if (row.Scope != kScopeProject) return row;
  if (key.empty()) {
    row.Scope = std::string(kScopeGlobal);
    row.Key.clear();
  } else {
    row.Key = std::move(key);
  }
  return row;
}

ActivationOverride placeProjectRow(ActivationOverride row, std::string_view workspace) {
  if (row.Scope != kScopeProject) return row;
  return placeProjectRowAt(std::move(row), activationIdentityKey(workspace));
}

// The row of a server's switch in that scope, before its project key is set:
// a server the project declares is switched only for the project.
ActivationOverride activationServerRow(std::string_view scope, const PluginEntry& entry) {
  ActivationOverride r;
  r.Kind = std::string(kCapabilityMCP);
  r.Source = Trimmed(entry.Source.value);
  bool projectBound = false;
  if (r.Source == MCPConfigSource::PluginPackage) {
    // Package servers carry their source as owner too. Owner is part of the row's identity, so
    // rows built without it would not match the stored ones.
    r.Owner = r.Source;
  } else {
    // These sources count as declared by the project. The comparison is exact after trimming, so a
    // source outside the list keeps the scope that was asked for.
    for (std::string_view s :
         {MCPConfigSource::ProjectConfig, MCPConfigSource::ProjectMCPJSON, std::string_view("workspace_config"),
          std::string_view("project"), std::string_view(".mcp.json")}) {
      projectBound = projectBound || r.Source == s;
    }
  }
  // Asking for "global" on a project-declared server still gives "project" here; placeProjectRowAt
  // turns it back into "global" if the workspace is blank.
  r.Scope = projectBound ? std::string(kScopeProject) : std::string(scope);
  r.Name = Trimmed(entry.Name);
  return r;
}

ActivationOverride skillRow(std::string_view name) {
  ActivationOverride r;
  r.Kind = std::string(kCapabilitySkill);
  // Stores the name key rather than the raw name, so spellings that share a key share one switch.
  // Scope, key, source and owner stay empty for the caller or lookup to settle.
  r.Name = SkillNameKey(name);
  return r;
}

}  // namespace

// Brings a row to the one form that comparisons and the file rely on. Applying it twice gives the
// same row as once, which lets overrideKey normalise again without harm.
ActivationOverride normalizeOverride(ActivationOverride r) {
  r.Name = Trimmed(r.Name);
  r.Source = Trimmed(r.Source);
  r.Owner = Trimmed(r.Owner);
  r.Key = Trimmed(r.Key);
  // Whatever is not exactly "skill" counts as "mcp", including "Skill" or an empty kind.
  r.Kind = std::string(r.Kind == kCapabilitySkill ? kCapabilitySkill : kCapabilityMCP);
  // Likewise, whatever is not exactly "project" becomes global and loses its key: scope "Project"
  // with key "k" ends as "global" with "".
  if (r.Scope != kScopeProject) {
    r.Scope = std::string(kScopeGlobal);
    r.Key.clear();
  }
  return r;
}

std::string overrideKey(const ActivationOverride& in) {
  const ActivationOverride r = normalizeOverride(in);
  std::string k;
  for (const std::string* part : {&r.Kind, &r.Scope, &r.Key, &r.Source, &r.Owner}) {
    k += *part;
    // The separator also follows empty parts, so neighbouring fields cannot run together: key "a"
    // with source "b" differs from key "ab" with no source.
    k += '\0';
  }
  return k + r.Name;
}

std::vector<ActivationOverride> compactOverrides(const std::vector<ActivationOverride>& rows) {
  std::vector<ActivationOverride> out;
  // Runs parallel to out: keys[i] is the identity of out[i], so both must grow together.
  std::vector<std::string> keys;
  for (const ActivationOverride& raw : rows) {
    ActivationOverride r = normalizeOverride(raw);
    if (r.Name.empty()) continue;
    const std::string k = overrideKey(r);
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it != keys.end()) {
      // For x on, y on, x off the result is x off, y on: the last value wins while the order of
      // first appearance stays.
      out[static_cast<size_t>(it - keys.begin())] = std::move(r);
    } else {
      keys.push_back(k);
      out.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

// The identity is passed in so that a caller who needs it for itself works it out once. The order
// of the returned keys is the order of precedence in lookup.
std::vector<std::string> activationProjectKeys(std::string_view workspace, const std::string& identity) {
  std::vector<std::string> keys;
  if (text::TrimSpace(workspace).empty()) return keys;
  if (!identity.empty()) keys.push_back(identity);
  if (std::string fp = mcp::WorkspaceFingerprint(workspace); !fp.empty()) keys.push_back("legacy:" + fp);
  return keys;
}

}  // namespace

std::vector<std::string> projectKeys(std::string_view workspace) {
  return activationProjectKeys(workspace, activationIdentityKey(workspace));
}

bool SkillResolver::Enabled(std::string_view name, bool fallback) const {
  // A name without a key cannot have a stored switch, so the rows are not searched.
  if (SkillNameKey(name).empty()) return fallback;
  const ActivationOverride* r = lookup(overrides, keys, skillRow(name));
  return r ? r->Enabled : fallback;
}

std::optional<ActivationScope> SkillResolver::Scope(std::string_view name) const {
  if (SkillNameKey(name).empty()) return std::nullopt;
  const ActivationOverride* r = lookup(overrides, keys, skillRow(name));
  if (!r) return std::nullopt;
  return r->Scope;
}

std::string ActivationPath(std::string_view home) {
  return path::Join({text::TrimSpace(home), kActivationFile}, platform::HostPathStyle());
}

ActivationStore NewActivationStore(std::string_view home) {
  ActivationStore s;
  s.path_ = ActivationPath(home);
  s.legacyPath_ = path::Join({text::TrimSpace(home), kLegacyActivationFile}, platform::HostPathStyle());
  // Copies of this store share the mutex, while a second call here makes a separate one; between
  // such stores, and between processes, the lock file in update does the work. A null mutex marks
  // the absent store.
  s.mu_ = std::make_shared<std::mutex>();
  return s;
}

ActivationStore DefaultActivationStore() { return NewActivationStore(storageRootDir("home")); }

// The caller must already hold mu_. It is not recursive, so calling Load from update instead would
// lock it twice.
Result<ActivationFile> ActivationStore::loadLocked() const {
  ActivationFile f;
  auto data = fileutil::osfile::ReadFile(path_);
  if (!data) {
    // Just a missing file leads to the older one. A file that exists but cannot be read is an
    // error, so its switches are not silently replaced by old rows.
    if (!fileutil::osfile::IsNotExist(data.error())) return Fail(data.error());
    f.Overrides = loadLegacy(legacyPath_);
    return f;
  }
  QM_ASSIGN_OR_RETURN(std::vector<ActivationOverride> rows, decodeCurrent(*data));
  f.Overrides = compactOverrides(rows);
  return f;
}

Result<ActivationFile> ActivationStore::Load() const {
  if (!mu_ || text::TrimSpace(path_).empty()) return ActivationFile{};
  std::lock_guard lock(*mu_);
  return loadLocked();
}

// Sets or removes one row by rewriting the whole file. The file is written even when a removal
// matches nothing, which also carries rows from the older file over into the current one.
Result<> ActivationStore::update(const ActivationOverride& raw, bool remove) const {
  if (!mu_ || text::TrimSpace(path_).empty()) return Ok();
  const ActivationOverride row = normalizeOverride(raw);
  // Checked before touching the disk, since compactOverrides would drop a nameless row on the next
  // load anyway.
  if (row.Name.empty()) return Ok();
  // The mutex comes first, then the lock file, and both are held until the write is done. Loading
  // before taking them would let two writers start from the same rows and one lose its change.
  std::lock_guard lock(*mu_);
  const std::string dir = path::Dir(path_, platform::HostPathStyle());
  // The lock file lies in this directory, so the directory must exist before the lock is asked
  // for.
  QM_TRY(fileutil::osfile::MkdirAll(dir, 0700));
  auto [ctx, cancel] = WithTimeout(Background(), kActivationLockTimeout);
  QM_ASSIGN_OR_RETURN(filelock::Lock held,
                      filelock::Acquire(ctx, path::Join({dir, kActivationLock}, platform::HostPathStyle())));
  // The lock is held by now, so the deadline has done its work.
  cancel();
  // A file we cannot read is never overwritten.
  QM_ASSIGN_OR_RETURN(ActivationFile f, loadLocked());
  const std::string key = overrideKey(row);
  if (remove) {
    std::erase_if(f.Overrides, [&](const ActivationOverride& r) { return overrideKey(r) == key; });
  } else {
    auto it = std::find_if(f.Overrides.begin(), f.Overrides.end(),
                           [&](const ActivationOverride& r) { return overrideKey(r) == key; });
    if (it != f.Overrides.end()) {
      *it = row;
    } else {
      f.Overrides.push_back(row);
    }
  }
  // An ordered document keeps "version" ahead of "overrides"; the plain json type would sort
  // object members by name.
  nlohmann::ordered_json doc;
  doc["version"] = 2;
  doc["overrides"] = nlohmann::ordered_json::array();
  for (const ActivationOverride& r : f.Overrides) doc["overrides"].push_back(json::FieldTree::Of(r, overrideFields{}));
  QM_ASSIGN_OR_RETURN(std::string bytes, json::Encode(doc, json::FileOptions()));
  QM_TRY(fileutil::osfile::MkdirAll(dir, 0700));
  auto written = fileutil::AtomicWriteFile(path_, bytes, 0600);
  // Runs before the result is returned, so it is called after a failed write too.
  noteConfigWritten();
  return written;
}

Result<> ActivationStore::SetOverride(ActivationOverride row) const { return update(row, false); }
Result<> ActivationStore::ClearOverride(ActivationOverride row) const { return update(row, true); }

Result<bool> ActivationStore::Resolve(std::string_view workspace, bool fallback, ActivationOverride row) const {
  QM_ASSIGN_OR_RETURN(ActivationFile f, Load());
  const ActivationOverride* r = lookup(f.Overrides, projectKeys(workspace), std::move(row));
  return r ? r->Enabled : fallback;
}

Result<std::vector<ActivationOverride>> ActivationStore::ProjectOverrides(std::string_view workspace) const {
  QM_ASSIGN_OR_RETURN(ActivationFile f, Load());
  const std::vector<std::string> keys = projectKeys(workspace);
  std::vector<ActivationOverride> out;
  // Rows come back in file order, not in order of precedence, and may include both an identity and
  // a legacy row for the same switch.
  for (const ActivationOverride& r : f.Overrides) {
    if (r.Scope == kScopeProject && std::find(keys.begin(), keys.end(), r.Key) != keys.end()) out.push_back(r);
  }
  return out;
}

// Builds the exact row a switch is stored under, Enabled left false. Setting, clearing and
// ServerOverride share it, so they address the same row.
ActivationOverride ActivationStore::ServerOverrideFor(std::string_view workspace, std::string_view scope,
                                                      const PluginEntry& entry) const {
  return placeProjectRow(activationServerRow(scope, entry), workspace);
}

Result<bool> ActivationStore::IsEnabled(std::string_view workspace, const PluginEntry& entry) const {
  QM_ASSIGN_OR_RETURN(ServerResolver r, ServerResolverFor(workspace));
  return r.Enabled(entry);
}

Result<ServerResolver> ActivationStore::ServerResolverFor(std::string_view workspace) const {
  QM_ASSIGN_OR_RETURN(ActivationFile f, Load());
  std::string identity = activationIdentityKey(workspace);
  std::vector<std::string> keys = activationProjectKeys(workspace, identity);
  return ServerResolver{std::move(f.Overrides), std::move(keys), std::move(identity)};
}

bool ServerResolver::Enabled(const PluginEntry& entry) const {
  // The scope passed here does not limit the search, since lookup tries project rows and then the
  // global one.
  const ActivationOverride* r = lookup(overrides, keys, placeProjectRowAt(activationServerRow(kScopeGlobal, entry), identity));
  return r ? r->Enabled : entry.ShouldAutoStart();
}

// Source and owner are not compared, so servers of the same name from different sources answer
// alike. The name must match the stored, trimmed one exactly.
bool ServerResolver::HasProjectSwitch(std::string_view name) const {
  return std::any_of(overrides.begin(), overrides.end(), [&](const ActivationOverride& r) {
    return r.Kind == kCapabilityMCP && r.Scope == kScopeProject && r.Name == name &&
           std::find(keys.begin(), keys.end(), r.Key) != keys.end();
  });
}

Result<> ActivationStore::SetServerEnabled(std::string_view workspace, std::string_view scope, const PluginEntry& entry,
                                           bool enabled) const {
  ActivationOverride r = ServerOverrideFor(workspace, scope, entry);
  r.Enabled = enabled;
  return SetOverride(std::move(r));
}

Result<> ActivationStore::ClearServer(std::string_view workspace, std::string_view scope,
                                      const PluginEntry& entry) const {
  return ClearOverride(ServerOverrideFor(workspace, scope, entry));
}

// Two separate updates: if the first fails, the second is not tried. For a project-declared server
// both address the same row, and the second finds it gone.
Result<> ActivationStore::ClearServerEverywhere(std::string_view workspace, const PluginEntry& entry) const {
  QM_TRY(ClearServer(workspace, kScopeGlobal, entry));
  return ClearServer(workspace, kScopeProject, entry);
}

// An exact match on one scope, with no fall back from project to global. An empty optional means
// no such row, while a failed load is an error.
Result<std::optional<ActivationOverride>> ActivationStore::ServerOverride(std::string_view workspace,
                                                                          std::string_view scope,
                                                                          const PluginEntry& entry) const {
  QM_ASSIGN_OR_RETURN(ActivationFile f, Load());
  if (const ActivationOverride* r = findOverride(f.Overrides, ServerOverrideFor(workspace, scope, entry))) return *r;
  return std::optional<ActivationOverride>{};
}

ActivationOverride ActivationStore::SkillOverrideFor(std::string_view name, std::string_view workspace,
                                                     std::string_view scope) const {
  ActivationOverride r = skillRow(name);
  r.Scope = std::string(scope);
  return placeProjectRow(std::move(r), workspace);
}

Result<SkillResolver> ActivationStore::SkillResolverFor(std::string_view workspace) const {
  QM_ASSIGN_OR_RETURN(ActivationFile f, Load());
  return SkillResolver{std::move(f.Overrides), projectKeys(workspace)};
}

Result<bool> ActivationStore::SkillEnabled(std::string_view name, std::string_view workspace, bool fallback) const {
  QM_ASSIGN_OR_RETURN(SkillResolver r, SkillResolverFor(workspace));
  return r.Enabled(name, fallback);
}

Result<> ActivationStore::SetSkillEnabled(std::string_view name, std::string_view workspace, std::string_view scope,
                                          bool enabled) const {
  // An invalid name ends here as a success, without creating the directory or the file.
  if (SkillNameKey(name).empty()) return Ok();
  ActivationOverride r = SkillOverrideFor(name, workspace, scope);
  r.Enabled = enabled;
  return SetOverride(std::move(r));
}

Result<> ActivationStore::ClearSkill(std::string_view name, std::string_view workspace, std::string_view scope) const {
  return ClearOverride(SkillOverrideFor(name, workspace, scope));
}

Result<SkillScope> ActivationStore::SkillOverrideScope(std::string_view name, std::string_view workspace) const {
  QM_ASSIGN_OR_RETURN(SkillResolver r, SkillResolverFor(workspace));
  if (auto s = r.Scope(name)) return SkillScope{*s, true};
  return SkillScope{};
}

// Each entry asks the store anew, so the file is read once per plugin and a load failure leaves
// that plugin's auto-start value standing.
std::vector<PluginEntry> Config::EnabledPlugins(std::string_view root, const ActivationStore* store) const {
  std::vector<PluginEntry> out;
  for (const PluginEntry& p : Plugins) {
    bool on = p.ShouldAutoStart();
    if (store) {
      if (auto r = store->IsEnabled(root, p)) on = *r;
    }
    if (on) out.push_back(p);
  }
  return out;
}

std::vector<PluginEntry> Config::AutoStartPlugins() const {
  const ActivationStore store = DefaultActivationStore();
  // With an empty root there are no project keys, so global switches and auto-start values alone
  // decide.
  return EnabledPlugins("", &store);
}

}  // namespace qm::config
