// The content of a composer attachment: the file at path (links followed, a
// regular file of at most 25 MiB) or, when path is blank, data in standard
// Base64.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::serve {

Result<std::string> attachmentBytes(std::string_view path, std::string_view data);

}  // namespace qm::serve
