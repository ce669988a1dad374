// Test functions that an edit rewrote, and the witness lines by which a
// later call's output shows a changed file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goparse/parser.h"

namespace qm::evidence {

// Names of the test functions of a Go test file that the edit from old_text
// to new_text deletes or whose bodies it changes, sorted; empty for other
// files and for text that does not parse.
std::vector<std::string> RewrittenTestCriteria(std::string_view path, std::string_view old_text,
                                               std::string_view new_text);
// Test function name to body signature; nothing when the source does not parse.
std::optional<std::map<std::string, std::string>> testFunctionBodies(std::string_view source);
// Identifiers, operators, literals and node kinds of a body, depth first.
std::string bodySignature(const goparse::Node& body);
// Test, Benchmark, Fuzz or Example, alone or followed by an upper-case or
// non-ASCII character.
bool isTestFunctionName(std::string_view name);

// Lines the change adds, then lines it removes; at most 64, sampled evenly.
std::vector<std::string> ChangedLines(std::string_view old_text, std::string_view new_text);
// The distinct lines of a text, at most 64, sampled evenly.
std::vector<std::string> ContentLines(std::string_view text);
// Every line occurs in the output, indentation included.
bool OutputShowsLines(std::string_view output, const std::vector<std::string>& lines);
// The same over an output whose line ends are already "\n" (see
// WithoutCarriageReturns), for checking one output against many witnesses.
bool NormalizedOutputShowsLines(std::string_view output, const std::vector<std::string>& lines);
// The output with each "\r\n" turned into "\n".
std::string WithoutCarriageReturns(std::string_view output);
// Lines without trailing blanks, empty lines and repeats dropped, in order.
std::vector<std::string> distinctLines(std::string_view text);

}  // namespace qm::evidence
