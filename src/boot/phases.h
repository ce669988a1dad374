// The phase timings of one runtime build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qm::boot {

struct Phase {
  std::string Name;  // "name"
  Duration D{};      // "d", nanoseconds
};

class phaseTimer {
 public:
  explicit phaseTimer(Clock* clock = nullptr);
  // Appends the time since the last mark under name.
  void mark(std::string_view name);
  // Marks name, logs "boot: assembly timing" and returns the phases.
  std::vector<Phase> done(std::string_view name);
  const std::vector<Phase>& phases() const { return phases_; }

 private:
  Clock& clock_;
  Time start_;
  Time last_;
  std::vector<Phase> phases_;
};

phaseTimer newPhaseTimer();
// A missing timer does nothing.
void mark(phaseTimer* t, std::string_view name);

// A duration rounded to the millisecond: "850ms", "1.234s", "2m5.1s", "0s".
std::string roundedMillis(Duration d);

}  // namespace qm::boot
