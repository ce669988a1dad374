/*
 * Replaces old text with new text inside a file's content, tolerating small differences in how the
 * old text was quoted. An exact search comes first, then one with CRLF line endings, and only if
 * both find nothing a line-by-line comparison that ignores trailing blanks, tab width or copied
 * line-number prefixes. A match that isn't unique changes nothing unless all matches are to be
 * replaced. The result's match and replacement counts tell success, absence and ambiguity apart,
 * and two further functions word the errors for the latter two.
 */
#include "tool_builtin/old_string.h"

#include <vector>

#include "text/printf.h"
#include "text/strings.h"

namespace qm::tool::builtin {

namespace {

// One line with its ending still attached. raw is a view into the split text, which must outlive
// the segment; start and end are byte offsets into that text, with end just past the newline.
struct lineSegment {
  std::string_view raw;
  size_t start = 0;
  size_t end = 0;
  bool nl() const { return !raw.empty() && raw.back() == '\n'; }
};

// Byte offsets into the original content, end exclusive.
struct editRange {
  size_t start = 0;
  size_t end = 0;
};

struct fuzzyMode {
  bool stripOldReadPrefixes = false;
  bool trimTrailing = false;
  bool expandTabs = false;
  bool trimLeading = false;
};

// The segments cover the input without gaps: "a\nb" gives [0,2) and [2,3). Empty input gives none,
// and a final newline adds no empty segment.
std::vector<lineSegment> splitLineSegments(std::string_view s) {
  std::vector<lineSegment> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t nl = s.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back({s.substr(pos, end - pos), pos, end});
    pos = end;
  }
  return out;
}

// Scans left to right and never searches text it has just inserted, so a replacement may contain
// the searched text. from must not be empty, because pos would then stop advancing.
std::string replaceAllText(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Going through LF first keeps existing CRLF pairs from being doubled: "a\r\nb\n" becomes
// "a\r\nb\r\n", not "a\r\r\nb\r\n".
std::string toCRLF(std::string_view s) { return replaceAllText(replaceAllText(s, "\r\n", "\n"), "\n", "\r\n"); }

// Counts without overlap, just as replaceAllText replaces, so the count equals the replacements
// made: "aa" occurs once in "aaa". Here too the searched text must not be empty.
int64_t countExact(std::string_view s, std::string_view sub) {
  int64_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

std::string_view withoutNL(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Accepts optional blanks, at least one digit and then the three-byte marker, and returns what
// follows. rest is written only on success, so callers must test the result before using it.
bool stripReadFileLinePrefix(std::string_view line, std::string_view* rest) {
  std::string_view s = withoutNL(line);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits || s.substr(i, 3) != "\xE2\x86\x92") return false;
  *rest = s.substr(i + 3);
  return true;
}

// Brings a line into the form in which old text and file are compared. Trimming the end also drops
// "\r", which makes CRLF and LF lines equal. keepNL comes from the old text's line for both sides,
// so the newline itself causes no mismatch here.
std::string normalizeFuzzyLine(std::string_view line, bool keepNL, const fuzzyMode& m, bool strip) {
  std::string_view s = withoutNL(line);
  if (strip) {
    std::string_view rest;
    if (stripReadFileLinePrefix(s, &rest)) s = rest;
  }
  if (m.trimTrailing) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  }
  std::string out(s);
  // Each tab becomes four spaces whatever its column, so tabs match only text indented by that
  // same width.
  if (m.expandTabs) out = replaceAllText(out, "\t", "    ");
  if (m.trimLeading) {
    const size_t first = out.find_first_not_of(" \t");
    out.erase(0, first == std::string::npos ? out.size() : first);
  }
  if (keepNL) out += '\n';
  return out;
}

// Tries the modes from strict to loose and returns the ranges of the first that matches at all, so
// a looser mode can't add matches to a stricter one. Ranges come in ascending order and don't
// overlap, which replaceEditRanges depends on.
std::vector<editRange> fuzzyEditRanges(std::string_view content, std::string_view oldString) {
  const std::vector<lineSegment> F = splitLineSegments(content);
  const std::vector<lineSegment> O = splitLineSegments(oldString);
  if (oldString.empty() || O.empty() || F.size() < O.size()) return {};
  bool allPrefixed = true;
  for (const lineSegment& o : O) {
    std::string_view rest;
    allPrefixed = allPrefixed && stripReadFileLinePrefix(o.raw, &rest);
  }
  std::vector<fuzzyMode> modes{{false, true, false, false}, {false, true, true, false}};
  // Prefixes are stripped only if every old line has one; a single line that merely looks numbered
  // is not enough. File lines are never stripped, since there such text is real content.
  if (allPrefixed) modes.insert(modes.end(), {{true, true, false, false}, {true, true, true, false}});
  for (const fuzzyMode& m : modes) {
    std::vector<std::string> normO;
    for (const lineSegment& o : O) normO.push_back(normalizeFuzzyLine(o.raw, o.nl(), m, m.stripOldReadPrefixes));
    std::vector<editRange> ranges;
    for (size_t k = 0; k + O.size() <= F.size();) {
      bool ok = true;
      for (size_t i = 0; ok && i < O.size(); ++i) {
        // An old line that ends in a newline can't match a last file line without one.
        if (O[i].nl() && !F[k + i].nl()) ok = false;
        if (ok && normalizeFuzzyLine(F[k + i].raw, O[i].nl(), m, false) != normO[i]) ok = false;
      }
      if (!ok) {
        ++k;
        continue;
      }
      const lineSegment& L = F[k + O.size() - 1];
      size_t end = L.end;
      // If the old text doesn't end in a newline, the file's line ending stays out of the range
      // and survives the edit. For "foo\r\n" at offset 0, L.end is 5 and the range ends at 3.
      if (!O.back().nl() && L.nl()) end = (L.raw.size() > 1 && L.raw.ends_with("\r\n")) ? L.end - 2 : L.end - 1;
      ranges.push_back({F[k].start, end});
      // Skips past the whole match so that the next one can't overlap it.
      k += O.size();
    }
    if (!ranges.empty()) return ranges;
  }
  return {};
}

std::string replaceEditRanges(std::string_view content, const std::vector<editRange>& ranges,
                              std::string_view replacement) {
  std::string out(content);
  // Works from the last range to the first, since a replacement of another length would shift the
  // offsets of everything after it.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) out.replace(it->start, it->end - it->start, replacement);
  return out;
}

std::string matchedRangeSample(std::string_view content, std::string_view oldString,
                               const std::vector<editRange>& ranges) {
  std::string sample;
  // The requested text stands in when there is no usable range to quote.
  if (ranges.empty() || ranges[0].end < ranges[0].start || ranges[0].end > content.size()) {
    sample = std::string(oldString);
  } else {
    sample = std::string(content.substr(ranges[0].start, ranges[0].end - ranges[0].start));
  }
  if (sample.size() > 896) sample = clipUTF8HeadTail(sample, 896, "\n…[replacement span truncated]…\n");
  return sample;
}

}  // namespace

// A result with no replacements returns the content unchanged: matches is then 0 if nothing was
// found, and above 0 if the target was ambiguous.
oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view oldIn, std::string_view newIn,
                                       bool replaceAll) {
  std::string oldS(oldIn), newS(newIn);
  // The CRLF form is used only when the text as given is absent and its CRLF form is present. The
  // new text is converted along with it, or the edit would leave mixed line endings.
  if (content.find(oldS) == std::string_view::npos && content.find("\r\n") != std::string_view::npos &&
      content.find(toCRLF(oldS)) != std::string_view::npos) {
    oldS = toCRLF(oldS);
    newS = toCRLF(newS);
  }
  oldStringEditResult r;
  r.content = std::string(content);
  const int64_t count = countExact(content, oldS);
  if (count >= 1 && (replaceAll || count == 1)) {
    r.content = replaceAllText(content, oldS, newS);
    r.replacements = r.matches = count;
    r.receipt = {oldS, newS, count, false};
    return r;
  }
  // Several exact matches end the search here; a fuzzy pass couldn't make the target any less
  // ambiguous.
  if (count >= 2) {
    r.matches = count;
    return r;
  }
  const std::vector<editRange> ranges = fuzzyEditRanges(content, oldS);
  const int64_t n = static_cast<int64_t>(ranges.size());
  if (n == 0 || (!replaceAll && n != 1)) {
    r.matches = n;
    return r;
  }
  // A fuzzy match may have ignored line endings, so the new text takes CRLF whenever the file
  // contains any.
  const std::string replacement = content.find("\r\n") != std::string_view::npos ? toCRLF(newIn) : std::string(newIn);
  r.content = replaceEditRanges(content, ranges, replacement);
  r.replacements = r.matches = n;
  r.fuzzy = true;
  // The receipt quotes what the file really held, which after a fuzzy match can differ from the
  // text that was asked for.
  r.receipt = {matchedRangeSample(content, oldS, ranges), replacement, n, true};
  return r;
}

Error oldStringNotFoundError(std::string_view p, std::string_view oldString, std::string_view content) {
  std::string hint;
  if (content.find("\r\n") == std::string_view::npos) {
    hint =
        " Re-read the current file before retrying; if several related edits target the same area, combine the "
        "final replacements in one multi_edit call.";
  } else if (replaceAllText(content, "\r\n", "\n").find(replaceAllText(oldString, "\r\n", "\n")) != std::string::npos) {
    hint =
        " The target file uses CRLF line endings; edit_file/multi_edit normally normalize LF-only old_string for "
        "CRLF files, so this is likely stale context. Re-read the current file before retrying.";
  } else {
    hint =
        " The target file uses CRLF line endings, but edit_file/multi_edit already tolerate LF-only old_string "
        "for CRLF files; check for stale, incomplete, or non-unique context before retrying.";
  }
  const std::vector<lineSegment> O = splitLineSegments(oldString);
  std::string needle;
  if (!O.empty()) {
    // Only the first old line is used for the nearest-line hint, stripped of prefix, tabs and
    // outer blanks so that indentation doesn't hide a likeness.
    needle = std::string(text::TrimSpace(normalizeFuzzyLine(O[0].raw, false, {false, true, true, false}, true)));
  }
  int bestLine = 0;
  size_t best = 0;
  std::string_view bestRaw;
  if (!needle.empty()) {
    int n = 0;
    for (const lineSegment& f : splitLineSegments(content)) {
      ++n;
      const std::string line(text::TrimSpace(replaceAllText(withoutNL(f.raw), "\t", "    ")));
      size_t score = 0;
      while (score < line.size() && score < needle.size() && line[score] == needle[score]) ++score;
      // The score is the length in bytes of the common start: "return x;" against "return y;"
      // scores 7. Needing a strictly higher score lets the earliest line win a tie.
      if (score > best) {
        best = score;
        bestLine = n;
        bestRaw = withoutNL(f.raw);
      }
    }
  }
  // A shared start of one or two bytes is too weak to point at a line.
  if (best >= 3) {
    return Error::New(text::Sprintf("old_string not found in %s (nearest line %d: %q).%s", p, bestLine, bestRaw, hint));
  }
  return Error::New(text::Sprintf("old_string not found in %s.%s", p, hint));
}

// Finds line numbers through the first non-blank line of the old text. They are hints only: a line
// that merely contains this text is listed too, so their number can differ from matches.
Error oldStringNotUniqueError(std::string_view p, std::string_view oldString, std::string_view content, int64_t matches,
                              bool offerReplaceAll) {
  std::string needle;
  for (const lineSegment& o : splitLineSegments(oldString)) {
    std::string_view s = text::TrimSpace(withoutNL(o.raw));
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (!s.empty()) {
      needle = std::string(s);
      break;
    }
  }
  std::string summary;
  if (!needle.empty()) {
    std::vector<std::string> nums;
    size_t total = 0;
    int n = 0;
    for (const lineSegment& f : splitLineSegments(content)) {
      ++n;
      std::string_view line = withoutNL(f.raw);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find(needle) == std::string_view::npos) continue;
      // Counting goes on after the fifth listed line, so that seven hits show five numbers
      // followed by ", ...".
      if (++total <= 5) nums.push_back(std::to_string(n));
    }
    if (total > 0) summary = "; matching lines include " + text::Join(nums, ", ") + (total > 5 ? ", ..." : "");
  }
  return Error::New(text::Sprintf(
      offerReplaceAll ? "old_string is not unique in %s (%d matches)%s; add nearby unique code, not just repeated "
                        "separator lines, or set replace_all if every match should change"
                      : "old_string is not unique in %s (%d matches)%s; add nearby unique code, not just repeated "
                        "separator lines",
      p, matches, summary));
}

}  // namespace qm::tool::builtin
