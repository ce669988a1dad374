// Frozen references of a body turned back into prompt text.
#include "sessioninbox/inbox_internal.h"
#include "text/strings.h"

namespace qm::sessioninbox {

// The first half of the pair is an error text, empty on success. On failure the second half holds
// just the refs that came before the bad one.
std::pair<std::string, std::map<std::string, std::string>> MaterializeRefs(const std::vector<RefSnapshot>& refs) {
  std::map<std::string, std::string> out;
  for (const RefSnapshot& r : refs) {
    if (r.Kind == "clean_git") return {fmt::format("legacy clean-git reference {} requires refresh", r.Path), out};
    if (!r.ContentSHA.empty() && sha256Hex(r.Content) != r.ContentSHA)
      return {fmt::format("checksum mismatch for frozen ref {}", r.Path), out};
    // Two refs with the same trimmed key collapse into one entry, and the later content wins.
    std::string_view key = text::TrimSpace(r.DisplayPath);
    if (key.empty()) key = text::TrimSpace(r.Path);
    out[std::string(key)] = r.Content;
  }
  return {"", out};
}

std::string ApplyFrozenRefs(std::string_view prompt, const std::map<std::string, std::string>& refs) {
  if (refs.empty()) return std::string(prompt);
  std::string out(prompt);
  out += "\n\n<!-- frozen inbox references (enqueue-time snapshot) -->\n";
  // The map yields its keys sorted, so sections do not follow the order of the refs.
  for (const auto& [key, content] : refs) {
    out += "\n### @" + key + "\n```\n" + content + "\n```\n";
  }
  return out;
}

}  // namespace qm::sessioninbox
