// The one SQLite binding of the projections: a small pool of connections over
// one database, statements with bound values, and write transactions that
// begin IMMEDIATE so two writers never deadlock on a lock upgrade. Every new
// connection gets busy_timeout 150 and foreign keys, and keeps SQLite's
// extended result codes in its errors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::projectiondb {

// The payload of every SQLite failure: the extended result code.
struct SqliteError {
  int Code = 0;
  // The primary result code: the low 8 bits.
  int Primary() const { return Code & 0xff; }
};

// The primary code of a SQLite failure inside err, or 0 when it holds none.
int SqlitePrimaryCode(const Error& err);

// "sql: no rows in result set": a single-row query found none.
extern const Error ErrNoRows;

// A bound value: NULL, an integer, a real or a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Args = std::initializer_list<Value>;

// One result row while a query steps; valid only inside the callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // The same without a copy; valid until the next row.
  std::string_view TextView(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* st_;
};

using RowFn = std::function<Error(const Row&)>;

class Conn;

// Statements on one connection.
class Querier {
 public:
  // The number of rows changed.
  Result<int64_t> Exec(std::string_view sql, Args args = {});
  // fn for each row until it returns an error, which is returned.
  Error Query(std::string_view sql, Args args, const RowFn& fn);
  // fn for the first row; ErrNoRows when there is none.
  Error QueryRow(std::string_view sql, Args args, const RowFn& fn);
  // Query with values gathered at run time.
  Error QueryValues(std::string_view sql, std::span<const Value> args, const RowFn& fn);

 protected:
  friend class Tx;
  Conn* conn_ = nullptr;
};

class DB;

// A connection lent by the pool; it goes back when the lease ends.
class Lease : public Querier {
 public:
  Lease() = default;
  Lease(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn);
  ~Lease();
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  void giveBack();
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> owned_;
};

// A transaction on a leased connection; rolled back unless committed.
class Tx : public Querier {
 public:
  explicit Tx(Lease lease);
  ~Tx();
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Error Commit();
  Error Rollback();

 private:
  Lease lease_;
  bool open_ = true;
};

// The connection pool over one database, shared by the tasks of a catalog.
class DB : public std::enable_shared_from_this<DB> {
 public:
  // target is a file name or, with uri, an SQLite URI ("file:...").
  // Connections are opened on demand, at most max_open at once; at most
  // max_idle stay open between uses.
  static std::shared_ptr<DB> Create(std::string target, bool uri, int max_open, int max_idle);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens a connection (or takes an idle one), waiting while all are busy.
  Result<Lease> Acquire(const Context& ctx);
  // Opens the first connection.
  Error Ping(const Context& ctx);
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, Args args = {});
  Error Query(const Context& ctx, std::string_view sql, Args args, const RowFn& fn);
  Error QueryRow(const Context& ctx, std::string_view sql, Args args, const RowFn& fn);
  Error QueryValues(const Context& ctx, std::string_view sql, std::span<const Value> args, const RowFn& fn);
  // BEGIN IMMEDIATE: the write lock is taken at the start.
  Result<Tx> Begin(const Context& ctx);
  // Closes every idle connection; leases still out close when they end.
  Error Close();

  int MaxOpen() const { return max_open_; }

  // Not public: use Create.
  DB(std::string target, bool uri, int max_open, int max_idle);

 private:
  friend class Lease;
  void release(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> openConn();

  std::string target_;
  bool uri_;
  int max_open_;
  int max_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

using DBPtr = std::shared_ptr<DB>;

}  // namespace qm::projectiondb
