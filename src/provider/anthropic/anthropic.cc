/*
 * Turns a Config into a client and sends that client's requests. NewClient settles every setting
 * once, in an order that matters: the base URL comes first because the host checks read it, then
 * thinking and effort, then the token budget that depends on them. Stream encodes the request
 * before it touches the network, lets SendWithRetry post it and hands the response to readStream
 * through a chunk stream. Streams share the client, and authed is the one member Stream writes.
 */
#include "provider/anthropic/anthropic.h"

#include <mutex>
#include <thread>
#include <vector>

#include "netclient/proxy.h"
#include "provider/schema.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "provider/vendor.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::provider::anthropic {

namespace {

std::string Lower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

bool EqualFoldAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text::EqualFold(s, w)) return true;
  }
  return false;
}

// The base URL without trailing slashes and without a final "/v1".
std::string BaseURLFor(std::string_view configured) {
  std::string base(configured.empty() ? kDefaultBaseURL : configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  if (base.empty()) base = std::string(kDefaultBaseURL);
  return base;
}

}  // namespace

// An explicit thinking mode wins under the Anthropic contract; otherwise an effort outside
// kNoAdaptive switches adaptive on, so ("", "high") becomes ("adaptive", "high") while ("",
// "enabled") stays as it is. Without the contract "adaptive" is cleared and other values pass
// through.
resolvedReasoning resolveReasoning(bool anthropicContract, std::string_view thinking, std::string_view effort) {
  resolvedReasoning r{std::string(thinking), std::string(effort)};
  if (!anthropicContract) {
    if (r.thinking == "adaptive") r.thinking.clear();
    return r;
  }
  if (!r.thinking.empty()) return r;
  static constexpr std::string_view kNoAdaptive[] = {"", "off", "none", "enabled", "adaptive", "disabled"};
  for (std::string_view e : kNoAdaptive) {
    if (r.effort == e) return r;
  }
  r.thinking = "adaptive";
  return r;
}

// Reserved names are matched without regard to case. Names that differ only in surrounding spaces
// fall together, and the later one in map order wins. Returns nullopt rather than an empty map.
std::optional<std::map<std::string, std::string>> cleanCustomHeaders(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    std::string key(text::TrimSpace(k));
    if (key.empty() ||
        EqualFoldAny(key, {"accept", "x-api-key", "content-type", "authorization", "anthropic-version"})) {
      continue;
    }
    out[std::move(key)] = std::string(text::TrimSpace(v));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::shared_ptr<client>> NewClient(const Config& config) {
  std::string name = config.Name.empty() ? std::string(kKind) : config.Name;
  if (config.Model.empty()) return Failf("anthropic: model is required for provider {}", text::Q(name));
  const Extra& extra = config.Extra;
  auto c = std::make_shared<client>();
  c->name = std::move(name);
  c->model = config.Model;
  c->baseURL = BaseURLFor(config.BaseURL);
  std::string request_url(text::TrimSpace(ExtraString(extra, "request_url").value_or("")));
  // A blank request_url counts as unset. A set one changes only where requests go: the host checks
  // below still look at baseURL.
  c->requestURL = request_url.empty() ? c->baseURL + "/v1/messages" : request_url;
  c->keyEnv = ExtraString(extra, "api_key_env").value_or("");
  c->keySource = ExtraString(extra, "api_key_source").value_or("");
  c->missingKey = ExtraString(extra, "api_key_missing").value_or("");
  const std::string protocol = Lower(ExtraString(extra, "reasoning_protocol").value_or(""));
  c->deepseekHost = IsDeepSeekHost(c->baseURL);
  // deepseek selects the wire contract and can be declared through reasoning_protocol;
  // deepseekHost depends on the URL alone and governs the image check and the budget.
  c->deepseek = c->deepseekHost || protocol == "deepseek";
  c->nativeAnthropic = IsNativeAnthropic(c->baseURL);
  const bool anthropic_contract = c->nativeAnthropic || protocol == "anthropic";
  resolvedReasoning rr = resolveReasoning(anthropic_contract, Lower(ExtraString(extra, "thinking").value_or("")),
                                          Lower(ExtraString(extra, "effort").value_or("")));
  c->thinking = std::move(rr.thinking);
  c->effort = std::move(rr.effort);
  c->vision = ExtraBool(extra, "vision").value_or(false) && (!c->deepseekHost || DeepSeekTakesImages(c->model));
  // Zero or a negative number is ignored and the budget is worked out as if nothing were set.
  if (auto n = ExtraInt(extra, "max_output_tokens"); n && *n > 0) {
    c->defaultMaxTokens = *n;
  } else if (c->deepseekHost) {
    bool off = c->thinking == "disabled" || EqualFoldAny(c->effort, {"disabled", "off", "none"});
    c->defaultMaxTokens = AutoOutputBudget(!off, c->effort);
  } else if (c->thinking == "adaptive" || c->thinking == "enabled" || c->effort == "enabled") {
    c->defaultMaxTokens = AutoOutputBudget(true, c->effort);
  } else {
    c->defaultMaxTokens = 16384;
  }
  netclient::ProxySpec spec;
  if (const auto* s = ExtraAs<netclient::ProxySpec>(extra, "proxy_spec")) spec = *s;
  c->firstByteWait = FirstByteWaitOf(extra);
  auto http =
      netclient::NewHTTPClient(Duration::zero(), Duration::zero(), Duration::zero(), c->firstByteWait, false, spec);
  if (!http) return Fail(Wrap(std::move(http).error(), "anthropic: network"));
  c->http = std::move(*http);
  c->apiKey = APIKeyResolver(config);
  c->webSearch = ExtraBool(extra, "web_search").value_or(false);
  if (const auto* h = ExtraAs<std::map<std::string, std::string>>(extra, "headers"))
    c->headers = cleanCustomHeaders(*h);
  c->authHeader = ExtraBool(extra, "auth_header").value_or(false);
  // Read by Build, which rewrites tool schemas for such endpoints.
  c->mimo = IsMiMoEndpoint(c->baseURL);
  c->idleTimeout = kIdleTimeout;
  return c;
}

Result<ProviderPtr> New(const Config& config) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<client> c, NewClient(config));
  return ProviderPtr(std::move(c));
}

void RegisterKind() {
  // Repeated or concurrent calls register the kind once; later callers return after the first has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { Register(std::string(kKind), New); });
}

bool client::RequiresToolCallReasoning() const { return deepseek && thinking != "disabled" && effort != "disabled"; }

std::string client::MissingToolCallReasoningWarningIdentity() const {
  std::string out = "anthropic";
  for (std::string_view part : {std::string_view(text::TrimSpace(name)), text::TrimSpace(requestURL),
                                text::TrimSpace(model), std::string_view(deepseek ? "deepseek-anthropic" : "anthropic"),
                                text::TrimSpace(thinking), text::TrimSpace(effort)}) {
    // The NUL keeps neighbouring parts apart, so "ab" + "c" differs from "a" + "bc". Empty parts
    // still get their separator, which keeps every position fixed.
    out.push_back('\0');
    out += part;
  }
  return out;
}

Result<ChunkStream> client::Stream(const Context& parent, const Request& request) {
  Context ctx = WithRequestAttemptCounter(parent);
  QM_ASSIGN_OR_RETURN(anthRequestBody body, buildRequest(*this, request));
  auto payload = std::make_shared<const std::string>(std::move(body.json));
  // Used only to tell SendWithRetry whether a key exists; the header takes its key from a new
  // lookup whenever build runs.
  const std::string key_now = apiKey ? apiKey() : std::string();
  auto self = shared_from_this();
  // Capturing self and payload by shared pointer keeps the client and the encoded body alive as
  // long as the builder, and lets every run send the same bytes.
  RequestBuilder build = [self, payload](const Context&) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = self->requestURL;
    req.body = *payload;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "text/event-stream");
    const std::string key = self->apiKey ? self->apiKey() : std::string();
    if (self->authHeader) {
      req.header.Set("Authorization", "Bearer " + key);
    } else {
      req.header.Set("x-api-key", key);
    }
    req.header.Set("anthropic-version", std::string(kAnthropicVersion));
    // Set last, yet they cannot replace the headers above: cleanCustomHeaders has dropped those
    // names in any letter case.
    if (self->headers) {
      for (const auto& [k, v] : *self->headers) req.header.Set(k, v);
    }
    return req;
  };
  SendOptions opts;
  opts.Provider = name;
  opts.KeyEnv = keyEnv;
  opts.KeySource = keySource;
  opts.HasKey = !key_now.empty();
  opts.MissingKey = missingKey;
  opts.Authed = authed.load();
  opts.Hint = body.reasoningHint;
  opts.clock = clock;
  opts.sleep = sleep;
  opts.FirstByteWait = firstByteWait;
  auto resp = SendWithRetry(ctx, *http, build, opts);
  if (!resp) return Fail(AnnotateToolSchemaError(resp.error(), request.Tools));
  // Reached only after a successful send, so later calls pass Authed as true.
  authed.store(true);
  // The lambda is not mutable, so a response captured by value would be const and could not be
  // moved out. Through the pointer it can, but only once: the lambda must not run twice.
  auto reply = std::make_shared<netclient::Response>(std::move(*resp));
  return StartStreamReader(ctx, kChunkBuffer, [self, reply](const Context& c, const ChunkStream& ch) {
    readStream(c, *self, std::move(*reply), ch);
  });
}

}  // namespace qm::provider::anthropic
