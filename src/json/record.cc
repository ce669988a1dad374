/*
 * Turns decoded nlohmann values into C++ fields, with errors worded like those of Go's decoder.
 * Free Decode functions check one value and write it out, while BasicRecord looks members up by
 * key and adds the field's name to a failure. Its field readers go through Each, which finds the
 * member or members, skips nulls and hands the rest to a lambda; nested readers build child
 * records that carry a longer path. Records and the views returned here point into the JSON tree,
 * so the tree must outlive them and stay unchanged.
 */
#include "json/record.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

template <class J>
std::string_view kindOf(const J& v) {
  switch (v.type()) {
    case J::value_t::object: return "object";
    case J::value_t::array: return "array";
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::null: return "null";
    // nlohmann's signed, unsigned and float types all land here, since the messages know a single
    // kind of number.
    default: return "number";
  }
}

}  // namespace

std::string_view KindName(const nlohmann::json& v) { return kindOf(v); }
std::string_view KindName(const nlohmann::ordered_json& v) { return kindOf(v); }

Error FieldTypeError(std::string_view kind, std::string_view field, std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field, go_type);
}

Error ValueTypeError(std::string_view kind, std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
}

// Folds an explicit null into nullptr, so the readers below need one test for both absent and
// null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = FindKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view go_type) {
  return FieldTypeError(KindName(v), field, go_type);
}

// The view points at the string stored inside obj, so it is good for as long as that value lives
// unmodified. An absent member and an empty string give the same result.
Result<std::string_view> StringAt(const nlohmann::json& obj, std::string_view key, std::string_view field) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return std::string_view();
  if (!v->is_string()) return Fail(Mismatch(*v, field, "string"));
  return std::string_view(v->get_ref<const std::string&>());
}

Result<int64_t> IntAt(const nlohmann::json& obj, std::string_view key, std::string_view field) {
  const nlohmann::json* v = Member(obj, key);
  int64_t n = 0;
  if (v && !DecodeInt(*v, n)) return Fail(Mismatch(*v, field, "int"));
  return n;
}

// Success can still carry nullptr, for an absent or null member, so a caller has to test the
// pointer as well as the Result.
Result<const nlohmann::json*> ObjectAt(const nlohmann::json& obj, std::string_view key, std::string_view field) {
  const nlohmann::json* v = Member(obj, key);
  if (v && !v->is_object()) return Fail(Mismatch(*v, field, "struct"));
  return v;
}

bool ForEachFolded(const nlohmann::ordered_json& obj, std::string_view key,
                   const std::function<bool(const nlohmann::ordered_json&)>& fn) {
  // A value that is not an object has no members to visit, which counts as a completed walk.
  if (!obj.is_object()) return true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (KeyEqualFold(it.key(), key) && !fn(it.value())) return false;
  }
  return true;
}

template <class J>
bool DecodeString(const J& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.template get_ref<const std::string&>();
  return true;
}

template <class J>
bool DecodeBool(const J& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.template get<bool>();
  return true;
}

template <class J>
bool DecodeInt(const J& v, int64_t& out) {
  if (v.is_null()) return true;
  // The unsigned case must come first, because is_number_integer is true for unsigned values too
  // and reading a large one as int64_t would wrap it. 18446744073709551615 exceeds
  // 9223372036854775807 and is refused here.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // Floats stop here, so 1.5 is a mismatch instead of being cut to 1.
  if (!v.is_number_integer()) return false;
  out = v.template get<int64_t>();
  return true;
}

template <class J>
bool DecodeDouble(const J& v, double& out) {
  if (v.is_null()) return true;
  // Integers pass as well and are converted; beyond 2^53 the nearest double may differ from the
  // number written.
  if (!v.is_number()) return false;
  out = v.template get<double>();
  return true;
}

template <class J>
bool DecodeStrings(const J& v, std::vector<std::string>& out) {
  // Clearing comes before the kind check, so a wrong kind also leaves the list empty, unlike
  // ReadStrings.
  out.clear();  // null empties a list, as in Go
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    // A fresh string for each element is what makes a null element read as "": DecodeString
    // succeeds without touching it.
    std::string s;
    if (!DecodeString(e, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// The header only declares these templates, so callers link against the instantiations below. Use
// with another JSON type needs its own line here.
template bool DecodeString(const nlohmann::json&, std::string&);
template bool DecodeString(const nlohmann::ordered_json&, std::string&);
template bool DecodeBool(const nlohmann::json&, bool&);
template bool DecodeBool(const nlohmann::ordered_json&, bool&);
template bool DecodeInt(const nlohmann::json&, int64_t&);
template bool DecodeInt(const nlohmann::ordered_json&, int64_t&);
template bool DecodeDouble(const nlohmann::json&, double&);
template bool DecodeDouble(const nlohmann::ordered_json&, double&);
template bool DecodeStrings(const nlohmann::json&, std::vector<std::string>&);
template bool DecodeStrings(const nlohmann::ordered_json&, std::vector<std::string>&);

// Keeps a pointer, not a copy. Anything but an object is stored as nullptr, which is how a null
// list element becomes a record whose fields are all absent.
template <class J>
BasicRecord<J>::BasicRecord(const J* obj, std::string type, std::string path)
    : obj_(obj && obj->is_object() ? obj : nullptr), type_(std::move(type)), path_(std::move(path)) {}

// The record returned points at v, so v must not be a temporary that dies before the record is
// read.
template <class J>
Result<BasicRecord<J>> BasicRecord<J>::Root(const J& v, std::string type, std::string_view go_type) {
  if (!v.is_null() && !v.is_object()) return Fail(ValueTypeError(KindName(v), go_type));
  return BasicRecord(&v, std::move(type));
}

template <class J>
const J* BasicRecord<J>::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  const J* v = FindKeyFold(*obj_, key);
  return v && !v->is_null() ? v : nullptr;
}

// The prefix is the path of the enclosing record. With path "lines" and key "count" it gives
// "lines.count"; at the top it gives the bare key.
template <class J>
std::string BasicRecord<J>::PathTo(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// The type is that of the innermost record while the path runs from the top, so count inside lines
// reads "Line.lines.count".
template <class J>
std::string BasicRecord<J>::Field(std::string_view key) const {
  return type_.empty() ? PathTo(key) : type_ + "." + PathTo(key);
}

template <class J>
Error BasicRecord<J>::Mismatch(const J& v, std::string_view key, std::string_view go_type) const {
  return FieldTypeError(KindName(v), Field(key), go_type);
}

// The common walk of the field readers. The lambdas are not called for null or absent members,
// which is why those leave the caller's value as it was. After an error, values written by earlier
// matches stay written.
template <class J>
Result<> BasicRecord<J>::Each(std::string_view key, const std::function<Result<>(const J&)>& fn) const {
  if (!obj_) return Ok();
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    // Document order survives here: every folded match is read, as Go reads them.
    for (auto it = obj_->begin(); it != obj_->end(); ++it) {
      // Skipping null here means that in {"name":"a","NAME":null} the second member does not undo
      // the first.
      if (it.value().is_null() || !KeyEqualFold(it.key(), key)) continue;
      QM_TRY(fn(it.value()));
    }
    return Ok();
  } else {
    // nlohmann::json keeps members sorted by key, so document order is already lost and one lookup
    // decides.
    const J* v = Find(key);
    return v ? fn(*v) : Ok();
  }
}

template <class J>
Result<> BasicRecord<J>::String(std::string_view key, std::string& out, std::string_view go_type) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!DecodeString(v, out)) return Fail(Mismatch(v, key, go_type));
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Bool(std::string_view key, bool& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!DecodeBool(v, out)) return Fail(Mismatch(v, key, "bool"));
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::OptBool(std::string_view key, std::optional<bool>& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    // Decoding into a local keeps out as it was on a mismatch, and an explicit false ends up
    // distinct from an unset optional.
    bool b = false;
    if (!DecodeBool(v, b)) return Fail(Mismatch(v, key, "bool"));
    out = b;
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Int(std::string_view key, int64_t& out, std::string_view go_type) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!DecodeInt(v, out)) return Fail(Mismatch(v, key, go_type));
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Int(std::string_view key, int& out, std::string_view go_type) const {
  return Each(key, [&](const J& v) -> Result<> {
    int64_t n = 0;
    // Reads at 64 bits first so the range test sees the real number: 4294967296 fits int64_t but
    // is over the limit of int, and a plain cast would turn it into 0.
    if (!DecodeInt(v, n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return Fail(Mismatch(v, key, go_type));
    out = static_cast<int>(n);
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Uint(std::string_view key, uint64_t& out, std::string_view go_type) const {
  return Each(key, [&](const J& v) -> Result<> {
    // Values stored as unsigned are taken whole, up to 2^64-1. A non-negative number can also be
    // stored as signed, for instance when the tree was built from an int, so the next branch
    // accepts that form; negatives and floats fall through to the mismatch.
    if (v.is_number_unsigned()) {
      out = v.template get<uint64_t>();
    } else if (v.is_number_integer() && v.template get<int64_t>() >= 0) {
      out = static_cast<uint64_t>(v.template get<int64_t>());
    } else {
      return Fail(Mismatch(v, key, go_type));
    }
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::OptInt(std::string_view key, std::optional<int64_t>& out, std::string_view go_type) const {
  return Each(key, [&](const J& v) -> Result<> {
    int64_t n = 0;
    if (!DecodeInt(v, n)) return Fail(Mismatch(v, key, go_type));
    out = n;
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Double(std::string_view key, double& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!DecodeDouble(v, out)) return Fail(Mismatch(v, key, "float64"));
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::ReadStrings(const J& v, std::string_view key, std::vector<std::string>& out) const {
  // Checked before the clear, so a value that is not an array leaves the old list intact. A bad
  // element, in contrast, leaves the elements read before it.
  if (!v.is_array()) return Fail(Mismatch(v, key, "[]string"));
  out.clear();
  for (const J& e : v) {
    std::string str;
    if (!DecodeString(e, str)) return Fail(Mismatch(e, key, "string"));
    out.push_back(std::move(str));
  }
  return Ok();
}

template <class J>
Result<> BasicRecord<J>::Strings(std::string_view key, std::vector<std::string>& out) const {
  return Each(key, [&](const J& v) -> Result<> { return ReadStrings(v, key, out); });
}

template <class J>
Result<> BasicRecord<J>::OptStrings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    // The list is built aside and moved in once complete. An empty array therefore gives a set
    // optional holding no elements, and a failed read leaves out alone.
    std::vector<std::string> list;
    QM_TRY(ReadStrings(v, key, list));
    out = std::move(list);
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::StringMap(std::string_view key, std::map<std::string, std::string>& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!v.is_object()) return Fail(Mismatch(v, key, "map[string]string"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string s;
      if (!DecodeString(it.value(), s)) return Fail(Mismatch(it.value(), key, "string"));
      // Merges into the map: an entry with the same key is overwritten, others stay. A null member
      // stores "", because s starts empty.
      out[it.key()] = std::move(s);
    }
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::OptStringMap(std::string_view key,
                                      std::optional<std::map<std::string, std::string>>& out) const {
  return Each(key, [&](const J&) -> Result<> {
    std::map<std::string, std::string> m;
    // Each serves here as the test that a non-null member exists; StringMap then looks key up
    // again itself. With ordered_json and two matching members, each pass builds the same map
    // merged from both, so the result does not depend on how often this runs.
    QM_TRY(StringMap(key, m));
    out = std::move(m);
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::IntMap(std::string_view key, std::map<std::string, int64_t>& out) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!v.is_object()) return Fail(Mismatch(v, key, "map[string]int"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      int64_t n = 0;
      if (!DecodeInt(it.value(), n)) return Fail(Mismatch(it.value(), key, "int"));
      // A null member stores 0, replacing a value already held under that key.
      out[it.key()] = n;
    }
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::Object(std::string_view key, std::string type, std::string_view go_type, const Fn& fn) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!v.is_object()) return Fail(Mismatch(v, key, go_type));
    // The child gets the new type name but a path extended from this record, which is what Field
    // relies on. The lambda may run once per matching member, so type is copied and not moved.
    return fn(BasicRecord(&v, type, PathTo(key)));
  });
}

template <class J>
Result<> BasicRecord<J>::Records(std::string_view key, std::string type, std::string_view go_elem_type,
                                 const Fn& fn) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!v.is_array()) return Fail(Mismatch(v, key, "[]" + std::string(go_elem_type)));
    for (const J& e : v) {
      if (!e.is_null() && !e.is_object()) return Fail(Mismatch(e, key, go_elem_type));
      // A null element passes the check above and reaches fn as an empty record. The path has no
      // index, so errors in different elements name the same field.
      QM_TRY(fn(BasicRecord(&e, type, PathTo(key))));
    }
    return Ok();
  });
}

template <class J>
Result<> BasicRecord<J>::RecordMap(std::string_view key, std::string type, std::string_view go_elem_type,
                                   const EntryFn& fn) const {
  return Each(key, [&](const J& v) -> Result<> {
    if (!v.is_object()) return Fail(Mismatch(v, key, "map[string]" + std::string(go_elem_type)));
    // Entries come in the container's order: sorted by key for nlohmann::json, as written for
    // ordered_json. The entry's key goes to fn but not into the path.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const J& e = it.value();
      if (!e.is_null() && !e.is_object()) return Fail(Mismatch(e, key, go_elem_type));
      QM_TRY(fn(it.key(), BasicRecord(&e, type, PathTo(key))));
    }
    return Ok();
  });
}

// These match the extern template declarations in the header, which keep other files from
// instantiating the class themselves.
template class BasicRecord<nlohmann::json>;
template class BasicRecord<nlohmann::ordered_json>;

}  // namespace qm::json
