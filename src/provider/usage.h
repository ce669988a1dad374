// Token accounting of one model request, as events and guardian reviews carry it.
#pragma once

#include <cstdint>
#include <string>

namespace qm::provider {

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheWriteTokens = 0;
  // Tokens at which cache writes are billed as input; 0 means as many as were written.
  double CacheWriteBilledTokens = 0;
  int64_t ReasoningTokens = 0;
  std::string FinishReason;
  bool Estimated = false;
  int64_t RequestCount = 0;
  int64_t ServerToolRequests = 0;
  // When the record sums several requests: the counts of the last of them.
  int64_t ContextPromptTokens = 0;
  int64_t ContextCompletionTokens = 0;
  int64_t ContextReasoningTokens = 0;
  int64_t ContextCacheHitTokens = 0;
  int64_t ContextCacheMissTokens = 0;

  bool operator==(const Usage&) const = default;
};

}  // namespace qm::provider
