// The <interrupted-turn-recovery> block that tells the model, at the start
// of the next turn, what an interrupted turn had already done.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace qm::agent {

// The pending recovery newer than the last user-authored message, copied.
std::optional<provider::InterruptedTurnRecovery> pendingInterruptedRecovery(
    const std::vector<provider::Message>& messages);
// "" for none.
std::string interruptedRecoveryBlock(const provider::InterruptedTurnRecovery* recovery);
// Trimmed, and cut to 240 code points followed by "…".
std::string clipRecoveryValue(std::string_view value);

}  // namespace qm::agent
