// Making single messages smaller as they enter a projection or a summariser's
// input: the host's standing blocks at the start of user messages (only the
// newest copy of each stays), failed tool results cut to their diagnostic
// lines, and large tool results cut to a head and a tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"
#include "tool/tool.h"

namespace qm::tool {
class Registry;
}  // namespace qm::tool

namespace qm::agent {

struct leadingBlock {
  std::string tag;
  std::string opening;  // "<tag ...>", attributes included
  size_t end = 0;       // end of the block and its trailing blanks in the text examined
};
std::optional<leadingBlock> leadingTransientBlock(std::string_view text);

// drop (tag, opening tag) true: the block goes.
using blockDropRule = std::function<bool(std::string_view tag, std::string_view opening)>;
std::string filterLeadingBlocks(std::string_view text, const blockDropRule& drop);

// A user message that is neither local-only nor a compaction summary.
bool carriesStandingState(const provider::Message& m);
// Older copies of each standing block dropped, in place.
void supersedeStandingState(std::vector<provider::Message>& messages);
std::string StripSupersededUserBlocks(std::string_view text);
provider::Message projectedUserTurnFloor(provider::Message m);

// A failed, timed-out, non-zero or failed-verification execution.
bool failedExecution(const provider::ToolExecution& x);

// The snip defaults of tools without their own hint.
inline constexpr tool::SnipHint kWritingToolSnip{40, 40, 8000, 8000};
inline constexpr tool::SnipHint kReadOnlyToolSnip{80, 12, 10000, 2000};
// How a registered tool's results are snipped: its own hint, else the defaults by kind.
tool::SnipHint snipStrategyFor(const tool::Registry* tools, std::string_view name);
// A failed execution's result cut to its diagnosis lines, or else to its tail.
provider::Message keptForProjection(provider::Message m);

// The head and tail of a tool result, with a header naming where the full
// text stays ("the canonical transcript" when where is empty).
std::string snipToolResult(std::string_view where, int64_t head, int64_t tail, int64_t head_bytes, int64_t tail_bytes,
                           const provider::Message& m);

// Lines of text kept by their 1-based numbers, runs of others marked omitted.
std::string keepFromSelection(std::string_view text, const std::vector<int64_t>& lines);
// The line names a failure: its lower-cased form holds one of the failure words.
bool isFailureLine(std::string_view line);
std::string renderKeptLines(const std::vector<std::string_view>& lines, const std::vector<bool>& marks);
int recordedTailLines(const provider::ToolExecution* x);
std::string snipFailureTail(std::string_view text, int n);

}  // namespace qm::agent
