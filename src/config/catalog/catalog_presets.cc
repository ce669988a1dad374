#include "config/catalog/catalog_presets.h"

#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_hosts.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using Models = std::vector<std::string>;
using Overrides = std::map<std::string, ProviderModelOverride>;

// One row of the preset table; the entry is filled from it in build().
struct Row {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view kind;
  std::string_view keyEnv;
  std::string_view host;
  std::string_view path;
  std::string_view model;
  int64_t contextWindow;
};

ProviderModelOverride efforts(std::string protocol, Models levels, std::string def, int64_t window = 0) {
  ProviderModelOverride o;
  o.ReasoningProtocol = std::move(protocol);
  o.SupportedEfforts = std::move(levels);
  o.DefaultEffort = std::move(def);
  o.ContextWindow = window;
  return o;
}

ProviderModelOverride window(int64_t tokens) {
  ProviderModelOverride o;
  o.ContextWindow = tokens;
  return o;
}

// Each call builds a new set, so every preset owns its own copy.
Overrides deepSeekEffortOverrides() {
  return {{"deepseek-v4-flash", efforts("", {"disabled", "low", "high", "max"}, "high")},
          {"deepseek-v4-pro", efforts("", {"disabled", "high", "max"}, "high")}};
}

Overrides kimiK3Override() { return {{"kimi-k3", efforts("openai", {"low", "high", "max"}, "max", 1048576)}}; }

Overrides openCodeGoOverrides() {
  return {{"deepseek-v4-flash", efforts("deepseek", {"disabled", "high", "max"}, "high")},
          {"deepseek-v4-pro", efforts("deepseek", {"disabled", "high", "max"}, "high")},
          {"kimi-k2.6", efforts("openai", {"low", "medium", "high"}, "high")},
          {"kimi-k2.7-code", efforts("openai", {"low", "medium", "high"}, "high")},
          {"kimi-k3", efforts("openai", {"high", "max"}, "max", 1048576)}};
}

Overrides qwenContextOverrides() {
  return {{"qwen3-max-2026-01-23", window(262144)},
          {"qwen3-coder-next", window(262144)},
          {"MiniMax-M2.5", window(196608)},
          {"glm-5", window(202752)},
          {"glm-4.7", window(202752)},
          {"kimi-k2.5", window(262144)}};
}

Overrides tokenRhythmOverrides() {
  return {{"minimax-m2.7", window(200000)},
          {"kimi-k2.5", window(256000)},
          {"kimi-k2.6", window(256000)},
          {"minimax-m2.5", window(200000)},
          {"mimo-v2.5-pro", window(256000)},
          {"kimi-k2.7-code", window(256000)},
          {"deepseek-v4-flash", efforts("deepseek", {"disabled", "low", "high", "max"}, "high")},
          {"deepseek-v4-pro", efforts("deepseek", {"disabled", "high", "max"}, "high")},
          {"deepseek-v4-flash-0731", efforts("deepseek", {"disabled", "low", "high", "max"}, "high")},
          {"glm-5", efforts("glm", {"enabled", "disabled"}, "enabled")},
          {"glm-5.1", efforts("glm", {"enabled", "disabled"}, "enabled", 200000)},
          {"glm-5.2", efforts("glm", {"enabled", "disabled"}, "enabled")}};
}

const Models kKimiModels{"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"};
const Models kMimoModels{"mimo-v2.5-pro", "mimo-v2.5"};
const Models kMiniMaxModels{"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"};
const Models kGLMModels{"glm-5.2",       "glm-5.1",        "glm-5",   "glm-5-turbo", "glm-5v-turbo", "glm-4.7",
                        "glm-4.7-flash", "glm-4.7-flashx", "glm-4.6", "glm-4.5",     "glm-4.5-air",  "glm-4.5-flash"};
const Models kGLMPlanModels{"glm-5.2", "glm-5.1", "glm-5", "glm-4.7"};
const Models kGLMPlanAnthropicModels{"glm-5.2[1m]", "glm-5.2", "glm-5.1", "glm-5", "glm-4.7", "glm-4.5-air"};
const Models kQwenModels{"qwen3.7-plus",     "qwen3.7-max",      "qwen3.6-plus", "qwen3.5-plus", "qwen3-max-2026-01-23",
                         "qwen3-coder-next", "qwen3-coder-plus", "MiniMax-M2.5", "glm-5",        "glm-4.7",
                         "kimi-k2.5"};
const Models kQwenPlanModels{
    "qwen3.7-plus",         "qwen3.6-plus",     "kimi-k2.5",        "glm-5",  "MiniMax-M2.5", "qwen3.5-plus",
    "qwen3-max-2026-01-23", "qwen3-coder-next", "qwen3-coder-plus", "glm-4.7"};
const Models kQwenVision{"qwen3.7-plus", "qwen3.6-plus", "qwen3.5-plus", "kimi-k2.5"};
const Models kStepFunModels{"step-3.7-flash", "step-3.5-flash", "step-3.5-flash-2603"};

std::string url(std::string_view host, std::string_view path) { return fmt::format("https://{}{}", host, path); }

// The table rows, in the table's order.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"deepseek-anthropic", "DeepSeek Official Anthropic",
       "Official DeepSeek Anthropic-compatible API with server-side web search.", "anthropic", "DEEPSEEK_API_KEY",
       kDeepSeekAPIHost, "/anthropic", "deepseek-v4-flash", 1000000},
      {"longcat-openai", "LongCat OpenAI", "LongCat's OpenAI-compatible API.", "openai", "LONGCAT_API_KEY",
       kLongCatAPIHost, "/openai/v1", "LongCat-2.0", 1048576},
      {"longcat-anthropic", "LongCat Anthropic", "LongCat's Anthropic-compatible API.", "anthropic", "LONGCAT_API_KEY",
       kLongCatAPIHost, "/anthropic", "LongCat-2.0", 1048576},
      {"token-rhythm", "TokenRhythm", "TokenRhythm's OpenAI-compatible gateway to many vendors' models.", "openai",
       "TOKEN_RHYTHM_API_KEY", kTokenRhythmAPIHost, "/v1", "deepseek-v4-flash", 1000000},
      {"kimi-cn", "Kimi CN", "Moonshot's mainland China API for Kimi models.", "openai", "KIMI_API_KEY",
       kMoonshotCNAPIHost, "/v1", "kimi-k2.7-code", 262144},
      {"kimi-global", "Kimi Global", "Moonshot's international API for Kimi models.", "openai", "MOONSHOT_API_KEY",
       kMoonshotAPIHost, "/v1", "kimi-k2.7-code", 262144},
      {"kimi-coding-plan", "Kimi Coding Plan", "Kimi's coding-plan API in the Anthropic format.", "anthropic",
       "KIMI_CODING_API_KEY", kKimiCodingHost, "/coding/", "kimi-for-coding", 262144},
      {"mimo-api", "Xiaomi MiMo", "Xiaomi MiMo's OpenAI-compatible API.", "openai", "MIMO_API_KEY", kMiMoAPIHost, "/v1",
       "mimo-v2.5-pro", 1048576},
      {"mimo-anthropic", "Xiaomi MiMo Anthropic", "Xiaomi MiMo's Anthropic-compatible API.", "anthropic",
       "MIMO_API_KEY", kMiMoAPIHost, "/anthropic", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-cn", "MiMo Token Plan CN", "Xiaomi MiMo token plan, China region.", "openai",
       "MIMO_TOKEN_PLAN_API_KEY", kMiMoTokenPlanHostCN, "/v1", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-cn-anthropic", "MiMo Token Plan CN Anthropic",
       "Xiaomi MiMo token plan, China region, in the Anthropic format.", "anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       kMiMoTokenPlanHostCN, "/anthropic", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-sgp", "MiMo Token Plan Singapore", "Xiaomi MiMo token plan, Singapore region.", "openai",
       "MIMO_TOKEN_PLAN_API_KEY", kMiMoTokenPlanHostSGP, "/v1", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-sgp-anthropic", "MiMo Token Plan Singapore Anthropic",
       "Xiaomi MiMo token plan, Singapore region, in the Anthropic format.", "anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       kMiMoTokenPlanHostSGP, "/anthropic", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-ams", "MiMo Token Plan Amsterdam", "Xiaomi MiMo token plan, Amsterdam region.", "openai",
       "MIMO_TOKEN_PLAN_API_KEY", kMiMoTokenPlanHostAMS, "/v1", "mimo-v2.5-pro", 1048576},
      {"mimo-token-plan-ams-anthropic", "MiMo Token Plan Amsterdam Anthropic",
       "Xiaomi MiMo token plan, Amsterdam region, in the Anthropic format.", "anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       kMiMoTokenPlanHostAMS, "/anthropic", "mimo-v2.5-pro", 1048576},
      {"minimax-cn-api", "MiniMax CN", "MiniMax's China API in the OpenAI format.", "openai", "MINIMAX_API_KEY",
       kMiniMaxCNAPIHost, "/v1", "MiniMax-M3", 1048576},
      {"minimax-global-api", "MiniMax Global", "MiniMax's international API in the OpenAI format.", "openai",
       "MINIMAX_API_KEY", kMiniMaxAPIHost, "/v1", "MiniMax-M3", 1048576},
      {"minimax-cn-anthropic", "MiniMax CN Anthropic", "MiniMax's China API in the Anthropic format.", "anthropic",
       "MINIMAX_PLAN_API_KEY", kMiniMaxCNAPIHost, "/anthropic", "MiniMax-M3", 1048576},
      {"minimax-global-anthropic", "MiniMax Global Anthropic", "MiniMax's international API in the Anthropic format.",
       "anthropic", "MINIMAX_API_KEY", kMiniMaxAPIHost, "/anthropic", "MiniMax-M3", 1048576},
      {"deepseek-responses", "DeepSeek Official Responses",
       "Official stateless DeepSeek Responses API for Flash with server-side web search.", "responses",
       "DEEPSEEK_API_KEY", kDeepSeekAPIHost, "", "deepseek-v4-flash", 1000000},
      {"glm-cn", "GLM CN", "Zhipu's China API for GLM models.", "openai", "GLM_API_KEY", kZhipuAPIHost, "/api/paas/v4",
       "glm-5.2", 1000000},
      {"zai-global", "Z.ai Global", "Zhipu's international API for GLM models.", "openai", "ZAI_API_KEY",
       kZhipuIntlAPIHost, "/api/paas/v4", "glm-5.2", 1000000},
      {"glm-coding-plan-cn", "GLM Coding Plan CN", "Zhipu's China coding plan.", "openai", "GLM_PLAN_API_KEY",
       kZhipuAPIHost, "/api/coding/paas/v4", "glm-5.2", 1000000},
      {"glm-coding-plan-cn-anthropic", "GLM Coding Plan CN Anthropic",
       "Zhipu's China coding plan in the Anthropic format.", "anthropic", "GLM_PLAN_API_KEY", kZhipuAPIHost,
       "/api/anthropic", "glm-5.2", 1000000},
      {"zai-coding-plan-global", "Z.ai Coding Plan", "Zhipu's international coding plan.", "openai",
       "ZAI_CODING_API_KEY", kZhipuIntlAPIHost, "/api/coding/paas/v4", "glm-5.2", 1000000},
      {"zai-coding-plan-global-anthropic", "Z.ai Coding Plan Anthropic",
       "Zhipu's international coding plan in the Anthropic format.", "anthropic", "ZAI_CODING_API_KEY",
       kZhipuIntlAPIHost, "/api/anthropic", "glm-5.2", 1000000},
      {"opencode-go", "OpenCode Go", "OpenCode's Go subscription in the OpenAI format.", "openai",
       "OPENCODE_GO_API_KEY", kOpenCodeHost, "/zen/go/v1", "glm-5.2", 128000},
      {"opencode-go-anthropic", "OpenCode Go Anthropic", "OpenCode's Go subscription in the Anthropic format.",
       "anthropic", "OPENCODE_GO_API_KEY", kOpenCodeHost, "/zen/go", "qwen3.7-plus", 262144},
      {"opencode-go-deepseek-anthropic", "OpenCode Go DeepSeek Anthropic",
       "DeepSeek V4 Flash through OpenCode Go in the Anthropic format, with server-side web search.", "anthropic",
       "OPENCODE_GO_API_KEY", kOpenCodeHost, "/zen/go", "deepseek-v4-flash", 262144},
      {"opencode-go-deepseek-responses", "OpenCode Go DeepSeek Responses",
       "DeepSeek V4 Flash through OpenCode Go's stateless Responses API, with server-side web search.", "responses",
       "OPENCODE_GO_API_KEY", kOpenCodeHost, "/zen/go/v1", "deepseek-v4-flash", 128000},
      {"opencode-zen-anthropic", "OpenCode Zen Anthropic", "OpenCode Zen in the Anthropic format.", "anthropic",
       "OPENCODE_API_KEY", kOpenCodeHost, "/zen", "claude-sonnet-4-6", 262144},
      {"qwen-cn", "Qwen CN", "Alibaba DashScope's China API for Qwen models.", "openai", "QWEN_API_KEY",
       kDashScopeAPIHost, "/compatible-mode/v1", "qwen3.7-plus", 1000000},
      {"qwen-global", "Qwen Global", "Alibaba DashScope's international API for Qwen models.", "openai", "QWEN_API_KEY",
       kDashScopeIntlAPIHost, "/compatible-mode/v1", "qwen3.7-plus", 1000000},
      {"qwen-coding-plan-cn", "Qwen Coding Plan CN", "Alibaba's China coding plan.", "openai", "QWEN_CODING_API_KEY",
       kDashScopeCodingCNHost, "/v1", "qwen3.7-plus", 1000000},
      {"qwen-coding-plan-cn-anthropic", "Qwen Coding Plan CN Anthropic",
       "Alibaba's China coding plan in the Anthropic format.", "anthropic", "QWEN_CODING_API_KEY",
       kDashScopeCodingCNHost, "/apps/anthropic", "qwen3.7-plus", 1000000},
      {"qwen-coding-plan-global", "Qwen Coding Plan Global", "Alibaba's international coding plan.", "openai",
       "QWEN_CODING_API_KEY", kDashScopeCodingGlobalHost, "/v1", "qwen3.7-plus", 1000000},
      {"qwen-coding-plan-global-anthropic", "Qwen Coding Plan Global Anthropic",
       "Alibaba's international coding plan in the Anthropic format.", "anthropic", "QWEN_CODING_API_KEY",
       kDashScopeCodingGlobalHost, "/apps/anthropic", "qwen3.7-plus", 1000000},
      {"stepfun", "StepFun", "StepFun's step plan in the OpenAI format.", "openai", "STEPFUN_API_KEY", kStepFunHost,
       "/step_plan/v1", "step-3.7-flash", 0},
      {"stepfun-anthropic", "StepFun Anthropic", "StepFun's step plan in the Anthropic format.", "anthropic",
       "STEPFUN_API_KEY", kStepFunHost, "/step_plan", "step-3.7-flash", 0},
      {"novita", "NovitaAI", "NovitaAI's OpenAI-compatible API.", "openai", "NOVITA_API_KEY", kNovitaHost, "/openai/v1",
       "zai-org/glm-5.2", 0},
      {"gmi", "GMI Cloud", "GMI Cloud's OpenAI-compatible inference API.", "openai", "GMI_API_KEY", kGMIHost, "/v1",
       "zai-org/GLM-5.2-FP8", 0},
      {"vercel-ai-gateway", "Vercel AI Gateway", "Vercel's AI Gateway in the Anthropic format.", "anthropic",
       "AI_GATEWAY_API_KEY", kVercelAIGatewayHost, "", "anthropic/claude-sonnet-4.6", 1000000},
      {"huggingface", "Hugging Face", "Hugging Face's inference router.", "openai", "HF_TOKEN", kHuggingFaceRouterHost,
       "/v1", "zai-org/GLM-5.2", 0},
      {"nvidia", "NVIDIA NIM", "NVIDIA's hosted NIM API.", "openai", "NVIDIA_API_KEY", kNvidiaNIMHost, "/v1",
       "nvidia/nemotron-3-nano-30b-a3b", 0},
      {"kilocode", "Kilo Code", "Kilo Code's model gateway.", "openai", "KILOCODE_API_KEY", kKiloCodeHost,
       "/api/gateway", "kilo/auto", 0},
      {"ollama-cloud", "Ollama Cloud", "Ollama's hosted models.", "openai", "OLLAMA_API_KEY", kOllamaDomain, "/v1",
       "glm-5.2", 0},
  };
  return r;
}

bool isMimoPreset(std::string_view id) { return id.starts_with("mimo-"); }
bool isQwenPreset(std::string_view id) { return id.starts_with("qwen-"); }

// The per-preset settings beyond the common columns.
void fill(ProviderEntry& e) {
  const std::string& id = e.Name;
  const std::string deepSeekBalance = std::string(kDeepSeekBalanceURL);
  if (id == "deepseek-anthropic") {
    e.Models = {"deepseek-v4-flash", "deepseek-v4-pro"};
    e.Thinking = "enabled";
    e.WebSearch = true;
    e.BalanceURL = deepSeekBalance;
    e.ModelOverrides = deepSeekEffortOverrides();
    e.Prices = DeepSeekV4PricesForCurrency("USD");
  } else if (id == "longcat-openai" || id == "longcat-anthropic") {
    e.Models = {"LongCat-2.0"};
    e.ModelsURL = id == "longcat-openai" ? e.BaseURL + "/models" : url(kLongCatAPIHost, "/anthropic/v1/models");
    e.AuthHeader = id == "longcat-anthropic";
    e.Thinking = "enabled";
    e.SupportedEfforts = {"enabled", "disabled"};
    e.DefaultEffort = "enabled";
    e.Prices = longCat20Prices(e.Models);
  } else if (id == "token-rhythm") {
    e.Models = {
        "deepseek-v4-flash", "deepseek-v4-pro",       "glm-5",         "glm-5.1",     "minimax-m2.7",   "kimi-k2.5",
        "kimi-k2.6",         "minimax-m2.5",          "mimo-v2.5-pro", "qwen3.7-max", "kimi-k2.7-code", "glm-5.2",
        "qwen3.8-max",       "deepseek-v4-flash-0731"};
    e.VisionModels = std::vector<std::string>{"kimi-k2.5", "kimi-k2.6", "kimi-k2.7-code"};
    e.ModelsURL = e.BaseURL + "/models";
    e.ModelOverrides = tokenRhythmOverrides();
  } else if (id == "kimi-cn" || id == "kimi-global") {
    e.Models = kKimiModels;
    e.VisionModels = kKimiModels;
    e.ReasoningProtocol = "none";
    e.BalanceURL = e.BaseURL + "/users/me/balance";
    e.ModelOverrides = kimiK3Override();
  } else if (id == "kimi-coding-plan") {
    e.Models = {"kimi-for-coding"};
    e.VisionModels = std::vector<std::string>{"kimi-for-coding"};
    e.Thinking = "adaptive";
    e.Headers = {{"User-Agent", "claude-code/0.1.0"}};
  } else if (isMimoPreset(id)) {
    e.Models = kMimoModels;
    e.VisionModels = std::vector<std::string>{"mimo-v2.5"};
    if (e.Kind == "anthropic") e.Thinking = "adaptive";
    e.NoProxy = id == "mimo-api" || id == "mimo-anthropic" || id.starts_with("mimo-token-plan-cn");
    e.Prices = mimoDomesticPrices(e.Models);
  } else if (id.starts_with("minimax-")) {
    e.Models = kMiniMaxModels;
    e.VisionModels = std::vector<std::string>{"MiniMax-M3"};
    if (e.Kind == "openai") {
      e.ExtraBody = {{"reasoning_split", true}};
    } else {
      e.AuthHeader = true;
    }
  } else if (id == "deepseek-responses") {
    e.Models = {"deepseek-v4-flash"};
    e.ResponsesMode = "stateless";
    e.SupportedEfforts = {"low", "high", "max"};
    e.DefaultEffort = "high";
    e.WebSearch = true;
    e.BalanceURL = deepSeekBalance;
    e.Price = deepSeekV4PriceForModel("USD", "deepseek-v4-flash");
  } else if (id == "glm-cn" || id == "zai-global") {
    e.Models = kGLMModels;
    e.VisionModels = std::vector<std::string>{"glm-5v-turbo"};
  } else if (id == "glm-coding-plan-cn" || id == "zai-coding-plan-global") {
    e.Models = kGLMPlanModels;
    e.NoProxy = id == "glm-coding-plan-cn";
  } else if (id == "glm-coding-plan-cn-anthropic" || id == "zai-coding-plan-global-anthropic") {
    e.Models = kGLMPlanAnthropicModels;
    e.Thinking = "adaptive";
    e.AuthHeader = true;
    e.NoProxy = id == "glm-coding-plan-cn-anthropic";
  } else if (id == "opencode-go") {
    e.Models = {"glm-5.2",         "glm-5.1",           "kimi-k3",       "kimi-k2.7-code", "kimi-k2.6",
                "deepseek-v4-pro", "deepseek-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"};
    e.VisionModels = std::vector<std::string>{"kimi-k3"};
    e.ModelOverrides = openCodeGoOverrides();
  } else if (id == "opencode-go-anthropic") {
    e.Models = {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-plus", "minimax-m3", "minimax-m2.7", "minimax-m2.5"};
    e.VisionModels = std::vector<std::string>{"qwen3.7-plus", "qwen3.6-plus"};
    e.Thinking = "adaptive";
  } else if (id == "opencode-go-deepseek-anthropic" || id == "opencode-go-deepseek-responses") {
    e.Models = {"deepseek-v4-flash"};
    if (e.Kind == "anthropic") {
      e.Thinking = "adaptive";
    } else {
      e.ResponsesMode = "stateless";
    }
    e.SupportedEfforts = {"disabled", "high", "max"};
    e.DefaultEffort = "high";
    e.WebSearch = true;
  } else if (id == "opencode-zen-anthropic") {
    e.Models = {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5",
                "qwen3.6-plus",      "qwen3.5-plus",    "qwen3.6-plus-free"};
    e.VisionModels = std::vector<std::string>{"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5"};
  } else if (isQwenPreset(id)) {
    const bool plan = id.starts_with("qwen-coding-plan-");
    e.Models = plan ? kQwenPlanModels : kQwenModels;
    e.VisionModels = kQwenVision;
    if (e.Kind == "anthropic") e.Thinking = "adaptive";
    e.NoProxy = id == "qwen-cn" || id.starts_with("qwen-coding-plan-cn");
    e.ModelOverrides = qwenContextOverrides();
  } else if (id == "stepfun" || id == "stepfun-anthropic") {
    e.Models = kStepFunModels;
    if (e.Kind == "anthropic") e.Thinking = "adaptive";
    e.SupportedEfforts = {"low", "medium", "high"};
    e.DefaultEffort = "medium";
  } else if (id == "novita") {
    e.Models = {"zai-org/glm-5.2",          "moonshotai/kimi-k2.7-code",  "minimax/minimax-m3",
                "deepseek/deepseek-v4-pro", "deepseek/deepseek-v4-flash", "qwen/qwen3.7-max",
                "qwen/qwen3.6-plus",        "zai-org/glm-5v-turbo"};
  } else if (id == "gmi") {
    e.Models = {"zai-org/GLM-5.2-FP8",       "deepseek-ai/DeepSeek-V4-Pro", "deepseek-ai/DeepSeek-V4-Flash",
                "moonshotai/Kimi-K2.7-Code", "anthropic/claude-sonnet-4.6", "openai/gpt-5.5"};
    e.Headers = {{"User-Agent", "Quillmot"}};
  } else if (id == "vercel-ai-gateway") {
    e.Models = {"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
                "openai/gpt-5.4-pro",          "moonshotai/kimi-k2.7-code", "zai/glm-5.2",
                "deepseek/deepseek-v4-pro"};
    e.VisionModels = Models(e.Models.begin(), e.Models.begin() + 5);
    e.AuthHeader = true;
  } else if (id == "huggingface") {
    e.Models = {"zai-org/GLM-5.2", "deepseek-ai/DeepSeek-V3.2", "Qwen/Qwen3.5-72B-Instruct"};
  } else if (id == "nvidia") {
    e.Models = {"nvidia/nemotron-3-nano-30b-a3b", "nvidia/nemotron-3-super-120b-a12b",
                "nvidia/nemotron-3-ultra-550b-a55b", "deepseek-ai/deepseek-v4-pro", "qwen/qwen3.5-397b-a17b"};
  } else if (id == "kilocode") {
    e.Models = {"kilo/auto"};
  } else if (id == "ollama-cloud") {
    e.Models = {"glm-5.2",    "kimi-k2.7-code",      "deepseek-v4-pro", "deepseek-v4-flash",
                "minimax-m3", "nemotron-3-nano:30b", "qwen3-coder-next"};
  }
}

std::vector<ProviderPreset> build() {
  std::vector<ProviderPreset> out;
  out.reserve(rows().size());
  for (const Row& r : rows()) {
    ProviderEntry e;
    e.Name = std::string(r.id);
    e.Kind = std::string(r.kind);
    e.BaseURL = url(r.host, r.path);
    e.Model = std::string(r.model);
    e.APIKeyEnv = std::string(r.keyEnv);
    e.ContextWindow = r.contextWindow;
    fill(e);
    out.push_back(ProviderPreset{
        std::string(r.id), std::string(r.label), std::string(r.description), std::string(r.keyEnv), {std::move(e)}});
  }
  return out;
}

}  // namespace

const std::vector<ProviderPreset>& curatedProviderPresets() {
  static const std::vector<ProviderPreset> table = build();
  return table;
}

nlohmann::json cloneAnyValue(const nlohmann::json& value) { return value; }

std::map<std::string, nlohmann::json> cloneAnyMap(const std::map<std::string, nlohmann::json>& values) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [k, v] : values) out.emplace(k, cloneAnyValue(v));
  return out;
}

ProviderEntry cloneProviderEntry(const ProviderEntry& entry) {
  ProviderEntry out = entry;
  out.ExtraBody = cloneAnyMap(entry.ExtraBody);
  return out;
}

ProviderPreset cloneProviderPreset(const ProviderPreset& preset) {
  ProviderPreset out{preset.ID, preset.Label, preset.Description, preset.KeyEnv, {}};
  out.Entries.reserve(preset.Entries.size());
  for (const ProviderEntry& e : preset.Entries) out.Entries.push_back(cloneProviderEntry(e));
  return out;
}

std::optional<ProviderPreset> CuratedProviderPreset(std::string_view id) {
  const std::string want = text::ToLower(text::TrimSpace(id));
  for (const ProviderPreset& p : curatedProviderPresets()) {
    if (p.ID != want) continue;
    ProviderPreset copy = cloneProviderPreset(p);
    for (ProviderEntry& e : copy.Entries) {
      e.PresetID = copy.ID;
      e.PresetVersion = 1;
    }
    return copy;
  }
  return std::nullopt;
}

}  // namespace qm::config
