// The gate's memory: episodes, observed results, diagnosis notes, snapshots
// and their ordered writes.
#include <algorithm>

#include "recovery/gate_internal.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

// Keeps what the gate remembers per task, the last failure with its notes and a failure count per
// operation, and saves it through the Persist callback. ObserveResult adds or clears that state,
// and beginEpisodeLocked discards it along with every open prompt. mu_ guards the gate and
// persist_->mu guards the write bookkeeping, taken in that order when both are needed. Each write
// is a full snapshot numbered under mu_, so a newer one replaces an older one. Dismissals
// collected under mu_ are sent after it is released.
constexpr uint8_t kMaxOperationCount = 255;

constexpr std::string_view kTransientGuidance =
    "The tool timed out or hit a transient execution limit. Inspect its current state and output before retrying "
    "so partial effects are not duplicated. Read-only diagnosis and unrelated work remain available without asking "
    "the user; retry the exact operation only after ruling out partial effects.";
constexpr std::string_view kGuidance =
    "A tool failed. Use read-only diagnosis as needed, continue unrelated work automatically, and do not ask the "
    "user unless a genuine product or plan choice is required. Repeated retries of the exact failed operation "
    "remain bounded.";

// Skips 0 on wrap-around, because ObserveResult reads a zero generation as "not given" and does no
// stale check for it.
uint64_t nextSeq(uint64_t v) { return v == UINT64_MAX ? 1 : v + 1; }

// A read_file call on a.txt that printed "x" gives "read_file (a.txt): x". Without a subject, a
// summary of the arguments takes its place.
std::string diagnosisNote(const agent::RecoveryObservation& o) {
  std::string label = clip(o.Tool, 120);
  if (label.empty()) label = "diagnostic";
  std::string detail = !o.Subject.empty() ? o.Subject : ArgsSummary(o.Args, 160);
  detail = clip(detail, 160);
  if (!detail.empty() && detail != label) label += " (" + detail + ")";
  std::string_view out = text::TrimSpace(o.Output);
  std::string note = out.empty() ? label + ": completed successfully" : label + ": " + std::string(out);
  return clipDiagnosisNote(note);
}

}  // namespace

// Blank ids share the "root" task. State and prompts are both keyed through here, so they meet
// under one name.
std::string taskKey(std::string_view task_id) {
  std::string t = text::Trimmed(task_id);
  return t.empty() ? "root" : t;
}

// ---- persistence ----

uint64_t AutoGuard::persistence::schedule(const std::string& key) {
  std::lock_guard l(mu);
  // Every scheduled job must reach finish() once, written or not, or flush() for its key never
  // returns.
  ++pending[key];
  return ++seq;
}

void AutoGuard::persistence::write(const writeJob& job) {
  {
    // writeMu lets one callback run at a time, while mu stays free during it so new jobs can be
    // scheduled.
    std::lock_guard w(writeMu);
    bool stale = false;
    {
      std::lock_guard l(mu);
      auto it = done.find(job.key);
      // Background and direct writes can arrive out of order. If job 5 is done and job 4 comes
      // next, job 4 is skipped, so old state does not overwrite new.
      stale = it != done.end() && job.seq < it->second;
    }
    if (!stale) {
      fn(job.key, job.tasks);
      std::lock_guard l(mu);
      auto& d = done[job.key];
      d = std::max(d, job.seq);
    }
  }
  finish(job.key);
}

void AutoGuard::persistence::finish(const std::string& key) {
  std::lock_guard l(mu);
  auto it = pending.find(key);
  // Just the last outstanding job of a key goes on. No older job can still arrive then, so the
  // done mark can be forgotten and the waiters woken.
  if (it == pending.end() || --it->second > 0) return;
  pending.erase(it);
  done.erase(key);
  cond.notify_all();
}

void AutoGuard::persistence::drain() {
  for (;;) {
    writeJob job;
    bool superseded = false;
    {
      std::lock_guard l(mu);
      if (queue.empty()) {
        // Cleared under the same lock that found the queue empty, so a job queued right after this
        // sees it and starts a new drain instead of being left behind.
        draining = false;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
      // A later job for the same key holds a full snapshot, so this one need not be written, but
      // it is still finished to keep the count right.
      superseded = std::any_of(queue.begin(), queue.end(), [&](const writeJob& j) { return j.key == job.key; });
    }
    if (superseded) {
      finish(job.key);
    } else {
      write(job);
    }
  }
}

void AutoGuard::persistence::flush(const std::string& key) {
  std::unique_lock l(mu);
  // Covers direct writes as well as queued ones, since both are counted in pending.
  cond.wait(l, [&] { return !pending.contains(key); });
}

// ---- construction, episodes, modes ----

AutoGuard::AutoGuard(Options opts) : opts_(std::move(opts)), persist_(std::make_shared<persistence>()) {
  persist_->fn = opts_.Persist;
}

AutoGuard::~AutoGuard() { writers_.Close(); }

std::shared_ptr<AutoGuard> NewGate(Options opts) { return std::make_shared<AutoGuard>(std::move(opts)); }

GateFactory AutoGuardFactory() {
  return [](Options o) -> std::shared_ptr<Gate> { return NewGate(std::move(o)); };
}

bool AutoGuard::active() const {
  // A gate without a Mode callback always counts as being in auto mode.
  if (!opts_.Mode) return true;
  return text::ToLower(text::TrimSpace(opts_.Mode())) == "auto";
}

Time AutoGuard::now() const { return opts_.Now ? opts_.Now->Now() : DefaultClock().Now(); }

std::string AutoGuard::EpisodeID() {
  std::lock_guard l(mu_);
  return episodeID_;
}

uint64_t AutoGuard::Generation() {
  std::lock_guard l(mu_);
  return generation_;
}

// Requires mu_. The caller must pass the result to sendDismissals after unlocking: the tables no
// longer know these queues, and the calls waiting on them would otherwise stay blocked.
std::vector<AutoGuard::dismissal> AutoGuard::dropPromptsLocked() {
  std::vector<dismissal> out;
  for (auto& [id, q] : waiters_) out.push_back({id, q});
  waiters_.clear();
  taskOf_.clear();
  pending_.clear();
  awaiting_.clear();
  return out;
}

// Requires mu_. Advancing the generation makes results of calls approved earlier stale, so a late
// failure from generation 4 is ignored once generation 5 is current.
std::vector<AutoGuard::dismissal> AutoGuard::beginEpisodeLocked() {
  episodeSeq_ = nextSeq(episodeSeq_);
  episodeID_ = "ep:" + std::to_string(episodeSeq_);
  generation_ = nextSeq(generation_);
  ++metrics_.EpisodeRotations;
  tasks_.clear();
  return dropPromptsLocked();
}

// "revise" makes the waiting askHuman block its call. A queue that already holds an answer keeps
// it.
void AutoGuard::sendDismissals(std::vector<dismissal> d) {
  for (auto& x : d)
    if (x.queue) (void)x.queue->TrySend(resolvePayload{"revise", std::string(kEpisodeChangedFeedback)});
}

void AutoGuard::BeginEpisode() {
  std::vector<dismissal> d;
  {
    std::lock_guard l(mu_);
    d = beginEpisodeLocked();
  }
  sendDismissals(std::move(d));
  persist();
}

std::vector<std::string> AutoGuard::OnModeChange(std::string_view given) {
  std::string mode = text::ToLower(text::TrimSpace(given));
  if (mode.empty()) return {};
  std::vector<dismissal> d;
  {
    std::lock_guard l(mu_);
    // The first report just sets the baseline; nothing has changed yet, so no episode begins.
    if (!haveMode_) {
      lastMode_ = mode;
      haveMode_ = true;
      return {};
    }
    if (mode == lastMode_) return {};
    lastMode_ = mode;
    ++metrics_.ModeResets;
    d = beginEpisodeLocked();
  }
  std::vector<std::string> ids;
  // Placeholders are dismissed too but not returned, since no approval id was bound to them.
  for (const auto& x : d)
    if (!x.id.starts_with("pending:")) ids.push_back(x.id);
  sendDismissals(std::move(d));
  persist();
  return ids;
}

// ---- observations ----

bool AutoGuard::addNote(activeFailure& f, std::string_view note) {
  // Returns false for an empty or repeated note, so callers can skip the write.
  std::string c = clipDiagnosisNote(note);
  if (c.empty() || std::find(f.diagnosis.begin(), f.diagnosis.end(), c) != f.diagnosis.end()) return false;
  f.diagnosis.push_back(std::move(c));
  f.diagnosis = trimDiagnosis(std::move(f.diagnosis));
  f.evidence.DiagnosisNotes = f.diagnosis;
  return true;
}

std::string AutoGuard::ObserveResult(const Context&, const agent::RecoveryObservation& o) {
  if (!active()) return {};
  const std::string key = taskKey(o.TaskID);
  std::lock_guard l(mu_);
  // A result from an earlier episode must neither clear nor create state in this one.
  if (o.Generation != 0 && o.Generation != generation_) {
    ++metrics_.StaleObservationsIgnored;
    return {};
  }
  auto it = tasks_.find(key);
  if (o.Success) {
    // Success of any mutation or verification clears the whole task, not just the operation that
    // failed.
    if (o.Verification || o.Mutates) {
      // Nothing to clear, nothing to write: a task without state stays so.
      if (it != tasks_.end()) {
        tasks_.erase(it);
        persistInBackgroundLocked();
      }
      return {};
    }
    // Other successes matter just as evidence: with a failure on record, a diagnostic read is kept
    // as a note for the reviewer.
    if (it != tasks_.end() && it->second.lastFailure && IsDiagnosticSuccess(o) &&
        addNote(*it->second.lastFailure, diagnosisNote(o)))
      persistInBackgroundLocked();
    return {};
  }
  if (!QualifyingFailure(o)) return {};
  if (it == tasks_.end()) {
    taskRuntime fresh;
    fresh.episodeID = episodeID_;
    it = tasks_.emplace(key, std::move(fresh)).first;
  }
  taskRuntime& t = it->second;
  std::string fp = CallFingerprint(o.Tool, o.Subject, "", o.Args);
  // Counted per exact operation and held at 255. The counts outlive lastFailure being replaced, so
  // going back to an earlier failing call continues its count.
  auto& count = t.operationFailures[fp];
  if (count < kMaxOperationCount) ++count;

  FailureEvent f;
  f.Class = ClassifyFailure(o);
  f.Tool = o.Tool;
  f.ArgsSummary = ArgsSummary(o.Args, 200);
  f.Subject = o.Subject;
  f.ErrSummary = o.ErrSummary;
  f.OutputExcerpt = clip(o.Output, 1500);
  f.SourceAgent = o.AgentID;
  f.TaskID = key;
  // Scopes without the "goal:" prefix are not recorded in the failure.
  if (std::string scope = text::Trimmed(o.TaskScopeID); scope.starts_with("goal:")) f.TaskScopeID = scope;
  f.ReadOnly = o.ReadOnly;
  f.Verification = o.Verification;
  f.Mutates = o.Mutates;
  f.CreatedAt = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now());
  f.Args = o.Args;
  f.Fingerprint = std::move(fp);
  // Replaces the previous failure together with its notes and its retry flag.
  t.lastFailure.emplace();
  t.lastFailure->evidence = std::move(f);
  ++metrics_.FailureEvents;

  std::string guidance;
  // Sent once for as long as the task's state lives; a later failure of the same task returns
  // blank.
  if (!t.guidanceSent) {
    t.guidanceSent = true;
    guidance = std::string(t.lastFailure->evidence.Class == kFailureTransient ? kTransientGuidance : kGuidance);
  }
  persistInBackgroundLocked();
  return guidance;
}

void AutoGuard::RecordDiagnosis(std::string_view task_id, std::string_view note) {
  if (text::TrimSpace(note).empty()) return;
  const std::string key = taskKey(task_id);
  std::lock_guard l(mu_);
  auto it = tasks_.find(key);
  if (it == tasks_.end() || !it->second.lastFailure) return;
  if (addNote(*it->second.lastFailure, note)) persistInBackgroundLocked();
}

// ---- snapshots ----

int AutoGuard::failureCountLocked(const taskRuntime& t) const {
  if (!t.lastFailure) return 0;
  std::string fp = text::Trimmed(t.lastFailure->evidence.Fingerprint);
  if (fp.empty()) return 0;
  auto it = t.operationFailures.find(fp);
  return it == t.operationFailures.end() ? 0 : it->second;
}

FailureEvent AutoGuard::cloneFailureLocked(const taskRuntime& t) const {
  // The caller must have checked that lastFailure is set. The three fields below are computed from
  // live state and overwrite what the stored evidence holds.
  FailureEvent f = t.lastFailure->evidence;
  f.RepeatCount = failureCountLocked(t);
  f.SafeRetryLeft = t.lastFailure->safeRetryUsed ? 0 : 1;
  f.DiagnosisNotes = t.lastFailure->diagnosis;
  return f;
}

bool AutoGuard::awaitingLocked(const std::string& task) const { return awaiting_.contains(task); }

TaskStates AutoGuard::persistenceSnapshotLocked() const {
  TaskStates out;
  for (const auto& [key, t] : tasks_) {
    // Tasks without a failure are not saved, and open prompts are left out: the phase is always
    // "idle" because no call waits after a restore.
    if (!t.lastFailure) continue;
    TaskState s;
    s.Phase = "idle";
    s.LastFailure = cloneFailureLocked(t);
    out.emplace(key, std::move(s));
  }
  return out;
}

TaskStates AutoGuard::PersistenceSnapshot() const {
  std::lock_guard l(mu_);
  return persistenceSnapshotLocked();
}

TaskStates AutoGuard::Snapshot() const {
  std::lock_guard l(mu_);
  TaskStates out;
  for (const auto& [key, t] : tasks_) {
    if (t.empty()) continue;
    TaskState s;
    s.Phase = awaitingLocked(key) ? "awaiting_decision" : "diagnosing";
    s.TailInjected = t.guidanceSent;
    s.EpisodeID = t.episodeID.empty() ? episodeID_ : t.episodeID;
    if (t.lastFailure) {
      s.Failure = cloneFailureLocked(t);
      s.LastFailure = s.Failure;
      s.ConsecutiveFails = failureCountLocked(t);
    }
    for (const auto& [id, task] : taskOf_) {
      // Placeholders are passed over, so ApprovalID stays unset until a real id is bound, though
      // awaiting_ may already have set the phase.
      if (task != key || id.starts_with("pending:")) continue;
      s.ApprovalID = id;
      s.Phase = "awaiting_decision";
      break;
    }
    out.emplace(key, std::move(s));
  }
  return out;
}

void AutoGuard::Restore(const TaskStates* tasks) {
  std::vector<dismissal> d;
  {
    std::lock_guard l(mu_);
    // Runs even for null tasks, so a restore always starts from an empty episode.
    d = beginEpisodeLocked();
    if (tasks) {
      for (const auto& [key, s] : *tasks) {
        const std::optional<FailureEvent>& src = s.LastFailure ? s.LastFailure : s.Failure;
        if (!src) continue;
        FailureEvent f = *src;
        // Counts and the retry do not carry over. With safeRetryUsed set below, repeating the
        // restored failure goes to review instead of passing as a safe retry.
        f.RepeatCount = 0;
        f.SafeRetryLeft = 0;
        f.DiagnosisNotes = trimDiagnosis(f.DiagnosisNotes);
        taskRuntime& t = tasks_[key];
        t.episodeID = episodeID_;
        t.lastFailure.emplace();
        t.lastFailure->diagnosis = f.DiagnosisNotes;
        t.lastFailure->evidence = std::move(f);
        t.lastFailure->safeRetryUsed = true;
      }
    }
  }
  // No call may keep waiting on a prompt whose card the controller closed.
  sendDismissals(std::move(d));
}

// ---- writes ----

std::optional<AutoGuard::writeJob> AutoGuard::prepareWriteLocked() {
  if (!persist_->fn) return std::nullopt;
  writeJob job;
  job.key = opts_.PersistenceKey ? opts_.PersistenceKey() : std::string();
  // Snapshot and number are taken under one hold of mu_, so a higher number always means later
  // state.
  job.tasks = persistenceSnapshotLocked();
  job.seq = persist_->schedule(job.key);
  return job;
}

// Writes on the calling thread. mu_ must not be held here, and it is free again before the
// callback runs.
void AutoGuard::persist() {
  std::optional<writeJob> job;
  {
    std::lock_guard l(mu_);
    job = prepareWriteLocked();
  }
  if (job) persist_->write(*job);
}

void AutoGuard::persistInBackgroundLocked() {
  auto job = prepareWriteLocked();
  if (!job) return;
  bool start = false;
  {
    std::lock_guard l(persist_->mu);
    persist_->queue.push_back(std::move(*job));
    // Whoever finds no drain running claims the role, so one drain at a time empties the queue.
    if (!persist_->draining) start = persist_->draining = true;
  }
  if (!start) return;
  // The writer holds the bookkeeping itself, so a gate released during a
  // write leaves it nothing dangling.
  if (!writers_.Go([p = persist_](const Context&) { p->drain(); })) persist_->drain();
}

void AutoGuard::FlushPersistence(std::string_view key) {
  // Without a callback nothing is ever scheduled, so there is nothing to wait for.
  if (!persist_->fn) return;
  persist_->flush(std::string(key));
}

Metrics AutoGuard::GetMetrics() const {
  std::lock_guard l(mu_);
  return metrics_;
}

Metrics AutoGuard::DrainMetrics() {
  std::lock_guard l(mu_);
  // Copy and reset share one lock, so no count made between them is lost.
  Metrics m = metrics_;
  metrics_ = {};
  return m;
}

}  // namespace qm::recovery
