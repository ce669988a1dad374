// The usage catalog: a disposable SQLite projection of the daily usage files,
// one row per indexed line and running sums per day, source and model, so a
// range of days is answered without reading every file. The day files stay
// the truth: a query uses the catalog only when it provably covers every file
// of the range unchanged, and the catalog re-reads whole files whenever it
// may be stale. It is fed by receipts of appended lines, which one worker
// applies one at a time.
//
//   auto cat = usagecatalog::Catalog::Open(ctx, "");  // <cache>/usage-catalog/v3.sqlite
//   (*cat)->Enqueue(receipt, entry);                 // after each append
//   if ((*cat)->Ready(ctx, dir, days)) rollups = (*cat)->Query(ctx, "2026-12-01", "2026-12-16", "");
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/money.h"
#include "projectiondb/opener.h"

namespace qm::usagecatalog {

// Where one appended line lies in its day file.
struct AppendReceipt {
  std::string Path;
  std::string Day;
  int64_t Offset = 0;
  int64_t Length = 0;  // bytes, the line feed included
  std::string LineHash;
};

// What one line adds to the sums.
struct Entry {
  std::string Day, Source, ModelRef, Provider;
  int64_t Prompt = 0, Completion = 0, Reasoning = 0, CacheHit = 0, CacheMiss = 0, Total = 0, Requests = 0, Turns = 0;
  billing::Amount Cost;
  std::string CostCurrency;
  bool CostEstimated = false;
};

struct CostAmount {
  std::string Currency;
  billing::Amount Amount;
  bool Estimated = false;
};

// The sums of one day, source and model.
struct Rollup {
  std::string Day, Source, ModelRef, Provider;
  int64_t Prompt = 0, Completion = 0, Reasoning = 0, CacheHit = 0, CacheMiss = 0, Total = 0, Requests = 0, Turns = 0;
  std::vector<CostAmount> Costs;
};

struct Status {
  std::string State;
  std::string Mode;
  std::string Path;
  uint64_t Revision = 0;
  int64_t IndexedFiles = 0;
  int64_t LagBytes = 0;
  int64_t CorruptLines = 0;
  int64_t Fallbacks = 0;
  std::string LastError;
};

std::string StatusJSON(const Status& s);

// <cache root>/usage-catalog/v3.sqlite, or "" without a cache root.
std::string DefaultPath();

// The text before the first "/" when that is not the first character, else "default".
std::string providerOf(std::string_view model);

// The entry of one day-file line (trimmed); an error when it does not decode.
Result<Entry> entryFromRaw(std::string_view day, std::string_view line);

// Lower-case hex SHA-256 of a line without its line feed.
std::string fmtHash(std::string_view line);

// The schema steps of the catalog.
std::vector<projectiondb::Migration> migrations();

// Deletes older generations' files (and quarantined copies) beside path.
void retireOlderProjections(const std::string& path);

class Catalog {
 public:
  // "" means DefaultPath(); a blank result lives in memory.
  static Result<std::shared_ptr<Catalog>> Open(const Context& ctx, std::string_view path);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Never waits: with the queue full, the receipt's file is marked for a
  // whole-file reconcile instead and false is returned.
  bool Enqueue(AppendReceipt receipt, Entry entry);
  void RequestReconcileDir(std::string_view dir);
  // Waits until everything queued or marked before the call is applied.
  Error Flush(const Context& ctx);
  Error ReconcileFile(const Context& ctx, const std::string& path, const std::string& day);
  Error ReconcileDir(const Context& ctx, const std::string& dir);
  // Every day's file is either absent or indexed whole and unchanged.
  bool Ready(const Context& ctx, const std::string& dir, const std::vector<std::string>& days);
  // The rollups of the days from..to (YYYY-MM-DD, inclusive) of the source ("" or "all": every one).
  Result<std::vector<Rollup>> Query(const Context& ctx, std::string_view from, std::string_view to,
                                    std::string_view source);
  void NoteFallback();
  usagecatalog::Status Status();
  Error Close(const Context& ctx);

  static constexpr size_t kQueue = 1024;

  // Not public: use Open.
  Catalog(projectiondb::Handle handle);

 private:
  struct item {
    AppendReceipt receipt;
    Entry entry;
    std::shared_ptr<std::promise<void>> flush;
  };
  void worker(std::stop_token stop);
  Error applyReceipt(const Context& ctx, const AppendReceipt& receipt, const Entry& entry);
  Error commitChange(projectiondb::Tx& tx);
  void refresh(const Context& ctx);
  void wakeDirty();

  projectiondb::DBPtr db_;
  std::mutex statusMu_;
  usagecatalog::Status status_;
  std::atomic<uint64_t> revision_{0};
  std::atomic<int64_t> fallback_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::deque<item> queue_;
  std::map<std::string, std::string> dirtyFiles_;
  std::set<std::string> dirtyDirs_;
  bool wake_ = false;
  // After a failed reconcile (a database another process keeps locked) its
  // file waits this long before it is read again; a flush retries at once.
  std::chrono::steady_clock::time_point retryFilesAt_{};
  std::pair<Context, CancelFunc> ctx_;

  std::once_flag closeOnce_;
  std::shared_future<Error> closed_;
  std::jthread closer_;
  std::jthread worker_;
};

using CatalogPtr = std::shared_ptr<Catalog>;

}  // namespace qm::usagecatalog
