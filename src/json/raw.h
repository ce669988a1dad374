// Raw JSON text held inside a json value and spliced by the encoder.
//
// A raw value is an nlohmann binary value with subtype kRawSubtype. The text
// is trusted when the value is made; the encoder checks it on every encode,
// as Go does for json.RawMessage: invalid text fails the encode, and valid
// text keeps its key order and number spelling but loses its whitespace (and
// is indented again in indented output). Encode such trees only through
// qm::json: nlohmann's dump() writes a binary value as a byte list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::json {

inline constexpr std::uint64_t kRawSubtype = 0x52;  // 'R'

// Raw JSON text; an empty text encodes as null (a nil json.RawMessage).
nlohmann::json Raw(std::string_view text);
nlohmann::ordered_json RawOrdered(std::string_view text);

bool IsRaw(const nlohmann::json& v);
bool IsRaw(const nlohmann::ordered_json& v);

// The text of a raw value; empty for any other value.
std::string_view RawText(const nlohmann::json& v);
std::string_view RawText(const nlohmann::ordered_json& v);

}  // namespace qm::json
