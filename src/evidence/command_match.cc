/*
 * Decides whether a cited command ran by cutting both command lines into segments and the segments
 * into words. CommandMatches seeks a run segment for each wanted one, and segmentMatches compares
 * their words. Both cuts try the shell parser first and fall back to plain text when it gives up.
 */
#include "evidence/command_match.h"

#include <algorithm>

#include "shellparse/shellparse.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

// Splits every piece on sep, in place.
void SplitPieces(std::vector<std::string>& pieces, std::string_view sep) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    for (std::string_view part : text::Split(p, sep)) out.emplace_back(part);
  }
  pieces = std::move(out);
}

}  // namespace

std::vector<std::string> commandSegments(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (split.ok) return std::move(split.segments);
  std::vector<std::string> pieces{std::string(command)};
  for (std::string_view sep : {"&&", "||", ";", "|", "\n"}) SplitPieces(pieces, sep);
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::string_view t = text::TrimSpace(p);
    // Adjoining separators leave blank pieces, and a piece that starts with # is a comment.
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> segmentTokens(std::string_view segment) {
  auto sf = shellparse::StaticFields(segment);
  if (sf.reason.empty()) return std::move(sf.fields);
  std::vector<std::string> out;
  for (std::string_view word : text::Fields(segment)) {
    std::string w;
    for (char c : word) {
      if (c != '"' && c != '\'') w += c;
    }
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

bool segmentMatches(std::string_view wanted, std::string_view run) {
  const auto w = segmentTokens(wanted);
  const auto r = segmentTokens(run);
  if (w.empty() || r.empty()) return false;
  if (text::Join(w, " ") == text::Join(r, " ")) return true;
  // A lone word must equal the whole segment, so "make" does not match "make test".
  if (w.size() == 1) return false;
  if (w[0] != r[0]) return false;
  // Order and repeats go unchecked, so "npm test" matches "npm run test".
  return std::all_of(w.begin(), w.end(),
                     [&](const std::string& t) { return std::find(r.begin(), r.end(), t) != r.end(); });
}

bool CommandMatches(std::string_view wanted, std::string_view run) {
  const auto want = commandSegments(wanted);
  // all_of is true for an empty list, so without this a blank or comment-only command would match
  // anything.
  if (want.empty()) return false;
  const auto ran = commandSegments(run);
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) {
    return std::any_of(ran.begin(), ran.end(), [&](const std::string& r) { return segmentMatches(w, r); });
  });
}

}  // namespace qm::evidence
