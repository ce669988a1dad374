/*
 * Measures the steps of a runtime build and logs them with the total. Each mark stores the time
 * since the one before, the first counting from construction, so the phases follow each other
 * without gaps.
 */
#include "boot/phases.h"

#include "log/log.h"
#include "text/duration.h"

namespace qm::boot {

phaseTimer::phaseTimer(Clock* clock) : clock_(clock ? *clock : DefaultClock()) {
  start_ = clock_.Now();
  last_ = start_;
}

void phaseTimer::mark(std::string_view name) {
  const Time now = clock_.Now();
  phases_.push_back({std::string(name), std::chrono::duration_cast<Duration>(now - last_)});
  last_ = now;
}

std::string roundedMillis(Duration d) {
  using std::chrono::milliseconds;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Adds half a millisecond, away from zero, before the truncating division: 1499999 ns gives 1
  // ms, 1500000 ns gives 2 ms.
  const auto ms = milliseconds((ns.count() + (ns.count() >= 0 ? 500000 : -500000)) / 1000000);
  return text::FormatDuration(ms);
}

std::vector<Phase> phaseTimer::done(std::string_view name) {
  mark(name);
  std::string list;
  for (const auto& p : phases_) {
    if (!list.empty()) list += ' ';
    list += p.Name + "=" + roundedMillis(p.D);
  }
  // The clock is read again here, so the total may slightly exceed the sum of the phases.
  log::Info("boot: assembly timing",
            {{"total", roundedMillis(std::chrono::duration_cast<Duration>(clock_.Now() - start_))}, {"phases", list}});
  return phases_;
}

phaseTimer newPhaseTimer() { return phaseTimer(); }

void mark(phaseTimer* t, std::string_view name) {
  if (t) t->mark(name);
}

}  // namespace qm::boot
