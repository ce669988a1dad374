// Reading members of a decoded wire payload the way Go's decoder does: keys
// match exactly first, then without regard to case; null counts as absent; a
// member of the wrong kind is refused with Go's UnmarshalTypeError text.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::provider::wire {

// Go's name of a JSON value's kind: "object", "array", "string", "bool",
// "number" (and "null").
std::string_view KindName(const nlohmann::json& v);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>"
Error TypeMismatch(const nlohmann::json& v, std::string_view field, std::string_view type);

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);
// Absent members read as "" and 0.
Result<std::string_view> Str(const nlohmann::json& obj, std::string_view key, std::string_view field);
Result<int64_t> Int(const nlohmann::json& obj, std::string_view key, std::string_view field);
// nullptr when absent; refused unless an object.
Result<const nlohmann::json*> Obj(const nlohmann::json& obj, std::string_view key, std::string_view field);

}  // namespace qm::provider::wire
