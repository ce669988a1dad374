// Background jobs: work that outlives the tool call that started it. One
// Manager per runtime runs each job's function on a task of its own with the
// job's context and a writer; output goes to a bounded in-memory tail and to a
// log file beside a JSON meta file, so that a restart finds the jobs again.
// The model reads, awaits and stops jobs through the job tools; finished jobs
// leave a note for the model and a notice for the user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "evidence/receipt.h"
#include "filelock/filelock.h"
#include "fileutil/osfile.h"
#include "secrets/secrets.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace qm::jobs {

// ---- Records ----

using Status = std::string;
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusKilled = "killed";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// The UI's record of a running job.
struct View {
  std::string ID;         // "id"
  std::string Kind;       // "kind"
  std::string Label;      // "label"
  jobs::Status Status;    // "status"
  int64_t StartedAt = 0;  // "startedAt", Unix milliseconds

  bool operator==(const View&) const = default;
};
std::string ToJSON(const View& v);

// Takes one chunk of a job's output; never fails (file trouble stays on the job).
using Writer = std::function<void(std::string_view chunk)>;

// What a job's function gives back: its final text and its error (either may be empty).
struct RunResult {
  std::string Text;
  Error Err;
};
using RunFunc = std::function<RunResult(const Context& ctx, const Writer& out)>;

// Called once when the job's function has returned (or at once for a refused
// start): how a caller keeps something, such as its run on the workspace write
// lease, for as long as the job runs.
using ReleaseFunc = std::function<void()>;

// The task monitor's hook into the life of every job.
class TaskRecorder {
 public:
  virtual ~TaskRecorder() = default;
  virtual void RecordDone(std::string_view id, std::string_view status, const Error& err) = 0;
  virtual void RecordStart(std::string_view id, std::string_view kind, std::string_view label) = 0;
};

// Why a wait returned.
using WaitOutcome = std::string;
inline constexpr std::string_view kWaitMatched = "matched";
inline constexpr std::string_view kWaitTimeout = "timeout";
inline constexpr std::string_view kWaitCancelled = "cancelled";
inline constexpr std::string_view kWaitFinished = "finished";

struct WaitOptions {
  Duration Timeout{0};                    // 0 or less: no time limit
  std::shared_ptr<const re2::RE2> Match;  // none: no pattern
};

struct Progress {
  Duration Running{0};   // since the start
  Duration Silent{0};    // since the last write (the start when none)
  bool Spoke = false;    // wrote at least one byte
  int64_t Produced = 0;  // bytes written since the start
  int64_t Delta = 0;     // bytes written during this wait, never below 0
};

// One job waited on.
struct Result {
  std::string ID;
  std::string Kind;
  std::string Label;
  jobs::Status Status;
  std::string Output;
  std::optional<jobs::Progress> Progress;  // only while running
};

struct TeardownJob {
  std::string ID;
  std::string Kind;
  std::string Label;
  Duration Waited{0};

  bool operator==(const TeardownJob&) const = default;
};

struct TeardownResult {
  std::vector<TeardownJob> TimedOut;
  bool HasTimedOut() const { return !TimedOut.empty(); }
};

// ---- Jobs ----

namespace detail {

// A one-shot signal: done once cancelled, and waitable beside other contexts.
struct Signal {
  Signal();
  Context ctx;
  CancelFunc close;
  bool Closed() const { return ctx.Done(); }
};

struct JobTimes {
  int64_t started = 0;   // Unix milliseconds
  int64_t activity = 0;  // last write
  int64_t finished = 0;
};

struct JobArtifact {
  std::string path;             // the log; "" when no folder was available
  std::string metaPath;         // the meta file
  fileutil::osfile::File file;  // open while the job runs
  bool complete = false;
  std::string err;  // errors joined by "; "
  // A long output keeps its start and its end: the first head bytes go to
  // the file as they come, the newest ones wait in end (trimmed now and then)
  // and follow a note of the cut when the log closes.
  int64_t head = 0;       // bytes of the output's start in the file
  int64_t cut = 0;        // bytes dropped from end so far
  int64_t noteBytes = 0;  // the cut note's length in the closed log
  std::string end;
};

struct OutputWatch {
  std::shared_ptr<const re2::RE2> re;
  std::shared_ptr<Signal> hit = std::make_shared<Signal>();
  bool fired = false;
  std::string carry;  // the last 4,096 bytes seen without a match
};

}  // namespace detail

class Manager;

// One job. The identity fields never change; the rest is guarded by mu and is
// the Manager's business.
class Job {
 public:
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string SessionID;

  // Closed once the job has fully ended.
  const Context& Done() const { return done->ctx; }
  Status CurrentStatus() const;

  // ---- guarded by mu ----
  mutable std::mutex mu;
  // The program's own secrets leave the output before it is kept anywhere.
  secrets::KnownSecretStream mask;
  std::string tail;        // the newest output, at most 65,536 bytes
  int64_t written = 0;     // bytes the job wrote
  int64_t tailTotal = 0;   // bytes ever appended to the tail (written plus the final text)
  int64_t resultEnd = -1;  // tailTotal after the final text went into the tail; -1 before
  int64_t readOffset = 0;  // log offset, or tail position without a log
  Status status;
  std::string result;
  bool resultRead = false;
  detail::JobTimes times;
  bool runReturned = false;
  CancelFunc cancel;
  std::shared_ptr<detail::Signal> done = std::make_shared<detail::Signal>();
  bool stalled = false;
  std::vector<std::shared_ptr<detail::OutputWatch>> watches;
  detail::JobArtifact artifact;
  evidence::ChildEvidenceSummary evidence;
  bool evidenceCommitted = false;
  ReleaseFunc release;  // called once when the function returns
};
using JobPtr = std::shared_ptr<Job>;

// What a session teardown waits for.
class SessionTeardown {
 public:
  std::string SessionID;
  bool Async() const { return !targets.empty(); }
  std::vector<Context> DoneChannels() const;

  struct Target {
    TeardownJob info;
    std::shared_ptr<detail::Signal> done;
  };
  std::vector<Target> targets;
};

// ---- The manager ----

using SessionProbe = std::function<bool(std::string_view transcript_path)>;
using Option = std::function<void(Manager&)>;

// Sets the quiet time after which a running job is reported once; d <= 0 leaves it off.
Option WithStalledWarningAfter(Duration d);
// Tells the loader whether this runtime holds a session's lease.
Option WithSessionOwnershipProbe(SessionProbe probe);
// The clock of every timestamp, timer and stall monitor (DefaultClock() otherwise).
Option WithClock(Clock* clock);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetTaskRecorder(std::shared_ptr<TaskRecorder> recorder);
  Duration TeardownGrace() const { return teardownGrace_; }
  const std::string& OwnerID() const { return ownerID_; }

  // Never fails: a refused start gives a job that has already failed.
  JobPtr StartForSession(std::string_view session, std::string_view kind, std::string_view label, RunFunc run,
                         ReleaseFunc release = nullptr);
  JobPtr Start(std::string_view kind, std::string_view label, RunFunc run) {
    return StartForSession("", kind, label, std::move(run));
  }

  struct Reservation {
    std::function<void()> release;
    int count = 0;
    bool ok = false;
  };
  Reservation ReserveStartForSession(std::string_view session, std::string_view kind, int limit);

  struct Output {
    std::string text;
    Status status;
    bool found = false;
  };
  // The output written since the previous read.
  Output OutputForSession(std::string_view session, std::string_view id);
  Output GetOutput(std::string_view id) { return OutputForSession("", id); }

  bool KillForSession(std::string_view session, std::string_view id);
  bool Kill(std::string_view id) { return KillForSession("", id); }

  std::vector<View> RunningForSession(std::string_view session);
  std::vector<View> Running() { return RunningForSession(""); }
  bool HasUnfinishedForSession(std::string_view session);

  std::string DrainCompletedNoteForSession(std::string_view session);
  std::string DrainCompletedNote() { return DrainCompletedNoteForSession(""); }

  void SetActiveSession(std::string_view session);

  // Artifacts.
  void SetActiveSessionPath(std::string_view session, std::string_view transcript_path);
  static std::string ArtifactDir(std::string_view transcript_path);
  static qm::Result<> RemoveArtifacts(std::string_view transcript_path);

  // Waits.
  std::pair<std::vector<Result>, WaitOutcome> WaitForSession(const Context& ctx, std::string_view session,
                                                             const std::vector<std::string>& ids,
                                                             const WaitOptions& opts);
  std::pair<std::vector<Result>, WaitOutcome> Wait(const Context& ctx, const std::vector<std::string>& ids,
                                                   const WaitOptions& opts) {
    return WaitForSession(ctx, "", ids, opts);
  }

  // Teardown and close.
  SessionTeardown BeginDestroySession(std::string_view session);
  std::vector<Context> DestroySession(std::string_view session);
  TeardownResult WaitTeardown(const Context& ctx, const SessionTeardown& td, Duration timeout);
  bool IsDestroying(std::string_view session);
  void FinishDestroySession(std::string_view session);
  void Close();
  std::vector<TeardownJob> CloseWithGrace(Duration grace);
  void CloseAsync();

  // Evidence.
  std::pair<std::vector<evidence::Receipt>, bool> TryLeaseEvidenceForSession(std::string_view session,
                                                                             std::string_view id);
  std::vector<evidence::Receipt> LeaseEvidenceForSession(std::string_view session, std::string_view id) {
    return TryLeaseEvidenceForSession(session, id).first;
  }
  std::vector<std::string> PendingEvidenceJobIDsForSession(std::string_view session);
  void CommitEvidenceForSession(std::string_view session, std::string_view id);

  // The temporary root of jobs whose session has no transcript yet ("" when none).
  const std::string& TempRoot() const { return tempRoot_; }

  struct Impl;  // the package's own steps (jobs_internal.h)

 private:
  friend struct Impl;
  friend Option WithStalledWarningAfter(Duration d);
  friend Option WithSessionOwnershipProbe(SessionProbe probe);
  friend Option WithClock(Clock* clock);
  friend std::shared_ptr<Manager> NewManager(event::SinkPtr sink, std::vector<Option> options);

  struct Completion {
    std::string sessionID;
    std::string text;
  };
  struct WaitGroup {
    std::mutex mu;
    std::condition_variable cv;
    int64_t n = 0;
    void Add(int64_t d);
    void Wait();
  };

  event::SinkPtr sink_;
  Clock* clock_ = nullptr;
  Context root_;
  CancelFunc cancel_;
  std::shared_ptr<WaitGroup> wg_ = std::make_shared<WaitGroup>();
  std::string ownerID_;
  std::once_flag ownerDone_;
  SessionProbe sessionOwnershipProbe_;
  Duration teardownGrace_ = std::chrono::seconds(15);

  std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, JobPtr> jobs_;
  std::vector<std::string> order_;
  std::vector<Completion> completed_;
  std::string active_;
  std::map<std::string, bool> destroying_;
  std::map<std::string, std::string> artifactDirs_;
  std::map<std::string, bool> loaded_;
  std::string tempRoot_;
  // Held while the manager lives: a start-up sweep leaves the folder alone.
  std::optional<filelock::Lock> tempRootOwner_;
  std::map<std::string, int> reservations_;
  Duration stalledWarning_{0};
  std::shared_ptr<TaskRecorder> taskRecorder_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// A null sink becomes the package's NopSink; null options are skipped.
ManagerPtr NewManager(event::SinkPtr sink, std::vector<Option> options = {});

// ---- Context values ----

Context WithManager(const Context& ctx, ManagerPtr m);
// Hides a Manager of an enclosing context.
Context WithoutManager(const Context& ctx);
// The Manager the context carries, or null.
ManagerPtr FromContext(const Context& ctx);
Context WithSession(const Context& ctx, std::string_view session);
std::string SessionFromContext(const Context& ctx);

// Adds receipts to the job whose function runs with ctx; ignored elsewhere.
void PublishEvidence(const Context& ctx, const std::vector<evidence::Receipt>& receipts);

}  // namespace qm::jobs
