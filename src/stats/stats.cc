/*
 * Keeps usage records as JSON lines, one file per day, and reads them back. A Recorder turns usage
 * and turn events into records and puts them on a bounded queue shared by all recorders of the
 * same folder. The queue's thread calls Writer::Append, which writes the line under a file lock
 * and then, if a catalog is attached, sends it a receipt of where the line lies. Reading goes from
 * readDailyRange through readDaily and decodeRecords to decodeRecord. A record belongs to the day
 * given by its own stored offset, while the days of a range come from the local zone.
 */
#include "stats/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "billing/quote.h"
#include "filelock/filelock.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/localzone.h"
#include "platform/unique_fd.h"
#include "provider/usage.h"
#include "stats/manager.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::stats {

namespace {

namespace fs = std::filesystem;

// Counted without the newline: a line of exactly 1 << 20 bytes is still accepted.
constexpr size_t kMaxLine = 1 << 20;

// Rounds down for negative a, where plain division rounds towards zero: floorDiv(-1, 86400) is
// -86400 / 86400 = -1, the day before the epoch, not 0. b must be positive.
int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : (a - (b - 1)) / b; }

std::string dayName(int64_t days) {
  int64_t y = 0;
  int m = 0, d = 0;
  text::CivilFromDays(days, y, m, d);
  return text::Sprintf("%04d-%02d-%02d", y, m, d);
}

// Uses the offset in force at t itself, so instants on both sides of a clock change each get their
// own local day. At offset 3600, 23:30 UTC already counts as the next day.
int64_t localDayNumber(Time t) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return floorDiv(secs + platform::LocalZoneAt(t).offset_seconds, 86400);
}

}  // namespace

namespace {

// A record as its line holds it: the time with its offset as text, and the
// quote's two flags written only when the record has a quote.
template <class R>
struct recordLine {
  // A reference, so the line must not outlive its record. R is const when encoding, and decoding
  // fills the record through it.
  R& rec;
  std::string ts;
  std::optional<bool> complete, display;
};

// One list serves both directions: encodeRecord passes a FieldWriter and decodeRecord a
// FieldReader, so a field added here is both written and read. Renaming a key cuts off the values
// in lines already on disk.
template <class V, class L>
void recordFields(V& v, L& l) {
  auto& r = l.rec;
  v.String("ts", l.ts);
  v.String("model", r.ModelRef, json::kOmitEmpty);
  v.String("source", r.Source, json::kOmitEmpty);
  v.Int("prompt", r.Prompt, json::kOmitEmpty, "int64");
  v.Int("completion", r.Completion, json::kOmitEmpty, "int64");
  v.Int("reasoning", r.Reasoning, json::kOmitEmpty, "int64");
  v.Int("cache_hit", r.CacheHit, json::kOmitEmpty, "int64");
  v.Int("cache_miss", r.CacheMiss, json::kOmitEmpty, "int64");
  v.Int("total", r.Total, json::kOmitEmpty, "int64");
  v.Int("requests", r.Requests, json::kOmitEmpty, "int64");
  v.Bool("turn", r.Turn, json::kOmitEmpty);
  v.String("usage_source", r.UsageSource, json::kOmitEmpty);
  v.String("cost_amount", r.CostAmount, json::kOmitEmpty);
  v.String("cost_currency", r.CostCurrency, json::kOmitEmpty);
  v.String("selected_amount", r.SelectedAmount, json::kOmitEmpty);
  v.String("selected_currency", r.SelectedCurrency, json::kOmitEmpty);
  v.OptBool("cost_complete", l.complete);
  v.OptBool("display_complete", l.display);
  v.String("display_status", r.DisplayStatus, json::kOmitEmpty);
  v.String("aggregate_mode", r.AggregateMode, json::kOmitEmpty);
  v.Strings("original_totals", r.OriginalTotals, json::kOmitEmpty);
  v.Bool("cost_estimated", r.CostEstimated, json::kOmitEmpty);
  v.Bool("legacy_estimate", r.LegacyEstimate, json::kOmitEmpty);
  v.String("pricing_fingerprint", r.PricingFingerprint, json::kOmitEmpty);
  v.String("rate_date", r.RateDate, json::kOmitEmpty);
  v.String("incomplete_reason", r.IncompleteReason, json::kOmitEmpty);
  v.String("billing_mode", r.BillingMode, json::kOmitEmpty);
  v.String("valuation_cny", r.ValuationCNY, json::kOmitEmpty);
  v.String("valuation_usd", r.ValuationUSD, json::kOmitEmpty);
  v.Double("selected_cost", r.SelectedCost, json::kOmitEmpty);
}

}  // namespace

Result<std::string> encodeRecord(const record& r) {
  recordLine<const record> line{r, text::RFC3339WithOffset(r.Timestamp, r.OffsetSeconds), std::nullopt, std::nullopt};
  // The flags are set even when false, because decodeRecord tells from their presence alone that
  // the record had a quote.
  if (r.HasQuote) {
    line.complete = r.CostComplete;
    line.display = r.DisplayComplete;
  }
  json::Writer w;
  json::FieldWriter(w).Record(line, recordFields<json::FieldWriter, const recordLine<const record>>);
  return std::move(w).Finish();
}

// Fails on malformed JSON, on a field that does not fit and on a time that does not parse.
// decodeRecords drops such a line and goes on.
Result<record> decodeRecord(std::string_view line) {
  auto doc = json::Decode(line);
  if (!doc) return std::unexpected(doc.error());
  auto rec = json::Record::Root(*doc, "record", "stats.record");
  if (!rec) return std::unexpected(rec.error());
  record r;
  recordLine<record> l{r, "", std::nullopt, std::nullopt};
  if (auto res = json::FieldReader(*rec).Fill(l, recordFields<json::FieldReader, recordLine<record>>); !res) {
    return std::unexpected(res.error());
  }
  auto t = text::ParseRFC3339WithOffset(l.ts);
  if (!t) return std::unexpected(t.error());
  r.Timestamp = t->instant;
  r.OffsetSeconds = t->offset_seconds;
  // Either flag is enough. A line with cost_amount but neither flag keeps its amount and still
  // gets HasQuote false.
  r.HasQuote = l.complete.has_value() || l.display.has_value();
  r.CostComplete = l.complete.value_or(false);
  r.DisplayComplete = l.display.value_or(false);
  return r;
}

// Goes by the offset stored in the record, not by the zone of the machine now, so a record keeps
// its day after a change of zone. 23:30 UTC with offset 7200 is 01:30 of the next day.
std::string recordDay(const record& r) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(r.Timestamp.time_since_epoch()).count();
  return dayName(floorDiv(secs + r.OffsetSeconds, 86400));
}

usagecatalog::Entry usageEntry(std::string_view day, const record& r) {
  usagecatalog::Entry e;
  e.Day = std::string(day);
  e.Source = r.Source;
  e.ModelRef = r.ModelRef;
  e.Provider = usagecatalog::providerOf(r.ModelRef);
  e.Prompt = r.Prompt;
  e.Completion = r.Completion;
  e.Reasoning = r.Reasoning;
  e.CacheHit = r.CacheHit;
  e.CacheMiss = r.CacheMiss;
  e.Total = r.Total;
  e.Requests = r.Requests;
  e.Turns = r.Turn ? 1 : 0;
  // An amount that does not parse, such as a turn's empty text, becomes a zero cost instead of an
  // error, so the entry's counts still reach the catalog.
  auto cost = billing::NewAmountFromString(text::Trimmed(r.CostAmount));
  e.Cost = cost ? *cost : billing::Amount();
  e.CostCurrency = billing::NormalizeCurrency(r.CostCurrency);
  e.CostEstimated = r.CostEstimated;
  return e;
}

std::string localDay(Time t) { return dayName(localDayNumber(t)); }

// Both ends are included, and the result is empty when from falls on a later day than to. Stepping
// day numbers instead of seconds keeps a clock change from skipping or repeating a day.
std::vector<std::string> daysInRange(Time from, Time to) {
  std::vector<std::string> out;
  const int64_t first = localDayNumber(from), last = localDayNumber(to);
  for (int64_t d = first; d <= last; ++d) out.push_back(dayName(d));
  return out;
}

// ---- Writer ----

Writer::Writer(std::string_view dir) : dir_(text::Trimmed(dir)) {}

Writer NewWriter(std::string_view dir) { return Writer(dir); }

// Appends one record to the file of its day. An empty folder means recording is off and counts as
// success. The line is encoded before anything on disk is touched, so a record that cannot be
// encoded leaves no trace. An error means that no receipt was sent.
Error Writer::Append(const record& r) const {
  if (dir_.empty()) return {};
  const std::string day = recordDay(r);
  const std::string path = (fs::path(dir_) / (day + ".jsonl")).string();
  auto line = encodeRecord(r);
  if (!line) return line.error();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Error::New(text::Sprintf("mkdir %s: %s", dir_, ec.message()));
  ::chmod(dir_.c_str(), 0700);
  // The deadline limits the wait for the lock to two seconds, so a stuck holder makes this append
  // fail instead of hanging the caller.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  auto lock = filelock::Acquire(ctx, (fs::path(dir_) / ".append.lock").string());
  cancel();
  if (!lock) return lock.error();
  // Read access is needed as well, for the look at the last byte below.
  platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return Error::New(text::Sprintf("open %s: %s", path, std::strerror(errno)));
  const int fd = file.Get();
  // Taken while the lock is held, so among writers that use the lock the end cannot move before
  // the write, and offset is where the line will start.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return Error::New(text::Sprintf("seek %s: %s", path, std::strerror(errno)));
  int64_t offset = size;
  if (size > 0) {
    // A line torn by an interrupted write stays a line of its own.
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
      if (::write(fd, "\n", 1) != 1) return Error::New(text::Sprintf("write %s: %s", path, std::strerror(errno)));
      // The added newline moves the start of the record: a file of 120 bytes without a final
      // newline gives offset 121. A failed write is cut back to this point too, which keeps the
      // newline.
      ++offset;
    }
  }
  std::string out = *line;
  out.push_back('\n');
  // Keeps the first failure while the file is still closed and the lock released; both must happen
  // before the return.
  Error err;
  if (const ssize_t n = ::write(fd, out.data(), out.size()); n != static_cast<ssize_t>(out.size())) {
    // A short write is a full disk's: what part of the record went is taken
    // back, so that no half line stays for later records to follow.
    const int e = n < 0 ? errno : ENOSPC;
    err = Error::New(text::Sprintf("write %s: %s", path, std::strerror(e)));
    (void)::ftruncate(fd, offset);
  }
  if (const int e = file.Close(); e != 0 && !err) err = Error::New(text::Sprintf("close %s: %s", path, std::strerror(e)));
  lock->Release();
  if (err) return err;
  // Reached only after a full write and a clean close. The length in the receipt includes the
  // newline, but the hash covers the line without it. The result of Enqueue is ignored because the
  // record is already in the file, and with no catalog the append still succeeds.
  if (usage_) {
    if (auto cat = usage_->catalog()) {
      (void)cat->Enqueue({path, day, offset, static_cast<int64_t>(out.size()), usagecatalog::fmtHash(*line)},
                         usageEntry(day, r));
    }
  }
  return {};
}

// ---- Reading ----

Result<std::vector<record>> decodeRecords(std::string_view text) {
  std::vector<record> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Checked before trimming, so surrounding blanks count towards the limit. This fails the whole
    // text, unlike a line that merely does not decode.
    if (line.size() > kMaxLine) return std::unexpected(Error::New("bufio.Scanner: token too long"));
    // For a last line without a newline this goes one past the end, which stops the loop.
    pos = end + 1;
    line = ascii::TrimSpace(line);
    if (line.empty()) continue;
    if (auto r = decodeRecord(line)) out.push_back(std::move(*r));
  }
  return out;
}

// An empty folder name or a missing file gives no records and no error, since a day without usage
// has no file.
Result<std::vector<record>> readDaily(const std::string& dir, const std::string& day) {
  if (text::Trimmed(dir).empty()) return std::vector<record>{};
  const std::string path = (fs::path(dir) / (day + ".jsonl")).string();
  std::ifstream in(path, std::ios::binary);
  // A failed open alone does not say why. Only a file known to be absent counts as empty; if it
  // exists, or the check itself fails, the caller gets an error.
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::vector<record>{};
    return std::unexpected(Error::New(text::Sprintf("open %s: cannot read", path)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error::New(text::Sprintf("read %s: input/output error", path)));
  auto records = decodeRecords(data);
  if (!records) return std::unexpected(text::GoErrorf("read %s: %w", path, records.error()));
  return records;
}

// Lists the folder once instead of trying to open each day's file. A day without a file has no key
// in the result, so callers that need a row per day must add it themselves. The first file that
// cannot be read fails the whole range.
Result<std::map<std::string, std::vector<record>>> readDailyRange(const std::string& dir,
                                                                 const std::vector<std::string>& days) {
  std::map<std::string, std::vector<record>> out;
  if (text::Trimmed(dir).empty() || days.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that does not exist yet means that nothing has been recorded.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(Error::New(text::Sprintf("open %s: %s", dir, ec.message())));
  }
  const std::set<std::string> wanted(days.begin(), days.end());
  for (const auto& entry : it) {
    std::error_code kind;
    if (entry.is_directory(kind)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    const std::string day = name.substr(0, name.size() - 6);
    if (!wanted.contains(day)) continue;
    auto records = readDaily(dir, day);
    if (!records) return std::unexpected(records.error());
    out[day] = std::move(*records);
  }
  return out;
}

// ---- Recorder ----

struct Recorder::dispatcher {
  static constexpr size_t kQueue = 2048;
  explicit dispatcher(Writer w) : writer(std::move(w)) {
    // Started in the body, when the mutex, condition and queue that run() uses have been
    // constructed.
    task = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // Either a record to append or, when flush is set, a marker whose record is ignored.
  struct item {
    record r;
    std::shared_ptr<std::promise<void>> flush;
  };
  // Never waits: a full queue sheds the record.
  void enqueue(item it) {
    std::lock_guard lock(mu);
    if (queue.size() >= kQueue) return;
    queue.push_back(std::move(it));
    cv.notify_all();
  }
  // Puts a marker behind the records already queued and waits until the thread reaches it. With
  // one thread taking items in order, each of those records has then been tried. Failed appends
  // are not reported here.
  Error flush(const Context& ctx) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::unique_lock lock(mu);
      // Unlike enqueue, this waits for room, since a shed marker would never be answered. The
      // short waits let it notice a context that has ended.
      while (queue.size() >= kQueue) {
        if (ctx.Done()) return ctx.Err();
        cv.wait_for(lock, std::chrono::milliseconds(10));
      }
      // The promise is shared with the queue, so the thread can still fulfil it after a caller
      // whose context ended has left.
      queue.push_back({record{}, done});
      cv.notify_all();
    }
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (ctx.Done()) return ctx.Err();
    }
    return {};
  }
  void run(std::stop_token stop) {
    for (;;) {
      item it;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [&] { return !queue.empty(); });
        // A stop ends the loop only once the queue is empty, so records queued before it are still
        // appended.
        if (queue.empty()) return;
        it = std::move(queue.front());
        queue.pop_front();
        // Wakes a flush waiting for room. The lock is dropped before the append, which may wait
        // seconds for the file lock, so enqueue is not held up meanwhile.
        cv.notify_all();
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
  std::condition_variable_any cv;
  std::deque<item> queue;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the queue
  // and mutex still exist.
  std::jthread task;
};

namespace {

// Returns null for an empty folder, which turns recording off in the Recorder methods that check
// for it.
std::shared_ptr<Recorder::dispatcher> dispatcherFor(const Writer& w) {
  if (w.Dir().empty()) return nullptr;
  static std::mutex mu;
  // Each folder's task runs until the process ends.
  static auto* registry = new std::map<std::string, std::shared_ptr<Recorder::dispatcher>>();
  std::lock_guard lock(mu);
  auto& slot = (*registry)[w.Dir()];
  // The first writer for a folder is copied in, together with its usage manager; later writers for
  // the same folder text share that copy.
  if (!slot) slot = std::make_shared<Recorder::dispatcher>(w);
  return slot;
}

// Time and offset are taken when the event arrives, not when the line is written, so a record made
// just before midnight keeps its day however long it waits in the queue.
record stamped(std::string_view source) {
  record r;
  r.Timestamp = DefaultClock().Now();
  r.OffsetSeconds = platform::LocalZoneAt(r.Timestamp).offset_seconds;
  r.Source = std::string(source);
  return r;
}

}  // namespace

Recorder::Recorder(event::SinkPtr inner, std::string_view dir, std::string_view source)
    : event::AuditForwarder(inner), inner_(std::move(inner)), writer_(dir), source_(text::Trimmed(source)) {
  // Must come before dispatcherFor, which copies the writer: a manager set afterwards would not
  // reach the copy that does the appending, and no receipts would be sent.
  writer_.setUsage(managerForUsage(writer_.Dir()));
  dispatcher_ = dispatcherFor(writer_);
}

std::shared_ptr<Recorder> NewRecorder(event::SinkPtr inner, std::string_view dir, std::string_view source) {
  return std::make_shared<Recorder>(std::move(inner), dir, source);
}

void Recorder::Emit(event::Event e) {
  // A usage event that reports requests but no tokens, such as 0 tokens and 1 request, is recorded
  // but not passed on to the inner sink.
  const bool requestOnly =
      e.Kind == event::Kind::kUsage && e.Usage && e.Usage->TotalTokens <= 0 && e.Usage->RequestCount > 0;
  // Recording is one queue put that never waits, so it goes first and the
  // event is then handed on whole.
  switch (e.Kind) {
    case event::Kind::kUsage:
      recordProviderUsage(e.ModelRef, e.Usage.get(), e.CostQuote.get(), e.UsageSource);
      break;
    case event::Kind::kGuardianAssessment:
      // The reviewer's own model call, on the guardian's model.
      if (e.Guardian.Usage) recordProviderUsage(e.ModelRef, e.Guardian.Usage.get(), nullptr, "");
      break;
    case event::Kind::kTurnStarted:
      turnCounted_ = false;
      break;
    case event::Kind::kTurnDone:
      enqueueTurn();
      // Tells RecordTurnCompletion that this turn has already been queued.
      turnCounted_ = true;
      break;
    default:
      break;
  }
  if (inner_ && !requestOnly) inner_->Emit(std::move(e));
}

void Recorder::recordProviderUsage(const std::string& model_ref, const provider::Usage* u,
                                   const billing::CostQuote* q, std::string_view usage_source) {
  // Usage with neither tokens nor requests is dropped, but a request without tokens is kept.
  if (!dispatcher_ || !u || (u->TotalTokens < 1 && u->RequestCount < 1)) return;
  record r = stamped(source_);
  r.ModelRef = model_ref;
  r.Prompt = u->PromptTokens;
  r.Completion = u->CompletionTokens;
  r.Reasoning = u->ReasoningTokens;
  r.CacheHit = u->CacheHitTokens;
  r.CacheMiss = u->CacheMissTokens;
  r.Total = u->TotalTokens;
  // Tokens imply at least one request, so 500 tokens with a count of 0 are recorded as 1.
  r.Requests = u->RequestCount > 0 ? u->RequestCount : 1;
  r.UsageSource = text::Trimmed(usage_source);
  if (q) {
    r.HasQuote = true;
    r.CostAmount = q->Original.Amount;
    r.CostCurrency = q->Original.Currency;
    // Each total is kept as currency and amount in one text, such as "USD:0.25".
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
    // A valuation the quote lacks leaves the field empty, which keeps it apart from a value of
    // zero.
    if (auto it = q->Valuations.find("CNY"); it != q->Valuations.end()) r.ValuationCNY = it->second.Money.Amount;
    if (auto it = q->Valuations.find("USD"); it != q->Valuations.end()) r.ValuationUSD = it->second.Money.Amount;
  }
  dispatcher_->enqueue({std::move(r), nullptr});
}

void Recorder::enqueueTurn() {
  if (!dispatcher_) return;
  record r = stamped(source_);
  r.Turn = true;
  dispatcher_->enqueue({std::move(r), nullptr});
}

void Recorder::RecordTurnCompletion() {
  // The controller may end one turn both ways; it is still one turn.
  if (turnCounted_.exchange(false)) return;
  enqueueTurn();
}

// The queue goes first because its appends produce the receipts that the catalog must then take
// in; the other way round, receipts could arrive after the catalog's flush. Without a catalog,
// emptying the queue is all there is to do.
Error Recorder::Flush(const Context& ctx) {
  if (dispatcher_) {
    if (Error err = dispatcher_->flush(ctx)) return err;
  }
  if (const auto& m = writer_.usage()) {
    if (auto cat = m->catalog()) return cat->Flush(ctx);
  }
  return {};
}

}  // namespace qm::stats
