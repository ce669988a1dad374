/*
 * Turns the main conversation's messages into numbered text for the guardian and keeps that text
 * within fixed sizes. ExtractTranscript flattens messages to entries; FormatTranscript lays out
 * the whole list through renderTranscript, which cuts long entries and then picks lines by budget,
 * while formatDelta prints just the entries it is given, numbered on from an earlier review. The
 * functions share no state, but both forms must number the same extracted list, since a cursor
 * counts its entries. The last two functions name the cursor's file.
 */
#include "guardian/transcript.h"

#include <algorithm>

#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::guardian {

namespace {

constexpr std::string_view kTruncated = "<truncated>";
constexpr size_t kCallArgumentLimit = 500;
constexpr size_t kDeltaEntryLimit = 2000;
// Limits for truncateText, which leaves text of up to four times as many bytes whole: a tool
// result of 3500 ASCII characters passes a limit of 1000 uncut.
constexpr int64_t kToolLineLimit = 1000;
constexpr int64_t kOtherLineLimit = 2000;
// Budgets are spent in estimate() units of the finished line, its "[n] kind: " prefix included.
constexpr int64_t kMessageBudget = 10000;
constexpr int64_t kToolBudget = 10000;
constexpr size_t kWalkKeepLimit = 40;

// Byte offsets of every character start, and the end; an invalid byte is
// one character.
std::vector<size_t> charStarts(std::string_view s) {
  std::vector<size_t> at;
  at.reserve(s.size() + 1);
  size_t pos = 0;
  while (pos < s.size()) {
    at.push_back(pos);
    pos += std::max<size_t>(1, text::DecodeRune(s.substr(pos)).size);
  }
  // The end offset makes at[chars] valid, so a tail of zero characters becomes an empty substring.
  at.push_back(s.size());
  return at;
}

// The character estimate: never below a quarter of the bytes.
int64_t estimate(std::string_view s) {
  return std::max<int64_t>(static_cast<int64_t>(text::RuneCount(s)), static_cast<int64_t>(s.size() / 4));
}

TranscriptEntry entry(std::string_view kind, std::string text) { return {std::string(kind), std::move(text)}; }

}  // namespace

std::string clipRunes(std::string_view s, size_t limit) {
  size_t pos = 0, n = 0;
  while (pos < s.size() && n < limit) {
    pos += std::max<size_t>(1, text::DecodeRune(s.substr(pos)).size);
    ++n;
  }
  // Tested after the loop, so a text of exactly limit characters comes back without the "…".
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

std::vector<TranscriptEntry> ExtractTranscript(const std::vector<provider::Message>& messages) {
  std::vector<TranscriptEntry> out;
  for (const auto& m : messages) {
    // Local-only messages never reach a model.
    if (m.LocalOnly) continue;
    if (m.Role == "user") {
      if (auto t = text::Trimmed(m.Content); !t.empty()) out.push_back(entry("user", std::move(t)));
    } else if (m.Role == "assistant") {
      if (!m.Content.empty() || m.ToolCalls.empty()) {
        if (auto t = text::Trimmed(m.Content); !t.empty()) out.push_back(entry("assistant", std::move(t)));
        continue;
      }
      for (const auto& call : m.ToolCalls) {
        out.push_back(
            entry("tool", text::Sprintf("tool %s call: %s", call.Name, clipRunes(call.Arguments, kCallArgumentLimit))));
      }
    } else if (m.Role == "tool") {
      if (auto t = text::Trimmed(m.Content); !t.empty()) {
        out.push_back(entry("tool", text::Sprintf("tool %s result", m.Name) + ": " + t));
      }
    }
  }
  return out;
}

std::string cutMiddle(std::string_view s, int64_t limit) {
  const int64_t room = 4 * limit - static_cast<int64_t>(kTruncated.size());
  // A limit of 2 or less leaves no room beside the marker, which then stands alone.
  if (room <= 0) return std::string(kTruncated);
  const std::vector<size_t> at = charStarts(s);
  const int64_t chars = static_cast<int64_t>(at.size()) - 1;
  // For limit 2000, room is 8000 - 11 = 7989 and head is 7989 / 8 = 998; tail is (8000 - 3994 -
  // 11) / 4 = 998. The tail is then held to what the head left, so the two never overlap in a
  // short text.
  const int64_t head = std::min(chars, room / 8);
  int64_t tail = (4 * limit - room / 2 - static_cast<int64_t>(kTruncated.size())) / 4;
  tail = std::max<int64_t>(0, std::min(tail, chars - head));
  std::string out(s.substr(0, at[static_cast<size_t>(head)]));
  out += kTruncated;
  out += s.substr(at[static_cast<size_t>(chars - tail)]);
  return out;
}

std::pair<std::string, bool> truncateText(std::string_view s, int64_t limit) {
  // Cutting needs both tests to fail: at limit 2000, 5000 ASCII characters stay whole because they
  // are under 8000 bytes, while 9000 are cut.
  if (s.empty() || limit >= estimate(s) || static_cast<int64_t>(s.size()) <= 4 * limit) return {std::string(s), false};
  return {cutMiddle(s, limit), true};
}

RenderedTranscript renderTranscript(const std::vector<TranscriptEntry>& entries) {
  RenderedTranscript r;
  if (entries.empty()) {
    r.lines.push_back("<no retained transcript entries>");
    return r;
  }
  const size_t n = entries.size();
  std::vector<std::string> lines(n);
  std::vector<int64_t> cost(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    auto [t, cut] = truncateText(e.Text, e.Kind == "tool" ? kToolLineLimit : kOtherLineLimit);
    (void)cut;
    lines[i] = text::Sprintf("[%d] %s: %s", static_cast<int64_t>(i + 1), e.Kind, t);
    cost[i] = estimate(lines[i]);
  }
  std::vector<bool> kept(n, false);
  int64_t messages = 0, tools = 0;
  std::vector<size_t> users;
  for (size_t i = 0; i < n; ++i)
    if (entries[i].Kind == "user") users.push_back(i);
  if (!users.empty()) {
    const size_t first = users.front(), last = users.back();
    // The first user entry needs no budget check: after truncation its line stays well below
    // kMessageBudget.
    kept[first] = true;
    messages += cost[first];
    if (last != first && messages + cost[last] <= kMessageBudget) {
      kept[last] = true;
      messages += cost[last];
    }
    // Newest first, so older requests are the ones to go. An entry that does not fit is skipped,
    // not the end of the search, as a shorter older one may still fit.
    for (size_t k = users.size(); k-- > 0;) {
      const size_t i = users[k];
      if (kept[i] || messages + cost[i] > kMessageBudget) continue;
      kept[i] = true;
      messages += cost[i];
    }
  }
  size_t walked = 0;
  for (size_t i = n; i-- > 0 && walked < kWalkKeepLimit;) {
    if (kept[i] || entries[i].Kind == "user") continue;
    // Assistant lines draw on what the user lines left of the message budget; tool lines have
    // their own, so long tool output cannot push out the dialogue.
    int64_t& budget = entries[i].Kind == "tool" ? tools : messages;
    const int64_t limit = entries[i].Kind == "tool" ? kToolBudget : kMessageBudget;
    if (budget + cost[i] > limit) continue;
    budget += cost[i];
    kept[i] = true;
    // Only kept entries count towards the 40; those skipped for size do not.
    ++walked;
  }
  // Selection ran out of order, but output follows the conversation, under the numbers given
  // before anything was dropped.
  for (size_t i = 0; i < n; ++i) {
    if (kept[i]) {
      r.lines.push_back(std::move(lines[i]));
    } else {
      r.note = "Some conversation entries were omitted.";
    }
  }
  return r;
}

std::string FormatTranscript(const std::vector<TranscriptEntry>& entries) {
  const RenderedTranscript r = renderTranscript(entries);
  std::string out = ">>> TRANSCRIPT START\n";
  for (const auto& line : r.lines) out += line + "\n";
  out += ">>> TRANSCRIPT END\n";
  if (!r.note.empty()) out += "\n" + r.note + "\n";
  return out;
}

std::string formatDelta(const std::vector<TranscriptEntry>& entries, int64_t first) {
  if (entries.empty()) return "";
  std::string out = ">>> TRANSCRIPT DELTA START\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // Unlike the full form, this keeps only the head of a long entry. With first = 2, the entries
    // become [2], [3] and so on.
    out += text::Sprintf("[%d] %s: %s\n", first + static_cast<int64_t>(i), entries[i].Kind,
                         clipRunes(entries[i].Text, kDeltaEntryLimit));
  }
  return out + ">>> TRANSCRIPT DELTA END\n";
}

std::string cursorPathOfTranscript(std::string_view guardian_path) {
  std::string p(guardian_path);
  // "abc.guardian.jsonl" gives "abc.guardian.cursor.json", the same name CursorPathFor makes from
  // "abc.jsonl"; the two must stay in step to find one file.
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".cursor.json";
}

std::string CursorPathFor(std::string_view session_path) {
  if (session_path.empty()) return "";
  std::string p(session_path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".guardian.cursor.json";
}

}  // namespace qm::guardian
