#include "evidence/jsonfields.h"

#include <limits>

#include "text/strings.h"

namespace qm::evidence {

std::optional<nlohmann::ordered_json> parseArgsObject(std::string_view args) {
  auto v = json::DecodeOrdered(args);
  if (!v) return std::nullopt;
  if (v->is_null()) return nlohmann::ordered_json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

const nlohmann::ordered_json* argMember(const nlohmann::ordered_json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

bool decodeStringValue(const nlohmann::ordered_json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool decodeIntValue(const nlohmann::ordered_json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

bool decodeBoolValue(const nlohmann::ordered_json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decodeStringListValue(const nlohmann::ordered_json& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    std::string s;
    if (!decodeStringValue(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

std::string stringField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(text::TrimSpace(m->get_ref<const std::string&>()));
}

std::optional<int64_t> intField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr) return std::nullopt;
  int64_t n = 0;
  if (!decodeIntValue(*m, n)) return std::nullopt;
  return n;
}

std::optional<std::vector<std::string>> stringSliceField(const nlohmann::ordered_json& obj, std::string_view name) {
  const auto* m = argMember(obj, name);
  if (m == nullptr || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *m) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

structReader::structReader(const nlohmann::ordered_json& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

void structReader::mismatch(const nlohmann::ordered_json& v, std::string_view key, std::string_view go_type) {
  if (!err_.empty()) return;
  err_ = "json: cannot unmarshal " + jsonKindName(v) + " into Go struct field " + type_ + "." + std::string(key) +
         " of type " + std::string(go_type);
}

void structReader::String(std::string_view key, std::string& out) {
  forFoldedMembers(obj_, key, [&](const nlohmann::ordered_json& v) {
    if (!decodeStringValue(v, out)) mismatch(v, key, "string");
    return true;
  });
}

void structReader::Int(std::string_view key, int64_t& out) {
  forFoldedMembers(obj_, key, [&](const nlohmann::ordered_json& v) {
    if (!decodeIntValue(v, out)) mismatch(v, key, "int");
    return true;
  });
}

void structReader::StringList(std::string_view key, std::vector<std::string>& out) {
  forFoldedMembers(obj_, key, [&](const nlohmann::ordered_json& v) {
    if (!decodeStringListValue(v, out)) mismatch(v, key, v.is_array() ? "string" : "[]string");
    return true;
  });
}

std::string jsonKindName(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string notAnObjectError(const nlohmann::ordered_json& v, std::string_view go_type) {
  return "json: cannot unmarshal " + jsonKindName(v) + " into Go value of type " + std::string(go_type);
}

}  // namespace qm::evidence
