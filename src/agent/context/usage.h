// Token books of the agent: the usage of one model call summed over its
// attempts and estimated where a stream broke off before the provider said
// anything, the size measure of requests with its calibration against the
// prompt sizes providers report, and the shared-window output budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace qm::agent {

using OptUsage = std::optional<provider::Usage>;

struct requestCalibrationShape {
  int64_t requestChars = 0;
  int64_t compactChars = 0;
  int64_t cjkRunes = 0;
  int64_t cjkBytes = 0;
};

struct promptTokenCalibration {
  int64_t promptTokens = 0;
  requestCalibrationShape shape;
};

// With model_view the messages are measured as the model would get them
// (the provider form of their content), without making that copy.
requestCalibrationShape requestCalibrationShapeWithPolicy(std::span<const provider::Message> messages,
                                                          const std::vector<provider::ToolSchema>& tools,
                                                          bool replays_reasoning, bool replays_items,
                                                          bool model_view = false);
inline requestCalibrationShape requestCalibrationShapeWithPolicy(const std::vector<provider::Message>& messages,
                                                                 const std::vector<provider::ToolSchema>& tools,
                                                                 bool replays_reasoning, bool replays_items,
                                                                 bool model_view = false) {
  return requestCalibrationShapeWithPolicy(std::span<const provider::Message>(messages), tools, replays_reasoning,
                                           replays_items, model_view);
}
// Adds a text of a request to its shape: its bytes, and its CJK runes counted apart.
void measureRequestText(requestCalibrationShape& s, std::string_view text);
// Tokens by the calibration; not ok when it does not apply.
std::optional<int64_t> calibratedPromptTokens(const requestCalibrationShape& s, const promptTokenCalibration* c);
int64_t estimatedShapeTokens(const requestCalibrationShape& s, const promptTokenCalibration* c);

OptUsage bestEffortStreamUsage(const OptUsage& reported, int64_t text_bytes, int64_t reasoning_bytes,
                               std::string_view finish);
OptUsage mergeSamplingUsage(const OptUsage& merged, const OptUsage& attempt);
OptUsage finalizeSamplingUsage(const OptUsage& merged, const OptUsage& last);
int64_t estimateSamplingRequestInputTokens(const provider::Request& req);

// What an attempt produced, as the failed-attempt estimate reads it.
struct attemptFacts {
  bool failed = false;
  bool interrupted = false;
  bool stream_interrupted_error = false;
  int64_t text_bytes = 0;
  int64_t reasoning_bytes = 0;
  int64_t max_arg_chars = 0;
  bool tool_activity = false;
  std::vector<int64_t> call_arg_bytes;  // partial and completed calls
};
OptUsage estimateFailedAttemptUsage(const OptUsage& u, int64_t tries, const provider::Request& req,
                                    const attemptFacts& r);

// "context exceeds provider limit and compaction failed"
extern const Error kContextOverflowCompactionFailed;

// The per-agent usage state; replaced records are never changed after they are stored.
class outputBudgetState {
 public:
  int64_t outputBudget = 0;

  void reset();
  std::shared_ptr<const provider::Usage> lastUsage() const { return last_usage_.load(); }
  void setActiveShape(requestCalibrationShape s);
  std::shared_ptr<const promptTokenCalibration> calibration() const { return calibration_.load(); }
  // Stores a usage worth keeping and calibrates from it.
  void storeLatestRequestUsage(const OptUsage& u);
  void setPromptTokenCalibration(int64_t prompt_tokens, const requestCalibrationShape& shape);

 private:
  std::atomic<std::shared_ptr<const provider::Usage>> last_usage_;
  std::atomic<std::shared_ptr<const requestCalibrationShape>> active_shape_;
  std::atomic<std::shared_ptr<const promptTokenCalibration>> calibration_;
};

}  // namespace qm::agent
