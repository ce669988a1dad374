// The /context report.
#include <thread>

#include <fmt/format.h>

#include "control/controller.h"
#include "i18n/messages.h"
#include "text/strings.h"

namespace qm::control {
namespace {

std::string thousands(int64_t n) {
  // Negating in unsigned arithmetic keeps the smallest int64_t from overflowing. The sign stays
  // out of the digits, so -123 gives "-123" and not "-,123".
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 has seven, so at i = 1
    // and i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string percentOf(int64_t part, int64_t whole) {
  if (whole <= 0) return "n/a";
  // Adding half of the whole rounds to nearest for non-negative input: 2 of 3 is (200 + 1) / 3 =
  // 67%.
  return std::to_string((part * 100 + whole / 2) / whole) + "%";
}

// Pads the label to 18 columns, and a longer one would push its value out of line. The newline
// ends each row, so the report trims the last one.
std::string row(std::string_view label, std::string_view value) {
  return fmt::format("{:<18}{}\n", label, value);
}

}  // namespace

// Returns a one-line summary first and the multi-line detail second.
std::pair<std::string, std::string> FormatContextReport(const agent::ContextReport& r) {
  std::string detail;
  // Without a window there is nothing to take percentages of; past this return r.Window is
  // positive.
  if (r.Window <= 0) {
    detail = row("latest prompt", thousands(r.LatestPrompt)) + row("canonical", thousands(r.CanonicalTokens));
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return {"context: maintenance disabled (context_window = 0)", detail};
  }
  std::string window = thousands(r.Window);
  if (r.HardCeiling > 0 && r.HardCeiling < r.Window)
    window += fmt::format("  (usable {} after output reserve)", thousands(r.HardCeiling));
  detail += row("window", window);
  detail += row("latest prompt", fmt::format("{}  ({} of window)", thousands(r.LatestPrompt),
                                              percentOf(r.LatestPrompt, r.Window)));
  detail += row("canonical", thousands(r.CanonicalTokens));
  detail += row("model-visible", thousands(r.ProjectionTokens) + (r.Projected ? "  (projected)" : ""));
  detail += row("thresholds", fmt::format("fold {} · hard ceiling {}", thousands(r.FoldThreshold),
                                           thousands(r.HardCeiling)));
  std::string last = "none this session";
  if (!r.LastMode.empty()) {
    last = r.LastMode;
    if (!r.LastTrigger.empty()) last += " · " + r.LastTrigger;
    if (r.LastSource > 0 && r.LastResult > 0)
      last += fmt::format(" · {} -> {}", thousands(r.LastSource), thousands(r.LastResult));
  }
  detail += row("last maintenance", last);
  if (r.UserTurnKeepBudget > 0) {
    std::string budget = fmt::format("budget {} per fold", thousands(r.UserTurnKeepBudget));
    // The old budget text is passed in before being overwritten, giving "3 kept · 2 dropped
    // (~1,200 tokens) · budget 8,000 per fold".
    if (r.UserTurnsKept > 0 || r.UserTurnsDropped > 0)
      budget = fmt::format("{} kept · {} dropped (~{} tokens) · {}", r.UserTurnsKept, r.UserTurnsDropped,
                           thousands(r.UserTurnsDroppedToks), budget);
    detail += row("your turns", budget);
  }
  if (!r.CacheState.empty()) detail += row("cache", r.CacheState);
  if (!r.BlockedReason.empty()) detail += row("blocked", r.BlockedReason);
  while (!detail.empty() && detail.back() == '\n') detail.pop_back();

  std::string next;
  // The ceiling is tested first, since a prompt that reaches it may have passed the fold threshold
  // too. With a window of 200,000 and a threshold of 160,000, a prompt of 150,000 gives "fold at
  // 80%" and one of 165,000 "folding".
  if (r.HardCeiling > 0 && r.LatestPrompt >= r.HardCeiling)
    next = "at the hard ceiling";
  else if (r.FoldThreshold > 0 && r.LatestPrompt >= r.FoldThreshold)
    next = "folding";
  else
    next = "fold at " + percentOf(r.FoldThreshold, r.Window);
  std::string summary = fmt::format("context {} / {} ({}) · next: {}", thousands(r.LatestPrompt), thousands(r.Window),
                                    percentOf(r.LatestPrompt, r.Window), next);
  // The summary only flags the block; the reason is in the detail.
  if (!r.BlockedReason.empty()) summary += " · maintenance blocked";
  return {summary, detail};
}

// No executor and an executor without a report end alike, in the localized text with an empty
// detail.
std::pair<std::string, std::string> SessionQueries::ContextReportText() const {
  auto report = executor_ ? executor_->ContextReport() : std::nullopt;
  if (!report) return {std::string(i18n::Active().ContextUnavailable), ""};
  return FormatContextReport(*report);
}

// Without an executor the caller gets a default breakdown, not an error.
agent::ContextBreakdown Controller::ContextBreakdown() const {
  return executor_ ? executor_->ContextBreakdown() : agent::ContextBreakdown{};
}

}  // namespace qm::control
