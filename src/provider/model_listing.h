// What a model listing returns, and the shape of the function that fetches
// one. The settings' endpoint probe speaks only these; the chat-completions
// adapter supplies the function (provider::openai::FetchModelListing), handed
// over at start-up, so settings never link the network client.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::netclient {
class Client;
}

namespace qm::provider {

struct ListedModel {
  std::string ID;
  // Endpoint types the vendor declares for the model, lower case; absent when none.
  std::optional<std::vector<std::string>> Endpoints;

  bool operator==(const ListedModel&) const = default;
};

// A listing refused with a status other than 200. Body is trimmed and cut to
// 512 characters plus "...". Message: "fetch models: status %d: %s".
struct modelFetchStatusError {
  int status = 0;
  std::string body;

  std::string Message() const;
};

// The error is, or wraps, a modelFetchStatusError with status 404 or 405.
bool IsModelFetchEndpointMiss(const Error& err);

// One GET of a listing URL: (ctx, url, key, headers, key_header_form,
// client); a null client means the lister's own default client.
using ModelLister = std::function<Result<std::vector<ListedModel>>(
    const Context& ctx, std::string_view url, std::string_view key, const std::map<std::string, std::string>& headers,
    std::string_view key_header_form, const netclient::Client* client)>;

}  // namespace qm::provider
