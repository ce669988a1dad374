// What a session keeps of its own, removed in one place for every way a
// session is deleted (the delete route, the tree's remove, a cleared or
// replaced session, a removal left pending by a crash): its transcript and
// companions, its job artifacts, its inbox, its checkpoints with the blobs
// only they use, and the sub-agent runs it started.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::control {

// dir is the session's folder, path its transcript. Every part is tried;
// the failures come back joined.
Error RemoveSessionFiles(std::string_view dir, std::string_view path);

}  // namespace qm::control
