// The provider of kinds "responses" and "dashscope-responses": one streamed
// answer from an endpoint that speaks the Responses API. Vendor rules
// (DashScope, DeepSeek, MiMo, or plain) follow the host of the base URL, not
// the kind. In stateful mode a follow-up user message is sent alone with
// "previous_response_id" when the conversation before it is exactly the one
// the server stored (compared by digest).
//
//   provider::responses::RegisterKinds();  // once at start-up (provider::adapters::RegisterKinds does all)
//   auto p = provider::New("responses", {.Name = "qwen", .BaseURL = url, .Model = "qwen3.7-plus"});
//   auto stream = (*p)->Stream(ctx, request);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "provider/message.h"
#include "provider/normalize.h"
#include "provider/provider.h"
#include "url/vendor_hosts.h"

namespace qm::provider::responses {

inline constexpr Duration kIdleTimeout = 120s;
inline constexpr size_t kChunkBuffer = 64;
inline constexpr size_t kMaxReplayItemBytes = 524288;

enum class summaryShape { summaryEmpty = 0, summaryText = 1, summaryOmitted = 2 };

struct vendorCapabilities {
  bool stateless = false;
  bool sessionCacheHeader = false;
  bool toolCallReasoning = false;
  bool singleSegmentReasoning = false;
  bool ignoresTemperature = false;
  int64_t defaultMaxOutputTokens = 0;
  bool omitReasoningIdentity = false;
  summaryShape summary = summaryShape::summaryEmpty;
};

// "dashscope", "deepseek", "mimo" or "" from the host of the trimmed base URL.
std::string DetectVendor(std::string_view base_url);
vendorCapabilities CapabilitiesOf(std::string_view vendor);

struct Config {
  std::string Name;
  std::string APIKey;
  std::function<std::string()> APIKeyFunc;
  std::string BaseURL;
  std::string Model;
  std::string Effort;
  std::string Mode;              // "stateful", "stateless", else automatic
  std::optional<bool> Stateful;  // used when Mode is automatic
  bool WebSearch = false;
  netclient::ProxySpec Proxy;
  std::string KeyEnv;
  std::string KeySource;
  std::string MissingKey;  // the error of a call without the key it needs
  std::string RequestURL;
  int64_t MaxOutputTokens = 0;
  std::optional<bool> SessionCache;
  provider::Extra Extra;  // "vision"
};

class client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public MissingToolCallReasoningWarningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public OutputBudgetProvider,
                     public SharedWindowOutputProvider,
                     public SharedWindowInputPolicyProvider,
                     public std::enable_shared_from_this<client> {
 public:
  std::string Name() const override { return name; }
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  // Forgets the server-side chain.
  void ResetContext();

  bool RequiresToolCallReasoning() const override { return caps.toolCallReasoning; }
  bool WarnOnMissingToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  int64_t OutputBudget() const override { return maxOutputTokens; }
  bool SharesContextWindow() const override { return vendor == "deepseek"; }
  provider::SharedWindowInputPolicy SharedWindowInputPolicy() const override;

  // The chain, read together.
  std::pair<std::string, std::string> chain() const;
  // Stores the id and the digest of messages (the conversation the response ended).
  void recordChain(const std::string& response_id, const Messages& messages);

  // Settings worked out by New; read-only afterwards (except authed and the chain).
  std::string name;
  std::string keyEnv;
  std::string keySource;
  std::string missingKey;
  std::function<std::string()> apiKey;
  std::string baseURL;
  std::string requestURL;
  std::string model;
  std::string effort;
  std::string vendor;
  std::string mode;
  vendorCapabilities caps;
  bool sessionCache = false;
  bool webSearch = false;
  int64_t maxOutputTokens = 0;
  bool vision = false;
  std::shared_ptr<netclient::Client> http;
  Duration idleTimeout = kIdleTimeout;
  Duration firstByteWait{0};  // the client's wait for an answer's first byte
  std::atomic<bool> authed{false};
  // Retry waits and the idle watchdog; null is DefaultClock().
  Clock* clock = nullptr;
  std::function<bool(const Context&, Duration)> sleep;

 private:
  mutable std::mutex mu;
  std::string lastResponseID;
  std::string expectedPrefixDigest;
};

// Builds the client; fails only with "responses: network: %w" when the HTTP
// client cannot be built (an invalid proxy policy).
Result<std::shared_ptr<client>> New(const Config& config);
// The registry's factory: the provider Config and its Extra keys.
Result<ProviderPtr> newFromConfig(const provider::Config& config);
// Adds the factory under "responses" and "dashscope-responses"; safe to call more than once.
void RegisterKinds();

// The automatic budget: 16,384 with reasoning off; for DeepSeek an empty or
// "auto" effort counts as "high"; then AutoOutputBudget.
int64_t responsesAutoOutputBudget(std::string_view vendor, std::string_view effort);

// One request body.
struct requestBody {
  std::string json;  // encoded with sorted keys, HTML characters escaped
  bool chained = false;
  Messages prepared;  // projected and normalised, system message still first
};
Result<requestBody> buildRequestBody(const client& c, const Request& req);

// The input items of a message list (no leading system message).
nlohmann::json messagesToInput(const Messages& messages, bool vision, bool web_search, const vendorCapabilities& caps);
// The stored item as an object when it may be replayed: at most 512 KiB,
// a "web_search_call" with a non-blank id and status "completed".
std::optional<nlohmann::json> decodeReplayableWebSearchItem(std::string_view raw);
// SHA-256 hex of {"instructions","input"} for the list as a body would carry it.
std::string conversationDigest(const client& c, const Messages& messages);

// A 400 APIError whose "error" names "previous_response_id" as its param or
// has the code "previous_response_not_found".
bool isStalePreviousResponseError(const Error& err);

// The reader task: events to chunks, then the chain recorded or reset.
void readStream(const Context& ctx, const std::shared_ptr<client>& c, netclient::Response resp, const ChunkStream& ch,
                Messages prepared);

}  // namespace qm::provider::responses
