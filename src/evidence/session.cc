/*
 * Decides from a session's messages whether tool calls back a set of paths. A first pass sorts the
 * tool results by call ID into failed and answered; a second turns the answered calls into
 * receipts and collects the wanted paths they name.
 */
#include "evidence/session.h"

#include <set>
#include <unordered_set>

#include "evidence/paths.h"
#include "evidence/tool_call.h"
#include "platform/host.h"
#include "provider/normalize.h"

namespace qm::evidence {

bool PathsProvenInSession(const std::vector<provider::Message>& messages, const std::vector<std::string>& paths,
                          bool writes_only, const ToolFactsFunc& facts_of) {
  return PathsProvenInSession(messages, paths, writes_only, facts_of, platform::HostPathStyle());
}

bool PathsProvenInSession(const std::vector<provider::Message>& messages, const std::vector<std::string>& paths,
                          bool writes_only, const ToolFactsFunc& facts_of, path::PathStyle style) {
  const auto wanted_list = normalizePaths(paths, style);
  // Without this, an empty request would compare 0 with 0 at the end and count as proven.
  if (wanted_list.empty()) return false;
  const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());

  // A call proves nothing until its result is in: a failure, or the
  // placeholder left for a call an interrupted turn never finished, is no result.
  std::unordered_set<std::string> failed;
  std::unordered_set<std::string> answered;
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleTool || m.ToolCallID.empty()) continue;
    const std::string_view content = m.Content;
    if (content.starts_with("error:") || content.starts_with("blocked:") ||
        content == provider::kInterruptedToolResult) {
      failed.insert(m.ToolCallID);
    } else {
      answered.insert(m.ToolCallID);
    }
  }

  std::set<std::string> proven;
  for (const auto& m : messages) {
    for (const auto& call : m.ToolCalls) {
      // Failure wins whatever the order of results: an ID with both "ok" and an error is in both
      // sets and is skipped.
      if (failed.count(call.ID) != 0 || answered.count(call.ID) == 0) continue;
      const ToolFacts facts = facts_of ? facts_of(call.Name) : ToolFacts{};
      const Receipt r = ReceiptFromToolCall(call.Name, call.Arguments, true, facts);
      if (writes_only ? !r.Write : !(r.Read || r.Write)) continue;
      for (auto& p : normalizePaths(r.Paths, style)) {
        if (wanted.count(p) != 0) proven.insert(std::move(p));
      }
    }
  }
  // Only wanted paths enter proven and both are sets, so equal sizes mean that none is missing,
  // however often a path was named.
  return proven.size() == wanted.size();
}

}  // namespace qm::evidence
