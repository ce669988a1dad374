// The context window every part of context management measures against,
// learned from provider refusals and acceptances when none is configured,
// the token limits derived from it, and the estimates of a request.
#include <fmt/format.h>

#include "agent/context/window_budgets.h"
#include "provider/errors.h"
#include "provider/normalize.h"

namespace qm::agent {

namespace {

// Derives the token limits from one number, the effective window, and estimates requests against
// them through a calibration held in output_. A configured window wins; otherwise two atomic
// bounds, lowered by refusals and raised by accepted prompts, stand in for it. The limits that
// return 0 do so for an unknown window, which callers must tell apart from a real limit, since
// those are at least 1. Estimates either measure messages in place or, when roles must alternate
// strictly, build the coalesced projection first.
int64_t truncTimes(int64_t w, double r) { return static_cast<int64_t>(static_cast<double>(w) * r); }

// Keeps a tiny window from rounding down to 0, the value that means the window is unknown.
int64_t atLeastOne(int64_t v) { return v < 1 ? 1 : v; }

}  // namespace

WindowBudgets::WindowBudgets(ContextHost& host, const ProjectionState& projection, const ContextSettings& s)
    : host_(host),
      projection_(projection),
      prov_(s.Provider),
      contextWindow_(s.ContextWindow),
      compactRatio_(s.CompactRatio),
      strictAlternatingRoles_(s.StrictAlternatingRoles),
      maxOutputTokens_(s.MaxOutputTokens),
      temperature_(s.Temperature),
      budgets_(s.Budgets),
      ablation_(s.Ablation) {
  // Asked of the provider once, here; it serves as the output budget wherever no explicit maximum
  // is set.
  output_.outputBudget = provider::OutputBudget(prov_.get());
}

double WindowBudgets::tokPerChar() const {
  auto cal = output_.calibration();
  if (cal && cal->shape.compactChars > 0) {
    double r = static_cast<double>(cal->promptTokens) / static_cast<double>(cal->shape.compactChars);
    // A ratio outside this range is taken as a bad measurement and the default of four characters
    // a token is used. 3000 tokens over 10000 characters gives 0.3 and is kept; 30000 over the
    // same text gives 3 and is dropped.
    if (r > 0.05 && r < 2) return r;
  }
  return 0.25;
}

int64_t WindowBudgets::configuredOutputBudget() const {
  return maxOutputTokens_ > 0 ? maxOutputTokens_ : output_.outputBudget;
}

int64_t WindowBudgets::effectiveContextWindow() const {
  if (contextWindow_ > 0) return contextWindow_;
  int64_t rejected = windowProbe_.rejected.load();
  int64_t accepted = windowProbe_.accepted.load();
  // Without a refusal the bound is 0, so accepted prompts alone never establish a window. A
  // refusal below 4000 tokens is likewise too small to be believed.
  if (rejected < 4000) return 0;
  // The accepted size is preferred while it lies below the refused one: 90000 accepted and 120000
  // refused gives 90000. The refused figure is an estimate and the accepted one is reported usage,
  // so they can cross; then the refused figure is returned.
  if (accepted > 0 && accepted < rejected) return accepted;
  return rejected;
}

int64_t WindowBudgets::compactTrigger() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  // When the ablation set has compaction off, the ratio is a fixed 0.5 and the configured one is
  // ignored. Otherwise a ratio of 0 or less means 0.85, which puts the trigger of a 200000 window
  // at 170000.
  double r = ablation_.Off(ablation::kCompaction) ? 0.5 : (compactRatio_ > 0 ? compactRatio_ : 0.85);
  return atLeastOne(truncTimes(w, r));
}

int64_t WindowBudgets::hardInputCeiling() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  // Leaves 256 tokens below the window. A window of 200 would give -56, hence the floor of 1.
  return atLeastOne(w - 256);
}

// Takes a tenth of the window, raised to 32768 for windows of 65536 and up and capped at 98304,
// then limits it to half the window and half the fold trigger. A 200000 window gives 32768; a
// 65536 window at ratio 0.85 has its trigger at 55705 and gives 27852.
int64_t WindowBudgets::recentTailBudget() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 32768;
  int64_t a = truncTimes(w, 0.1);
  if (w >= 65536) a = std::max<int64_t>(a, 32768);
  a = std::min<int64_t>(a, 98304);
  int64_t budget = w / 2 == 0 ? a : std::min(a, w / 2);
  int64_t trigger = compactTrigger();
  // A tail larger than this could by itself fill most of the room a fold is meant to free.
  if (trigger > 0) budget = std::min(budget, trigger / 2);
  return atLeastOne(budget);
}

int64_t WindowBudgets::checkpointCeiling() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  double c = budgets_.CheckpointCeilingRatio > 0 ? budgets_.CheckpointCeilingRatio : 0.5;
  return atLeastOne(truncTimes(w, c));
}

int64_t WindowBudgets::exceptionalMinimumSavings() const {
  int64_t w = effectiveContextWindow();
  if (w <= 0) return 0;
  return atLeastOne(truncTimes(w, 0.25));
}

std::vector<provider::Message> WindowBudgets::providerProjectionMessages(
    const std::vector<provider::Message>& in) const {
  auto projected = provider::ModelMessages(in);
  // When ModelMessages yields no value, the input itself is the projection.
  std::vector<provider::Message> out = projected ? std::move(*projected) : in;
  if (strictAlternatingRoles_) out = coalesceProjectionUserRuns(std::move(out));
  // Cleared in this copy; the caller's messages keep their times.
  for (auto& m : out) m.CreatedAt = 0;
  return out;
}

provider::MessageList WindowBudgets::providerProjectionList(const provider::SharedMessages& in) const {
  // Shares the stored messages instead of copying them, which holds only when neither coalescing
  // nor the model view would change them.
  if (!strictAlternatingRoles_ && in.pointer() && provider::SentAsStored(in))
    return provider::MessageList(in.pointer());
  return providerProjectionMessages(in);
}

// Counts the tool schemas along with the messages, unlike projectedPromptTokens. With strict
// alternation the request is really built, because coalescing user messages changes what is
// measured.
int64_t WindowBudgets::estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const {
  if (!strictAlternatingRoles_) {
    // The same shape as the projected request's, measured in place.
    auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
    const std::vector<provider::ToolSchema> tools =
        host_.Tools() ? host_.Tools()->Schemas() : std::vector<provider::ToolSchema>{};
    auto cal = output_.calibration();
    return estimatedShapeTokens(requestCalibrationShapeWithPolicy(messages, tools, policy.ReplaysOrdinaryReasoning,
                                                                  policy.ReplaysResponsesItems, true),
                                cal.get());
  }
  provider::Request req;
  req.Messages = providerProjectionMessages(messages);
  if (host_.Tools()) req.Tools = host_.Tools()->Schemas();
  req.Temperature = provider::OptionalTemperature(temperature_);
  req.MaxTokens = maxOutputTokens_;
  return estimatedRequestTokens(req);
}

int64_t WindowBudgets::estimatedPromptTokens(const std::vector<provider::Message>& messages) const {
  // estimatedRequestTokens of a request of these messages alone, without copying them into one.
  auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
  auto cal = output_.calibration();
  return estimatedShapeTokens(
      requestCalibrationShapeWithPolicy(messages, {}, policy.ReplaysOrdinaryReasoning, policy.ReplaysResponsesItems),
      cal.get());
}

int64_t WindowBudgets::estimatedPromptTokens(MessageRefs messages) const {
  // A shape is a sum over its messages, so it is measured one message at a time.
  auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
  requestCalibrationShape sum;
  for (const provider::Message* m : messages) {
    const requestCalibrationShape s = requestCalibrationShapeWithPolicy(
        std::span<const provider::Message>(m, 1), {}, policy.ReplaysOrdinaryReasoning, policy.ReplaysResponsesItems);
    sum.requestChars += s.requestChars;
    sum.compactChars += s.compactChars;
    sum.cjkRunes += s.cjkRunes;
    sum.cjkBytes += s.cjkBytes;
  }
  auto cal = output_.calibration();
  return estimatedShapeTokens(sum, cal.get());
}

int64_t WindowBudgets::projectedPromptTokens(std::span<const provider::Message> messages) const {
  if (strictAlternatingRoles_) {
    return estimatedPromptTokens(
        providerProjectionMessages(std::vector<provider::Message>(messages.begin(), messages.end())));
  }
  // The model view measures what the projection would hold; without coalescing nothing else differs.
  auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
  auto cal = output_.calibration();
  return estimatedShapeTokens(requestCalibrationShapeWithPolicy(messages, {}, policy.ReplaysOrdinaryReasoning,
                                                                policy.ReplaysResponsesItems, true),
                              cal.get());
}

// Without a session the rewrite part stays 0. A change in either part restarts the budget notices,
// since advanceBudgetNotice compares the whole value.
agent::ContextGeneration WindowBudgets::ContextGeneration() const {
  agent::ContextGeneration g;
  if (SessionPtr s = host_.Session()) g.Rewrite = s->RewriteVersion();
  g.Projection = projection_.currentProjectionVersion();
  return g;
}

void WindowBudgets::noteAcceptedPromptTokens(const OptUsage& usage) {
  // Estimated usage, and usage that involved server tool requests, is not taken as evidence of the
  // prompt size the window admits.
  if (!usage || usage->Estimated || usage->ServerToolRequests > 0) return;
  int64_t size = provider::LatestPromptTokens(&*usage);
  if (size <= 0) return;
  int64_t cur = windowProbe_.accepted.load();
  // A failed exchange reloads cur, so the loop ends as soon as another thread has stored an equal
  // or larger size. The bound only rises here.
  while (size > cur && !windowProbe_.accepted.compare_exchange_weak(cur, size)) {
  }
}

void WindowBudgets::noteRejectedPromptTokens(int64_t estimate) {
  if (estimate <= 0) return;
  int64_t cur = windowProbe_.rejected.load();
  // The mirror of the accepted bound: it only falls, and 0 means nothing was refused yet. After
  // 120000, an estimate of 110000 replaces it and one of 130000 is ignored.
  while ((cur <= 0 || estimate < cur) && !windowProbe_.rejected.compare_exchange_weak(cur, estimate)) {
  }
}

void WindowBudgets::storeLatestRequestUsage(const OptUsage& usage) {
  output_.storeLatestRequestUsage(usage);
  // A usage record with no token counts is still stored but says nothing about the window.
  if (usage && (usage->PromptTokens > 0 || usage->CompletionTokens > 0 || usage->TotalTokens > 0)) {
    noteAcceptedPromptTokens(usage);
  }
}

requestCalibrationShape WindowBudgets::requestShape(const provider::Request& req) const {
  auto policy = provider::SharedWindowInputPolicyOf(prov_.get());
  return requestCalibrationShapeWithPolicy(req.Messages.get(), req.Tools, policy.ReplaysOrdinaryReasoning,
                                           policy.ReplaysResponsesItems);
}

int64_t WindowBudgets::estimatedRequestTokens(const provider::Request& req) const {
  auto cal = output_.calibration();
  return estimatedShapeTokens(requestShape(req), cal.get());
}

// The pair is (cap, true) when the output must be cut to fit and (0, false) when the request can
// go as it is. An error means that the prompt estimate leaves no room at all.
Result<std::pair<int64_t, bool>> WindowBudgets::effectiveOutputBudget(const provider::Request& req) const {
  int64_t window = ContextWindow();
  if (window <= 0 || !provider::SharesContextWindow(prov_.get())) return std::pair<int64_t, bool>{0, false};
  int64_t wanted = req.MaxTokens != 0 ? req.MaxTokens : output_.outputBudget;
  if (wanted <= 0) return std::pair<int64_t, bool>{0, false};
  int64_t estimate = estimatedRequestTokens(req);
  // Holds back 8192 tokens beyond the estimate. With a window of 200000 and an estimate of 180000
  // the room is 11808: a wish for 16000 is capped to that, one for 8000 is left alone, and an
  // estimate of 192000 fails.
  int64_t room = window - estimate - 8192;
  if (room <= 0) {
    return Fail(Error::WithCause(fmt::format("{}: estimated prompt {} leaves no shared-window output budget",
                                             kContextOverflowCompactionFailed.Message(), estimate),
                                 kContextOverflowCompactionFailed));
  }
  if (room < wanted) return std::pair<int64_t, bool>{room, true};
  return std::pair<int64_t, bool>{0, false};
}

}  // namespace qm::agent
