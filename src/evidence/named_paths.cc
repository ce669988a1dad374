/*
 * Finds path-like words in free text and sorts paths by kind. NamedPaths cuts the text at break
 * characters and hands each word to namedPathToken, which strips punctuation and line references,
 * rejects what does not look like a path, and normalises the rest. The other functions work on
 * single paths or lists: they part files from folders, test whether a path lies under a named one,
 * and assign a role. Nothing here keeps state between calls.
 */
#include "evidence/named_paths.h"

#include <algorithm>
#include <set>

#include "evidence/paths.h"
#include "fileutil/glob.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::evidence {

// The colon is deliberately absent, so "main.go:12" and "C:\x" stay whole; trimLineRef deals with
// line numbers afterwards.
bool namedPathBreak(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
    case '|': return true;
    default: return false;
  }
}

// Needs at least two characters before the last dot and one to five ASCII letters or digits after
// it. This turns down "e.g", ".env" and also "a.go", whose dot is at index 1.
bool hasFileExtension(std::string_view s) {
  const size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
  const std::string_view ext = s.substr(dot + 1);
  if (ext.size() > 5) return false;
  return std::all_of(ext.begin(), ext.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Removes one numeric suffix per pass: "main.go:12:5" becomes "main.go:12", then "main.go". A
// drive prefix stays, because what follows its colon is not a number.
std::string trimLineRef(std::string_view s) {
  for (;;) {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == s.size()) break;
    const std::string_view after = s.substr(colon + 1);
    bool digits_and_dashes =
        std::all_of(after.begin(), after.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
    bool has_digit = std::any_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits_and_dashes || !has_digit) break;
    s = s.substr(0, colon);
  }
  return std::string(s);
}

// Sentence marks go first, so that in "main.go:12." the line number is at the end when trimLineRef
// looks for it.
std::string namedPathToken(std::string_view token, path::PathStyle style) {
  if (token.starts_with("@")) token.remove_prefix(1);
  while (!token.empty() && (token.back() == '.' || token.back() == '!' || token.back() == '?')) token.remove_suffix(1);
  std::string t = trimLineRef(token);
  while (!t.empty() && t.back() == ':') t.pop_back();
  // Addresses must be dropped here, since their slashes would pass the next test.
  if (t.empty() || t.find("://") != std::string::npos) return "";
  // A forward slash is enough to count as a path, so "docs/" passes; a word without one needs a
  // file extension.
  if (t.find('/') == std::string::npos && !hasFileExtension(t)) return "";
  return normalizePath(t, style);
}

std::vector<std::string> NamedPaths(std::string_view text, path::PathStyle style) {
  std::set<std::string> found;
  size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && namedPathBreak(text[k])) k++;
    size_t start = k;
    while (k < text.size() && !namedPathBreak(text[k])) k++;
    // Text that ends in break characters leaves an empty word here.
    if (k > start) {
      std::string p = namedPathToken(text.substr(start, k - start), style);
      if (!p.empty()) found.insert(std::move(p));
    }
  }
  // The set has already removed duplicates and put the paths in byte order.
  return {found.begin(), found.end()};
}

std::vector<std::string> NamedPaths(std::string_view text) { return NamedPaths(text, platform::HostPathStyle()); }

// Input order is kept within each list. Only the last element is tested, so "src/pkg/a.go" is a
// scope hint: "a.go" alone has too short a stem.
SplitPaths SplitNamedPaths(const std::vector<std::string>& paths) {
  SplitPaths out;
  for (const auto& p : paths) {
    std::string_view last = p;
    if (size_t sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
    (hasFileExtension(last) ? out.named_files : out.scope_hints).push_back(p);
  }
  return out;
}

// The surrounding slashes make a plain substring search respect whole elements: "/src/pkg/" does
// not occur in "/src/pkgx/a.go/".
std::string namedPathSegments(std::string_view p, path::PathStyle style) {
  std::string s = normalizePath(p, style);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = s;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty() || v == ".") return "";
  return "/" + std::string(v) + "/";
}

bool UnderNamedPath(const std::vector<std::string>& named, std::string_view p, path::PathStyle style) {
  const std::string s = namedPathSegments(p, style);
  if (s.empty()) return false;
  for (const auto& n : named) {
    const std::string t = namedPathSegments(n, style);
    // An empty name has to be skipped, because an empty string is found in every path. The match
    // may start at any element, so "repo/src/pkg/x" lies under "src/pkg".
    if (!t.empty() && s.find(t) != std::string::npos) return true;
  }
  return false;
}

bool UnderNamedPath(const std::vector<std::string>& named, std::string_view p) {
  return UnderNamedPath(named, p, platform::HostPathStyle());
}

PathRole ClassifyPath(std::string_view p, path::PathStyle style) {
  if (text::TrimSpace(p).empty()) return PathRoleTestOrDoc;
  // Tested before the suffixes, so a .md file inside a version-control store still gets the store
  // role.
  if (fileutil::UnderVCSStore(p)) return PathRoleVCSStore;
  // A classification key only: the suffixes name kinds of files whatever their case.
  const std::string s = text::ToLower(fileutil::NormalizeSlashPath(p, style));
  for (std::string_view suffix :
       {"_test.go", ".test.ts", ".test.tsx", "_test.ts", ".spec.ts", "_spec.ts", ".md", ".mdx", ".txt", ".rst"}) {
    if (s.ends_with(suffix)) return PathRoleTestOrDoc;
  }
  // Both folder names need a slash in front, so "pkg/testdata/in.json" matches and
  // "testdata/x.json" does not.
  if (s.find("/testdata/") != std::string::npos || s.find("/__tests__/") != std::string::npos) return PathRoleTestOrDoc;
  return PathRoleProduction;
}

PathRole ClassifyPath(std::string_view p) { return ClassifyPath(p, platform::HostPathStyle()); }

}  // namespace qm::evidence
