// The workspace search behind "@" completion: files and folders below a root
// whose names, or whose folders' names, contain a typed fragment. A bounded
// walk (10,000 entries) that skips generated and vendor folders.
//
//   auto hits = fileref::Search(root, "cont", 20);  // folders first, then names, then folder matches
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::fileref {

struct SearchResult {
  std::string Path;  // relative to the root, "/" separators
  bool IsDir = false;
};

// Never fails: nothing found and an unsearchable query both give an empty list.
std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit);

// Whether a "/"-separated segment of path, lower-cased, contains query (lower-cased by the caller).
bool pathSegmentContains(std::string_view path, std::string_view query);

}  // namespace qm::fileref
