// Waiting on jobs (for their end, a pattern in their output or a time limit),
// the output watches behind patterns, and the stall monitor.
#include <re2/re2.h>

#include <map>
#include <thread>

#include "event/notice.h"
#include "jobs/jobs_internal.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::jobs {

// Returns a watch that has already fired if the pattern matches output the job holds now.
// Otherwise the watch is listed on the job. Check and listing share one hold of job.mu, so no
// write made under that lock falls between them.
std::shared_ptr<detail::OutputWatch> Manager::Impl::watch(Job& job, std::shared_ptr<const re2::RE2> re) {
  auto w = std::make_shared<detail::OutputWatch>();
  w->re = std::move(re);
  std::lock_guard lock(job.mu);
  // The text the mask holds back is added for the match only. It stays out of carry, because
  // notifyWatchesLocked is handed the held text anew on each call.
  if (re2::RE2::PartialMatch(job.tail + std::string(job.mask.Held()), *w->re)) {
    w->fired = true;
    w->hit->close();
    return w;
  }
  w->carry = lastBytes(job.tail, kWatchCarry);
  job.watches.push_back(w);
  return w;
}

// Does nothing for a watch that is not listed, such as one that fired inside watch.
void Manager::Impl::unwatch(Job& job, const std::shared_ptr<detail::OutputWatch>& w) {
  std::lock_guard lock(job.mu);
  auto it = std::find(job.watches.begin(), job.watches.end(), w);
  if (it != job.watches.end()) job.watches.erase(it);
}

// The caller holds job.mu. A fired watch stays listed until unwatch, but is skipped, so its signal
// closes once.
void Manager::Impl::notifyWatchesLocked(Job& job, std::string_view chunk, std::string_view held) {
  for (auto& w : job.watches) {
    if (w->fired) continue;
    std::string seen = w->carry;
    seen += chunk;
    if (re2::RE2::PartialMatch(seen + std::string(held), *w->re)) {
      w->fired = true;
      w->hit->close();
    } else {
      // Keeping the last kWatchCarry bytes lets a match span writes: after "almost RE", the chunk
      // "ADY" completes READY. A match can reach back no further than that.
      w->carry = lastBytes(seen, kWatchCarry);
    }
  }
}

// Output is the first of these that is not empty: the job's result, its artifact, its tail.
// Progress is set only for jobs still running.
std::vector<Result> Manager::Impl::results(Manager& m, const std::vector<JobPtr>& jobs) {
  std::vector<Result> out;
  out.reserve(jobs.size());
  // One clock reading serves the whole list, so the jobs' times can be compared.
  int64_t now = nowMs(m);
  for (const auto& j : jobs) {
    std::lock_guard lock(j->mu);
    Result r;
    r.ID = j->ID;
    r.Kind = j->Kind;
    r.Label = j->Label;
    r.Output = j->result;
    if (r.Output.empty() && !j->artifact.path.empty()) r.Output = readArtifactAllLocked(*j);
    if (r.Output.empty()) r.Output = j->tail;
    if (!j->artifact.err.empty()) {
      if (!r.Output.empty()) r.Output += "\n";
      r.Output += "job artifact incomplete: " + j->artifact.err;
    }
    r.Status = j->status;
    if (j->status == kStatusRunning) {
      Progress p;
      p.Running = std::chrono::milliseconds(now - j->times.started);
      p.Silent =
          j->times.activity <= 0 ? Duration::zero() : Duration(std::chrono::milliseconds(now - j->times.activity));
      p.Spoke = j->written > 0;
      p.Produced = j->written;
      r.Progress = p;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Waits until all chosen jobs end, one matches, time runs out or ctx is cancelled. IDs that are
// not found are skipped. Without IDs it takes the jobs running now, and later ones do not join the
// wait.
std::pair<std::vector<Result>, WaitOutcome> Manager::WaitForSession(const Context& ctx, std::string_view session,
                                                                    const std::vector<std::string>& ids,
                                                                    const WaitOptions& opts) {
  std::vector<JobPtr> resolved;
  {
    std::lock_guard lock(mu_);
    if (!ids.empty()) {
      for (const auto& id : ids) {
        if (JobPtr j = Impl::findJobLocked(*this, session, id)) resolved.push_back(j);
      }
    } else {
      for (const auto& key : order_) {
        auto it = jobs_.find(key);
        if (it == jobs_.end() || !sessionMatches(session, *it->second)) continue;
        std::lock_guard jl(it->second->mu);
        if (it->second->status == kStatusRunning) resolved.push_back(it->second);
      }
    }
  }
  if (resolved.empty()) return {{}, std::string(kWaitFinished)};

  // Byte counts from before the wait give Delta: 1536 then and 2048 at the end make 512.
  std::map<std::string, int64_t> before;
  for (const auto& j : resolved) {
    std::lock_guard lock(j->mu);
    before[j->ID] = j->written;
  }

  detail::Signal timer;
  std::shared_ptr<Timer> t;
  // Zero or less means no limit here, whereas in waitTeardownTargets zero ends the wait at once.
  if (opts.Timeout > Duration::zero()) {
    auto close = timer.close;
    t = clock_->AfterFunc(opts.Timeout, [close] { close(); });
  }
  detail::Signal matched;
  struct Watched {
    JobPtr job;
    std::shared_ptr<detail::OutputWatch> w;
    uint64_t hook = 0;
  };
  std::vector<Watched> watched;
  if (opts.Match) {
    for (const auto& j : resolved) {
      Watched x{j, Impl::watch(*j, opts.Match)};
      auto close = matched.close;
      // Every watch passes its hit on to one shared signal, so a match in any job ends the wait,
      // whichever job the loop has reached.
      x.hook = x.w->hit->ctx.OnDone([close] { close(); });
      watched.push_back(std::move(x));
    }
  }

  std::string outcome(kWaitFinished);
  // Stands in for the timer when there is no limit, which keeps the index of each case below the
  // same.
  const Context never;
  for (const auto& j : resolved) {
    size_t i = waitFirst({matched.ctx, t ? timer.ctx : never, ctx, j->Done()});
    if (i == 0) {
      outcome = std::string(kWaitMatched);
    } else if (i == 1) {
      outcome = std::string(kWaitTimeout);
    } else if (i == 2) {
      outcome = std::string(kWaitCancelled);
    }
    // Index 3 means this job ended, so the loop goes on to the next. Running through the whole
    // list leaves the outcome at finished.
    if (i != 3) break;
  }
  if (t) t->Stop();
  for (auto& x : watched) {
    x.w->hit->ctx.RemoveOnDone(x.hook);
    Impl::unwatch(*x.job, x.w);
  }

  auto out = Impl::results(*this, resolved);
  for (auto& r : out) {
    if (!r.Progress) continue;
    int64_t d = r.Progress->Produced - before[r.ID];
    r.Progress->Delta = d < 0 ? 0 : d;
  }
  return {std::move(out), outcome};
}

// ---- Stall monitor ----

void Manager::Impl::monitorStalled(const ManagerPtr& mp, const JobPtr& job) {
  // Warns at most once about a job, then stops watching it.
  Manager& m = *mp;
  Duration wait = m.stalledWarning_;
  for (;;) {
    detail::Signal timer;
    auto close = timer.close;
    auto t = m.clock_->AfterFunc(wait, [close] { close(); });
    size_t i = waitFirst({job->Done(), timer.ctx});
    t->Stop();
    if (i == 0) break;
    bool report = false;
    {
      std::lock_guard lock(job->mu);
      if (job->runReturned || job->status != kStatusRunning) break;
      Duration e = std::chrono::milliseconds(nowMs(m) - job->times.activity);
      if (e >= m.stalledWarning_ && !job->stalled) {
        job->stalled = true;
        report = true;
      } else {
        // The next timer covers only what is left of the quiet period. With a limit of 15 minutes
        // and a last write 10 minutes ago, it fires in 5.
        wait = m.stalledWarning_ - e;
        if (wait <= Duration::zero()) wait = m.stalledWarning_;
      }
    }
    if (report) {
      // Called with job->mu released, because recordStalled takes mu_ and the lock order is mu_
      // before a job's mu.
      recordStalled(m, *job);
      break;
    }
  }
  // Each way out of the loop is a break, so this count is given back every time. CloseWithGrace
  // waits for it.
  m.wg_->Add(-1);
}

// Queues a note for the job's session unless that session is being destroyed. The notice goes out
// only if the job has no session, no session is active or its own is the active one.
void Manager::Impl::recordStalled(Manager& m, const Job& job) {
  std::string name = jobName(job.ID, job.Label);
  auto secs = std::chrono::round<std::chrono::seconds>(m.stalledWarning_);
  std::string dur = text::FormatDuration(secs);
  bool allowed = false;
  std::string session;
  {
    std::lock_guard lock(m.mu_);
    session = std::string(text::TrimSpace(job.SessionID));
    // The count test comes first because operator[] would add an entry for an unknown session.
    if (!session.empty() && m.destroying_.count(session) && m.destroying_[session]) return;
    m.completed_.push_back(
        {session, text::Sprintf("%s has written nothing to its own output for %s — it may be writing to a file "
                                "instead, or it may be stuck. Check with wait or bash_output, or stop it with "
                                "kill_shell.",
                                name, dur)});
    allowed = m.active_.empty() || session.empty() || session == m.active_;
  }
  if (!allowed) return;
  emit(m,
       event::Notice(event::Level::kWarn,
                     text::Sprintf("background %s %s has written nothing to its own output for %s — it may be "
                                   "writing to a file, or stuck; check with wait/bash_output or stop with kill_shell",
                                   job.Kind, job.ID, dur)));
}

}  // namespace qm::jobs
