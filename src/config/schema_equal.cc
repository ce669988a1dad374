// Field-by-field comparison of configuration records through the schema
// tables: the read-back checks of the writers use it.
#include <nlohmann/json.hpp>

#include "config/schema.h"

namespace qm::config::schema {
namespace {

using Strings = std::vector<std::string>;
using IntMap = std::map<std::string, int64_t>;
using AnyMap = std::map<std::string, nlohmann::json>;
using OptStrings = std::optional<Strings>;

// The cast is unchecked: T must be exactly the member type that KindOf maps to the kind at hand,
// or the read is undefined.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}

// Declared ahead because the two functions call each other, one level deeper for each nested
// record.
bool recordEqual(const Record& rec, const void* a, const void* b);

// Whether the member a equals the member b; b null stands for the zero value
// a fresh record holds (what an array-of-tables entry is decoded onto).
bool fieldEqual(const Field& f, const void* a, const void* b) {
  switch (f.kind) {
    case Kind::String: return b ? as<std::string>(a) == as<std::string>(b) : as<std::string>(a).empty();
    case Kind::Int: return as<int64_t>(a) == (b ? as<int64_t>(b) : 0);
    // Exact comparison without tolerance, so a NaN differs even from itself.
    case Kind::Float: return as<double>(a) == (b ? as<double>(b) : 0.0);
    case Kind::Bool: return as<bool>(a) == (b ? as<bool>(b) : false);
    case Kind::OptBool:
      // Absent is the zero value here, so with b null an optional that holds false is unequal.
      return b ? as<std::optional<bool>>(a) == as<std::optional<bool>>(b) : !as<std::optional<bool>>(a);
    case Kind::OptInt:
      return b ? as<std::optional<int64_t>>(a) == as<std::optional<int64_t>>(b) : !as<std::optional<int64_t>>(a);
    case Kind::StringList: return b ? as<Strings>(a) == as<Strings>(b) : as<Strings>(a).empty();
    case Kind::OptStringList: return b ? as<OptStrings>(a) == as<OptStrings>(b) : !as<OptStrings>(a);
    case Kind::StringMap: return b ? as<StringMap>(a) == as<StringMap>(b) : as<StringMap>(a).empty();
    case Kind::IntMap: return b ? as<IntMap>(a) == as<IntMap>(b) : as<IntMap>(a).empty();
    case Kind::AnyMap: return b ? as<AnyMap>(a) == as<AnyMap>(b) : as<AnyMap>(a).empty();
    case Kind::Table: return recordEqual(*f.sub(), a, b);
    case Kind::OptTable: {
      const void* ga = f.ops->get(a);
      const void* gb = b ? f.ops->get(b) : nullptr;
      // With either side absent, equal only if both are: a present sub-record whose fields are all
      // zero still differs from an absent one.
      if (!ga || !gb) return ga == gb;
      return recordEqual(*f.sub(), ga, gb);
    }
    case Kind::TableList: {
      const size_t n = f.ops->size(a);
      // With b null only an empty list passes, so the loop never hands a null container to cat.
      if (n != (b ? f.ops->size(b) : 0)) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!recordEqual(*f.sub(), f.ops->cat(a, i), f.ops->cat(b, i))) return false;
      }
      return true;
    }
    case Kind::TableMap: {
      const Strings ka = f.ops->keys(a);
      // Both key lists come in map order, so equal lists mean equal key sets and neither find
      // below returns null.
      if (ka != (b ? f.ops->keys(b) : Strings{})) return false;
      for (const std::string& k : ka) {
        if (!recordEqual(*f.sub(), f.ops->find(a, k), f.ops->find(b, k))) return false;
      }
      return true;
    }
  }
  // A kind without a case above ends here and counts as equal.
  return true;
}

bool recordEqual(const Record& rec, const void* a, const void* b) {
  for (const Field& f : rec.fields) {
    // A null b is passed down as null, since cmember would form a member address from it. Members
    // without a table entry are not compared.
    if (!fieldEqual(f, f.cmember(a), b ? f.cmember(b) : nullptr)) return false;
  }
  return true;
}

}  // namespace

bool FieldEqual(const Field& f, const void* a, const void* b) { return fieldEqual(f, a, b); }
bool RecordEqual(const Record& rec, const void* a, const void* b) { return recordEqual(rec, a, b); }

}  // namespace qm::config::schema
