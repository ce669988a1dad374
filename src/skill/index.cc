/*
 * Renders the list of skills that goes into a prompt, one line per skill inside a code fence. Each
 * line is clipped to a fixed width, then the joined list is cut at a total limit, so one long
 * description cannot crowd out the others.
 */
#include <string>

#include "skill/store.h"
#include "text/printf.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "textutil/textutil.h"

namespace qm::skill {
namespace {

constexpr std::string_view kSubagentTag = " [🧬 subagent]";
constexpr std::string_view kNoDescription =
    "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";
constexpr size_t kIndexListLimit = 4000;

// The first n code points of s, and how many were left over.
std::pair<std::string, size_t> firstRunes(std::string_view s, size_t n) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size() && count < n) {
    // The lead byte gives the length of a code point; ASCII and stray continuation bytes count as
    // one.
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    // A sequence cut off at the end of the text must not push i past the end.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return {std::string(s.substr(0, i)), text::RuneCount(s.substr(i))};
}

}  // namespace

std::string indexLine(const Skill& s) {
  std::string desc = s.Description;
  for (char& c : desc)
    if (c == '\n') c = ' ';
  desc = text::Trimmed(desc);
  if (desc.empty()) desc = kNoDescription;
  const std::string_view tag = s.RunAs == "subagent" ? kSubagentTag : std::string_view();
  // Name, tag and description share 130 code points; the dash marks are extra. For a subagent
  // named "review" that leaves 130 - 6 - 13 = 111.
  const int room = 130 - static_cast<int>(text::RuneCount(s.Name)) - static_cast<int>(text::RuneCount(tag));
  return "- " + s.Name + std::string(tag) + " — " + textutil::ClipGraphemes(desc, room, "…");
}

std::string indexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills) {
  std::vector<std::string> lines;
  for (const Skill& s : skills)
    if (s.Invocation != "manual") lines.push_back(indexLine(s));
  // With no skill to show, the header is dropped too.
  if (lines.empty()) return "";
  std::string list = text::Join(lines, "\n");
  if (text::RuneCount(list) > kIndexListLimit) {
    auto [kept, dropped] = firstRunes(list, kIndexListLimit);
    list = kept + "\n" + text::Sprintf("… (truncated %d chars)", dropped);
  }
  return std::string(header) + "\n\n```\n" + list + "\n```";
}

}  // namespace qm::skill
