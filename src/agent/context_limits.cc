// The context window every part of context management measures against,
// learned from provider refusals and acceptances when none is configured,
// the token limits derived from it, and the estimate of a visible request.
#include "agent/agent.h"
#include "provider/normalize.h"

namespace qm::agent {

namespace {

int64_t truncTimes(int64_t w, double r) { return static_cast<int64_t>(static_cast<double>(w) * r); }

// Keeps a limit derived from a known window above 0, since 0 tells callers that no window is
// known.
int64_t atLeastOne(int64_t v) { return v < 1 ? 1 : v; }

}  // namespace

// A configured window wins. Otherwise a refusal of at least 4000 is needed before anything is
// learned, and an acceptance narrows the window only when it lies below that refusal.
int64_t Agent::effectiveContextWindow() const {
  if (contextWindow_ > 0) return contextWindow_;
  int64_t rejected = windowProbe_.rejected.load();
  int64_t accepted = windowProbe_.accepted.load();
  if (rejected < 4000) return 0;
  if (accepted > 0 && accepted < rejected) return accepted;
  return rejected;
}

// A window of 200000 gives 170000 at the default ratio. With compaction ablated the ratio is 0.5,
// whatever is configured.
int64_t Agent::compactTrigger() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  double r = ablation_.Off(ablation::kCompaction) ? 0.5 : (compactRatio_ > 0 ? compactRatio_ : 0.85);
  return atLeastOne(truncTimes(w, r));
}

// Windows up to 257 all give a ceiling of 1.
int64_t Agent::hardInputCeiling() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  return atLeastOne(w - 256);
}

// Takes a tenth of the window, with a floor for large windows and a cap, then limits it to half
// the window and half the trigger. At 65536 and the default ratio, 6553 is raised to 32768 and
// then cut to 27852, half the trigger of 55705. An unknown window still gets a budget, unlike the
// other limits.
int64_t Agent::recentTailBudget() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 32768;
  int64_t a = truncTimes(w, 0.1);
  if (w >= 65536) a = std::max<int64_t>(a, 32768);
  a = std::min<int64_t>(a, 98304);
  int64_t budget = w / 2 == 0 ? a : std::min(a, w / 2);
  int64_t trigger = compactTrigger();
  if (trigger > 0) budget = std::min(budget, trigger / 2);
  return atLeastOne(budget);
}

int64_t Agent::checkpointCeiling() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  double c = budgets_.CheckpointCeilingRatio > 0 ? budgets_.CheckpointCeilingRatio : 0.5;
  return atLeastOne(truncTimes(w, c));
}

int64_t Agent::exceptionalMinimumSavings() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  return atLeastOne(truncTimes(w, 0.25));
}

std::vector<provider::Message> Agent::providerProjectionMessages(const std::vector<provider::Message>& in) const {
  auto projected = provider::ModelMessages(in);
  std::vector<provider::Message> out = projected ? std::move(*projected) : in;
  if (strictAlternatingRoles_) out = coalesceProjectionUserRuns(std::move(out));
  // Changes only the projected copy; the messages passed in keep their times.
  for (auto& m : out) m.CreatedAt = 0;
  return out;
}

provider::MessageList Agent::providerProjectionList(const provider::SharedMessages& in) const {
  // Strict alternation may merge user messages, so the stored list can be shared only when it is
  // off.
  if (!strictAlternatingRoles_ && in.pointer() && provider::SentAsStored(in))
    return provider::MessageList(in.pointer());
  return providerProjectionMessages(in);
}

// Strict alternation needs the real projection, because merging changes the number of messages and
// so the measured size. Otherwise the copy is avoided by measuring the provider form of each
// message.
int64_t Agent::estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const {
  if (!strictAlternatingRoles_) {
    // The same shape as the projected request's, measured in place.
    auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
    const std::vector<provider::ToolSchema> tools = tools_ ? tools_->Schemas() : std::vector<provider::ToolSchema>{};
    auto cal = output_.calibration();
    return estimatedShapeTokens(requestCalibrationShapeWithPolicy(messages, tools, policy.ReplaysOrdinaryReasoning,
                                                                  policy.ReplaysResponsesItems, true),
                                cal.get());
  }
  provider::Request req;
  req.Messages = providerProjectionMessages(messages);
  if (tools_) req.Tools = tools_->Schemas();
  req.Temperature = provider::OptionalTemperature(temperature_);
  req.MaxTokens = maxOutputTokens_;
  return estimatedRequestTokens(req);
}

int64_t Agent::estimatedPromptTokens(const std::vector<provider::Message>& messages) const {
  provider::Request req;
  req.Messages = messages;
  return estimatedRequestTokens(req);
}

agent::ContextGeneration Agent::ContextGeneration() const {
  agent::ContextGeneration g;
  if (SessionPtr s = Session()) g.Rewrite = s->RewriteVersion();
  g.Projection = currentProjectionVersion();
  return g;
}

// Keeps the largest accepted prompt. Estimates and usages with server tool requests are ignored.
void Agent::noteAcceptedPromptTokens(const OptUsage& usage) {
  if (!usage || usage->Estimated || usage->ServerToolRequests > 0) return;
  int64_t size = provider::LatestPromptTokens(&*usage);
  if (size <= 0) return;
  int64_t cur = windowProbe_.accepted.load();
  // A failed exchange reloads cur, so the loop ends if another thread has stored a value at least
  // as large.
  while (size > cur && !windowProbe_.accepted.compare_exchange_weak(cur, size)) {
  }
}

void Agent::noteRejectedPromptTokens(int64_t estimate) {
  if (estimate <= 0) return;
  int64_t cur = windowProbe_.rejected.load();
  // Keeps the smallest refusal; a stored 0 means none yet, so the first refusal always replaces
  // it.
  while ((cur <= 0 || estimate < cur) && !windowProbe_.rejected.compare_exchange_weak(cur, estimate)) {
  }
}

void Agent::storeLatestRequestUsage(const OptUsage& usage) {
  output_.storeLatestRequestUsage(usage);
  if (usage && (usage->PromptTokens > 0 || usage->CompletionTokens > 0 || usage->TotalTokens > 0)) {
    noteAcceptedPromptTokens(usage);
  }
}

}  // namespace qm::agent
