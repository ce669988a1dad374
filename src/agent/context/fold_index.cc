// The folded work index: what a fold took out of view (the user's requests no
// longer verbatim and the region's tool calls, each with its transcript
// position), carried from fold to fold under one token budget.
#include <fmt/format.h>

#include <map>

#include "agent/context/fold.h"
#include "agent/context/summary_fold.h"
#include "evidence/tool_call.h"
#include "shellparse/shellparse.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::agent {

// Turns what a fold takes out of view into a list of one-line entries and carries that list from
// summary to summary. buildFoldIndex picks the entries, renderFoldIndex chooses those that fit the
// budget, and mergeFoldIndex puts them behind the lines of earlier indexes. attachFoldIndex runs
// the last two and appends the list to the summary text. On a later fold stripFoldIndexFromDigests
// cuts it out again by finding this header, so writer and reader must share the same text.
const std::string_view kFoldIndexHeader = "## Folded work index (#n = transcript position)";

namespace {

std::string_view trimRightBlanks(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view firstLineOf(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

}  // namespace

// A command that StaticFields gives a reason for not splitting falls back to its first line. With
// the fields git, status and -s the result is "git status"; a blank command gives an empty string.
std::string commandSignature(std::string_view command) {
  std::string_view c = text::TrimSpace(command);
  auto f = shellparse::StaticFields(c);
  if (f.reason.empty() && !f.fields.empty()) {
    return f.fields.size() == 1 ? f.fields[0] : f.fields[0] + " " + f.fields[1];
  }
  return std::string(firstLineOf(c));
}

std::string foldIndexEntry::line() const {
  std::string out = "- ";
  if (Canonical >= 0) out += "#" + std::to_string(Canonical) + " ";
  out += Kind;
  if (!Subject.empty()) out += "  " + Subject;
  if (!Note.empty()) out += "  (" + Note + ")";
  return out;
}

std::string quotedOpening(std::string_view text_in) {
  // Runs of whitespace, line breaks included, become single spaces, because indexBodyLines reads
  // an entry back as one line.
  std::vector<std::string_view> words = text::Fields(text_in);
  std::string joined = text::Join(words, " ");
  if (joined.empty()) return "";
  if (text::RuneCount(joined) > 60) {
    size_t at = 0;
    // Steps over 60 whole runes and cuts at the byte offset reached, so a multi-byte character is
    // not split.
    for (int i = 0; i < 60 && at < joined.size(); ++i) {
      auto [r, n] = text::DecodeRune(std::string_view(joined).substr(at));
      (void)r;
      at += n;
    }
    joined = joined.substr(0, at) + "…";
  }
  return text::Quote(joined);
}

// Works in one pass: a tool result is matched to the latest call with its id seen so far, and a
// result without one is skipped. The position given for a call is that of the message that made
// it, not of its result.
std::vector<foldIndexEntry> buildFoldIndex(std::span<const provider::Message> region, const std::vector<bool>& keep,
                                           const std::function<evidence::ToolFacts(std::string_view)>& facts,
                                           const std::function<int64_t(size_t)>& origin) {
  // Each call by its id, and the index of the message that made it; the region outlives both.
  std::map<std::string_view, std::pair<const provider::ToolCall*, size_t>> calls;
  std::vector<foldIndexEntry> out;
  for (size_t i = 0; i < region.size(); ++i) {
    const auto& m = region[i];
    for (const auto& c : m.ToolCalls) calls[c.ID] = {&c, i};
    if (m.Role == "user" && !m.LocalOnly && !isCompactionSummary(m)) {
      // keep may be shorter than the region; an index past its end counts as not kept.
      if (i >= keep.size() || !keep[i]) out.push_back({origin(i), "you", quotedOpening(m.Content), "summary only", 0});
      continue;
    }
    if (m.Role != "tool") continue;
    auto it = calls.find(m.ToolCallID);
    if (it == calls.end()) continue;
    const provider::ToolCall& call = *it->second.first;
    const bool failed = isErrorMessage(m);
    evidence::Receipt r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, !failed,
                                                        facts ? facts(call.Name) : evidence::ToolFacts{});
    // Failed commands and successful changes with paths are left out here because foldFacts
    // collects these two groups for the coverage check of the summary text.
    if (failed && !commandSignature(r.Command).empty()) continue;
    if (!failed && r.Mutation && !r.Paths.empty()) continue;
    foldIndexEntry e{origin(it->second.second), call.Name, "", "", 3};
    if (!r.Command.empty()) {
      e.Subject = std::string(firstLineOf(r.Command));
      e.rank = 2;
    } else if (!r.Paths.empty()) {
      e.Subject = text::Join(r.Paths, " ");
    } else {
      e.Subject = summarizeToolArgs(call.Arguments);
    }
    if (failed) {
      e.Note = "failed";
      e.rank = 1;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> indexBodyLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text::Split(text, "\n")) {
    line = std::string_view(line).substr(0, trimRightBlanks(line).size());
    // The header and the "- (" note about dropped entries are passed over, so an old note is not
    // carried on as an entry.
    if (line.starts_with("- ") && !line.starts_with("- (")) out.emplace_back(line);
  }
  return out;
}

std::pair<std::string, std::string> splitFoldIndex(std::string_view text) {
  size_t at = text.find(kFoldIndexHeader);
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(trimRightBlanks(text.substr(0, at))), std::string(text::TrimSpace(text.substr(at)))};
}

std::pair<std::vector<provider::Message>, std::string> stripFoldIndexFromDigests(
    std::vector<provider::Message> messages) {
  // refs points into messages, so the vector must keep its size until the cut copies are moved
  // back; a changed address marks a replaced message.
  std::vector<const provider::Message*> refs = refsOf(messages);
  std::deque<provider::Message> cut;
  std::string found = stripFoldIndexFromDigests(refs, cut);
  // The cut copies are in order, one for each reference moved off the list.
  auto next = cut.begin();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (refs[i] != &messages[i]) messages[i] = std::move(*next++);
  }
  return {std::move(messages), std::move(found)};
}

std::string stripFoldIndexFromDigests(std::vector<const provider::Message*>& messages,
                                      std::deque<provider::Message>& cut) {
  std::vector<std::string> found;
  for (const provider::Message*& m : messages) {
    if (!isCompactionSummary(*m)) continue;
    auto [before, index] = splitFoldIndex(m->Content);
    if (index.empty()) continue;
    // emplace_back on a deque leaves references to its elements valid, so the pointers stored for
    // earlier copies survive; a vector could move them.
    provider::Message& copy = cut.emplace_back(*m);
    copy.Content = std::move(before);
    m = &copy;
    found.push_back(std::move(index));
  }
  return text::Join(found, "\n");
}

// One percent of the window but at least 256: a window of 100000 gives 1000, one of 20000 gives
// 256 instead of 200.
int64_t SummaryFold::foldIndexBudget() const {
  int64_t w = window_.effectiveContextWindow();
  if (w <= 0) return 256;
  return std::max<int64_t>(w / 100, 256);
}

int64_t SummaryFold::foldIndexCost(size_t bytes) const {
  return static_cast<int64_t>(window_.tokPerChar() * static_cast<double>(bytes));
}

// Spends the budget by rank, 0 first, but writes the chosen lines in region order. With a header
// cost of 10, a budget of 30 and entries costing 12 (rank 3), 9 (rank 0) and 8 (rank 1), the sum
// goes to 19, then 27; 39 is too much, so the first entry is left out.
std::string SummaryFold::renderFoldIndex(const std::vector<foldIndexEntry>& entries, int64_t budget) const {
  if (entries.empty() || budget <= 0) return "";
  int64_t used = foldIndexCost(kFoldIndexHeader.size());
  std::vector<bool> selected(entries.size(), false);
  bool any = false;
  for (int rank = 0; rank <= 3; ++rank) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].rank != rank) continue;
      int64_t cost = used + foldIndexCost(entries[i].line().size());
      // An entry that is too long is passed over without ending the pass, so a shorter one can
      // still fit.
      if (cost > budget) continue;
      selected[i] = true;
      used = cost;
      any = true;
    }
  }
  if (!any) return "";
  std::string out(kFoldIndexHeader);
  out += "\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (selected[i]) out += entries[i].line() + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SummaryFold::mergeFoldIndex(std::string_view prior_in, std::string_view fresh_in, int64_t budget) const {
  std::string_view prior = text::TrimSpace(prior_in);
  std::string_view fresh = text::TrimSpace(fresh_in);
  if (prior.empty()) return std::string(fresh);
  std::vector<std::string> lines = indexBodyLines(prior);
  for (auto& l : indexBodyLines(fresh)) lines.push_back(std::move(l));
  if (lines.empty()) return "";
  int64_t used = foldIndexCost(kFoldIndexHeader.size());
  size_t first = lines.size();  // first kept line
  // Goes back from the newest line and stops at the first that does not fit, so the kept lines are
  // an unbroken run. With a header cost of 10, a budget of 30 and four lines of 8, the sum reaches
  // 26, first ends at 2, and two entries are reported as dropped.
  while (first > 0) {
    int64_t cost = foldIndexCost(lines[first - 1].size());
    if (used + cost > budget) break;
    used += cost;
    --first;
  }
  if (first == lines.size()) return "";
  std::string out(kFoldIndexHeader);
  out += "\n";
  if (first > 0) out += fmt::format("- ({} older entries dropped; the full transcript still holds them)\n", first);
  for (size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SummaryFold::attachFoldIndex(std::string_view summary, std::string_view prior,
                                         const std::vector<foldIndexEntry>& entries) const {
  const int64_t budget = foldIndexBudget();
  std::string merged = mergeFoldIndex(prior, renderFoldIndex(entries, budget), budget);
  if (merged.empty()) return std::string(summary);
  std::string_view s = summary;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s) + "\n\n" + merged;
}

}  // namespace qm::agent
