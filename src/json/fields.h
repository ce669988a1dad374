// Reading the members of a decoded object into record fields the way Go's
// encoding/json does: keys match without regard to case, null and missing
// members leave the field as it is, unknown members are ignored, and a member
// of the wrong kind fails with Go's UnmarshalTypeError text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::json {

class FieldReader {
 public:
  // type names the record in messages ("PromptEnvelope").
  FieldReader(const nlohmann::json& obj, std::string_view type) : obj_(obj), type_(type) {}

  // The member, or null when it is missing or JSON null.
  const nlohmann::json* Find(std::string_view key) const;
  // "json: cannot unmarshal <kind> into Go struct field <type>.<key> of type <want>"
  Error Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) const;

  // Each returns an empty Error on success.
  Error String(std::string_view key, std::string& out, std::string_view want = "string") const;
  Error Int(std::string_view key, int& out, std::string_view want = "int") const;
  Error Int64(std::string_view key, int64_t& out, std::string_view want = "int64") const;
  Error Uint64(std::string_view key, uint64_t& out, std::string_view want = "uint64") const;
  Error Bool(std::string_view key, bool& out) const;
  // A null element reads as "".
  Error Strings(std::string_view key, std::vector<std::string>& out) const;
  Error StringMap(std::string_view key, std::map<std::string, std::string>& out) const;

  // Go's name of a value's kind: "string", "bool", "number", "array", "object", "null".
  static std::string_view KindName(const nlohmann::json& v);

 private:
  const nlohmann::json& obj_;
  std::string_view type_;
};

}  // namespace qm::json
