// The one table of vendor endpoints: API hosts and the domains they lie
// under. The adapters recognise vendors by them (provider/vendor.h), the
// model catalog points its presets at them and the price catalog knows the
// official endpoints by them. Constants only, kept in the lowest layer so that
// any package may include it; the names stay the provider package's.
#pragma once

#include <string_view>

namespace qm::provider {

inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";
inline constexpr std::string_view kMiniMaxAPIHost = "api.minimax.io";
inline constexpr std::string_view kMiniMaxDomain = "minimax.io";
// MiniMax's Chinese platform speaks the same dialect.
inline constexpr std::string_view kMiniMaxCNAPIHost = "api.minimaxi.com";
inline constexpr std::string_view kMiniMaxCNDomain = "minimaxi.com";
inline constexpr std::string_view kLongCatAPIHost = "api.longcat.chat";
inline constexpr std::string_view kLongCatDomain = "longcat.chat";
// Ollama Cloud's API host is its domain.
inline constexpr std::string_view kOllamaDomain = "ollama.com";
inline constexpr std::string_view kZhipuAPIHost = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuDomain = "bigmodel.cn";
inline constexpr std::string_view kZhipuIntlAPIHost = "api.z.ai";
inline constexpr std::string_view kZhipuIntlDomain = "z.ai";
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kAnthropicAPIHost = "api.anthropic.com";
inline constexpr std::string_view kAnthropicDomain = "anthropic.com";
inline constexpr std::string_view kGeminiAPIHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kTokenRhythmAPIHost = "api.tokenrhythm.com";
inline constexpr std::string_view kMoonshotAPIHost = "api.moonshot.ai";
inline constexpr std::string_view kMoonshotCNAPIHost = "api.moonshot.cn";
inline constexpr std::string_view kKimiCodingHost = "api.kimi.com";
// Xiaomi MiMo: its endpoints are subdomains of its API domain.
inline constexpr std::string_view kMiMoAPIHost = "api.xiaomimimo.com";
inline constexpr std::string_view kMiMoAPIDomain = "xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanHostCN = "token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanHostSGP = "token-plan-sgp.xiaomimimo.com";
inline constexpr std::string_view kMiMoTokenPlanHostAMS = "token-plan-ams.xiaomimimo.com";
inline constexpr std::string_view kDashScopeAPIHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeIntlAPIHost = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view kDashScopeCodingCNHost = "coding.dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeCodingGlobalHost = "coding-intl.dashscope.aliyuncs.com";
// The domain DashScope's Chinese hosts lie under (its API host itself).
inline constexpr std::string_view kDashScopeDomain = kDashScopeAPIHost;
// Alibaba Cloud's service domain: its international model service
// (dashscope-intl) sits directly below it, not below DashScope's domain.
inline constexpr std::string_view kAlibabaModelServiceDomain = "aliyuncs.com";
inline constexpr std::string_view kOpenCodeHost = "opencode.ai";
inline constexpr std::string_view kStepFunHost = "api.stepfun.com";
inline constexpr std::string_view kNovitaHost = "api.novita.ai";
inline constexpr std::string_view kGMIHost = "api.gmi-serving.com";
inline constexpr std::string_view kVercelAIGatewayHost = "ai-gateway.vercel.sh";
inline constexpr std::string_view kHuggingFaceRouterHost = "router.huggingface.co";
inline constexpr std::string_view kNvidiaNIMHost = "integrate.api.nvidia.com";
inline constexpr std::string_view kKiloCodeHost = "api.kilocode.ai";

}  // namespace qm::provider
