// New: the adapter record, its vendor family, effort validation and policies.
#include <mutex>

#include "netclient/proxy.h"
#include "provider/openai/openai.h"
#include "provider/vendor.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::provider::openai {

namespace {

// Trims as well as lowers, so a configured " Disabled " compares equal to "disabled".
std::string Lower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// The comparison is exact, so callers pass text that has already been through Lower.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

std::string TrimTrailingSlashes(std::string_view s) {
  std::string out(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string normalizeChatURL(std::string_view base_url) {
  // Spaces go first, because a space at the end would hide the slashes behind it.
  return TrimTrailingSlashes(text::TrimSpace(base_url)) + "/chat/completions";
}

// Any value other than the two switches reads as unset, not as an error.
std::string configuredThinkingType(const Extra& extra) {
  std::string t = Lower(ExtraString(extra, "thinking").value_or(""));
  return t == "enabled" || t == "disabled" ? t : std::string();
}

// A list holding only blanks or "auto" counts as no list, so the built-in rules for the family
// still apply.
bool hasExplicitSupportedEfforts(const std::vector<std::string>& efforts) {
  for (const std::string& e : efforts) {
    std::string l = Lower(e);
    if (!l.empty() && l != "auto") return true;
  }
  return false;
}

// Entries are normalised here but the effort is not: it must already be trimmed and lower case.
bool listed(const std::vector<std::string>& efforts, std::string_view effort) {
  for (const std::string& e : efforts) {
    if (Lower(e) == effort) return true;
  }
  return false;
}

// Go's %v of a []string.
std::string PrintList(const std::vector<std::string>& efforts) {
  std::string out = "[";
  for (size_t i = 0; i < efforts.size(); ++i) {
    if (i) out += ' ';
    out += efforts[i];
  }
  return out + "]";
}

// True for every word that is not blank or an on/off switch, unknown words included. That lets a
// configured list introduce a depth such as "xhigh".
bool depthOnly(std::string_view e) {
  std::string l = Lower(e);
  return !(l.empty() || OneOf(l, {"off", "auto", "none", "enabled", "adaptive", "disabled"}));
}

// Filled in by NewClient. A recognised protocol can set only deepseek or zhipu; the other flags
// come from the host alone.
struct Families {
  bool deepseek = false;
  bool minimax = false;
  bool zhipu = false;
  bool longcat = false;
  bool ollama = false;
};

// Passed through validateEffort, which may rewrite both fields. On entry the effort is lower case
// with "auto" already cleared, and thinking is "enabled", "disabled" or empty.
struct EffortState {
  std::string effort;
  std::string thinking;
};

// Checks the effort against the first rule that applies and rewrites it to the value to be kept:
// protocol "none", then the family, then the configured list, then the generic depths. Of the
// families, only DeepSeek looks at the configured list.
Result<> validateEffort(const std::string& name, std::string_view protocol, const Families& f, bool flash,
                        const std::vector<std::string>& efforts, bool explicit_list, EffortState& s) {
  auto not_listed = [&] {
    return Failf("openai: provider {}: effort {} is not listed in supported_efforts: {}", text::Q(name),
                 text::Q(s.effort), PrintList(efforts));
  };
  std::string& e = s.effort;
  // Protocol "none" drops the effort before any check, so even an unknown word is accepted.
  if (protocol == "none") {
    e.clear();
    return Ok();
  }
  if (f.deepseek) {
    // The thinking switch outranks the effort: with thinking disabled, "max" is dropped instead of
    // checked.
    if (s.thinking == "disabled") {
      e.clear();
      return Ok();
    }
    // The default is filled in before the list is consulted, so an explicit list must contain
    // "high" unless another effort is configured.
    if (e.empty() || e == "off") e = "high";
    // Moves the switch from effort to thinking. Later code then has one place to look, and
    // DeepSeek never keeps "disabled" as an effort.
    if (e == "disabled") {
      if (explicit_list && !listed(efforts, e)) return not_listed();
      s.thinking = "disabled";
      e.clear();
      return Ok();
    }
    // An explicit list replaces the rules below, so a listed "low" passes on models other than the
    // flash one.
    if (explicit_list) return listed(efforts, e) ? Result<>() : not_listed();
    if (e == "high" || e == "max") return Ok();
    if (e == "low") {
      if (flash) return Ok();
      return Failf(
          "openai: provider {} uses DeepSeek thinking; effort low requires deepseek-v4-flash or explicit "
          "supported_efforts",
          text::Q(name));
    }
    return Failf("openai: provider {} uses DeepSeek thinking; effort must be low, high, max, or disabled",
                 text::Q(name));
  }
  if (f.minimax) {
    if (OneOf(e, {"", "adaptive", "disabled"})) return Ok();
    return Failf("openai: provider {} uses MiniMax thinking; effort must be adaptive or disabled", text::Q(name));
  }
  if (f.zhipu) {
    if (OneOf(e, {"", "enabled", "disabled"})) return Ok();
    return Failf("openai: provider {} uses Zhipu thinking; effort must be enabled or disabled", text::Q(name));
  }
  if (f.longcat) {
    if (OneOf(e, {"", "enabled", "disabled"})) return Ok();
    return Failf("openai: provider {} uses LongCat thinking; effort must be enabled or disabled", text::Q(name));
  }
  if (f.ollama) {
    if (OneOf(e, {"low", "medium", "high", "max"})) return Ok();
    if (e == "xhigh") {
      e = "max";
      return Ok();
    }
    // The words for off all become an empty effort, the same state as nothing configured.
    if (OneOf(e, {"", "none", "off", "disabled"})) {
      e.clear();
      return Ok();
    }
    return Failf("openai: provider {} uses Ollama Cloud thinking; effort must be none, low, medium, high, or max",
                 text::Q(name));
  }
  // An unset effort passes before the list is looked at, so a list need not name a default here.
  if (e.empty()) return Ok();
  if (explicit_list) return listed(efforts, e) ? Result<>() : not_listed();
  if (OneOf(e, {"low", "medium", "high"})) return Ok();
  // Only "max" is mapped down to "high"; "xhigh" falls through to the error.
  if (e == "max") {
    e = "high";
    return Ok();
  }
  return Failf("openai: provider {}: effort must be low, medium, or high", text::Q(name));
}

// Lists the depths a single request may choose through requestEffort. It reads the effort and
// thinking values that validateEffort leaves behind, so it has to run second.
std::vector<std::string> requestEffortVocabulary(std::string_view protocol, const Families& f, bool flash,
                                                 const std::vector<std::string>& efforts, bool explicit_list,
                                                 const EffortState& s) {
  std::vector<std::string> v;
  if (s.thinking == "disabled" || protocol == "none" || f.minimax || f.zhipu || f.longcat) {
    return v;
  } else if (explicit_list) {
    v = efforts;
  } else if (f.deepseek) {
    v = {"high", "max"};
    if (flash) v.push_back("low");
  } else if (f.ollama) {
    v = {"low", "medium", "high", "max"};
  } else if (s.effort.empty()) {
    // Nothing configured on a generic endpoint leaves the list empty, so overrides are ignored.
    // Ollama is handled above and offers its depths even with an empty effort.
    return v;
  } else {
    v = {"low", "medium", "high"};
  }
  // Matters for configured lists, which may hold switches: {"off", "xhigh", "High"} becomes
  // {"xhigh", "High"}, with order and spelling kept.
  std::erase_if(v, [](const std::string& e) { return !depthOnly(e); });
  return v;
}

bool expectsDeepSeekToolCallReasoning(std::string_view thinking, std::string_view model) {
  if (text::EqualFold(text::TrimSpace(thinking), "enabled")) return true;
  std::string m = Lower(model);
  for (std::string_view id :
       {"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v3.2", "deepseek-reasoner", "deepseek-r1"}) {
    // A substring match, so a model id with a prefix or suffix around a known name still counts.
    if (m.find(id) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// An unknown protocol becomes empty, which NewClient treats as not configured and so falls back to
// the host.
std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = Lower(protocol);
  return OneOf(p, {"glm", "none", "openai", "kimi-k3", "deepseek"}) ? p : std::string();
}

// Turns a configuration into a ready client. The order matters: protocol and effort list first,
// then the families, then validation, and only then the vocabulary and output budget that depend
// on the validated effort.
Result<std::shared_ptr<client>> NewClient(const Config& config) {
  if (config.BaseURL.empty()) return Failf("openai: base_url is required for provider {}", text::Q(config.Name));
  if (config.Model.empty()) return Failf("openai: model is required for provider {}", text::Q(config.Name));
  const Extra& extra = config.Extra;
  auto c = std::make_shared<client>();
  c->name = config.Name.empty() ? std::string(kKind) : config.Name;
  c->keyEnv = ExtraString(extra, "api_key_env").value_or("");
  c->keySource = ExtraString(extra, "api_key_source").value_or("");
  c->missingKey = ExtraString(extra, "api_key_missing").value_or("");
  EffortState es;
  es.effort = Lower(ExtraString(extra, "effort").value_or(""));
  if (es.effort == "auto") es.effort.clear();

  const std::string protocol = normalizeReasoningProtocol(ExtraString(extra, "reasoning_protocol").value_or(""));
  c->kimiK3 = usesKimiK3Contract(protocol, config.BaseURL, config.Model);

  std::vector<std::string> efforts;
  bool explicit_list = false;
  // For this contract the list is fixed, and a configured supported_efforts is not read.
  if (c->kimiK3) {
    efforts = {"low", "high", "max"};
    explicit_list = true;
  } else if (const auto* l = ExtraAs<std::vector<std::string>>(extra, "supported_efforts")) {
    efforts = *l;
    explicit_list = hasExplicitSupportedEfforts(efforts);
  }

  // First match wins. request_url is used as given apart from surrounding spaces, even with a
  // slash at the end; chat_url loses its trailing slashes; otherwise the path is appended to the
  // base URL.
  if (std::string u(text::TrimSpace(ExtraString(extra, "request_url").value_or(""))); !u.empty()) {
    c->chatURL = u;
  } else if (std::string cu(text::TrimSpace(ExtraString(extra, "chat_url").value_or(""))); !cu.empty()) {
    c->chatURL = TrimTrailingSlashes(cu);
  } else {
    c->chatURL = normalizeChatURL(config.BaseURL);
  }
  c->prefixChatURL = deepSeekPrefixChatURL(c->chatURL);

  const std::string base(text::TrimSpace(config.BaseURL));
  const bool deepseek_host = IsDeepSeekHost(base);
  if (const auto* h = ExtraAs<std::map<std::string, std::string>>(extra, "headers"))
    c->headers = cleanCustomHeaders(*h);
  if (const auto* b = ExtraAs<std::map<std::string, std::any>>(extra, "extra_body")) c->extraBody = cleanExtraBody(*b);
  // On a DeepSeek host the setting alone is not enough: the model must take images too.
  c->vision = ExtraBool(extra, "vision").value_or(false) && (!deepseek_host || DeepSeekTakesImages(config.Model));
  std::string detail = Lower(ExtraString(extra, "vision_detail").value_or(""));
  // Any other detail is ignored without an error, including "original" on other hosts.
  if (detail == "low" || detail == "high" || (detail == "original" && deepseek_host)) c->visionDetail = detail;

  Families f;
  // A recognised protocol turns host detection off, so "openai" on a DeepSeek host gets the
  // generic effort rules.
  const bool host_rules = protocol.empty();
  f.deepseek = protocol == "deepseek" || (host_rules && deepseek_host);
  f.minimax = host_rules && IsMiniMaxHost(base);
  f.zhipu = protocol == "glm" || (host_rules && IsZhipu(base));
  f.longcat = host_rules && IsLongCatHost(base);
  f.ollama = host_rules && IsOllamaHost(base);
  const bool flash = text::EqualFold(text::TrimSpace(config.Model), "deepseek-v4-flash");

  es.thinking = configuredThinkingType(extra);
  // Uses the client's name, which has a fallback, so errors for an unnamed provider still name
  // something.
  QM_TRY(validateEffort(c->name, protocol, f, flash, efforts, explicit_list, es));
  c->requestEfforts = requestEffortVocabulary(protocol, f, flash, efforts, explicit_list, es);

  const int64_t configured_max = ExtraInt(extra, "max_output_tokens").value_or(0);
  // Unset and 0 both ask for the automatic budget. The test is on the host, not the family, so it
  // holds even when the protocol selects generic effort rules.
  if (configured_max == 0 && deepseek_host) {
    c->autoMaxOutput = true;
    const bool on = es.thinking != "disabled" && !OneOf(es.effort, {"disabled", "off", "none"});
    c->maxOutputTokens = AutoOutputBudget(on, es.effort);
  } else {
    c->maxOutputTokens = configured_max;
  }

  netclient::ProxySpec spec;
  if (const auto* s = ExtraAs<netclient::ProxySpec>(extra, "proxy_spec")) spec = *s;
  c->firstByteWait = FirstByteWaitOf(extra);
  auto http = netclient::NewHTTPClient(30s, 30s, 15s, c->firstByteWait, false, spec);
  if (!http) return Fail(Wrap(std::move(http).error(), "openai: network"));
  c->http = std::move(*http);
  c->apiKey = APIKeyResolver(config);

  c->baseURL = TrimTrailingSlashes(config.BaseURL);
  c->model = normalizeModelID(config.BaseURL, config.Model);
  c->draft202012Schemas = IsMiMoEndpoint(config.BaseURL);
  c->deepseek = f.deepseek;
  c->minimax = f.minimax;
  c->zhipu = f.zhipu;
  c->longcat = f.longcat;
  // The strings are moved out here, so everything that reads the effort state has to come earlier.
  c->thinkingType = std::move(es.thinking);
  c->effort = std::move(es.effort);
  c->idleTimeout = kIdleTimeout;
  return c;
}

Result<ProviderPtr> New(const Config& config) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<client> c, NewClient(config));
  return ProviderPtr(std::move(c));
}

void RegisterKind() {
  // Repeated calls, from several threads too, register the kind once.
  static std::once_flag once;
  std::call_once(once, [] { Register(std::string(kKind), New); });
}

// An override counts only if it is in requestEfforts; otherwise the configured effort stands. The
// lower-case form is returned, so a listed "High" yields "high".
std::string client::requestEffort(const Request& req) const {
  std::string o = Lower(req.EffortOverride);
  if (!o.empty()) {
    for (const std::string& e : requestEfforts) {
      if (Lower(e) == o) return o;
    }
  }
  return effort;
}

bool client::RequiresToolCallReasoning() const { return deepseek && thinkingType != "disabled"; }

bool client::RequiresReasoningRoundTrip() const {
  if (kimiK3) return true;
  // An explicit thinking type outranks the effort. With both empty the answer is yes, because only
  // "disabled" turns it off.
  if (zhipu) return (thinkingType.empty() ? effort : thinkingType) != "disabled";
  return false;
}

// Narrower than RequiresToolCallReasoning: thinking must be explicitly enabled, or the model name
// must be a known one.
bool client::WarnOnMissingToolCallReasoning() const {
  return deepseek && thinkingType != "disabled" && expectsDeepSeekToolCallReasoning(thinkingType, model);
}

std::string client::MissingToolCallReasoningWarningIdentity() const {
  std::string out = "openai";
  for (std::string_view part :
       {text::TrimSpace(name), text::TrimSpace(baseURL), text::TrimSpace(model),
        std::string_view(deepseek ? "deepseek" : "openai"), text::TrimSpace(thinkingType), text::TrimSpace(effort)}) {
    // A NUL before each part keeps neighbours apart: "ab" then "c" differs from "a" then "bc".
    // Empty parts keep their separator, so positions stay fixed.
    out.push_back('\0');
    out += part;
  }
  return out;
}

}  // namespace qm::provider::openai
