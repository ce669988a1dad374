// Git's ignore-file patterns: one compiled list answers whether a
// slash-separated path, relative to the folder the patterns are anchored at,
// is ignored. Later patterns override earlier ones, "!" re-includes, a
// trailing "/" matches folders only, a leading or inner "/" anchors the
// pattern, "**" spans folders, "\" escapes the next character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::fileutil {

class GitIgnore {
 public:
  // Lines are used as given apart from blank lines and "#" comments, which
  // are dropped; callers trim line ends themselves.
  static GitIgnore Compile(const std::vector<std::string>& lines);

  // Whether rel is ignored by the last pattern that matches it. A trailing
  // "/" asks about a folder.
  bool Match(std::string_view rel) const;

  bool Empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // leading "/" removed for anchored patterns
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::vector<Pattern> patterns_;
};

// Git's wildmatch of text against pattern; with pathname set, "*", "?" and
// classes never match "/" and only "**" between slashes spans folders.
bool WildMatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace qm::fileutil
