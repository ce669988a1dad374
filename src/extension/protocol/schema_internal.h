// Private to the protocol package: the tables that describe each record
// field by field (key, type, presence, null rule, externalizable mark,
// rules) and how to reach the member, which the decoder, the validator, the
// writer and the pointer listing all walk.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/protocol/decode.h"

namespace qm::extension::protocol {

enum class Kind : uint8_t { kString, kBool, kInt, kUint, kDouble, kRaw, kEnum, kList, kOptional, kStringMap, kRawMap, kRecord };

using TypeInfo = RecordType;
// Types refer to one another through functions, so that a record holding a
// list of its own kind (the view node) builds without recursion.
using TypeRef = const TypeInfo& (*)();

struct FieldInfo {
  std::string_view key;
  TypeRef type = nullptr;
  bool optional = false;
  bool nullable = false;
  bool externalizable = false;
  std::string_view rules;  // "nonempty", "min=N", "max=N", "sha256", comma-separated
  void* (*member)(void*) = nullptr;

  const void* Of(const void* rec) const { return member(const_cast<void*>(rec)); }
};

}  // namespace qm::extension::protocol

// Describes any value type; a record's is what the public RecordType names.
struct qm::extension::protocol::RecordType {
  Kind kind = Kind::kString;
  std::string_view name;  // record or enumeration type name
  std::vector<FieldInfo> fields;
  Result<> (*validate)(const void*) = nullptr;  // a record's own check
  std::shared_ptr<void> (*make)() = nullptr;
  // Lists and optionals: the element type; size (an optional's is 0 or 1),
  // the element at an index and a resize (an optional: 0 resets, 1 emplaces).
  TypeRef elem = nullptr;
  size_t (*size)(const void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
};

namespace qm::extension::protocol {

const TypeInfo& StringType();
const TypeInfo& BoolType();
const TypeInfo& IntType();
const TypeInfo& UintType();
const TypeInfo& DoubleType();
const TypeInfo& RawType();
const TypeInfo& StringMapType();
const TypeInfo& RawMapType();

template <class T>
struct TypeOfT {
  static const TypeInfo& Get() { return RecordTypeOf<T>(); }
};
template <>
struct TypeOfT<std::string> {
  static const TypeInfo& Get() { return StringType(); }
};
template <>
struct TypeOfT<bool> {
  static const TypeInfo& Get() { return BoolType(); }
};
template <>
struct TypeOfT<int64_t> {
  static const TypeInfo& Get() { return IntType(); }
};
template <>
struct TypeOfT<uint64_t> {
  static const TypeInfo& Get() { return UintType(); }
};
template <>
struct TypeOfT<double> {
  static const TypeInfo& Get() { return DoubleType(); }
};
template <>
struct TypeOfT<RawJSON> {
  static const TypeInfo& Get() { return RawType(); }
};
template <>
struct TypeOfT<std::map<std::string, std::string>> {
  static const TypeInfo& Get() { return StringMapType(); }
};
template <>
struct TypeOfT<std::map<std::string, RawJSON>> {
  static const TypeInfo& Get() { return RawMapType(); }
};
template <class E>
struct TypeOfT<std::vector<E>> {
  static const TypeInfo& Get() {
    static const TypeInfo t = [] {
      TypeInfo info;
      info.kind = Kind::kList;
      info.elem = &TypeOfT<E>::Get;
      info.size = [](const void* v) { return static_cast<const std::vector<E>*>(v)->size(); };
      info.at = [](void* v, size_t i) -> void* { return &(*static_cast<std::vector<E>*>(v))[i]; };
      info.resize = [](void* v, size_t n) { static_cast<std::vector<E>*>(v)->resize(n); };
      return info;
    }();
    return t;
  }
};
template <class E>
struct TypeOfT<std::optional<E>> {
  static const TypeInfo& Get() {
    static const TypeInfo t = [] {
      TypeInfo info;
      info.kind = Kind::kOptional;
      info.elem = &TypeOfT<E>::Get;
      info.size = [](const void* v) -> size_t { return static_cast<const std::optional<E>*>(v)->has_value() ? 1 : 0; };
      info.at = [](void* v, size_t) -> void* { return &**static_cast<std::optional<E>*>(v); };
      info.resize = [](void* v, size_t n) {
        auto* o = static_cast<std::optional<E>*>(v);
        if (n == 0) {
          o->reset();
        } else if (!o->has_value()) {
          o->emplace();
        }
      };
      return info;
    }();
    return t;
  }
};

}  // namespace qm::extension::protocol
