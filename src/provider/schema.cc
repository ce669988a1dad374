#include "provider/schema.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"

namespace qm::provider {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kEmptySchema = R"({"properties":{},"type":"object"})";

bool IsNamedSchemaKeyword(std::string_view key) {
  return key == "$defs" || key == "definitions" || key == "dependentSchemas" || key == "patternProperties" ||
         key == "properties";
}

// Schemas are read the way a generic decoder reads them: every number a double.
void NumbersToDouble(Json& v) {
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    for (auto& child : v) NumbersToDouble(child);
  }
}

// Stable, by the JSON text of each element.
void SortSchemaArray(Json& arr) {
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(arr.size());
  for (auto& elem : arr) {
    auto text = qm::json::Encode(elem);
    keyed.emplace_back(text ? std::move(*text) : std::string(), std::move(elem));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::array();
  for (auto& [_, elem] : keyed) sorted.push_back(std::move(elem));
  arr = std::move(sorted);
}

void CanonicalizeValue(Json& v);

void CanonicalizeNamedSchemas(Json& v) {
  if (v.is_object()) {
    for (auto& [_, member] : v.items()) CanonicalizeValue(member);
  } else {
    CanonicalizeValue(v);
  }
}

void CanonicalizeDependentRequired(Json& v) {
  if (!v.is_object()) return;  // removed by the enclosing object
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_array()) {
      SortSchemaArray(*it);
      ++it;
    } else {
      it = v.erase(it);
    }
  }
}

// Every object is treated as a schema, whatever key it sits under.
void CanonicalizeObject(Json& obj) {
  for (auto& [key, member] : obj.items()) {
    if (IsNamedSchemaKeyword(key)) {
      CanonicalizeNamedSchemas(member);
    } else if (key == "dependentRequired") {
      CanonicalizeDependentRequired(member);
    } else {
      CanonicalizeValue(member);
    }
  }
  if (auto it = obj.find("required"); it != obj.end()) {
    if (it->is_array()) {
      SortSchemaArray(*it);
    } else {
      obj.erase(it);
    }
  }
  if (auto it = obj.find("dependentRequired"); it != obj.end() && !it->is_object()) obj.erase(it);
}

void CanonicalizeValue(Json& v) {
  if (v.is_object()) {
    CanonicalizeObject(v);
  } else if (v.is_array()) {
    for (auto& elem : v) CanonicalizeValue(elem);
  }
}

void EnsureRootObjectProperties(Json& root) {
  if (!root.is_object()) return;
  if (!root.contains("type")) root["type"] = "object";
  const Json& type = root["type"];
  if (type.is_string() && type.get_ref<const std::string&>() == "object" && !root.contains("properties")) {
    root["properties"] = Json::object();
  }
}

}  // namespace

std::string CanonicalizeSchema(std::string_view schema) {
  if (schema.empty()) return std::string(kEmptySchema);
  auto decoded = qm::json::Decode(schema);
  if (!decoded) return std::string(schema);
  Json v = std::move(*decoded);
  if (v.is_null()) return std::string(kEmptySchema);
  NumbersToDouble(v);
  CanonicalizeValue(v);
  EnsureRootObjectProperties(v);
  auto text = qm::json::Encode(v);
  if (!text) return std::string(schema);
  return std::move(*text);
}

void WriteJSON(json::Writer& w, const ToolSchema& s) {
  w.BeginObject()
      .KeyString("name", s.Name)
      .KeyString("description", s.Description)
      .KeyRaw("parameters", s.Parameters)
      .EndObject();
}

}  // namespace qm::provider
