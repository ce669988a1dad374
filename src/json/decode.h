// Decoding JSON text into nlohmann trees, with Go's encoding/json rules for
// what is accepted and how errors read.
//
//  - Syntax errors are Go's texts ("invalid character 'x' looking for
//    beginning of value", "unexpected end of JSON input") carrying a
//    SyntaxError payload: Offset is the number of bytes read when the error
//    was found, as in Go.
//  - Invalid UTF-8 inside strings and unpaired \uD800-\uDFFF escapes become
//    U+FFFD rather than failing.
//  - Integers stay exact: a non-negative one as uint64, a negative one as
//    int64; integers beyond 64 bits and numbers with a fraction or exponent
//    are doubles. A number beyond the double range is an error.
//  - A repeated key keeps the last value; nesting deeper than 10000 fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::json {

struct SyntaxError {
  std::string msg;
  int64_t offset = 0;
};

Result<nlohmann::json> Decode(std::string_view text);
Result<nlohmann::ordered_json> DecodeOrdered(std::string_view text);

// An object as a map of key to raw member text (raw.h), Go's
// map[string]json.RawMessage: members keep their exact text (re-encoding
// compacts them). null gives an empty object; another kind of value fails
// with "json: cannot unmarshal array into Go value of type
// map[string]json.RawMessage".
Result<nlohmann::json> DecodeRawObject(std::string_view text);
// An array as a list of raw element texts ([]json.RawMessage); null gives an
// empty array.
Result<nlohmann::json> DecodeRawArray(std::string_view text);

// The member of obj whose key matches key without regard to case, the way
// Go's decoder matches keys to fields: with ordered_json the last match in
// document order wins (later members overwrite earlier ones); with json,
// whose document order is gone, an exact match wins over a folded one.
// Null when obj is not an object or nothing matches.
const nlohmann::json* FindKeyFold(const nlohmann::json& obj, std::string_view key);
const nlohmann::ordered_json* FindKeyFold(const nlohmann::ordered_json& obj, std::string_view key);

// Go's strings.EqualFold for ASCII keys, with the two non-ASCII letters
// that fold to ASCII ones (U+212A KELVIN SIGN ~ k, U+017F LONG S ~ s).
bool KeyEqualFold(std::string_view a, std::string_view b);

}  // namespace qm::json
