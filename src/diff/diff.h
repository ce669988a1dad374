// The change of one file as a unified diff with line counts, or a short note
// when the change is binary or too large to render.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace qm::diff {

inline constexpr std::string_view kKindCreate = "create";
inline constexpr std::string_view kKindModify = "modify";

struct Change {
  std::string Path;     // "path": as the tool names it
  std::string Kind;     // "kind": "create" or "modify"
  std::string OldText;  // "old_text": empty for "create"
  std::string NewText;  // "new_text"
  int64_t Added = 0;    // "added"
  int64_t Removed = 0;  // "removed"
  // "diff": the unified diff, a diff-omitted note, or empty.
  std::string Diff;
  bool Binary = false;  // "binary": either text holds a NUL byte
  std::string Mode;     // "mode", omitted when empty: the build mode when not "patch"
  int64_t Hunks = 0;    // "hunks", omitted when zero

  bool operator==(const Change&) const = default;
};

struct BuildOptions {
  int Context = -1;        // context lines; negative means 3
  std::string FromHeader;  // empty: "a/" + path ("before/" + path in "preview" mode)
  std::string ToHeader;    // empty: "b/" + path ("after/" + path in "preview" mode)
  std::string Mode;        // empty: "patch"
};

// Changed windows larger than this many lines are tallied, not diffed.
inline constexpr int64_t kMaxDiffWindowLines = 2000;

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text, std::string_view kind);
Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, BuildOptions opts);

void WriteJSON(json::Writer& w, const Change& c);
std::string ToJSON(const Change& c);

}  // namespace qm::diff
