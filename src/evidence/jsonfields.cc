/*
 * Turns the text of a tool call's arguments into one JSON object and reads typed members out of
 * it. The typed readers look members up through argMember, and a member that is missing or of the
 * wrong type gives an empty string or nothing.
 */
#include "evidence/jsonfields.h"

#include <limits>

#include "json/decode.h"
#include "json/record.h"
#include "text/strings.h"

namespace qm::evidence {

std::optional<nlohmann::ordered_json> parseArgsObject(std::string_view args) {
  auto v = json::DecodeOrdered(args);
  if (!v) return std::nullopt;
  if (v->is_null()) return nlohmann::ordered_json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The result points into obj, so it must not be used after obj is destroyed or the member is
// removed.
const nlohmann::ordered_json* argMember(const nlohmann::ordered_json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

std::string stringField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(text::TrimSpace(m->get_ref<const std::string&>()));
}

std::optional<int64_t> intField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr) return std::nullopt;
  int64_t n = 0;
  if (!json::DecodeInt(*m, n)) return std::nullopt;
  return n;
}

std::optional<std::vector<std::string>> stringSliceField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *m) {
    // One element that is not a string rejects the whole array, while an empty array gives an
    // empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace qm::evidence
