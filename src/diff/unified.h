// Line edits between two texts (Myers' algorithm) and their rendering as a
// unified diff.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::diff {

// Replaces before[Start, End) by New. Edits from LineEdits start and end at
// line boundaries and come sorted, without overlap.
struct Edit {
  size_t Start = 0;
  size_t End = 0;
  std::string New;

  bool operator==(const Edit&) const = default;
};

// A shortest line-level edit script turning before into after. Lines keep
// their "\n", so a last line without one differs from the same line with it.
std::vector<Edit> LineEdits(std::string_view before, std::string_view after);

// The unified diff of applying edits to content, with the two header names
// and `context` lines of context around each change ("\ No newline at end of
// file" marks a line without a final newline). Empty when there are no
// edits. Fails for edits that are out of order, overlap, leave the content or
// do not fall on line boundaries.
Result<std::string> ToUnified(std::string_view from, std::string_view to, std::string_view content,
                              const std::vector<Edit>& edits, int context);

}  // namespace qm::diff
