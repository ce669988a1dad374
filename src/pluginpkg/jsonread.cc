/*
 * Reads single members of a decoded JSON object into C++ fields. The readers share one pattern:
 * find the member by case-folded key, succeed with the output untouched when it is absent or null,
 * fail through typeError on a wrong type, and assign only at the end. A caller can therefore
 * preset a default in out. refuseUnknownKeys is the separate strict check, and it looks at key
 * names but not at values.
 */
#include "pluginpkg/jsonread.h"

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::pluginpkg {
namespace {

// With label "h", key "args", a numeric value and want "string", the message is "h: json: cannot
// unmarshal number into field args of type string".
Error typeError(std::string_view label, std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Errorf("{}: json: cannot unmarshal {} into field {} of type {}", label, v.type_name(), key, want);
}

}  // namespace

Result<> readString(const nlohmann::json& obj, std::string_view key, std::string_view label, std::string& out) {
  const nlohmann::json* v = json::FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(typeError(label, key, *v, "string"));
  out = v->get<std::string>();
  return Ok();
}

Result<> readBool(const nlohmann::json& obj, std::string_view key, std::string_view label, bool& out) {
  const nlohmann::json* v = json::FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(typeError(label, key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Result<> readOptBool(const nlohmann::json& obj, std::string_view key, std::string_view label,
                     std::optional<bool>& out) {
  const nlohmann::json* v = json::FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(typeError(label, key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Result<> readStrings(const nlohmann::json& obj, std::string_view key, std::string_view label,
                     std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = json::FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(typeError(label, key, *v, "[]string"));
  // Collected aside so that a bad element leaves out as it was. An empty array still engages the
  // optional, which keeps it distinct from an absent or null member.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(typeError(label, key, e, "string"));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Result<> readStringMap(const nlohmann::json& obj, std::string_view key, std::string_view label,
                       std::optional<std::map<std::string, std::string>>& out) {
  const nlohmann::json* v = json::FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(typeError(label, key, *v, "map[string]string"));
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    // Null is skipped as the whole member but refused as a value inside it.
    if (!e.is_string()) return Fail(typeError(label, key, e, "string"));
    m[k] = e.get<std::string>();
  }
  out = std::move(m);
  return Ok();
}

Result<> refuseUnknownKeys(const nlohmann::json& obj, std::string_view label,
                           std::initializer_list<std::string_view> known) {
  // items() would also walk an array, with indexes as keys, so a non-object has to be turned away
  // first.
  if (!obj.is_object()) return Failf("{}: json: cannot unmarshal {} into object", label, obj.type_name());
  for (const auto& [k, v] : obj.items()) {
    bool found = false;
    for (std::string_view want : known) found = found || json::KeyEqualFold(k, want);
    if (!found) return Failf("{}: json: unknown field \"{}\"", label, k);
  }
  return Ok();
}

}  // namespace qm::pluginpkg
