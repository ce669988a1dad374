// The vendor endpoints the catalog knows, taken from the one vendor table
// (provider/vendor_hosts.h): API hosts and domains used by the vendor tests,
// and the hosts the curated presets point at. The provider adapters' own
// recognisers live in provider/vendor.h; the catalog reuses them where the
// rule is the same.
#pragma once

#include <string>
#include <string_view>

#include "provider/vendor.h"
#include "url/vendor_hosts.h"

namespace qm::config {

using provider::kAlibabaModelServiceDomain;
using provider::kAnthropicAPIHost;
using provider::kAnthropicDomain;
using provider::kDashScopeAPIHost;
using provider::kDashScopeCodingCNHost;
using provider::kDashScopeCodingGlobalHost;
using provider::kDashScopeDomain;
using provider::kDashScopeIntlAPIHost;
using provider::kDeepSeekAPIHost;
using provider::kGMIHost;
using provider::kHuggingFaceRouterHost;
using provider::kKiloCodeHost;
using provider::kKimiCodingHost;
using provider::kLongCatAPIHost;
using provider::kMiMoAPIDomain;
using provider::kMiMoAPIHost;
using provider::kMiMoTokenPlanHostAMS;
using provider::kMiMoTokenPlanHostCN;
using provider::kMiMoTokenPlanHostSGP;
using provider::kMiniMaxAPIHost;
using provider::kMiniMaxCNAPIHost;
using provider::kMiniMaxCNDomain;
using provider::kMoonshotAPIHost;
using provider::kMoonshotCNAPIHost;
using provider::kNovitaHost;
using provider::kNvidiaNIMHost;
using provider::kOllamaDomain;
using provider::kOpenAIAPIHost;
using provider::kOpenCodeHost;
using provider::kStepFunHost;
using provider::kTokenRhythmAPIHost;
using provider::kVercelAIGatewayHost;
using provider::kZhipuAPIHost;
using provider::kZhipuIntlAPIHost;

// The URL's host (officialProviderHost) equals host, or ends with "." and
// domain; an empty domain matches the host alone.
bool onVendor(std::string_view baseURL, std::string_view host, std::string_view domain);

}  // namespace qm::config
