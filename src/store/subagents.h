// What the store needs of the sub-agent runs of a session: their files move
// with a branch into the trash and are copied along by an import. The store
// does not link the delegation package; start-up sets the listing (tests set
// their own). Without one, a session has no sub-agent runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::store {

struct SubagentFiles {
  std::string Ref;
  std::string SessionPath;  // <folder>/subagents/<ref>.jsonl
  std::string MetaPath;     // <folder>/subagents/<ref>.meta.json
};

// (session folder, parent stem) -> the runs whose parent session is that stem.
using SubagentLister =
    std::function<Result<std::vector<SubagentFiles>>(std::string_view folder, std::string_view parent_stem)>;
void SetSubagentLister(SubagentLister lister);
Result<std::vector<SubagentFiles>> listSubagentFiles(std::string_view folder, std::string_view parent_stem);

// The per-user folder where tool outputs spill when no session holds them.
std::string ScratchOutputsDir();

}  // namespace qm::store
