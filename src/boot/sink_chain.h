// The inner part of a runtime's event chain: the goal-usage tee over the
// coalescer over the synchronising sink, the cost-quote sink, the usage
// recorder of the known surfaces and the caller's sink.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "control/goals/goal_turn.h"
#include "event/cost_quote_sink.h"
#include "event/sink.h"

namespace qm::boot {

// The merge window of streamed deltas.
inline constexpr std::chrono::milliseconds kCoalesceWindow{16};

// "bot", "cli", "serve", "remote" and "desktop" record usage statistics.
bool isStatsSource(std::string_view source);

// Wraps the caller's sink in a usage recorder for the surface; tests and
// the statistics package replace it. Null: no recorder.
using StatsRecorderFactory =
    std::function<event::SinkPtr(event::SinkPtr inner, std::string_view stats_dir, std::string_view source)>;
StatsRecorderFactory& statsRecorderFactory();

// The quote context of a runtime over its configuration.
std::shared_ptr<event::QuoteContext> newQuoteContext(std::shared_ptr<const config::Config> cfg);

// Synchronising sink, cost-quote sink, the recorder for a known surface,
// then sink.
event::SinkPtr quotedSink(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                          std::string_view stats_source);

// The tee every notice of the build enters: over a 16 ms coalescer over the
// priced chain, or over NopSink without a caller's sink.
std::shared_ptr<control::goalUsageTee> newSinkChain(std::shared_ptr<const config::Config> cfg, event::SinkPtr sink,
                                                    std::string_view stats_source);

}  // namespace qm::boot
