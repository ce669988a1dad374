/*
 * Opens a projection database on disk or in memory and reports which one was used. Open chooses
 * the place, and openAttempt creates the pool, sets it up, checks it and applies the migrations.
 * If a disk attempt fails, the kind of error decides what follows: a corrupt file is moved away
 * and the disk tried once more, and other failures go straight to memory. RequireDisk turns each
 * of these fallbacks into an error.
 */
#include "projectiondb/opener.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/ascii.h"
#include "fileutil/osfile.h"
#include "json/writer.h"
#include "platform/filesystem_remote.h"
#include "text/printf.h"

namespace qm::projectiondb {

const Error ErrIntegrity = Error::Sentinel("projection integrity check failed");

namespace {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

int64_t unixMillis(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }
// Returns the clock's own tick count without converting it; it serves to tell in-memory database
// names apart.
int64_t unixNanos(Time t) { return t.time_since_epoch().count(); }

// Tests ASCII ranges directly, so the locale has no influence and bytes of multi-byte characters
// are never taken as letters.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Percent-encodes byte by byte, leaving ASCII letters, digits and the characters in keep: "a b"
// becomes "a%20b".
std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlnum(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // A plain char may be signed, and a negative value would index outside kHex. As unsigned,
      // the byte 0xC3 splits into 12 and 3 and gives "%C3".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Carries a typed value so that Open and isCorruptionError can recognize the case without reading
// the message.
Error futureSchema(int found, int supported) {
  return Error::Typed(FutureSchemaError{found, supported},
                      text::Sprintf("projection schema %d is newer than supported %d", found, supported));
}

// Failure is ignored on purpose of use: the side files may not exist, and a database that works is
// not refused over its permissions.
void chmodQuiet(const std::string& path, mode_t mode) { (void)::chmod(path.c_str(), mode); }

// One attempt in one mode; the pool is closed again on every failure. With
// quarantined given, a corrupt file is moved aside while its connection is
// still open: closing the last connection deletes the -wal and -shm files,
// which belong with the evidence.
Result<DBPtr> openAttempt(const Context& ctx, bool memory, const std::string& path, const std::string& name,
                          const OpenOptions& opts, Clock& clock, std::string* quarantined) {
  // Memory gets exactly one connection. On disk an unset or negative MaxOpenConns means 4, and the
  // last argument to Create is then 2; with a maximum of 1 it is 1.
  const int max_open = memory ? 1 : (opts.MaxOpenConns > 0 ? opts.MaxOpenConns : 4);
  auto db = DB::Create(memory ? memoryDSN(name, clock.Now()) : diskFileDSN(path), true, max_open,
                       std::min(max_open, 2));
  // Each failure after Create must leave through here, so that the move happens before Close. The
  // second disk attempt passes null and therefore moves nothing.
  auto fail = [&](Error err) -> Result<DBPtr> {
    if (quarantined && !memory && isCorruptionError(err)) *quarantined = Quarantine(path, clock.Now());
    (void)db->Close();
    return std::unexpected(std::move(err));
  };
  // The whole setup runs on one lease, which then stays in the pool: in
  // memory it is the database itself.
  {
    auto lease = db->Acquire(ctx);
    if (!lease) return fail(lease.error());
    // SQLite has no write-ahead log for in-memory databases, so the switch is made only for a
    // file.
    if (!memory) {
      if (auto r = lease->Exec("PRAGMA journal_mode=WAL"); !r) return fail(r.error());
    }
    for (const char* pragma : {"PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=150"}) {
      if (auto r = lease->Exec(pragma); !r) return fail(r.error());
    }
    // These two are optional: if SQLite refuses one, the database is still opened.
    if (opts.SecureDelete) (void)lease->Exec("PRAGMA secure_delete=ON");
    if (opts.IncrementalVacuum) (void)lease->Exec("PRAGMA auto_vacuum=INCREMENTAL");
    std::string check;
    if (Error err = lease->QueryRow("PRAGMA integrity_check", {},
                                    [&](const Row& row) {
                                      check = row.Text(0);
                                      return Error();
                                    })) {
      return fail(err);
    }
    // SQLite answers with the single row "ok" for a sound file. Any other text is wrapped in
    // ErrIntegrity, which fail then treats as corruption.
    if (check != "ok") return fail(text::GoErrorf("%w: %s", ErrIntegrity, check));
  }
  // Must stay outside the block above: the migrations take connections from the pool themselves,
  // and in memory the only one has to be back by then. Corruption met during a migration also goes
  // through fail.
  if (Error err = ApplyMigrations(ctx, *db, opts.Migrations, &clock)) return fail(err);
  // Done after the migrations, whose writes can create the side files.
  if (!memory) {
    chmodQuiet(path, 0600);
    chmodQuiet(path + "-wal", 0600);
    chmodQuiet(path + "-shm", 0600);
  }
  return db;
}

}  // namespace

std::string StatusJSON(const Status& s) {
  json::Writer w;
  w.BeginObject();
  w.KeyString("state", s.State);
  w.KeyString("mode", s.Mode);
  w.KeyStringOmitEmpty("path", s.Path);
  w.KeyUint("revision", s.Revision);
  w.KeyInt("indexed", s.Indexed);
  w.KeyInt("total", s.Total);
  w.KeyInt("pending", s.Pending);
  w.KeyInt("failed", s.Failed);
  w.KeyStringOmitEmpty("lastError", s.LastError);
  w.KeyStringOmitEmpty("quarantinedPath", s.QuarantinedPath);
  w.EndObject();
  auto out = std::move(w).Finish();
  // A writer failure gives an empty string, so callers cannot assume that they always get an
  // object.
  return out ? *out : std::string();
}

std::string diskFileDSN(std::string_view path) {
  std::string p(path);
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  // If the absolute form cannot be found, the path is used as given.
  if (!ec) p = abs.string();
  std::replace(p.begin(), p.end(), '\\', '/');
  // A drive letter needs a slash before it, or "C:" would not be part of the URI's path.
  if (p.size() >= 2 && p[1] == ':') p.insert(p.begin(), '/');
  // A question mark or hash in a file name has to be escaped, as it would otherwise end the path;
  // "a?b" becomes "a%3Fb".
  std::string escaped = escape(p, "-_.~$&+,/:;=@");
  // A path "/x" gives "file:///x"; a relative one keeps no authority.
  std::string out = escaped.starts_with("/") ? "file://" + escaped : "file:" + escaped;
  // SQLite keeps both settings per connection, so they travel in the DSN as well as in the setup
  // of the first lease.
  return out + "?_pragma=busy_timeout%28150%29&_pragma=foreign_keys%281%29";
}

// With a shared cache, equal names in one process mean the same database; the time in the name
// keeps separate opens apart. A slash in the name is escaped here, unlike in a disk path.
std::string memoryDSN(std::string_view name, Time now) {
  return text::Sprintf("file:quillmot-%s-%d?mode=memory&cache=shared", escape(name, "-_.~$&+:=@"), unixNanos(now));
}

bool isCorruptionError(const Error& err) {
  if (!err) return false;
  // Tested first because a newer schema is a healthy file, which must not be moved aside.
  if (As<FutureSchemaError>(err)) return false;
  const int code = SqlitePrimaryCode(err);
  if (code == 11 || code == 26) return true;
  return Is(err, ErrIntegrity);
}

// Judges by spelling alone, without touching the disk. The path is normalized before the prefix
// test, so "/tmp/../net/x" counts as remote, while "/net" without anything after it does not.
bool PathLooksRemote(std::string_view path_in) {
  std::string path(path_in);
  if (path.starts_with("\\\\")) return true;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string clean = fs::path(path).lexically_normal().generic_string();
  // "//server/share" cleans to itself on POSIX; on Windows it is the UNC form.
  if (path.starts_with("//") && !path.starts_with("///")) return true;
  return clean.size() >= 5 && (clean.starts_with("/net/") || clean.starts_with("/nfs/") || clean.starts_with("/afs/"));
}

std::string Quarantine(std::string_view path_in, Time t) {
  // Trimming serves only to detect a blank path; the renames use the path exactly as given.
  const std::string path(ascii::TrimSpace(path_in));
  if (path.empty()) return "";
  const std::string target = text::Sprintf("%s.corrupt-%d", std::string(path_in), unixMillis(t));
  const std::string from(path_in);
  // If the main file cannot be moved, the side files stay with it. Once it has moved, failures to
  // move them are ignored.
  if (!osfile::Rename(from, target)) return "";
  (void)osfile::Rename(from + "-wal", target + "-wal");
  (void)osfile::Rename(from + "-shm", target + "-shm");
  return target;
}

// The list must be in ascending order without gaps above the recorded version. At version 2, a
// list of 1 to 4 skips two steps and runs 3 and 4; at version 1, a list of 1 and 3 fails at 3.
// Steps committed before a failure stay in place, so a later call continues from there.
Error ApplyMigrations(const Context& ctx, DB& db, const std::vector<Migration>& migrations, Clock* clock_in) {
  Clock& clock = clock_in ? *clock_in : DefaultClock();
  if (auto r = db.Exec(ctx,
                       "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,"
                       "applied_at INTEGER NOT NULL)");
      !r) {
    return r.error();
  }
  int64_t current = 0;
  // MAX over an empty table is NULL, which COALESCE turns into 0, the version of a new database.
  if (Error err = db.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {}, [&](const Row& row) {
        current = row.Int(0);
        return Error();
      })) {
    return err;
  }
  int supported = 0;
  for (const auto& m : migrations) supported = std::max(supported, m.Version);
  // Checked before any step runs. With an empty list supported is 0, so any recorded version above
  // 0 is refused.
  if (current > supported) return futureSchema(static_cast<int>(current), supported);
  for (const auto& m : migrations) {
    if (m.Version <= current) continue;
    // A step without a function is reported as a gap too.
    if (m.Version != current + 1 || !m.Apply) {
      return Error::New(text::Sprintf("projection migration gap after version %d", current));
    }
    auto tx = db.Begin(ctx);
    if (!tx) return tx.error();
    if (Error err = m.Apply(ctx, *tx)) {
      (void)tx->Rollback();
      return text::GoErrorf("apply projection migration %d: %w", m.Version, err);
    }
    // Recorded in the same transaction as the step, so a crash cannot leave the schema changed and
    // the version old, or the reverse.
    if (auto r = tx->Exec("INSERT INTO schema_migrations(version, applied_at) VALUES(?, ?)",
                          {static_cast<int64_t>(m.Version), unixMillis(clock.Now())});
        !r) {
      (void)tx->Rollback();
      return r.error();
    }
    if (Error err = tx->Commit()) return err;
    current = m.Version;
  }
  return {};
}

// Takes the options by value because a blank path switches InMemory on in the local copy.
Result<Handle> Open(const Context& ctx, OpenOptions opts) {
  Clock& clock = opts.Now ? *opts.Now : DefaultClock();
  std::string path = opts.Path;
  if (ascii::TrimSpace(path).empty()) {
    path.clear();
    opts.InMemory = true;
  }
  Status st;
  // Stays "ready" when memory is chosen before any disk attempt, even if LastError says why. Only
  // a failed disk attempt that ends in memory makes it "degraded".
  st.State = std::string(kStateReady);
  st.Mode = std::string(kModeDisk);
  st.Path = path;

  bool memory = false;
  if (opts.InMemory || PathLooksRemote(path)) {
    memory = true;
  } else {
    const fs::path parent = fs::path(path).parent_path();
    auto made = parent.empty() ? Result<>() : osfile::MkdirAll(parent, 0700);
    if (!made) {
      if (opts.RequireDisk) return std::unexpected(text::GoErrorf("create projection directory: %w", made.error()));
      memory = true;
      st.LastError = made.error().Message();
    } else {
      // A bare file name has no parent, so no folder is created and the current directory is the
      // one examined.
      const std::string folder = parent.empty() ? std::string(".") : parent.string();
      chmodQuiet(folder, 0700);
      // Examines the folder itself once it exists, for remote mounts whose path does not show it.
      if (platform::FilesystemRemote(folder)) {
        if (opts.RequireDisk) return std::unexpected(Error::New("projection cache is on a remote filesystem"));
        memory = true;
        st.LastError = "projection cache is on a remote filesystem; using memory";
      }
    }
  }
  // Reached with memory set only for an explicit InMemory, a blank path or a remote-looking one;
  // the cases above have already returned.
  if (memory && opts.RequireDisk) return std::unexpected(Error::New("projection requires disk storage"));

  const std::string name = opts.Name.empty() ? std::string("projection") : opts.Name;
  std::string quarantined;
  auto db = openAttempt(ctx, memory, path, name, opts, clock, &quarantined);
  if (!db && !memory) {
    const Error first = db.error();
    // The newer file is left where it is, for the program that wrote it, and this run works in
    // memory.
    if (As<FutureSchemaError>(first)) {
      if (opts.RequireDisk) return std::unexpected(first);
      st.State = std::string(kStateDegraded);
      st.LastError = first.Message();
    } else if (isCorruptionError(first)) {
      // Empty if the file could not be moved, in which case the retry meets the same file again.
      // After a successful move the retry starts with a new file and the state stays "ready".
      st.QuarantinedPath = quarantined;
      db = openAttempt(ctx, false, path, name, opts, clock, nullptr);
      if (!db) {
        if (opts.RequireDisk) return std::unexpected(db.error());
        st.State = std::string(kStateDegraded);
        st.LastError = db.error().Message();
      }
    } else {
      if (opts.RequireDisk) return std::unexpected(first);
      st.State = std::string(kStateDegraded);
      st.LastError = first.Message();
    }
    // The last resort after any disk failure; if it fails too, its own error is returned, not the
    // one from the disk.
    if (!db) {
      memory = true;
      db = openAttempt(ctx, true, path, name, opts, clock, nullptr);
    }
  }
  if (!db) return std::unexpected(db.error());
  // Set only now, when the fallbacks are settled. The path is cleared for memory, so a path in the
  // status means that this file is in use.
  st.Mode = std::string(memory ? kModeMemory : kModeDisk);
  if (memory) st.Path.clear();
  return Handle{*db, st};
}

}  // namespace qm::projectiondb
