// One [[providers]] entry of the file.
#include <fmt/format.h>

#include "billing/money.h"
#include "config/render/render_internal.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::config {

// Appends one provider entry to the output as TOML text, a key per line in a fixed order. Name,
// kind, base URL and key variable are written even when empty; the other fields leave a live line
// only when they are set, so the loader is free to apply its own default. Strings go through
// tomlQuote, lists and maps through their own helpers, while the text after a # is literal and
// ends up in the user's file. The host check on the base URL changes only the wording of such
// remarks, not a value.
void renderProviderEntry(std::string& out, const ProviderEntry& p) {
  auto q = [](std::string_view s) { return tomlQuote(s); };
  out += "[[providers]]\n";
  out += "name        = " + q(p.Name) + "\n";
  out += "kind        = " + q(p.Kind) + "\n";
  out += "base_url    = " + q(p.BaseURL) + "\n";
  if (!p.ChatURL.empty()) out += "chat_url    = " + q(p.ChatURL) + "   # legacy OpenAI chat endpoint override\n";
  if (!p.RequestURL.empty()) {
    out += "request_url = " + q(p.RequestURL) + "   # exact provider request URL; no path completion\n";
  }
  // The list wins over the single model: with Models {"vendor/model-x", "m"}, Default "m" and
  // Model "ignored", the models and default lines are written and Model is dropped. With an empty
  // list Model is written instead, and Default is left out even when it is set.
  if (!p.Models.empty()) {
    out += "models      = " + renderStringArray(p.Models) + "\n";
    if (!p.Default.empty()) out += "default     = " + q(p.Default) + "\n";
  } else if (!p.Model.empty()) {
    out += "model       = " + q(p.Model) + "\n";
  }
  if (!p.ModelsURL.empty()) out += "models_url  = " + q(p.ModelsURL) + "   # auto-fetch models from this URL on startup\n";
  // Only the name of the variable that holds the key reaches the file.
  out += "api_key_env = " + q(p.APIKeyEnv) + "\n";
  if (!p.PresetID.empty()) {
    out += "preset_id   = " + q(p.PresetID) +
           "   # curated preset identity; settings UI uses it to avoid duplicate installs\n";
  }
  // Zero and negative versions leave no line.
  if (p.PresetVersion > 0) out += fmt::format("preset_version = {}\n", p.PresetVersion);
  if (!p.Headers.empty()) {
    out += "headers     = " + renderStringMap(p.Headers) + "   # extra static request headers; keep secrets in api_key_env\n";
  }
  if (!p.ExtraBody.empty()) {
    out += "extra_body  = " + renderAnyMap(p.ExtraBody) +
           "   # extra top-level JSON request body fields for compatible gateways\n";
  }
  if (p.AuthHeader) {
    out += "auth_header = true   # Anthropic-compatible: send Authorization: Bearer <api_key> instead of x-api-key\n";
  }
  if (!p.ResponsesMode.empty()) {
    out += "responses_mode = " + q(p.ResponsesMode) + "   # responses provider: stateless|stateful\n";
  }
  // The check asks whether the optional holds a value, not what the value is: a stored false gives
  // "responses_stateful = false", an empty optional gives nothing. Checking the value itself would
  // lose an explicit false.
  if (p.ResponsesStateful) {
    out += fmt::format("responses_stateful = {}   # legacy responses mode switch\n", tomlBool(*p.ResponsesStateful));
  }
  if (!p.BalanceURL.empty()) {
    out += "balance_url = " + q(p.BalanceURL) + "   # optional; wallet-balance endpoint shown in the status bar\n";
  }
  if (p.ContextWindow > 0) {
    out += fmt::format("context_window = {}   # tokens; compaction triggers near this limit\n", p.ContextWindow);
  }
  // The comments speak of the entry's own vendor: DeepSeek's defaults only
  // on DeepSeek's endpoints.
  const bool deepSeek = provider::IsDeepSeekHost(p.BaseURL);
  // A non-zero number is written as it stands, negatives included, unlike context_window, which
  // has to be above zero. At 0 the key appears only in commented lines, so reading the file back
  // leaves it unset.
  if (p.MaxOutputTokens != 0) {
    out += fmt::format(
        "max_output_tokens = {}   # per-turn total output; 0 = {}, 32768/65536/131072 explicit; never affects "
        "compact_ratio\n",
        p.MaxOutputTokens, deepSeek ? "auto (~64K on DeepSeek high)" : "auto (the provider's own default)");
  } else {
    out +=
        deepSeek
            ? "# max_output_tokens = 0       # recommended: automatic (DeepSeek default high → ~64K; not unlimited)\n"
            : "# max_output_tokens = 0       # recommended: automatic (the provider's own default)\n";
    out += "# max_output_tokens = 32768   # ordinary coding / cost control\n";
    out += "# max_output_tokens = 65536   # heavy reasoning / long tool loops\n";
    out += "# max_output_tokens = 131072  # only after repeated finish_reason=length\n";
  }
  if (p.FirstByteTimeoutSeconds > 0) {
    out += fmt::format("first_byte_timeout_seconds = {}   # wait for the first byte of an answer; 0 = 60\n",
                       p.FirstByteTimeoutSeconds);
  }
  if (p.Price) {
    // The helper takes a pointer, so the optional's content is passed by address; that is valid
    // only inside this check.
    out += "price       = " + renderPricingInline(&*p.Price) + "   # provider-wide fallback, per 1M tokens\n";
  }
  if (!p.Prices.empty()) out += "prices      = " + renderPricingMap(p.Prices) + "   # per-model prices, per 1M tokens\n";
  // Trimmed before the check, so a currency of spaces alone writes no line; " usd " reaches
  // NormalizeCurrency as "usd".
  if (const std::string_view cur = text::TrimSpace(p.BillingCurrency); !cur.empty()) {
    out += "billing_currency = " + q(billing::NormalizeCurrency(cur)) +
           "   # frozen list-price currency; independent of display_currency\n";
  }
  // Trimmed but not otherwise changed or checked: " subscription_equivalent " only loses its outer
  // spaces.
  if (const std::string_view mode = text::TrimSpace(p.BillingMode); !mode.empty()) {
    out += "billing_mode = " + q(mode) + "   # payg|subscription_equivalent\n";
  }
  if (!p.Thinking.empty()) out += "thinking    = " + q(p.Thinking) + "\n";
  if (!p.Effort.empty()) out += "effort      = " + q(p.Effort) + "\n";
  if (p.Vision) out += "vision      = true   # provider accepts image input for all listed models\n";
  // A list that is set but empty still gets its line, while an unset one gets none.
  // supported_efforts has no such distinction here: its empty list is left out.
  if (p.VisionModels) {
    out += "vision_models = " + renderStringArray(*p.VisionModels) + "   # models in this provider that accept image input\n";
  }
  if (!p.VisionDetail.empty()) {
    out += "vision_detail = " + q(p.VisionDetail) +
           (deepSeek ? "   # openai image detail hint: low|high (DeepSeek also original); empty = auto\n"
                     : "   # openai image detail hint: low|high; empty = auto\n");
  }
  if (p.WebSearch) {
    // The second placeholder takes the DeepSeek remark or an empty string, so one format serves
    // both cases.
    out += fmt::format("web_search  = {}   # provider-executed web_search tool{}\n", tomlBool(*p.WebSearch),
                       deepSeek ? "; omitted defaults on for supported official DeepSeek APIs" : "");
  }
  if (!p.ReasoningProtocol.empty()) {
    out += "reasoning_protocol = " + q(p.ReasoningProtocol) +
           "   # auto|anthropic|deepseek|glm|kimi-k3|openai|none; overrides model/endpoint reasoning detection\n";
  }
  if (!p.SupportedEfforts.empty()) {
    out += "supported_efforts = " + renderStringArray(p.SupportedEfforts) +
           "   # custom /effort levels exposed by this provider; overrides the built-in Kind/BaseURL default\n";
  }
  if (!p.DefaultEffort.empty()) {
    out += "default_effort    = " + q(p.DefaultEffort) +
           "   # used when /effort is auto or unset; must be one of supported_efforts\n";
  }
  if (!p.ModelOverrides.empty()) {
    out += "model_overrides   = " + renderModelOverrides(p.ModelOverrides) +
           "   # per-model context/output/reasoning/vision overrides for mixed gateways\n";
  }
  if (p.NoProxy) out += "no_proxy    = true   # reach this base_url directly, never via the proxy\n";
  // Loaded without a line of its own: kept while set.
  if (p.CacheTTLMinutes != 0) out += fmt::format("cache_ttl_minutes = {}\n", p.CacheTTLMinutes);
  // The blank line parts this entry from whatever is appended next.
  out += "\n";
}

}  // namespace qm::config
