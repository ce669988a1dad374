/*
 * Rewrites tool parameter schemas given as JSON text, explains provider errors that name a tool by
 * position, and writes a tool definition as JSON. Both schema functions decode the text, turn
 * numbers into doubles, edit the tree in place by recursion and encode it again; when decoding or
 * encoding fails they return the input text as it came. CanonicalizeSchema gives schemas that
 * differ just in the order of their required lists the same text, while the tuple rewrite moves
 * array-valued items into prefixItems. No state is kept between calls apart from one compiled
 * pattern.
 */
#include "provider/schema.h"

#include <algorithm>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "provider/errors.h"
#include "text/quote.h"

namespace qm::provider {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kEmptySchema = R"({"properties":{},"type":"object"})";

// Under these keys the member names are free names, not keywords. A property called "required"
// therefore has its value treated as a schema instead of being sorted or erased.
bool IsNamedSchemaKeyword(std::string_view key) {
  return key == "$defs" || key == "definitions" || key == "dependentSchemas" || key == "patternProperties" ||
         key == "properties";
}

// Schemas are read the way a generic decoder reads them: every number a double.
void NumbersToDouble(Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values need their own branch: 18446744073709551615 read as int64_t would become -1.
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
    // The text must be taken before elem is moved from. An element that cannot be encoded gets an
    // empty key and sorts first; duplicates stay.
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
  // erase returns the next iterator, so the loop advances by hand. {"a":["c","b"],"d":3} becomes
  // {"a":["b","c"]}.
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
  // Runs after the members were canonicalized, so the sort sees their final text. Erasing waits
  // until the loop above is done, because it would invalidate the loop's iterator.
  if (auto it = obj.find("required"); it != obj.end()) {
    if (it->is_array()) {
      SortSchemaArray(*it);
    } else {
      obj.erase(it);
    }
  }
  if (auto it = obj.find("dependentRequired"); it != obj.end() && !it->is_object()) obj.erase(it);
}

// Arrays keep their order here, since it can carry meaning, and scalars stay as they are.
void CanonicalizeValue(Json& v) {
  if (v.is_object()) {
    CanonicalizeObject(v);
  } else if (v.is_array()) {
    for (auto& elem : v) CanonicalizeValue(elem);
  }
}

// Applies to the root alone. {} becomes {"properties":{},"type":"object"}; a root of type "string"
// or with a list of types gains no properties.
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

namespace {

constexpr std::string_view kSchemaHost = "json-schema.org";

// kNone means no string-valued $schema, so the node follows its parent. kForeign covers every
// unrecognized identifier and leaves the whole subtree untouched.
enum class Dialect { kNone, kLegacy, kDraft202012, kForeign };

// normalizeDialectURI.
Dialect DialectOf(const Json& node) {
  auto it = node.find("$schema");
  if (it == node.end() || !it->is_string()) return Dialect::kNone;
  std::string_view v = it->get_ref<const std::string&>();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
    v.remove_suffix(1);
  if (v.ends_with('#')) v.remove_suffix(1);
  if (v.starts_with("http://")) v.remove_prefix(7);
  if (v.starts_with("https://")) v.remove_prefix(8);
  if (!v.starts_with(kSchemaHost)) return Dialect::kForeign;
  std::string_view rest = v.substr(kSchemaHost.size());
  for (std::string_view legacy : {"/schema", "/draft-03/schema", "/draft-04/schema", "/draft-06/schema",
                                  "/draft-07/schema", "/draft/2019-09/schema"}) {
    if (rest == legacy) return Dialect::kLegacy;
  }
  if (rest == "/draft/2020-12/schema") return Dialect::kDraft202012;
  return Dialect::kForeign;
}

// changed asks for the text to be encoded again. raise says that a tuple was rewritten and the
// nearest enclosing $schema has yet to account for it.
struct Flags {
  bool changed = false;
  bool raise = false;
};

// normalizeDraft202012Schema.
Flags NormalizeDraft202012(Json& node) {
  Flags out;
  if (!node.is_object()) return out;
  const Dialect dialect = DialectOf(node);
  if (dialect == Dialect::kForeign) return out;
  auto collect = [&](Json& child) {
    Flags f = NormalizeDraft202012(child);
    out.changed = out.changed || f.changed;
    out.raise = out.raise || f.raise;
  };
  for (std::string_view key : {"additionalItems", "additionalProperties", "contains", "contentSchema", "else", "if",
                               "items", "not", "propertyNames", "then", "unevaluatedItems", "unevaluatedProperties"}) {
    if (auto it = node.find(key); it != node.end()) collect(*it);
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf", "prefixItems"}) {
    if (auto it = node.find(key); it != node.end() && it->is_array()) {
      for (auto& e : *it) collect(e);
    }
  }
  for (std::string_view key :
       {"$defs", "definitions", "dependentSchemas", "patternProperties", "properties", "dependencies"}) {
    if (auto it = node.find(key); it != node.end() && it->is_object()) {
      for (auto& [_, member] : it->items()) collect(member);
    }
  }
  // With items [A, B] and additionalItems false the node ends with prefixItems [A, B] and items
  // false. The first pass above also met this array but returned at once, as it is not an object.
  if (auto it = node.find("items"); it != node.end() && it->is_array()) {
    Json tuple = std::move(*it);
    node.erase("items");
    for (auto& e : tuple) out.changed = NormalizeDraft202012(e).changed || out.changed;
    // An existing prefixItems wins and the tuple is dropped, as is an empty tuple.
    if (!tuple.empty() && !node.contains("prefixItems")) node["prefixItems"] = std::move(tuple);
    if (auto add = node.find("additionalItems"); add != node.end()) {
      Json value = std::move(*add);
      node.erase("additionalItems");
      if (value.is_boolean() || value.is_object()) node["items"] = std::move(value);
    }
    out.raise = true;
  }
  if (out.raise) {
    // A legacy identifier must change along with the keywords, because prefixItems belongs to
    // 2020-12; a node already labelled that way keeps its label.
    if (dialect == Dialect::kLegacy) node["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    out.changed = true;
  }
  // A node with its own $schema settles the matter, so the parent's label is not touched. Without
  // one the flag travels up.
  if (dialect != Dialect::kNone) out.raise = false;
  return out;
}

// Splits at the first "__" after the prefix: mcp__files__read__all gives server files and tool
// read__all. An empty server or tool is refused, and the outputs are then not written.
bool IsMCPToolName(std::string_view name, std::string_view* server, std::string_view* tool) {
  if (!name.starts_with("mcp__")) return false;
  std::string_view rest = name.substr(5);
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return false;
  *server = rest.substr(0, sep);
  *tool = rest.substr(sep + 2);
  return true;
}

}  // namespace

std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view schema) {
  if (schema.empty() || schema.find("\"items\"") == std::string_view::npos) return std::string(schema);
  auto decoded = qm::json::Decode(schema);
  if (!decoded) return std::string(schema);
  Json v = std::move(*decoded);
  NumbersToDouble(v);
  // Without a rewrite the original bytes go back, since encoding could alter spacing and number
  // spelling.
  if (!NormalizeDraft202012(v).changed) return std::string(schema);
  auto text = qm::json::Encode(v);
  if (!text) return std::string(schema);
  return std::move(*text);
}

Error AnnotateToolSchemaError(const Error& err, const std::vector<ToolSchema>& tools) {
  const APIError* api = As<APIError>(err);
  if (!api || (api->Status != 400 && api->Status != 422)) return err;
  static const RE2 kPattern(R"((?i)\btool\s+([0-9]+)\s+function\b)");
  std::string digits;
  if (!RE2::PartialMatch(api->Body, kPattern, &digits)) return err;
  size_t index = 0;
  // At most nine digits keep the value below 1000000000, so stoul cannot overflow. The number
  // counts from zero: "tool 3 function" selects tools[3].
  if (digits.size() > 9) return err;
  index = static_cast<size_t>(std::stoul(digits));
  if (index >= tools.size()) return err;
  APIError copy = *api;
  std::string_view server;
  std::string_view tool;
  const std::string& name = tools[index].Name;
  if (IsMCPToolName(name, &server, &tool)) {
    copy.ToolContext = fmt::format("Provider tool {} maps to Quillmot tool {} (MCP server {}, tool {}).", index,
                                   text::Q(name), text::Q(server), text::Q(tool));
  } else {
    copy.ToolContext = fmt::format("Provider tool {} maps to Quillmot tool {}.", index, text::Q(name));
  }
  return MakeAPIError(std::move(copy));
}

// Parameters is inserted raw, so it must already be valid JSON.
void WriteJSON(json::Writer& w, const ToolSchema& s) {
  w.BeginObject()
      .KeyString("name", s.Name)
      .KeyString("description", s.Description)
      .KeyRaw("parameters", s.Parameters)
      .EndObject();
}

}  // namespace qm::provider
