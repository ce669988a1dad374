/*
 * Matches names against wildcard patterns and expands patterns into paths that exist. MatchElement
 * cuts a pattern at its stars with ScanChunk and has MatchChunk compare the star-free pieces,
 * sliding a piece along the name when a star precedes it. Glob checks the syntax first, then
 * recurses on the folder part while it holds meta characters, and GlobIn filters a folder's
 * entries through MatchElement. Syntax errors travel up as kBadPattern; a folder that cannot be
 * opened just adds nothing.
 */
#include "fileutil/fsglob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "path/path.h"
#include "text/utf8.h"

namespace qm::fileutil {

const Error kBadPattern = Error::Sentinel("syntax error in pattern");

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view p) {
  Chunk c;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  // A star inside brackets is an ordinary member and does not end the chunk: "*a[*]b*c" gives
  // star, chunk "a[*]b" and rest "*c".
  for (; i < p.size(); ++i) {
    const char ch = p[i];
    if (ch == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

// Takes one class member or range end off the front of chunk, unescaping it. Nothing left
// afterwards is an error, since a "]" must still follow; this is why MatchChunk may read chunk[0]
// after a call without a length check.
Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(kBadPattern);
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(kBadPattern);
  }
  const text::DecodedRune r = text::DecodeRune(chunk);
  const bool bad = r.rune == text::kRuneError && r.size == 1;
  chunk.remove_prefix(r.size);
  if (bad || chunk.empty()) return Fail(kBadPattern);
  return r.rune;
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
};

Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  // A mismatch sets this flag instead of returning, because the rest of the chunk must still be
  // parsed: "a[" against "zzz" is a syntax error, not a plain false. Once it is set, s is no
  // longer read.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    const char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        const text::DecodedRune d = text::DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        QM_ASSIGN_OR_RETURN(const char32_t lo, GetEsc(chunk));
        char32_t hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          QM_ASSIGN_OR_RETURN(hi, GetEsc(chunk));
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      if (match == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(text::DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return Fail(kBadPattern);
    }
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{s, true};
}

// The backslash counts as meta, so an escaped name goes through the matcher, which drops the
// escape, and not to lstat as written.
bool HasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

Result<> GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a link to a folder is listed too. Glob's recursion can pass plain
  // files, which drop out here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Ok();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    QM_ASSIGN_OR_RETURN(const bool m, MatchElement(pattern, n));
    if (m) out.push_back(path::Join({dir, n}, path::PathStyle::Posix));
  }
  return Ok();
}

}  // namespace

Result<bool> MatchElement(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    QM_ASSIGN_OR_RETURN(ChunkMatch m, MatchChunk(c.chunk, name));
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        QM_ASSIGN_OR_RETURN(ChunkMatch m2, MatchChunk(c.chunk, name.substr(i + 1)));
        if (m2.ok) {
          // Text is left after the last chunk, so a later start is tried: "*.go" on "a.go.go"
          // first fits at 1, leaving ".go", then at 4, leaving nothing.
          if (pattern.empty() && !m2.rest.empty()) continue;
          name = m2.rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      const Chunk r = ScanChunk(pattern);
      pattern = r.rest;
      QM_TRY(MatchChunk(r.chunk, ""));
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // Run for its error alone: a malformed element would otherwise go unnoticed when no folder entry
  // is ever compared with it.
  QM_TRY(MatchElement(pattern, ""));
  std::vector<std::string> out;
  const std::string pat(pattern);
  if (!HasMeta(pat)) {
    struct stat st {};
    // lstat lets a dangling link count as existing.
    if (::lstat(pat.c_str(), &st) == 0) out.push_back(pat);
    return out;
  }
  const path::SplitResult sp = path::Split(pat, path::PathStyle::Posix);
  std::string dir = sp.dir;
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    QM_TRY(GlobIn(dir, sp.file, out));
    return out;
  }
  if (dir == pat) return Fail(kBadPattern);
  QM_ASSIGN_OR_RETURN(const std::vector<std::string> dirs, Glob(dir));
  for (const std::string& d : dirs) QM_TRY(GlobIn(d, sp.file, out));
  return out;
}

GlobSplit SplitGlobPattern(std::string_view pattern) {
  const size_t meta = pattern.find_first_of("*?[{");
  const std::string_view head = meta == std::string_view::npos ? pattern : pattern.substr(0, meta);
  const size_t slash = head.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(pattern)};
  std::string base(pattern.substr(0, slash));
  if (base.empty()) base = "/";
  return {std::move(base), std::string(pattern.substr(slash + 1))};
}

}  // namespace qm::fileutil
