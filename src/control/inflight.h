// The pure side of interrupted-turn repair: where a cut turn starts in a
// transcript, whether later turns completed after it, and the rebuild of its
// tail into local-only display messages with a summary of its tools.
//
//   auto kept = rebuildInterruptedVisibleTurn(messages, start, startedAt, nullptr);
//   if (kept) session->Replace(*kept);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "provider/message.h"
#include "store/meta.h"

namespace qm::control {

// ToolCallID and Name of every display message the repair writes.
inline constexpr std::string_view kLocalOnlyMarker = "__quillmot_local_only__";

// The index of the cut turn's user message and whether one was found.
// started_at at kZeroTime means unknown; fallback may be null.
std::pair<int64_t, bool> resolveInterruptedTurnStart(const std::vector<provider::Message>& messages, int64_t index,
                                                     bool visible, Time started_at, const provider::Message* fallback);
// More than one real user message from index on: later turns completed.
bool interruptedTurnCrossesLaterTurn(const std::vector<provider::Message>& messages, int64_t index);
// A recovered branch of path created after the marker's turn began.
bool interruptedTurnContinuedOnRecoveryBranch(std::string_view path, const store::InFlightTurnMeta& marker);
// The end of the complete tool round opened at i, and whether there is one.
std::pair<size_t, bool> completeToolTurnEnd(const std::vector<provider::Message>& messages, size_t i);
bool toolResultWasInterrupted(std::string_view text);
std::vector<provider::ToolCall> displayOnlyToolCalls(const std::vector<provider::ToolCall>& calls);
void appendUniqueString(std::vector<std::string>& list, std::string_view s);
provider::InterruptedToolSummary interruptedToolSummary(const provider::ToolCall& call);
// The transcript with the visible turn from start rebuilt; nullopt when
// nothing changes.
std::optional<std::vector<provider::Message>> rebuildInterruptedVisibleTurn(
    const std::vector<provider::Message>& messages, int64_t start, Time started_at, const provider::Message* fallback);

}  // namespace qm::control
