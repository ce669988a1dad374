/*
 * Runs SQL on SQLite connections lent from a bounded pool. A call on DB acquires a Lease, which
 * owns one Conn while it lives and hands it back through DB::release; Begin moves the lease into a
 * Tx, so the connection stays with the transaction until that object is gone. The Querier methods
 * all end in Conn::run, which finds or compiles the statement, binds, steps and resets. One mutex
 * guards the pool's state, while a Conn has no lock because only the holder of its lease uses it.
 * Each lease also shares ownership of the pool, so the pool outlives its leases.
 */
#include "projectiondb/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"

namespace qm::projectiondb {

const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");

namespace {

// Also returned by a lease or transaction that holds no connection, such as one that was moved
// from.
const Error errClosed = Error::Sentinel("sql: database is closed");

// Builds the error from the connection's extended code and message, but only if they match rc in
// the low 8 bits; otherwise the connection is describing some other failure and the generic text
// for rc is used. With rc 11 and a stored 779, the error carries 779. The code is also appended to
// the text, as in "no such table: a (1)".
Error sqliteFailure(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const int shown = (code & 0xff) == (rc & 0xff) ? code : rc;
  std::string msg = db && (code & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::Typed(SqliteError{shown}, msg + " (" + std::to_string(shown) + ")");
}

// Null counts as blank. A trailing SQL comment does not, so text that ends in one is treated as a
// statement list.
bool onlySpace(const char* p) {
  if (!p) return true;
  for (; *p; ++p)
    if (!ascii::IsSpace(*p)) return false;
  return true;
}

}  // namespace

int SqlitePrimaryCode(const Error& err) {
  const auto* e = As<SqliteError>(err);
  return e ? e->Primary() : 0;
}

// ---- Conn ----

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    // Statements go first: sqlite3_close_v2 keeps a connection alive for as long as it has
    // unfinalized statements.
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() const { return db_; }

  // A cached statement for a single statement; nullptr with *multi set when
  // sql holds more than one.
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool* multi) {
    *multi = false;
    // The exact text is the key, so a difference in spacing makes another entry. The cache owns
    // the statement it returns; callers reset it but must not finalize it.
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, key.c_str(), static_cast<int>(key.size()), &st, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqliteFailure(db_, rc));
    // SQLite compiles only the first statement and points tail at the rest. Anything left there
    // makes this a list, which execScript compiles afresh, so this statement is dropped uncached.
    if (!onlySpace(tail)) {
      sqlite3_finalize(st);
      *multi = true;
      return nullptr;
    }
    // The cache is emptied as a whole rather than entry by entry: the 65th distinct text finds 64
    // entries, finalizes them all and starts over.
    if (cache_.size() >= 64) {
      for (auto& [s, old] : cache_) sqlite3_finalize(old);
      cache_.clear();
    }
    cache_.emplace(std::move(key), st);
    return st;
  }

  // Parameters count from 1. Too many values end in SQLite's range error, while parameters left
  // without a value read as NULL.
  Error bind(sqlite3_stmt* st, std::span<const Value> args) {
    int i = 1;
    for (const Value& v : args) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(st, i);
      } else if (const auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(st, i, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st, i, *d);
      } else {
        const auto& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text does not depend on
        // the caller's string.
        rc = sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return sqliteFailure(db_, rc);
      ++i;
    }
    return {};
  }

  // Runs a script of statements without values, one after another.
  Error execScript(std::string_view sql) {
    std::string text(sql);
    const char* p = text.c_str();
    // Each statement is compiled only after the previous one has run, so a script may create a
    // table and then use it. If one fails, the earlier ones keep their effect unless a surrounding
    // transaction is rolled back.
    while (!onlySpace(p)) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, -1, &st, &tail);
      if (rc != SQLITE_OK) return sqliteFailure(db_, rc);
      // A comment or a lone semicolon compiles to no statement at all.
      if (st) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
          // The error is built before the statement is finalized, while the connection still
          // describes this failure.
          Error err = sqliteFailure(db_, rc);
          sqlite3_finalize(st);
          return err;
        }
        sqlite3_finalize(st);
      }
      p = tail;
    }
    return {};
  }

  // A null fn discards the rows but still steps to the end. found is set before the callback runs,
  // so it tells "no row" apart from a row whose callback failed.
  Error run(std::string_view sql, std::span<const Value> args, const RowFn* fn, bool first_only, bool* found) {
    bool multi = false;
    auto st = prepare(sql, &multi);
    if (!st) return st.error();
    if (multi) {
      if (args.size() != 0 || fn) return Error::New("sql: a statement list takes no values or rows");
      return execScript(sql);
    }
    sqlite3_stmt* s = *st;
    // Declared before the bind, so it runs on every way out, including a failed bind, a callback
    // error and a stop after the first row. A cached statement left mid-way would hold its read
    // lock and carry its old values into the next use.
    struct resetter {
      sqlite3_stmt* s;
      ~resetter() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};
    if (Error err = bind(s, args)) return err;
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return sqliteFailure(db_, rc);
      if (found) *found = true;
      if (fn) {
        if (Error err = (*fn)(Row(s))) return err;
      }
      if (first_only) return {};
    }
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// ---- Row ----

int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Double(int col) const { return sqlite3_column_double(st_, col); }
std::string Row::Text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change the
  // byte count. NULL becomes an empty string; IsNull tells the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}
std::string_view Row::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
}
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// ---- Querier ----

Result<int64_t> Querier::Exec(std::string_view sql, Args args) {
  if (!conn_) return std::unexpected(errClosed);
  if (Error err = conn_->run(sql, args, nullptr, false, nullptr)) return std::unexpected(err);
  // SQLite counts the latest INSERT, UPDATE or DELETE, and other statements leave that count
  // alone. After a CREATE or BEGIN the number is therefore left over from earlier work on the
  // connection.
  return static_cast<int64_t>(sqlite3_changes64(conn_->raw()));
}

Error Querier::Query(std::string_view sql, Args args, const RowFn& fn) {
  if (!conn_) return errClosed;
  return conn_->run(sql, args, &fn, false, nullptr);
}

Error Querier::QueryValues(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  if (!conn_) return errClosed;
  return conn_->run(sql, args, &fn, false, nullptr);
}

Error Querier::QueryRow(std::string_view sql, Args args, const RowFn& fn) {
  if (!conn_) return errClosed;
  bool found = false;
  if (Error err = conn_->run(sql, args, &fn, true, &found)) return err;
  return found ? Error() : ErrNoRows;
}

// ---- Lease ----

Lease::Lease(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn) : db_(std::move(db)), owned_(std::move(conn)) {
  // conn_ is only a view of what owned_ holds, so the two must be set and cleared together.
  conn_ = owned_.get();
}

Lease::~Lease() { giveBack(); }

Lease::Lease(Lease&& other) noexcept : db_(std::move(other.db_)), owned_(std::move(other.owned_)) {
  conn_ = std::exchange(other.conn_, nullptr);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the new one is taken over.
    giveBack();
    db_ = std::move(other.db_);
    owned_ = std::move(other.owned_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

void Lease::giveBack() {
  conn_ = nullptr;
  // The release must come before the reset, since this may be the last reference to the pool. An
  // empty or moved-from lease does nothing here, so calling it twice is harmless.
  if (db_ && owned_) db_->release(std::move(owned_));
  db_.reset();
}

// ---- Tx ----

Tx::Tx(Lease lease) : lease_(std::move(lease)) { conn_ = static_cast<Querier&>(lease_).conn_; }

// The source loses its open flag, so its destructor does not roll back the transaction that now
// lives here.
Tx::Tx(Tx&& other) noexcept : Querier(other), lease_(std::move(other.lease_)), open_(std::exchange(other.open_, false)) {
  other.conn_ = nullptr;
}

Tx::~Tx() {
  // This runs before lease_ is destroyed, so the rollback reaches the connection before it returns
  // to the pool.
  if (open_) (void)Rollback();
}

// A failed commit also ends the transaction: a rollback is tried so that the connection does not
// go back with it open, and the commit's own error is returned. It cannot be retried on this
// object.
Error Tx::Commit() {
  if (!open_) return Error::New("sql: transaction has already been committed or rolled back");
  auto r = Exec("COMMIT");
  if (!r) {
    (void)Exec("ROLLBACK");
    open_ = false;
    return r.error();
  }
  open_ = false;
  return {};
}

Error Tx::Rollback() {
  if (!open_) return Error::New("sql: transaction has already been committed or rolled back");
  // Cleared first, so the destructor does not try again if the ROLLBACK fails.
  open_ = false;
  auto r = Exec("ROLLBACK");
  return r ? Error() : r.error();
}

// ---- DB ----

DB::DB(std::string target, bool uri, int max_open, int max_idle)
    : target_(std::move(target)), uri_(uri), max_open_(max_open < 1 ? 1 : max_open), max_idle_(max_idle < 0 ? 0 : max_idle) {}

std::shared_ptr<DB> DB::Create(std::string target, bool uri, int max_open, int max_idle) {
  // Acquire calls shared_from_this, which needs the pool to be owned by a shared_ptr from the
  // start.
  return std::make_shared<DB>(std::move(target), uri, max_open, max_idle);
}

DB::~DB() { (void)Close(); }

Result<std::unique_ptr<Conn>> DB::openConn() {
  sqlite3* raw = nullptr;
  // A connection is used by one task at a time (the pool lends it out), so
  // it needs no lock of its own around every call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // Without this flag SQLite would take "file:..." as a plain file name.
  if (uri_) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(target_.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It carries the message, so it is read first and
    // closed after.
    Error err = sqliteFailure(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  auto conn = std::make_unique<Conn>(raw);
  // What a driver's DSN parameters would do: every connection, not just the first.
  if (Error err = conn->execScript("PRAGMA busy_timeout=150;PRAGMA foreign_keys=ON;")) return std::unexpected(err);
  return conn;
}

// Prefers an idle connection, then opens a new one below the limit, then waits. The context is
// looked at only when it would have to wait, so a cancelled one can still be given a free
// connection.
Result<Lease> DB::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(errClosed);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    if (open_ < max_open_) {
      // The slot is counted before the lock is dropped, so other callers cannot pass the limit
      // while this connection is being opened. open_ covers idle, lent and opening connections
      // alike.
      ++open_;
      lock.unlock();
      auto conn = openConn();
      if (!conn) {
        lock.lock();
        // The reserved slot is given back and a waiter is woken, as it may now open a connection
        // of its own.
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      return Lease(shared_from_this(), std::move(*conn));
    }
    if (ctx.Done()) return std::unexpected(ctx.Err());
    // Cancelling the context does not signal cv_, so the wait is cut into 20 ms slices to notice
    // it.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void DB::release(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  // With max_idle 2 and two idle already, a third connection is closed and its slot freed. It is
  // closed outside the lock, as closing can do file work that would hold up the other callers.
  if (closed_ || static_cast<int>(idle_.size()) >= max_idle_) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

Error DB::Ping(const Context& ctx) {
  auto lease = Acquire(ctx);
  return lease ? Error() : lease.error();
}

Result<int64_t> DB::Exec(const Context& ctx, std::string_view sql, Args args) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return lease->Exec(sql, args);
}

// The lease is held while fn runs, so a callback that calls this pool again needs a second
// connection. In a pool of one it waits until its context is done.
Error DB::Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->Query(sql, args, fn);
}

Error DB::QueryValues(const Context& ctx, std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->QueryValues(sql, args, fn);
}

Error DB::QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn) {
  auto lease = Acquire(ctx);
  if (!lease) return lease.error();
  return lease->QueryRow(sql, args, fn);
}

Result<Tx> DB::Begin(const Context& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  // If BEGIN fails, for instance as busy, the lease ends here and returns its connection; no Tx is
  // made.
  if (auto r = lease->Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Tx(std::move(*lease));
}

Error DB::Close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The idle connections are taken out under the lock and closed after it. Those still lent stay
    // counted in open_ until release sees closed_ and closes them.
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
  }
  // Every waiter is woken, since each must see closed_ and give up.
  cv_.notify_all();
  closing.clear();
  return {};
}

}  // namespace qm::projectiondb
