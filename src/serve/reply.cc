/*
 * Turns results and errors into HTTP replies and reads JSON request bodies. An error made by
 * Refusal carries a coded payload through its wrappers; writeErr finds it again with refusalOf and
 * sends it through refuse, which most refusals here end in. Headers must be set before
 * WriteHeader, and a function that returns a bool after refusing has already answered, so its
 * caller must stop. The body readers share firstValueEnd, which only finds where a value ends and
 * leaves its syntax to the decoder.
 */
#include "serve/reply.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "control/lease_keeper.h"
#include "control/session_api.h"
#include "hash/hash.h"
#include "json/container_end.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/span.h"
#include "log/log.h"
#include "platform/oserror.h"
#include "text/strings.h"

namespace qm::serve {

struct Reason {
  std::string Code;
  std::string Error;
  nlohmann::ordered_json Params;  // null or an object; left out when empty
};

// The status stands beside the reason because it goes into the status line and not into the JSON
// body.
struct coded {
  Reason reason;
  int status = 0;
};

namespace {

// Bounds decodeBody only; decodeLenient sets no size limit.
constexpr size_t kStrictBodyLimit = 65536;
constexpr int kBodyDepthLimit = 256;

nlohmann::ordered_json reasonJSON(const Reason& r) {
  nlohmann::ordered_json j;
  j["code"] = r.Code;
  j["error"] = r.Error;
  if (r.Params.is_object() && !r.Params.empty()) j["params"] = r.Params;
  return j;
}

// The end of the first JSON value in text (after leading blanks), or npos
// when it is unfinished or nests deeper than the limit.
size_t firstValueEnd(std::string_view text) {
  // Brackets are counted, not matched by kind, so "[}" has an end too and the decoder must reject
  // it. For a blank followed by {"a":1} and more text the result is 8, just past the closing
  // brace.
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '"':
        // Jumps to the closing quote, so brackets inside a string do not change the depth.
        i = json::StringClose(text, i + 1);
        if (i == std::string_view::npos) return i;
        if (depth == 0) return i + 1;
        break;
      case '{':
      case '[':
        // 256 open levels pass; the 257th gives npos.
        if (++depth > kBodyDepthLimit) return std::string_view::npos;
        break;
      case '}':
      case ']':
        // A closing bracket with nothing open, as in "]" or "1]".
        if (--depth < 0) return std::string_view::npos;
        if (depth == 0) return i + 1;
        break;
      default:
        // A bare number, true, false or null at the top ends at a delimiter.
        if (depth == 0 && (blank(c) || c == ',')) return i;
    }
  }
  // Text that runs out at depth 0 was a bare value such as true; at a greater depth a container is
  // still open.
  return depth == 0 ? text.size() : std::string_view::npos;
}

}  // namespace

void refuse(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  refuse(w, status, code, message, nullptr);
}

void refuse(ResponseWriter& w, int status, std::string_view code, std::string_view message,
            const nlohmann::ordered_json& params) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // The status has gone out by now, so a failed encoding can only be logged.
  auto body = json::Encode(refusalBody(code, message, params),
                           json::EncodeOptions{.trailing_newline = true});
  if (!body) {
    log::Warn("serve: refuse encode failed", {{"err", body.error()}});
    return;
  }
  if (!w.Write(*body)) log::Warn("serve: refuse write failed", {{"err", "client gone"}});
}

nlohmann::ordered_json refusalBody(std::string_view code, std::string_view message, const nlohmann::ordered_json& params) {
  return reasonJSON(Reason{std::string(code), std::string(message), params});
}

void refuseMissing(ResponseWriter& w, std::string_view field) {
  refuse(w, 400, "request.missing_field", "missing " + std::string(field), {{"field", field}});
}

Error Refusal(int status, std::string_view code, const Error& cause) { return Refusal(status, code, cause, nullptr); }

// Without a cause the code doubles as the text, so a refusal never goes out with no words unless
// the code is empty too. The cause stays wrapped inside the new error.
Error Refusal(int status, std::string_view code, const Error& cause, nlohmann::ordered_json params) {
  Error c = cause ? cause : Error::New(std::string(code));
  coded payload{Reason{std::string(code), c.Message(), std::move(params)}, status};
  return Error::Typed(std::move(payload), c.Message(), c);
}

Error busyErr(std::string_view code, std::string_view message) {
  return Refusal(409, code, Error::New(std::string(message)));
}

const coded* refusalOf(const Error& err) { return As<coded>(err); }

// A carried status beats the fallback: an error made with Refusal(502, ...) goes out as 502 even
// when the caller passes 409. The fallback serves only the plain text reply at the end.
void writeErr(ResponseWriter& w, int fallback_status, const Error& err) {
  if (const coded* c = refusalOf(err)) {
    refuse(w, c->status, c->reason.Code, c->reason.Error, c->reason.Params);
    return;
  }
  if (refuseUnparsedConfig(w, err)) return;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the error's text.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(fallback_status);
  w.Write((err ? err.Message() : std::string()) + "\n");
}

bool refuseUnparsedConfig(ResponseWriter& w, const Error& err) {
  auto problem = control::ConfigProblemFromError(err);
  if (!problem) return false;
  // Every key goes out, empty or 0, so the front end can show the file, the line and the repair.
  nlohmann::ordered_json params = {{"path", problem->Path},
                                   {"line", problem->Line},
                                   {"excerpt", problem->Excerpt},
                                   {"repair", problem->Repair},
                                   {"recovered", problem->Recovered}};
  refuse(w, 409, "config.unparsed", err.Message(), params);
  return true;
}

void rebuildFailed(ResponseWriter& w, const Error& err) {
  refuse(w, 409, "runtime.rebuild_failed", err.Message(), {{"detail", err.Message()}});
}

// A configuration that does not parse takes precedence over the status and code passed in.
void saveFailed(ResponseWriter& w, int status, std::string_view code, const Error& err) {
  if (refuseUnparsedConfig(w, err)) return;
  refuse(w, status, code, err.Message(), {{"detail", err.Message()}});
}

// A lease error may come from a folder that cannot be written and not from another holder, so
// those two cases get their own status: 403 for read-only, 507 for full. The rest is 409.
void sessionInUse(ResponseWriter& w, const Error& lease_err) {
  std::string msg = control::SessionRefusalMessage(lease_err);
  switch (platform::WriteBlockOf(lease_err)) {
    case platform::WriteBlock::ReadOnly:
      return refuse(w, 403, "session.folder_read_only", msg, {{"detail", msg}});
    case platform::WriteBlock::Full:
      return refuse(w, 507, "session.folder_full", msg, {{"detail", msg}});
    case platform::WriteBlock::None:
      break;
  }
  refuse(w, 409, "busy.session_in_use", msg, {{"detail", msg}});
}

void badValue(ResponseWriter& w, std::string_view field, const std::vector<std::string>& allowed) {
  std::string msg = std::string(field) + " is not one of " + text::Join(allowed, ", ");
  refuse(w, 400, "request.bad_value", msg, {{"field", field}, {"allowed", allowed}});
}

// Text after the first value is ignored: {"a":1} followed by junk decodes as the object.
Result<nlohmann::json> decodeLenient(std::string_view body) {
  size_t end = firstValueEnd(body);
  if (end == std::string_view::npos) return Failf("the request body could not be read");
  return json::Decode(body.substr(0, end));
}

// False does not prove the body bad; refuseMalformedBody then takes its longer way to decide.
bool bodyPassesAtOnce(std::string_view body) { return json::FirstContainerValid(body, kBodyDepthLimit); }

bool refuseMalformedBody(ResponseWriter& w, std::string_view body) {
  if (ascii::TrimSpace(body).empty()) return false;
  // The usual body, an object, in one pass; any other the long way below,
  // which also words the refusal.
  if (bodyPassesAtOnce(body)) return false;
  // With no end found the whole body is examined, so the decoder can say where it breaks. Leading
  // blanks stay in either way, so the offset reported counts from the start of the body.
  const size_t end = firstValueEnd(body);
  const std::string_view first = end == std::string_view::npos ? body : body.substr(0, end);
  // A scan without a tree for the usual body; the decoder only to say what is wrong.
  if (json::Valid(first)) return false;
  auto v = json::Decode(first);
  if (v) return false;
  const auto* syntax = As<json::SyntaxError>(v.error());
  // Only syntax errors are refused here; another kind of decoding error is left to whoever reads
  // the body next.
  if (!syntax) return false;
  refuse(w, 400, "request.bad_body",
         fmt::format("the request body could not be read: {} at byte {}", syntax->msg, syntax->offset),
         {{"offset", syntax->offset}});
  return true;
}

// On failure the refusal is already sent and out is unchanged. A body of null succeeds and leaves
// out null, so callers must be ready for a value that is not an object.
bool decodeBody(ResponseWriter& w, const Request& r, std::initializer_list<std::string_view> fields,
                nlohmann::json& out) {
  auto fail = [&] {
    refuse(w, 400, "request.bad_body", "the request body could not be read");
    return false;
  };
  // The cap concerns the first value and not the whole body: 70,000 bytes whose object ends at
  // byte 100 are accepted.
  if (r.Body.size() > kStrictBodyLimit) {
    // A value that ends inside the cap is read; one that needs more is refused.
    size_t end = firstValueEnd(std::string_view(r.Body).substr(0, kStrictBodyLimit));
    if (end == std::string_view::npos) return fail();
  }
  auto v = decodeLenient(std::string_view(r.Body).substr(0, std::min(r.Body.size(), kStrictBodyLimit)));
  if (!v) return fail();
  if (v->is_object()) {
    for (const auto& [k, _] : v->items()) {
      bool known = false;
      for (auto f : fields) known = known || f == k || json::KeyEqualFold(f, k);
      if (!known) return fail();
    }
  } else if (!v->is_null()) {
    return fail();
  }
  out = std::move(*v);
  return true;
}

void writeJSONBytes(ResponseWriter& w, int status, std::string_view bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Two writes rather than a copy of the body for its line end: writers buffer anyway.
  if (w.Write(bytes)) w.Write("\n");
}

void writeJSONBytes(ResponseWriter& w, int status, std::string&& bytes) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The line end goes into the caller's own buffer, so the body leaves in one write.
  bytes += '\n';
  w.WriteString(std::move(bytes));
}

void writeJSONStatus(ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  auto body = json::Encode(v);
  if (!body) {
    log::Warn(status == 200 ? "serve: writeJSON encode failed" : "serve: writeJSONStatus encode failed",
              {{"err", body.error()}});
    return;
  }
  writeJSONBytes(w, status, std::move(*body));
}

void writeJSON(ResponseWriter& w, const nlohmann::ordered_json& v) { writeJSONStatus(w, 200, v); }

void writeJSONCached(ResponseWriter& w, const Request& r, const nlohmann::ordered_json& v) {
  auto body = json::Encode(v);
  // Nothing has been sent at this point, so the failure can still become a proper 500.
  if (!body) {
    log::Warn("serve: writeJSONCached marshal failed", {{"err", body.error()}});
    refuse(w, 500, "internal.failed", "something went wrong on this side");
    return;
  }
  const std::string tag = jsonBytesTag(*body);
  writeJSONBytesTagged(w, r, std::move(*body), tag);
}

// The quotes belong to the tag, as HTTP requires; with the 64 hex digits it is 66 characters long.
std::string jsonBytesTag(std::string_view bytes) { return "\"" + hash::Sha256Hex(bytes) + "\""; }

// The tag must have been made from these same bytes, or a 304 would confirm a stale copy. The
// header is compared as one string, so a list of tags gets the full reply. No line end is added,
// unlike in writeJSONBytes.
void writeJSONBytesTagged(ResponseWriter& w, const Request& r, std::string&& bytes, const std::string& tag) {
  if (r.Header.Get("If-None-Match") == tag) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("ETag", tag);
  // The browser may keep the body but must ask again before each use, which is what brings
  // If-None-Match back here.
  w.Header().Set("Cache-Control", "private, max-age=0, must-revalidate");
  w.WriteHeader(200);
  w.WriteString(std::move(bytes));
}

void responseWriter::WriteHeader(int status) {
  // Only the first status is kept for the log; later calls are still passed on to the inner
  // writer.
  if (!wrote_) {
    wrote_ = true;
    status_ = status;
  }
  inner_.WriteHeader(status);
}

bool responseWriter::Write(std::string_view data) {
  // A body written without a status implies 200, the initial value of status_; marking it written
  // keeps a later WriteHeader from changing that.
  wrote_ = true;
  return inner_.Write(data);
}

bool responseWriter::WriteString(std::string&& data) {
  wrote_ = true;
  return inner_.WriteString(std::move(data));
}

void responseWriter::Flush() {
  // Makes Flush harmless on a writer that cannot flush.
  if (inner_.CanFlush()) inner_.Flush();
}

}  // namespace qm::serve
