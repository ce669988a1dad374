// The vendor endpoints the catalog knows: API hosts and domains used by the
// vendor tests, and the hosts the curated presets point at. The provider
// adapters' own recognisers live in provider/vendor.h; the catalog reuses
// them where the rule is the same.
#pragma once

#include <string>
#include <string_view>

#include "provider/vendor.h"

namespace qm::config {

inline constexpr std::string_view kOpenAIHost = "api.openai.com";
inline constexpr std::string_view kAnthropicHost = "api.anthropic.com";
inline constexpr std::string_view kAnthropicDomain = "anthropic.com";
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::string_view kLongCatHost = "api.longcat.chat";
inline constexpr std::string_view kTokenRhythmHost = "api.tokenrhythm.com";
inline constexpr std::string_view kMoonshotCNHost = "api.moonshot.cn";
inline constexpr std::string_view kMoonshotGlobalHost = "api.moonshot.ai";
inline constexpr std::string_view kKimiCodingHost = "api.kimi.com";
inline constexpr std::string_view kMimoHost = "api.xiaomimimo.com";
inline constexpr std::string_view kMimoDomain = "xiaomimimo.com";
inline constexpr std::string_view kMimoTokenPlanCNHost = "token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view kMimoTokenPlanSGPHost = "token-plan-sgp.xiaomimimo.com";
inline constexpr std::string_view kMimoTokenPlanAMSHost = "token-plan-ams.xiaomimimo.com";
// MiniMax's Chinese platform (the one the catalog's MiniMax rules mean) and
// its international one; the adapter recognises both.
inline constexpr std::string_view kMiniMaxCNHost = provider::kMiniMaxCNAPIHost;
inline constexpr std::string_view kMiniMaxCNDomain = provider::kMiniMaxCNDomain;
inline constexpr std::string_view kMiniMaxGlobalHost = provider::kMiniMaxAPIHost;
inline constexpr std::string_view kZhipuCNHost = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuGlobalHost = "api.z.ai";
inline constexpr std::string_view kOpenCodeHost = "opencode.ai";
inline constexpr std::string_view kDashScopeCNHost = "dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeGlobalHost = "dashscope-intl.aliyuncs.com";
inline constexpr std::string_view kDashScopeCodingCNHost = "coding.dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeCodingGlobalHost = "coding-intl.dashscope.aliyuncs.com";
inline constexpr std::string_view kDashScopeDomain = "dashscope.aliyuncs.com";
// Alibaba Cloud's service domain: its international model service
// (dashscope-intl) sits directly below it, not below DashScope's domain.
inline constexpr std::string_view kAlibabaModelServiceDomain = "aliyuncs.com";
inline constexpr std::string_view kStepFunHost = "api.stepfun.com";
inline constexpr std::string_view kNovitaHost = "api.novita.ai";
inline constexpr std::string_view kGMIHost = "api.gmi-serving.com";
inline constexpr std::string_view kVercelAIGatewayHost = "ai-gateway.vercel.sh";
inline constexpr std::string_view kHuggingFaceRouterHost = "router.huggingface.co";
inline constexpr std::string_view kNvidiaNIMHost = "integrate.api.nvidia.com";
inline constexpr std::string_view kKiloCodeHost = "api.kilocode.ai";
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";

// The URL's host (officialProviderHost) equals host, or ends with "." and
// domain; an empty domain matches the host alone.
bool onVendor(std::string_view baseURL, std::string_view host, std::string_view domain);

}  // namespace qm::config
