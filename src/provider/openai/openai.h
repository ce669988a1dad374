// The provider of kind "openai": one streamed answer from an endpoint that
// speaks the chat-completions protocol (DeepSeek, Kimi, GLM, MiniMax,
// LongCat, Ollama Cloud, Qwen, MiMo, OpenAI and compatible gateways). The
// vendor family is chosen once at New from reasoning_protocol or the host.
//
//   provider::openai::RegisterKind();  // once at start-up (provider::adapters::RegisterKinds does all)
//   auto p = provider::New("openai", {.Name = "kimi", .BaseURL = url, .Model = "kimi-k3"});
//   auto stream = (*p)->Stream(ctx, request);
//
// Model listing, for settings and endpoint probes: one GET of <url>/models.
//
//   auto models = FetchModelListing(ctx, "https://api.example.com/v1", key, headers, "", nullptr);
//   if (!models && IsModelFetchEndpointMiss(models.error())) { /* try the next candidate URL */ }
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/message.h"
#include "provider/model_listing.h"
#include "provider/provider.h"

namespace qm::provider::openai {

inline constexpr std::string_view kKind = "openai";
inline constexpr Duration kIdleTimeout = 120s;

// ---- Model listing ----

// The listing's types live in the network-free base (provider/model_listing.h).
using provider::IsModelFetchEndpointMiss;
using provider::ListedModel;
using provider::modelFetchStatusError;

inline constexpr int64_t kModelListingMaxBytes = 2 * 1024 * 1024;

// One GET of url (trailing "/" removed, "/models" appended unless it ends
// so). key_header_form "bearer" or "x-api-key" picks the key header; anything
// else uses the chat adapter's header (applyAPIKeyHeader). Without a client a
// plain one with a 10 s overall time-out is used. Models come back sorted by
// id; every error begins "fetch models: ".
Result<std::vector<ListedModel>> FetchModelListing(const Context& ctx, std::string_view url, std::string_view key,
                                                   const std::map<std::string, std::string>& headers,
                                                   std::string_view key_header_form, const netclient::Client* client);

// The body trimmed, and cut to 512 characters followed by "..." when longer.
std::string truncateFetchBody(std::string_view body);

// ---- Request headers ----

// Names and values trimmed; pairs with an empty side and the names "host",
// "accept", "content-type" and "authorization" (any case) dropped; none left
// is nullopt.
std::optional<std::map<std::string, std::string>> cleanCustomHeaders(const std::map<std::string, std::string>& in);
// Sets the cleaned headers, replacing earlier values.
void applyCustomHeaders(netclient::Header& h, const std::map<std::string, std::string>& headers);
// The trimmed key as "api-key" on a MiMo endpoint, else as a bearer
// "Authorization"; an empty key sets nothing.
void applyAPIKeyHeader(netclient::Header& h, std::string_view key, std::string_view base_url);

// Extra body fields with trimmed names; blank and reserved names dropped.
std::optional<std::map<std::string, std::any>> cleanExtraBody(const std::map<std::string, std::any>& in);
bool reservedExtraBodyField(std::string_view name);

// ---- The adapter ----

class client;

// The encoded body of one chat-completions call.
struct chatRequestBody {
  std::string json;
  RequestHint reasoningHint;
};

class client final : public Provider,
                     public ToolCallReasoningPolicy,
                     public ReasoningRoundTripPolicy,
                     public MissingToolCallReasoningWarningPolicy,
                     public MissingToolCallReasoningWarningIdentityPolicy,
                     public OutputBudgetProvider,
                     public SharedWindowOutputProvider,
                     public std::enable_shared_from_this<client> {
 public:
  std::string Name() const override { return name; }
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  bool RequiresToolCallReasoning() const override;
  bool RequiresReasoningRoundTrip() const override;
  bool WarnOnMissingToolCallReasoning() const override;
  std::string MissingToolCallReasoningWarningIdentity() const override;
  int64_t OutputBudget() const override { return maxOutputTokens; }
  bool SharesContextWindow() const override { return deepseek; }
  void CloseIdleConnections() const {
    if (http) http->CloseIdleConnections();
  }

  // The effort of one request: its override when the vocabulary has it,
  // else the configured effort.
  std::string requestEffort(const Request& req) const;

  // Settings worked out by New; read-only afterwards (except authed).
  std::string name;
  std::function<std::string()> apiKey;
  std::string keyEnv;
  std::string keySource;
  std::string missingKey;
  std::string baseURL;
  std::string chatURL;
  std::string prefixChatURL;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::map<std::string, std::any>> extraBody;
  std::string model;
  std::shared_ptr<netclient::Client> http;
  bool deepseek = false;
  bool minimax = false;
  bool zhipu = false;
  bool longcat = false;
  bool kimiK3 = false;
  bool draft202012Schemas = false;
  std::string thinkingType;
  bool vision = false;
  std::string visionDetail;
  int64_t maxOutputTokens = 0;
  bool autoMaxOutput = false;
  std::string effort;
  std::vector<std::string> requestEfforts;
  Duration idleTimeout = kIdleTimeout;
  Duration firstByteWait{0};  // the client's wait for an answer's first byte
  std::atomic<bool> authed{false};
  // Retry waits and the idle watchdog; null is DefaultClock().
  Clock* clock = nullptr;
  // The wait before a retry; empty is a real wait on clock.
  std::function<bool(const Context&, Duration)> sleep;
};

// The factory. Fails on a missing base URL or model, an effort the vendor
// family refuses, and with "openai: network: %w" when the HTTP client
// cannot be built.
Result<ProviderPtr> New(const Config& config);
Result<std::shared_ptr<client>> NewClient(const Config& config);

// Adds New under "openai" to the kind registry; safe to call more than once.
void RegisterKind();

// The reasoning protocols this adapter knows ("glm", "none", "openai",
// "kimi-k3", "deepseek"), trimmed and lower-cased; anything else is "".
std::string normalizeReasoningProtocol(std::string_view protocol);

// The chat body for req, encoded with a final newline. Fails only when a
// raw JSON piece (tool arguments, schemas) is not valid JSON.
Result<chatRequestBody> buildRequest(const client& c, const Request& req);

// The assistant message a prefix continuation ends with: the answer so far
// and, when thinking is on for DeepSeek, the reasoning so far.
struct prefixMessage {
  std::string content;
  std::optional<std::string> reasoning;
};
Result<chatRequestBody> buildRequestWithPrefix(const client& c, const Request& req, const prefixMessage* prefix);

// Splits "<think>...</think>" reasoning out of answer text that arrives in
// pieces; a tag may be cut anywhere between pieces.
struct thinkParts {
  std::string reasoning;
  std::string answer;
};
struct thinkSplitter {
  int state = 0;  // 0 undecided, 1 inside a think block, 2 plain answer
  std::string pending;

  thinkParts push(std::string_view text);
  thinkParts scanClose(std::string_view text);
};

// Usage of several legs: token counts added; request counts added when
// add_counts (each taken as at least 1), else the larger; the finish reason
// is the added one's.
std::optional<Usage> mergeUsage(const std::optional<Usage>& acc, const std::optional<Usage>& add, bool add_counts);

}  // namespace qm::provider::openai
