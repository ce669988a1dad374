#include "agent/context/standing_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/context/context_manager.h"
#include "agent/context/context_state.h"
#include "agent/context/transient_blocks.h"
#include "text/strings.h"
#include "tool/registry.h"

namespace qm::agent {

namespace {

constexpr std::string_view kLinesOmitted = " lines omitted …";

std::string_view trimLeadingBlanks(std::string_view s) {
  size_t at = s.find_first_not_of(" \t\r\n");
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

const std::vector<std::string_view> kFailureWords = {
    "fail", "error",       "panic:",     "fatal",   "assert",  "expected", "want:",
    "got:", "exit status", "undefined:", "cannot ", "no such", "timeout",  "timed out",
};

}  // namespace

std::optional<leadingBlock> leadingTransientBlock(std::string_view text) {
  size_t n = leadingTransientBlockLength(text);
  if (n == std::string_view::npos) return std::nullopt;
  std::string_view block = trimLeadingBlanks(text.substr(0, n));
  size_t gt = block.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  for (std::string_view tag : transientUserBlockTags()) {
    std::string open = "<" + std::string(tag);
    if (block.starts_with(open + ">") || block.starts_with(open + " ")) {
      return leadingBlock{std::string(tag), std::string(block.substr(0, gt + 1)), n};
    }
  }
  return std::nullopt;
}

std::string filterLeadingBlocks(std::string_view text, const blockDropRule& drop) {
  std::string kept;
  std::string_view rest = text;
  while (auto b = leadingTransientBlock(rest)) {
    if (!drop(b->tag, b->opening)) kept.append(rest.substr(0, b->end));
    rest.remove_prefix(b->end);
    if (b->end == 0) break;
  }
  std::string result = kept + std::string(rest);
  if (text::TrimSpace(result).empty()) return std::string(text);
  return std::string(trimLeadingBlanks(result));
}

bool carriesStandingState(const provider::Message& m) {
  return m.Role == "user" && !m.LocalOnly && !isCompactionSummary(m);
}

void supersedeStandingState(std::vector<provider::Message>& messages) {
  std::set<std::string, std::less<>> seen;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!carriesStandingState(*it)) continue;
    it->Content = filterLeadingBlocks(it->Content, [&](std::string_view tag, std::string_view opening) {
      if (!IsStandingBlockTag(tag)) return false;
      if (seen.contains(opening)) return true;
      seen.emplace(opening);
      return false;
    });
  }
}

std::string StripSupersededUserBlocks(std::string_view text) {
  return filterLeadingBlocks(text, [](std::string_view tag, std::string_view) { return IsStandingBlockTag(tag); });
}

provider::Message projectedUserTurnFloor(provider::Message m) {
  if (carriesStandingState(m)) m.Content = StripSupersededUserBlocks(m.Content);
  return m;
}

bool failedExecution(const provider::ToolExecution& x) {
  return x.State == "failed" || x.State == "timed_out" || (x.ExitCode && *x.ExitCode != 0) ||
         x.Verification == "failed";
}

std::string snipToolResult(std::string_view where, int64_t head, int64_t tail, int64_t head_bytes, int64_t tail_bytes,
                           const provider::Message& m) {
  const std::string& c = m.Content;
  const int64_t size = static_cast<int64_t>(c.size());
  std::string_view w = where.empty() ? std::string_view("the canonical transcript") : where;
  head = std::max<int64_t>(head, 0);
  tail = std::max<int64_t>(tail, 0);
  std::vector<std::string_view> lines = splitLines(c);
  const int64_t count = static_cast<int64_t>(lines.size());
  if (head + tail < count) {
    std::vector<std::string_view> first(lines.begin(), lines.begin() + head);
    std::vector<std::string_view> last(lines.end() - tail, lines.end());
    return fmt::format(
        "[snipped tool result — {}, {} bytes; full original retained in {}; showing first {} lines and last {} "
        "lines]\n{}\n[... {} lines omitted ...]\n{}",
        m.Name, size, w, head, tail, text::Join(first, "\n"), count - head - tail, text::Join(last, "\n"));
  }
  int64_t h = std::min(std::max<int64_t>(head_bytes, 0), size / 2);
  int64_t t = std::min(std::max<int64_t>(tail_bytes, 0), size / 4);
  const int64_t omitted = std::max<int64_t>(0, size - h - t);
  size_t front = static_cast<size_t>(h);
  while (front > 0 && front < c.size() && continuation(c[front])) --front;
  size_t back = static_cast<size_t>(size - t);
  while (back < c.size() && continuation(c[back])) ++back;
  return fmt::format(
      "[snipped tool result — {}, {} bytes; full original retained in {}; single large line truncated]\n{}\n[... {} "
      "bytes omitted ...]\n{}",
      m.Name, size, w, std::string_view(c).substr(0, front), omitted, std::string_view(c).substr(back));
}

bool isFailureLine(std::string_view line) {
  const std::string lower = text::ToLower(line);
  for (std::string_view word : kFailureWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string renderKeptLines(const std::vector<std::string_view>& lines, const std::vector<bool>& marks) {
  std::string out;
  size_t run = 0;
  auto flush = [&] {
    if (run == 0) return;
    out += fmt::format("… {}{}\n", run, kLinesOmitted);
    run = 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i < marks.size() && marks[i]) {
      flush();
      out.append(lines[i]);
      out.push_back('\n');
    } else {
      ++run;
    }
  }
  flush();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string keepFromSelection(std::string_view text, const std::vector<int64_t>& numbers) {
  std::vector<std::string_view> lines = splitLines(text);
  std::vector<bool> marks(lines.size(), false);
  size_t marked = 0;
  for (int64_t n : numbers) {
    if (n < 1 || n > static_cast<int64_t>(lines.size()) || marks[static_cast<size_t>(n - 1)]) continue;
    marks[static_cast<size_t>(n - 1)] = true;
    ++marked;
  }
  if (marked == 0 || marked == lines.size()) return std::string(text);
  return renderKeptLines(lines, marks);
}

int recordedTailLines(const provider::ToolExecution* x) {
  if (!x || x->OutputTail.empty()) return 12;
  std::string_view tail = x->OutputTail;
  while (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  int n = static_cast<int>(splitLines(tail).size());
  return std::clamp(n, 12, 60);
}

std::string snipFailureTail(std::string_view text, int n) {
  if (text.find(kLinesOmitted) != std::string_view::npos) return std::string(text);
  std::vector<std::string_view> lines = splitLines(text);
  const size_t count = lines.size();
  if (count <= 23) return std::string(text);
  std::vector<bool> marks(count, false);
  size_t marked = 0;
  auto mark = [&](size_t i) {
    if (i < count && !marks[i]) {
      marks[i] = true;
      ++marked;
    }
  };
  for (size_t i = 0; i < 3; ++i) mark(i);
  const size_t last = static_cast<size_t>(std::max(n, 0));
  for (size_t i = count > last ? count - last : 0; i < count; ++i) mark(i);
  for (size_t i = 0; i < count && marked < 60; ++i) {
    if (!isFailureLine(lines[i])) continue;
    for (size_t j = i >= 2 ? i - 2 : 0; j <= i + 2; ++j) mark(j);
  }
  if (marked == 0 || marked == count) return std::string(text);
  return renderKeptLines(lines, marks);
}

// ---- Agent ----

bool ContextManager::SeesStandingBlock(std::string_view block) {
  if (block.empty()) return false;
  for (const auto& m : projection_.modelVisibleMessages()) {
    if (carriesStandingState(m) && m.Content.find(block) != std::string::npos) return true;
  }
  return false;
}

provider::Message keptForProjection(provider::Message m) {
  if (!m.ToolExecution || !failedExecution(*m.ToolExecution)) return m;
  const auto& x = *m.ToolExecution;
  if (!x.DiagnosticLines.empty()) {
    m.Content = keepFromSelection(m.Content, x.DiagnosticLines);
  } else {
    m.Content = snipFailureTail(m.Content, recordedTailLines(&x));
  }
  return m;
}

tool::SnipHint snipStrategyFor(const tool::Registry* tools, std::string_view name) {
  if (tools) {
    if (tool::ToolPtr t = tools->Get(name)) {
      if (auto* h = tool::Capability<tool::SnipHinter>(t)) return h->SnipHint();
      if (!t->ReadOnly()) return kWritingToolSnip;
    }
  }
  return kReadOnlyToolSnip;
}

}  // namespace qm::agent
