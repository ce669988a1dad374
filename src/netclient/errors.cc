/*
 * Builds errors that read well and can still be matched by code. When there is a sentinel or a
 * cause, the text sits on an outer node with the typed payload and that cause joined below it. The
 * lookups search a chain for the network payload, and a request error wraps its cause once more
 * with the method and the URL.
 */
#include "netclient/errors.h"

#include <cctype>

#include "text/quote.h"

namespace qm::netclient {

const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kErrClosed = Error::Sentinel("use of closed network connection");
const Error kErrBodyClosed = Error::Sentinel("http: read on closed response body");

std::string_view KindName(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::kDNS: return "dns";
    case NetErrorKind::kRefused: return "refused";
    case NetErrorKind::kUnreachable: return "unreachable";
    case NetErrorKind::kTimeout: return "timeout";
    case NetErrorKind::kTLS: return "tls";
    case NetErrorKind::kCertificate: return "certificate";
    case NetErrorKind::kNotTLS: return "not_tls";
    case NetErrorKind::kReset: return "reset";
    case NetErrorKind::kEOF: return "eof";
    case NetErrorKind::kUnexpectedEOF: return "unexpected_eof";
    case NetErrorKind::kClosed: return "closed";
    case NetErrorKind::kProxy: return "proxy";
    case NetErrorKind::kProtocol: return "protocol";
    case NetErrorKind::kOther: return "other";
  }
  // Reached by a value outside the enumerators. The switch has no default label, so a compiler
  // that checks enum switches can point out a kind added without a name.
  return "other";
}

Error MakeNetError(NetErrorKind kind, std::string text, Error sentinel, int proxy_status) {
  Error typed = Error::Typed(NetError{kind, proxy_status}, text);
  // With no sentinel there is nothing to join, and the typed node alone carries both text and
  // payload.
  if (!sentinel) return typed;
  // The typed node cannot hold a cause, so both hang under one node that
  // shows the text: As finds the payload and Is finds the sentinel.
  return Error::WithCause(std::move(text), Error::Join({typed, std::move(sentinel)}));
}

const NetError* AsNetError(const Error& err) { return As<NetError>(err); }

// An empty result means the chain holds no NetError, which differs from kOther.
std::optional<NetErrorKind> NetErrorKindOf(const Error& err) {
  if (const NetError* ne = As<NetError>(err)) return ne->kind;
  return std::nullopt;
}

namespace {

// Go's stripPassword: "user:***@" in place of the password.
std::string StripPassword(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += userinfo.substr(0, colon);
  out += ":***";
  out += url.substr(auth_start + at);
  return out;
}

}  // namespace

Error MakeURLError(std::string_view method, std::string_view url, Error cause) {
  std::string op;
  if (!method.empty()) {
    // The casts matter because toupper and tolower are undefined for negative char values.
    op += static_cast<char>(std::toupper(static_cast<unsigned char>(method[0])));
    for (char c : method.substr(1)) op += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string shown = StripPassword(url);
  std::string msg = fmt::format("{} {}: {}", op, text::Quote(shown), cause.Message());
  // The op and URL sit on a typed node below the text so As<URLError> works.
  Error typed = Error::Typed(URLError{op, shown}, msg);
  return Error::WithCause(std::move(msg), Error::Join({typed, std::move(cause)}));
}

}  // namespace qm::netclient
