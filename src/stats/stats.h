// Daily usage records: one JSON line per model request's usage or finished
// turn, in one file per local calendar day of the stats folder, appended
// under a lock file so several processes may write one folder. The Recorder
// is the sink decorator that makes them without making the event path wait;
// after each append the usage catalog of the configured folder gets a
// receipt of the new line.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "usagecatalog/catalog.h"

namespace qm::stats {

struct record {
  Time Timestamp{};
  int64_t OffsetSeconds = 0;  // the local zone's, east of UTC
  std::string ModelRef;
  std::string Source;
  int64_t Prompt = 0, Completion = 0, Reasoning = 0, CacheHit = 0, CacheMiss = 0, Total = 0, Requests = 0;
  bool Turn = false;
  std::string UsageSource;
  bool HasQuote = false;
  std::string CostAmount, CostCurrency, SelectedAmount, SelectedCurrency;
  bool CostComplete = false, DisplayComplete = false;
  std::string DisplayStatus, AggregateMode;
  std::vector<std::string> OriginalTotals;
  bool CostEstimated = false, LegacyEstimate = false;
  std::string PricingFingerprint, RateDate, IncompleteReason, BillingMode, ValuationCNY, ValuationUSD;
  double SelectedCost = 0;
};

// The record's JSON line, keys in their fixed order, empties left out.
Result<std::string> encodeRecord(const record& r);
// One line back into a record; bad JSON, a "ts" that is no RFC 3339 time or
// a value of the wrong kind fail.
Result<record> decodeRecord(std::string_view line);
// "YYYY-MM-DD" of the record's own local time.
std::string recordDay(const record& r);
// The catalog entry of a record of that day.
usagecatalog::Entry usageEntry(std::string_view day, const record& r);

class usageManager;

class Writer {
 public:
  explicit Writer(std::string_view dir);
  const std::string& Dir() const { return dir_; }
  // <dir>/<day>.jsonl under <dir>/.append.lock (2 s); a torn last line gets
  // its line feed first. With a published catalog, it gets the line's receipt.
  Error Append(const record& r) const;

  const std::shared_ptr<usageManager>& usage() const { return usage_; }
  void setUsage(std::shared_ptr<usageManager> m) { usage_ = std::move(m); }

 private:
  std::string dir_;
  std::shared_ptr<usageManager> usage_;
};

Writer NewWriter(std::string_view dir);

// Reading the day files. A line longer than 1 MiB stops the read with an
// error; lines that do not decode are skipped.
Result<std::vector<record>> decodeRecords(std::string_view text);
Result<std::vector<record>> readDaily(const std::string& dir, const std::string& day);
Result<std::map<std::string, std::vector<record>>> readDailyRange(const std::string& dir,
                                                                 const std::vector<std::string>& days);
// The local calendar days from the day of from to the day of to, inclusive,
// stepped in calendar days (whole across clock changes).
std::vector<std::string> daysInRange(Time from, Time to);
// The local calendar day of t, "YYYY-MM-DD".
std::string localDay(Time t);

class Recorder : public event::Sink, public event::AuditForwarder {
 public:
  Recorder(event::SinkPtr inner, std::string_view dir, std::string_view source);
  void Emit(event::Event e) override;
  void RecordTurnCompletion() override;
  // Waits until every record queued before the call is appended and the
  // catalog has applied what it was handed.
  Error Flush(const Context& ctx);

  struct dispatcher;

 private:
  void recordProviderUsage(const std::string& model_ref, const provider::Usage* usage, const billing::CostQuote* quote,
                           std::string_view usage_source);
  void enqueueTurn();
  event::SinkPtr inner_;
  Writer writer_;
  std::shared_ptr<dispatcher> dispatcher_;
  std::string source_;
  // A turn that ended with "turn_done" is counted there; the completion call
  // that may follow it is the same turn.
  std::atomic<bool> turnCounted_{false};
};

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source);

}  // namespace qm::stats
