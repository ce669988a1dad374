// The opener of the disposable SQLite projections (the history search and the
// usage catalogs): everything in them can be rebuilt from the files that hold
// the truth, so a file that cannot be used never stops the program. It opens
// the file in WAL mode, checks its integrity, moves a corrupt file aside, brings
// the schema up to the caller's migrations, and otherwise falls back to a
// private in-memory database, saying why in the status.
//
//   auto h = projectiondb::Open(ctx, {.Path = path, .Name = "usage-catalog", .Migrations = steps});
//   if (!h) return h.error();  // even memory failed
//   use(h->DB, h->Status);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "projectiondb/sqlite.h"

namespace qm::projectiondb {

inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kModeDisk = "disk";
inline constexpr std::string_view kModeMemory = "memory";

struct Migration {
  int Version = 0;
  std::function<Error(const Context&, Tx&)> Apply;
};

struct OpenOptions {
  std::string Path;
  std::string Name;
  std::vector<Migration> Migrations;
  bool InMemory = false;
  bool RequireDisk = false;
  int MaxOpenConns = 0;
  Clock* Now = nullptr;
  bool SecureDelete = false;
  bool IncrementalVacuum = false;
};

struct Status {
  std::string State;  // "ready" or "degraded"
  std::string Mode;   // "disk" or "memory"
  std::string Path;
  uint64_t Revision = 0;
  int64_t Indexed = 0;
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Failed = 0;
  std::string LastError;
  std::string QuarantinedPath;
};

// The status as JSON, keys in field order, path, lastError and
// quarantinedPath left out when empty.
std::string StatusJSON(const Status& s);

struct Handle {
  DBPtr DB;
  projectiondb::Status Status;
};

// A database whose recorded schema is newer than the caller's migrations.
struct FutureSchemaError {
  int Found = 0;
  int Supported = 0;
};

// "projection integrity check failed", wrapped with the check's first row.
extern const Error ErrIntegrity;

// Without RequireDisk it fails only when even memory cannot be opened or migrated.
Result<Handle> Open(const Context& ctx, OpenOptions opts);

// Brings db up to the last of migrations, one transaction per step, each
// recorded in schema_migrations with its commit time (clock null: the
// default clock).
Error ApplyMigrations(const Context& ctx, DB& db, const std::vector<Migration>& migrations, Clock* clock);

// Moves path, then its -wal and -shm, to "<path>.corrupt-<unix ms>"; the
// target, or "" when the file could not be moved.
std::string Quarantine(std::string_view path, Time t);

// A network location by its form: a UNC path, or /net/, /nfs/, /afs/.
bool PathLooksRemote(std::string_view path);

// Internal, exposed for tests.
std::string diskFileDSN(std::string_view path);
std::string memoryDSN(std::string_view name, Time now);
bool isCorruptionError(const Error& err);

}  // namespace qm::projectiondb
