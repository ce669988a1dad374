// Reading tool arguments the way the tools' own JSON decoding reads them:
// top-level members by exact name, nested records by names matched without
// regard to case, null as the empty value, a wrong type as a failure.
// Internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::evidence {

// The arguments as one object; null gives an empty object. Nothing when the
// text does not parse or holds another kind of value.
std::optional<nlohmann::ordered_json> parseArgsObject(std::string_view args);

// The top-level member of that exact name, or null.
const nlohmann::ordered_json* argMember(const nlohmann::ordered_json& obj, std::string_view name);

// Decoders of one value into a field; false on a type mismatch (the field is
// then unspecified). Null leaves the field empty.
bool decodeStringValue(const nlohmann::ordered_json& v, std::string& out);
bool decodeIntValue(const nlohmann::ordered_json& v, int64_t& out);
bool decodeBoolValue(const nlohmann::ordered_json& v, bool& out);
// A list of strings (null elements as ""); null gives an empty list.
bool decodeStringListValue(const nlohmann::ordered_json& v, std::vector<std::string>& out);

// Each member of obj whose name matches field without regard to case, in
// document order (the last one decides, as a record decoder would).
template <class Fn>
bool forFoldedMembers(const nlohmann::ordered_json& obj, std::string_view field, Fn&& fn);

// stringField, intField, stringSliceField of the tool-argument readers.
std::string stringField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<int64_t> intField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<std::vector<std::string>> stringSliceField(const nlohmann::ordered_json& obj, std::string_view name);

}  // namespace qm::evidence

#include "json/decode.h"

namespace qm::evidence {

template <class Fn>
bool forFoldedMembers(const nlohmann::ordered_json& obj, std::string_view field, Fn&& fn) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (json::KeyEqualFold(it.key(), field) && !fn(it.value())) return false;
  }
  return true;
}

}  // namespace qm::evidence
