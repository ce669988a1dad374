/*
 * Measures requests in characters, turns those sizes into token counts, and combines the usage of
 * several attempts at one model call. A request's shape is converted with the ratio of the last
 * calibration, or at four characters per token when none applies. A failed attempt may get an
 * estimated usage, attempts are then merged into running sums, and finalizing adds the context
 * figures of the last attempt. outputBudgetState closes the loop: a shape set before a reported
 * usage is stored becomes the next calibration.
 */
#include "agent/context/usage.h"

#include <algorithm>
#include <cmath>

#include "text/utf8.h"

namespace qm::agent {

const Error kContextOverflowCompactionFailed = Error::Sentinel("context exceeds provider limit and compaction failed");

namespace {

// Rounds up, so 5 bytes count as 2 tokens, while zero or negative input gives 0.
int64_t ceil4(int64_t n) { return n > 0 ? (n + 3) / 4 : 0; }

bool isCJK(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x3040 && r <= 0x30FF) ||
         (r >= 0xAC00 && r <= 0xD7AF);
}

}  // namespace

// requestChars counts bytes, not runes. ASCII bytes skip the decoder, since they can never be CJK.
void measureRequestText(requestCalibrationShape& s, std::string_view t) {
  s.requestChars += static_cast<int64_t>(t.size());
  for (size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = text::DecodeRune(t.substr(i));
    i += n;
    if (isCJK(r)) {
      ++s.cjkRunes;
      // Every range in isCJK lies between U+0800 and U+FFFF, where UTF-8 takes three bytes per
      // rune.
      s.cjkBytes += 3;
    }
  }
}

namespace {

void measure(requestCalibrationShape& s, std::string_view t) { measureRequestText(s, t); }

bool hasTokens(const provider::Usage& u) {
  return u.TotalTokens > 0 || (u.TotalTokens <= 0 && u.PromptTokens + u.CompletionTokens > 0);
}

// A usage without any cache figures counts its whole prompt as missed, so split and unsplit usages
// can be added together.
std::pair<int64_t, int64_t> cacheSplit(const provider::Usage& u) {
  if (u.CacheHitTokens + u.CacheMissTokens >= 1) return {u.CacheHitTokens, u.CacheMissTokens};
  return {0, u.PromptTokens};
}

}  // namespace

// requestChars covers the texts of messages and tool schemas plus a fixed addition for each
// message, call and schema. compactChars covers only message content and the names and arguments
// of calls. Local-only messages count in neither.
requestCalibrationShape requestCalibrationShapeWithPolicy(std::span<const provider::Message> messages,
                                                          const std::vector<provider::ToolSchema>& tools,
                                                          bool replays_reasoning, bool replays_items, bool model_view) {
  requestCalibrationShape s;
  for (const auto& m : messages) {
    if (m.LocalOnly) continue;
    const std::string& content = model_view && !m.ProviderContent.empty() ? m.ProviderContent.str() : m.Content;
    measure(s, m.Role);
    measure(s, content);
    s.requestChars += 4;
    // Reasoning on an assistant message with tool calls counts even when the policy does not
    // replay reasoning.
    if (m.Role == "assistant" && (!m.ToolCalls.empty() || replays_reasoning)) measure(s, m.ReasoningContent);
    measure(s, m.Name);
    measure(s, m.ToolCallID);
    for (const auto& c : m.ToolCalls) {
      measure(s, c.ID);
      measure(s, c.Name);
      measure(s, c.Arguments);
      s.requestChars += 8;
      s.compactChars += static_cast<int64_t>(c.Name.size() + c.Arguments.size());
    }
    if (replays_items) {
      for (const auto& item : m.ResponsesItems) measure(s, item);
    }
    s.compactChars += static_cast<int64_t>(content.size());
  }
  for (const auto& t : tools) {
    measure(s, t.Name);
    measure(s, t.Description);
    measure(s, t.Parameters);
    s.requestChars += 8;
  }
  return s;
}

// Applies the calibrated tokens per character, but rates CJK bytes beyond the calibrated share at
// a quarter token each. With a calibration of 2000 tokens for 4000 characters without CJK, the
// ratio is 0.5. A request of 5000 characters holding 300 CJK runes has 900 excess bytes, so it
// gives 0.5 * 4100 + 0.25 * 900 = 2275.
std::optional<int64_t> calibratedPromptTokens(const requestCalibrationShape& s, const promptTokenCalibration* c) {
  if (s.requestChars <= 0 || !c || c->shape.requestChars <= 0) return std::nullopt;
  double ratio = static_cast<double>(c->promptTokens) / static_cast<double>(c->shape.requestChars);
  // A ratio outside these bounds is not used, and estimatedShapeTokens then falls back to a
  // quarter of the characters.
  if (!(ratio > 0.05 && ratio < 2)) return std::nullopt;
  int64_t excess = 0;
  int64_t rated = s.requestChars;
  // Compares the two CJK shares by cross-multiplication, which avoids a division and its rounding.
  if (s.requestChars * c->shape.cjkRunes < s.cjkRunes * c->shape.requestChars) {
    int64_t expected = c->shape.cjkBytes * s.requestChars / c->shape.requestChars;
    excess = s.cjkBytes - std::min(s.cjkBytes, expected);
    rated = s.requestChars - excess;
  }
  return static_cast<int64_t>(std::ceil(ratio * static_cast<double>(rated)) +
                              std::ceil(0.25 * static_cast<double>(excess)));
}

int64_t estimatedShapeTokens(const requestCalibrationShape& s, const promptTokenCalibration* c) {
  if (s.requestChars < 1) return 0;
  if (auto t = calibratedPromptTokens(s, c)) return *t;
  return s.requestChars / 4;
}

// Fills in what a stream reported from the bytes it delivered. Figures are only raised, and
// Estimated is set only when one was. With no report, 10 text bytes and 5 reasoning bytes give 2
// reasoning, 5 completion and 5 total tokens.
OptUsage bestEffortStreamUsage(const OptUsage& reported, int64_t text_bytes, int64_t reasoning_bytes,
                               std::string_view finish) {
  if (!reported && text_bytes == 0 && reasoning_bytes == 0) return std::nullopt;
  provider::Usage u = reported.value_or(provider::Usage{});
  if (!finish.empty()) u.FinishReason = std::string(finish);
  auto raise = [&](int64_t& field, int64_t v) {
    if (v > field) {
      field = v;
      u.Estimated = true;
    }
  };
  raise(u.ReasoningTokens, ceil4(reasoning_bytes));
  raise(u.CompletionTokens, ceil4(reasoning_bytes) + ceil4(text_bytes));
  // Must follow the completion figure, which it reads.
  raise(u.TotalTokens, u.PromptTokens + u.CompletionTokens);
  return u;
}

// Image strings count by their length like text, and the result is at least 1 even for an empty
// request.
int64_t estimateSamplingRequestInputTokens(const provider::Request& req) {
  requestCalibrationShape s = requestCalibrationShapeWithPolicy(req.Messages.get(), req.Tools, false, false);
  int64_t images = 0;
  for (const auto& m : req.Messages) {
    if (m.LocalOnly) continue;
    for (const auto& img : m.Images) images += static_cast<int64_t>(img.size());
  }
  return std::max<int64_t>(1, (s.requestChars + images) / 4);
}

OptUsage estimateFailedAttemptUsage(const OptUsage& u, int64_t tries, const provider::Request& req,
                                    const attemptFacts& r) {
  if (!r.failed) return u;
  // A finish reason other than "interrupted" means the reported usage stands as it is.
  if (u && !u->FinishReason.empty() && u->FinishReason != "interrupted") return u;
  bool produced =
      r.text_bytes > 0 || r.reasoning_bytes > 0 || r.max_arg_chars > 0 || r.tool_activity || !r.call_arg_bytes.empty();
  // With tries at 0, no interruption and no output, nothing is estimated; a usage survives only if
  // it holds tokens.
  if (tries <= 0 && !r.interrupted && !r.stream_interrupted_error && !produced) {
    if (u && hasTokens(*u)) return u;
    return std::nullopt;
  }
  // Past this point the attempt was interrupted, or tries is above 0 and no usage was reported.
  if (!r.interrupted && !r.stream_interrupted_error && (u || tries <= 0)) return u;
  if (u && !u->Estimated && u->TotalTokens > 0) return u;
  // Takes the largest argument size seen, not the sum over the calls.
  int64_t d = r.max_arg_chars;
  for (int64_t b : r.call_arg_bytes) d = std::max(d, b);
  std::string finish = u && !u->FinishReason.empty() ? u->FinishReason : "interrupted";
  OptUsage est = bestEffortStreamUsage(u, r.text_bytes, r.reasoning_bytes, finish);
  provider::Usage e = est ? *est : provider::Usage{};
  // bestEffortStreamUsage gives nothing when there was no report, text or reasoning, yet the
  // prompt was still sent, so an estimate is started from zero.
  if (!est) {
    e.Estimated = true;
    e.FinishReason = finish;
  }
  if (e.PromptTokens <= 0) {
    e.PromptTokens = estimateSamplingRequestInputTokens(req);
    e.Estimated = true;
  }
  if (e.CacheHitTokens + e.CacheMissTokens == 0 && e.PromptTokens > 0) e.CacheMissTokens = e.PromptTokens;
  if (d > 0) {
    int64_t c = ceil4(r.text_bytes) + ceil4(d) + ceil4(r.reasoning_bytes);
    if (e.CompletionTokens < c) {
      e.CompletionTokens = c;
      e.Estimated = true;
    }
  }
  // Runs last because both the prompt and the completion may have been raised above.
  if (e.PromptTokens + e.CompletionTokens > e.TotalTokens) {
    e.TotalTokens = e.PromptTokens + e.CompletionTokens;
    e.Estimated = true;
  }
  return e;
}

// Adds attempt a to the running sum m. If m has a prompt of 100 split 60 hit and 40 missed, and a
// has an unsplit prompt of 50, the result is 60 hit, 90 missed and a prompt of 150. Fields not
// summed here keep the value of m.
OptUsage mergeSamplingUsage(const OptUsage& m, const OptUsage& a) {
  if (!a) return m;
  if (!m) {
    provider::Usage out = *a;
    out.RequestCount = std::max<int64_t>(out.RequestCount, 1);
    auto [hit, miss] = cacheSplit(out);
    out.CacheHitTokens = hit;
    out.CacheMissTokens = miss;
    if (hit + miss >= 1) out.PromptTokens = hit + miss;
    return out;
  }
  provider::Usage out = *m;
  auto [mh, mm] = cacheSplit(*m);
  auto [ah, am] = cacheSplit(*a);
  out.CacheHitTokens = mh + ah;
  out.CacheMissTokens = mm + am;
  out.CacheWriteTokens = m->CacheWriteTokens + a->CacheWriteTokens;
  out.CacheWriteBilledTokens = m->CacheWriteBilledTokens + a->CacheWriteBilledTokens;
  int64_t split = out.CacheHitTokens + out.CacheMissTokens;
  out.PromptTokens = split >= 1 ? split : m->PromptTokens + a->PromptTokens;
  out.CompletionTokens = m->CompletionTokens + a->CompletionTokens;
  out.ReasoningTokens = m->ReasoningTokens + a->ReasoningTokens;
  // An attempt without a total contributes its prompt and completion instead.
  out.TotalTokens = m->TotalTokens + (a->TotalTokens < 1 ? a->PromptTokens + a->CompletionTokens : a->TotalTokens);
  out.RequestCount = std::max<int64_t>(m->RequestCount, 1) + std::max<int64_t>(a->RequestCount, 1);
  out.Estimated = m->Estimated || a->Estimated;
  if (!a->FinishReason.empty()) out.FinishReason = a->FinishReason;
  return out;
}

// Summed figures describe the whole call, while the context figures describe one request. Attempts
// with prompts of 100 and 120 end with PromptTokens 220 but ContextPromptTokens 120.
OptUsage finalizeSamplingUsage(const OptUsage& m, const OptUsage& a) {
  if (!m && !a) return std::nullopt;
  auto context_from = [](provider::Usage& out, const provider::Usage& from) {
    out.ContextPromptTokens = from.PromptTokens;
    out.ContextCompletionTokens = from.CompletionTokens;
    out.ContextReasoningTokens = from.ReasoningTokens;
    out.ContextCacheHitTokens = from.CacheHitTokens;
    out.ContextCacheMissTokens = from.CacheMissTokens;
  };
  if (!m) {
    provider::Usage out = *a;
    context_from(out, *a);
    return out;
  }
  provider::Usage out = *m;
  if (a) {
    context_from(out, *a);
    out.FinishReason = a->FinishReason;
  }
  if (out.CacheMissTokens + out.CacheHitTokens > 0) out.PromptTokens = out.CacheMissTokens + out.CacheHitTokens;
  out.TotalTokens = std::max(out.TotalTokens, out.PromptTokens + out.CompletionTokens);
  return out;
}

void outputBudgetState::reset() {
  last_usage_.store(nullptr);
  active_shape_.store(nullptr);
}

void outputBudgetState::setActiveShape(requestCalibrationShape s) {
  active_shape_.store(std::make_shared<const requestCalibrationShape>(s));
}

void outputBudgetState::setPromptTokenCalibration(int64_t prompt_tokens, const requestCalibrationShape& shape) {
  calibration_.store(std::make_shared<const promptTokenCalibration>(promptTokenCalibration{prompt_tokens, shape}));
}

// An empty usage leaves the previous one in place. Without an active shape the usage is kept, but
// no calibration is made.
void outputBudgetState::storeLatestRequestUsage(const OptUsage& u) {
  if (!u || (u->PromptTokens <= 0 && u->CompletionTokens <= 0 && u->TotalTokens <= 0)) return;
  last_usage_.store(std::make_shared<const provider::Usage>(*u));
  if (u->Estimated || u->ServerToolRequests > 0) return;
  // The active shape is that of one request, so a prompt summed over attempts would inflate the
  // ratio; the context figure is preferred.
  int64_t prompt = u->ContextPromptTokens > 0 ? u->ContextPromptTokens : u->PromptTokens;
  auto shape = active_shape_.load();
  if (shape && prompt > 0 && shape->requestChars > 0) setPromptTokenCalibration(prompt, *shape);
}

}  // namespace qm::agent
