/*
 * Turns probe results and workspace facts into Markdown text: general facts first, then configured
 * overrides, then results split into found and missing. Each of the three lists is cut at one
 * shared limit and followed by a count of what was left out, which bounds the number of lines a
 * long tool list adds to the prompt. No program is started here.
 */
#include <algorithm>

#include "environment/probes.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::environment {

namespace {

constexpr size_t kSectionListLimit = 24;

}  // namespace

std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view os, std::string_view shell,
                          std::string_view vcs, const std::map<std::string, std::string>& overrides) {
  if (results.empty() && overrides.empty() && os.empty() && shell.empty() && vcs.empty()) return "";
  std::vector<ProbeResult> sorted = results;
  // Sorts a copy, so the caller's order is untouched. Results with the same Binary and Found keep
  // their incoming order, which keeps the text the same for the same input.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.Found != b.Found) return a.Found;
    return a.Binary < b.Binary;
  });

  std::string out = "## Environment\n\n";
  out += "- OS: " + std::string(os.empty() ? std::string_view("windows/amd64") : os) + "\n";
  if (!shell.empty()) out += "- Shell: " + redactHome(shell) + "\n";
  if (vcs.empty()) {
    out += "- Version control: none (not a repository)\n";
  } else {
    out += "- Version control: " + std::string(vcs) + "\n";
  }

  if (!overrides.empty()) {
    out += "\nConfigured tools:\n";
    size_t shown = 0, named = 0;
    for (const auto& [name, value] : overrides) {
      // Blank names are skipped before counting, so they neither use up a slot nor inflate the
      // omitted total.
      if (text::Trimmed(name).empty()) continue;
      ++named;
      if (shown < kSectionListLimit) {
        out += text::Sprintf("- %s: %s\n", name, redactHome(value));
        ++shown;
      }
    }
    // With 30 named overrides, 24 are listed and this line reports 6 more.
    if (named > kSectionListLimit) {
      out += text::Sprintf("- ... %d more configured tools omitted\n", static_cast<int64_t>(named - kSectionListLimit));
    }
  }

  if (!sorted.empty()) {
    // The pointers refer into sorted, which must not change while they are in use. Splitting in
    // order keeps each group sorted by Binary.
    std::vector<const ProbeResult*> found, missing;
    for (const auto& r : sorted) (r.Found ? found : missing).push_back(&r);
    out += "\nDetected tools:\n";
    for (size_t i = 0; i < found.size() && i < kSectionListLimit; ++i) {
      out += text::Sprintf("- %s: %s\n", found[i]->Binary, found[i]->Output.empty() ? "available" : found[i]->Output);
    }
    if (found.size() > kSectionListLimit) {
      out += text::Sprintf("- ... %d more detected tools omitted\n",
                           static_cast<int64_t>(found.size() - kSectionListLimit));
    }
    out += "\nNot found or unavailable:\n";
    for (size_t i = 0; i < missing.size() && i < kSectionListLimit; ++i) {
      out +=
          text::Sprintf("- %s: %s\n", missing[i]->Binary, missing[i]->Error.empty() ? "not found" : missing[i]->Error);
    }
    if (missing.size() > kSectionListLimit) {
      out += text::Sprintf("- ... %d more unavailable tools omitted\n",
                           static_cast<int64_t>(missing.size() - kSectionListLimit));
    }
  }

  out +=
      "\nUse detected tools when appropriate. Do not try unavailable tools unless the user installs or configures "
      "them.";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace qm::environment
