// Tests' comparison of two TOML texts by what they say: whether every value
// of one is in the other at the same place.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

namespace qm::config::testtree {

inline std::string printed(const toml::node& n) {
  std::ostringstream os;
  n.visit([&](const auto& v) { os << v; });
  return os.str();
}

inline toml::table parsed(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.description() << "\n" << text;
    return {};
  }
}

// Arrays of tables are compared entry by entry; top-level keys in skip aside.
// missing names the first value got lacks.
inline bool holdsEvery(const toml::node& want, const toml::node& got, const std::string& at, std::string& missing,
                       const std::set<std::string>& skip = {}) {
  if (const toml::table* w = want.as_table()) {
    const toml::table* g = got.as_table();
    if (!g) return (missing = at + " is no table"), false;
    for (const auto& [k, v] : *w) {
      const std::string key(k.str());
      if (skip.contains(key)) continue;
      const toml::node* gv = g->get(k);
      if (!gv) return (missing = at + "." + key), false;
      if (!holdsEvery(v, *gv, at + "." + key, missing)) return false;
    }
    return true;
  }
  if (const toml::array* w = want.as_array(); w && w->is_array_of_tables()) {
    const toml::array* g = got.as_array();
    if (!g || g->size() != w->size()) return (missing = at + " has another entry count"), false;
    for (size_t i = 0; i < w->size(); ++i) {
      if (!holdsEvery(*w->get(i), *g->get(i), at + "[" + std::to_string(i) + "]", missing)) return false;
    }
    return true;
  }
  if (printed(want) != printed(got)) return (missing = at + " changed"), false;
  return true;
}

// Every value of before is in after, the keys in skip aside.
inline ::testing::AssertionResult SaysEverything(const std::string& before, const std::string& after,
                                                 const std::set<std::string>& skip = {}) {
  std::string missing;
  if (holdsEvery(parsed(before), parsed(after), "", missing, skip)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing << " is lost in\n" << after;
}

}  // namespace qm::config::testtree
