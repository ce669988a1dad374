// The catalog's life and its intake of work: open, the bounded queue of
// transcripts, the root channel, dirty roots, the periodic reconcile, flush
// and the once-only close. One worker runs every scan and indexing in turn;
// callers never wait on it.
#include <deque>
#include <filesystem>
#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/foreground.h"
#include "historycatalog/catalog.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::historycatalog {

namespace {

constexpr size_t kRootChannelCapacity = 64;

// Roots and transcripts are keyed by this form, so /r//one/./ and /r/one share one entry.
std::string cleanPath(std::string_view p) { return path::Clean(p, platform::HostPathStyle()); }

// The index is upkeep: whatever else the process does comes first.
void lowerThisThreadsPriority() {
#if defined(__linux__)
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
#endif
}

}  // namespace

// What the worker waits on: the three channels and the tick, under one lock.
// Shared with the ticker's and the contexts' callbacks, which may outlive a
// wait.
struct Catalog::events {
  // Guards the fields down to stopped. It may be held while Catalog::mu_ is taken, as the worker's
  // wait does, so code holding mu_ must release it before locking this one.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queueCap = 1024;
  std::deque<std::string> roots;
  std::deque<std::shared_ptr<Channel<int>>> flushes;  // capacity 1
  bool tick = false;
  bool stopped = false;
  // The reconcile ticker: one timer at a time, re-armed when it fires.
  std::mutex timerMu;
  std::shared_ptr<Timer> timer;

  // Taking mu matters even though nothing here changes: a waiter that has just found its condition
  // false still holds mu, so the signal can't fall between its check and its sleep. The caller
  // must not hold mu.
  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

void Catalog::armTicker(const std::shared_ptr<events>& ev, Clock* clock, Duration interval) {
  // The timer is stored in events, so a strong pointer in its callback would form a cycle and keep
  // both alive.
  std::weak_ptr<events> weak = ev;
  std::lock_guard lock(ev->timerMu);
  ev->timer = clock->AfterFunc(interval, [weak, clock, interval] {
    auto e = weak.lock();
    if (!e) return;
    {
      std::lock_guard l(e->mu);
      if (e->stopped) return;
      e->tick = true;
      e->cv.notify_all();
    }
    armTicker(e, clock, interval);
  });
}

Result<std::shared_ptr<Catalog>> Catalog::Open(const Context& ctx, Options opts) {
  std::string path = opts.Path.empty() ? DefaultPath() : opts.Path;
  // An empty path has become DefaultPath() by now. Whatever is still blank after trimming means a
  // catalog that lives in memory.
  if (text::TrimSpace(path).empty()) {
    path.clear();
    opts.InMemory = true;
  }
  opts.Path = path;
  if (!opts.Now) opts.Now = &DefaultClock();
  if (opts.QueueCapacity <= 0) opts.QueueCapacity = 1024;
  if (opts.MissingGrace <= Duration::zero()) opts.MissingGrace = std::chrono::seconds(30);
  if (opts.ReconcileInterval <= Duration::zero()) opts.ReconcileInterval = std::chrono::seconds(300);

  projectiondb::OpenOptions oo;
  oo.Path = path;
  oo.Name = "history-search";
  oo.Migrations = migrations();
  oo.InMemory = opts.InMemory;
  oo.RequireDisk = false;
  oo.MaxOpenConns = 4;
  oo.Now = opts.Now;
  oo.SecureDelete = true;
  oo.IncrementalVacuum = true;
  QM_ASSIGN_OR_RETURN(projectiondb::Handle handle, projectiondb::Open(ctx, std::move(oo)));

  auto cat = std::make_shared<Catalog>(std::move(handle), std::move(opts));
  // The destructor will call Close on this half-built catalog. Spending closeOnce_ and closing
  // closeDone_ here lets that call return at once, without a second close of the database.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Catalog>> {
    cat->ctx_.second(Error());
    (void)cat->db_->Close();
    cat->closeDone_->Close();
    std::call_once(cat->closeOnce_, [] {});
    return Fail(std::move(err));
  };
  auto readRevision = [&](uint64_t* out) {
    return cat->db_->QueryRow(ctx, "SELECT revision FROM history_state WHERE id=1", {},
                              [&](const projectiondb::Row& r) {
                                *out = static_cast<uint64_t>(r.Int(0));
                                return Error();
                              });
  };
  uint64_t revision = 0;
  // The first read proves that the state row is there. ensureTokenizerVersion may then raise the
  // revision, so it is read again before it is stored.
  if (Error err = readRevision(&revision)) return fail(err);
  if (Error err = cat->ensureTokenizerVersion(ctx)) return fail(err);
  revision = 0;
  (void)readRevision(&revision);
  cat->revision_.store(revision);
  cat->refreshStatus(ctx);
  cat->startWorker();
  return cat;
}

Catalog::Catalog(projectiondb::Handle handle, Options opts)
    : db_(std::move(handle.DB)), opts_(std::move(opts)), ctx_(WithCancel(Background())),
      ev_(std::make_shared<events>()) {
  ev_->queueCap = static_cast<size_t>(opts_.QueueCapacity);
  status_.State = handle.Status.State;
  status_.Mode = handle.Status.Mode;
  status_.Path = handle.Status.Path;
  status_.LastError = handle.Status.LastError;
  status_.QuarantinedPath = handle.Status.QuarantinedPath;
}

Catalog::~Catalog() {
  (void)Close(Background());
  // The closer thread signals closeDone_ just before it ends, so Close can return while that
  // thread is still running.
  if (closer_.joinable()) closer_.join();
}

void Catalog::startWorker() {
  worker_ = std::jthread([this] {
    lowerThisThreadsPriority();
    worker();
  });
}

std::map<std::string, Root> Catalog::registeredRoots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

std::optional<std::pair<Root, int64_t>> Catalog::waiting(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = paths_.find(cleanPath(path));
  if (it == paths_.end()) return std::nullopt;
  return std::make_pair(it->second.root, it->second.appendFrom);
}

// ---- Intake ----

bool Catalog::RegisterRoot(Root root) {
  if (text::TrimSpace(root.Path).empty()) return false;
  root.Path = cleanPath(root.Path);
  // Anything but the exact word project becomes global, so Project does too, and a global root
  // keeps no workspace.
  if (root.Scope != "project") {
    root.Scope = "global";
    root.WorkspaceRoot.clear();
  }
  bool known = false;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insert, so two callers registering one new root add one
    // to Pending, not two.
    known = roots_.contains(root.Path);
    roots_[root.Path] = root;
  }
  if (!known) {
    std::unique_lock lock(statusMu_);
    ++status_.Pending;
  }
  {
    std::lock_guard lock(ev_->mu);
    if (!ev_->stopped && ev_->roots.size() < kRootChannelCapacity) {
      // Just the path travels. The worker looks the root up when its turn comes and so uses the
      // latest registration.
      ev_->roots.push_back(root.Path);
      ev_->cv.notify_all();
      return true;
    }
  }
  // False says just that the root got no place in the channel. It stays registered and, while the
  // worker runs, is scanned as a dirty root.
  markRootDirty(root.Path);
  return false;
}

bool Catalog::enqueuePath(std::string_view path_in, int64_t appendFrom, const Root& root, int64_t appendedOnto) {
  if (text::TrimSpace(path_in).empty()) return false;
  const std::string path = cleanPath(path_in);
  {
    std::lock_guard lock(mu_);
    if (auto it = paths_.find(path); it != paths_.end()) {
      it->second.root = root;
      queuedPath& q = it->second;
      // Two saves in one request: appended from the earlier one's point, onto what it appended to.
      if (q.appendFrom < 0 || appendFrom < 0) {
        q.appendFrom = -1;
        q.appendedOnto = 0;
      } else if (appendFrom < q.appendFrom) {
        q.appendFrom = appendFrom;
        q.appendedOnto = appendedOnto;
      }
      // No second queue item is added, so a merge succeeds even when the queue is full.
      return true;
    }
    // Entered before the queue item, because the worker can pop the item at once and indexQueued
    // drops a path that has no entry.
    paths_[path] = {root, appendFrom, appendFrom < 0 ? 0 : appendedOnto};
  }
  {
    std::lock_guard lock(ev_->mu);
    if (!ev_->stopped && ev_->queue.size() < ev_->queueCap) {
      ev_->queue.push_back(path);
      ev_->cv.notify_all();
      return true;
    }
  }
  {
    std::lock_guard lock(mu_);
    // An entry without a queue item would swallow later saves and keep drainPending from finding
    // the maps empty.
    paths_.erase(path);
  }
  markRootDirty(root.Path);
  return false;
}

bool Catalog::EnqueuePath(std::string_view path, const Root& root) { return enqueuePath(path, -1, root); }

bool Catalog::EnqueuePersist(const Root& root, const store::SessionPersistEvent& event) {
  return enqueuePath(event.Path, event.Rewrite ? -1 : event.AppendFrom, root, event.Rewrite ? 0 : event.AppendedOnto);
}

bool Catalog::EnqueueExisting(const Context& ctx, std::string_view path) {
  Root root;
  Error err = db_->QueryRow(ctx, "SELECT root,source,scope,workspace_root FROM history_sources WHERE path=?",
                            {cleanPath(path)}, [&](const projectiondb::Row& r) {
                              // The braces fill Root by position, so the columns must stay in the
                              // order of its fields.
                              root = {r.Text(0), r.Text(1), r.Text(2), r.Text(3), false, false};
                              return Error();
                            });
  if (err) return false;
  return EnqueuePath(path, root);
}

void Catalog::markRootDirty(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    dirtyRoots_.insert(path);
  }
  ev_->notify();
}

void Catalog::markAllRootsDirty() {
  std::lock_guard lock(mu_);
  // No wake-up is needed: the worker itself calls this and turns to the dirty roots at the top of
  // its next round.
  for (const auto& [p, _] : roots_) dirtyRoots_.insert(p);
}

std::optional<Root> Catalog::takeDirtyRoot() {
  std::lock_guard lock(mu_);
  if (dirtyRoots_.empty()) return std::nullopt;
  const std::string p = *dirtyRoots_.begin();
  // Removed before the scan starts, so a mark made during the scan causes another one.
  dirtyRoots_.erase(dirtyRoots_.begin());
  auto it = roots_.find(p);
  // An unregistered path ends the caller's inner loop early. Marks left behind are not lost, since
  // the worker's wait condition and the drain's idle check both look at the set.
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

// ---- The worker ----

void Catalog::indexQueued(const Context& ctx, const std::string& path) {
  // Saves made while a turn runs merge into the waiting entry.
  foreground::WaitIdle(ctx);
  queuedPath entry;
  {
    std::lock_guard lock(mu_);
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    entry = std::move(it->second);
    // Gone before indexing begins, so a save that arrives meanwhile makes a new entry and a new
    // queue item.
    paths_.erase(it);
  }
  (void)indexPath(ctx, path, 0, entry.appendFrom, entry.root, entry.appendedOnto);
}

// A round scans dirty roots, sleeps until there is something to do, and takes one item under
// ev_->mu. The work itself runs with that lock released, so intake goes on during a scan.
void Catalog::worker() {
  const Context& ctx = ctx_.first;
  std::weak_ptr<events> weak = ev_;
  const uint64_t onDone = ctx.OnDone([weak] {
    if (auto ev = weak.lock()) ev->notify();
  });
  armTicker(ev_, opts_.Now, opts_.ReconcileInterval);

  size_t turn = 0;
  for (;;) {
    while (auto root = takeDirtyRoot()) (void)reconcileRoot(ctx, *root);
    enum class what { none, root, path, flush, tick, stop } got = what::none;
    std::string item;
    std::shared_ptr<Channel<int>> reply;
    {
      std::unique_lock lock(ev_->mu);
      ev_->cv.wait(lock, [&] {
        if (ctx.Done()) return true;
        if (!ev_->roots.empty() || !ev_->queue.empty() || !ev_->flushes.empty() || ev_->tick) return true;
        std::lock_guard mapLock(mu_);
        return !dirtyRoots_.empty();
      });
      if (ctx.Done()) {
        got = what::stop;
      } else {
        // No source has priority: start the look at a different one each time.
        for (size_t i = 0; i < 4 && got == what::none; ++i) {
          // With turn at 5 the look starts at case 1: queue, flushes, tick, then roots.
          switch ((turn + i) % 4) {
            case 0:
              if (!ev_->roots.empty()) {
                got = what::root;
                item = std::move(ev_->roots.front());
                ev_->roots.pop_front();
              }
              break;
            case 1:
              if (!ev_->queue.empty()) {
                got = what::path;
                item = std::move(ev_->queue.front());
                ev_->queue.pop_front();
              }
              break;
            case 2:
              if (!ev_->flushes.empty()) {
                got = what::flush;
                reply = std::move(ev_->flushes.front());
                ev_->flushes.pop_front();
                // Flush callers share this condition variable and may be waiting for the place
                // just freed.
                ev_->cv.notify_all();
              }
              break;
            case 3:
              if (ev_->tick) {
                got = what::tick;
                ev_->tick = false;
              }
              break;
          }
        }
        ++turn;
      }
    }
    if (got == what::stop) break;
    switch (got) {
      case what::root: {
        std::optional<Root> root;
        {
          std::lock_guard lock(mu_);
          if (auto it = roots_.find(item); it != roots_.end()) root = it->second;
        }
        if (root) (void)reconcileRoot(ctx, *root);
        break;
      }
      case what::path: indexQueued(ctx, item); break;
      case what::flush:
        drainPending(ctx);
        reply->Close();
        break;
      case what::tick: markAllRootsDirty(); break;
      default: break;
    }
  }
  {
    std::lock_guard lock(ev_->mu);
    // Set before the timer is stopped: from here intake refuses, and a ticker callback that sees
    // the flag does not arm another timer.
    ev_->stopped = true;
    // Flushes still waiting get their answer from the closed worker.
    for (auto& f : ev_->flushes) f->Close();
    ev_->flushes.clear();
    ev_->cv.notify_all();
  }
  {
    std::lock_guard lock(ev_->timerMu);
    if (ev_->timer) ev_->timer->Stop();
    ev_->timer.reset();
  }
  ctx.RemoveOnDone(onDone);
}

// Runs on the worker for a flush: dirty roots first, then queued paths, until neither is left.
// Roots still in the channel and a pending tick are not covered, so a Flush may return before
// those are handled.
void Catalog::drainPending(const Context& ctx) {
  while (!ctx.Done()) {
    if (auto root = takeDirtyRoot()) {
      (void)reconcileRoot(ctx, *root);
      continue;
    }
    std::optional<std::string> next;
    {
      std::lock_guard lock(ev_->mu);
      if (!ev_->queue.empty()) {
        next = std::move(ev_->queue.front());
        ev_->queue.pop_front();
      }
    }
    if (next) {
      indexQueued(ctx, *next);
      continue;
    }
    // paths_ can hold an entry whose queue item is not there yet, while enqueuePath is between its
    // two steps. The maps are then not empty, so the drain yields and looks again. The two locks
    // are taken one after the other, not nested.
    auto idle = [&] {
      bool mapsEmpty = false;
      {
        std::lock_guard lock(mu_);
        mapsEmpty = paths_.empty() && dirtyRoots_.empty();
      }
      std::lock_guard lock(ev_->mu);
      return mapsEmpty && ev_->queue.empty();
    };
    if (idle()) return;
    std::this_thread::yield();
    if (idle()) return;
  }
}

// ---- Flush and close ----

Error Catalog::Flush(const Context& ctx) {
  // No value is sent; the worker answers by closing the channel. Both sides share it, so a caller
  // that gives up can leave before that.
  auto reply = std::make_shared<Channel<int>>(1);
  std::weak_ptr<events> weak = ev_;
  const uint64_t onDone = ctx.OnDone([weak] {
    if (auto ev = weak.lock()) ev->notify();
  });
  {
    std::unique_lock lock(ev_->mu);
    ev_->cv.wait(lock, [&] { return ev_->stopped || ev_->flushes.empty() || ctx.Done(); });
    // Gives up here just when the place is still taken. If it is free, the request goes in even
    // with a done context, and Receive below decides the result.
    if (ctx.Done() && !ev_->stopped && !ev_->flushes.empty()) {
      lock.unlock();
      ctx.RemoveOnDone(onDone);
      return ctx.Err();
    }
    if (ev_->stopped) {
      reply->Close();
    } else {
      ev_->flushes.push_back(reply);
      ev_->cv.notify_all();
    }
  }
  ctx.RemoveOnDone(onDone);
  Received<int> r = reply->Receive(ctx);
  if (r.status == ChanStatus::kCanceled) return ctx.Err();
  return {};
}

Error Catalog::Close(const Context& ctx) {
  // Cancels the worker once, then leaves the waiting to a thread of its own, so a caller whose
  // context ends can return while the close goes on.
  std::call_once(closeOnce_, [this] {
    ctx_.second(Error());
    closer_ = std::jthread([this] {
      // The worker uses the database, so it must end first. closeErr_ is written before closeDone_
      // closes, which lets callers past Receive read it without a lock.
      if (worker_.joinable()) worker_.join();
      closeErr_ = db_->Close();
      closeDone_->Close();
    });
  });
  Received<int> r = closeDone_->Receive(ctx);
  if (r.status == ChanStatus::kCanceled) return ctx.Err();
  return closeErr_;
}

}  // namespace qm::historycatalog
