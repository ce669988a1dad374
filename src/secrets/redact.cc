/*
 * Masks credentials in text by their shape, without knowing the values. Redact runs a fixed chain
 * over URL user information, key-value pairs, cookies, bearer tokens and token families, each pass
 * reading the result of the one before. RedactCredentials runs Redact and then three broader
 * passes that replace what is left, partial masks included, with "****"; RedactError sends an
 * error message through it. MaskURL stands apart and cuts up a single URL without patterns. The
 * patterns are compiled once, on first use, and shared by later calls.
 */
#include <algorithm>
#include <array>
#include <memory>

#include <re2/re2.h>

#include "secrets/secrets.h"
#include "text/strings.h"

namespace qm::secrets {
namespace {

// Word boundaries and letter classes are ASCII and the rules work on any
// bytes: the patterns run in Latin-1 mode, one character per byte, so invalid
// UTF-8 needs no special care and (?i) folds only ASCII letters here.
std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  // A bad pattern throws out of the first P() call; since the static then stays unset, the next
  // call tries again.
  if (!re->ok()) throw std::logic_error("secrets: bad pattern " + std::string(pattern) + ": " + re->error());
  return re;
}

// Model-provider key prefixes of the first token family; a masked value that
// starts with one keeps six bytes instead of four.
constexpr std::array<std::string_view, 2> kProviderKeyPrefixes = {"sk-", "ak-"};

struct Patterns {
  // The class is greedy up to the last '@' before a slash or blank, so a password with '@' in it
  // is covered whole.
  std::unique_ptr<RE2> url_userinfo = Compile(R"((?i)\b([a-z][a-z0-9+.\-]*://)[^/\t\n\f\r ]+@)");
  std::unique_ptr<RE2> cookie =
      Compile(R"((?i)\b((?:set-cookie|cookie)\s*[:=]\s*)([^=;\s]+=[^;\s]*(?:;\s*[^=;\s]+(?:=[^;\s]*)?)*))");
  // The 16-character minimum keeps prose such as "bearer of news" out.
  std::unique_ptr<RE2> bearer = Compile(R"((?i)\b(bearer)\s+([A-Za-z0-9._~+/=\-]{16,}))");
  std::array<std::unique_ptr<RE2>, 5> families = {
      // 1. model-provider keys, with the optional project marker
      Compile(R"(\b(?:sk|ak)-(?:proj-)?[A-Za-z0-9_\-]{12,}\b)"),
      // 2. code-hosting tokens: classic (five type letters) and fine-grained
      Compile(R"(\b(?:gh[pousr]_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)"),
      // 3. chat-workspace tokens
      Compile(R"(\bxox[baprs]-[A-Za-z0-9\-]{16,}\b)"),
      // 4. cloud access key ids
      Compile(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"),
      // 5. JSON Web Tokens: the header starts with the base64url of `{"`
      Compile(R"(\beyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b)"),
  };
  // The separator may be a mere blank: "token configuration" matches too, because the value part
  // asks just for 12 characters of its set.
  std::unique_ptr<RE2> keyword = Compile(
      R"((?i)\b(api[ _\-]?key|access[ _\-]?key|secret|token|authorization|bearer|credential)s?\b(["']?\s*[:=]?\s*["']?)[A-Za-z0-9._~+/\-]{12,})");
  std::unique_ptr<RE2> remnant = Compile(R"([A-Za-z0-9._\-*]*\*\*[A-Za-z0-9._\-*]*)");
  std::unique_ptr<RE2> long_run = Compile(R"([A-Za-z0-9_\-]{16,})");
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}
bool IsValueStop(char c) { return IsSpace(c) || c == '"' || c == '\'' || c == ',' || c == ';'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using Groups = std::vector<re2::StringPiece>;

// Replaces every non-overlapping match of re, left to right. fn appends the
// replacement of one match (groups[0] is the whole match). The input comes
// back as it is when nothing matched.
template <class Fn>
std::string ReplaceAll(const RE2& re, std::string_view text, Fn fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  Groups groups(static_cast<size_t>(n));
  const re2::StringPiece sp(text.data(), text.size());
  std::string out;
  bool changed = false;
  size_t pos = 0, last = 0;
  // Matching from pos within the whole text, not on a cut-off rest, lets \b see the byte before
  // pos.
  while (pos <= text.size() && re.Match(sp, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text.substr(last, start - last));
    fn(groups, out);
    last = end;
    // An empty match must still move on by one byte, or the loop would not end.
    pos = end > start ? end : end + 1;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(last));
  return out;
}

std::string_view View(const re2::StringPiece& s) { return {s.data(), s.size()}; }

// The word has to be the last part: Proxy-Authorization counts, AuthorizationUrl does not.
bool AuthorizationKey(std::string_view key) {
  const std::string u = UpperASCII(key);
  return u == "AUTHORIZATION" || u.ends_with("-AUTHORIZATION") || u.ends_with("_AUTHORIZATION") ||
         u.ends_with(".AUTHORIZATION");
}

bool AuthorizationScheme(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kSchemes = {"bot",    "ntlm",   "basic",  "token",
                                                               "apikey", "bearer", "digest", "negotiate"};
  const std::string lower = text::ToLowerASCII(word);
  for (std::string_view s : kSchemes) {
    if (lower == s) return true;
  }
  return false;
}

bool credentialTextKeySensitive(std::string_view key) {
  if (AuthorizationKey(key)) return true;
  const std::string u = UpperASCII(key);
  // n drops '_' and '-' so that api-key, API_KEY and apiKey all read APIKEY. The second list
  // searches u, because "_PWD" needs its separator. These are substring tests: "max_tokens" counts
  // as well.
  std::string n;
  for (char c : u) {
    if (c != '_' && c != '-') n.push_back(c);
  }
  for (std::string_view w : {"APIKEY", "ACCESSKEY", "PRIVATEKEY"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  for (std::string_view w : {"SECRET", "TOKEN", "PASSWORD", "PASSWD", "_PWD", "-PWD"}) {
    if (u.find(w) != std::string::npos) return true;
  }
  return false;
}

// The masking of one value: short values vanish, long ones keep a head and
// a tail with one "*" per byte dropped.
std::string mask(std::string_view value) {
  const std::string_view v = text::TrimSpace(value);
  // From 13 bytes on something remains to star out: 13 - 4 - 4 leaves 5, and 13 - 6 - 4 leaves 3,
  // so the count below cannot wrap. A shorter value is replaced whole.
  if (v.size() < 13) return "[redacted]";
  size_t keep = 4;
  for (std::string_view p : kProviderKeyPrefixes) {
    if (v.starts_with(p)) keep = 6;
  }
  std::string out(v.substr(0, keep));
  out.append(v.size() - keep - 4, '*');
  out.append(v.substr(v.size() - 4));
  return out;
}

// Stops at a ':' or '=', reads the key backwards from it and the value forwards. In "api_key":
// "abcdefghijklmnop" the quotes are stepped over, and the value becomes abcd********mnop. Key,
// separator, quotes and scheme word are copied as they are.
std::string redactKeyValues(std::string_view text) {
  std::string out;
  bool changed = false;
  size_t last = 0;  // text before this index is already in out (once changed)
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != ':' && c != '=') {
      ++i;
      continue;
    }
    const size_t sep = i;
    size_t key_end = sep;
    while (key_end > 0 && IsSpace(text[key_end - 1])) --key_end;
    if (key_end > 0 && IsQuote(text[key_end - 1])) --key_end;
    size_t key_start = key_end;
    while (key_start > 0 && IsKeyChar(text[key_start - 1])) --key_start;
    const std::string_view key = text.substr(key_start, key_end - key_start);
    if (key.empty() || !credentialTextKeySensitive(key)) {
      i = sep + 1;
      continue;
    }
    size_t v = sep + 1;
    while (v < text.size() && IsSpace(text[v])) ++v;
    if (v < text.size() && IsQuote(text[v])) ++v;
    // "Authorization: Bearer x": the scheme word stays, the credential after it goes.
    size_t w = v;
    while (w < text.size() && IsKeyChar(text[w])) ++w;
    // The word counts as a scheme only if a blank follows; in "token=basic" it is the value
    // itself.
    if (w > v && w < text.size() && IsSpace(text[w]) && AuthorizationScheme(text.substr(v, w - v))) {
      while (w < text.size() && IsSpace(text[w])) ++w;
      if (w < text.size() && IsQuote(text[w])) ++w;
      v = w;
    }
    size_t end = v;
    while (end < text.size() && !IsValueStop(text[end])) ++end;
    // Nothing to mask, as in "token=;". Resuming at v is progress, since v lies past sep.
    if (end == v) {
      i = v > sep ? v : sep + 1;
      continue;
    }
    const std::string_view value = text.substr(v, end - v);
    std::string replacement;
    if (AuthorizationKey(key)) {
      replacement = "[redacted]";
    } else if (value == "****" || value == "[redacted]") {
      // mask would turn "****" into "[redacted]"; text that is already masked stays as it is.
      i = end;
      continue;
    } else {
      replacement = mask(value);
    }
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text.substr(last, v - last));
    out.append(replacement);
    last = end;
    i = end;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(last));
  return out;
}

}  // namespace

std::string Redact(std::string_view input) {
  if (input.empty()) return {};
  const Patterns& p = P();
  // This runs before redactKeyValues: in a URL with the user information "token:abc" that pass
  // would read on through the '@' and mask the host too.
  std::string s = ReplaceAll(*p.url_userinfo, input, [](const Groups& g, std::string& out) {
    out.append(View(g[1]));
    out.append("[redacted]@");
  });
  s = redactKeyValues(s);
  s = ReplaceAll(*p.cookie, s, [](const Groups& g, std::string& out) {
    out.append(View(g[1]));
    // Every name=value pair of the list keeps its name; attributes without "=" stay.
    const std::string_view list = View(g[2]);
    // A segment keeps the text up to its '=', leading blank included. "id=1; Path=/; Secure"
    // becomes "id=[redacted]; Path=[redacted]; Secure".
    size_t i = 0;
    while (i < list.size()) {
      size_t seg_end = list.find(';', i);
      if (seg_end == std::string_view::npos) seg_end = list.size();
      const std::string_view seg = list.substr(i, seg_end - i);
      const size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        out.append(seg);
      } else {
        out.append(seg.substr(0, eq + 1));
        out.append("[redacted]");
      }
      if (seg_end < list.size()) out.push_back(';');
      i = seg_end + 1;
    }
  });
  s = ReplaceAll(*p.bearer, s, [](const Groups& g, std::string& out) {
    // The exact spelling "Bearer" goes through mask, which keeps the ends of a long token; other
    // spellings lose the token and are rewritten to "Bearer".
    if (View(g[1]) == "Bearer") {
      out.append("Bearer ");
      out.append(mask(View(g[2])));
    } else {
      out.append("Bearer [redacted]");
    }
  });
  for (const auto& family : p.families) {
    s = ReplaceAll(*family, s, [](const Groups& g, std::string& out) { out.append(mask(View(g[0]))); });
  }
  return s;
}

std::string RedactCredentials(std::string_view input) {
  if (input.empty()) return {};
  const Patterns& p = P();
  // Redact goes first, while the tokens are still whole; the passes below would break up the
  // shapes it looks for.
  std::string s = Redact(input);
  s = ReplaceAll(*p.keyword, s, [](const Groups& g, std::string& out) {
    out.append(View(g[1]));
    out.append(View(g[2]));
    out.append("****");
  });
  // Takes away the heads and tails that mask kept: "abcd********mnop" shrinks to "****".
  s = ReplaceAll(*p.remnant, s, [](const Groups&, std::string& out) { out.append("****"); });
  // A run of 16 or more goes when it has a digit or both letter cases; "internationalization" has
  // neither and stays, and "redacted" is too short to match.
  s = ReplaceAll(*p.long_run, s, [](const Groups& g, std::string& out) {
    const std::string_view run = View(g[0]);
    bool digit = false, upper = false, lower = false;
    for (char c : run) {
      digit = digit || (c >= '0' && c <= '9');
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
    }
    out.append(digit || (upper && lower) ? std::string_view("****") : run);
  });
  return s;
}

// Keeps the scheme, host, first path segment and query names, and drops user information and
// fragment. "a:b@host/mcp/key?x=1#top" gives "host/mcp/…?x=****".
std::string MaskURL(std::string_view address) {
  std::string_view rest = address;
  std::string out;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  rest.remove_prefix(authorityEnd);
  rest = rest.substr(0, rest.find('#'));
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (!path.empty()) {
    const size_t second = path.find('/', 1);
    out.append(path.substr(0, second));
    // The ellipsis marks more path; "/mcp/" has nothing after its second slash and gives plain
    // "/mcp".
    if (second != std::string_view::npos && second + 1 < path.size()) out.append("/…");
  }
  if (path.size() < rest.size()) {
    std::string_view query = rest.substr(path.size() + 1);
    out.push_back('?');
    bool first = true;
    while (true) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (!first) out.push_back('&');
      first = false;
      const size_t eq = pair.find('=');
      out.append(pair.substr(0, eq));
      if (eq != std::string_view::npos) out.append("=****");
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return out;
}

// Uses the stricter chain, and gives an empty string when there is no error.
std::string RedactError(const Error& err) {
  if (!err) return {};
  return RedactCredentials(err.Message());
}

}  // namespace qm::secrets
