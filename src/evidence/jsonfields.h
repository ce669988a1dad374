// Reading tool arguments the way the tools' own JSON decoding reads them:
// top-level members by exact name, nested records by names matched without
// regard to case, null as the empty value, a wrong type as a failure.
// Internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::evidence {

// The arguments as one object; null gives an empty object. Nothing when the
// text does not parse or holds another kind of value.
std::optional<nlohmann::ordered_json> parseArgsObject(std::string_view args);

// The top-level member of that exact name, or null.
const nlohmann::ordered_json* argMember(const nlohmann::ordered_json& obj, std::string_view name);

// Decoders of one value into a field; false on a type mismatch (the field is
// then unspecified). Null leaves the field empty.
bool decodeStringValue(const nlohmann::ordered_json& v, std::string& out);
bool decodeIntValue(const nlohmann::ordered_json& v, int64_t& out);
bool decodeBoolValue(const nlohmann::ordered_json& v, bool& out);
// A list of strings (null elements as ""); null gives an empty list.
bool decodeStringListValue(const nlohmann::ordered_json& v, std::vector<std::string>& out);

// Each member of obj whose name matches field without regard to case, in
// document order (the last one decides, as a record decoder would).
template <class Fn>
bool forFoldedMembers(const nlohmann::ordered_json& obj, std::string_view field, Fn&& fn);

// stringField, intField, stringSliceField of the tool-argument readers.
std::string stringField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<int64_t> intField(const nlohmann::ordered_json& obj, std::string_view name);
std::optional<std::vector<std::string>> stringSliceField(const nlohmann::ordered_json& obj, std::string_view name);

// Fills a record from one JSON object the way Go's decoder fills a struct:
// members matched without regard to case, null as empty, unknown members
// ignored; the first type mismatch is kept as Go's error text.
class structReader {
 public:
  // type names the record in messages ("ReviewReport"); field paths grow below it.
  structReader(const nlohmann::ordered_json& obj, std::string type);

  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  // A list of records: each element is handed to fn with a reader of its own
  // (null elements give a reader over an empty object).
  template <class Fn>
  void Records(std::string_view key, std::string_view element_type, Fn&& fn);

  bool ok() const { return err_.empty(); }
  const std::string& error() const { return err_; }

 private:
  void mismatch(const nlohmann::ordered_json& v, std::string_view key, std::string_view go_type);

  const nlohmann::ordered_json& obj_;
  std::string type_;
  std::string err_;
};

// Go's name for the kind of a JSON value in decode errors.
std::string jsonKindName(const nlohmann::ordered_json& v);

// The decode error of a top-level value that is not an object.
std::string notAnObjectError(const nlohmann::ordered_json& v, std::string_view go_type);

}  // namespace qm::evidence

#include "json/decode.h"

namespace qm::evidence {

template <class Fn>
bool forFoldedMembers(const nlohmann::ordered_json& obj, std::string_view field, Fn&& fn) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (json::KeyEqualFold(it.key(), field) && !fn(it.value())) return false;
  }
  return true;
}

template <class Fn>
void structReader::Records(std::string_view key, std::string_view element_type, Fn&& fn) {
  forFoldedMembers(obj_, key, [&](const nlohmann::ordered_json& v) {
    if (!err_.empty() || v.is_null()) return true;
    if (!v.is_array()) {
      mismatch(v, key, std::string("[]evidence.") + std::string(element_type));
      return true;
    }
    static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
    for (const auto& e : v) {
      if (!e.is_null() && !e.is_object()) {
        mismatch(e, key, std::string("evidence.") + std::string(element_type));
        return true;
      }
      structReader inner(e.is_null() ? kEmpty : e, type_ + "." + std::string(key));
      fn(inner);
      if (!inner.ok()) {
        err_ = inner.error();
        return true;
      }
    }
    return true;
  });
}

}  // namespace qm::evidence
