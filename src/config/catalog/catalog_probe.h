// Endpoint probing for the settings screens: what an address speaks, which
// header carries the key, which chat models it lists, which take images and
// what effort ladder the first model has. A probe lists models in three
// shapes (chat completions; Anthropic with x-api-key; Anthropic with a bearer
// token) and, when every shape fails, reports the most telling reason.
//
//   auto r = ProbeEndpoint(ctx, " https://api.example.com/v1 ", key, &proxied, &direct);
//   if (!r) if (auto* pe = As<ProbeError>(r.error())) refuse(pe->Reason);
//
// The same model listing with its candidate URLs serves configured entries
// (FetchModelListingVia). The GET itself is the chat adapter's, handed over
// once at start-up, so settings link no network client:
//
//   config::SetModelLister(provider::openai::FetchModelListing);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "netclient/http.h"
#include "provider/model_listing.h"

namespace qm::config {

using provider::ListedModel;

struct EndpointProbeResult {
  std::string Kind;
  std::vector<std::string> Kinds;
  bool AuthHeader = false;
  std::vector<std::string> Models;
  std::string Default;
  std::vector<std::string> Efforts;
  std::string Effort;
  std::vector<std::string> Vision;
  bool Ambiguous = false;
  bool NoProxy = false;

  bool operator==(const EndpointProbeResult&) const = default;
};

// {"kind", "kinds", "authHeader", "models", "default", "efforts", "effort",
// "vision", "ambiguous", "noProxy"}.
void to_json(nlohmann::json& j, const EndpointProbeResult& r);

using ProbeReason = std::string;
inline constexpr std::string_view kProbeAddressMissing = "address_missing";
inline constexpr std::string_view kProbeNoChatModels = "no_chat_models";
inline constexpr std::string_view kProbePaymentRequired = "payment_required";
inline constexpr std::string_view kProbeUnauthorized = "unauthorized";
inline constexpr std::string_view kProbeRateLimited = "rate_limited";
inline constexpr std::string_view kProbeUpstreamError = "upstream_error";
inline constexpr std::string_view kProbePathNotFound = "path_not_found";
inline constexpr std::string_view kProbeUnreachable = "unreachable";
inline constexpr std::string_view kProbeNotCompatible = "not_compatible";

// The failure of a probe, carried as the typed payload of the returned Error.
struct ProbeError {
  ProbeReason Reason;
  // "status" (HTTP status) or "count" (listed models); absent when the reason has none.
  std::optional<std::map<std::string, int64_t>> Params;
  std::string detail;  // shown when there is no wrapped cause
  Error err;           // the wrapped cause, may be empty

  // "probe: <reason>: <cause>" or "probe: <reason>: <detail>".
  std::string Message() const;
  Error Unwrap() const { return err; }
};

// The kinds a listing declares through its models' endpoint types, in the
// protocol table's order.
std::vector<std::string> ProtocolsDeclaredBy(const std::vector<ListedModel>& models);

// The reason's rank: lower tells the user more. address_missing has none (-1).
int probeReasonRank(std::string_view reason);

// On failure the error carries a ProbeError. direct (the client without
// proxy) may be null; so may client (the listing's 10 s default is used).
Result<EndpointProbeResult> ProbeEndpoint(const Context& ctx, std::string_view address, std::string_view apiKey,
                                          const netclient::Client* client, const netclient::Client* direct);

// Installs the function every listing below sends its GET through; the
// program's start-up calls it once. Until then a listing fails with
// "fetch models: no model listing is installed".
void SetModelLister(provider::ModelLister lister);

// The entry's listed models (sorted by id, endpoint types lower-cased).
Result<std::vector<ListedModel>> FetchModelListingVia(const ProviderEntry& entry, const Context& ctx,
                                                      const netclient::Client* client);
Result<std::vector<std::string>> FetchModelsVia(const ProviderEntry& entry, const Context& ctx,
                                                const netclient::Client* client);
Result<std::vector<std::string>> FetchModels(const ProviderEntry& entry, const Context& ctx);

// The candidate listing URLs in trial order.
Result<std::vector<std::string>> BuildModelFetchURLs(std::string_view baseURL, std::string_view modelsURL);
// "bearer" or "x-api-key" for kind "anthropic", else "".
std::string modelFetchAuthMode(const ProviderEntry& entry);
bool endsWithVersionSegment(std::string_view text);
// The first Anthropic path suffix the address ends with (after trailing "/"
// are removed, with something before it); "" when none.
std::string_view anthropicPathSuffix(std::string_view address);

}  // namespace qm::config
