// One bounded, tool-less question to a model: a system text, a user text, no
// tools, temperature 0, and caps on time, output tokens and every byte that
// goes out or comes back. The reviewers that ask one question each use it;
// the answer is returned as streamed and parsing it is theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "provider/pricing.h"
#include "provider/provider.h"

namespace qm::boundedllm {

// A number of 0 or less takes its default.
struct BoundedCallLimits {
  provider::ProviderPtr Provider;                    // required
  std::shared_ptr<const provider::Pricing> Pricing;  // copied into the usage event
  std::string ModelRef;
  event::SinkPtr Sink;          // receives the usage event; may be absent
  std::string Source;           // Source and UsageSource of the usage event; empty: none is emitted
  Duration Timeout{0};          // 30 s
  int64_t MaxTokens = 0;        // 256
  int64_t MaxOutputBytes = 0;   // 4096
  int64_t MaxSystemBytes = 0;   // 2048
  int64_t MaxRequestBytes = 0;  // 8192
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr int64_t kDefaultMaxTokens = 256;
inline constexpr int64_t kDefaultMaxOutputBytes = 4096;
inline constexpr int64_t kDefaultMaxSystemBytes = 2048;
inline constexpr int64_t kDefaultMaxRequestBytes = 8192;

// The caps refuse, they never cut: neither text is trimmed or shortened.
Result<std::string> Call(const Context& ctx, std::string_view system, std::string_view user, BoundedCallLimits limits);

}  // namespace qm::boundedllm
