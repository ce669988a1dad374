/*
 * Keeps launch grants and launcher locks in one JSON file and answers queries from it. A query
 * takes the handle's mutex, reads the file afresh and compares entries with the handle's workspace
 * fingerprint. A change goes through update, which takes the lock file before it loads; loading
 * first could miss another writer's change and overwrite it. The mutex covers one handle, the lock
 * file covers handles of other workspaces and other processes that use the same file.
 */
#include "mcplaunch/mcplaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "hash/hash.h"
#include "platform/random.h"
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

// Merges grants that agree on workspace, server and source, then sorts both lists. Launcher locks
// are sorted but not merged. It runs at the end of a parse and before update writes.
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
    // The later grant wins but keeps the first creation time: old from January followed by d1 from
    // February becomes d1 from January. The time is saved before the next assignment overwrites
    // it.
    std::string created = std::move(same->CreatedAt);
    *same = std::move(g);
    same->CreatedAt = std::move(created);
  }
  // The workspace is not compared, so grants of two workspaces for the same server and source tie;
  // the stable sort keeps them in file order.
  std::stable_sort(merged.begin(), merged.end(), [](const LaunchGrant& a, const LaunchGrant& b) {
    return a.Server != b.Server ? a.Server < b.Server : a.ConfigSource < b.ConfigSource;
  });
  st.LaunchGrants = std::move(merged);
  std::stable_sort(st.LauncherLocks.begin(), st.LauncherLocks.end(), [](const LauncherLock& a, const LauncherLock& b) {
    return a.Server != b.Server ? a.Server < b.Server : a.Locator < b.Locator;
  });
}

Result<State> parseStateText(std::string_view data) {
  auto doc = json::Decode(data);
  if (!doc) return Fail(text::GoErrorf("parse MCP launch authorization state: %w", doc.error()));
  if (!doc->is_object()) {
    return Fail(text::GoErrorf("parse MCP launch authorization state: %w",
                               Error::New("json: cannot unmarshal a non-object into the state")));
  }
  State st;
  // A missing, non-integer or zero version is accepted as 1, while 2 fails below and update then
  // leaves the file as it is.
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
  if (auto locks = doc->find("launcher_locks"); locks != doc->end() && locks->is_array()) {
    for (const auto& l : *locks) {
      if (!l.is_object()) continue;
      st.LauncherLocks.push_back({textAt(l, "server"), textAt(l, "workspace_fingerprint"), textAt(l, "locator"),
                                  textAt(l, "resolved_version"), textAt(l, "content_sha256"),
                                  textAt(l, "updated_at")});
    }
  }
  // A null counts as absent. Other values are kept as JSON text, so serializeStateText can put
  // them back without knowing their shape.
  if (auto legacy = doc->find("legacy_imports"); legacy != doc->end() && !legacy->is_null()) {
    st.LegacyImportsJSON = legacy->dump();
  }
  normalize(st);
  return st;
}

// Empty lists and empty workspace fingerprints are left out, so an empty state becomes an object
// with nothing but its version, followed by a newline.
std::string serializeStateText(const State& st) {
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
  if (!st.LauncherLocks.empty()) {
    nlohmann::ordered_json locks = nlohmann::ordered_json::array();
    for (const LauncherLock& l : st.LauncherLocks) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["server"] = l.Server;
      if (!l.Workspace.empty()) o["workspace_fingerprint"] = l.Workspace;
      o["locator"] = l.Locator;
      o["resolved_version"] = l.ResolvedVersion;
      o["content_sha256"] = l.ContentSHA256;
      o["updated_at"] = l.UpdatedAt;
      locks.push_back(std::move(o));
    }
    out["launcher_locks"] = std::move(locks);
  }
  // Parsed from this file a moment ago, so it parses again.
  if (!st.LegacyImportsJSON.empty()) out["legacy_imports"] = nlohmann::ordered_json::parse(st.LegacyImportsJSON);
  return out.dump(2) + "\n";
}

constexpr auto kStaleLockAge = std::chrono::seconds(30);

// The lock file's whole content, or nullopt when it cannot be read.
std::optional<std::string> readLockFile(const std::string& path) {
  auto data = fileutil::osfile::ReadFileLimited(path, 4096);
  if (!data) return std::nullopt;
  return *data;
}

Error launchLockErr(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// EEXIST is what O_EXCL reports while the lock file exists. EACCES and EBUSY are waited out in the
// same way, so if they persist the caller gets the timeout error.
bool lockContention(int err) { return err == EEXIST || err == EACCES || err == EBUSY; }

}  // namespace

bool fileLockOwnerAlive(std::string_view content) {
  const std::vector<std::string_view> fields = text::Fields(content);
  if (fields.empty()) return false;
  long long pid = 0;
  const std::string_view f = fields.front();
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pid);
  // The whole field must be a number, so 12x is refused. Zero and negative values would make kill
  // address process groups, and the upper bound keeps the cast from changing the value.
  if (ec != std::errc() || end != f.data() + f.size() || pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// Tries to create the lock file until it succeeds or the budget is spent. The deadline is checked
// after an attempt, so a zero budget still gets one try. The caller must run the returned function
// to free the lock.
Result<ReleaseFunc> acquireFileLock(const std::string& path, Duration budget) {
  std::array<uint8_t, 16> token{};
  if (auto r = platform::CryptoRandom(token); !r) {
    return Fail(text::GoErrorf("generate MCP authorization lock owner: %w", r.error()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string owner = std::to_string(::getpid()) + " ";
  // Sixteen bytes become 32 hex digits, high half first: 0x3f gives 3, then f.
  for (uint8_t b : token) {
    owner.push_back(kHex[b >> 4]);
    owner.push_back(kHex[b & 15]);
  }
  owner.push_back('\n');
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    QM_TRY(fileutil::osfile::MkdirAll(std::filesystem::path(path).parent_path(), 0700));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Error werr;
      size_t off = 0;
      while (off < owner.size()) {
        const ssize_t n = ::write(fd, owner.data() + off, owner.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          werr = launchLockErr("write", path, errno);
          break;
        }
        off += static_cast<size_t>(n);
      }
      if (!werr && ::fsync(fd) != 0) werr = launchLockErr("sync", path, errno);
      const bool closed = ::close(fd) == 0;
      // A lock file whose write, sync or close failed is deleted here, since no release function
      // is returned that could do it later.
      if (werr || !closed) {
        ::unlink(path.c_str());
        return Fail(werr ? werr : launchLockErr("close", path, errno));
      }
      // The function holds its own copies of path and owner text. If the lock was broken and taken
      // by another owner, the text differs and their file stays.
      return ReleaseFunc([path, owner] {
        auto now = readLockFile(path);
        if (now && *now == owner) ::unlink(path.c_str());
      });
    }
    const int err = errno;
    if (!lockContention(err)) return Fail(launchLockErr("open", path, err));
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      const auto mtime = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
      // Age alone is not enough: at 60 seconds a lock with a dead owner or no valid pid is
      // removed, but one with a live owner is waited for.
      if (std::chrono::system_clock::now() - mtime > kStaleLockAge) {
        auto seen = readLockFile(path);
        if (seen && !fileLockOwnerAlive(*seen)) {
          // Read a second time so that a lock replaced between the two reads, which carries
          // another token, is not deleted.
          auto again = readLockFile(path);
          if (again && *again == *seen) ::unlink(path.c_str());
          continue;
        }
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Error::New("timed out waiting for MCP authorization state lock"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string LauncherLockFingerprint(const LauncherLock& lock) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["Server"] = lock.Server;
  o["Workspace"] = lock.Workspace;
  o["Locator"] = lock.Locator;
  o["ResolvedVersion"] = lock.ResolvedVersion;
  o["ContentSHA256"] = lock.ContentSHA256;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  const std::string compact = o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The standard compact encoding escapes these inside texts; outside texts
  // they never occur in this object.
  std::string escaped;
  for (char c : compact) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped.push_back(c);
  }
  return hash::Sha256Hex(escaped);
}

Result<State> ParseState(std::string_view data) { return parseStateText(data); }
std::string SerializeState(const State& state) { return serializeStateText(state); }

std::string StatePath(std::string_view folder) {
  const std::string_view f = text::TrimSpace(folder);
  if (f.empty()) return "";
  return (std::filesystem::path(f) / kStateFileName).string();
}

// The caller must hold mu_. A blank path or a missing file gives an empty state; other read errors
// are passed on, so an unreadable file is not taken for an empty one.
Result<State> Manager::loadLocked() {
  if (text::TrimSpace(path_).empty()) return State{};
  auto data = fileutil::osfile::ReadFileLimited(path_, kMaxStateBytes);
  if (!data) {
    if (fileutil::osfile::IsNotExist(data.error())) return State{};
    return Fail(data.error());
  }
  return parseStateText(*data);
}

Result<State> Manager::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

// The caller must hold mu_, which is not recursive, so the change function must not call methods
// of the same handle that lock it.
Result<> Manager::update(const std::function<void(State&)>& change) {
  if (text::TrimSpace(path_).empty()) return Fail(Error::New("MCP launch authorization state path is unavailable"));
  const std::filesystem::path path(path_);
  QM_ASSIGN_OR_RETURN(ReleaseFunc release, acquireFileLock(path_ + ".lock", std::chrono::seconds(2)));
  auto st = loadLocked();
  // Nothing is written after a failed load, so a broken file or one of another version keeps its
  // content.
  if (!st) {
    release();
    return Fail(st.error());
  }
  change(*st);
  st->Version = 1;
  // Needed after the change, because Grant only appends and relies on the merge here to replace
  // the older grant.
  normalize(*st);
  auto written = fileutil::AtomicWriteFileStrict(path, serializeStateText(*st), 0600);
  release();
  return written;
}

Result<std::optional<LauncherLock>> Manager::GetLauncherLock(std::string_view server, std::string_view locator_key) {
  std::lock_guard lock(mu_);
  QM_ASSIGN_OR_RETURN(State st, loadLocked());
  const std::string_view name = text::TrimSpace(server);
  const std::string_view key = text::TrimSpace(locator_key);
  for (const LauncherLock& l : st.LauncherLocks) {
    if (l.Server == name && l.Locator == key && l.Workspace == fingerprint_) return std::optional<LauncherLock>(l);
  }
  return std::optional<LauncherLock>();
}

Result<bool> Manager::Granted(std::string_view server, std::string_view config_source,
                              std::string_view identity_digest) {
  // Without this check an empty digest would match a stored grant whose identity_fingerprint is
  // missing, because textAt reads that as empty.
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

// The source is not compared, so one call removes the server's grants from all sources in this
// workspace.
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
  // The zero byte keeps the two parts separate, so ab with c and a with bc give different keys.
  // Both strings are moved from below, so the key comes first.
  std::string key = path + '\0' + fingerprint;
  std::lock_guard lock(mu);
  auto& slot = handles[key];
  if (!slot) slot = std::make_shared<Manager>(std::move(path), std::move(fingerprint));
  return slot;
}

}  // namespace qm::mcplaunch
