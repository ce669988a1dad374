// A streaming JSON writer for records whose ToJSON fixes the field order and
// the omit-when-empty rules, without building a json tree. Output is the same
// as Encode gives for the equivalent tree (escapes, numbers, indentation).
//
//   Writer w;
//   w.BeginObject().KeyString("role", m.role).KeyStringOmitEmpty("name", m.name);
//   w.Key("tool_calls").BeginArray(); ... w.EndArray();
//   w.EndObject();
//   QM_ASSIGN_OR_RETURN(std::string text, std::move(w).Finish());
//
// The first failure (NaN, invalid raw text) sticks: later calls are ignored
// and Finish returns it. Calls out of order (a Key inside an array, an
// unbalanced End, a second top-level value) are reported the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "json/encode.h"

namespace qm::json {

class Writer {
 public:
  explicit Writer(const EncodeOptions& opts = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Raw JSON text, checked and compacted like json.RawMessage; empty is null.
  Writer& Raw(std::string_view text);
  // Text a compact writer wrote (valid and compact, so never checked
  // again): appended as it stands; indented output takes it as Raw.
  Writer& Encoded(std::string_view text);
  // A whole tree, encoded as Encode would.
  Writer& Value(const nlohmann::json& v);
  Writer& Value(const nlohmann::ordered_json& v);

  // Key and value in one call; the OmitEmpty forms write nothing for "",
  // 0, false or empty raw text (Go's omitempty).
  Writer& KeyString(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& KeyInt(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& KeyUint(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& KeyDouble(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& KeyBool(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& KeyRaw(std::string_view key, std::string_view text) { return Key(key).Raw(text); }
  Writer& KeyStringOmitEmpty(std::string_view key, std::string_view v) { return v.empty() ? *this : KeyString(key, v); }
  Writer& KeyIntOmitEmpty(std::string_view key, int64_t v) { return v == 0 ? *this : KeyInt(key, v); }
  Writer& KeyUintOmitEmpty(std::string_view key, uint64_t v) { return v == 0 ? *this : KeyUint(key, v); }
  Writer& KeyDoubleOmitEmpty(std::string_view key, double v) { return v == 0 ? *this : KeyDouble(key, v); }
  Writer& KeyBoolOmitEmpty(std::string_view key, bool v) { return v ? KeyBool(key, v) : *this; }
  Writer& KeyRawOmitEmpty(std::string_view key, std::string_view text) {
    return text.empty() ? *this : KeyRaw(key, text);
  }

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  // The text so far (for inspection; no trailing newline).
  std::string_view View() const { return out_; }

  // The finished text, or the first error. Leaves the writer empty.
  Result<std::string> Finish() &&;
  // Starts over, keeping the options and the buffer's capacity.
  void Reset();
  // Room for n bytes of text, when the caller knows about how long it gets.
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  struct RawSink;  // writes scanned raw text through the writer
  void Separate();
  void Newline(size_t depth);
  void SetError(Error e);
  void AppendRawString(std::string_view body);
  template <class J>
  void EncodeTree(const J& v);

  std::string out_;
  std::string stack_;  // '{' or '[' per open container
  bool need_comma_ = false;
  bool after_key_ = false;
  bool escape_html_;
  bool pretty_;
  bool trailing_newline_;
  std::string newline_;  // "\n" + prefix
  std::string indent_;
  Error err_;
};

}  // namespace qm::json
