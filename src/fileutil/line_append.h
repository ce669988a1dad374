// One line appended to a file of lines that is only ever appended to (a log
// read line by line). A line that a crash or a full disk left cut short is
// cut back first, so the new line starts a line of its own, and a write that
// fails midway is undone: every line of the file stays whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qm::fileutil {

// line is written with a final line feed added; the file is created with
// mode. A file already larger than cap (when cap >= 0) is left as it is.
Result<> AppendWholeLine(const std::filesystem::path& path, std::string_view line, unsigned mode, int64_t cap = -1);

}  // namespace qm::fileutil
