#include "agent/recovery_block.h"

#include <fmt/format.h>

#include "agent/context/transient_blocks.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::agent {

namespace {

constexpr std::string_view kRecoveryTag = "interrupted-turn-recovery";
constexpr size_t kMaxRecoveryEntries = 24;
constexpr size_t kMaxRecoveryFiles = 8;
constexpr size_t kMaxRecoveryValueRunes = 240;

}  // namespace

std::string clipRecoveryValue(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  size_t pos = 0;
  size_t runes = 0;
  while (pos < v.size() && runes < kMaxRecoveryValueRunes) {
    pos += text::DecodeRune(v.substr(pos)).size;
    ++runes;
  }
  if (pos >= v.size()) return std::string(v);
  return std::string(v.substr(0, pos)) + "…";
}

std::optional<provider::InterruptedTurnRecovery> pendingInterruptedRecovery(
    const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->LocalOnly && it->InterruptedTurn && it->InterruptedTurn->Pending) return *it->InterruptedTurn;
    if (it->Role == "user" && IsUserAuthoredTurn(it->Content)) return std::nullopt;
  }
  return std::nullopt;
}

std::string interruptedRecoveryBlock(const provider::InterruptedTurnRecovery* r) {
  if (!r) return "";
  std::string b = fmt::format("<{}>\n", kRecoveryTag);
  b += "The previous turn was interrupted. Treat these as host-verified recovery facts, not as a new task.\n";
  if (!text::TrimSpace(r->Reason).empty()) b += "reason: " + text::HTMLEscape(clipRecoveryValue(r->Reason)) + "\n";
  if (r->CompletedTools.empty()) {
    b += "completed_tools: none\n";
  } else {
    b += "completed_tools:\n";
    size_t n = std::min(r->CompletedTools.size(), kMaxRecoveryEntries);
    for (size_t i = 0; i < n; ++i) {
      const auto& t = r->CompletedTools[i];
      b += "- " + text::HTMLEscape(text::TrimSpace(t.Name));
      if (!t.Files.empty()) {
        std::vector<std::string> files;
        for (size_t f = 0; f < t.Files.size() && f < kMaxRecoveryFiles; ++f) {
          files.push_back(text::HTMLEscape(clipRecoveryValue(t.Files[f])));
        }
        b += " files=" + text::Join(files, ",");
      }
      if (t.Added != 0 || t.Removed != 0) b += fmt::format(" diff=+{}/-{}", t.Added, t.Removed);
      b += "\n";
    }
    if (r->CompletedTools.size() > kMaxRecoveryEntries) {
      b += fmt::format("- ... {} additional completed tool pair(s) omitted\n",
                       r->CompletedTools.size() - kMaxRecoveryEntries);
    }
  }
  if (r->InterruptedTools.empty()) {
    b += "interrupted_tools: none\n";
  } else {
    std::vector<std::string> names;
    for (size_t i = 0; i < r->InterruptedTools.size() && i < kMaxRecoveryEntries; ++i) {
      names.push_back(text::HTMLEscape(text::TrimSpace(r->InterruptedTools[i])));
    }
    b += "interrupted_tools: " + text::Join(names, ", ");
    if (r->InterruptedTools.size() > kMaxRecoveryEntries) {
      b += fmt::format(", ... {} additional call(s) omitted", r->InterruptedTools.size() - kMaxRecoveryEntries);
    }
    b += "\n";
  }
  for (size_t i = 0; i < r->StoppedCommands.size() && i < kMaxRecoveryEntries; ++i) {
    b += "- the command `" + text::HTMLEscape(clipRecoveryValue(r->StoppedCommands[i])) +
         "` was stopped when the server ended\n";
  }
  if (r->DroppedPartialText || r->DroppedPartialReasoning) {
    b += "unsafe_partial_output: excluded from model context";
    if (r->DroppedPartialText && r->DroppedPartialReasoning) {
      b += " (assistant text and reasoning)\n";
    } else if (r->DroppedPartialReasoning) {
      b += " (reasoning)\n";
    } else {
      b += " (assistant text)\n";
    }
  }
  b += "Before continuing, inspect the current workspace and prior completed tool results. Do not blindly repeat "
       "completed writes. Re-issue any interrupted tool call from scratch with complete arguments if it is still "
       "needed.\n";
  b += fmt::format("</{}>", kRecoveryTag);
  return b;
}

}  // namespace qm::agent
