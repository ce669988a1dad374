/*
 * Matches slash paths against patterns with braces and "**", and recognises the folders of
 * version-control systems. MatchSlashGlob normalises both sides, rejects a malformed pattern with
 * Valid, and then runs Matcher, which backtracks over stars and expands braces as it meets them.
 * Matcher relies on Valid having run: it uses the results of ParseClass and BraceEnd unchecked.
 * The store lookups share one table, and UnderVCSStore compares whole elements of the normalised
 * path with it.
 */
#include "fileutil/glob.h"

#include <optional>

#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::fileutil {
namespace {

// Patterns may come from a model; a step budget keeps hostile ones
// (many stars, many braces) from taking exponential time. Running out is no match.
constexpr int kMatchBudget = 200000;

struct ClassEnd {
  size_t end;  // index just past "]"
};

// Parses the bracket class starting at p[i] == '['; nullopt when malformed.
std::optional<ClassEnd> ParseClass(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
  bool any = false;
  while (j < p.size() && p[j] != ']') {
    const text::DecodedRune lo = text::DecodeRune(p.substr(j));
    j += lo.size;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      const text::DecodedRune hi = text::DecodeRune(p.substr(j + 1));
      if (hi.rune < lo.rune) return std::nullopt;
      j += 1 + hi.size;
    }
    any = true;
  }
  // An unclosed or empty class is malformed. A "]" in first place closes the class, so "[]a]" is
  // rejected too.
  if (j >= p.size() || !any) return std::nullopt;
  return ClassEnd{j + 1};
}

// Needs a class that ParseClass has accepted, as the loop looks for the "]" without checking for
// the end of p.
bool ClassMatches(std::string_view p, size_t i, char32_t r) {
  size_t j = i + 1;
  bool negate = false;
  if (p[j] == '^' || p[j] == '!') {
    negate = true;
    ++j;
  }
  bool hit = false;
  while (p[j] != ']') {
    const text::DecodedRune lo = text::DecodeRune(p.substr(j));
    j += lo.size;
    char32_t hi = lo.rune;
    if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
      const text::DecodedRune h = text::DecodeRune(p.substr(j + 1));
      hi = h.rune;
      j += 1 + h.size;
    }
    if (lo.rune <= r && r <= hi) hit = true;
  }
  return hit != negate;
}

// Index of the "}" closing the brace at p[i], with the top-level commas.
std::optional<size_t> BraceEnd(std::string_view p, size_t i, std::vector<size_t>* commas) {
  int depth = 0;
  for (size_t j = i; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '[') {
      auto cls = ParseClass(p, j);
      if (!cls) return std::nullopt;
      // Jumping over the class keeps its "}" and "," from counting as part of the brace group:
      // "{[,}],b}" has one comma at the top level.
      j = cls->end - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return j;
    } else if (c == ',' && depth == 1 && commas) {
      commas->push_back(j);
    }
  }
  return std::nullopt;
}

bool Valid(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '[') {
      auto cls = ParseClass(p, i);
      if (!cls) return false;
      i = cls->end - 1;
    } else if (p[i] == '{') {
      auto end = BraceEnd(p, i, nullptr);
      // i is not moved past the group, so the loop goes on inside it and checks nested braces as
      // well.
      if (!end) return false;
    }
  }
  return true;
}

class Matcher {
 public:
  explicit Matcher(std::string_view s) : s_(s) {}

  // Compares p from pi with the text from si. The pattern is a parameter because brace expansion
  // builds new ones, while the budget is shared by all nested calls.
  bool Match(std::string_view p, size_t pi, size_t si) {
    if (--budget_ < 0) return false;
    while (pi < p.size()) {
      const bool elem_start = pi == 0 || p[pi - 1] == '/';
      if (elem_start && p.substr(pi, 2) == "**" && (pi + 2 == p.size() || p[pi + 2] == '/')) {
        if (pi + 2 == p.size()) return true;  // trailing "**": everything below
        // "**/": the rest may start at this element or after any later "/".
        for (size_t j = si;; ++j) {
          if ((j == si || s_[j - 1] == '/') && Match(p, pi + 3, j)) return true;
          if (budget_ < 0 || j >= s_.size()) return false;
        }
      }
      // "x/**" also matches "x" itself.
      if (si == s_.size() && p.substr(pi) == "/**") return true;
      const char c = p[pi];
      if (c == '*') {
        size_t next = pi;
        while (next < p.size() && p[next] == '*') ++next;
        for (size_t j = si;; ++j) {
          if (Match(p, next, j)) return true;
          // The slash is tested after the try at j, so the rest of the pattern may begin on the
          // slash but the star cannot take it.
          if (budget_ < 0 || j >= s_.size() || s_[j] == '/') return false;
        }
      }
      if (c == '{') {
        std::vector<size_t> commas;
        const size_t end = *BraceEnd(p, pi, &commas);
        size_t start = pi + 1;
        commas.push_back(end);
        for (size_t cut : commas) {
          // The part before the brace is kept so that pi stays valid and the look back at p[pi -
          // 1] still works: "src/{a,b}/c" at 4 becomes "src/a/c" and then "src/b/c", both resumed
          // at 4. Nested groups are expanded when the new pattern reaches them.
          std::string alt(p.substr(0, pi));
          alt.append(p.substr(start, cut - start));
          alt.append(p.substr(end + 1));
          if (Match(alt, pi, si)) return true;
          if (budget_ < 0) return false;
          start = cut + 1;
        }
        return false;
      }
      // Stands after stars and braces, since those can still match when no text is left.
      if (si >= s_.size()) return false;
      if (c == '?' || c == '[') {
        if (s_[si] == '/') return false;
        // "?" and classes take a whole code point, so a two-byte letter counts as one character;
        // literals are compared byte by byte.
        const text::DecodedRune r = text::DecodeRune(s_.substr(si));
        if (c == '[') {
          if (!ClassMatches(p, pi, r.rune)) return false;
          pi = ParseClass(p, pi)->end;
        } else {
          ++pi;
        }
        si += r.size;
        continue;
      }
      if (c != s_[si]) return false;
      ++pi;
      ++si;
    }
    return si == s_.size();
  }

 private:
  std::string_view s_;
  int budget_ = kMatchBudget;
};

bool MatchNormalized(std::string_view path, std::string_view pattern) {
  Matcher m(path);
  return m.Match(pattern, 0, 0);
}

const std::vector<VCSStore>& StoreTable() {
  // Built once and kept for the whole run, so the reference handed out stays valid.
  static const std::vector<VCSStore> table = {{".jj", "jj"}, {".git", "git"}, {".hg", "hg"}, {".svn", "svn"}};
  return table;
}

}  // namespace

std::string NormalizeSlashPath(std::string_view p) { return NormalizeSlashPath(p, platform::HostPathStyle()); }

std::string NormalizeSlashPath(std::string_view p, path::PathStyle style) {
  // Backslashes separate elements whatever the host, so they become slashes
  // before cleaning; Windows cleaning keeps a drive or share volume.
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return path::ToSlash(path::Clean(s, style), style);
}

bool MatchSlashGlob(std::string_view path, std::string_view pattern) {
  const std::string p = NormalizeSlashPath(path);
  const std::string pat = NormalizeSlashPath(pattern);
  if (!Valid(pat)) return false;
  if (MatchNormalized(p, pat)) return true;
  // This run has a Matcher of its own and so starts with a full budget.
  if (pat.starts_with("**/")) return MatchNormalized(p, std::string_view(pat).substr(3));
  return false;
}

std::vector<VCSStore> VCSStores() { return StoreTable(); }

bool IsVCSStoreDir(std::string_view name) {
  for (const VCSStore& s : StoreTable()) {
    if (s.Dir == name) return true;
  }
  return false;
}

bool UnderVCSStore(std::string_view path) {
  if (text::TrimSpace(path).empty()) return false;
  // Elements are compared after "..": "a/.git/../b" becomes "a/b" and is not under a store, while
  // "a/.git/config" is.
  const std::string norm = NormalizeSlashPath(path);
  for (std::string_view elem : text::Split(norm, "/")) {
    if (IsVCSStoreDir(elem)) return true;
  }
  return false;
}

}  // namespace qm::fileutil
