// Standard Base64 (RFC 4648, with padding), as Go's base64.StdEncoding and
// encoding/json write []byte values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::hash {

std::string Base64Encode(std::string_view data);
// Fails with "illegal base64 data at input byte N" like Go; "\r" and "\n"
// are skipped, as Go does.
Result<std::string> Base64Decode(std::string_view text);
// The same into out, whose room is kept: a caller decoding piece after piece
// reuses one buffer instead of fresh memory for each. On failure out holds
// what was decoded before the bad byte.
Result<> Base64DecodeInto(std::string_view text, std::string& out);

}  // namespace qm::hash
