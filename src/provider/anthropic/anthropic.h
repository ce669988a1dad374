// The provider of kind "anthropic": one streamed answer from an endpoint that
// speaks Anthropic's Messages API with server-sent events. It serves
// Anthropic's own API, DeepSeek's Anthropic-compatible endpoint (the DeepSeek
// contract) and other Anthropic-compatible gateways, told apart at New.
//
//   provider::anthropic::RegisterKind();  // once at start-up (provider::adapters::RegisterKinds does all)
//   auto p = provider::New("anthropic", {.Name = "deepseek", .BaseURL = url, .Model = "deepseek-v4-flash"});
//   auto stream = (*p)->Stream(ctx, request);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace qm::provider::anthropic {

inline constexpr std::string_view kKind = "anthropic";
inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr Duration kIdleTimeout = 120s;
// Room in a stream's chunk queue. A queue without room hands every chunk
// over with a thread wake-up, which costs more than reading the event; 64
// lets the consumer take chunks in runs. Sends still give way to the end of
// the context.
inline constexpr size_t kChunkBuffer = 64;

class client;

// The body of one Messages call and the hint it yields.
struct anthRequestBody {
  std::string json;  // encoded, with a final newline
  RequestHint reasoningHint;
};

// buildRequest, encoded. Fails only when a raw JSON piece (tool arguments,
// schemas) is not valid JSON.
Result<anthRequestBody> buildRequest(const client& c, const Request& req);

class client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public OutputBudgetProvider,
                     public SharedWindowOutputProvider,
                     public std::enable_shared_from_this<client> {
 public:
  std::string Name() const override { return name; }
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  bool RequiresToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  int64_t OutputBudget() const override { return defaultMaxTokens; }
  bool SharesContextWindow() const override { return deepseek; }

  // Settings worked out by New; read-only afterwards (except authed).
  std::string name;
  std::function<std::string()> apiKey;
  std::string keyEnv;
  std::string keySource;
  std::string missingKey;
  std::string baseURL;
  std::string requestURL;
  std::string model;
  bool nativeAnthropic = false;
  bool deepseek = false;
  bool deepseekHost = false;
  std::string thinking;
  std::string effort;
  bool vision = false;
  bool mimo = false;
  bool webSearch = false;
  std::optional<std::map<std::string, std::string>> headers;
  bool authHeader = false;
  int64_t defaultMaxTokens = 0;
  std::shared_ptr<netclient::Client> http;
  Duration idleTimeout = kIdleTimeout;
  Duration firstByteWait{0};  // the client's wait for an answer's first byte
  std::atomic<bool> authed{false};
  // Retry waits, the error-body timer and the idle watchdog; null is DefaultClock().
  Clock* clock = nullptr;
  // The wait before a retry; empty is a real wait on clock.
  std::function<bool(const Context&, Duration)> sleep;
};

// The factory: "anthropic: model is required for provider %q" without a
// model, "anthropic: network: %w" when the HTTP client cannot be built.
Result<ProviderPtr> New(const Config& config);
// The same with the concrete type, for tests and tools that tune it.
Result<std::shared_ptr<client>> NewClient(const Config& config);

// Adds New under "anthropic" to the kind registry; safe to call more than once.
void RegisterKind();

// resolveReasoning: the thinking mode and effort the endpoint is sent.
struct resolvedReasoning {
  std::string thinking;
  std::string effort;
};
resolvedReasoning resolveReasoning(bool anthropicContract, std::string_view thinking, std::string_view effort);

// cleanCustomHeaders: trimmed, blank names and reserved headers dropped.
std::optional<std::map<std::string, std::string>> cleanCustomHeaders(const std::map<std::string, std::string>& in);

// normalizeDeepSeekAnthropicEffort: the wire effort under the DeepSeek contract.
std::string normalizeDeepSeekAnthropicEffort(std::string_view effort, std::string_view model);
bool deepSeekAnthropicUsesProEffortMapping(std::string_view model);

// readStream: turns the server-sent events of a response into chunks on ch,
// then closes ch and the body. Runs in the caller's task.
void readStream(const Context& ctx, const client& c, netclient::Response resp, const ChunkStream& ch);

// formatWebSearchResults: "\n- **title**\n  <url>" per result, with a
// leading and a final line feed; "" when nothing is listed.
std::string formatWebSearchResults(std::string_view content);

}  // namespace qm::provider::anthropic
