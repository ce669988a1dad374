/*
 * Keeps per-day usage sums in SQLite in step with JSON-lines day files and answers range queries
 * from them. Receipts of appended lines go into a bounded queue; one worker thread turns each into
 * a record, adds it to the sums and commits both with a new revision. Whatever cannot be applied
 * that way leaves a mark on its file, and the worker then reads the whole file again. mu_ guards
 * the queue and the marks, statusMu_ the published status, and neither is held during database
 * work. Call Ready before trusting Query for a range, and Flush before Close if queued receipts
 * must still be applied.
 */
#include "usagecatalog/catalog.h"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/storage.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/pathstat.h"
#include "text/printf.h"
#include "text/rfc3339.h"

namespace qm::usagecatalog {

namespace fs = std::filesystem;
using projectiondb::Row;
using projectiondb::Tx;

namespace {

// Part of the database file name, v3.sqlite for 3. Raising it makes the default path name a new
// file, and retireOlderProjections deletes the previous one; the sums then have to be rebuilt from
// the day files.
constexpr int kGeneration = 3;
// A longer line is no record of ours: counted as corrupt, never parsed.
constexpr size_t kMaxLine = 1 << 20;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
}

// A file that cannot be examined yields 0. Stored as its time, that differs from the real one
// Ready sees later, so the file counts as not covered instead of unchanged.
int64_t modTimeNs(const std::string& path) {
  auto st = platform::StatPath(path);
  return st ? st->modTimeNs : 0;
}

// usage_state is held to a single row by its CHECK. usage_records is keyed by file and byte
// offset, which is what stops a line from being counted twice. The two sum tables share the key
// (day, source, model_ref); usage_cost adds the currency, so amounts in different currencies are
// never added together.
constexpr const char* kSchema =
    "CREATE TABLE usage_state(id INTEGER PRIMARY KEY CHECK(id=1),revision INTEGER NOT NULL DEFAULT 0);\n"
    "INSERT INTO usage_state(id,revision) VALUES(1,0);\n"
    "CREATE TABLE usage_files(path TEXT PRIMARY KEY,day TEXT NOT NULL,size INTEGER NOT NULL DEFAULT 0,"
    "mtime_ns INTEGER NOT NULL DEFAULT 0,indexed_offset INTEGER NOT NULL DEFAULT 0,"
    "state TEXT NOT NULL DEFAULT 'pending',error TEXT NOT NULL DEFAULT '',"
    "corrupt_lines INTEGER NOT NULL DEFAULT 0,completed_at INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE usage_records(file_path TEXT NOT NULL,byte_offset INTEGER NOT NULL,byte_length INTEGER NOT NULL,"
    "line_hash TEXT NOT NULL,day TEXT NOT NULL,source TEXT NOT NULL,model_ref TEXT NOT NULL,provider TEXT NOT NULL,"
    "prompt INTEGER NOT NULL,completion INTEGER NOT NULL,reasoning INTEGER NOT NULL,cache_hit INTEGER NOT NULL,"
    "cache_miss INTEGER NOT NULL,total INTEGER NOT NULL,requests INTEGER NOT NULL,turns INTEGER NOT NULL,"
    "PRIMARY KEY(file_path,byte_offset));\n"
    "CREATE TABLE usage_rollups(day TEXT NOT NULL,source TEXT NOT NULL,model_ref TEXT NOT NULL,provider TEXT NOT NULL,"
    "prompt INTEGER NOT NULL,completion INTEGER NOT NULL,reasoning INTEGER NOT NULL,cache_hit INTEGER NOT NULL,"
    "cache_miss INTEGER NOT NULL,total INTEGER NOT NULL,requests INTEGER NOT NULL,turns INTEGER NOT NULL,"
    "PRIMARY KEY(day,source,model_ref));\n"
    "CREATE TABLE usage_cost(day TEXT NOT NULL,source TEXT NOT NULL,model_ref TEXT NOT NULL,currency TEXT NOT NULL,"
    "cost INTEGER NOT NULL,estimated INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(day,source,model_ref,currency));\n"
    "CREATE INDEX idx_usage_rollups_range ON usage_rollups(day,source,model_ref);\n";

// Both statements run inside the caller's transaction, so the number read back is the one this
// transaction wrote, and it disappears with the rest if the commit fails.
Error bump(Tx& tx, uint64_t& revision) {
  if (auto r = tx.Exec("UPDATE usage_state SET revision=revision+1 WHERE id=1"); !r) return r.error();
  return tx.QueryRow("SELECT revision FROM usage_state WHERE id=1", {}, [&](const Row& row) {
    revision = static_cast<uint64_t>(row.Int(0));
    return Error();
  });
}

// Adds one line to the records and to the sums, inside the caller's transaction so that they
// cannot drift apart. The entry is taken by value because an entry with tokens but no request
// count is taken as one request: Total 120 and Requests 0 are stored as Requests 1.
Error insertRecord(Tx& tx, const AppendReceipt& rc, Entry e) {
  if (e.Total > 0 && e.Requests < 1) e.Requests = 1;
  auto inserted = tx.Exec(
      "INSERT OR IGNORE INTO usage_records(file_path,byte_offset,byte_length,line_hash,day,source,\n"
      "model_ref,provider,prompt,completion,reasoning,cache_hit,cache_miss,total,requests,turns) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {rc.Path, rc.Offset, rc.Length, rc.LineHash, e.Day, e.Source, e.ModelRef, e.Provider, e.Prompt, e.Completion,
       e.Reasoning, e.CacheHit, e.CacheMiss, e.Total, e.Requests, e.Turns});
  if (!inserted) return inserted.error();
  if (*inserted == 0) return {};  // the place was taken: the line counts once
  // The first line of a day, source and model creates the row and later ones add to it: prompt 100
  // followed by prompt 40 leaves 140. The provider is not in the update list, so the first one
  // written stays.
  auto rolled = tx.Exec(
      "INSERT INTO usage_rollups(day,source,model_ref,provider,prompt,completion,reasoning,cache_hit,\n"
      "cache_miss,total,requests,turns) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(day,source,model_ref) DO UPDATE "
      "SET\n"
      "prompt=prompt+excluded.prompt,completion=completion+excluded.completion,reasoning=reasoning+excluded.reasoning,"
      "\n"
      "cache_hit=cache_hit+excluded.cache_hit,cache_miss=cache_miss+excluded.cache_miss,total=total+excluded.total,\n"
      "requests=requests+excluded.requests,turns=turns+excluded.turns",
      {e.Day, e.Source, e.ModelRef, e.Provider, e.Prompt, e.Completion, e.Reasoning, e.CacheHit, e.CacheMiss, e.Total,
       e.Requests, e.Turns});
  if (!rolled) return rolled.error();
  // A zero cost or one without a currency writes no row, so such a rollup simply lists no cost.
  // MAX makes the estimate flag stick: 5 exact plus 3 estimated gives 8, marked as estimated, and
  // later exact lines do not clear it.
  if (!e.CostCurrency.empty() && e.Cost.Nanos() != 0) {
    auto cost = tx.Exec(
        "INSERT INTO usage_cost(day,source,model_ref,currency,cost,estimated)\n"
        "VALUES(?,?,?,?,?,?) ON CONFLICT(day,source,model_ref,currency) DO UPDATE SET cost=cost+excluded.cost,\n"
        "estimated=MAX(estimated,excluded.estimated)",
        {e.Day, e.Source, e.ModelRef, e.CostCurrency, e.Cost.Nanos(), static_cast<int64_t>(e.CostEstimated ? 1 : 0)});
    if (!cost) return cost.error();
  }
  return {};
}

// Waits for a promise or the end of ctx.
Error waitSignal(std::future<void>& f, const Context& ctx) {
  // A future cannot be woken by a Context, so the wait runs in 5 ms slices and looks at ctx after
  // each one.
  while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (ctx.Done()) return ctx.Err();
  }
  return {};
}

}  // namespace

// The path and the last error are left out when empty; the other keys are written even when zero.
// If the writer fails, the result is an empty string rather than partial JSON.
std::string StatusJSON(const Status& s) {
  json::Writer w;
  w.BeginObject();
  w.KeyString("state", s.State);
  w.KeyString("mode", s.Mode);
  w.KeyStringOmitEmpty("path", s.Path);
  w.KeyUint("revision", s.Revision);
  w.KeyInt("indexedFiles", s.IndexedFiles);
  w.KeyInt("lagBytes", s.LagBytes);
  w.KeyInt("corruptLines", s.CorruptLines);
  w.KeyInt("fallbacks", s.Fallbacks);
  w.KeyStringOmitEmpty("lastError", s.LastError);
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string();
}

std::string DefaultPath() {
  const std::string root(ascii::TrimSpace(config::storageRootDir("cache")));
  // Without a cache root the path is empty, which Open takes as the wish for a database in memory.
  if (root.empty()) return "";
  return (fs::path(root) / "usage-catalog" / text::Sprintf("v%d.sqlite", kGeneration)).string();
}

// "acme/large/v2" gives "acme", since only the first slash counts; "large" and "/large" both give
// "default".
std::string providerOf(std::string_view model) {
  const size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0) return "default";
  return std::string(model.substr(0, slash));
}

std::string fmtHash(std::string_view line) { return hash::Sha256Hex(line); }

// The day comes from the caller, not from the line's own "ts", which is checked for form and then
// dropped. An error here makes ReconcileFile count the line as corrupt and go on with the next.
Result<Entry> entryFromRaw(std::string_view day, std::string_view line) {
  auto doc = json::Decode(line);
  if (!doc) return std::unexpected(doc.error());
  auto rec = json::Record::Root(*doc, "rawRecord", "usagecatalog.rawRecord");
  if (!rec) return std::unexpected(rec.error());
  Entry e;
  e.Day = std::string(day);
  std::string ts, amount, currency;
  bool turn = false;
  // The braced list is evaluated in full and in order before the loop starts, so all fields are
  // read and the first failure in list order is the one reported.
  for (auto r : {rec->String("ts", ts), rec->String("model", e.ModelRef), rec->String("source", e.Source),
                 rec->Int("prompt", e.Prompt, "int64"), rec->Int("completion", e.Completion, "int64"),
                 rec->Int("reasoning", e.Reasoning, "int64"), rec->Int("cache_hit", e.CacheHit, "int64"),
                 rec->Int("cache_miss", e.CacheMiss, "int64"), rec->Int("total", e.Total, "int64"),
                 rec->Int("requests", e.Requests, "int64"), rec->Bool("turn", turn),
                 rec->String("cost_amount", amount), rec->String("cost_currency", currency),
                 rec->Bool("cost_estimated", e.CostEstimated)}) {
    if (!r) return std::unexpected(r.error());
  }
  // "ts" is a time: text that is none fails the line, as the record's own decoder does.
  if (auto t = text::ParseRFC3339(ts); !t) return std::unexpected(t.error());
  e.Provider = providerOf(e.ModelRef);
  e.Turns = turn ? 1 : 0;
  // An amount that does not parse becomes zero instead of failing the line: its tokens still
  // count, and insertRecord writes no cost row for it.
  auto cost = billing::NewAmountFromString(ascii::TrimSpace(amount));
  e.Cost = cost ? *cost : billing::Amount();
  e.CostCurrency = billing::NormalizeCurrency(currency);
  return e;
}

std::vector<projectiondb::Migration> migrations() {
  return {{1, [](const Context&, Tx& tx) -> Error {
             auto r = tx.Exec(kSchema);
             return r ? Error() : r.error();
           }}};
}

void retireOlderProjections(const std::string& path) {
  const fs::path p(path);
  const std::string own = p.filename().string();
  std::error_code ec;
  fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code kind;
    if (entry.is_directory(kind)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("v") || name.find(".sqlite") == std::string::npos) continue;
    // With v3.sqlite as own name, v2.sqlite and v2.sqlite-wal go, while v3.sqlite-wal and
    // v3.sqlite-shm stay: SQLite keeps live data of the open database in them. A file that cannot
    // be removed is skipped without an error.
    if (name == own || name.starts_with(own + "-")) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

// ---- Catalog ----

Catalog::Catalog(projectiondb::Handle handle) : db_(std::move(handle.DB)), ctx_(WithCancel(Background())) {
  // These four fields describe how the database was opened and are set only here; refresh later
  // changes just the counters and the revision.
  status_.State = handle.Status.State;
  status_.Mode = handle.Status.Mode;
  status_.Path = handle.Status.Path;
  status_.LastError = handle.Status.LastError;
}

Catalog::~Catalog() {
  // Cancelling comes first because it is what ends the worker's loop; the joins below would
  // otherwise wait for ever.
  ctx_.second();
  {
    // Taking the lock before notifying closes the gap between the worker's test of its wait
    // condition and its falling asleep, in which a bare notification would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // A close under way joins the worker itself.
  if (closer_.joinable()) {
    closer_.join();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

Result<std::shared_ptr<Catalog>> Catalog::Open(const Context& ctx, std::string_view path_in) {
  std::string path = path_in.empty() ? DefaultPath() : std::string(path_in);
  // The path is tested after the default has been filled in, so an empty argument still means a
  // file on disk as long as there is a cache root.
  const bool memory = ascii::TrimSpace(path).empty();
  if (!memory) retireOlderProjections(path);
  projectiondb::OpenOptions opts;
  opts.Path = path;
  opts.Name = "usage-catalog";
  opts.Migrations = migrations();
  opts.InMemory = memory;
  opts.MaxOpenConns = 4;
  auto handle = projectiondb::Open(ctx, std::move(opts));
  if (!handle) return std::unexpected(handle.error());
  auto cat = std::make_shared<Catalog>(std::move(*handle));
  int64_t rev = 0;
  (void)cat->db_->QueryRow(ctx, "SELECT revision FROM usage_state WHERE id=1", {}, [&](const Row& row) {
    rev = row.Int(0);
    return Error();
  });
  cat->revision_ = static_cast<uint64_t>(rev);
  cat->refresh(ctx);
  // The thread gets a plain pointer: a shared_ptr would keep the catalog alive from its own
  // worker, and the destructor that stops that worker would never run. It starts last, once the
  // revision and the first status are in place.
  Catalog* self = cat.get();
  cat->worker_ = std::jthread([self](std::stop_token stop) { self->worker(stop); });
  return cat;
}

void Catalog::wakeDirty() {
  wake_ = true;
  cv_.notify_all();
}

bool Catalog::Enqueue(AppendReceipt receipt, Entry entry) {
  std::lock_guard lock(mu_);
  // The arguments are moved only when there is room, so the path and day are still intact for the
  // mark below. A receipt queued earlier for the same file does no harm after the re-read:
  // applyReceipt finds its place taken.
  if (queue_.size() < kQueue) {
    queue_.push_back({std::move(receipt), std::move(entry), nullptr});
    cv_.notify_all();
    return true;
  }
  // The receipt is not lost: the whole file is read again.
  dirtyFiles_[receipt.Path] = receipt.Day;
  wakeDirty();
  return false;
}

void Catalog::RequestReconcileDir(std::string_view dir) {
  if (ascii::TrimSpace(dir).empty()) return;
  std::lock_guard lock(mu_);
  // Normalising lets "a/./b" and "a/b" collapse into one mark in the set, so the directory is read
  // once.
  dirtyDirs_.insert(fs::path(std::string(dir)).lexically_normal().string());
  wakeDirty();
}

Error Catalog::Flush(const Context& ctx) {
  // Shared with the queue item, so the worker can still fulfil the promise after this call has
  // given up because ctx ended.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    std::unique_lock lock(mu_);
    // Unlike a receipt, a flush has no file to fall back on and cannot be dropped, so it waits for
    // room. It goes to the back of the queue, and everything queued before it is therefore handled
    // first.
    while (queue_.size() >= kQueue) {
      if (ctx.Done()) return ctx.Err();
      room_.wait_for(lock, std::chrono::milliseconds(10));
    }
    queue_.push_back({{}, {}, done});
    cv_.notify_all();
  }
  return waitSignal(fut, ctx);
}

// Each round does one piece of work, in the order marked files, marked directories, queue. A flush
// at the front thus leaves the queue only after the marks have been worked through, including one
// left by a receipt that failed just before it. While a failed file sits out its delay,
// directories and queued receipts carry on.
void Catalog::worker(std::stop_token stop) {
  const Context& ctx = ctx_.first;
  for (;;) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested() || ctx.Done()) return;
    const bool flushing = !queue_.empty() && queue_.front().flush;
    if (!dirtyFiles_.empty() && (flushing || std::chrono::steady_clock::now() >= retryFilesAt_)) {
      auto it = dirtyFiles_.begin();
      auto [path, day] = *it;
      // The mark goes before the file is read. If another arrives during the read, it stays in the
      // map and causes a second pass; erasing afterwards would lose it. The lock is released so
      // that Enqueue does not wait for the database.
      dirtyFiles_.erase(it);
      lock.unlock();
      if (Error err = ReconcileFile(ctx, path, day); err && !ctx.Done()) {
        // The mark stays, or the lines it stands for would never be counted.
        lock.lock();
        dirtyFiles_.try_emplace(path, day);
        retryFilesAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The flush is answered after one failed attempt, so a database that stays locked cannot
        // hold its caller. Only this thread pops the queue, so the front is still the flush seen
        // above although the lock was let go in between.
        if (flushing) {
          item flush = std::move(queue_.front());
          queue_.pop_front();
          room_.notify_all();
          lock.unlock();
          flush.flush->set_value();
        }
      }
      continue;
    }
    if (!dirtyDirs_.empty()) {
      std::string dir = *dirtyDirs_.begin();
      dirtyDirs_.erase(dirtyDirs_.begin());
      lock.unlock();
      (void)ReconcileDir(ctx, dir);
      continue;
    }
    if (!queue_.empty()) {
      item it = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_all();
      lock.unlock();
      if (it.flush) {
        it.flush->set_value();
      } else if (Error err = applyReceipt(ctx, it.receipt, it.entry); err && !ctx.Done()) {
        // The line is in its file: a whole-file reconcile counts it later.
        std::lock_guard relock(mu_);
        dirtyFiles_.try_emplace(it.receipt.Path, it.receipt.Day);
      }
      continue;
    }
    // New marks are not part of the wait condition, hence the flag. Testing dirtyFiles_ there
    // instead would make the loop spin while a failed file sits out its delay; the 200 ms limit is
    // what brings the loop back to that file.
    wake_ = false;
    cv_.wait_for(lock, std::chrono::milliseconds(200),
                 [&] { return wake_ || !queue_.empty() || stop.stop_requested() || ctx.Done(); });
  }
}

// Indexes one receipt without reading its file, unless the place it names already holds a
// different line; then the whole file is reconciled.
Error Catalog::applyReceipt(const Context& ctx, const AppendReceipt& rc, const Entry& entry) {
  bool stale = false;
  // The transaction gives its connection back before anything else asks
  // for one: in memory the pool has just that one.
  Error err = [&]() -> Error {
    auto tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    std::string have;
    // There are three outcomes: a row means the place is already indexed, ErrNoRows means the line
    // is new, and anything else is a real failure and is handed back.
    Error looked = tx->QueryRow("SELECT line_hash FROM usage_records WHERE file_path=? AND byte_offset=?",
                                {rc.Path, rc.Offset}, [&](const Row& row) {
                                  have = row.Text(0);
                                  return Error();
                                });
    if (!looked) {
      // Already indexed (a reconcile read the line first), or the file no
      // longer holds what was indexed there.
      stale = have != rc.LineHash;
      return tx->Rollback();
    }
    if (!Is(looked, projectiondb::ErrNoRows)) return looked;
    if (Error e = insertRecord(*tx, rc, entry)) return e;
    const int64_t end = rc.Offset + rc.Length;
    // For a known file, progress moves only when the receipt starts where indexing stopped. With
    // indexed_offset 400, a receipt at 400 of 100 bytes gives 500 and 'ready'; one at 500 of 100
    // bytes raises size to 600 but leaves 400 and 'pending', so Ready refuses the file. The CASE
    // tests all see the row as it was before the update, so their order does not matter.
    auto progress = tx->Exec(
        "INSERT INTO usage_files(path,day,size,mtime_ns,indexed_offset,state,completed_at) VALUES(?,?,?,?,?,'ready',?)\n"
        "ON CONFLICT(path) DO UPDATE SET day=excluded.day,size=MAX(usage_files.size,excluded.size),\n"
        "mtime_ns=CASE WHEN usage_files.indexed_offset=? THEN excluded.mtime_ns ELSE usage_files.mtime_ns END,\n"
        "indexed_offset=CASE WHEN usage_files.indexed_offset=? THEN excluded.indexed_offset ELSE "
        "usage_files.indexed_offset END,\n"
        "state=CASE WHEN usage_files.indexed_offset=? THEN 'ready' ELSE 'pending' END,"
        "completed_at=excluded.completed_at",
        {rc.Path, rc.Day, end, modTimeNs(rc.Path), end, nowMillis(), rc.Offset, rc.Offset, rc.Offset});
    if (!progress) return progress.error();
    return commitChange(*tx);
  }();
  if (err) return err;
  if (stale) return ReconcileFile(ctx, rc.Path, rc.Day);
  refresh(ctx);
  return {};
}

// The new revision is stored in the same transaction as the change it stands for, and revision_
// follows only after the commit, so a failed commit is never announced.
Error Catalog::commitChange(Tx& tx) {
  uint64_t rev = 0;
  if (Error err = bump(tx, rev)) return err;
  if (Error err = tx.Commit()) return err;
  revision_ = rev;
  return {};
}

// Rebuilds everything known about one file by reading it from the start. Removal and re-insertion
// share one transaction, so a reader sees the old sums or the new ones, never a gap between them.
// refresh runs after the block has ended because it needs a connection of its own.
Error Catalog::ReconcileFile(const Context& ctx, const std::string& path, const std::string& day) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that is certainly absent is no error and leaves the catalog as it is. If it exists,
    // or its existence cannot be determined, the error makes the worker keep its mark.
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};
    return Error::New(text::Sprintf("open %s: cannot read", path));
  }
  Error err = [&]() -> Error {
    auto tx = db_->Begin(ctx);
    if (!tx) return tx.error();
    // The order matters: the first two statements find the days through usage_records. Were the
    // records deleted first, no day would be found and the old sums would remain underneath the
    // new ones.
    for (const char* sql : {"DELETE FROM usage_rollups WHERE day IN (SELECT DISTINCT day FROM usage_records WHERE "
                            "file_path=?)",
                            "DELETE FROM usage_cost WHERE day IN (SELECT DISTINCT day FROM usage_records WHERE "
                            "file_path=?)",
                            "DELETE FROM usage_records WHERE file_path=?"}) {
      if (auto r = tx->Exec(sql, {path}); !r) return r.error();
    }
    int64_t offset = 0, corrupt = 0;
    std::string line;
    while (std::getline(in, line)) {
      // getline drops the line feed, so it is added back to keep offsets true to the file: "abc"
      // and a line feed advance by 4, a last line "de" without one by 2. Binary mode matters for
      // the same reason, as no line ending is translated.
      const bool terminated = !in.eof();
      const int64_t length = static_cast<int64_t>(line.size()) + (terminated ? 1 : 0);
      const std::string_view trimmed = ascii::TrimSpace(line);
      if (!trimmed.empty()) {
        auto entry = trimmed.size() > kMaxLine ? Result<Entry>(std::unexpected(Error::New("line too long")))
                                               : entryFromRaw(day, trimmed);
        // A bad line is counted but does not stop the file, and its bytes still advance the
        // offset, so the lines after it keep their right places.
        if (!entry) {
          ++corrupt;
        } else {
          // The hash is taken from the trimmed text, so surrounding blanks or a carriage return do
          // not make a line look different from its receipt.
          AppendReceipt rc{path, day, offset, length, fmtHash(trimmed)};
          if (Error e = insertRecord(*tx, rc, *entry)) return e;
        }
      }
      offset += length;
      if (ctx.Done()) return ctx.Err();
    }
    // getline ends the loop in the same way at the end of the file and on a read error; without
    // this test a half-read file would be recorded as complete.
    if (in.bad()) return Error::New(text::Sprintf("read %s: input/output error", path));
    // The size stored is the number of bytes read, not what the file system reports. If a line is
    // appended meanwhile, the real size is larger and Ready refuses the file until it is indexed
    // again.
    auto recorded = tx->Exec(
        "INSERT INTO usage_files(path,day,size,mtime_ns,indexed_offset,state,error,corrupt_lines,completed_at)\n"
        "VALUES(?,?,?,?,?,'ready','',?,?) ON CONFLICT(path) DO UPDATE SET day=excluded.day,size=excluded.size,"
        "mtime_ns=excluded.mtime_ns,\n"
        "indexed_offset=excluded.indexed_offset,state='ready',error='',corrupt_lines=excluded.corrupt_lines,"
        "completed_at=excluded.completed_at",
        {path, day, offset, modTimeNs(path), offset, corrupt, nowMillis()});
    if (!recorded) return recorded.error();
    return commitChange(*tx);
  }();
  if (err) return err;
  refresh(ctx);
  return {};
}

// Reads every .jsonl file of the directory again, changed or not. A missing directory counts as
// empty, and the first file that fails ends the run, leaving the rest unread.
Error Catalog::ReconcileDir(const Context& ctx, const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Error::New(text::Sprintf("open %s: %s", dir, ec.message()));
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : it) {
    std::error_code kind;
    if (entry.is_directory(kind)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    // The 6 is the length of ".jsonl": 2026-12-01.jsonl gives the day 2026-12-01. The name is not
    // checked for being a date.
    files.emplace_back((fs::path(dir) / name).string(), name.substr(0, name.size() - 6));
  }
  for (const auto& [path, day] : files) {
    if (Error err = ReconcileFile(ctx, path, day)) return err;
  }
  return {};
}

// Any doubt, a failed query included, gives false. An empty list of days gives true.
bool Catalog::Ready(const Context& ctx, const std::string& dir, const std::vector<std::string>& days) {
  struct fileRow {
    int64_t size = -1, indexed = -1, mtime = -1;
    bool ready = false;
  };
  // The rows of the range's files in one statement rather than one a day.
  std::map<std::string, fileRow, std::less<>> rows;
  if (!days.empty()) {
    // YYYY-MM-DD sorts as text in date order, so the smallest and largest strings span the range,
    // whatever order the days come in. Rows in between that were not asked for are loaded but not
    // looked at.
    const auto [lo, hi] = std::minmax_element(days.begin(), days.end());
    Error err = db_->Query(ctx, "SELECT path,size,indexed_offset,state,mtime_ns FROM usage_files WHERE day>=? AND day<=?",
                           {*lo, *hi}, [&](const Row& row) {
                             rows[row.Text(0)] = {row.Int(1), row.Int(2), row.Int(4), row.Text(3) == "ready"};
                             return Error();
                           });
    if (err) return false;
  }
  for (const auto& day : days) {
    const std::string path = (fs::path(dir) / (day + ".jsonl")).string();
    auto st = platform::StatPath(path);
    if (!st) {
      std::error_code ec;
      if (!fs::exists(path, ec) && !ec) continue;  // no file: nothing to cover
      return false;
    }
    // Rows are found by the exact text of the path, so dir has to be spelled as it was when the
    // file was indexed.
    auto it = rows.find(path);
    if (it == rows.end()) return false;
    const fileRow& r = it->second;
    // All of it must agree with the file as it is now: a file indexed to 400 bytes that has grown
    // to 460 is refused, and so is one rewritten at the same length, by its time.
    if (!r.ready || r.size != st->size || r.indexed != st->size || r.mtime != st->modTimeNs) return false;
  }
  return true;
}

Result<std::vector<Rollup>> Catalog::Query(const Context& ctx, std::string_view from, std::string_view to,
                                           std::string_view source) {
  // The condition is put together from fixed text only; days and source are bound as parameters,
  // and the third is passed only when the condition has its placeholder.
  const bool all = source.empty() || source == "all";
  std::string cond = "day>=? AND day<=?";
  if (!all) cond += " AND source=?";
  std::vector<Rollup> out;
  // Both statements run on one connection, one after the other.
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  auto run = [&](const std::string& sql, const projectiondb::RowFn& fn) {
    return all ? lease->Query(sql, {std::string(from), std::string(to)}, fn)
               : lease->Query(sql, {std::string(from), std::string(to), std::string(source)}, fn);
  };
  Error err = run(
      "SELECT day,source,model_ref,provider,prompt,completion,reasoning,cache_hit,cache_miss,total,requests,turns\n"
      "FROM usage_rollups WHERE " +
          cond + " ORDER BY day,source,model_ref",
      [&](const Row& row) {
        Rollup r;
        r.Day = row.Text(0);
        r.Source = row.Text(1);
        r.ModelRef = row.Text(2);
        r.Provider = row.Text(3);
        r.Prompt = row.Int(4);
        r.Completion = row.Int(5);
        r.Reasoning = row.Int(6);
        r.CacheHit = row.Int(7);
        r.CacheMiss = row.Int(8);
        r.Total = row.Int(9);
        r.Requests = row.Int(10);
        r.Turns = row.Int(11);
        out.push_back(std::move(r));
        return Error();
      });
  if (err) return std::unexpected(err);
  if (out.empty()) return out;
  // Both lists come in (day, source, model) order: the costs are joined to
  // their rollups in one pass.
  auto key = [](const Rollup& r) {
    return std::make_tuple(std::string_view(r.Day), std::string_view(r.Source), std::string_view(r.ModelRef));
  };
  size_t at = 0;
  err = run("SELECT day,source,model_ref,currency,cost,estimated\nFROM usage_cost WHERE " + cond +
                " ORDER BY day,source,model_ref,currency",
            [&](const Row& row) {
              // The position moves past rollups with smaller keys and stays on a match, so a EUR
              // and a USD row of the same model both land in one rollup. A cost without a rollup
              // is passed over. This relies on SQLite's default text order being the byte order
              // string_view compares by.
              const auto want = std::make_tuple(row.TextView(0), row.TextView(1), row.TextView(2));
              while (at < out.size() && key(out[at]) < want) ++at;
              if (at < out.size() && key(out[at]) == want) {
                out[at].Costs.push_back({row.Text(3), billing::Amount(row.Int(4)), row.Int(5) != 0});
              }
              return Error();
            });
  if (err) return std::unexpected(err);
  return out;
}

void Catalog::NoteFallback() { fallback_.fetch_add(1); }

void Catalog::refresh(const Context& ctx) {
  // The lag adds up the known but unindexed bytes of each file: size 600 with 400 indexed gives
  // 200. MAX keeps a negative difference from hiding another file's lag, and COALESCE turns the
  // NULL sum of an empty table into 0.
  int64_t files = 0, lag = 0, corrupt = 0;
  (void)db_->QueryRow(ctx,
                      "SELECT COUNT(*),COALESCE(SUM(MAX(size-indexed_offset,0)),0),COALESCE(SUM(corrupt_lines),0) "
                      "FROM usage_files",
                      {}, [&](const Row& row) {
                        files = row.Int(0);
                        lag = row.Int(1);
                        corrupt = row.Int(2);
                        return Error();
                      });
  // The lock is taken only after the query, so Status never waits for the database.
  std::lock_guard lock(statusMu_);
  status_.IndexedFiles = files;
  status_.LagBytes = lag;
  status_.CorruptLines = corrupt;
  status_.Revision = revision_.load();
  status_.Fallbacks = fallback_.load();
}

usagecatalog::Status Catalog::Status() {
  std::lock_guard lock(statusMu_);
  usagecatalog::Status s = status_;
  // NoteFallback does not run refresh, so the counter is read afresh here.
  s.Fallbacks = fallback_.load();
  return s;
}

// The first call starts the shutdown and every call waits for that one result. A caller whose ctx
// ends gets its error while the closing goes on in closer_, which the destructor joins.
Error Catalog::Close(const Context& ctx) {
  std::call_once(closeOnce_, [this] {
    auto done = std::make_shared<std::promise<Error>>();
    closed_ = done->get_future().share();
    ctx_.second();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    // The worker is joined before the database is closed, so no transaction of its own is still
    // open then. A separate thread does this so that the caller's wait can end with its ctx.
    closer_ = std::jthread([this, done] {
      if (worker_.joinable()) worker_.join();
      done->set_value(db_->Close());
    });
  });
  while (closed_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (ctx.Done()) return ctx.Err();
  }
  return closed_.get();
}

}  // namespace qm::usagecatalog
