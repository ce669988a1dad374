/*
 * Words the error of a refused model listing, and tells a missing endpoint (404 or 405) from other
 * failures.
 */
#include "provider/model_listing.h"

#include "text/strings.h"

namespace qm::provider {

std::string modelFetchStatusError::Message() const {
  return fmt::format("fetch models: status {}: {}", status, text::TrimSpace(body));
}

bool IsModelFetchEndpointMiss(const Error& err) {
  const auto* e = As<modelFetchStatusError>(err);
  return e != nullptr && (e->status == 404 || e->status == 405);
}

}  // namespace qm::provider
