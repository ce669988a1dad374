/*
 * Parses URLs into their parts, writes them back as text, and escapes or decodes strings by the
 * rules of each part, after Go's net/url. Parse cuts off the fragment, then ParseNoFragment takes
 * scheme, query, authority and path in turn, and the encoded pieces go through Unescape under
 * their Encoding. Path and fragment are stored decoded, with the given spelling beside them only
 * where default escaping would differ. Format writes them through EscapedPath and EscapedFragment,
 * which choose between the two. Query strings become Values, an ordered list of pairs.
 */
#include "url/url.h"

#include <algorithm>

#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"

namespace qm::url {

namespace {

// The parts of a URL that differ in which bytes need escaping. Host covers the name with its
// brackets and port; Zone covers a bracketed address from "%25" on.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Meant for hex digits alone: Unescape tests both characters with IsHex before it calls this.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be %-escaped in the given part of a URL (RFC 3986, with Go's choices).
bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    // Sub-delims, ':' for the port, brackets for IPv6, and < > " which Parse
    // would refuse escaped since a host cannot %-encode ASCII.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // What is reserved depends on the part. '/' separates segments, so Path leaves it and
      // PathSegment escapes it. ':' would end a username, and '&' or '=' would split a query pair.
      // In Host and Zone mode '/', '?' and '@' arrive here, leave the switch and are escaped.
      switch (mode) {
        case Encoding::Path: return c == '?';
        case Encoding::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::QueryComponent: return true;
        case Encoding::Fragment: return false;
        default: break;
      }
  }
  if (mode == Encoding::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
    }
  }
  // Bytes of 0x80 and above end here too, so the UTF-8 form of "é" becomes "%C3%A9".
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes as well.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + text::Quote(s)); }

// Works in two passes: the first checks the input and counts the escapes, the second decodes
// without further checks. A failure therefore returns before any output is built.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        // Both digits must lie within s. The error quotes at most three bytes: "100%" reports "%"
        // and "%zzz" reports "%zz".
        if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
          std::string_view bad = s.substr(i);
          if (bad.size() > 3) bad = bad.substr(0, 3);
          return Fail(EscapeError(bad));
        }
        // In Host mode "%41" is refused because its first digit is under 8, while "%C3" passes.
        const std::string_view esc = s.substr(i, 3);
        // A host may %-encode only non-ASCII bytes, and "%25" for the
        // percent that starts an IPv6 zone.
        if (mode == Encoding::Host && Unhex(s[i + 1]) < 8 && esc != "%25") return Fail(EscapeError(esc));
        if (mode == Encoding::Zone) {
          // Escapes in a zone may only spell bytes allowed there unescaped
          // (and the space Windows puts in zone names).
          const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
          if (esc != "%25" && v != ' ' && ShouldEscape(v, Encoding::Host)) return Fail(EscapeError(esc));
        }
        i += 3;
        break;
      }
      case '+':
        // '+' stands for a space in query components alone; in a path "a+b" keeps its plus.
        has_plus = mode == Encoding::QueryComponent;
        ++i;
        break;
      default:
        // Raw bytes from 0x80 up pass, so a host name may hold UTF-8; a space or '/' is refused.
        if ((mode == Encoding::Host || mode == Encoding::Zone) && static_cast<unsigned char>(s[i]) < 0x80 &&
            ShouldEscape(static_cast<unsigned char>(s[i]), mode)) {
          return Fail(Error::New("invalid character " + text::Quote(s.substr(i, 1)) + " in host name"));
        }
        ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  // Each escape shrinks from three bytes to one: "a%20b" takes 5 - 2 = 3.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether s may stand as the escaped form of a path or fragment: Go keeps a
// given escaping only when it is valid.
bool ValidEncoded(std::string_view s, Encoding mode) {
  // The listed characters pass even where Escape would encode them, such as '[' in a path. '%'
  // passes unchecked here, since EscapedPath and EscapedFragment go on to run Unescape, which
  // checks the escapes.
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // A signed char would make UTF-8 bytes negative and so count them as control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7F;
  });
}

struct SchemeSplit {
  std::string_view scheme, rest;
};

// Without a scheme the whole input comes back as rest. A name of letters before a colon does count
// as one: "localhost:8080" gives the scheme "localhost" and the rest "8080".
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};  // not a scheme character: no scheme
  }
  return SchemeSplit{{}, raw};
}

// Takes the port with its colon: "", ":" and ":80" pass. Only the digits are checked, not the
// range.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII lower-casing outside an IPv6 zone, whose name is the system's.
std::string LowerHost(std::string host) {
  size_t zone = std::string::npos, zone_end = std::string::npos;
  if (!host.empty() && host[0] == '[') {
    zone = host.find('%');
    if (zone != std::string::npos) zone_end = host.find(']', zone);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    // "[FE80::1%EN0]" becomes "[fe80::1%EN0]". By this point ParseHost has decoded "%25" to a
    // single '%'.
    if (zone != std::string::npos && i >= zone && (zone_end == std::string::npos || i < zone_end)) continue;
    if (host[i] >= 'A' && host[i] <= 'Z') host[i] = static_cast<char>(host[i] + 32);
  }
  return host;
}

// Returns the host decoded, with brackets and port still on: "[fe80::1%25en0]:80" becomes
// "[fe80::1%en0]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal, "[fe80::1%25en0]:80": the zone after "%25" may use escapes freely.
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return Fail(Error::New("invalid port " + text::Quote(colon_port) + " after host"));
    QM_ASSIGN_OR_RETURN(std::string port, Unescape(colon_port, Encoding::Host));
    const std::string_view hostname = host.substr(1, i - 1);
    std::string name, zone;
    // The cut falls before "%25", so the decoded zone starts with its '%' while name stays free of
    // it. CheckIPLiteral refuses a '%', so it must be given name alone.
    if (const size_t z = hostname.find("%25"); z != std::string_view::npos) {
      QM_ASSIGN_OR_RETURN(name, Unescape(hostname.substr(0, z), Encoding::Host));
      QM_ASSIGN_OR_RETURN(zone, Unescape(hostname.substr(z), Encoding::Zone));
    } else {
      QM_ASSIGN_OR_RETURN(name, Unescape(hostname, Encoding::Host));
    }
    // Brackets hold an IPv6 address only (RFC 3986), so "[evil.com]" or
    // "[1.2.3.4]" cannot pass for a host name.
    auto is4 = detail::CheckIPLiteral(name);
    if (!is4) return Fail(Wrap(is4.error(), "invalid host"));
    if (*is4) return Fail(Error::New("invalid IP-literal"));
    return "[" + name + zone + "]" + port;
  }
  if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return Fail(Error::New("invalid port " + text::Quote(colon_port) + " after host"));
  }
  return Unescape(host, Encoding::Host);
}

// Looks at the text before decoding, so '%' is let through and Unescape checks the escapes
// afterwards.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

Result<> ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the userinfo: in "u:p@q@h" the host is "h" and the password "p@q".
  const size_t at = authority.rfind('@');
  QM_ASSIGN_OR_RETURN(std::string host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  u.host = LowerHost(std::move(host));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error::New("net/url: invalid userinfo"));
  Userinfo ui;
  // The first ':' ends the username, so later ones belong to the password. password_set keeps "u:"
  // with an empty password apart from plain "u".
  const text::CutResult cut = text::Cut(userinfo, ":");
  QM_ASSIGN_OR_RETURN(ui.username, Unescape(cut.before, Encoding::UserPassword));
  if (cut.found) {
    QM_ASSIGN_OR_RETURN(ui.password, Unescape(cut.after, Encoding::UserPassword));
    ui.password_set = true;
  }
  u.user = std::move(ui);
  return Ok();
}

// "/a%2Fb" decodes to "/a/b", which would be written back as "/a/b", so raw_path keeps the given
// form. "/a%20b" escapes back to itself and leaves raw_path empty.
Result<> SetPath(URL& u, std::string_view p) {
  QM_ASSIGN_OR_RETURN(u.path, Unescape(p, Encoding::Path));
  // Keep the given escaping only where it differs from the default one.
  if (Escape(u.path, Encoding::Path) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return Ok();
}

// Works as SetPath does, under the fragment's own rules.
Result<> SetFragment(URL& u, std::string_view f) {
  QM_ASSIGN_OR_RETURN(u.fragment, Unescape(f, Encoding::Fragment));
  if (Escape(u.fragment, Encoding::Fragment) == f) {
    u.raw_fragment.clear();
  } else {
    u.raw_fragment = std::string(f);
  }
  return Ok();
}

// Takes the text in front of '#'. The query has to come off before the authority and path are
// looked at, because it may itself hold '/' and ':'.
Result<URL> ParseNoFragment(std::string_view raw) {
  if (ContainsCTLByte(raw)) return Fail(Error::New("net/url: invalid control character in URL"));
  URL u;
  // The asterisk form of an HTTP request target; EscapedPath has a matching case that writes it
  // back unescaped.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  QM_ASSIGN_OR_RETURN(SchemeSplit split, GetScheme(raw));
  u.scheme = text::ToLowerASCII(split.scheme);
  std::string_view rest = split.rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else {
    const text::CutResult q = text::Cut(rest, "?");
    rest = q.before;
    u.raw_query = std::string(q.after);
  }
  if (!rest.starts_with('/')) {
    // "mailto:a@b" ends here with opaque "a@b", and "localhost:8080" with opaque "8080"; both
    // leave host and path empty.
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment has a colon would read as a scheme.
    if (text::Cut(rest, "/").before.find(':') != std::string_view::npos) {
      return Fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    QM_TRY(ParseAuthority(authority, u));
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  QM_TRY(SetPath(u, rest));
  return u;
}

struct HostPortSplit {
  std::string host, port;
};

// Like SplitHostPort but lenient: a missing or non-numeric port leaves all as host.
HostPortSplit SplitHostPortLenient(std::string_view host_port) {
  std::string_view host = host_port, port;
  const size_t colon = host.rfind(':');
  // The port is cut off only if it is empty or digits, so "h:http" stays whole. In "[::1]" the
  // last colon is followed by "1]", which is no port, and the brackets come off below.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Puts the parts together so that the text parses back to the same ones. When opaque is set it
// stands in for user, host and path, which are then not written.
std::string Format(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!(u.omit_host && u.host.empty() && !u.user)) {
        // A URL with nothing but a scheme is written as "http:", without slashes.
        if (!u.host.empty() || !u.path.empty() || u.user) {
          out += "//";
          authority = true;
        }
        if (u.user) {
          // The mask goes on a copy, so u keeps its password. A username without a password is
          // written as it is.
          if (redact && u.user->password_set) {
            Userinfo masked = *u.user;
            masked.password = "xxxxx";
            out += masked.String();
          } else {
            out += u.user->String();
          }
          out += '@';
        }
        if (!u.host.empty()) out += Escape(u.host, Encoding::Host);
      }
    }
    const std::string path = u.EscapedPath();
    // Keeps a rootless path from running into the host: "h" and "x" give "h/x".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    // Without an authority a path "//x" would read as one (host x) when
    // parsed again: write "/.//x", the same path. ("///x" with no scheme
    // reads as a path.)
    if (!authority && path.starts_with("//") && (!u.scheme.empty() || !path.starts_with("///"))) out += "/.";
    if (out.empty()) {
      // "this:that" as a first segment would read as a scheme: write "./this:that".
      if (text::Cut(path, "/").before.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.EscapedFragment();
  }
  return out;
}

}  // namespace

// The first value added for the key wins. A missing key and an empty value both give "", and Has
// tells them apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

// The new value takes the place of the key's first entry and the others with that key go; an
// unknown key is added at the end.
void Values::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::string(value));
    return;
  }
  it->second = std::string(value);
  const size_t keep = static_cast<size_t>(it - entries_.begin());
  // Goes from the back, so an erase shifts just the entries already looked at.
  for (size_t i = entries_.size(); i-- > keep + 1;) {
    if (entries_[i].first == key) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Values::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(std::string(key), std::string(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

// Sorts by key. The stable sort keeps repeated keys in the order they were added: b=2, a=1, b=1
// gives "a=1&b=2&b=1".
std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    // Works even for an empty key and value, as the first pair writes at least its '='.
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first);
    out += '=';
    out += QueryEscape(e->second);
  }
  return out;
}

// A bad pair is skipped and the first error kept, while the rest is still read: "a=1;b=2&c=3"
// yields c=3 together with the semicolon error. Callers may therefore get values and err at once.
QueryParse ParseQuery(std::string_view query) {
  QueryParse result;
  while (!query.empty()) {
    const text::CutResult pair = text::Cut(query, "&");
    query = pair.after;
    std::string_view key = pair.before;
    if (key.find(';') != std::string_view::npos) {
      if (!result.err) result.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    // The split comes before decoding, so an escaped "%3D" or "%26" stays part of the key or
    // value.
    const text::CutResult kv = text::Cut(key, "=");
    auto k = QueryUnescape(kv.before);
    if (!k) {
      if (!result.err) result.err = k.error();
      continue;
    }
    auto v = QueryUnescape(kv.after);
    if (!v) {
      if (!result.err) result.err = v.error();
      continue;
    }
    result.values.Add(*k, *v);
  }
  return result;
}

std::string Userinfo::String() const {
  std::string s = Escape(username, Encoding::UserPassword);
  if (password_set) {
    s += ':';
    s += Escape(password, Encoding::UserPassword);
  }
  return s;
}

// Gives "" both when parsing fails and when the URL has no host, as for "localhost:8080", whose
// name is read as a scheme.
std::string HostOf(std::string_view raw) {
  auto u = Parse(text::TrimSpace(raw));
  if (!u) return "";
  return text::ToLowerASCII(u->Hostname());
}

std::string URL::Hostname() const { return SplitHostPortLenient(host).host; }
std::string URL::Port() const { return SplitHostPortLenient(host).port; }
std::string URL::String() const { return Format(*this, false); }
std::string URL::Redacted() const { return Format(*this, true); }

// raw_path is used only while it still decodes to path. Code that assigns path and leaves raw_path
// behind thus gets the default escaping of the new path.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Encoding::Path)) {
    auto p = Unescape(raw_path, Encoding::Path);
    if (p && *p == path) return raw_path;
  }
  // The default escaping would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Encoding::Path);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encoding::Fragment)) {
    auto f = Unescape(raw_fragment, Encoding::Fragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Encoding::Fragment);
}

// Drops ParseQuery's error, so malformed pairs go missing without notice; call ParseQuery where
// that matters.
Values URL::Query() const { return ParseQuery(raw_query).values; }

// '#' is cut first, so a '?' or '/' behind it belongs to the fragment. The first error quotes just
// the part before '#', the second the whole input.
Result<URL> Parse(std::string_view raw) {
  const text::CutResult cut = text::Cut(raw, "#");
  auto u = ParseNoFragment(cut.before);
  if (!u) return Fail(Wrap(u.error(), "parse {}", text::Quote(cut.before)));
  // A bare '#' at the end is the same as no fragment, and String does not write it again.
  if (cut.after.empty()) return u;
  if (auto r = SetFragment(*u, cut.after); !r) return Fail(Wrap(r.error(), "parse {}", text::Quote(raw)));
  return u;
}

// For one segment, not a whole path: "a/b" becomes "a%2Fb".
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::PathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::PathSegment); }
// A space becomes '+', so a real plus is written "%2B"; QueryUnescape turns both back.
std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::QueryComponent); }

}  // namespace qm::url
