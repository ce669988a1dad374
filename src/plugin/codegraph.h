// At most four code-graph servers run at once in the whole process, so that
// their instances do not exhaust the process's file handles.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace qm::plugin {

inline constexpr int kCodeGraphCap = 4;

// The name, trimmed, is "codegraph" in any letter case.
bool isCodeGraphSpecName(std::string_view name);

// A slot for one more code-graph server, or the cap's refusal. The release
// action gives the slot back on its first call only.
using slotRelease = std::function<void()>;
Result<slotRelease> acquireCodeGraphSlot();
// How many slots are taken now.
int codeGraphSlotsInUse();

}  // namespace qm::plugin
