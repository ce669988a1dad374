#include "semver/semver.h"

#include <string>
#include <vector>

namespace qm::semver {
namespace {

struct parsed {
  std::string_view major, minor, patch;  // minor and patch "0" when left out
  std::string_view prerelease;           // without the "-"
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers; numeric ones without leading zeros
// when numeric_strict (pre-release), any digits otherwise (build).
bool identifiers(std::string_view s, bool numeric_strict) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      if (!isIdentChar(c)) return false;
      digits = digits && isDigit(c);
    }
    if (numeric_strict && digits && !isNumber(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Reads a decimal number without leading zeros at the front of s.
bool takeNumber(std::string_view& s, std::string_view& out) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  out = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

bool parse(std::string_view v, parsed& p) {
  if (!v.starts_with('v')) return false;
  v.remove_prefix(1);
  p = {};
  p.minor = "0";
  p.patch = "0";
  if (!takeNumber(v, p.major)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!takeNumber(v, p.minor)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!takeNumber(v, p.patch)) return false;
  if (v.starts_with('-')) {
    v.remove_prefix(1);
    const size_t plus = v.find('+');
    p.prerelease = v.substr(0, plus);
    if (!identifiers(p.prerelease, true)) return false;
    v = plus == std::string_view::npos ? std::string_view{} : v.substr(plus);
  }
  if (v.starts_with('+')) {
    v.remove_prefix(1);
    if (!identifiers(v, false)) return false;
    v = {};
  }
  return v.empty();
}

int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return !s.empty();
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const auto xs = splitDots(a), ys = splitDots(b);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool nx = allDigits(xs[i]), ny = allDigits(ys[i]);
    if (nx != ny) return nx ? -1 : 1;
    const int c = nx ? compareNumbers(xs[i], ys[i]) : (xs[i] == ys[i] ? 0 : (xs[i] < ys[i] ? -1 : 1));
    if (c != 0) return c;
  }
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

}  // namespace

bool IsValid(std::string_view v) {
  parsed p;
  return parse(v, p);
}

int Compare(std::string_view a, std::string_view b) {
  parsed pa, pb;
  const bool va = parse(a, pa), vb = parse(b, pb);
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  if (int c = compareNumbers(pa.major, pb.major); c != 0) return c;
  if (int c = compareNumbers(pa.minor, pb.minor); c != 0) return c;
  if (int c = compareNumbers(pa.patch, pb.patch); c != 0) return c;
  return comparePrerelease(pa.prerelease, pb.prerelease);
}

}  // namespace qm::semver
