// Argument-list tests the risk rules share: every rule compares whole,
// lower-cased arguments wherever they stand.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::recovery::internal {

using Args = std::vector<std::string>;

inline bool has(const Args& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

inline bool hasAny(const Args& args, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return has(args, w); });
}

inline bool hasGlobalInstallFlag(const Args& args) { return hasAny(args, {"-g", "--global", "--system", "--user"}); }

inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace qm::recovery::internal
