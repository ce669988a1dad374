// Whether a cited command ran: every segment of the wanted command matches a
// segment of the command that ran, extra arguments and segments allowed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::evidence {

bool CommandMatches(std::string_view wanted, std::string_view run);

// Top-level simple commands; plain-text splitting when the shell text cannot be split.
std::vector<std::string> commandSegments(std::string_view command);
// Static words, or white-space words with quote characters removed.
std::vector<std::string> segmentTokens(std::string_view segment);
bool segmentMatches(std::string_view wanted, std::string_view run);

}  // namespace qm::evidence
