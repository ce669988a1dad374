// URLs parsed the way Go's net/url does, with one difference: the host is
// lower-cased (ASCII), so hosts compare as names. "host:8080" has the scheme
// "host" and the opaque part "8080"; "127.0.0.1:7890" fails because a first
// path segment may not hold a colon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::url {

// Query parameters in the order they appeared; a key may repeat.
class Values {
 public:
  // The first value for key, "" when absent.
  std::string Get(std::string_view key) const;
  // Every value for key, in order.
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with one (kept at the first one's place).
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  // "a=1&b=2" with keys sorted and each key's values in order (Values.Encode).
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Parses "a=1&b=2&a=3". Pairs that fail to unescape are skipped and the first
// such error returned along with the rest; a ';' in a pair is refused the same way.
struct QueryParse {
  Values values;
  Error err;
};
QueryParse ParseQuery(std::string_view query);

struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", escaped.
  std::string String() const;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // what follows "scheme:" when it does not start with "/"
  std::optional<Userinfo> user;
  std::string host;          // "host" or "host:port", unescaped, lower-cased
  std::string path;          // unescaped
  std::string raw_path;      // the escaped form, only when it differs from the default one
  bool omit_host = false;    // "file:/x": an empty authority was absent, not "//"
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;     // without '?', still escaped
  std::string fragment;      // unescaped
  std::string raw_fragment;  // as raw_path, for the fragment

  // The host without the port and brackets: "::1" for "[::1]:8080".
  std::string Hostname() const;
  // The port without the colon, "" when absent.
  std::string Port() const;
  // The URL written back: scheme, "//", escaped user info, host, escaped path,
  // "?" query and "#" escaped fragment, as Go's URL.String.
  std::string String() const;
  // String with the password replaced by "xxxxx": the form for logs and messages.
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The query parsed; malformed pairs are dropped.
  Values Query() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses a URL; a fragment after '#' is split off first. Errors read
// `parse "<url>": <why>`.
Result<URL> Parse(std::string_view raw);

// The host as host tables compare it: of the trimmed URL, without port,
// ASCII lower-cased; "" when the URL does not parse.
std::string HostOf(std::string_view raw);

// Escaping of one path segment ("/" escaped) and of a query component
// (" " as "+"), and their inverses; the inverse fails with
// `invalid URL escape "%zz"`.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace qm::url
