// Helpers of the review gate (review_gate.cc).
#pragma once

#include <string>
#include <vector>

namespace qm::agent {

// The sampled lines of a changed file: none for a link, a folder, a special
// file or one over 1 MiB.
std::vector<std::string> witnessFromDisk(const std::string& path);
// What a review must cover, appended to an obligation's text.
std::string reviewCoverageHint(const std::vector<std::string>& paths);

}  // namespace qm::agent
