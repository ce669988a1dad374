// Where an object or array that starts in a text ends, found without
// parsing it, for readers that must tell a first value from what follows.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::json {

// One past the bracket that closes the object or array opening at start, or
// npos when it does not close; strings and their escapes are skipped. The
// text inside is not checked: a parse of the span does that.
size_t ContainerEnd(std::string_view text, size_t start);

}  // namespace qm::json
