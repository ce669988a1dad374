// Tearing down a session's jobs and closing the Manager: stop, wait a bounded
// time, name the jobs that did not stop, forget them.
#include <filesystem>
#include <thread>

#include "base/executor.h"
#include "event/notice.h"
#include "jobs/jobs_internal.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::jobs {

// Kills the session's running jobs and returns them as targets for WaitTeardown to wait on. A
// blank session gives an empty result and marks nothing.
SessionTeardown Manager::BeginDestroySession(std::string_view session) {
  SessionTeardown td;
  td.SessionID = std::string(text::TrimSpace(session));
  if (td.SessionID.empty()) return td;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    // The mark and the purge of queued completions share one hold of mu_. recordStalled checks the
    // mark under the same lock, so it cannot queue a note for this session after the purge.
    destroying_[td.SessionID] = true;
    std::erase_if(completed_, [&](const Completion& c) { return c.sessionID == td.SessionID; });
    for (const auto& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end() || !sessionMatches(td.SessionID, *it->second)) continue;
      Job& j = *it->second;
      // Lock order is mu_ first, then the job's own mu, as in CloseWithGrace and WaitForSession.
      std::lock_guard jl(j.mu);
      if (j.status == kStatusRunning) {
        j.status = std::string(kStatusKilled);
        cancels.push_back(j.cancel);
      } else if (j.status != kStatusKilled) {
        // A job that ended by itself needs no waiting. One killed earlier may still be running, so
        // it stays a target.
        continue;
      }
      td.targets.push_back({{j.ID, j.Kind, j.Label, Duration::zero()}, j.done});
    }
  }
  // The cancel functions run only after both locks are released, so whatever they set off can take
  // those locks.
  for (auto& c : cancels) c();
  return td;
}

std::vector<Context> Manager::DestroySession(std::string_view session) {
  return BeginDestroySession(session).DoneChannels();
}

namespace {

// Names the targets still open at this moment, so a job that ended just after the limit is left
// out. Each gets the length of the whole wait.
std::vector<TeardownJob> teardownTimedOut(const std::vector<SessionTeardown::Target>& targets, Duration waited) {
  std::vector<TeardownJob> out;
  for (const auto& t : targets) {
    if (t.done->Closed()) continue;
    TeardownJob j = t.info;
    j.Waited = waited;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// The flag in the result is true only when the timer ended the wait. A cancelled ctx also returns
// the open jobs, but with false. A negative timeout sets no timer, and zero closes the timer
// signal at once.
std::pair<std::vector<TeardownJob>, bool> Manager::Impl::waitTeardownTargets(
    Manager& m, const Context& ctx, const std::vector<SessionTeardown::Target>& targets, Duration timeout,
    const Context* finished) {
  Time start = m.clock_->Now();
  detail::Signal timer;
  std::shared_ptr<Timer> t;
  if (timeout >= Duration::zero()) {
    auto close = timer.close;
    if (timeout == Duration::zero()) {
      close();
    } else {
      t = m.clock_->AfterFunc(timeout, [close] { close(); });
    }
  }
  auto stopTimer = [&] {
    if (t) t->Stop();
  };
  if (finished) {
    size_t i = waitFirst({timer.ctx, ctx, *finished});
    stopTimer();
    if (i == 2) return {{}, false};
    return {teardownTimedOut(targets, m.clock_->Now() - start), i == 0};
  }
  // Waiting for one target after another is enough, since all must end. They share one timer: with
  // a limit of 15s, if the first takes 10s, the second has 5s left.
  for (const auto& target : targets) {
    size_t i = waitFirst({timer.ctx, ctx, target.done->ctx});
    if (i == 2) continue;
    stopTimer();
    return {teardownTimedOut(targets, m.clock_->Now() - start), i == 0};
  }
  stopTimer();
  return {{}, false};
}

void Manager::Impl::emitTeardownTimeout(Manager& m, std::string_view reason, const std::vector<TeardownJob>& jobs) {
  if (jobs.empty()) return;
  std::string detail = text::Sprintf("background job teardown timed out during %s", text::TrimSpace(reason));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& j = jobs[i];
    detail += i == 0 ? ": " : "; ";
    detail += text::Sprintf("%s kind=%s", j.ID, j.Kind);
    if (!text::TrimSpace(j.Label).empty()) detail += " label=" + text::Quote(j.Label);
    if (j.Waited > Duration::zero()) {
      detail += " waited=" + text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(j.Waited));
    }
  }
  emit(m, event::Notice(event::Level::kWarn, "Background job teardown timed out.", std::move(detail)));
}

// When ctx ends the wait, the open jobs are returned but no notice is emitted.
TeardownResult Manager::WaitTeardown(const Context& ctx, const SessionTeardown& td, Duration timeout) {
  auto [jobs, timedOut] = Impl::waitTeardownTargets(*this, ctx, td.targets, timeout, nullptr);
  if (timedOut) Impl::emitTeardownTimeout(*this, "destroy session " + td.SessionID, jobs);
  return {std::move(jobs)};
}

bool Manager::IsDestroying(std::string_view session) {
  std::string s(text::TrimSpace(session));
  if (s.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = destroying_.find(s);
  return it != destroying_.end() && it->second;
}

// Call this after the wait: it drops the session's jobs whether or not they have ended, and their
// output can no longer be looked up.
void Manager::FinishDestroySession(std::string_view session) {
  std::string s(text::TrimSpace(session));
  if (s.empty()) return;
  std::lock_guard lock(mu_);
  destroying_.erase(s);
  artifactDirs_.erase(s);
  loaded_.erase(s);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (sessionMatches(s, *it->second)) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // order_ lists keys of jobs_, so it is pruned once the map has lost its entries.
  std::erase_if(order_, [&](const std::string& k) { return !jobs_.count(k); });
}

namespace {

void removeTempRoot(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

void Manager::Close() { (void)CloseWithGrace(teardownGrace_); }

std::vector<TeardownJob> Manager::CloseWithGrace(Duration grace) {
  cancel_();
  auto finished = std::make_shared<detail::Signal>();
  // The shared pointer keeps the Manager alive until the task is through, even if the caller lets
  // go of it.
  auto self = shared_from_this();
  Executor::Shared().Go([self, finished](const Context&) {
    // The stall monitors count in wg_ too, so this waits for them as well as for the jobs.
    self->wg_->Wait();
    Impl::releaseOwner(*self);
    finished->close();
  });
  std::vector<SessionTeardown::Target> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end()) continue;
      Job& j = *it->second;
      if (j.done->Closed()) continue;
      std::lock_guard jl(j.mu);
      if (j.status == kStatusRunning) j.status = std::string(kStatusKilled);
      if (j.status != kStatusKilled) continue;
      targets.push_back({{j.ID, j.Kind, j.Label, Duration::zero()}, j.done});
    }
  }
  const Context bg;
  // Here the wait ends on the finished signal, and the targets serve only to name the jobs left
  // over.
  auto [jobs, timedOut] = Impl::waitTeardownTargets(*this, bg, targets, grace, &finished->ctx);
  if (timedOut) {
    Impl::emitTeardownTimeout(*this, "close", jobs);
    std::string root = tempRoot_;
    // Jobs still running may use the temp root, so its removal waits for finished. The path is
    // copied, so this task does not need the Manager.
    Executor::Shared().Go([finished, root](const Context&) {
      finished->ctx.Wait();
      removeTempRoot(root);
    });
  } else {
    removeTempRoot(tempRoot_);
  }
  return jobs;
}

// Does the same clean-up without blocking the caller: no grace, no notice and no list of jobs left
// running.
void Manager::CloseAsync() {
  cancel_();
  auto self = shared_from_this();
  Executor::Shared().Go([self](const Context&) {
    self->wg_->Wait();
    Impl::releaseOwner(*self);
    removeTempRoot(self->tempRoot_);
  });
}

}  // namespace qm::jobs
