#include "path/path.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::path {

namespace {

bool IsWindows(PathStyle style) { return style == PathStyle::Windows; }

char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Whether s starts with prefix, ignoring ASCII case and treating separators
// alike; a longer s must continue with a separator.
bool PathHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (IsPathSeparator(prefix[i], PathStyle::Windows)) {
      if (!IsPathSeparator(s[i], PathStyle::Windows)) return false;
    } else if (ToUpperASCII(prefix[i]) != ToUpperASCII(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || IsPathSeparator(s[prefix.size()], PathStyle::Windows);
}

// Length of a UNC volume: the host and share after prefix_len bytes.
size_t UNCLen(std::string_view path, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < path.size(); ++i) {
    if (IsPathSeparator(path[i], PathStyle::Windows) && ++count == 2) return i;
  }
  return path.size();
}

size_t VolumeNameLen(std::string_view path, PathStyle style) {
  if (!IsWindows(style)) return 0;
  const auto sep = [](char c) { return IsPathSeparator(c, PathStyle::Windows); };
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive letter (not checked to be A-Z)
  if (path.empty() || !sep(path[0])) return 0;
  if (PathHasPrefixFold(path, R"(\\.\UNC)")) return UNCLen(path, std::string_view(R"(\\.\UNC\)").size());
  if (PathHasPrefixFold(path, R"(\\.)") || PathHasPrefixFold(path, R"(\\?)") || PathHasPrefixFold(path, R"(\??)")) {
    // A device path: the component after the prefix belongs to the volume.
    if (path.size() == 3) return 3;
    const std::string_view rest = path.substr(4);
    const auto it = std::find_if(rest.begin(), rest.end(), sep);
    if (it == rest.end()) return path.size();
    return 4 + static_cast<size_t>(it - rest.begin());
  }
  if (path.size() >= 2 && sep(path[1])) return UNCLen(path, 2);
  return 0;
}

// The output buffer of Clean: it stays a prefix of the input until the first
// byte that differs, which Windows' post-processing needs to know.
class LazyBuf {
 public:
  explicit LazyBuf(std::string_view path) : path_(path) {}

  char Index(size_t i) const { return diverged_ ? buf_[i] : path_[i]; }
  void Append(char c) {
    if (!diverged_) {
      if (w_ < path_.size() && path_[w_] == c) {
        ++w_;
        return;
      }
      buf_.assign(path_.substr(0, w_));
      diverged_ = true;
    }
    buf_.resize(w_);
    buf_ += c;
    ++w_;
  }
  void Prepend(std::string_view prefix) {
    buf_.resize(w_);
    buf_.insert(0, prefix);
    w_ += prefix.size();
  }
  size_t w() const { return w_; }
  void set_w(size_t w) { w_ = w; }
  bool diverged() const { return diverged_; }
  std::string_view Written() const { return diverged_ ? std::string_view(buf_).substr(0, w_) : path_.substr(0, w_); }

 private:
  std::string_view path_;
  std::string buf_;
  size_t w_ = 0;
  bool diverged_ = false;
};

void PostCleanWindows(LazyBuf& out) {
  if (!out.diverged()) return;
  const std::string_view s = out.Written();
  // A ':' in the first element would turn "a/../c:" into the drive "c:".
  for (char c : s) {
    if (IsPathSeparator(c, PathStyle::Windows)) break;
    if (c == ':') {
      out.Prepend(".\\");
      return;
    }
  }
  // "\a\..\??\c:\x" must not become the device path "\??\c:\x".
  if (s.size() >= 3 && IsPathSeparator(s[0], PathStyle::Windows) && s[1] == '?' && s[2] == '?') {
    out.Prepend("\\.");
  }
}

void Replace(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

std::string JoinWindows(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsPathSeparator(last, PathStyle::Windows)) {
      // Leading separators of the next element would make a UNC path of plain elements.
      while (!e.empty() && IsPathSeparator(e[0], PathStyle::Windows)) e.remove_prefix(1);
      // "\" + "??" must not become the device prefix "\??\".
      if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || IsPathSeparator(e[2], PathStyle::Windows))) {
        b += ".\\";
      }
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current folder: "C:f".
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return {};
  return Clean(b, PathStyle::Windows);
}

std::string JoinPosix(const std::vector<std::string_view>& elems) {
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].empty()) continue;
    std::string joined;
    for (size_t j = i; j < elems.size(); ++j) {
      if (j > i) joined += '/';
      joined += elems[j];
    }
    return Clean(joined, PathStyle::Posix);
  }
  return {};
}

std::string JoinAll(const std::vector<std::string_view>& elems, PathStyle style) {
  return IsWindows(style) ? JoinWindows(elems) : JoinPosix(elems);
}

bool SameWord(std::string_view a, std::string_view b, PathStyle style) {
  return IsWindows(style) ? text::EqualFold(a, b) : a == b;
}

// Simple lower-casing that keeps invalid UTF-8 bytes as they are, so distinct
// names keep distinct keys.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    if (d.size == 1 && d.rune == text::kRuneError) {
      out += s[0];
    } else {
      text::AppendRune(out, text::ToLowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

char Separator(PathStyle style) { return IsWindows(style) ? '\\' : '/'; }

bool IsPathSeparator(char c, PathStyle style) { return c == '/' || (IsWindows(style) && c == '\\'); }

std::string Clean(std::string_view path, PathStyle style) {
  const std::string_view original = path;
  const size_t vol_len = VolumeNameLen(path, style);
  path = path.substr(vol_len);
  const auto sep = [style](char c) { return IsPathSeparator(c, style); };
  if (path.empty()) {
    if (vol_len > 1 && sep(original[0]) && sep(original[1])) return FromSlash(original, style);  // UNC
    return std::string(original) + ".";
  }
  const bool rooted = sep(path[0]);
  const size_t n = path.size();
  const char separator = Separator(style);
  LazyBuf out(path);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.Append(separator);
    r = dotdot = 1;
  }
  while (r < n) {
    if (sep(path[r])) {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
      ++r;  // "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
      r += 2;  // "..": back to the previous separator
      if (out.w() > dotdot) {
        size_t w = out.w() - 1;
        while (w > dotdot && !sep(out.Index(w))) --w;
        out.set_w(w);
      } else if (!rooted) {
        // Nothing to remove in a relative path: keep the "..".
        if (out.w() > 0) out.Append(separator);
        out.Append('.');
        out.Append('.');
        dotdot = out.w();
      }
    } else {
      if ((rooted && out.w() != 1) || (!rooted && out.w() != 0)) out.Append(separator);
      for (; r < n && !sep(path[r]); ++r) out.Append(path[r]);
    }
  }
  if (out.w() == 0) out.Append('.');
  if (IsWindows(style) && vol_len == 0) PostCleanWindows(out);
  std::string result(original.substr(0, vol_len));
  result += out.Written();
  return FromSlash(result, style);
}

std::string Join(std::initializer_list<std::string_view> elems, PathStyle style) {
  return JoinAll(std::vector<std::string_view>(elems), style);
}

std::string Join(const std::vector<std::string>& elems, PathStyle style) {
  return JoinAll(std::vector<std::string_view>(elems.begin(), elems.end()), style);
}

bool IsAbs(std::string_view path, PathStyle style) {
  if (!IsWindows(style)) return path.starts_with('/');
  const size_t l = VolumeNameLen(path, style);
  if (l == 0) return false;
  if (IsPathSeparator(path[0], style) && IsPathSeparator(path[1], style)) return true;  // UNC or device
  path = path.substr(l);
  return !path.empty() && IsPathSeparator(path[0], style);
}

std::string VolumeName(std::string_view path, PathStyle style) {
  return FromSlash(path.substr(0, VolumeNameLen(path, style)), style);
}

std::string Base(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsPathSeparator(path.back(), style)) path.remove_suffix(1);
  path = path.substr(VolumeNameLen(path, style));
  size_t i = path.size();
  while (i > 0 && !IsPathSeparator(path[i - 1], style)) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Dir(std::string_view path, PathStyle style) {
  const size_t vol_len = VolumeNameLen(path, style);
  const std::string vol = FromSlash(path.substr(0, vol_len), style);
  size_t i = path.size();
  while (i > vol_len && !IsPathSeparator(path[i - 1], style)) --i;
  const std::string dir = Clean(path.substr(vol_len, i - vol_len), style);
  if (dir == "." && vol_len > 2) return vol;  // a UNC volume alone
  return vol + dir;
}

std::string Ext(std::string_view path, PathStyle style) {
  for (size_t i = path.size(); i > 0 && !IsPathSeparator(path[i - 1], style); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

SplitResult Split(std::string_view path, PathStyle style) {
  const size_t vol_len = VolumeNameLen(path, style);
  size_t i = path.size();
  while (i > vol_len && !IsPathSeparator(path[i - 1], style)) --i;
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath, PathStyle style) {
  const auto fail = [&] {
    return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  };
  const std::string base_vol = VolumeName(basepath, style);
  const std::string targ_vol = VolumeName(targpath, style);
  const std::string base_clean = Clean(basepath, style);
  const std::string targ_clean = Clean(targpath, style);
  if (SameWord(targ_clean, base_clean, style)) return std::string(".");
  std::string_view base = std::string_view(base_clean).substr(base_vol.size());
  const std::string_view targ = std::string_view(targ_clean).substr(targ_vol.size());
  const char separator = Separator(style);
  if (base == ".") {
    base = {};
  } else if (base.empty() && VolumeNameLen(base_vol, style) > 2) {
    base = IsWindows(style) ? "\\" : "/";  // a bare UNC share counts as its root
  }
  // Not IsAbs: on Windows "\a" and "a" are both relative.
  const bool base_slashed = !base.empty() && base[0] == separator;
  const bool targ_slashed = !targ.empty() && targ[0] == separator;
  if (base_slashed != targ_slashed || !SameWord(base_vol, targ_vol, style)) return fail();
  // Find the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != separator) ++bi;
    while (ti < tl && targ[ti] != separator) ++ti;
    if (!SameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), style)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Climb out of what is left of base, then down into targ.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), separator);
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) {
      out += separator;
      out += "..";
    }
    if (t0 != tl) {
      out += separator;
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

std::string ToSlash(std::string_view path, PathStyle style) {
  std::string out(path);
  if (IsWindows(style)) Replace(out, '\\', '/');
  return out;
}

std::string FromSlash(std::string_view path, PathStyle style) {
  std::string out(path);
  if (IsWindows(style)) Replace(out, '/', '\\');
  return out;
}

bool HasPrefixPath(std::string_view path, std::string_view root, PathStyle style) {
  const std::string p = ComparisonKey(path, style);
  const std::string r = ComparisonKey(root, style);
  const char separator = Separator(style);
  if (r == ".") {
    if (VolumeNameLen(p, style) != 0 || (!p.empty() && p[0] == separator)) return false;
    return p != ".." && !(p.starts_with("..") && p[2] == separator);
  }
  if (p == r) return true;
  if (!p.starts_with(r)) return false;
  // A root that ends in a separator ("/", "C:\", "\\server\share\") needs no other one.
  if (r.back() == separator) return true;
  return p[r.size()] == separator;
}

std::string ComparisonKey(std::string_view path, PathStyle style) {
  std::string cleaned = Clean(path, style);
  if (IsWindows(style)) return FoldCase(cleaned);
  return cleaned;
}

}  // namespace qm::path
