/*
 * Reads the JSON arguments of a tool call and holds small helpers for its errors and time limits.
 * ArgReader::Parse decodes the text once and gives back a reader that owns the document; the typed
 * getters then look up one key at a time in it. A getter writes to its out parameter only when the
 * key holds a fitting value, so callers set defaults first. An absent or null key counts as
 * success and leaves the default alone.
 */
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "platform/oserror.h"
#include "text/printf.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

namespace {

std::string KindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

}  // namespace

ArgReader::ArgReader() = default;
ArgReader::~ArgReader() = default;
ArgReader::ArgReader(ArgReader&&) noexcept = default;

Result<ArgReader> ArgReader::Parse(std::string_view args, std::string_view type) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  // A bare null becomes an empty object, so every later lookup finds no key and the defaults
  // stand.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type builtin.{}", KindName(doc), type);
  }
  ArgReader r;
  r.obj_ = std::make_unique<nlohmann::json>(std::move(doc));
  r.type_ = type;
  return r;
}

Result<> ArgReader::Str(std::string_view key, std::string& out) const {
  const nlohmann::json* v = json::FindKeyFold(*obj_, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type string", KindName(*v), type_, key);
  }
  out = v->get<std::string>();
  return Ok();
}

Result<> ArgReader::Int(std::string_view key, int64_t& out) const {
  const nlohmann::json* v = json::FindKeyFold(*obj_, key);
  if (!v || v->is_null()) return Ok();
  // Unsigned values above INT64_MAX would not fit the signed result, so 9223372036854775808 falls
  // through to the number error. A value held as floating point goes there too.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number()) {
    return Failf("json: cannot unmarshal number {} into Go struct field {}.{} of type int", v->dump(), type_, key);
  }
  return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type int", KindName(*v), type_, key);
}

// Lets a caller tell an explicit value from a default, which the getters' results do not show.
bool ArgReader::Given(std::string_view key) const {
  const nlohmann::json* v = json::FindKeyFold(*obj_, key);
  return v && !v->is_null();
}

Result<> ArgReader::Bool(std::string_view key, bool& out) const {
  const nlohmann::json* v = json::FindKeyFold(*obj_, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) {
    return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type bool", KindName(*v), type_, key);
  }
  out = v->get<bool>();
  return Ok();
}

Error invalidArgs(const Error& err) { return text::GoErrorf("invalid args: %w", err); }

// Zero and negative values select 30 seconds; larger ones are capped, so 1000 gives 300.
std::chrono::seconds searchTimeout(int64_t seconds) {
  if (seconds < 1) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min<int64_t>(seconds, 300));
}

std::string formatTimeout(std::chrono::seconds d) {
  const int64_t total = d.count();
  // Minutes are printed once hours are present, even when zero: 3600 gives "1h0m0s", 65 gives
  // "1m5s" and 0 gives "0s".
  const int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

bool deadlinePassed(const Context& ctx) { return Is(ctx.Err(), kDeadlineExceeded); }

Error notExistError(std::string_view op, std::string_view p) {
  return Error::New(text::Sprintf("%s %s: file does not exist", op, p));
}

}  // namespace qm::tool::builtin
