// Reading records out of decoded JSON the way Go's decoder fills a struct:
// keys match exactly first, then without regard to case; null and absent
// members leave a field alone; a member of the wrong kind fails with Go's
// UnmarshalTypeError text, naming the field by its path from the top record.
//
//   QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "CostQuote", "billing.CostQuote"));
//   QM_TRY(r.String("currency", q.Currency));
//   QM_TRY(r.Records("lines", "Line", "billing.Line", [&](const json::Record& line) -> Result<> { ... }));
//
// With ordered_json every member whose key folds to the field's is read in
// document order (the last one decides, a wrong one fails), as Go does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::json {

// Go's name for the kind of a JSON value in decode errors: "object",
// "array", "string", "number", "bool" or "null".
std::string_view KindName(const nlohmann::json& v);
std::string_view KindName(const nlohmann::ordered_json& v);

// "json: cannot unmarshal <kind> into Go struct field <field> of type <go_type>"
Error FieldTypeError(std::string_view kind, std::string_view field, std::string_view go_type);
// "json: cannot unmarshal <kind> into Go value of type <go_type>"
Error ValueTypeError(std::string_view kind, std::string_view go_type);

// Decoders of one value into a field, Go's rules: null leaves out alone and
// succeeds; a value of another kind returns false (out is then unspecified).
// An integer outside int64 is a mismatch; a list's null elements read as "".
template <class J>
bool DecodeString(const J& v, std::string& out);
template <class J>
bool DecodeBool(const J& v, bool& out);
template <class J>
bool DecodeInt(const J& v, int64_t& out);
template <class J>
bool DecodeDouble(const J& v, double& out);
template <class J>
bool DecodeStrings(const J& v, std::vector<std::string>& out);

// Zero-copy reads for the hot stream decoders, which name each field by a
// fixed path (field: "streamEvent.delta.text"). Absent and null members read
// as "", 0 and nullptr.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);
Result<std::string_view> StringAt(const nlohmann::json& obj, std::string_view key, std::string_view field);
Result<int64_t> IntAt(const nlohmann::json& obj, std::string_view key, std::string_view field);
// Refused unless an object (Go type "struct").
Result<const nlohmann::json*> ObjectAt(const nlohmann::json& obj, std::string_view key, std::string_view field);
// FieldTypeError naming v's kind.
Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view go_type);

// Calls fn with each member of obj whose key folds to key, in document order
// and nulls included, until fn returns false; false then.
bool ForEachFolded(const nlohmann::ordered_json& obj, std::string_view key,
                   const std::function<bool(const nlohmann::ordered_json&)>& fn);

template <class J>
class BasicRecord {
 public:
  using Fn = std::function<Result<>(const BasicRecord&)>;
  using EntryFn = std::function<Result<>(const std::string&, const BasicRecord&)>;

  // A record over obj (an object; null or nullptr reads as an empty one).
  // type names the record in messages; path is the dotted field path from
  // the top record ("" at the top).
  BasicRecord(const J* obj, std::string type, std::string path = "");
  // The top-level value: an object, or null for an empty record; another
  // kind fails with ValueTypeError(kind, go_type).
  static Result<BasicRecord> Root(const J& v, std::string type, std::string_view go_type);

  // The member for key (exact, else case-folded), or nullptr when absent or null.
  const J* Find(std::string_view key) const;
  // "<type>.<path>.<key>": how messages name the field.
  std::string Field(std::string_view key) const;
  const std::string& Type() const { return type_; }
  // FieldTypeError for a value read at key.
  Error Mismatch(const J& v, std::string_view key, std::string_view go_type) const;

  // go_type names a named string type in messages ("taskmonitor.TaskState").
  Result<> String(std::string_view key, std::string& out, std::string_view go_type = "string") const;
  Result<> Bool(std::string_view key, bool& out) const;
  Result<> OptBool(std::string_view key, std::optional<bool>& out) const;
  // go_type names the field's Go type in messages ("int", "int64").
  Result<> Int(std::string_view key, int64_t& out, std::string_view go_type = "int") const;
  // A 32-bit field: a number outside its range is a mismatch.
  Result<> Int(std::string_view key, int& out, std::string_view go_type = "int") const;
  // Negative numbers are a mismatch.
  Result<> Uint(std::string_view key, uint64_t& out, std::string_view go_type = "uint64") const;
  Result<> OptInt(std::string_view key, std::optional<int64_t>& out, std::string_view go_type = "int") const;
  Result<> Double(std::string_view key, double& out) const;
  // A []string; replaces out when present.
  Result<> Strings(std::string_view key, std::vector<std::string>& out) const;
  Result<> OptStrings(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  // A map[string]string; members are added to out.
  Result<> StringMap(std::string_view key, std::map<std::string, std::string>& out) const;
  Result<> OptStringMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) const;
  // A map[string]int; members are added to out.
  Result<> IntMap(std::string_view key, std::map<std::string, int64_t>& out) const;

  // A nested record: fn reads it as a record named type (messages say
  // go_type on a mismatch); not called when absent or null.
  Result<> Object(std::string_view key, std::string type, std::string_view go_type, const Fn& fn) const;
  // A list of records, each handed to fn in order (a null element as an
  // empty record); go_elem_type names one element's Go type.
  Result<> Records(std::string_view key, std::string type, std::string_view go_elem_type, const Fn& fn) const;
  // An object of records, each member handed to fn in key order.
  Result<> RecordMap(std::string_view key, std::string type, std::string_view go_elem_type, const EntryFn& fn) const;

 private:
  // Calls fn for the member(s) of key that are not null; stops at an error.
  Result<> Each(std::string_view key, const std::function<Result<>(const J&)>& fn) const;
  std::string PathTo(std::string_view key) const;
  // A []string member's value; a wrong element is named by its own kind.
  Result<> ReadStrings(const J& v, std::string_view key, std::vector<std::string>& out) const;

  const J* obj_ = nullptr;
  std::string type_;
  std::string path_;
};

using Record = BasicRecord<nlohmann::json>;
using OrderedRecord = BasicRecord<nlohmann::ordered_json>;

extern template class BasicRecord<nlohmann::json>;
extern template class BasicRecord<nlohmann::ordered_json>;

}  // namespace qm::json
