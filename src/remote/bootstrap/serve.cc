#include "remote/bootstrap/serve.h"

#include <charconv>
#include <chrono>

#include "base/ascii.h"
#include "remote/bootstrap/adapters.h"
#include "remote/bootstrap/install.h"
#include "remote/sftpfs/sftpfs.h"

namespace qm::remote::bootstrap {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kStateLimit = 1 << 20;
constexpr int64_t kTokenLimit = 64 * 1024;
constexpr int64_t kPortLimit = 128;
constexpr int64_t kPidLimit = 64;
constexpr int64_t kOwnerLimit = 512;
constexpr auto kLockPoll = 100ms;
constexpr auto kPortPoll = 250ms;
constexpr auto kPortWait = 20s;
constexpr auto kCleanupLimit = 7s;
constexpr auto kReleaseLimit = 2s;
constexpr int64_t kStaleLockSeconds = 60;

struct run {
  const Context& ctx;
  Conn& conn;
  sftpfs::FS& fs;
  const remoteOS& os;
  const Options& o;
  Clock& clock;
  StatePaths paths;
  std::string workspace;

  void report(const std::string& step, const std::string& detail = "") const {
    if (o.Progress) o.Progress(step, detail);
  }
  int64_t nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
};

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Result<std::string> readText(const Context& ctx, sftpfs::FS& fs, const std::string& path, int64_t limit) {
  QM_ASSIGN_OR_RETURN(auto r, fs.ReadFile(ctx, path, limit));
  return std::move(r.Data);
}

Result<ServeState> readState(const Context& ctx, sftpfs::FS& fs, const StatePaths& p) {
  QM_ASSIGN_OR_RETURN(std::string text, readText(ctx, fs, p.StateJSON, kStateLimit));
  return UnmarshalState(text);
}

bool pidIsServe(const run& r, const Context& ctx, int64_t pid) {
  if (pid < 1) return false;
  auto out = r.conn.Exec(ctx, r.os.Alive(pid, r.paths));
  return out && ascii::TrimSpace(out->Stdout) == "1";
}

Result<std::string> readToken(const run& r) {
  QM_ASSIGN_OR_RETURN(std::string t, readText(r.ctx, r.fs, r.paths.TokenFile, kTokenLimit));
  std::string token(ascii::TrimSpace(t));
  if (token.empty()) return Failf("bootstrap: empty token file");
  return token;
}

struct reused {
  ServeState state;
  std::string token;
};

std::optional<reused> tryReuse(const run& r) {
  auto st = readState(r.ctx, r.fs, r.paths);
  if (!st || st->PID <= 0 || st->Addr.empty()) return std::nullopt;
  if (st->Workspace != r.workspace) return std::nullopt;
  if (!meetsMinVersion(st->Version, r.o.MinVersion)) return std::nullopt;
  if (!validServeAddr(st->Addr)) return std::nullopt;
  if (!pidIsServe(r, r.ctx, st->PID)) return std::nullopt;
  auto token = readToken(r);
  if (!token) return std::nullopt;
  return reused{*st, *token};
}

ServeResult resultOf(const run& r, ServeState s, std::string token) {
  ServeResult out;
  out.Workspace = r.os.NativePath(s.Workspace);
  out.State = std::move(s);
  out.Token = std::move(token);
  return out;
}

// A server of this workspace that must not keep running: one older than the
// minimum, or a live one whose token is gone (nobody could reach it again,
// and a second launch would leave it running beside the new one).
void retireOutdated(const run& r) {
  auto st = readState(r.ctx, r.fs, r.paths);
  if (!st || st->PID < 1) return;
  bool outdated = !r.o.MinVersion.empty() && !st->Version.empty() && CompareVersions(st->Version, r.o.MinVersion) < 0;
  bool orphaned = false;
  if (!outdated && st->Workspace == r.workspace) orphaned = !readToken(r).has_value();
  if (!outdated && !orphaned) return;
  if (pidIsServe(r, r.ctx, st->PID)) (void)r.conn.Exec(r.ctx, r.os.Stop(st->PID, r.paths));
}

// ---- the lock folder ----

struct serveLock {
  sftpfs::FS* fs = nullptr;
  StatePaths paths;
  std::string stamp;
  void release() {
    if (!fs) return;
    auto [ctx, cancel] = WithTimeout(Background(), kReleaseLimit);
    auto owner = readText(ctx, *fs, paths.LockOwner, kOwnerLimit);
    if (owner && ascii::TrimSpace(*owner) == stamp) (void)fs->Remove(ctx, paths.LockDir, true);
    cancel();
    fs = nullptr;
  }
  ~serveLock() { release(); }
};

bool staleStamp(std::string_view text, int64_t now) {
  std::string_view t = ascii::TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  int64_t at = 0;
  if (!parseInt(t.substr(0, colon), at)) return false;
  return now - at > kStaleLockSeconds;
}

Result<> acquireServeLock(const run& r, serveLock& lock) {
  QM_TRY(r.fs.MkdirAll(r.ctx, r.paths.Dir));
  QM_ASSIGN_OR_RETURN(std::string nonce, generateToken());
  std::string stamp = std::to_string(r.nowSeconds()) + ":" + nonce;
  while (true) {
    auto made = r.fs.MkdirExclusive(r.ctx, r.paths.LockDir);
    if (made) break;
    auto st = r.fs.Stat(r.ctx, r.paths.LockDir);
    if (st) {
      if (!st->IsDir) return Fail(Wrap(made.error(), "bootstrap: create serve lock"));
      auto owner = readText(r.ctx, r.fs, r.paths.LockOwner, kOwnerLimit);
      const int64_t now = r.nowSeconds();
      bool stale = false;
      if (!owner) {
        stale = now - st->ModTime > kStaleLockSeconds && !readText(r.ctx, r.fs, r.paths.LockOwner, kOwnerLimit);
      } else if (staleStamp(*owner, now)) {
        auto again = readText(r.ctx, r.fs, r.paths.LockOwner, kOwnerLimit);
        stale = again && ascii::TrimSpace(*again) == ascii::TrimSpace(*owner);
      }
      if (stale) {
        // Remove does not follow a link placed where the folder was.
        (void)r.fs.Remove(r.ctx, r.paths.LockDir, true);
        continue;
      }
    }
    if (!Sleep(r.ctx, kLockPoll, &r.clock)) return Fail(Wrap(r.ctx.Err(), "bootstrap: wait for serve lock"));
  }
  if (auto w = r.fs.WriteFileAtomic(r.ctx, r.paths.LockOwner, stamp + "\n", 0600); !w) {
    auto [c, cancel] = WithTimeout(Background(), kReleaseLimit);
    (void)r.fs.Remove(c, r.paths.LockDir, true);
    cancel();
    return Fail(Wrap(w.error(), "bootstrap: write serve lock owner"));
  }
  lock.fs = &r.fs;
  lock.paths = r.paths;
  lock.stamp = stamp;
  return Ok();
}

// ---- launch ----

Result<std::string> pollPortFile(const run& r) {
  const Time deadline = r.clock.Now() + kPortWait;
  while (true) {
    auto text = readText(r.ctx, r.fs, r.paths.PortFile, kPortLimit);
    if (text) {
      std::string addr(ascii::TrimSpace(*text));
      if (validServeAddr(addr)) return addr;
    }
    if (r.clock.Now() > deadline) return Failf("bootstrap: timed out waiting for serve to report its port");
    if (!Sleep(r.ctx, kPortPoll, &r.clock)) return Fail(r.ctx.Err());
  }
}

int64_t readPIDFile(const Context& ctx, sftpfs::FS& fs, const StatePaths& p) {
  auto text = readText(ctx, fs, p.PidFile, kPidLimit);
  int64_t pid = 0;
  if (!text || !parseInt(ascii::TrimSpace(*text), pid) || pid <= 0) return 0;
  return pid;
}

void cleanupFailedLaunch(const run& r, int64_t pid) {
  auto [ctx, cancel] = WithTimeout(Background(), kCleanupLimit);
  if (pid <= 0) pid = readPIDFile(ctx, r.fs, r.paths);
  if (pid > 0) (void)r.conn.Exec(ctx, r.os.Stop(pid, r.paths));
  for (const auto* f : {&r.paths.StateJSON, &r.paths.TokenFile, &r.paths.PortFile, &r.paths.PidFile}) {
    (void)r.fs.Remove(ctx, *f, false);
  }
  cancel();
}

}  // namespace

std::string resolveWorkspace(std::string_view requested, std::string_view home) {
  std::string_view t = ascii::TrimSpace(requested);
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  if (t.empty() || t == "~") return std::string(home);
  if (t.starts_with("~/")) return h + "/" + std::string(t.substr(2));
  if (t.front() == '/') return std::string(t);
  return h + "/" + std::string(t);
}

bool validServeAddr(std::string_view addr) {
  std::string_view a = ascii::TrimSpace(addr);
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.substr(0, colon) != "127.0.0.1") return false;
  std::string_view port = a.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int64_t n = 0;
  return parseInt(port, n) && n >= 1 && n <= 65535;
}

Result<ServeResult> EnsureServe(const Context& ctx, Conn& conn, const Options& o) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<sftpfs::FS> fs, conn.SFTP());
  if (o.Progress) o.Progress("detect", "");
  QM_ASSIGN_OR_RETURN(Platform pf, remoteFor(ctx, conn, *fs));
  run r{ctx, conn, *fs, *pf.adapter, o, o.Now ? *o.Now : SystemClock(), {}, {}};
  r.workspace = resolveWorkspace(o.Workspace, pf.Home);
  r.paths = pf.adapter->Paths(pf.Home, r.workspace);
  r.workspace = pf.OS == "windows" ? toSFTPPath(r.workspace) : r.workspace;

  if (auto again = tryReuse(r)) {
    r.report("reuse", again->state.Addr);
    return resultOf(r, again->state, again->token);
  }
  QM_ASSIGN_OR_RETURN(Binary bin, ensureBinary(ctx, conn, *pf.adapter, *fs, pf.Home, o, pf.OS, pf.Arch));

  r.report("waiting_lock");
  serveLock lock;
  QM_TRY(acquireServeLock(r, lock));
  if (auto again = tryReuse(r)) {
    r.report("reuse", again->state.Addr);
    return resultOf(r, again->state, again->token);
  }
  retireOutdated(r);

  QM_ASSIGN_OR_RETURN(std::string token, generateToken());
  QM_TRY(fs->MkdirAll(ctx, r.paths.Dir));
  if (auto w = fs->WriteFileAtomic(ctx, r.paths.TokenFile, token + "\n", 0600); !w) {
    return Fail(Wrap(w.error(), "bootstrap: write token"));
  }
  r.report("launch");
  auto launched = conn.Exec(ctx, pf.adapter->Launch(bin.Path, pf.adapter->NativePath(r.workspace), r.paths));
  if (!launched) {
    cleanupFailedLaunch(r, 0);
    return Fail(Wrap(launched.error(), "bootstrap: launch"));
  }
  // A step before the start failed (the workspace cannot be entered, the log
  // cannot be made private): nothing was started.
  if (launched->ExitCode != 0) {
    cleanupFailedLaunch(r, 0);
    return Failf("bootstrap: launch: exit status {}: {}", launched->ExitCode,
                 ascii::TrimSpace(launched->Stderr));
  }
  int64_t launchID = 0;
  if (!parseInt(ascii::TrimSpace(launched->Stdout), launchID)) launchID = 0;

  r.report("health_check");
  auto addr = pollPortFile(r);
  if (!addr) {
    cleanupFailedLaunch(r, launchID);
    return Fail(addr.error());
  }
  int64_t pid = readPIDFile(ctx, *fs, r.paths);
  if (pid <= 0) pid = launchID;
  if (pid < 1 || !pidIsServe(r, ctx, pid)) {
    cleanupFailedLaunch(r, pid);
    return Failf("bootstrap: launched process did not become the expected quillmot serve");
  }
  ServeState st;
  st.PID = pid;
  st.Addr = *addr;
  st.Workspace = r.workspace;
  st.Version = bin.Version;
  st.TokenFile = r.paths.TokenFile;
  st.LogFile = r.paths.LogFile;
  st.StartedAt = r.nowSeconds();
  auto text = MarshalState(st);
  if (!text) {
    cleanupFailedLaunch(r, pid);
    return Fail(text.error());
  }
  if (auto w = fs->WriteFileAtomic(ctx, r.paths.StateJSON, *text, 0600); !w) {
    cleanupFailedLaunch(r, pid);
    return Fail(Wrap(w.error(), "bootstrap: write state"));
  }
  r.report("ready", st.Addr);
  return resultOf(r, std::move(st), std::move(token));
}

}  // namespace qm::remote::bootstrap
