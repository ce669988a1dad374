// Lenient reading of JSON members: keys match without regard to case; a
// member of the wrong type is an error naming the key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::pluginpkg {

Result<> readString(const nlohmann::json& obj, std::string_view key, std::string_view label, std::string& out);
Result<> readBool(const nlohmann::json& obj, std::string_view key, std::string_view label, bool& out);
Result<> readOptBool(const nlohmann::json& obj, std::string_view key, std::string_view label,
                     std::optional<bool>& out);
Result<> readStrings(const nlohmann::json& obj, std::string_view key, std::string_view label,
                     std::optional<std::vector<std::string>>& out);
Result<> readStringMap(const nlohmann::json& obj, std::string_view key, std::string_view label,
                       std::optional<std::map<std::string, std::string>>& out);

// Refuses a member whose key matches none of known in any letter case.
Result<> refuseUnknownKeys(const nlohmann::json& obj, std::string_view label,
                           std::initializer_list<std::string_view> known);

}  // namespace qm::pluginpkg
