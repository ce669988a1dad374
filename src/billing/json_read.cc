/*
 * Copies fields of a parsed JSON object into typed variables, with error texts in the wording of
 * Go's JSON decoder. Root wraps the outermost object; Object, Array and Map hand nested objects to
 * a callback as new readers that carry the path to them. A missing or null field succeeds and
 * leaves the target at its earlier value. Readers point into the parsed document, which must
 * outlive them.
 */
#include "billing/json_read.h"

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::billing {
namespace {

std::string_view KindName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

Result<ObjectReader> ObjectReader::Root(const nlohmann::json& j, std::string type) {
  // A null document reads as an object without fields: Find returns nullptr for each key, so
  // defaults stay.
  if (j.is_null()) return ObjectReader(nullptr, std::move(type), "");
  if (!j.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into Go value of type billing.{}", KindName(j), type));
  }
  return ObjectReader(&j, std::move(type), "");
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  if (!j_) return nullptr;
  const nlohmann::json* v = json::FindKeyFold(*j_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

std::string ObjectReader::PathTo(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// With type T, path a and key b, a string in place of a bool reads "cannot unmarshal string into
// Go struct field T.a.b of type bool".
Error ObjectReader::TypeError(const nlohmann::json& v, std::string_view key, std::string_view go_type) const {
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindName(v), type_, PathTo(key),
                go_type);
}

Result<> ObjectReader::String(std::string_view key, std::string& out) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  // The target is written only after the type check, so a failure leaves it unchanged.
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Result<> ObjectReader::Bool(std::string_view key, bool& out) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return Ok();
}

Result<> ObjectReader::Double(std::string_view key, double& out) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  // Integers pass as well: 3 is read as 3.0.
  if (!v->is_number()) return Fail(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return Ok();
}

Result<> ObjectReader::Object(std::string_view key, std::string_view type, const ObjectFn& fn) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(TypeError(*v, key, "billing." + std::string(type)));
  return fn(ObjectReader(v, std::string(type), PathTo(key)));
}

Result<> ObjectReader::Array(std::string_view key, std::string_view elem_type, const ObjectFn& fn) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, key, "[]billing." + std::string(elem_type)));
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      // A null element still counts: fn runs with an empty reader, so [null, {}] gives two calls.
      QM_TRY(fn(ObjectReader(nullptr, std::string(elem_type), PathTo(key))));
      continue;
    }
    // Elements before this one have already gone to fn, and the message names the array without an
    // index.
    if (!item.is_object()) return Fail(TypeError(item, key, "billing." + std::string(elem_type)));
    QM_TRY(fn(ObjectReader(&item, std::string(elem_type), PathTo(key))));
  }
  return Ok();
}

Result<> ObjectReader::Map(std::string_view key, std::string_view elem_type, const EntryFn& fn) const {
  const nlohmann::json* v = Find(key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(TypeError(*v, key, "map[string]billing." + std::string(elem_type)));
  // nlohmann::json keeps keys sorted, so fn sees the names in that order, not in document order.
  for (const auto& [name, item] : v->items()) {
    if (item.is_null()) {
      QM_TRY(fn(name, ObjectReader(nullptr, std::string(elem_type), PathTo(key))));
      continue;
    }
    if (!item.is_object()) return Fail(TypeError(item, key, "billing." + std::string(elem_type)));
    QM_TRY(fn(name, ObjectReader(&item, std::string(elem_type), PathTo(key))));
  }
  return Ok();
}

}  // namespace qm::billing
