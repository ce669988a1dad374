/*
 * Fetches an endpoint's model list with one GET and turns the answer into entries sorted by id.
 * FetchModelListing builds the URL and headers, reads a bounded body, then checks size, status and
 * JSON in that order, so an answer that fails several checks reports the first. DecodeListing
 * rejects wrong JSON kinds but treats null as absent and drops entries whose id comes out empty.
 */
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "netclient/proxy.h"
#include "provider/openai/openai.h"
#include "provider/vendor.h"
#include "text/strings.h"

namespace qm::provider::openai {

namespace {

constexpr size_t kFetchBodyShown = 512;
constexpr Duration kDefaultFetchTimeout = 10s;

// The platform's default transport (proxy from the environment), shared by
// every listing that brings no client of its own.
const netclient::Client& DefaultListingClient() {
  // Built on the first call and kept for the life of the process. EnvProxyConfigFromEnvironment
  // runs only then, so proxy variables changed later have no effect on it.
  static const netclient::Client client(netclient::NewTransportWithProxy(
      netclient::TransportOptions{}, netclient::EnvProxyFunc(netclient::EnvProxyConfigFromEnvironment())));
  return client;
}

void applyModelFetchAPIKeyHeader(netclient::Header& h, std::string_view key, std::string_view form,
                                 std::string_view url) {
  std::string_view k = text::TrimSpace(key);
  if (k.empty()) return;
  // Forms are compared exactly. "Bearer" with a capital is not matched and takes the fallback,
  // which away from MiMo gives the same header.
  if (form == "bearer") {
    h.Set("Authorization", "Bearer " + std::string(k));
  } else if (form == "x-api-key") {
    h.Set("x-api-key", std::string(k));
  } else {
    applyAPIKeyHeader(h, k, url);
  }
}

std::string ModelsURL(std::string_view url) {
  std::string u(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  // With the slashes gone first, "/v1/models/" is recognised as complete, while "/v1//" becomes
  // "/v1/models".
  if (!u.ends_with("/models")) u += "/models";
  return u;
}

Error DecodeFailure(std::string_view what) {
  return Errorf("fetch models: decode response: json: cannot unmarshal {}", what);
}

using json::KindName;

// The answer's models in document order, as Go decodes them into
// {data: [{id, supported_endpoint_types}]}: null stays zero, wrong kinds fail.
Result<std::vector<ListedModel>> DecodeListing(std::string_view body, std::string_view url) {
  auto doc = json::Decode(body);
  if (!doc) return Fail(Wrap(std::move(doc).error(), "fetch models: decode response"));
  // A null document, and below it a missing or null "data", is an empty listing and not an error.
  if (doc->is_null()) return std::vector<ListedModel>{};
  if (!doc->is_object())
    return Fail(DecodeFailure(fmt::format("{} into Go value of type modelsResponse", KindName(*doc))));
  std::vector<ListedModel> out;
  const nlohmann::json* data = json::FindKeyFold(*doc, "data");
  if (data == nullptr || data->is_null()) return out;
  if (!data->is_array()) {
    return Fail(DecodeFailure(fmt::format("{} into Go struct field .data of type []modelEntry", KindName(*data))));
  }
  for (const nlohmann::json& item : *data) {
    // A null entry has no id to list, so it is skipped instead of failing the whole answer.
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return Fail(DecodeFailure(fmt::format("{} into Go struct field .data of type modelEntry", KindName(item))));
    }
    std::string id;
    if (const nlohmann::json* v = json::FindKeyFold(item, "id"); v && !v->is_null()) {
      if (!v->is_string()) {
        return Fail(DecodeFailure(fmt::format("{} into Go struct field .data.id of type string", KindName(*v))));
      }
      id = v->get<std::string>();
    }
    std::vector<std::string> endpoints;
    if (const nlohmann::json* v = json::FindKeyFold(item, "supported_endpoint_types"); v && !v->is_null()) {
      if (!v->is_array()) {
        return Fail(DecodeFailure(
            fmt::format("{} into Go struct field .data.supported_endpoint_types of type []string", KindName(*v))));
      }
      for (const nlohmann::json& e : *v) {
        if (e.is_null()) continue;
        if (!e.is_string()) {
          return Fail(DecodeFailure(
              fmt::format("{} into Go struct field .data.supported_endpoint_types of type string", KindName(e))));
        }
        // " OpenAI " is kept as "openai", and a blank entry vanishes.
        std::string t = text::ToLower(text::TrimSpace(e.get<std::string>()));
        if (!t.empty()) endpoints.push_back(std::move(t));
      }
    }
    ListedModel m;
    m.ID = normalizeModelID(text::TrimSpace(url), id);
    if (m.ID.empty()) continue;
    // Endpoints stays nullopt when nothing survived the trimming, so ["  "] looks the same to
    // callers as an absent field.
    if (!endpoints.empty()) m.Endpoints = std::move(endpoints);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::string truncateFetchBody(std::string_view body) {
  std::string_view b = text::TrimSpace(body);
  // Counted in characters, so a cut never splits a UTF-8 sequence.
  size_t chars = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted. The cut is made only where character 513
    // starts, so 512 characters pass whole; with two-byte characters that start is byte 1024.
    if ((static_cast<unsigned char>(b[i]) & 0xC0) == 0x80) continue;
    if (chars == kFetchBodyShown) return std::string(b.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(b);
}

Result<std::vector<ListedModel>> FetchModelListing(const Context& parent, std::string_view url, std::string_view key,
                                                   const std::map<std::string, std::string>& headers,
                                                   std::string_view key_header_form, const netclient::Client* client) {
  // The default client's overall time-out; a given client brings its own.
  auto [ctx, cancel] = client == nullptr ? WithTimeout(parent, kDefaultFetchTimeout) : WithCancel(parent);
  // Must come after the context is made, because the choice of time-out above tests client for
  // null.
  if (client == nullptr) client = &DefaultListingClient();
  // Runs the cancel function on every return path, including the early error returns below.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  netclient::Request req;
  req.method = "GET";
  req.url = ModelsURL(url);
  applyModelFetchAPIKeyHeader(req.header, key, key_header_form, req.url);
  req.header.Set("Accept", "application/json");
  // Goes last and replaces earlier values. The cleaning keeps Authorization and Accept out of
  // reach, but a custom "x-api-key" would replace the one set from key.
  applyCustomHeaders(req.header, headers);

  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Fail(Wrap(std::move(resp).error(), "fetch models: request failed"));
  // One byte beyond the cap is requested so that a body of exactly the cap can be told from a
  // longer one.
  auto body = netclient::ReadAll(*resp->body, kModelListingMaxBytes + 1);
  // Closed before the read result is examined, so a failed read closes it as well.
  resp->body->Close();
  if (!body) return Fail(Wrap(std::move(body).error(), "fetch models: read response"));
  if (static_cast<int64_t>(body->size()) > kModelListingMaxBytes) {
    return Failf("fetch models: response too large (exceeds {} bytes)", kModelListingMaxBytes);
  }
  if (resp->status_code != 200) {
    modelFetchStatusError e{resp->status_code, truncateFetchBody(*body)};
    // The text is taken before e is moved. Inside the call below, the order in which arguments are
    // evaluated would not be fixed.
    std::string msg = e.Message();
    return Fail(Error::Typed(std::move(e), std::move(msg)));
  }
  QM_ASSIGN_OR_RETURN(std::vector<ListedModel> models, DecodeListing(*body, url));
  // Ids compare by bytes, so upper case sorts before lower case. Entries with equal ids are kept
  // and stay in the server's order.
  std::stable_sort(models.begin(), models.end(),
                   [](const ListedModel& a, const ListedModel& b) { return a.ID < b.ID; });
  return models;
}

}  // namespace qm::provider::openai
