// One field list per JSON record, driving both its writer and its reader, so
// a key, its order and its omit rule are written down once:
//
//   template <class V, class M>  // M is Meta or const Meta
//   void MetaFields(V& v, M& m) {
//     v.String("id", m.ID);
//     v.String("name", m.Name, json::kOmitEmpty);
//     v.Int("revision", m.Revision, json::kOmitEmpty, "int64");
//     v.Time("created_at", m.CreatedAt);
//     v.Object("in_flight", m.InFlight, "InFlight", "session.InFlight", InFlightFields<V, ...>);
//   }
//
//   json::FieldWriter w(writer);  w.Record(meta, MetaFields<json::FieldWriter, const Meta>);
//   json::FieldReader r(record);  r.Fill(meta, MetaFields<json::FieldReader, Meta>);
//
// (json/field_tree.h builds the same record as a JSON tree, for writers
// that embed it in a larger document.)
//
// The writer writes in list order with Go's omitempty where asked; the
// reader reads each key with the record reader's rules (exact key, then
// folded; absent and null leave a field alone) and keeps the first error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rare.h"

#include "base/clock.h"
#include "base/error.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/rfc3339.h"

namespace qm::json {

enum class Omit { kNever, kEmpty };
inline constexpr Omit kOmitEmpty = Omit::kEmpty;

class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}

  // The record as one object.
  template <class T, class F>
  void Record(const T& rec, F&& fields) {
    w_.BeginObject();
    fields(*this, rec);
    w_.EndObject();
  }

  void String(std::string_view key, std::string_view v, Omit omit = Omit::kNever, std::string_view = {}) {
    if (omit == Omit::kEmpty && v.empty()) return;
    w_.KeyString(key, v);
  }
  void Bool(std::string_view key, bool v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && !v) return;
    w_.KeyBool(key, v);
  }
  template <class I>
  void Int(std::string_view key, I v, Omit omit = Omit::kNever, std::string_view = {}) {
    if (omit == Omit::kEmpty && v == 0) return;
    w_.KeyInt(key, static_cast<int64_t>(v));
  }
  void Uint(std::string_view key, uint64_t v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v == 0) return;
    w_.KeyUint(key, v);
  }
  void Double(std::string_view key, double v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v == 0) return;
    w_.KeyDouble(key, v);
  }
  // Written only when set (false and 0 included).
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (v) w_.KeyBool(key, *v);
  }
  void OptInt(std::string_view key, const std::optional<int64_t>& v, std::string_view = {}) {
    if (v) w_.KeyInt(key, *v);
  }
  // An RFC 3339 time in UTC; omitted when zero if asked.
  void Time(std::string_view key, qm::Time v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && text::IsZeroTime(v)) return;
    w_.KeyString(key, text::RFC3339UTC(v));
  }
  void Strings(std::string_view key, const std::vector<std::string>& v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    w_.Key(key).BeginArray();
    for (const auto& s : v) w_.String(s);
    w_.EndArray();
  }
  // A map[string]string in key order.
  void StringMap(std::string_view key, const std::map<std::string, std::string>& v, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    w_.Key(key).BeginObject();
    for (const auto& [k, s] : v) w_.KeyString(k, s);
    w_.EndObject();
  }
  // Written only when set (and, with kOmitEmpty, not empty).
  void OptStrings(std::string_view key, const std::optional<std::vector<std::string>>& v, Omit omit = Omit::kNever) {
    if (v) Strings(key, *v, omit);
  }
  void OptStringMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& v,
                    Omit omit = Omit::kNever) {
    if (v) StringMap(key, *v, omit);
  }
  // A nested record that is always there.
  template <class T, class F>
  void Nested(std::string_view key, const T& v, std::string_view, std::string_view, F&& fields) {
    w_.Key(key);
    Record(v, fields);
  }
  // A nested record, written only when present.
  template <class T, class F>
  void Object(std::string_view key, const std::optional<T>& v, std::string_view, std::string_view, F&& fields) {
    if (!v) return;
    w_.Key(key);
    Record(*v, fields);
  }
  // A list of records; an empty list is [] unless omitted.
  template <class T, class F>
  void Records(std::string_view key, const std::vector<T>& v, std::string_view, std::string_view, F&& fields,
               Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    w_.Key(key).BeginArray();
    for (const auto& e : v) Record(e, fields);
    w_.EndArray();
  }

  // An object of records in key order (std::map sorts, as Go writes maps).
  template <class T, class F>
  void RecordMap(std::string_view key, const std::map<std::string, T>& v, std::string_view, std::string_view,
                 F&& fields, Omit omit = Omit::kNever) {
    if (omit == Omit::kEmpty && v.empty()) return;
    w_.Key(key).BeginObject();
    for (const auto& [k, e] : v) {
      w_.Key(k);
      Record(e, fields);
    }
    w_.EndObject();
  }
  // A value of the record's own kind: codec.Write(writer, value) writes it
  // and codec.Read(record, key, value) reads it; with kOmitEmpty the key is
  // left out when codec.Empty(value).
  template <class T, class C>
  void Custom(std::string_view key, const T& v, const C& codec, Omit omit = Omit::kNever) {
    if constexpr (requires { codec.Empty(v); }) {
      if (omit == Omit::kEmpty && codec.Empty(v)) return;
    }
    w_.Key(key);
    codec.Write(w_, v);
  }

  Writer& writer() { return w_; }

 private:
  Writer& w_;
};

// R is Record, or OrderedRecord for documents read with their member order.
template <class R>
class BasicFieldReader {
 public:
  explicit BasicFieldReader(const R& r) : r_(r) {}

  // Fills rec from the record; the first error, if any.
  template <class T, class F>
  Result<> Fill(T& rec, F&& fields) {
    fields(*this, rec);
    return std::move(status_);
  }

  void String(std::string_view key, std::string& v, Omit = Omit::kNever, std::string_view go_type = "string") {
    keep([&] { return r_.String(key, v, go_type); });
  }
  void String(std::string_view key, RareText& v, Omit = Omit::kNever, std::string_view go_type = "string") {
    keep([&]() -> Result<> {
      std::string s = v.take();
      Result<> r = r_.String(key, s, go_type);
      v = std::move(s);
      return r;
    });
  }
  void Bool(std::string_view key, bool& v, Omit = Omit::kNever) {
    keep([&] { return r_.Bool(key, v); });
  }
  void Int(std::string_view key, int64_t& v, Omit = Omit::kNever, std::string_view go_type = "int") {
    keep([&] { return r_.Int(key, v, go_type); });
  }
  void Int(std::string_view key, int& v, Omit = Omit::kNever, std::string_view go_type = "int") {
    keep([&] { return r_.Int(key, v, go_type); });
  }
  void Uint(std::string_view key, uint64_t& v, Omit = Omit::kNever) {
    keep([&] { return r_.Uint(key, v); });
  }
  void Double(std::string_view key, double& v, Omit = Omit::kNever) {
    keep([&] { return r_.Double(key, v); });
  }
  void OptBool(std::string_view key, std::optional<bool>& v) {
    keep([&] { return r_.OptBool(key, v); });
  }
  void OptInt(std::string_view key, std::optional<int64_t>& v, std::string_view go_type = "int") {
    keep([&] { return r_.OptInt(key, v, go_type); });
  }
  // A string member parsed as RFC 3339; absent or null leaves v alone.
  void Time(std::string_view key, qm::Time& v, Omit = Omit::kNever) {
    keep([&]() -> Result<> {
      std::string s;
      QM_TRY(r_.String(key, s));
      if (r_.Find(key) == nullptr) return Ok();
      QM_ASSIGN_OR_RETURN(v, text::ParseRFC3339(s));
      return Ok();
    });
  }
  void Strings(std::string_view key, std::vector<std::string>& v, Omit = Omit::kNever) {
    keep([&] { return r_.Strings(key, v); });
  }
  void Strings(std::string_view key, RareList<std::string>& v, Omit = Omit::kNever) {
    keep([&]() -> Result<> {
      std::vector<std::string> list = v.take();
      Result<> r = r_.Strings(key, list);
      v = std::move(list);
      return r;
    });
  }
  // Members are added to v.
  void StringMap(std::string_view key, std::map<std::string, std::string>& v, Omit = Omit::kNever) {
    keep([&] { return r_.StringMap(key, v); });
  }
  // Set only when present.
  void OptStrings(std::string_view key, std::optional<std::vector<std::string>>& v, Omit = Omit::kNever) {
    keep([&] { return r_.OptStrings(key, v); });
  }
  void OptStringMap(std::string_view key, std::optional<std::map<std::string, std::string>>& v,
                    Omit = Omit::kNever) {
    keep([&] { return r_.OptStringMap(key, v); });
  }
  // Read into v itself; absent or null leaves it alone.
  template <class T, class F>
  void Nested(std::string_view key, T& v, std::string_view type, std::string_view go_type, F&& fields) {
    keep([&]() -> Result<> {
      return r_.Object(key, std::string(type), go_type, [&](const R& sub) -> Result<> {
        QM_ASSIGN_OR_RETURN(v, readOne<T>(sub, fields));
        return Ok();
      });
    });
  }
  // Set only when present.
  template <class T, class F>
  void Object(std::string_view key, std::optional<T>& v, std::string_view type, std::string_view go_type,
              F&& fields) {
    keep([&]() -> Result<> {
      return r_.Object(key, std::string(type), go_type, [&](const R& sub) -> Result<> {
        QM_ASSIGN_OR_RETURN(v, readOne<T>(sub, fields));
        return Ok();
      });
    });
  }
  template <class T, class F>
  void Records(std::string_view key, std::vector<T>& v, std::string_view type, std::string_view go_elem_type,
               F&& fields, Omit = Omit::kNever) {
    keep([&]() -> Result<> {
      std::vector<T> out;
      QM_TRY(r_.Records(key, std::string(type), go_elem_type, [&](const R& sub) -> Result<> {
        QM_ASSIGN_OR_RETURN(T rec, readOne<T>(sub, fields));
        out.push_back(std::move(rec));
        return Ok();
      }));
      if (r_.Find(key) != nullptr) v = std::move(out);
      return Ok();
    });
  }

  // Members are added to v.
  template <class T, class F>
  void RecordMap(std::string_view key, std::map<std::string, T>& v, std::string_view type,
                 std::string_view go_elem_type, F&& fields, Omit = Omit::kNever) {
    keep([&]() -> Result<> {
      return r_.RecordMap(key, std::string(type), go_elem_type,
                          [&](const std::string& k, const R& sub) -> Result<> {
                            QM_ASSIGN_OR_RETURN(v[k], readOne<T>(sub, fields));
                            return Ok();
                          });
    });
  }
  template <class T, class C>
  void Custom(std::string_view key, T& v, const C& codec, Omit = Omit::kNever) {
    keep([&] { return codec.Read(r_, key, v); });
  }
  template <class T, class C>
  void Custom(std::string_view key, RareList<T>& v, const C& codec, Omit = Omit::kNever) {
    keep([&]() -> Result<> {
      std::vector<T> list = v.take();
      Result<> r = codec.Read(r_, key, list);
      v = std::move(list);
      return r;
    });
  }

  const R& record() const { return r_; }

 private:
  template <class T, class F>
  static Result<T> readOne(const R& sub, F& fields) {
    T rec{};
    QM_TRY(BasicFieldReader(sub).Fill(rec, fields));
    return rec;
  }

  template <class Fn>
  void keep(Fn&& fn) {
    if (!status_) return;
    status_ = fn();
  }

  const R& r_;
  Result<> status_ = Ok();
};

using FieldReader = BasicFieldReader<Record>;
using OrderedFieldReader = BasicFieldReader<OrderedRecord>;

// The keys of a field list in order, for readers that refuse unknown keys.
class FieldKeys {
 public:
  template <class T, class F>
  static std::vector<std::string_view> Of(F&& fields) {
    FieldKeys k;
    T rec{};
    fields(k, rec);
    return std::move(k.keys_);
  }

  template <class... A>
  void String(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Bool(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Int(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Uint(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Double(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void OptBool(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void OptInt(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Time(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Strings(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void StringMap(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void OptStrings(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void OptStringMap(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Nested(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Object(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Records(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void RecordMap(std::string_view key, A&&...) { keys_.push_back(key); }
  template <class... A>
  void Custom(std::string_view key, A&&...) { keys_.push_back(key); }

 private:
  std::vector<std::string_view> keys_;
};

}  // namespace qm::json
