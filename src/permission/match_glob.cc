/*
 * Greedy matching with one point of return: on a mismatch the latest star takes one more byte, so
 * earlier stars need no second look.
 */
#include "permission/match_glob.h"

namespace qm::permission {

bool matchGlob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      p++;
      t++;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Back to the last "*", which takes one more byte.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  // Text is used up, so leftover pattern other than stars means failure.
  return p == pattern.size();
}

}  // namespace qm::permission
