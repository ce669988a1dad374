// The stored sub-agent runs of a parent session, as a folder scan finds them
// in "<session folder>/subagents": what the session store moves or copies
// with a parent, and what a removal of the parent's files deletes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/subagents.h"

namespace qm::agent {

// The suffix of a saved run's meta file beside its transcript.
inline constexpr std::string_view kSubagentMetaSuffix = ".meta.json";

struct SubagentArtifact {
  std::string Ref;
  std::string SessionPath;  // <folder>/subagents/<ref>.jsonl
  std::string MetaPath;     // <folder>/subagents/<ref>.meta.json
  std::string ParentSession;
};

// Refs begin "sa_" and hold only ASCII letters, digits, "-" and "_".
bool acceptableSubagentRef(std::string_view ref);
Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view folder, std::string_view parent);
Result<> DeleteSubagentsByParent(std::string_view folder, std::string_view parent);
// ListSubagentsByParent in the form the session store takes at start-up.
store::SubagentLister StoreSubagentLister();

}  // namespace qm::agent
