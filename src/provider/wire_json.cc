/*
 * Reads optional, typed fields out of parsed JSON objects. Str, Int and Obj look the key up
 * through Member, return an empty value when there is none, and fail through TypeMismatch when the
 * value has another kind.
 */
#include "provider/wire_json.h"

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::provider::wire {

using Json = nlohmann::json;

std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    // Signed, unsigned and floating-point values all land here.
    default: return "number";
  }
}

Error TypeMismatch(const Json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", KindName(v), field, type);
}

// Null is treated as absent. The pointer refers into obj.
const Json* Member(const Json& obj, std::string_view key) {
  const Json* v = json::FindKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The view points into the string held by obj, so obj must outlive it and stay unchanged.
Result<std::string_view> Str(const Json& obj, std::string_view key, std::string_view field) {
  const Json* v = Member(obj, key);
  if (!v) return std::string_view();
  if (!v->is_string()) return Fail(TypeMismatch(*v, field, "string"));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<int64_t> Int(const Json& obj, std::string_view key, std::string_view field) {
  const Json* v = Member(obj, key);
  if (!v) return int64_t{0};
  // A number parsed as floating point, such as 1.0, is a mismatch even though its value is whole.
  if (!v->is_number_integer()) return Fail(TypeMismatch(*v, field, "int"));
  return v->get<int64_t>();
}

Result<const Json*> Obj(const Json& obj, std::string_view key, std::string_view field) {
  const Json* v = Member(obj, key);
  if (v && !v->is_object()) return Fail(TypeMismatch(*v, field, "struct"));
  return v;
}

}  // namespace qm::provider::wire
