// Daily usage records: one JSON line per model request's usage or finished
// turn, in one file per local calendar day of the stats folder, appended
// under a lock file so several processes may write one folder. The Recorder
// is the sink decorator that makes them without making the event path wait.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"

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
// "YYYY-MM-DD" of the record's own local time.
std::string recordDay(const record& r);

class Writer {
 public:
  explicit Writer(std::string_view dir);
  const std::string& Dir() const { return dir_; }
  // <dir>/<day>.jsonl under <dir>/.append.lock (2 s); a torn last line gets
  // its line feed first.
  Error Append(const record& r) const;

 private:
  std::string dir_;
};

class Recorder : public event::Sink, public event::AuditForwarder {
 public:
  Recorder(event::SinkPtr inner, std::string_view dir, std::string_view source);
  void Emit(event::Event e) override;
  void RecordTurnCompletion() override;
  // Waits until every record queued before the call is appended.
  Error Flush(const Context& ctx);

  struct dispatcher;

 private:
  void recordUsage(const event::Event& e);
  event::SinkPtr inner_;
  std::shared_ptr<dispatcher> dispatcher_;
  std::string source_;
};

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source);

}  // namespace qm::stats
