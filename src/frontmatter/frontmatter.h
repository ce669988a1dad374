// The YAML header of Markdown files (skills, commands, agents, memory files,
// output styles): a flat map of lower-case keys, or a record decoded from it.
// Headers come from outside, so nesting depth and alias expansion are bounded.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace YAML {
class Node;
}

namespace qm::frontmatter {

struct SplitResult {
  // Lower-cased, trimmed keys; nested mappings are flattened into the top
  // level and sequences joined with ", ". Empty when there is no readable header.
  std::map<std::string, std::string> fields;
  // The text after the closing marker with "\n" line ends (the whole text
  // when there is no header).
  std::string body;
};

SplitResult Split(std::string_view markdown);

// A destination record for Decode.
class Record {
 public:
  virtual ~Record() = default;
  // The keys the record knows; a strict Decode refuses any other top-level key.
  virtual std::span<const std::string_view> KnownFields() const = 0;
  // Shown in the unknown-field error ("field x not found in type Skill").
  virtual std::string_view TypeName() const = 0;
  // Fills the record from the header's root node. yaml-cpp conversion
  // exceptions thrown here are turned into errors by Decode.
  virtual Result<> FromYAML(const YAML::Node& root) = 0;
};

// Decodes the header into dest and returns the body. Without a header (or a
// blank one) dest is left untouched. The YAML error is returned as it is.
Result<std::string> Decode(std::string_view markdown, Record& dest, bool strict);

// Bounds on what a header may hold.
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxExpandedNodes = 10000;

}  // namespace qm::frontmatter
