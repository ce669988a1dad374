// Reading tool arguments the way the tools' own JSON decoding reads them:
// top-level members by exact name (nested records go through json/record.h).
// Internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm::evidence {

// The arguments as one object; null gives an empty object. Nothing when the
// text does not parse or holds another kind of value.
std::optional<nlohmann::ordered_json> parseArgsObject(std::string_view args);

// The top-level member of that exact name, or null.
const nlohmann::ordered_json* argMember(const nlohmann::ordered_json& obj, std::string_view name);

// stringField, intField, stringSliceField of the tool-argument readers.
std::string stringField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<int64_t> intField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<std::vector<std::string>> stringSliceField(const nlohmann::ordered_json& obj, std::string_view name);

}  // namespace qm::evidence
