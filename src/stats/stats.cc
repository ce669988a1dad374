#include "stats/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "billing/quote.h"
#include "filelock/filelock.h"
#include "json/writer.h"
#include "platform/localzone.h"
#include "provider/usage.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::stats {

Result<std::string> encodeRecord(const record& r) {
  json::Writer w;
  w.BeginObject();
  w.KeyString("ts", text::RFC3339WithOffset(r.Timestamp, r.OffsetSeconds));
  w.KeyStringOmitEmpty("model", r.ModelRef);
  w.KeyStringOmitEmpty("source", r.Source);
  w.KeyIntOmitEmpty("prompt", r.Prompt);
  w.KeyIntOmitEmpty("completion", r.Completion);
  w.KeyIntOmitEmpty("reasoning", r.Reasoning);
  w.KeyIntOmitEmpty("cache_hit", r.CacheHit);
  w.KeyIntOmitEmpty("cache_miss", r.CacheMiss);
  w.KeyIntOmitEmpty("total", r.Total);
  w.KeyIntOmitEmpty("requests", r.Requests);
  w.KeyBoolOmitEmpty("turn", r.Turn);
  w.KeyStringOmitEmpty("usage_source", r.UsageSource);
  w.KeyStringOmitEmpty("cost_amount", r.CostAmount);
  w.KeyStringOmitEmpty("cost_currency", r.CostCurrency);
  w.KeyStringOmitEmpty("selected_amount", r.SelectedAmount);
  w.KeyStringOmitEmpty("selected_currency", r.SelectedCurrency);
  if (r.HasQuote) {
    w.KeyBool("cost_complete", r.CostComplete);
    w.KeyBool("display_complete", r.DisplayComplete);
  }
  w.KeyStringOmitEmpty("display_status", r.DisplayStatus);
  w.KeyStringOmitEmpty("aggregate_mode", r.AggregateMode);
  if (!r.OriginalTotals.empty()) {
    w.Key("original_totals").BeginArray();
    for (const auto& t : r.OriginalTotals) w.String(t);
    w.EndArray();
  }
  w.KeyBoolOmitEmpty("cost_estimated", r.CostEstimated);
  w.KeyBoolOmitEmpty("legacy_estimate", r.LegacyEstimate);
  w.KeyStringOmitEmpty("pricing_fingerprint", r.PricingFingerprint);
  w.KeyStringOmitEmpty("rate_date", r.RateDate);
  w.KeyStringOmitEmpty("incomplete_reason", r.IncompleteReason);
  w.KeyStringOmitEmpty("billing_mode", r.BillingMode);
  w.KeyStringOmitEmpty("valuation_cny", r.ValuationCNY);
  w.KeyStringOmitEmpty("valuation_usd", r.ValuationUSD);
  w.KeyDoubleOmitEmpty("selected_cost", r.SelectedCost);
  w.EndObject();
  return std::move(w).Finish();
}

std::string recordDay(const record& r) {
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(r.Timestamp.time_since_epoch()).count() + r.OffsetSeconds;
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t y = 0;
  int m = 0, d = 0;
  text::CivilFromDays(days, y, m, d);
  return text::Sprintf("%04d-%02d-%02d", y, m, d);
}

Writer::Writer(std::string_view dir) : dir_(text::Trimmed(dir)) {}

Error Writer::Append(const record& r) const {
  if (dir_.empty()) return {};
  auto line = encodeRecord(r);
  if (!line) return line.error();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return Error::New(text::Sprintf("mkdir %s: %s", dir_, ec.message()));
  ::chmod(dir_.c_str(), 0700);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  auto lock = filelock::Acquire(ctx, (std::filesystem::path(dir_) / ".append.lock").string());
  cancel();
  if (!lock) return text::GoErrorf("acquire file lock: %w", lock.error());
  const std::string path = (std::filesystem::path(dir_) / (recordDay(r) + ".jsonl")).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(text::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string out;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') out.push_back('\n');
  }
  out += *line;
  out.push_back('\n');
  Error err;
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    err = Error::New(text::Sprintf("write %s: %s", path, std::strerror(errno)));
  }
  if (::close(fd) != 0 && !err) err = Error::New(text::Sprintf("close %s: %s", path, std::strerror(errno)));
  return err;
}

// ---- Recorder ----

struct Recorder::dispatcher {
  static constexpr size_t kQueue = 2048;
  explicit dispatcher(Writer w) : writer(std::move(w)) {
    std::thread([this] { run(); }).detach();
  }
  struct item {
    record r;
    std::shared_ptr<std::promise<void>> flush;
  };
  void enqueue(item it, bool wait_for_room = false) {
    std::unique_lock lock(mu);
    if (queue.size() >= kQueue && !wait_for_room) return;  // shed, not slowed
    queue.push_back(std::move(it));
    cv.notify_one();
  }
  void run() {
    for (;;) {
      item it;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        it = std::move(queue.front());
        queue.pop_front();
      }
      if (it.flush) {
        it.flush->set_value();
      } else {
        (void)writer.Append(it.r);
      }
    }
  }
  Writer writer;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<item> queue;
};

namespace {

std::shared_ptr<Recorder::dispatcher> dispatcherFor(const Writer& w) {
  if (w.Dir().empty()) return nullptr;
  static std::mutex mu;
  // Each folder's task runs until the process ends.
  static auto* registry = new std::map<std::string, std::shared_ptr<Recorder::dispatcher>>();
  std::lock_guard lock(mu);
  auto& slot = (*registry)[w.Dir()];
  if (!slot) slot = std::make_shared<Recorder::dispatcher>(w);
  return slot;
}

record stamped(std::string_view source) {
  record r;
  r.Timestamp = DefaultClock().Now();
  r.OffsetSeconds = platform::LocalZoneAt(r.Timestamp).offset_seconds;
  r.Source = std::string(source);
  return r;
}

}  // namespace

Recorder::Recorder(event::SinkPtr inner, std::string_view dir, std::string_view source)
    : event::AuditForwarder(inner),
      inner_(std::move(inner)),
      dispatcher_(dispatcherFor(Writer(dir))),
      source_(text::Trimmed(source)) {}

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source) {
  return std::make_shared<Recorder>(std::move(inner), dir, source);
}

void Recorder::Emit(event::Event e) {
  const bool requestOnly =
      e.Kind == event::Kind::kUsage && e.Usage && e.Usage->TotalTokens <= 0 && e.Usage->RequestCount > 0;
  if (e.Kind == event::Kind::kUsage) recordUsage(e);
  const bool turnDone = e.Kind == event::Kind::kTurnDone;
  if (inner_ && !requestOnly) inner_->Emit(std::move(e));
  if (turnDone) RecordTurnCompletion();
}

void Recorder::recordUsage(const event::Event& e) {
  const auto& u = e.Usage;
  if (!dispatcher_ || !u || (u->TotalTokens < 1 && u->RequestCount < 1)) return;
  record r = stamped(source_);
  r.ModelRef = e.ModelRef;
  r.Prompt = u->PromptTokens;
  r.Completion = u->CompletionTokens;
  r.Reasoning = u->ReasoningTokens;
  r.CacheHit = u->CacheHitTokens;
  r.CacheMiss = u->CacheMissTokens;
  r.Total = u->TotalTokens;
  r.Requests = u->RequestCount > 0 ? u->RequestCount : 1;
  r.UsageSource = text::Trimmed(e.UsageSource);
  if (const auto& q = e.CostQuote) {
    r.HasQuote = true;
    r.CostAmount = q->Original.Amount;
    r.CostCurrency = q->Original.Currency;
    for (const auto& t : q->OriginalTotals) r.OriginalTotals.push_back(t.Currency + ":" + t.Amount);
    if (q->Selected) {
      r.SelectedAmount = q->Selected->Amount;
      r.SelectedCurrency = q->Selected->Currency;
      r.SelectedCost = q->Selected->Float64();
    }
    r.CostComplete = q->CostComplete;
    r.DisplayComplete = q->DisplayComplete;
    r.DisplayStatus = q->DisplayStatus;
    r.AggregateMode = q->AggregateMode;
    r.BillingMode = q->BillingMode;
    r.PricingFingerprint = q->PricingFingerprint;
    r.RateDate = q->RateDate;
    r.IncompleteReason = q->IncompleteReason;
    r.CostEstimated = q->Estimated;
    r.LegacyEstimate = q->LegacyEstimate;
    if (auto it = q->Valuations.find("CNY"); it != q->Valuations.end()) r.ValuationCNY = it->second.Money.Amount;
    if (auto it = q->Valuations.find("USD"); it != q->Valuations.end()) r.ValuationUSD = it->second.Money.Amount;
  }
  dispatcher_->enqueue({std::move(r), nullptr});
}

void Recorder::RecordTurnCompletion() {
  if (!dispatcher_) return;
  record r = stamped(source_);
  r.Turn = true;
  dispatcher_->enqueue({std::move(r), nullptr});
}

Error Recorder::Flush(const Context& ctx) {
  if (!dispatcher_) return {};
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  dispatcher_->enqueue({record{}, done}, true);
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (ctx.Done()) return ctx.Err();
  }
  return {};
}

}  // namespace qm::stats
