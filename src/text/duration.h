// Durations written as Go's time.Duration.String: "0s", "1.5µs", "2m0s", "1h2m3.5s".
#pragma once

#include <chrono>
#include <string>

namespace qm::text {

std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace qm::text
