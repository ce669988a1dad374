// Helpers shared by the catalog's files.
#pragma once

#include <string_view>

#include "base/error.h"
#include "path/style.h"
#include "projectiondb/sqlite.h"

namespace qm::historycatalog {

// Raises the revision inside tx and reads it back: the last statement of
// every transaction that changes the index.
Result<uint64_t> bumpRevision(projectiondb::Tx& tx);

// A tool result that reads as a failure: it begins "error:" or "blocked:", or
// says "permission denied", in any letter case.
bool isToolErrorContent(std::string_view content);

// path is root or below it, both trimmed, cleaned and made absolute by the
// style's rules; Windows compares without regard to case.
bool pathWithin(std::string_view path, std::string_view root, path::PathStyle style);

}  // namespace qm::historycatalog
