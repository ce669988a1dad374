/*
 * Turns a settings request into one JSON object and then reads its members by type, so a route can
 * answer refuseBadBody for an unreadable body or a mistyped member.
 */
#include "serve/routes/settings_body.h"

#include <nlohmann/json.hpp>

#include "serve/http/reply.h"
#include "text/strings.h"

namespace qm::serve {

std::optional<nlohmann::json> cappedObjectBody(const Request& r, size_t limit) {
  if (r.Body.size() > limit) return std::nullopt;
  // Tested before decoding, so a body of spaces alone gives {} and not a refusal.
  if (text::TrimSpace(r.Body).empty()) return nlohmann::json::object();
  auto v = decodeLenient(r.Body);
  if (!v) return std::nullopt;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool bodyText(const nlohmann::json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  // Absent or null leaves out as the caller set it, so out can start with a default.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool bodyNumber(const nlohmann::json& body, const char* key, double& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

void refuseBadBody(ResponseWriter& w) { refuse(w, 400, "request.bad_body", "the request body could not be read"); }

}  // namespace qm::serve
