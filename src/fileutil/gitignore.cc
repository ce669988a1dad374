/*
 * Decides whether a path is ignored by a list of git ignore patterns. Compile turns the lines into
 * patterns with their flags, and Match walks them from the last to the first, handing each
 * candidate to WildMatch until one hits. WildMatcher does the comparison: Run steps through
 * pattern and text together and calls itself at a star to try the possible lengths. Its four
 * results tell an enclosing star whether trying further is worthwhile, which together with the
 * step budget bounds the work.
 */
#include "fileutil/gitignore.h"

#include <cctype>

namespace qm::fileutil {
namespace {

// NoMatch means this alignment failed and a star may try a longer one. AbortAll means no alignment
// can help, as when the text ran out. AbortToStarStar means a star was stopped by a slash, so only
// a star that crosses slashes may go on.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// Hostile patterns from a repository must not take exponential time; running
// out of steps counts as no match.
constexpr int kWildBudget = 100000;

// c is unsigned because the <cctype> functions are undefined for negative values other than EOF.
bool ClassNameMatches(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *known = false;
  return false;
}

class WildMatcher {
 public:
  WildMatcher(std::string_view p, std::string_view t, bool pathname) : p_(p), t_(t), pathname_(pathname) {}

  Wild Run(size_t pi, size_t ti) {
    if (--budget_ < 0) return Wild::AbortAll;
    for (; pi < p_.size(); ++pi, ++ti) {
      char pc = p_[pi];
      // More pattern but no more text: a longer star would leave even less, so the whole search
      // stops.
      if (ti >= t_.size() && pc != '*') return Wild::AbortAll;
      const char tc = ti < t_.size() ? t_[ti] : '\0';
      switch (pc) {
        case '\\':
          if (++pi >= p_.size()) return Wild::NoMatch;
          if (tc != p_[pi]) return Wild::NoMatch;
          break;
        case '?':
          if (pathname_ && tc == '/') return Wild::NoMatch;
          break;
        case '*': {
          const size_t star = pi;
          bool match_slash = false;
          ++pi;
          if (pi < p_.size() && p_[pi] == '*') {
            while (pi < p_.size() && p_[pi] == '*') ++pi;
            if (!pathname_) {
              match_slash = true;
            } else {
              const bool prev_ok = star == 0 || p_[star - 1] == '/';
              const bool next_ok =
                  pi == p_.size() || p_[pi] == '/' || (p_[pi] == '\\' && pi + 1 < p_.size() && p_[pi + 1] == '/');
              if (prev_ok && next_ok) {
                // "**/" may also stand for no folder at all.
                if (pi < p_.size() && p_[pi] == '/' && Run(pi + 1, ti) == Wild::Match) return Wild::Match;
                match_slash = true;
              }
            }
          } else {
            match_slash = !pathname_;
          }
          if (pi == p_.size()) {
            if (!match_slash && t_.find('/', ti) != std::string_view::npos) return Wild::AbortToStarStar;
            return Wild::Match;
          }
          if (!match_slash && p_[pi] == '/') {
            const size_t slash = t_.find('/', ti);
            if (slash == std::string_view::npos) return Wild::NoMatch;
            ti = slash;  // the slash itself is matched by the loop
            break;
          }
          for (size_t j = ti;; ++j) {
            if (j >= t_.size()) return Wild::AbortAll;
            const Wild m = Run(pi, j);
            if (m != Wild::NoMatch) {
              // Match and AbortAll go straight up. AbortToStarStar is swallowed only by a star
              // that crosses slashes, which then tries its next length.
              if (!match_slash || m != Wild::AbortToStarStar) return m;
            } else if (!match_slash && t_[j] == '/') {
              return Wild::AbortToStarStar;
            }
            if (budget_ < 0) return Wild::AbortAll;
          }
        }
        case '[': {
          if (++pi >= p_.size()) return Wild::AbortAll;
          pc = p_[pi];
          const bool negated = pc == '!' || pc == '^';
          if (negated) {
            if (++pi >= p_.size()) return Wild::AbortAll;
            pc = p_[pi];
          }
          char prev = 0;
          bool matched = false;
          const auto tuc = static_cast<unsigned char>(tc);
          // The test comes last so that a "]" in first place is a member: "[]]x" matches "]x". It
          // also lets the loop run past the end, where the check at the top reports an unclosed
          // class.
          do {
            if (pi >= p_.size()) return Wild::AbortAll;
            pc = p_[pi];
            if (pc == '\\') {
              if (++pi >= p_.size()) return Wild::AbortAll;
              pc = p_[pi];
              if (tc == pc) matched = true;
            } else if (pc == '-' && prev && pi + 1 < p_.size() && p_[pi + 1] != ']') {
              pc = p_[++pi];
              if (pc == '\\') {
                if (++pi >= p_.size()) return Wild::AbortAll;
                pc = p_[pi];
              }
              if (tuc <= static_cast<unsigned char>(pc) && tuc >= static_cast<unsigned char>(prev)) matched = true;
              // Clearing pc, and so prev, keeps a range end from starting another range: in
              // "[a-c-e]" the second "-" is a plain member.
              pc = 0;
            } else if (pc == '[' && pi + 1 < p_.size() && p_[pi + 1] == ':') {
              const size_t s = pi + 2;
              size_t e = s;
              while (e < p_.size() && p_[e] != ']') ++e;
              if (e >= p_.size()) return Wild::AbortAll;
              if (e == s || p_[e - 1] != ':') {
                // No ":]": an ordinary "[" in the set.
                if (tc == '[') matched = true;
              } else {
                bool known = false;
                if (ClassNameMatches(p_.substr(s, e - 1 - s), tuc, &known)) matched = true;
                if (!known) return Wild::AbortAll;
                // In "[[:digit:]]x" s is 3 and e is 9, so the name is the 5 characters from 3; pi
                // then moves on to the closing "]" at 10.
                pi = e;
                pc = 0;
              }
            } else if (tc == pc) {
              matched = true;
            }
            prev = pc;
            ++pi;
          } while (pi >= p_.size() || p_[pi] != ']');
          // With pathname set even a negated class such as "[!a]" must refuse a slash.
          if (matched == negated || (pathname_ && tc == '/')) return Wild::NoMatch;
          break;
        }
        default:
          if (tc != pc) return Wild::NoMatch;
          break;
      }
    }
    return ti >= t_.size() ? Wild::Match : Wild::NoMatch;
  }

 private:
  std::string_view p_;
  std::string_view t_;
  bool pathname_;
  int budget_ = kWildBudget;
};

}  // namespace

bool WildMatch(std::string_view pattern, std::string_view text, bool pathname) {
  return WildMatcher(pattern, text, pathname).Run(0, 0) == Wild::Match;
}

GitIgnore GitIgnore::Compile(const std::vector<std::string>& lines) {
  GitIgnore g;
  for (const std::string& line : lines) {
    std::string_view s = line;
    if (s.empty() || s[0] == '#') continue;
    Pattern p;
    if (s[0] == '!') {
      p.negate = true;
      s.remove_prefix(1);
    }
    if (!s.empty() && s.back() == '/') {
      // The end slash goes before the anchor test below, so "build/" stays unanchored and matches
      // at any depth. A line of slashes alone becomes empty and is dropped.
      p.dir_only = true;
      while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    }
    if (s.empty()) continue;
    p.anchored = s.find('/') != std::string_view::npos;
    if (p.anchored && s[0] == '/') s.remove_prefix(1);
    p.glob = std::string(s);
    g.patterns_.push_back(std::move(p));
  }
  return g;
}

// Tests rel itself and not the folders above it: "build/" hits "build/" but not "build/a.o", so a
// caller has to ask about the folder as well.
bool GitIgnore::Match(std::string_view rel) const {
  bool is_dir = false;
  while (!rel.empty() && rel.back() == '/') {
    is_dir = true;
    rel.remove_suffix(1);
  }
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return false;
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Going backwards, the first hit is the last matching pattern: with "*.log" then "!keep.log",
  // "x/keep.log" hits the second and is not ignored.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->anchored ? WildMatch(it->glob, rel, true) : WildMatch(it->glob, base, false);
    if (hit) return !it->negate;
  }
  return false;
}

}  // namespace qm::fileutil
