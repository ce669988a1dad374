// The JSON encoder behind every file and wire form: byte for byte the output
// of Go's encoding/json (Marshal, MarshalIndent, Encoder with SetIndent and
// SetEscapeHTML).
//
//  - strings: \" \\ \n \r \t \b \f, other control bytes as \u00XX,
//    < > & as \u003c \u003e \u0026 unless escape_html is off, U+2028/U+2029
//    always as \u2028 \u2029, each invalid UTF-8 byte as \ufffd;
//  - numbers: integers exactly, doubles with the shortest round-trip digits,
//    in exponent form only below 1e-6 or from 1e21 up ("1e-7", "1e+21");
//    NaN and infinities are an error;
//  - objects: nlohmann::json in sorted key order (Go's maps), ordered_json in
//    insertion order (Go's struct fields); raw values (raw.h) spliced.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "json/raw.h"

namespace qm::json {

struct EncodeOptions {
  // Go's default; false is Encoder.SetEscapeHTML(false).
  bool escape_html = true;
  // With a prefix or an indent (Encoder.SetIndent), or with multiline
  // (MarshalIndent, which breaks lines even when both are empty), every
  // element starts a new line with prefix and one indent per level; empty
  // objects and arrays stay "{}" and "[]". Otherwise the output is compact.
  std::string prefix{};
  std::string indent{};
  bool multiline = false;
  // Append "\n" after the value, as Go's Encoder.Encode and state files do.
  bool trailing_newline = false;
};

// The layout of state files: two spaces per level and a final line feed.
inline EncodeOptions FileOptions() {
  return {.escape_html = true, .prefix = "", .indent = "  ", .multiline = true, .trailing_newline = true};
}

Result<std::string> Encode(const nlohmann::json& v, const EncodeOptions& opts = {});
Result<std::string> Encode(const nlohmann::ordered_json& v, const EncodeOptions& opts = {});

// MarshalIndent: no final newline.
Result<std::string> EncodeIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent);
Result<std::string> EncodeIndent(const nlohmann::ordered_json& v, std::string_view prefix, std::string_view indent);

// Appends s as a quoted JSON string (never fails).
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
std::string Quote(std::string_view s, bool escape_html = true);

// Appends a double in Go's form; NaN and infinities give
// "json: unsupported value: NaN" ("+Inf", "-Inf") and append nothing.
Result<> AppendDouble(std::string& out, double v);

// Whether text is one valid JSON value (json.Valid).
bool Valid(std::string_view text);

// Whether no object or array of text nests deeper than max_depth (a scalar
// is depth 0). Text that is not valid JSON is judged up to its first fault.
bool NestingWithin(std::string_view text, size_t max_depth);

}  // namespace qm::json
