// Whether a session's own tool calls back the paths a sign-off names.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"
#include "path/style.h"
#include "provider/message.h"

namespace qm::evidence {

using ToolFactsFunc = std::function<ToolFacts(std::string_view tool_name)>;

// Every path is named by some call that read or wrote it (only wrote, with
// writes_only). A call counts only when a result for it came back that is
// neither a failure ("error:", "blocked:") nor the interrupted-turn
// placeholder. The first form uses the host's path style.
bool PathsProvenInSession(const std::vector<provider::Message>& messages, const std::vector<std::string>& paths,
                          bool writes_only, const ToolFactsFunc& facts_of);
bool PathsProvenInSession(const std::vector<provider::Message>& messages, const std::vector<std::string>& paths,
                          bool writes_only, const ToolFactsFunc& facts_of, path::PathStyle style);

}  // namespace qm::evidence
