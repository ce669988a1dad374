/*
 * Keeps the effects of one generation in a list and undoes them in reverse order when the scope is
 * disposed, writing the outcome into receipts for the compensatable and irreversible ones.
 * RuntimeSet and the tracker functions turn closers and callbacks into effects and pass them to
 * Track, which runs them at once if the scope is already closed. Callbacks run with the scope's
 * mutex released, so they may call back into it. The file prior store is separate: Capture saves
 * content under an id, Compensate writes it back, and the entry stays until Forget.
 */
#include "extension/scope.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "fileutil/atomic.h"

namespace qm::extension {

namespace fs = std::filesystem;

// The clock is held by reference, so one passed in must outlive the scope.
LiveScope::LiveScope(uint64_t gen, Clock* clock) : clock_(clock ? *clock : DefaultClock()), generation_(gen) {}

bool LiveScope::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<EffectReceipt> LiveScope::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

// Drops to zero as soon as Dispose takes the list, even while the callbacks of those effects are
// still running.
size_t LiveScope::Len() const {
  std::lock_guard lock(mu_);
  return effects_.size();
}

namespace {

// Disposal of an effect that no scope keeps: Dispose, then Compensate.
Error disposeBare(const Context& ctx, const Effect& e) {
  std::vector<Error> errs;
  if (e.Dispose) {
    if (Error err = e.Dispose(ctx)) errs.push_back(err);
  }
  // Compensation is attempted even when Dispose failed, since undoing the outside change does not
  // depend on a clean stop.
  if (e.Class == EffectClass::kCompensatable && e.Compensate) {
    if (Error err = e.Compensate(ctx)) errs.push_back(err);
  }
  if (errs.empty()) return Error();
  return errs.size() == 1 ? errs.front() : Error::Join(std::move(errs));
}

}  // namespace

// A refused effect is neither kept nor run, so the caller still has to release what it stands for.
// The duplicate check comes before the closed check, so an id used before closing stays refused
// afterwards.
Error LiveScope::Track(Effect e) {
  if (e.ID.empty()) return Error::New("extension: effect id is required");
  if (!e.Dispose && e.Class != EffectClass::kIrreversible) {
    return Errorf("extension: effect \"{}\" requires Dispose", e.ID);
  }
  std::unique_lock lock(mu_);
  if (seen_.contains(e.ID)) return Errorf("extension: duplicate effect id \"{}\"", e.ID);
  if (closed_) {
    // The callbacks must run unlocked: one that calls into this scope would otherwise lock a mutex
    // its own thread holds. A late effect leaves no receipt and its id is not remembered.
    lock.unlock();
    return disposeBare(Background(), e);
  }
  seen_.insert(e.ID);
  const Time now = clock_.Now();
  if (e.Class == EffectClass::kCompensatable || e.Class == EffectClass::kIrreversible) {
    EffectReceipt r;
    r.ID = e.ID;
    r.Owner = e.Owner;
    r.Component = e.Component;
    r.Class = e.Class;
    r.Generation = generation_;
    r.StartedAt = now;
    receipts_.push_back(std::move(r));
  }
  // The move comes last because the id and receipt fields above are copied out of e.
  effects_.push_back(tracked{std::move(e), false, now});
  return Error();
}

Error LiveScope::TrackCloser(std::string id, CloserPtr closer) {
  if (!closer) return Error();
  if (id.empty()) id = fmt::format("closer-{}", static_cast<const void*>(closer.get()));
  Effect e;
  e.ID = std::move(id);
  e.Class = EffectClass::kResource;
  // The captured shared pointer keeps the closer alive until its effect is disposed.
  e.Dispose = [closer](const Context&) { return closer->Close(); };
  return Track(std::move(e));
}

// Runs Dispose and then Compensate, whatever the first returned, and merges their errors. The
// mutex is taken only afterwards, to complete the receipt. If compensating "x" fails with "disk
// gone", the receipt stores "compensate x: disk gone" and the caller gets "dispose x: compensate
// x: disk gone".
Error LiveScope::disposeOne(const Context& ctx, const Effect& e) {
  Error err;
  if (e.Dispose) err = e.Dispose(ctx);
  std::string status;
  if (e.Class == EffectClass::kCompensatable && e.Compensate) {
    if (Error cerr = e.Compensate(ctx)) {
      status = "failed";
      Error wrapped = Error::WithCause(fmt::format("compensate {}: {}", e.ID, cerr.Message()), cerr);
      err = err ? Error::Join({err, wrapped}) : wrapped;
    } else {
      status = "applied";
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& r : receipts_) {
      // A zero CompletedAt marks a receipt as still open. Effects of the other classes have none,
      // so for them the loop changes nothing.
      if (r.ID != e.ID || !text::IsZeroTime(r.CompletedAt)) continue;
      r.CompletedAt = clock_.Now();
      // A compensatable effect without a Compensate callback ends with an empty status, as nothing
      // was applied or failed.
      r.CompensationStatus = e.Class == EffectClass::kIrreversible ? "not_applicable" : status;
      if (err) r.Error = err.Message();
      break;
    }
  }
  if (!err) return Error();
  return Error::WithCause(fmt::format("dispose {}: {}", e.ID, err.Message()), err);
}

Error LiveScope::Dispose(const Context& ctx) {
  std::vector<tracked> list;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    // Closing and taking the list under one lock means a single caller gets the effects. A
    // concurrent second caller returns success at once, without waiting for the callbacks to
    // finish.
    closed_ = true;
    list.swap(effects_);
  }
  std::vector<Error> errs;
  // Later effects may rely on earlier ones, so the newest goes first. An error is collected and
  // the rest are still disposed.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->disposed) continue;
    if (Error err = disposeOne(ctx, it->effect)) errs.push_back(err);
  }
  if (errs.empty()) return Error();
  return errs.size() == 1 ? errs.front() : Error::Join(std::move(errs));
}

void RuntimeSet::Add(const std::vector<CloserPtr>& closers) {
  if (!scope_) return;
  for (const auto& c : closers) {
    if (!c) continue;
    int n;
    {
      std::lock_guard lock(mu_);
      // Null closers take no number: {a, null, b} become closer-1 and closer-2. The lock covers
      // just the counter, because tracking on a closed scope runs Close immediately.
      n = ++nextCloser_;
    }
    (void)scope_->TrackCloser(fmt::format("closer-{}", n), c);
  }
}

Error RuntimeSet::Track(Effect e) {
  if (!scope_) return Error::New("extension: nil RuntimeSet");
  return scope_->Track(std::move(e));
}

Error RuntimeSet::Close() { return scope_ ? scope_->Dispose(Background()) : Error(); }

// True means the generation matched, also when the scope had been closed before; a disposal error
// does not change it.
bool RuntimeSet::CloseIfGeneration(uint64_t gen) {
  if (!scope_ || scope_->Generation() != gen) return false;
  (void)scope_->Dispose(Background());
  return true;
}

std::vector<EffectReceipt> RuntimeSet::Receipts() const {
  return scope_ ? scope_->Receipts() : std::vector<EffectReceipt>{};
}

namespace {

Effect resource(std::string id, std::string owner, std::function<Error(const Context&)> dispose) {
  Effect e;
  e.ID = std::move(id);
  e.Owner = std::move(owner);
  e.Class = EffectClass::kResource;
  e.Dispose = std::move(dispose);
  return e;
}

}  // namespace

Error TrackMCPClient(EffectScope* scope, std::string_view name, CloserPtr closer) {
  if (!scope || !closer) return Error();
  return scope->Track(resource("mcp-client:" + std::string(name), "mcp",
                               [closer](const Context&) { return closer->Close(); }));
}

Error TrackUIHub(EffectScope* scope, uint64_t gen) {
  if (!scope) return Error();
  // The hub has nothing to stop, but Track demands a Dispose for this class, so an empty one is
  // given.
  Effect e = resource(fmt::format("ui-hub-gen-{}", gen), "uihub", [](const Context&) { return Error(); });
  e.Component = "extension-ui";
  return scope->Track(std::move(e));
}

Error TrackWatcher(EffectScope* scope, std::string_view name, std::function<Error()> stop) {
  if (!scope || !stop) return Error();
  return scope->Track(resource("watcher:" + std::string(name), "watcher",
                               [stop = std::move(stop)](const Context&) { return stop(); }));
}

Error TrackEventSubscription(EffectScope* scope, std::string_view name, std::function<Error()> unsubscribe) {
  if (!scope || !unsubscribe) return Error();
  return scope->Track(resource("event-sub:" + std::string(name), "events",
                               [f = std::move(unsubscribe)](const Context&) { return f(); }));
}

Error TrackBackgroundJob(EffectScope* scope, std::string_view name, std::function<void()> cancel,
                         std::function<Error(const Context&)> wait) {
  if (!scope) return Error();
  Effect e = resource("bg:" + std::string(name), "background",
                      [cancel = std::move(cancel), wait = std::move(wait)](const Context& ctx) {
                        // Cancel comes first, or wait could block on a job that was never told to
                        // stop. The disposal's context reaches wait.
                        if (cancel) cancel();
                        return wait ? wait(ctx) : Error();
                      });
  e.Class = EffectClass::kCancelable;
  return scope->Track(std::move(e));
}

Error TrackControllerCleanup(EffectScope* scope, std::string_view name, std::function<Error()> cleanup) {
  if (!scope || !cleanup) return Error();
  return scope->Track(resource("controller-cleanup:" + std::string(name), "control",
                               [f = std::move(cleanup)](const Context&) { return f(); }));
}

// Both limits are inclusive. A refused capture leaves an earlier entry under the same id as it
// was.
bool FilePriorStore::Capture(std::string_view id, std::string_view path, std::string_view content, bool existed) {
  if (id.empty() || path.empty()) return false;
  const auto size = static_cast<int64_t>(content.size());
  if (maxEntryBytes_ > 0 && size > maxEntryBytes_) return false;
  prior p{std::string(path), std::string(content), existed};
  // The mode the file has now: the writer keeps an existing file's bits.
  struct stat st{};
  // lstat looks at the path itself, so a link or a missing file leaves the mode unknown.
  if (existed && ::lstat(p.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    p.mode = static_cast<fs::perms>(st.st_mode & 07777);
  }
  std::lock_guard lock(mu_);
  int64_t total = retainedBytes_ + size;
  // Replacing an entry counts only the difference: with 20 bytes held, swapping 5 for 8 gives 20 +
  // 8 - 5 = 23.
  if (auto it = byID_.find(id); it != byID_.end()) total -= static_cast<int64_t>(it->second.content.size());
  if (maxBytes_ > 0 && total > maxBytes_) return false;
  byID_.insert_or_assign(std::string(id), std::move(p));
  retainedBytes_ = total;
  return true;
}

Error FilePriorStore::Compensate(std::string_view id) {
  prior p;
  {
    std::lock_guard lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return Errorf("extension: no prior captured for {}", id);
    // Works on a copy so that file access happens without the lock. The entry remains, which
    // allows a failed restore to be tried again.
    p = it->second;
  }
  struct stat st{};
  const bool present = ::lstat(p.path.c_str(), &st) == 0;
  // A link put in the file's place would carry the restore elsewhere.
  if (present && S_ISLNK(st.st_mode)) {
    return Errorf("extension: {} is now a symbolic link; not restoring its prior through it", p.path);
  }
  if (!p.existed) {
    std::error_code ec;
    fs::remove(p.path, ec);
    // A file that is already gone is the wanted result, so repeating the call succeeds.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Errorf("extension: remove {}: {}", p.path, ec.message());
    }
    return Error();
  }
  // Without a mode from capture, the file is written with 0644, readable by all and writable by
  // its owner.
  const unsigned mode = p.mode == fs::perms::unknown ? 0644u : static_cast<unsigned>(p.mode);
  if (auto r = fileutil::AtomicWriteFile(p.path, p.content, mode); !r) return r.error();
  return Error();
}

void FilePriorStore::Forget(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  retainedBytes_ = std::max<int64_t>(0, retainedBytes_ - static_cast<int64_t>(it->second.content.size()));
  byID_.erase(it);
}

int64_t FilePriorStore::RetainedBytes() const {
  std::lock_guard lock(mu_);
  return retainedBytes_;
}

}  // namespace qm::extension
