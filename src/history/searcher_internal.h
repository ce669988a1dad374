// The small operations both searchers share: scope and kind rules, limits,
// names, compose prefixes and loading one transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "historycatalog/catalog.h"
#include "provider/message.h"

namespace qm::history {

inline constexpr double kRelativeCut = 0.15;
inline constexpr int kSnippetChars = 240;

// The default when v is below 1, max when above it, else v.
int64_t clampInt(int64_t v, int64_t def, int64_t max);
Result<std::string> normalizeScope(std::string_view scope);
Result<std::set<std::string>> normalizeKinds(const std::vector<std::string>& kinds);
std::string subagentsDir(std::string_view dir);
std::string sessionID(std::string_view path);
std::string stripComposePrefixes(std::string_view content);
Result<std::vector<provider::Message>> loadMessages(std::string_view path);

// The candidates the indexed searcher asks the catalog for: four per hit, at most 200.
int64_t indexedCandidateLimit(int64_t limit);
// The candidate's text in the transcript, or nothing when it no longer has that part.
std::optional<std::string> candidateText(const std::vector<provider::Message>& msgs,
                                         const historycatalog::Candidate& c);
// Whether the tool says the index is still building: an open under way, a
// root not scanned yet, or transcripts neither indexed nor failed.
bool indexBuilding(const historycatalog::Status& s);

}  // namespace qm::history
