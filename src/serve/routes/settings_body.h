// The plain body reader of the settings pages: one JSON object under a size
// cap of the route's own, unknown keys left for the caller to ignore, and
// typed members read without a record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "serve/http/http.h"

namespace qm::serve {

// The body's object; an empty body or null is an empty object. None for a
// body past limit bytes or anything but one JSON object.
std::optional<nlohmann::json> cappedObjectBody(const Request& r, size_t limit);

// 400 "request.bad_body": the answer to a body that cannot be read.
void refuseBadBody(ResponseWriter& w);

// A text member; false when present with another type (null counts as absent).
bool bodyText(const nlohmann::json& body, const char* key, std::string& out);
// A number member, as bodyText.
bool bodyNumber(const nlohmann::json& body, const char* key, double& out);

}  // namespace qm::serve
