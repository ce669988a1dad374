/*
 * Reads typed members out of a parsed JSON object into variables the caller owns. Each reader
 * looks its key up through Find, which gives one answer, nullptr, for absent and null alike; the
 * reader then succeeds and leaves the output untouched. A value of the wrong kind is turned into
 * an error by Mismatch, worded in the style of Go's JSON decoder. The integer readers share one
 * range-checked template, so they differ just in the limits of their target type.
 */
#include "json/fields.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

template <class Int>
Error ReadInteger(const FieldReader& r, std::string_view key, Int& out, std::string_view want) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr) return Error();
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. The parser stores non-negative integers as unsigned, so 2147483648 read into an int
  // arrives here, exceeds 2147483647 and falls through to the mismatch.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(u);
      return Error();
    }
  } else if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    // Negative numbers land here. An unsigned target refuses them, so -1 for a uint64_t ends as a
    // mismatch instead of wrapping.
    if (std::is_signed_v<Int> && i >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
        i <= static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(i);
      return Error();
    }
  }
  // Out-of-range integers and floating-point values such as 1.0 end here too, reported as kind
  // "number" against the wanted type.
  return r.Mismatch(key, *v, want);
}

}  // namespace

const nlohmann::json* FieldReader::Find(std::string_view key) const {
  const nlohmann::json* v = FindKeyFold(obj_, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Error FieldReader::Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) const {
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindName(v), type_, key, want);
}

Error FieldReader::String(std::string_view key, std::string& out, std::string_view want) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return Mismatch(key, *v, want);
  out = v->get<std::string>();
  return Error();
}

Error FieldReader::Int(std::string_view key, int& out, std::string_view want) const {
  return ReadInteger(*this, key, out, want);
}
Error FieldReader::Int64(std::string_view key, int64_t& out, std::string_view want) const {
  return ReadInteger(*this, key, out, want);
}
Error FieldReader::Uint64(std::string_view key, uint64_t& out, std::string_view want) const {
  return ReadInteger(*this, key, out, want);
}

Error FieldReader::Bool(std::string_view key, bool& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Error();
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
  return Error();
}

Error FieldReader::Strings(std::string_view key, std::vector<std::string>& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Error();
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  // Cleared after the kind check, so a non-array leaves the old list alone. A bad element does
  // not: ["a",1] returns an error with out holding just "a".
  out.clear();
  for (const nlohmann::json& e : *v) {
    // A null element becomes an empty string, which keeps the later elements at their positions.
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return Mismatch(key, e, "string");
    }
  }
  return Error();
}

Error FieldReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Error();
  if (!v->is_object()) return Mismatch(key, *v, "map[string]string");
  // The map is not cleared first: members are merged in, replacing equal keys and keeping the
  // others.
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      out[k] = "";
    } else if (e.is_string()) {
      out[k] = e.get<std::string>();
    } else {
      return Mismatch(key, e, "string");
    }
  }
  return Error();
}

std::string_view FieldReader::KindName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace qm::json
