// Helpers of the review gate (review_gate.cc).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"

namespace qm::agent {

// The sampled lines of a changed file: none for a link, a folder, a special
// file or one over 1 MiB.
std::vector<std::string> witnessFromDisk(const std::string& path);
// A read proves it showed a changed file when every witness line of that
// file is in its output: such paths join the receipt's Showed, sorted.
void decorateShownPaths(evidence::Receipt& receipt, std::string_view output,
                        const std::map<std::string, std::vector<std::string>>& witnesses);
// What a review must cover, appended to an obligation's text.
std::string reviewCoverageHint(const std::vector<std::string>& paths);

}  // namespace qm::agent
