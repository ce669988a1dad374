/*
 * Turns a server's byte stream into JSON-RPC messages and back, and converts between paths and
 * file URIs. readFrame takes header lines from readLine and then copies the body; both draw on one
 * buffer that fill() tops up, with pos_ marking the first unread byte, so bytes read past one
 * frame are kept for the next. A body can then go to decodeInMsg. Outgoing bodies are built by
 * envelope() and still need encodeFrame before they are written.
 */
#include "lsp/wire.h"

#include <cctype>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "text/printf.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace qm::lsp {

namespace {

constexpr size_t kReadChunk = 4096;
// A header line longer than this is no header a server sends.
constexpr size_t kMaxHeaderLine = 64 * 1024;

const Error& errEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}

// Carried inside the Error that ToError makes, so rpcErrorCode can get the number back without
// parsing the message text.
struct rpcErrorPayload {
  int64_t code = 0;
};

}  // namespace

// Adds up to one chunk after the unread bytes; false means end of input. The buffer is reset only
// once it is fully consumed, so unread bytes stay in place.
Result<bool> FrameReader::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = read_(buf_.data() + old, kReadChunk);
  if (!n) {
    // Drops the zero bytes resize() added, or they would later be read as input.
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  return *n > 0;
}

Result<std::string> FrameReader::readLine() {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Checked only when no newline is buffered, so a stream without one does not grow the buffer
    // without end.
    if (buf_.size() - pos_ > kMaxHeaderLine) return Fail(Error::New("header line too long"));
    QM_ASSIGN_OR_RETURN(const bool more, fill());
    if (!more) return Fail(errEOF());
  }
}

Result<std::string> FrameReader::readFrame() {
  // -1 stands for no length seen, so an announced negative length is reported as missing too; of
  // repeated headers the last wins.
  int64_t length = -1;
  for (;;) {
    QM_ASSIGN_OR_RETURN(std::string line, readLine());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    constexpr std::string_view kKey = "Content-Length:";
    if (line.starts_with(kKey)) {
      const std::string rest = line.substr(kKey.size());
      auto n = text::Atoi(text::TrimSpace(rest));
      if (!n) return Fail(text::GoErrorf("bad Content-Length %q: %w", rest, n.error()));
      length = *n;
    }
  }
  if (length < 0) return Fail(Error::New("missing Content-Length header"));
  // Must come before the reserve below, which would otherwise ask for whatever size the header
  // names.
  if (length > kMaxFrameBytes) {
    return Fail(text::GoErrorf("Content-Length %d exceeds the %d-byte frame cap", length, kMaxFrameBytes));
  }
  std::string body;
  body.reserve(static_cast<size_t>(length));
  while (body.size() < static_cast<size_t>(length)) {
    // Refilling only when nothing is unread lets fill() reuse the buffer, so a large body passes
    // through it chunk by chunk.
    if (pos_ == buf_.size()) {
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Error::New("unexpected EOF"));
    }
    // Stops at the announced length: bytes buffered beyond it belong to the next frame.
    const size_t take = std::min(buf_.size() - pos_, static_cast<size_t>(length) - body.size());
    body.append(buf_, pos_, take);
    pos_ += take;
  }
  return body;
}

std::string encodeFrame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Error rpcError::ToError() const {
  return Error::Typed(rpcErrorPayload{code}, text::Sprintf("lsp error %d: %s", code, message));
}

std::optional<int64_t> rpcErrorCode(const Error& err) {
  if (const auto* p = As<rpcErrorPayload>(err)) return p->code;
  return std::nullopt;
}

std::optional<inMsg> decodeInMsg(std::string_view body) {
  auto doc = json::Decode(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  inMsg m;
  if (auto it = doc->find("id"); it != doc->end() && !it->is_null()) {
    // nlohmann also counts unsigned values as integers, so this test comes first:
    // 9223372036854775808 is rejected here instead of wrapping to a negative id.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      m.id = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      m.id = it->get<int64_t>();
    } else {
      return std::nullopt;
    }
  }
  if (auto it = doc->find("method"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.method = it->get<std::string>();
  }
  // A null result is kept as the text "null", which tells a reply with a null result from a
  // message without one; a null error below counts as absent.
  if (auto it = doc->find("result"); it != doc->end()) m.result = it->dump();
  if (auto it = doc->find("error"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    rpcError e;
    if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
      if (!c->is_number_integer()) return std::nullopt;
      e.code = c->get<int64_t>();
    }
    if (auto s = it->find("message"); s != it->end() && !s->is_null()) {
      if (!s->is_string()) return std::nullopt;
      e.message = s->get<std::string>();
    }
    m.error = std::move(e);
  }
  if (auto it = doc->find("params"); it != doc->end()) m.params = it->dump();
  return m;
}

namespace {

// nlohmann's object keeps its keys sorted, so a dump writes them in order.
std::string envelope(std::optional<int64_t> id, std::string_view method, std::optional<std::string_view> params,
                     std::optional<std::string_view> result) {
  // params and result are raw JSON spliced in as they stand, so callers must pass valid JSON; only
  // the method is escaped here.
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) out += ",\"id\":" + std::to_string(*id);
  if (!method.empty()) out += ",\"method\":" + nlohmann::json(std::string(method)).dump();
  if (params) out += ",\"params\":" + std::string(*params);
  if (result) out += ",\"result\":" + std::string(*result);
  return out + "}";
}

}  // namespace

std::string encodeRequest(int64_t id, std::string_view method, std::optional<std::string_view> params) {
  return envelope(id, method, params, std::nullopt);
}

std::string encodeNotification(std::string_view method, std::optional<std::string_view> params) {
  return envelope(std::nullopt, method, params, std::nullopt);
}

std::string encodeResponse(int64_t id, std::string_view result) { return envelope(id, "", std::nullopt, result); }

std::string answerServerRequest(int64_t id, std::string_view method, std::string_view params) {
  if (method != "workspace/configuration") return encodeResponse(id, "null");
  nlohmann::json nulls = nlohmann::json::array();
  // Params that do not decode, or hold no items array, still get an answer: an empty array.
  if (auto doc = json::Decode(params); doc && doc->is_object()) {
    if (auto it = doc->find("items"); it != doc->end() && it->is_array()) {
      for (size_t i = 0; i < it->size(); i++) nulls.push_back(nullptr);
    }
  }
  return encodeResponse(id, nulls.dump());
}

std::string pathToURI(std::string_view path, bool windows) {
  std::string p(path);
  if (windows) {
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    if (p.size() >= 2 && p[1] == ':') p.insert(p.begin(), '/');
  }
  static constexpr std::string_view kKeep = "-._~$&+,/:;=@";
  std::string out = "file://";
  // Goes byte by byte, unsigned so that bytes from 0x80 up print as two hex digits: ü in UTF-8
  // becomes %C3%BC.
  for (unsigned char c : p) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += text::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string uriToPath(std::string_view uri, bool windows) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::string(uri);
  std::string_view rest = uri.substr(kScheme.size());
  // The authority (usually empty) ends at the path's first slash.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(uri);
  rest = rest.substr(slash);
  // Cut before decoding, so an escaped %3F or %23 stays part of the path.
  if (const size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string p;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == '%') {
      if (i + 2 >= rest.size() || std::isxdigit(static_cast<unsigned char>(rest[i + 1])) == 0 ||
          std::isxdigit(static_cast<unsigned char>(rest[i + 2])) == 0) {
        return std::string(uri);  // does not parse
      }
      p += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      p += rest[i];
    }
  }
  if (windows) {
    // Runs on the decoded text, so a drive written /C%3A/ also loses its leading slash.
    if (p.size() > 2 && p[0] == '/' && p[2] == ':') p.erase(0, 1);
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

}  // namespace qm::lsp
