#include "config/catalog/catalog_probe.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_protocol.h"
#include "config/model_selection.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using Names = std::vector<std::string>;

struct InstalledLister {
  std::mutex mu;
  provider::ModelLister lister;
};

InstalledLister& installedLister() {
  static InstalledLister* installed = new InstalledLister;
  return *installed;
}

provider::ModelLister currentLister() {
  InstalledLister& l = installedLister();
  std::lock_guard lock(l.mu);
  return l.lister;
}

constexpr std::array<std::string_view, 9> kAnthropicSuffixes = {"/api/claudecode", "/api/anthropic", "/apps/anthropic",
                                                                "/api/coding",     "/claudecode",    "/anthropic",
                                                                "/step_plan",      "/coding",        "/claude"};

struct Shape {
  std::string_view kind;
  bool authHeader;
};
constexpr std::array<Shape, 3> kShapes = {{{"openai", false}, {"anthropic", false}, {"anthropic", true}}};

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error probeFailure(ProbeError pe) {
  std::string msg = pe.Message();
  Error cause = pe.err;
  return Error::Typed(std::move(pe), std::move(msg), std::move(cause));
}

ProbeError statusFailure(int status, Error err) {
  std::string_view reason;
  if (status == 402) {
    reason = kProbePaymentRequired;
  } else if (status == 401 || status == 403) {
    reason = kProbeUnauthorized;
  } else if (status == 429) {
    reason = kProbeRateLimited;
  } else if (status >= 500) {
    reason = kProbeUpstreamError;
  } else if (status == 404 || status == 405) {
    reason = kProbePathNotFound;
  } else {
    reason = kProbeNotCompatible;
  }
  return ProbeError{std::string(reason), std::map<std::string, int64_t>{{"status", status}}, "", std::move(err)};
}

ProbeError classifyProbe(const Error& err) {
  if (const auto* pe = As<ProbeError>(err)) return *pe;
  if (const auto* se = As<provider::modelFetchStatusError>(err)) return statusFailure(se->status, err);
  return ProbeError{std::string(kProbeUnreachable), std::nullopt, "", err};
}

struct ShapeAnswer {
  Shape shape;
  Names models;
  Names declared;
};

Result<ShapeAnswer> listChatModels(const Context& ctx, std::string_view address, std::string_view key, Shape shape,
                                   const netclient::Client* client) {
  ProviderEntry e;
  e.Name = "probe";
  e.Kind = std::string(shape.kind);
  e.BaseURL = std::string(address);
  e.AuthHeader = shape.authHeader;
  e.resolvedAPIKey = std::string(text::TrimSpace(key));
  QM_ASSIGN_OR_RETURN(std::vector<ListedModel> listed, FetchModelListingVia(e, ctx, client));
  ShapeAnswer out{shape, {}, {}};
  for (const ListedModel& m : listed) {
    if (!text::TrimSpace(m.ID).empty() && IsLikelyChatModel(m.ID)) out.models.push_back(m.ID);
  }
  if (out.models.empty()) {
    return Fail(probeFailure(
        ProbeError{std::string(kProbeNoChatModels), std::map<std::string, int64_t>{{"count", int64_t(listed.size())}},
                   fmt::format("{} lists {} models, none of them chat models", address, listed.size()), Error()}));
  }
  out.declared = ProtocolsDeclaredBy(listed);
  return out;
}

bool allClaude(const Names& models) {
  if (models.empty()) return false;
  return std::all_of(models.begin(), models.end(),
                     [](const std::string& m) { return text::ToLower(text::TrimSpace(m)).starts_with("claude"); });
}

const ShapeAnswer& pick(std::string_view address, const std::vector<ShapeAnswer>& answered) {
  const bool hint = !anthropicPathSuffix(address).empty();
  for (const ShapeAnswer& a : answered) {
    if (a.shape.kind == "anthropic" && (hint || allClaude(a.models))) return a;
  }
  return answered.front();
}

EndpointProbeResult describe(std::string_view address, const ShapeAnswer& a) {
  EndpointProbeResult r;
  r.Kind = std::string(a.shape.kind);
  r.AuthHeader = a.shape.authHeader;
  r.Kinds = ProtocolsDiscoveredAs(r.Kind);
  r.Models = a.models;
  r.Default = r.Models.front();
  r.Vision = InferVisionModels(r.Models);
  ProviderEntry e;
  e.Kind = r.Kind;
  e.BaseURL = std::string(address);
  e.AuthHeader = r.AuthHeader;
  e.Model = r.Default;
  const EffortCapability cap = EffortCapabilityForEntry(&e);
  if (cap.Configurable) {
    r.Efforts = cap.Levels;
    r.Effort = cap.Default;
  }
  return r;
}

// One pass of the three shapes through one client.
Result<EndpointProbeResult> probeThrough(const Context& ctx, std::string_view address, std::string_view key,
                                         const netclient::Client* client) {
  std::vector<ShapeAnswer> answered;
  Names declared;
  std::optional<ProbeError> kept;
  for (const Shape& shape : kShapes) {
    auto listed = listChatModels(ctx, address, key, shape, client);
    if (listed) {
      declared = mergeProtocolChoices(declared, listed->declared);
      answered.push_back(std::move(*listed));
      continue;
    }
    ProbeError pe = classifyProbe(listed.error());
    // On equal rank the earlier shape's failure stays.
    if (!kept || probeReasonRank(pe.Reason) < probeReasonRank(kept->Reason)) kept = std::move(pe);
  }
  if (answered.empty()) return Fail(probeFailure(std::move(*kept)));
  EndpointProbeResult r = describe(address, pick(address, answered));
  r.Kinds = mergeProtocolChoices(r.Kinds, declared);
  r.Ambiguous = answered.size() > 1;
  return r;
}

}  // namespace

std::vector<std::string> ProtocolsDeclaredBy(const std::vector<ListedModel>& models) {
  std::vector<std::vector<std::string>> endpoints;
  endpoints.reserve(models.size());
  for (const ListedModel& m : models) endpoints.push_back(m.Endpoints.value_or(Names{}));
  return protocolsDeclaredByEndpointTypes(endpoints);
}

std::string ProbeError::Message() const {
  if (err) return fmt::format("probe: {}: {}", Reason, err.Message());
  return fmt::format("probe: {}: {}", Reason, detail);
}

int probeReasonRank(std::string_view reason) {
  static constexpr std::array<std::string_view, 8> ranked = {
      kProbeNoChatModels,  kProbePaymentRequired, kProbeUnauthorized, kProbeRateLimited,
      kProbeUpstreamError, kProbePathNotFound,    kProbeUnreachable,  kProbeNotCompatible};
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i] == reason) return int(i);
  }
  return -1;
}

void to_json(nlohmann::json& j, const EndpointProbeResult& r) {
  j = nlohmann::json{{"kind", r.Kind},      {"kinds", r.Kinds},     {"authHeader", r.AuthHeader},
                     {"models", r.Models},  {"default", r.Default}, {"efforts", r.Efforts},
                     {"effort", r.Effort},  {"vision", r.Vision},   {"ambiguous", r.Ambiguous},
                     {"noProxy", r.NoProxy}};
}

Result<EndpointProbeResult> ProbeEndpoint(const Context& ctx, std::string_view address, std::string_view apiKey,
                                          const netclient::Client* client, const netclient::Client* direct) {
  const std::string_view addr = text::TrimSpace(address);
  if (addr.empty()) {
    return Fail(probeFailure(
        ProbeError{std::string(kProbeAddressMissing), std::nullopt, "an endpoint address is required", Error()}));
  }
  auto first = probeThrough(ctx, addr, apiKey, client);
  if (first || direct == nullptr) return first;
  auto second = probeThrough(ctx, addr, apiKey, direct);
  if (!second) return first;
  second->NoProxy = true;
  return second;
}

std::string_view anthropicPathSuffix(std::string_view address) {
  const std::string_view a = trimTrailingSlashes(text::TrimSpace(address));
  for (std::string_view s : kAnthropicSuffixes) {
    if (a.size() > s.size() && a.ends_with(s)) return s;
  }
  return "";
}

bool endsWithVersionSegment(std::string_view text) {
  const size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.size() < 2 || last.front() != 'v') return false;
  return std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view baseURL, std::string_view modelsURL) {
  if (const std::string_view m = text::TrimSpace(modelsURL); !m.empty()) return Names{std::string(m)};
  const std::string_view base = trimTrailingSlashes(text::TrimSpace(baseURL));
  if (base.empty()) return Failf("fetch models: base_url is required");
  Names raw{fmt::format("{}/models", base)};
  if (!base.ends_with("/v1")) raw.push_back(fmt::format("{}/v1/models", base));
  if (const std::string_view suffix = anthropicPathSuffix(base); !suffix.empty()) {
    const std::string_view root = trimTrailingSlashes(base.substr(0, base.size() - suffix.size()));
    raw.push_back(fmt::format("{}/models", root));
    raw.push_back(fmt::format("{}/v1/models", root));
  }
  Names out;
  for (std::string& u : raw) {
    if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  }
  return out;
}

std::string modelFetchAuthMode(const ProviderEntry& e) {
  if (!text::EqualFold(text::TrimSpace(e.Kind), "anthropic")) return "";
  return e.AuthHeader ? "bearer" : "x-api-key";
}

void SetModelLister(provider::ModelLister lister) {
  InstalledLister& l = installedLister();
  std::lock_guard lock(l.mu);
  l.lister = std::move(lister);
}

Result<std::vector<ListedModel>> FetchModelListingVia(const ProviderEntry& e, const Context& ctx,
                                                      const netclient::Client* client) {
  if (text::TrimSpace(e.BaseURL).empty()) return Failf("fetch models: provider {} has no base_url", text::Q(e.Name));
  const std::string key = APIKey(&e);
  if (RequiresAPIKey(&e) && key.empty()) {
    return Failf("fetch models: provider {} has no API key (set {} in .env)", text::Q(e.Name), e.APIKeyEnv);
  }
  QM_ASSIGN_OR_RETURN(Names urls, BuildModelFetchURLs(e.BaseURL, e.ModelsURL));
  const provider::ModelLister list = currentLister();
  if (!list) return Failf("fetch models: no model listing is installed");
  const std::string mode = modelFetchAuthMode(e);
  Error firstReal, last;
  for (const std::string& u : urls) {
    auto listed = list(ctx, u, key, e.Headers, mode, client);
    if (listed) return listed;
    last = listed.error();
    if (!firstReal && !provider::IsModelFetchEndpointMiss(last)) firstReal = last;
  }
  return Fail(firstReal ? firstReal : last);
}

Result<std::vector<std::string>> FetchModelsVia(const ProviderEntry& e, const Context& ctx,
                                                const netclient::Client* client) {
  QM_ASSIGN_OR_RETURN(std::vector<ListedModel> listed, FetchModelListingVia(e, ctx, client));
  Names ids;
  ids.reserve(listed.size());
  for (ListedModel& m : listed) ids.push_back(std::move(m.ID));
  return ids;
}

Result<std::vector<std::string>> FetchModels(const ProviderEntry& e, const Context& ctx) {
  return FetchModelsVia(e, ctx, nullptr);
}

}  // namespace qm::config
