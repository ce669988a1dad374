// Merges runs of streamed text pieces (answer, reasoning, compaction output)
// into fewer, longer events while keeping every event in order.
#pragma once

#include "base/clock.h"
#include "event/sink.h"

namespace qm::event {

// Merged text leaves at the latest one window after merging began; a piece of
// another kind, any other event, any audit or 16384 buffered bytes end a merge
// early. The inner sink is never called with the coalescer's lock held, and
// sees one call at a time. Without an inner sink the result is NopSink().
// The clock defaults to DefaultClock().
SinkPtr NewCoalescer(SinkPtr inner, Duration window, Clock* clock = nullptr);

// Merged text flushes once the buffer holds this many bytes.
inline constexpr size_t kCoalesceMaxBytes = 16384;

}  // namespace qm::event
