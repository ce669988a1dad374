// The writer side of a field list (json/fields.h) as a JSON tree, for a
// record that a larger document embeds: the same keys, order and omit rules
// as FieldWriter, so the tree encodes to FieldWriter's bytes.
//
//   nlohmann::ordered_json j = json::FieldTree::Of(view, ViewFields{});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/fields.h"

namespace qm::json {

class FieldTree {
 public:
  template <class T, class F>
  static nlohmann::ordered_json Of(const T& rec, F&& fields) {
    FieldTree t;
    fields(t, rec);
    return std::move(t.out_);
  }

  void String(std::string_view key, std::string_view v, Omit omit = Omit::kNever, std::string_view = {}) {
    if (omit == Omit::kEmpty && v.empty()) return;
    put(key, std::string(v));
  }
  void Bool(std::string_view key, bool v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && !v) return;
    put(key, v);
  }
  template <class I>
  void Int(std::string_view key, I v, Omit omit = Omit::kNever, std::string_view = {}) {
    if (omit == Omit::kEmpty && v == 0) return;
    put(key, static_cast<int64_t>(v));
  }
  void Uint(std::string_view key, uint64_t v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v == 0) return;
    put(key, v);
  }
  void Strings(std::string_view key, const std::vector<std::string>& v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    put(key, v);
  }
  // Written only when set (false included).
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (v) put(key, *v);
  }
  // Written only when set (and, with kOmitEmpty, not empty).
  void OptStrings(std::string_view key, const std::optional<std::vector<std::string>>& v, Omit omit = Omit::kNever) {
    if (v) Strings(key, *v, omit);
  }
  void OptStringMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& v,
                    Omit omit = Omit::kNever) {
    if (v) StringMap(key, *v, omit);
  }
  // A map[string]string in key order.
  void StringMap(std::string_view key, const std::map<std::string, std::string>& v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, s] : v) o[k] = s;
    put(key, std::move(o));
  }
  template <class T, class F>
  void Nested(std::string_view key, const T& v, std::string_view, std::string_view, F&& fields) {
    put(key, Of(v, fields));
  }
  template <class T, class F>
  void Object(std::string_view key, const std::optional<T>& v, std::string_view, std::string_view, F&& fields) {
    if (v) put(key, Of(*v, fields));
  }
  template <class T, class F>
  void Records(std::string_view key, const std::vector<T>& v, std::string_view, std::string_view, F&& fields,
               Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(Of(e, fields));
    put(key, std::move(a));
  }
  // codec.Tree(value) gives the member; with kOmitEmpty it is left out when
  // codec.Empty(value).
  template <class T, class C>
  void Custom(std::string_view key, const T& v, const C& codec, Omit omit = Omit::kNever) {
    if constexpr (requires { codec.Empty(v); }) {
      if (omit == Omit::kEmpty && codec.Empty(v)) return;
    }
    put(key, codec.Tree(v));
  }

 private:
  FieldTree() : out_(nlohmann::ordered_json::object()) {}
  template <class V>
  void put(std::string_view key, V&& v) {
    out_[std::string(key)] = std::forward<V>(v);
  }

  nlohmann::ordered_json out_;
};

}  // namespace qm::json
