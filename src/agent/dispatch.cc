// Tool dispatch events with their file-diff previews, and the cut of an
// output that exceeds its byte limit.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "tool/profile.h"
#include "tool/tool.h"

namespace qm::agent {

namespace {

// Announces tool calls, fills in their file-diff previews and shortens output that is over its
// byte limit. A preview already on the call wins in emitFullToolDispatch and withPreviewFileDiffs,
// and the tool is asked only when the diff and both counts are empty. refreshCurrentFileDiff
// recomputes it regardless, which a round of calls needs once an earlier call may have changed the
// workspace. truncateToolOutputFor stands apart from these: it keeps a head and a tail around a
// marker and moves its cuts to UTF-8 character boundaries.
bool hasPreview(const provider::ToolCall& c) { return !c.Diff.empty() || c.Added != 0 || c.Removed != 0; }

// In UTF-8 every byte after a character's first has the form 10xxxxxx, so a cut that lands on one
// would split the character.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void ToolExecutor::emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call) {
  event::Event e;
  e.Kind = event::Kind::kToolDispatch;
  e.Tool.ID = call.ID;
  e.Tool.Name = call.Name;
  e.Tool.Args = call.Arguments;
  e.Tool.Refreshed = refreshed;
  e.Tool.Diff = call.Diff;
  e.Tool.Added = call.Added;
  e.Tool.Removed = call.Removed;
  // Without a registry, or when the name does not resolve to exactly one tool, the event still
  // goes out with what the call itself carries.
  if (const auto& tools = settings_.Tools) {
    auto r = tools->ResolveCall(call.Name);
    if (r.Tool && r.Candidates.empty()) {
      e.Tool.ReadOnly = r.Tool->ReadOnly();
      if (auto* pr = dynamic_cast<const tool::ProfileResolver*>(r.Tool.get())) {
        if (auto p = pr->ResolveProfile(call.Arguments)) {
          e.Tool.Profile = std::make_shared<const event::Profile>(event::Profile{p->Name, p->Count, p->Model, p->Effort});
        }
      }
      if (!hasPreview(call)) {
        // The result goes into the event only; the call is const and keeps its empty preview.
        if (auto change = tool::PreviewChange(ctx, r.Tool.get(), call.Arguments)) {
          e.Tool.Diff = change->Diff;
          e.Tool.Added = change->Added;
          e.Tool.Removed = change->Removed;
        }
      }
    }
  }
  emitEvent(std::move(e));
}

std::vector<provider::ToolCall> ToolExecutor::withPreviewFileDiffs(const Context& ctx,
                                                                   const std::vector<provider::ToolCall>& calls) {
  // Works on a copy with the same size and order, so callers can match results to their calls by
  // index.
  std::vector<provider::ToolCall> out = calls;
  const auto& tools = settings_.Tools;
  if (!tools) return out;
  for (auto& c : out) {
    if (hasPreview(c)) continue;
    auto r = tools->ResolveCall(c.Name);
    if (!r.Tool || !r.Candidates.empty()) continue;
    if (auto change = tool::PreviewChange(ctx, r.Tool.get(), c.Arguments)) {
      c.Diff = change->Diff;
      c.Added = change->Added;
      c.Removed = change->Removed;
    }
  }
  return out;
}

std::pair<provider::ToolCall, bool> refreshCurrentFileDiff(const Context& ctx, const tool::ToolPtr& t,
                                                           const provider::ToolCall& call) {
  auto* p = tool::Capability<tool::Previewer>(t);
  if (!p) return {call, false};
  provider::ToolCall fresh = call;
  // Cleared first, so that when the tool gives no preview now, an outdated diff is removed and
  // reported as a change.
  fresh.Diff.clear();
  fresh.Added = 0;
  fresh.Removed = 0;
  if (auto change = p->Preview(ctx, call.Arguments)) {
    fresh.Diff = change->Diff;
    fresh.Added = change->Added;
    fresh.Removed = change->Removed;
  }
  bool changed = fresh.Diff != call.Diff || fresh.Added != call.Added || fresh.Removed != call.Removed;
  return {fresh, changed};
}

std::optional<std::string> completedMCPConnect(const tool::Registry* registry, std::string_view name) {
  if (!registry) return std::nullopt;
  auto parts = tool::SplitMCPName(name);
  if (!parts || parts->Tool != "connect") return std::nullopt;
  // Looks for another registered tool of the same server: "mcp__x__connect" gives "x" once a name
  // such as "mcp__x__search" exists, and nothing while the connect tool is alone.
  std::string prefix = "mcp__" + parts->Server + "__";
  for (const auto& n : registry->Names()) {
    if (n != name && std::string_view(n).starts_with(prefix)) return parts->Server;
  }
  return std::nullopt;
}

// The result is a view into text, which must outlive it.
std::string_view firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool_name,
                                                          std::string_view call_id, int64_t limit,
                                                          const tool::SnipHint& hint) {
  if (limit <= 0) limit = 32768;
  const int64_t size = static_cast<int64_t>(output.size());
  if (size <= limit) return {std::string(output), ""};
  // Budgets below zero count as none.
  int64_t head = std::max<int64_t>(hint.HeadChars, 0);
  int64_t tail = std::max<int64_t>(hint.TailChars, 0);
  // 512 bytes are set aside for the marker. If the hints leave less room, the split is two thirds
  // to one third: a limit of 32768 gives a head of 21845 and a tail of 10411.
  if (head + tail > limit - 512) {
    head = limit * 2 / 3;
    tail = limit - head - 512;
  }
  // A short head means halves instead, whatever the hints said. This also replaces the negative
  // tail that a small limit produces above: 1000 gives 666 and -178, then 500 and 500.
  if (head < 1024) {
    head = limit / 2;
    tail = limit / 2;
  }
  head = std::clamp<int64_t>(head, 0, size);
  // The tail is bounded by what the head leaves, so the two pieces can't overlap.
  tail = std::clamp<int64_t>(tail, 0, size - head);
  size_t front = static_cast<size_t>(head);
  size_t back = static_cast<size_t>(size - tail);
  while (front < output.size() && continuationByte(output[front])) ++front;
  while (back > 0 && back < output.size() && continuationByte(output[back])) --back;
  // The boundary moves widen both pieces and may make them cross, which would repeat bytes in the
  // result.
  if (back < front) back = front;
  const int64_t kept = static_cast<int64_t>(front + (output.size() - back));
  std::string notice = fmt::format("tool output truncated: {} of {} bytes elided", size - kept, size);
  std::string marker = fmt::format(
      "\n\n…[truncated tool={} call_id={} original_bytes={} kept_bytes={} — full original retained in canonical "
      "transcript; re-read or retry with narrower args]…\n\n",
      tool_name.empty() ? "tool" : tool_name, call_id.empty() ? "-" : call_id, size, kept);
  std::string_view f = output.substr(0, front);
  std::string_view b = output.substr(back);
  int64_t total = static_cast<int64_t>(f.size() + marker.size() + b.size());
  // The halves reserve no room for the marker, and a long tool name or call id can outgrow the 512
  // bytes. The excess is taken from the inner ends of both pieces, the odd byte from the tail: 201
  // over removes 100 and 101, before the cuts shift to whole characters.
  if (total > limit) {
    int64_t over = total - limit;
    int64_t e = over / 2;
    if (e < static_cast<int64_t>(f.size())) {
      size_t cut = f.size() - static_cast<size_t>(e);
      while (cut < f.size() && continuationByte(output[cut])) ++cut;
      f = f.substr(0, cut);
    }
    if (over - e < static_cast<int64_t>(b.size())) {
      size_t start = back + static_cast<size_t>(over - e);
      while (start > back && start < output.size() && continuationByte(output[start])) --start;
      b = output.substr(start);
    }
  }
  return {std::string(f) + marker + std::string(b), notice};
}

}  // namespace qm::agent
