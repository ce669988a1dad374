// What the provider routes share with the provider edit routes, the model
// list and their tests: the add form's validation, the credential variable
// of a provider, the vendor of an address, the vision lists and the probe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/catalog/catalog_probe.h"
#include "config/config.h"
#include "netclient/http.h"
#include "serve/http/http.h"

namespace qm::serve {

class settingsRoutes;

// GET /providers: one view per configured provider, in order; always an array.
nlohmann::ordered_json providerListJSON(const config::Config& cfg, std::string_view current_ref);
// The entry of the add form, or a coded 422 refusal.
Result<config::ProviderEntry> providerEntryFrom(std::string_view name, std::string_view kind, std::string_view baseURL,
                                                std::string_view def, bool authHeader, std::string_view effort,
                                                const std::vector<std::string>& models,
                                                const std::vector<std::string>& vision, bool noProxy);
// "my-llm_2" -> "MY_LLM_2_API_KEY"; "2fast" -> "_2FAST_API_KEY".
std::string providerKeyEnv(std::string_view name);
// A typed key gets the provider's own variable; without one, the variable of
// the first provider at the same address (scheme, host and port) that names
// one, and from says which provider that is.
struct newSourceKey {
  std::string env;
  std::string from;  // the provider whose key is reused, "" for the own variable
};
newSourceKey keyEnvForNewSource(std::string_view name, std::string_view baseURL, std::string_view apiKey);
// scheme://host:port with the scheme's port filled in; "" when the address
// has no host.
std::string originOf(std::string_view address);
// The host of the address, lower-cased, without its port; "" when none.
std::string vendorOf(std::string_view address);
std::vector<std::string> visionModelsOf(const config::Config& cfg, const config::ProviderEntry& entry);
std::vector<std::string> visionSettableOf(const config::Config& cfg, const config::ProviderEntry& entry);
// The client through the configured proxy and the direct one.
Result<std::pair<std::shared_ptr<netclient::Client>, std::shared_ptr<netclient::Client>>> probeClients();
void writeProbeFailure(ResponseWriter& w, const Error& err);
// The endpoint probed with the key within the probe deadline: through the
// configured proxy, then (with direct_too) without it.
Result<config::EndpointProbeResult> runProbe(const Context& parent, std::string_view baseURL, std::string_view key,
                                             bool direct_too);

// provider_edit_routes.cc: POST /providers/edit, /providers/websearch, /providers/thinking.
void registerProviderEditRoutes(settingsRoutes& rt);
// Trimmed, blanks and repeats dropped, in order of first appearance.
std::vector<std::string> trimmedNonEmpty(const std::vector<std::string>& list);
// The list replaces the entry's vision flag; overrides that set vision follow the list.
void applyVisionSelection(config::ProviderEntry& entry, const std::vector<std::string>& selection);
// Names and values trimmed; pairs with a blank name or value dropped.
std::map<std::string, std::string> trimmedHeaders(const std::map<std::string, std::string>& headers);
// The path ("a.b", "a[1]") of the first null inside the value, or none.
std::optional<std::string> firstNullPath(const nlohmann::json& value, const std::string& path);

}  // namespace qm::serve
