/*
 * Runs functions as background jobs on a shared executor and answers later questions about them:
 * output, status, listings, completion notes. StartForSession files a job under a session-and-id
 * key and hands its function to runTask, which sends output through the job's mask to a tail and a
 * log, picks the final status and closes the done signal. A kill marks the job and cancels its
 * context; the end still comes through runTask. The manager's mutex guards the maps, counter,
 * notes and reservations, a job's own mutex its output and status; where both are held, the
 * manager's is taken first.
 */
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/executor.h"
#include "fileutil/tempsweep.h"
#include "log/log.h"
#include "event/notice.h"
#include "jobs/jobs_internal.h"
#include "json/writer.h"
#include "platform/host.h"
#include "platform/random.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::jobs {

// ---- Small shared pieces ----

detail::Signal::Signal() {
  // A cancellable context serves as a one-shot event: closing cancels it, and waiters use the
  // ordinary Done and OnDone calls, so waitFirst can watch job ends like any other context.
  auto [c, cancel] = WithCancel(Background());
  ctx = c;
  close = cancel;
}

std::string ToJSON(const View& v) {
  json::Writer w;
  w.BeginObject()
      .KeyString("id", v.ID)
      .KeyString("kind", v.Kind)
      .KeyString("label", v.Label)
      .KeyString("status", v.Status)
      .KeyInt("startedAt", v.StartedAt)
      .EndObject();
  // A writer that can't finish yields an empty string here rather than an error.
  return std::move(w).Finish().value_or("");
}

Status Job::CurrentStatus() const {
  std::lock_guard lock(mu);
  return status;
}

// The contexts keep the order of targets, so an index among them names the target at the same
// place.
std::vector<Context> SessionTeardown::DoneChannels() const {
  std::vector<Context> out;
  out.reserve(targets.size());
  for (const auto& t : targets) out.push_back(t.done->ctx);
  return out;
}

// Takes a negative d when a task ends. Waiters wake once the count is zero or less, so an Add for
// new work must come before that work can end.
void Manager::WaitGroup::Add(int64_t d) {
  std::lock_guard lock(mu);
  n += d;
  if (n <= 0) cv.notify_all();
}

void Manager::WaitGroup::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return n <= 0; });
}

// Checks a name that becomes part of a job's key or id. An empty session passes, an empty kind
// does not. Positions in the messages are byte offsets from zero: "a/b" is refused at index 1.
Error validatePathSegment(std::string_view value, std::string_view field) {
  if (field == "kind" && value.empty()) return Error::New(text::Sprintf("jobs: %s must not be empty", field));
  size_t i = 0;
  while (i < value.size()) {
    auto [r, size] = text::DecodeRune(value.substr(i));
    if (r < 32 || r == 127) {
      return Error::New(text::Sprintf("jobs: %s contains control character 0x%02x at index %d", field,
                                      static_cast<int64_t>(r), static_cast<int64_t>(i)));
    }
    if (r == '/' || r == '\\') {
      return Error::New(text::Sprintf("jobs: %s contains path separator %s at index %d", field, text::QuoteRune(r),
                                      static_cast<int64_t>(i)));
    }
    // A decoded size of zero still moves on by one byte, otherwise the loop would not end.
    i += size > 0 ? size : 1;
  }
  if (value == "." || value == "..") return Error::New(text::Sprintf("jobs: %s is reserved (%q)", field, value));
  return Error();
}

// The NUL between the parts keeps pairs such as ("a", "bc") and ("ab", "c") apart.
// validatePathSegment refuses NUL as a control character, so neither part of a started job's key
// contains one.
std::string jobKey(std::string_view session, std::string_view id) {
  std::string k(text::TrimSpace(session));
  k.push_back('\0');
  k += text::TrimSpace(id);
  return k;
}

// A blank filter matches the jobs of every session.
bool sessionMatches(std::string_view filter, const Job& job) {
  std::string_view f = text::TrimSpace(filter);
  return f.empty() || text::TrimSpace(job.SessionID) == f;
}

// Keeps the last n bytes of tail plus chunk. With n = 5, "abcd" and "xyz" make 7 bytes, so 2 are
// erased and "cdxyz" remains. The cut counts bytes and may fall inside a UTF-8 character.
std::string appendTail(std::string tail, std::string_view chunk, size_t n) {
  if (n == 0) return "";
  if (chunk.size() >= n) return std::string(chunk.substr(chunk.size() - n));
  if (tail.size() + chunk.size() > n) tail.erase(0, tail.size() + chunk.size() - n);
  tail += chunk;
  return tail;
}

std::string lastBytes(std::string_view s, size_t n) { return std::string(s.size() > n ? s.substr(s.size() - n) : s); }

std::string jobName(std::string_view id, std::string_view label) {
  return label.empty() ? std::string(id) : text::Sprintf("%s (%s)", id, label);
}

// Blocks until one of the signals is done and returns its index, the lowest if several are. The
// list must not be empty, since nothing would ever wake the wait.
size_t waitFirst(const std::vector<Context>& signals) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the callbacks, so one that is still running when this function returns does not
  // touch a dead stack frame.
  auto w = std::make_shared<Waker>();
  std::vector<uint64_t> ids;
  ids.reserve(signals.size());
  for (const auto& s : signals) {
    ids.push_back(s.OnDone([w] {
      std::lock_guard lock(w->mu);
      w->woken = true;
      w->cv.notify_all();
    }));
  }
  size_t hit = 0;
  // The signals are scanned before each wait, so one that was done from the start is found without
  // any wake-up. The woken flag remembers a callback that fires between the scan and the wait.
  for (;;) {
    bool found = false;
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i].Done()) {
        hit = i;
        found = true;
        break;
      }
    }
    if (found) break;
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->woken; });
    // Reset before the next scan: a signal that fires during that scan sets it again and the
    // following wait returns at once.
    w->woken = false;
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnDone(ids[i]);
  return hit;
}

// ---- Owner ids ----

namespace {

struct OwnerSet {
  std::shared_mutex mu;
  std::set<std::string> ids;
};

// The set is allocated once and not destroyed, so a manager released while the program exits can
// still take its id out.
OwnerSet& owners() {
  static OwnerSet* s = new OwnerSet();
  return *s;
}

// Shared by the owner ids and the temporary folder names, so two fallback names made in one
// process differ in their last number.
std::atomic<int64_t> g_ownerFallback{0};

}  // namespace

// Ids are stored trimmed, as the lookup and the removal trim theirs too. A blank id is not stored
// and does not count as live.
void registerManagerOwner(std::string_view id) {
  std::string t(text::TrimSpace(id));
  if (t.empty()) return;
  std::unique_lock lock(owners().mu);
  owners().ids.insert(std::move(t));
}

bool managerOwnerIsLive(std::string_view id) {
  std::string t(text::TrimSpace(id));
  if (t.empty()) return false;
  std::shared_lock lock(owners().mu);
  return owners().ids.count(t) > 0;
}

void unregisterManagerOwner(std::string_view id) {
  std::unique_lock lock(owners().mu);
  owners().ids.erase(std::string(text::TrimSpace(id)));
}

// Sixteen random bytes become 32 hex digits, high half first: 0xAF gives "af". Without randomness
// the id is made of process id, time in nanoseconds and a counter.
std::string newManagerOwnerID() {
  std::array<uint8_t, 16> buf{};
  if (platform::CryptoRandom(buf)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : buf) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return text::Sprintf("%d-%d-%d", static_cast<int64_t>(getpid()), ns, g_ownerFallback.fetch_add(1) + 1);
}

// ---- Construction ----

Option WithStalledWarningAfter(Duration d) {
  // A zero or negative duration leaves the setting as it was, so this option can't turn the
  // warning off.
  return [d](Manager& m) {
    if (d > Duration::zero()) m.stalledWarning_ = d;
  };
}

Option WithSessionOwnershipProbe(SessionProbe probe) {
  return [probe = std::move(probe)](Manager& m) { m.sessionOwnershipProbe_ = probe; };
}

Option WithClock(Clock* clock) {
  // The clock is kept as a pointer, so it must outlive the manager. A null one leaves the default
  // in place.
  return [clock](Manager& m) {
    if (clock) m.clock_ = clock;
  };
}

Manager::Manager() = default;

Manager::~Manager() { Impl::releaseOwner(*this); }

namespace {

constexpr std::string_view kTempRootPrefix = "quillmot-jobs-";
constexpr std::string_view kTempRootOwner = ".owner.lock";

void sweepStaleTempRootsNow(const std::string& base) {
  const int removed = fileutil::SweepStaleTemporaries(
      base, {{kTempRootPrefix, fileutil::TempName::Chars::Hex, "", true}}, std::chrono::hours(1), false,
      [](const std::filesystem::path& dir) {
        // Getting the lock shows that no living manager holds the folder, so it is given back at
        // once and the answer is false. True means the folder is in use.
        auto owner = filelock::TryAcquire((dir / kTempRootOwner).string());
        if (!owner) return true;
        owner->Release();
        return false;
      });
  if (removed > 0) log::Info("jobs: removed stale job folders", {{"dir", base}, {"count", int64_t{removed}}});
}

// The job folders of managers that a kill stopped before they removed them,
// once per process: untouched for an hour and held by no living manager.
// In the caller's way, but only names are looked at before one of ours: a
// task of its own could still run while the program's exit tears down what
// it uses.
void sweepStaleTempRoots(const std::string& base) {
  static std::once_flag once;
  // The first caller's base is the one swept; later managers skip this even if their temporary
  // folder is another.
  std::call_once(once, [&] { sweepStaleTempRootsNow(base); });
}

}  // namespace

ManagerPtr NewManager(event::SinkPtr sink, std::vector<Option> options) {
  auto m = std::make_shared<Manager>();
  // The no-op sink stands in for a null one, so emit can call the sink without a check.
  m->sink_ = sink ? std::move(sink) : event::NopSink();
  m->clock_ = &DefaultClock();
  auto [root, cancel] = WithCancel(Background());
  m->root_ = root;
  m->cancel_ = cancel;
  {
    // The root of jobs whose session has no transcript folder yet.
    std::string base = platform::TempDir();
    // The sweep comes before this manager makes its own folder, so it can't meet it.
    sweepStaleTempRoots(base);
    std::array<uint8_t, 8> buf{};
    std::string suffix;
    if (platform::CryptoRandom(buf)) {
      for (uint8_t b : buf) suffix += text::Sprintf("%02x", static_cast<int64_t>(b));
    } else {
      suffix = text::Sprintf("%d-%d", static_cast<int64_t>(getpid()), g_ownerFallback.fetch_add(1) + 1);
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(base) / (std::string(kTempRootPrefix) + suffix);
    // create_directory gives false for a folder that already exists and fails when the parent is
    // missing. In both cases tempRoot_ stays empty, so a folder made by someone else is not taken
    // over.
    if (std::filesystem::create_directory(dir, ec) && !ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      m->tempRoot_ = dir.string();
      // The lock stays with the manager and is what the sweep of another process tests before it
      // removes a folder.
      if (auto owner = filelock::TryAcquire((dir / kTempRootOwner).string())) m->tempRootOwner_ = std::move(*owner);
    }
  }
  m->ownerID_ = newManagerOwnerID();
  registerManagerOwner(m->ownerID_);
  // Options run last, so they override the defaults set above. Empty ones are skipped.
  for (auto& opt : options) {
    if (opt) opt(*m);
  }
  return m;
}

void Manager::SetTaskRecorder(std::shared_ptr<TaskRecorder> recorder) {
  std::lock_guard lock(mu_);
  taskRecorder_ = std::move(recorder);
}

void Manager::Impl::releaseOwner(Manager& m) {
  // The once flag lets the destructor call this again after an earlier release.
  std::call_once(m.ownerDone_, [&] { unregisterManagerOwner(m.ownerID_); });
}

int64_t Manager::Impl::nowMs(Manager& m) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m.clock_->Now().time_since_epoch()).count();
}

// The caller holds mu_. With a session the key must match exactly; without one the jobs are
// searched in order by id alone. That finds a single job, since all ids end in a number from one
// counter.
JobPtr Manager::Impl::findJobLocked(Manager& m, std::string_view session, std::string_view id) {
  std::string_view s = text::TrimSpace(session);
  std::string_view i = text::TrimSpace(id);
  if (!s.empty()) {
    auto it = m.jobs_.find(jobKey(s, i));
    return it == m.jobs_.end() ? nullptr : it->second;
  }
  for (const auto& key : m.order_) {
    auto it = m.jobs_.find(key);
    if (it != m.jobs_.end() && it->second->ID == i) return it->second;
  }
  return nullptr;
}

void Manager::Impl::emit(Manager& m, event::Event e) { m.sink_->Emit(std::move(e)); }

void Manager::Impl::emitIfActive(Manager& m, std::string_view session, event::Event e) {
  std::string active;
  {
    // The active session is copied and the lock dropped before emitting, so a sink that calls back
    // into the manager does not deadlock.
    std::lock_guard lock(m.mu_);
    active = m.active_;
  }
  std::string_view s = text::TrimSpace(session);
  // A notice is dropped when both sessions are set and differ. A job without a session, or a
  // manager without an active one, lets it through.
  if (!active.empty() && !s.empty() && active != s) return;
  emit(m, std::move(e));
}

namespace {

event::Event notice(event::Level level, std::string text, std::string detail = "") {
  return event::Notice(level, std::move(text), std::move(detail));
}

// The job's function, with an exception turned into the job's failure.
RunResult runRecovered(const RunFunc& run, const Context& ctx, const Writer& w) {
  // An exception that got past this point would skip the rest of runTask: the done signal would
  // stay open, the release would not run and the wait group would keep its count.
  try {
    return run(ctx, w);
  } catch (const std::exception& e) {
    return RunResult{"", Error::New(text::Sprintf("internal error: panic: %v\n%s", e.what(), "(no stack trace)"))};
  } catch (...) {
    return RunResult{"", Error::New("internal error: panic: unknown exception\n(no stack trace)")};
  }
}

const ContextKey<std::shared_ptr<Manager>> kManagerKey{"jobs.manager"};
const ContextKey<std::string> kSessionKey{"jobs.session"};
// Weak, so a context that outlives the job does not keep the job and its output in memory.
const ContextKey<std::weak_ptr<Job>> kJobKey{"jobs.job"};

}  // namespace

// ---- Context values ----

Context WithManager(const Context& ctx, ManagerPtr m) { return WithValue(ctx, kManagerKey, std::move(m)); }
// Stores a null manager that hides one set further out. FromContext then returns null, the same as
// for a context that had none.
Context WithoutManager(const Context& ctx) { return WithValue(ctx, kManagerKey, std::shared_ptr<Manager>()); }
ManagerPtr FromContext(const Context& ctx) {
  const auto* m = ctx.Value(kManagerKey);
  return m ? *m : nullptr;
}
Context WithSession(const Context& ctx, std::string_view session) {
  return WithValue(ctx, kSessionKey, std::string(text::TrimSpace(session)));
}
std::string SessionFromContext(const Context& ctx) {
  const auto* s = ctx.Value(kSessionKey);
  return s ? std::string(text::TrimSpace(*s)) : std::string();
}

namespace {

JobPtr jobFromContext(const Context& ctx) {
  const auto* j = ctx.Value(kJobKey);
  return j ? j->lock() : nullptr;
}

}  // namespace

// Does nothing outside a job or once the job is gone. Several calls add up, in the order they
// came.
void PublishEvidence(const Context& ctx, const std::vector<evidence::Receipt>& receipts) {
  JobPtr job = jobFromContext(ctx);
  if (!job || receipts.empty()) return;
  std::lock_guard lock(job->mu);
  job->evidence.Receipts.insert(job->evidence.Receipts.end(), receipts.begin(), receipts.end());
}

// ---- Start ----

JobPtr Manager::Impl::startInvalid(Manager& m, const std::string& session, const std::string& kind,
                                   std::string_view label, const Error& err, ReleaseFunc release) {
  // Builds a job that has already failed. It is filed like a real one, so its id can be looked up,
  // and artifact.err carries the reason that OutputForSession appends.
  auto job = std::make_shared<Job>();
  job->Kind = kind;
  job->Label = std::string(label);
  job->SessionID = session;
  job->status = std::string(kStatusFailed);
  int64_t now = nowMs(m);
  job->times = {now, now, now};
  job->runReturned = true;
  job->artifact.complete = false;
  job->artifact.err = err.Message();
  {
    std::lock_guard lock(m.mu_);
    job->ID = text::Sprintf("invalid-%d", ++m.seq_);
    std::string key = jobKey(session, job->ID);
    m.jobs_[key] = job;
    m.order_.push_back(key);
  }
  job->done->close();
  // The function that would have led to the release does not run, so it is called here. A refused
  // start gives back what its caller holds, too.
  if (release) release();
  recordCompletion(m, session, job->ID, kind, job->Label, kStatusFailed, err);
  return job;
}

JobPtr Manager::StartForSession(std::string_view session, std::string_view kind, std::string_view label, RunFunc run,
                                ReleaseFunc release) {
  std::string s(text::TrimSpace(session));
  std::string k(text::TrimSpace(kind));
  if (Error e = validatePathSegment(s, "parentSession")) return Impl::startInvalid(*this, s, k, label, e, release);
  if (Error e = validatePathSegment(k, "kind")) return Impl::startInvalid(*this, s, k, label, e, release);

  auto job = std::make_shared<Job>();
  job->Kind = k;
  job->Label = std::string(label);
  job->SessionID = s;
  job->status = std::string(kStatusRunning);
  job->release = std::move(release);
  Context jobCtx;
  std::shared_ptr<TaskRecorder> recorder;
  {
    // Number, artifact and map entries are made under one lock, so a job can't be looked up half
    // filed. The counter serves all kinds: bash-1 may be followed by task-2.
    std::lock_guard lock(mu_);
    job->ID = text::Sprintf("%s-%d", k, ++seq_);
    auto [c, cancel] = WithCancel(root_);
    job->cancel = cancel;
    // The context derives from the manager's root, so cancelling the root reaches every job
    // started here. It also carries the session and the job for PublishEvidence.
    jobCtx = WithValue(WithSession(c, s), kJobKey, std::weak_ptr<Job>(job));
    int64_t now = Impl::nowMs(*this);
    job->times.started = job->times.activity = now;
    Impl::openArtifactLocked(*this, *job);
    std::string key = jobKey(s, job->ID);
    jobs_[key] = job;
    order_.push_back(key);
    recorder = taskRecorder_;
  }
  {
    std::lock_guard lock(job->mu);
    // A failed write does not stop the job; the reason is noted and shown with its output.
    if (auto r = Impl::writeJobMetaLocked(*this, *job, kStatusRunning); !r) {
      Impl::noteArtifactErr(*job, r.error().Message());
    }
  }
  std::string text = job->Label.empty() ? text::Sprintf("background %s started: %s", k, job->ID)
                                        : text::Sprintf("background %s started: %s (%s)", k, job->ID, job->Label);
  // Notice and recorder come before the launch below, so a quick job can't report its end before
  // its start.
  Impl::emitIfActive(*this, s, notice(event::Level::kInfo, text));
  if (recorder) recorder->RecordStart(job->ID, k, job->Label);

  auto self = shared_from_this();
  // Counted before the task is handed over: a waiter must not see zero while the job is still
  // queued.
  wg_->Add(1);
  if (stalledWarning_ > Duration::zero()) {
    // The monitor has a count of its own, apart from the one runTask takes off.
    wg_->Add(1);
    Executor::Shared().Go([self, job](const Context&) { Impl::monitorStalled(self, job); });
  }
  // A job that ignores cancellation is let go after the teardown grace, so
  // its thread belongs to the shared executor rather than to the manager.
  Executor::Shared().Go(
      [self, job, jobCtx, run = std::move(run)](const Context&) { Impl::runTask(self, job, jobCtx, run); });
  return job;
}

void Manager::Impl::writeOutput(Manager& m, Job& job, std::string_view chunk) {
  // written counts the bytes as the job produced them, tailTotal those that came out of the mask,
  // so the two can differ while the mask holds some back.
  std::lock_guard lock(job.mu);
  job.times.activity = nowMs(m);
  job.written += static_cast<int64_t>(chunk.size());
  appendOutputLocked(job, job.mask.Write(chunk));
}

void Manager::Impl::appendOutputLocked(Job& job, std::string_view chunk) {
  // The caller holds the job's lock. An empty chunk still goes on when the mask holds text back,
  // because watches are given that held text as well.
  if (chunk.empty() && job.mask.Held().empty()) return;
  job.tail = appendTail(std::move(job.tail), chunk, kTailLimit);
  job.tailTotal += static_cast<int64_t>(chunk.size());
  notifyWatchesLocked(job, chunk, job.mask.Held());
  writeLogLocked(job, chunk);
}

void Manager::Impl::runTask(const ManagerPtr& mp, const JobPtr& job, const Context& ctx, RunFunc run) {
  Manager& m = *mp;
  // Shared ownership: a child's output may still arrive after the function returned.
  Writer w = [mp, job](std::string_view chunk) { writeOutput(*mp, *job, chunk); };
  RunResult rr = runRecovered(run, ctx, w);
  ReleaseFunc release;
  {
    std::lock_guard lock(job->mu);
    job->runReturned = true;
    // Brings out what the mask still holds, so the last output stands before the final text.
    appendOutputLocked(*job, job->mask.Flush());
    // Moved out under the lock and called without it: the release runs once and may itself use the
    // job.
    release = std::move(job->release);
    job->release = nullptr;
  }
  if (release) release();

  std::string final;
  // Cancellation outranks the result: a function that returns normally after its context ended
  // still counts as killed.
  if (ctx.Done()) {
    final = std::string(kStatusKilled);
  } else if (!rr.Err) {
    final = std::string(kStatusDone);
  } else {
    final = std::string(kStatusFailed);
    // The error text becomes the final text when the function gave none, so a reader of the output
    // sees the cause.
    if (rr.Text.empty()) rr.Text = rr.Err.Message();
  }
  int64_t finish = nowMs(m);
  // The final text does not pass through the job's mask, so it is redacted here before it reaches
  // log, result or tail.
  rr.Text = secrets::RedactKnownSecrets(rr.Text);
  if (!rr.Text.empty()) {
    std::lock_guard lock(job->mu);
    if (job->artifact.file.IsOpen()) {
      writeLogLocked(*job, rr.Text);
    } else {
      job->result = rr.Text;
    }
    job->tail = appendTail(std::move(job->tail), rr.Text, kTailLimit);
    job->tailTotal += static_cast<int64_t>(rr.Text.size());
    // Marks where the final text ends in the stream. After 10 bytes of output and "final" it is
    // 15; a tail read that gets this far has delivered the text.
    job->resultEnd = job->tailTotal;
  }
  std::string dir = artifactTargetDirForJob(m, *job);
  {
    std::lock_guard lock(job->mu);
    // The log is closed before it is moved, and the finish time is set before the metadata is
    // written. A failure in either step is noted and the job still ends.
    closeLogLocked(*job);
    job->times.finished = finish;
    if (auto r = moveArtifactToDirLocked(*job, dir); !r) noteArtifactErr(*job, "migration: " + r.error().Message());
    if (auto r = writeJobMetaLocked(m, *job, final); !r) noteArtifactErr(*job, "metadata: " + r.error().Message());
  }
  std::string session;
  {
    std::lock_guard lock(m.mu_);  // adoption may re-file the job
    session = job->SessionID;
  }
  // Recorded before the done signal closes, so whoever waits for the job finds its note ready to
  // drain.
  recordCompletion(m, session, job->ID, job->Kind, job->Label, final, rr.Err);
  {
    std::lock_guard lock(job->mu);
    // A kill that arrived after the result was chosen keeps its mark.
    if (job->status != kStatusKilled) job->status = final;
    // Reads of a job with a log file go to that file, so once it is complete the copies in memory
    // can go. Otherwise they stay, being what is left to read.
    if (!job->artifact.path.empty() && job->artifact.complete) {
      job->result.clear();
      job->tail.clear();
    }
  }
  // Closed after the status and the buffers are settled, so a woken waiter sees their final state.
  job->done->close();
  m.wg_->Add(-1);
}

// ---- Completion notes ----

void Manager::Impl::recordCompletion(Manager& m, const std::string& session, const std::string& id,
                                     const std::string& kind, const std::string& label, std::string_view status,
                                     const Error& err) {
  std::string name = jobName(id, label);
  std::string s(text::TrimSpace(session));
  bool allowed = false;
  std::shared_ptr<TaskRecorder> recorder;
  {
    std::lock_guard lock(m.mu_);
    // A session being torn down gets no note, no recorder call and no notice. The count test comes
    // first because operator[] would add an entry.
    if (!s.empty() && m.destroying_.count(s) && m.destroying_[s]) return;
    m.completed_.push_back({s, text::Sprintf("%s — %s", name, status)});
    // The note is kept for any session, but the notice is for the active one, with the same rule
    // as in emitIfActive.
    allowed = m.active_.empty() || s.empty() || s == m.active_;
    recorder = m.taskRecorder_;
  }
  if (recorder) recorder->RecordDone(id, status, err);
  if (!allowed) return;
  if (status == kStatusFailed) {
    emit(m, notice(event::Level::kWarn, text::Sprintf("background %s failed: needs attention", kind),
                   text::Sprintf("background %s failed: %s — %v", kind, id, err)));
  } else if (status == kStatusKilled) {
    emit(m, notice(event::Level::kInfo, text::Sprintf("background %s killed: %s", kind, id)));
  } else {
    emit(m, notice(event::Level::kInfo, text::Sprintf("background %s finished: %s", kind, id)));
  }
}

// Hands out each note once and leaves those of other sessions in their order. A blank session
// takes them all.
std::string Manager::DrainCompletedNoteForSession(std::string_view session) {
  std::string_view s = text::TrimSpace(session);
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    std::vector<Completion> kept;
    for (auto& c : completed_) {
      if (s.empty() || c.sessionID == s) {
        taken.push_back(std::move(c.text));
      } else {
        kept.push_back(std::move(c));
      }
    }
    completed_ = std::move(kept);
  }
  if (taken.empty()) return "";
  return "Background job updates since your last message: " + text::Join(taken, "; ") +
         ". Read their output with bash_output or wait if you still need it.";
}

void Manager::SetActiveSession(std::string_view session) {
  std::lock_guard lock(mu_);
  active_ = std::string(text::TrimSpace(session));
}

// ---- Kill, output, listings ----

bool Manager::KillForSession(std::string_view session, std::string_view id) {
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    job = Impl::findJobLocked(*this, session, id);
  }
  if (!job) return false;
  CancelFunc cancel;
  {
    std::lock_guard lock(job->mu);
    // A second kill, or one after the job's end, returns false. The status says killed from here
    // on, though the function may run for a while yet.
    if (job->status != kStatusRunning) return false;
    job->status = std::string(kStatusKilled);
    cancel = job->cancel;
  }
  // Called without the job's lock, so a cancellation callback that needs the lock can take it.
  cancel();
  return true;
}

Manager::Output Manager::OutputForSession(std::string_view session, std::string_view id) {
  JobPtr job;
  {
    std::lock_guard lock(mu_);
    job = Impl::findJobLocked(*this, session, id);
  }
  if (!job) return {};
  std::lock_guard lock(job->mu);
  std::string out;
  if (!job->artifact.path.empty()) {
    out = Impl::readArtifactSinceOffsetLocked(*job);
  } else {
    // readOffset counts bytes of the whole stream; what has left the tail is
    // reported as dropped rather than returned misaligned.
    int64_t tailStart = job->tailTotal - static_cast<int64_t>(job->tail.size());
    // If the tail holds bytes 100 to 150 and the reader stopped at 40, it gets "60 bytes dropped"
    // and then the whole tail.
    if (job->readOffset < tailStart) {
      out = text::Sprintf("… %d bytes dropped …\n", tailStart - job->readOffset) + job->tail;
    } else if (job->readOffset < job->tailTotal) {
      out = job->tail.substr(static_cast<size_t>(job->readOffset - tailStart));
    }
    job->readOffset = job->tailTotal;
    // The final text came through the tail: it is not handed out again.
    if (job->resultEnd >= 0 && job->readOffset >= job->resultEnd) job->resultRead = true;
  }
  // The separate result is the fallback when the stream has nothing new and the job is no longer
  // running. The flag keeps it to a single delivery.
  if (out.empty() && job->status != kStatusRunning && !job->resultRead) {
    out = job->result;
    job->resultRead = true;
  }
  // Unlike the output, this line comes with every read, on its own when there is no text.
  if (!job->artifact.err.empty()) {
    if (!out.empty()) out += "\n";
    out += "job artifact incomplete: " + job->artifact.err;
  }
  return {out, job->status, true};
}

// Goes by the done signal and not by the status: a killed job whose function has not returned is
// still listed, as running.
std::vector<View> Manager::RunningForSession(std::string_view session) {
  std::vector<View> out;
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    const Job& j = *it->second;
    if (!sessionMatches(session, j) || j.done->Closed()) continue;
    std::lock_guard jl(j.mu);
    out.push_back({j.ID, j.Kind, j.Label, std::string(kStatusRunning), j.times.started});
  }
  return out;
}

bool Manager::HasUnfinishedForSession(std::string_view session) { return !RunningForSession(session).empty(); }

// Holds a place for a job that is about to start. Unfinished jobs of the kind and places already
// held count together: two jobs and one held place refuse a further call with limit 3. The
// returned count leaves out the new place. A limit of zero or less means no limit.
Manager::Reservation Manager::ReserveStartForSession(std::string_view session, std::string_view kind, int limit) {
  if (limit <= 0) return {[] {}, 0, true};
  std::string key = jobKey(session, kind);
  // Counting and reserving share one lock, so two callers can't both take the last place.
  std::lock_guard lock(mu_);
  int count = 0;
  for (const auto& [k, j] : jobs_) {
    if (sessionMatches(session, *j) && j->Kind == kind && !j->done->Closed()) ++count;
  }
  if (auto it = reservations_.find(key); it != reservations_.end()) count += it->second;
  if (count >= limit) return {[] {}, count, false};
  ++reservations_[key];
  // An unused release does not keep the manager alive, and does nothing once the manager is gone.
  std::weak_ptr<Manager> weak = weak_from_this();
  // Copies of the release share this flag, so calling several of them gives back one place.
  auto once = std::make_shared<std::once_flag>();
  auto release = [weak, key, once] {
    std::call_once(*once, [&] {
      auto m = weak.lock();
      if (!m) return;
      std::lock_guard lock(m->mu_);
      auto it = m->reservations_.find(key);
      if (it == m->reservations_.end()) return;
      if (--it->second <= 0) m->reservations_.erase(it);
    });
  };
  return {release, count, true};
}

}  // namespace qm::jobs
