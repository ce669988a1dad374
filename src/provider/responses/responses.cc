// New, the vendor table, the policies, the chain and one Stream call.
#include "provider/responses/responses.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "hash/hash.h"
#include "json/decode.h"
#include "provider/errors.h"
#include "provider/schema.h"
#include "provider/send.h"
#include "provider/stream_util.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::provider::responses {

namespace {

std::string Lower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The added dot makes the match respect label borders: "notdeepseek.com" does not count as lying
// under "deepseek.com". The bare domain matches only when it equals api_host.
bool HostOrUnder(std::string_view host, std::string_view api_host, std::string_view domain) {
  return host == api_host || host.ends_with("." + std::string(domain));
}

}  // namespace

std::string DetectVendor(std::string_view base_url) {
  std::string host = vendorHost(text::TrimSpace(base_url));
  if (host.empty()) return "";
  // DashScope passes its API host as the domain too, so only that host and names below it match;
  // DeepSeek and MiMo accept names below a separate domain constant.
  if (HostOrUnder(host, kDashScopeAPIHost, kDashScopeAPIHost) ||
      HostOrUnder(host, kDashScopeIntlAPIHost, kDashScopeIntlAPIHost)) {
    return "dashscope";
  }
  if (HostOrUnder(host, kDeepSeekAPIHost, kDeepSeekDomain)) return "deepseek";
  if (HostOrUnder(host, kMiMoAPIHost, kMiMoAPIDomain)) return "mimo";
  return "";
}

// A vendor without a branch, including "", keeps the defaults: stateful, reasoning id and status
// sent, an empty summary array and no output limit of its own.
vendorCapabilities CapabilitiesOf(std::string_view vendor) {
  vendorCapabilities c;
  if (vendor == "dashscope") {
    c.sessionCacheHeader = true;
    c.summary = summaryShape::summaryText;
  } else if (vendor == "deepseek") {
    c.stateless = true;
    c.toolCallReasoning = true;
    c.defaultMaxOutputTokens = 32768;
    c.omitReasoningIdentity = true;
  } else if (vendor == "mimo") {
    c.stateless = true;
    c.toolCallReasoning = true;
    c.singleSegmentReasoning = true;
    c.ignoresTemperature = true;
    c.defaultMaxOutputTokens = 32768;
    c.summary = summaryShape::summaryOmitted;
  }
  return c;
}

int64_t responsesAutoOutputBudget(std::string_view vendor, std::string_view effort) {
  std::string e = Lower(effort);
  // These are the words that buildRequestBody sends as effort "none", so the budget and the body
  // agree on when reasoning is off.
  if (e == "off" || e == "none" || e == "disabled") return 16384;
  if (vendor == "deepseek" && (e.empty() || e == "auto")) e = "high";
  return AutoOutputBudget(true, e);
}

// The vendor comes first because the capabilities, and through them the budget, session cache and
// mode, depend on it.
Result<std::shared_ptr<client>> New(const Config& config) {
  auto c = std::make_shared<client>();
  c->name = config.Name;
  c->keyEnv = config.KeyEnv;
  c->keySource = config.KeySource;
  c->missingKey = config.MissingKey;
  c->vendor = DetectVendor(config.BaseURL);
  c->caps = CapabilitiesOf(c->vendor);
  c->model = config.Model;
  c->effort = config.Effort;
  c->webSearch = config.WebSearch;
  // Any nonzero value is taken as it stands. A negative one therefore skips the vendor's budget
  // here and later keeps "max_output_tokens" out of the body.
  if (config.MaxOutputTokens != 0) {
    c->maxOutputTokens = config.MaxOutputTokens;
  } else if (c->caps.defaultMaxOutputTokens > 0) {
    c->maxOutputTokens = c->vendor == "deepseek" || c->vendor == "mimo"
                             ? responsesAutoOutputBudget(c->vendor, config.Effort)
                             : c->caps.defaultMaxOutputTokens;
  }
  // An explicit setting beats the vendor's default, but Send also asks for
  // caps.sessionCacheHeader, so true has no effect for a vendor without that capability.
  c->sessionCache = config.SessionCache.value_or(c->caps.sessionCacheHeader);
  // Images must be asked for in Extra, and for DeepSeek the request is overruled.
  c->vision = ExtraBool(config.Extra, "vision").value_or(false) && c->vendor != "deepseek";
  // Like the other adapters: no silent fallback to a client that ignores the
  // proxy policy and would cut long streams with an overall time-out.
  c->firstByteWait = FirstByteWaitOf(config.Extra);
  auto http = netclient::NewHTTPClient(30s, 30s, 15s, c->firstByteWait, false, config.Proxy);
  if (!http) return Fail(Wrap(std::move(http).error(), "responses: network"));
  c->http = std::move(*http);
  // An unknown word counts as automatic: "weird" with Stateful false gives "stateless", and
  // without Stateful the vendor decides. " Stateful " is trimmed and lowered first, then wins over
  // both.
  std::string mode = Lower(config.Mode);
  if (mode == "stateful" || mode == "stateless") {
    c->mode = mode;
  } else if (config.Stateful) {
    c->mode = *config.Stateful ? "stateful" : "stateless";
  } else {
    c->mode = c->caps.stateless ? "stateless" : "stateful";
  }
  // Trailing slashes go so that ".../v1/" becomes ".../v1/responses" without a double slash.
  c->baseURL = std::string(text::TrimSpace(config.BaseURL));
  while (!c->baseURL.empty() && c->baseURL.back() == '/') c->baseURL.pop_back();
  // A given request URL replaces the whole address, with nothing appended. The vendor still
  // follows the base URL, so the two may name different hosts.
  std::string request_url(text::TrimSpace(config.RequestURL));
  c->requestURL = request_url.empty() ? c->baseURL + "/responses" : request_url;
  provider::Config pc;
  pc.APIKey = config.APIKey;
  pc.APIKeyFunc = config.APIKeyFunc;
  c->apiKey = APIKeyResolver(pc);
  c->idleTimeout = kIdleTimeout;
  return c;
}

Result<ProviderPtr> newFromConfig(const provider::Config& pc) {
  Config cfg;
  cfg.Name = pc.Name;
  cfg.APIKey = pc.APIKey;
  cfg.APIKeyFunc = pc.APIKeyFunc;
  cfg.BaseURL = pc.BaseURL;
  cfg.Model = pc.Model;
  const Extra& extra = pc.Extra;
  cfg.Effort = ExtraString(extra, "effort").value_or("");
  cfg.Mode = ExtraString(extra, "mode").value_or("");
  cfg.WebSearch = ExtraBool(extra, "web_search").value_or(false);
  // The key may hold an optional or a value ExtraBool can read. An optional without a value also
  // ends the lookup here and leaves the choice to the vendor.
  if (const auto* s = ExtraAs<std::optional<bool>>(extra, "stateful")) {
    cfg.Stateful = *s;
  } else if (auto b = ExtraBool(extra, "stateful")) {
    cfg.Stateful = *b;
  }
  if (const auto* p = ExtraAs<netclient::ProxySpec>(extra, "proxy_spec")) cfg.Proxy = *p;
  cfg.KeyEnv = ExtraString(extra, "api_key_env").value_or("");
  cfg.KeySource = ExtraString(extra, "api_key_source").value_or("");
  cfg.MissingKey = ExtraString(extra, "api_key_missing").value_or("");
  // Zero tells New to work out the budget from vendor and effort.
  cfg.MaxOutputTokens = ExtraInt(extra, "max_output_tokens").value_or(0);
  cfg.RequestURL = ExtraString(extra, "request_url").value_or("");
  // Passed on whole because New reads "vision" and the first-byte wait from it.
  cfg.Extra = extra;
  QM_ASSIGN_OR_RETURN(std::shared_ptr<client> c, New(cfg));
  return ProviderPtr(std::move(c));
}

void RegisterKinds() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("responses", newFromConfig);
    Register("dashscope-responses", newFromConfig);
  });
}

void client::ResetContext() {
  std::lock_guard lock(mu);
  // An empty id is the mark for "no chain" that buildRequestBody tests before it computes a
  // digest.
  lastResponseID.clear();
  expectedPrefixDigest.clear();
}

// Both strings are copied under one lock; two separate reads could pair one response's id with
// another's digest.
std::pair<std::string, std::string> client::chain() const {
  std::lock_guard lock(mu);
  return {lastResponseID, expectedPrefixDigest};
}

void client::recordChain(const std::string& response_id, const Messages& messages) {
  // Hashing the conversation happens before the lock is taken, which keeps the lock short. It
  // reads only settings that stay fixed after New, not the fields the mutex guards.
  std::string digest = conversationDigest(*this, messages);
  std::lock_guard lock(mu);
  lastResponseID = response_id;
  expectedPrefixDigest = std::move(digest);
}

bool client::WarnOnMissingToolCallReasoning() const {
  // The model name is lowered before the search, so "deepseek-v4-Flash" also turns the warning
  // off.
  return caps.toolCallReasoning && !caps.singleSegmentReasoning && Lower(model).find("flash") == std::string::npos;
}

std::string client::MissingToolCallReasoningWarningIdentity() const {
  std::string out = "responses";
  for (std::string_view part : {text::TrimSpace(name), text::TrimSpace(requestURL), text::TrimSpace(model),
                                text::TrimSpace(vendor), text::TrimSpace(mode), text::TrimSpace(effort)}) {
    // Each part gets its NUL even when empty, so a value cannot move to a neighbouring field and
    // give the same identity.
    out.push_back('\0');
    out += part;
  }
  return out;
}

provider::SharedWindowInputPolicy client::SharedWindowInputPolicy() const {
  bool ds = vendor == "deepseek";
  return provider::SharedWindowInputPolicy{ds, ds};
}

bool isStalePreviousResponseError(const Error& err) {
  // As also finds an APIError inside a wrapped error, so added context does not hide it.
  const APIError* e = As<APIError>(err);
  if (e == nullptr || e->Status != 400) return false;
  auto body = json::Decode(e->Body);
  if (!body || !body->is_object()) return false;
  auto it = body->find("error");
  if (it == body->end() || !it->is_object()) return false;
  auto param = it->find("param");
  auto code = it->find("code");
  // Either sign is enough; a body may carry just the param or just the code. The type checks come
  // before the comparisons so a null or a number counts as no match.
  return (param != it->end() && param->is_string() && *param == "previous_response_id") ||
         (code != it->end() && code->is_string() && *code == "previous_response_not_found");
}

namespace {

Result<netclient::Response> Send(const Context& ctx, const std::shared_ptr<client>& c, const requestBody& body) {
  // Shared with the builder, which copies it into each request it makes; a retry thus sends the
  // same bytes.
  auto payload = std::make_shared<const std::string>(body.json);
  // Serves only to tell SendWithRetry whether a key exists. The builder asks for the key again, so
  // a key function can supply a newer one for a later attempt.
  const std::string key_now = c->apiKey ? c->apiKey() : std::string();
  RequestBuilder build = [c, payload](const Context&) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = c->requestURL;
    req.body = *payload;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + (c->apiKey ? c->apiKey() : std::string()));
    if (c->caps.sessionCacheHeader && c->sessionCache) req.header.Set("x-dashscope-session-cache", "enable");
    return req;
  };
  SendOptions opts;
  opts.Provider = c->name;
  opts.KeyEnv = c->keyEnv;
  opts.KeySource = c->keySource;
  opts.HasKey = !key_now.empty();
  opts.MissingKey = c->missingKey;
  // The state before this call: it is true once an earlier Stream on this client was answered
  // successfully.
  opts.Authed = c->authed.load();
  opts.clock = c->clock;
  opts.sleep = c->sleep;
  opts.FirstByteWait = c->firstByteWait;
  return SendWithRetry(ctx, *c->http, build, opts);
}

}  // namespace

Result<ChunkStream> client::Stream(const Context& parent, const Request& request) {
  // The counter is attached once, before the first send, so the resend after a stale chain runs
  // under the same one.
  Context ctx = WithRequestAttemptCounter(parent);
  // Requires a client owned by a shared_ptr, as New creates it. The copy captured by the reader
  // keeps the client alive after the caller lets go.
  auto self = shared_from_this();
  QM_ASSIGN_OR_RETURN(requestBody body, buildRequestBody(*this, request));
  auto resp = Send(ctx, self, body);
  // A body that was not chained cannot profit from a resend, so its error goes straight to the
  // caller. There is no loop: an error from the second send is returned.
  if (!resp && body.chained && isStalePreviousResponseError(resp.error())) {
    // The server forgot the chain: send the whole conversation once.
    ResetContext();
    QM_ASSIGN_OR_RETURN(body, buildRequestBody(*this, request));
    resp = Send(ctx, self, body);
  }
  if (!resp) return Fail(std::move(resp).error());
  authed.store(true);
  // Shared holders keep the lambda copyable although it moves the response and the messages out.
  // That also means its body may run only once.
  auto reply = std::make_shared<netclient::Response>(std::move(*resp));
  auto prepared = std::make_shared<Messages>(std::move(body.prepared));
  return StartStreamReader(ctx, kChunkBuffer, [self, reply, prepared](const Context& c, const ChunkStream& ch) {
    readStream(c, self, std::move(*reply), ch, std::move(*prepared));
  });
}

}  // namespace qm::provider::responses
