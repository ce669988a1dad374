#include "mcplaunch/mcplaunch.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "mcp/workspace_fingerprint.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::mcplaunch {

namespace {

// The file holds one entry per server, source and workspace; anything this
// large is not ours.
constexpr int64_t kMaxStateBytes = 8 << 20;

std::string textAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void normalize(State& st) {
  if (st.Version == 0) st.Version = 1;
  std::vector<LaunchGrant> merged;
  for (LaunchGrant& g : st.LaunchGrants) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const LaunchGrant& k) {
      return k.WorkspaceFingerprint == g.WorkspaceFingerprint && k.Server == g.Server &&
             k.ConfigSource == g.ConfigSource;
    });
    if (same == merged.end()) {
      merged.push_back(std::move(g));
      continue;
    }
    std::string created = std::move(same->CreatedAt);
    *same = std::move(g);
    same->CreatedAt = std::move(created);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const LaunchGrant& a, const LaunchGrant& b) {
    return a.Server != b.Server ? a.Server < b.Server : a.ConfigSource < b.ConfigSource;
  });
  st.LaunchGrants = std::move(merged);
}

Result<State> parseState(std::string_view data) {
  auto doc = json::Decode(data);
  if (!doc) return Fail(text::GoErrorf("parse MCP launch authorization state: %w", doc.error()));
  if (!doc->is_object()) {
    return Fail(text::GoErrorf("parse MCP launch authorization state: %w",
                               Error::New("json: cannot unmarshal a non-object into the state")));
  }
  State st;
  st.Version = 0;
  if (auto v = doc->find("version"); v != doc->end() && v->is_number_integer()) st.Version = v->get<int64_t>();
  if (st.Version == 0) st.Version = 1;
  if (st.Version != 1) return Fail(text::GoErrorf("unsupported MCP launch authorization state version %d", st.Version));
  if (auto grants = doc->find("launch_grants"); grants != doc->end() && grants->is_array()) {
    for (const auto& g : *grants) {
      if (!g.is_object()) continue;
      st.LaunchGrants.push_back({textAt(g, "scope"), textAt(g, "workspace_fingerprint"), textAt(g, "server"),
                                 textAt(g, "config_source"), textAt(g, "identity_fingerprint"),
                                 textAt(g, "created_at")});
    }
  }
  if (auto locks = doc->find("launcher_locks"); locks != doc->end() && !locks->is_null()) {
    st.LauncherLocksJSON = locks->dump();
  }
  if (auto legacy = doc->find("legacy_imports"); legacy != doc->end() && !legacy->is_null()) {
    st.LegacyImportsJSON = legacy->dump();
  }
  normalize(st);
  return st;
}

std::string serialize(const State& st) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = 1;
  if (!st.LaunchGrants.empty()) {
    nlohmann::ordered_json grants = nlohmann::ordered_json::array();
    for (const LaunchGrant& g : st.LaunchGrants) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["scope"] = g.Scope;
      if (!g.WorkspaceFingerprint.empty()) o["workspace_fingerprint"] = g.WorkspaceFingerprint;
      o["server"] = g.Server;
      o["config_source"] = g.ConfigSource;
      o["identity_fingerprint"] = g.IdentityDigest;
      o["created_at"] = g.CreatedAt;
      grants.push_back(std::move(o));
    }
    out["launch_grants"] = std::move(grants);
  }
  // Both were parsed from this file a moment ago, so they parse again.
  if (!st.LauncherLocksJSON.empty()) out["launcher_locks"] = nlohmann::ordered_json::parse(st.LauncherLocksJSON);
  if (!st.LegacyImportsJSON.empty()) out["legacy_imports"] = nlohmann::ordered_json::parse(st.LegacyImportsJSON);
  return out.dump(2) + "\n";
}

}  // namespace

std::string StatePath(std::string_view folder) {
  const std::string_view f = text::TrimSpace(folder);
  if (f.empty()) return "";
  return (std::filesystem::path(f) / kStateFileName).string();
}

Result<State> Manager::loadLocked() {
  if (text::TrimSpace(path_).empty()) return State{};
  auto data = fileutil::osfile::ReadFileLimited(path_, kMaxStateBytes);
  if (!data) {
    if (fileutil::osfile::IsNotExist(data.error())) return State{};
    return Fail(data.error());
  }
  return parseState(*data);
}

Result<State> Manager::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

Result<> Manager::update(const std::function<void(State&)>& change) {
  if (text::TrimSpace(path_).empty()) return Fail(Error::New("MCP launch authorization state path is unavailable"));
  const std::filesystem::path path(path_);
  QM_TRY(fileutil::osfile::MkdirAll(path.parent_path(), 0700));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  auto held = filelock::Acquire(ctx, path_ + ".lock");
  cancel();
  if (!held) return Fail(Error::New("timed out waiting for MCP authorization state lock"));
  QM_ASSIGN_OR_RETURN(State st, loadLocked());
  change(st);
  st.Version = 1;
  normalize(st);
  return fileutil::AtomicWriteFileStrict(path, serialize(st), 0600);
}

Result<bool> Manager::Granted(std::string_view server, std::string_view config_source,
                              std::string_view identity_digest) {
  if (identity_digest.empty()) return false;
  std::lock_guard lock(mu_);
  QM_ASSIGN_OR_RETURN(State st, loadLocked());
  const std::string_view name = text::TrimSpace(server);
  for (const LaunchGrant& g : st.LaunchGrants) {
    if (g.Server == name && g.ConfigSource == config_source && g.WorkspaceFingerprint == fingerprint_ &&
        g.IdentityDigest == identity_digest) {
      return true;
    }
  }
  return false;
}

Result<> Manager::Grant(std::string_view server, std::string_view config_source, std::string_view identity_digest,
                        Time now) {
  std::lock_guard lock(mu_);
  LaunchGrant g{"workspace",
                fingerprint_,
                std::string(text::TrimSpace(server)),
                std::string(config_source),
                std::string(identity_digest),
                text::RFC3339UTC(now)};
  return update([&g](State& st) { st.LaunchGrants.push_back(g); });
}

Result<> Manager::Revoke(std::string_view server) {
  const std::string name(text::TrimSpace(server));
  std::lock_guard lock(mu_);
  return update([&](State& st) {
    std::erase_if(st.LaunchGrants,
                  [&](const LaunchGrant& g) { return g.Server == name && g.WorkspaceFingerprint == fingerprint_; });
  });
}

ManagerPtr ForWorkspace(std::string_view folder, std::string_view workspace) {
  static std::mutex mu;
  static std::map<std::string, ManagerPtr> handles;
  std::string path = StatePath(folder);
  std::string fingerprint = mcp::WorkspaceFingerprint(workspace);
  std::string key = path + '\0' + fingerprint;
  std::lock_guard lock(mu);
  auto& slot = handles[key];
  if (!slot) slot = std::make_shared<Manager>(std::move(path), std::move(fingerprint));
  return slot;
}

}  // namespace qm::mcplaunch
