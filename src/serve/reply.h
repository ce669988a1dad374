// The one family of replies of every route: JSON success replies (plain, with
// a status, or guarded by an entity tag), refusals ({code, error, params}),
// errors that carry their own refusal through any wrapping (Refusal), and the
// two body readers (strict and lenient).
//
//   if (in.input.empty()) return refuseMissing(w, "input");
//   return writeErr(w, 500, busyErr("busy.switch_model", "cannot switch model ..."));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "serve/http.h"

namespace qm::serve {

// The payload of an error that carries its refusal (status, code, text and
// params); the error's message is its cause's.
struct coded;

// params is null or an object; left out when empty.
void refuse(ResponseWriter& w, int status, std::string_view code, std::string_view message);
void refuse(ResponseWriter& w, int status, std::string_view code, std::string_view message,
            const nlohmann::ordered_json& params);
// A refusal's body as refuse writes it: {"code", "error", "params" when not empty}.
nlohmann::ordered_json refusalBody(std::string_view code, std::string_view message, const nlohmann::ordered_json& params);
// The missing-field refusal: 400 "request.missing_field" "missing <key>" {field}.
void refuseMissing(ResponseWriter& w, std::string_view field);
Error Refusal(int status, std::string_view code, const Error& cause);
Error Refusal(int status, std::string_view code, const Error& cause, nlohmann::ordered_json params);
Error busyErr(std::string_view code, std::string_view message);
// The refusal an error carries, or none.
const coded* refusalOf(const Error& err);
// A refusal an error carries, else 409 "config.unparsed" for a configuration
// file that does not parse, else plain text with the fallback status.
void writeErr(ResponseWriter& w, int fallback_status, const Error& err);
// 409 "config.unparsed" {path, line, excerpt, repair, recovered} when the error
// carries a configuration file that does not parse; false, nothing written, otherwise.
bool refuseUnparsedConfig(ResponseWriter& w, const Error& err);
void rebuildFailed(ResponseWriter& w, const Error& err);
void saveFailed(ResponseWriter& w, int status, std::string_view code, const Error& err);
// 409 "busy.session_in_use" with the in-use text of the lease error.
void sessionInUse(ResponseWriter& w, const Error& lease_err);
void badValue(ResponseWriter& w, std::string_view field, const std::vector<std::string>& allowed);

// Strict: at most 65,536 bytes, one JSON value, no key outside fields (keys
// match exactly or without regard to case). Refuses 400 "request.bad_body" and
// gives false on any failure.
bool decodeBody(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> fields,
                nlohmann::json& out);
// Lenient: the first JSON value of the body, unknown keys ignored.
Result<nlohmann::json> decodeLenient(std::string_view body);
// A body whose first value is not JSON: 400 "request.bad_body" naming the
// syntax error and its byte offset, so a typo does not read as a missing
// field. False, nothing written, for a blank body or one that parses.
bool refuseMalformedBody(ResponseWriter& w, std::string_view body);
// Whether a body passes that check in its one pass (the usual body, a valid object).
bool bodyPassesAtOnce(std::string_view body);

void writeJSON(ResponseWriter& w, const nlohmann::ordered_json& v);
void writeJSONStatus(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// Pre-encoded JSON bytes (no line end) written as writeJSON would. Taking
// the string spares a large body a copy (one byte of spare capacity takes the line end).
void writeJSONBytes(ResponseWriter& w, int status, std::string_view bytes);
void writeJSONBytes(ResponseWriter& w, int status, std::string&& bytes);
void writeJSONCached(ResponseWriter& w, const Request& r, const nlohmann::ordered_json& v);
// Pre-encoded JSON bytes under the entity tag of those bytes: 304 when the
// request already holds it.
void writeJSONBytesTagged(ResponseWriter& w, const Request& r, std::string&& bytes, const std::string& tag);
// The entity tag writeJSONCached gives bytes.
std::string jsonBytesTag(std::string_view bytes);

// Keeps the status a handler wrote, for the request log.
class responseWriter : public ResponseWriter {
 public:
  explicit responseWriter(ResponseWriter& inner) : inner_(inner) {}
  HeaderMap& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteString(std::string&& data) override;
  bool CanFlush() const override { return inner_.CanFlush(); }
  void Flush() override;
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_ = false;
};

}  // namespace qm::serve
