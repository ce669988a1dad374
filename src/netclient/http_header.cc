/*
 * Keeps header fields as an ordered list rather than a map, so repeated names and their order
 * survive. Names are put into canonical form when they are added, and lookups ignore case as well,
 * so callers may spell a name as they like. Set is built on Del and Add, while Has, Get and Values
 * scan the list. The status texts at the end are a fixed table that shares no state with the
 * headers.
 */
#include "netclient/http.h"

#include "base/ascii.h"

namespace qm::netclient {

// ---------------------------------------------------------------------------
// Header

std::string CanonicalHeaderKey(std::string_view name) {
  // Go leaves a key with a space or other invalid byte as it is.
  for (unsigned char c : name) {
    // strchr also matches the terminating zero of its list, so a zero byte would pass as a token
    // character without the separate test below.
    bool token = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == 0) return std::string(name);
  }
  std::string out(name);
  // A letter is raised at the start and after each '-', and lowered elsewhere: "x-API-key" becomes
  // "X-Api-Key". Only ASCII letters change, whatever the locale.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {
using ascii::EqualFold;
}  // namespace

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  // Every field of that name goes first, and the new one is added at the end, so a replaced header
  // loses its old place in the order.
  Del(name);
  Add(name, std::move(value));
}

void Header::Del(std::string_view name) {
  // Folding matters even with canonical storage: the argument comes as the caller wrote it, and a
  // name with an invalid byte was stored unchanged.
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  // The first match wins. A missing field and one with an empty value both read as ""; Has tells
  // them apart.
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unknown code is no error, just an empty text. The views point at string literals and so
    // never dangle.
    default: return "";
  }
}

}  // namespace qm::netclient
