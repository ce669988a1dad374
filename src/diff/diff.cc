/*
 * Builds the change record of one file from its old and new text. Binary and equal texts return
 * early without a diff. Otherwise the lines left between the common start and end are counted: a
 * large window gets only an approximate tally and a note, while a smaller one goes through
 * LineEdits for exact counts and ToUnified for the diff text. The JSON functions write the
 * finished record.
 */
#include "diff/diff.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "diff/unified.h"

namespace qm::diff {
namespace {

// One final "\n" is dropped, then the text splits at "\n"; empty text has no lines.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  if (s.back() == '\n') s.remove_suffix(1);
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

int64_t LineCount(std::string_view s) { return static_cast<int64_t>(Lines(s).size()); }

// Old plus new lines left after the longest equal runs at the start and
// (not reaching back into the start) at the end.
int64_t ChangedWindow(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Limiting the suffix to what the prefix left over stops a line from being used twice and keeps
  // the subtractions from wrapping. For {x} against {x, x} the prefix takes 1, the suffix stays 0
  // and the window is 1.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  return static_cast<int64_t>(a.size() - prefix - suffix) + static_cast<int64_t>(b.size() - prefix - suffix);
}

// Whole-text tally: new lines not matched by an old line are added; old
// lines left unmatched are removed.
void ApproximateTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, int64_t& added,
                      int64_t& removed) {
  // The keys are views, so the texts behind both vectors must outlive this map.
  std::unordered_map<std::string_view, int64_t> left;
  for (std::string_view l : a) ++left[l];
  added = 0;
  int64_t matched = 0;
  // Each old line can match once, wherever it stands. Old x, x, y against new x, y, z matches 2,
  // adds 1 and removes 3 - 2 = 1.
  for (std::string_view l : b) {
    auto it = left.find(l);
    if (it != left.end() && it->second > 0) {
      --it->second;
      ++matched;
    } else {
      ++added;
    }
  }
  removed = static_cast<int64_t>(a.size()) - matched;
}

size_t CountOccurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  // The search resumes behind each match, so overlapping matches are not counted; an empty needle
  // would never advance.
  for (size_t pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text, std::string_view kind) {
  return BuildWithOptions(path, old_text, new_text, kind, BuildOptions{});
}

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, BuildOptions opts) {
  if (opts.Context < 0) opts.Context = 3;
  if (opts.Mode.empty()) opts.Mode = "patch";
  const bool preview = opts.Mode == "preview";
  if (opts.FromHeader.empty()) opts.FromHeader = fmt::format("{}{}", preview ? "before/" : "a/", path);
  if (opts.ToHeader.empty()) opts.ToHeader = fmt::format("{}{}", preview ? "after/" : "b/", path);

  Change c;
  c.Path = path;
  c.Kind = kind;
  c.OldText = old_text;
  c.NewText = new_text;
  // Mode stays empty for "patch", which keeps the key out of the JSON.
  if (opts.Mode != "patch") c.Mode = opts.Mode;
  // This test comes before the equality test, so equal texts holding a NUL are still reported as
  // binary.
  if (old_text.find('\0') != std::string_view::npos || new_text.find('\0') != std::string_view::npos) {
    c.Binary = true;
    return c;
  }
  if (old_text == new_text) return c;

  std::vector<std::string_view> a = Lines(old_text);
  std::vector<std::string_view> b = Lines(new_text);
  // Lines drops the final newline, so "a" against "a\n" has a window of 0 yet still goes on to the
  // line edits.
  if (ChangedWindow(a, b) > kMaxDiffWindowLines) {
    ApproximateTally(a, b, c.Added, c.Removed);
    c.Diff = fmt::format("(diff omitted: change too large to render \u2014 +{} / -{} lines)", c.Added, c.Removed);
    return c;
  }

  std::vector<Edit> edits = LineEdits(old_text, new_text);
  for (const Edit& e : edits) {
    c.Added += LineCount(e.New);
    // The range check keeps substr from throwing and the length from wrapping on a bad edit.
    if (e.Start <= e.End && e.End <= old_text.size()) c.Removed += LineCount(old_text.substr(e.Start, e.End - e.Start));
  }
  auto rendered = ToUnified(opts.FromHeader, opts.ToHeader, old_text, edits, opts.Context);
  if (!rendered) {
    // The tally overwrites the counts summed from the edits above.
    ApproximateTally(a, b, c.Added, c.Removed);
    c.Diff = fmt::format("(diff omitted: failed to render \u2014 +{} / -{} lines)", c.Added, c.Removed);
    return c;
  }
  c.Diff = std::move(*rendered);
  // The file headers come first, so even the first hunk header follows a newline. Text lines
  // inside a hunk carry a prefix character and cannot match.
  c.Hunks = static_cast<int64_t>(CountOccurrences(c.Diff, "\n@@ "));
  return c;
}

void WriteJSON(json::Writer& w, const Change& c) {
  w.BeginObject()
      .KeyString("path", c.Path)
      .KeyString("kind", c.Kind)
      .KeyString("old_text", c.OldText)
      .KeyString("new_text", c.NewText)
      .KeyInt("added", c.Added)
      .KeyInt("removed", c.Removed)
      .KeyString("diff", c.Diff)
      .KeyBool("binary", c.Binary)
      .KeyStringOmitEmpty("mode", c.Mode)
      .KeyIntOmitEmpty("hunks", c.Hunks)
      .EndObject();
}

std::string ToJSON(const Change& c) {
  json::Writer w;
  WriteJSON(w, c);
  // Finish consumes the writer; if it yields no value, the result is an empty string.
  return std::move(w).Finish().value_or(std::string());
}

}  // namespace qm::diff
