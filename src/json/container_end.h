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

// The offset of the quote that closes the string whose text begins at from
// (just past its opening quote), or npos when it does not close. Escapes are
// skipped unchecked; long plain runs are passed over eight bytes at a time.
size_t StringClose(std::string_view text, size_t from);

}  // namespace qm::json
