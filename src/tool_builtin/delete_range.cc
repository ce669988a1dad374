// delete_range: a run of whole lines named by its first and last line's
// exact text, refused where it would cut a brace block of a brace language.
// Each kept line keeps its own line ending.
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "text/printf.h"
#include "tool_builtin/tables.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

namespace {

// The anchors hold the full text of the first and last line. Unless the arguments say otherwise,
// the anchor lines are deleted along with what lies between them.
struct deleteRangeArgs {
  std::string path, startAnchor, endAnchor;
  bool inclusive = true;
};

// The braced list reads all four arguments before the loop starts, and the loop then reports the
// first failure in the order listed. Empty anchors are refused, so a blank line can never serve as
// an anchor.
Result<deleteRangeArgs> decodeDeleteRange(std::string_view args) {
  deleteRangeArgs d;
  auto a = ArgReader::Parse(args, "deleteRangeArgs");
  if (!a) return Fail(invalidArgs(a.error()));
  for (auto res : {a->Str("path", d.path), a->Str("start_anchor", d.startAnchor), a->Str("end_anchor", d.endAnchor),
                   a->Bool("inclusive", d.inclusive)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  if (d.path.empty()) return Fail(Error::New("path is required"));
  if (d.startAnchor.empty()) return Fail(Error::New("start_anchor is required"));
  if (d.endAnchor.empty()) return Fail(Error::New("end_anchor is required"));
  return d;
}

// A line without its ending, and the ending ("\r\n", "\n", "\r" or none).
struct textLine {
  std::string_view text;
  std::string_view ending;
};

// Joining each text with its ending gives back the input exactly, which is what lets kept lines be
// written unchanged. "a\r\nb" gives ("a", "\r\n") and ("b", ""). A final newline adds no empty
// line after it, and empty input gives no lines. The views point into the input, which must
// outlive the result.
std::vector<textLine> splitAnchorLines(std::string_view s) {
  std::vector<textLine> lines;
  size_t start = 0;
  while (start < s.size()) {
    const size_t brk = s.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back({s.substr(start), {}});
      break;
    }
    // "\r\n" is taken as one ending; a "\r" followed by anything else, or by the end of the text,
    // is an ending of its own.
    const size_t len = s[brk] == '\r' && brk + 1 < s.size() && s[brk + 1] == '\n' ? 2 : 1;
    lines.push_back({s.substr(start, brk - start), s.substr(brk, len)});
    start = brk + len;
  }
  return lines;
}

// Lists line numbers counted from 1 and stops after five. Six matches at 3, 9, 15, 21, 27 and 33
// print the first five and then "...".
std::string lineMatchSummary(const std::vector<textLine>& lines, std::string_view anchor) {
  constexpr int kCap = 5;
  std::vector<size_t> hits;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == anchor) hits.push_back(i + 1);
  }
  if (hits.empty()) return {};
  std::string out = " (matching lines include ";
  for (size_t k = 0; k < hits.size() && k < kCap; ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(hits[k]);
  }
  if (hits.size() > kCap) out += ", ...";
  out += ")";
  return out;
}

// Returns the index, counted from 0, of the one line equal to the anchor. The whole line must
// match, indentation included, and an anchor that contains a line break can match nothing because
// endings are kept apart from the text. The search ends at the second match, and lineMatchSummary
// then collects the line numbers for the message.
Result<size_t> findAnchor(const std::vector<textLine>& lines, std::string_view anchor, std::string_view which,
                          const std::string& p) {
  std::optional<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text != anchor) continue;
    if (found) {
      return Fail(text::GoErrorf("%s is not unique in %s%s; add nearby unique code, not just repeated separator lines",
                                 which, p, lineMatchSummary(lines, anchor)));
    }
    found = i;
  }
  if (!found) return Fail(text::GoErrorf("%s not found in %s", which, p));
  return *found;
}

// Decides by extension alone whether braces are checked. The extension is lowered first, so the
// entries in the table must be lower case.
bool shouldValidateBraceCompleteDeletion(std::string_view p) {
  static constexpr std::string_view kBraceExtensions[] = {
      ".c",    ".h",    ".cc",   ".cs",   ".go",   ".hh",   ".js",    ".kt",    ".rs",    ".ts",  ".cjs",
      ".cpp",  ".css",  ".cxx",  ".hpp",  ".htm",  ".jsx",  ".kts",   ".mjs",   ".php",   ".tsx", ".vue",
      ".html", ".java", ".json", ".less", ".sass", ".scss", ".jsonc", ".swift", ".svelte"};
  std::string ext(codeIndexExtension(p));
  for (char& c : ext) c = ascii::ToLower(c);
  for (std::string_view e : kBraceExtensions) {
    if (e == ext) return true;
  }
  return false;
}

// Line indexes counted from 0. The value -1 marks a brace without a partner.
struct bracePair {
  int64_t openLine = -1;
  int64_t closeLine = -1;
};

std::vector<bracePair> bracePairsByLine(const std::vector<textLine>& lines) {
  std::vector<int64_t> stack;
  std::vector<bracePair> pairs;
  bool comment = false;
  char quote = 0;
  bool escape = false;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::string_view l = lines[li].text;
    const auto line = static_cast<int64_t>(li);
    for (size_t i = 0; i < l.size(); ++i) {
      const char c = l[i];
      if (comment) {
        if (c == '*' && i + 1 < l.size() && l[i + 1] == '/') {
          comment = false;
          ++i;
        }
        continue;
      }
      if (quote != 0) {
        if (escape) {
          escape = false;
        } else if (c == '\\') {
          escape = true;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '/' && i + 1 < l.size() && l[i + 1] == '*') {
        comment = true;
        ++i;
      } else if (c == '/' && i + 1 < l.size() && l[i + 1] == '/') {
        break;
      } else if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      } else if (c == '{') {
        stack.push_back(line);
      } else if (c == '}') {
        if (stack.empty()) {
          pairs.push_back({-1, line});
        } else {
          pairs.push_back({stack.back(), line});
          stack.pop_back();
        }
      }
    }
    // These quotes end with their line. Otherwise a single stray apostrophe would hide the braces
    // on all lines up to the next one. A backquote stays open.
    if (quote == '"' || quote == '\'') quote = 0;
    // A backslash at the end of a line must not swallow the first character of the next line.
    escape = false;
  }
  for (int64_t open : stack) pairs.push_back({open, -1});
  return pairs;
}

// Fails when exactly one brace of a pair lies in the deleted range a to b, both ends included.
// Pairs wholly inside or wholly outside pass, and so does a pair on a single line. The indexes
// count from 0 and the messages from 1.
Result<> validateBraceCompleteDeletion(const std::vector<textLine>& lines, int64_t a, int64_t b, const std::string& p) {
  for (const bracePair& pair : bracePairsByLine(lines)) {
    // A brace without a partner has no other side to compare with, so it does not block a
    // deletion.
    if (pair.openLine < 0 || pair.closeLine < 0) continue;
    const bool openIn = a <= pair.openLine && pair.openLine <= b;
    const bool closeIn = a <= pair.closeLine && pair.closeLine <= b;
    if (openIn && !closeIn) {
      if (pair.openLine == b) {
        return Fail(text::GoErrorf(
            "end_anchor in %s appears to open a code block at line %d; delete_range would delete that header but "
            "leave its closing line %d outside the range. Use an end_anchor on the block's closing line, or use "
            "edit_file/multi_edit with the full exact block",
            p, pair.openLine + 1, pair.closeLine + 1));
      }
      return Fail(text::GoErrorf(
          "delete_range in %s would cut a code block: opening brace at line %d is deleted but its closing brace at "
          "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact block",
          p, pair.openLine + 1, pair.closeLine + 1));
    }
    if (closeIn && !openIn) {
      return Fail(text::GoErrorf(
          "delete_range in %s would cut a code block: closing brace at line %d is deleted but its opening brace at "
          "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit with the full "
          "exact block",
          p, pair.closeLine + 1, pair.openLine + 1));
    }
  }
  return Ok();
}

// The outcome of planning, shared by Preview and Execute. The source is kept because saving goes
// through its write method.
struct preparedDeletion {
  editSource src;
  std::string newText;
  diff::Change change;
  std::string path;
};

// Does everything short of writing, so any refusal leaves the file as it was. The path is resolved
// and checked against the confinement before the file is read.
Result<preparedDeletion> prepareDeletion(const Context& ctx, const WriterBinding& b, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const deleteRangeArgs d, decodeDeleteRange(args));
  const std::string p = resolveWritePath(b, d.path);
  QM_TRY(confinePreview(b.confine, p));
  QM_ASSIGN_OR_RETURN(editSource src, readForEdit(ctx, b, p));
  // These views point into src.text, so src may be moved only after the new text and the diff have
  // been built.
  const std::vector<textLine> lines = splitAnchorLines(src.text);
  QM_ASSIGN_OR_RETURN(const size_t s, findAnchor(lines, d.startAnchor, "start_anchor", p));
  QM_ASSIGN_OR_RETURN(const size_t e, findAnchor(lines, d.endAnchor, "end_anchor", p));
  if (e < s) return Fail(text::GoErrorf("start_anchor appears after end_anchor (lines %d and %d)", s + 1, e + 1));
  // The interval [first, last] of deleted lines; empty when first > last.
  size_t first = s;
  size_t last = e;
  if (!d.inclusive) {
    if (s == e) {
      return Fail(text::GoErrorf(
          "start_anchor and end_anchor match the same line in %s; with inclusive=false there is nothing between them "
          "to delete",
          p));
    }
    // Here s is less than e, so e is at least 1 and the subtraction cannot wrap. Neighbouring
    // anchors at 0 and 1 give first 1 and last 0, the empty interval.
    first = s + 1;
    last = e - 1;
  }
  const bool empty = first > last;
  if (!empty && shouldValidateBraceCompleteDeletion(p)) {
    QM_TRY(validateBraceCompleteDeletion(lines, static_cast<int64_t>(first), static_cast<int64_t>(last), p));
  }
  std::string out;
  out.reserve(src.text.size());
  std::vector<const textLine*> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (empty || i < first || i > last) kept.push_back(&lines[i]);
  }
  for (size_t k = 0; k < kept.size(); ++k) {
    out += kept[k]->text;
    // When the file's last line went, the new last line ends as the old one did.
    const bool newLast = k + 1 == kept.size() && !empty && last + 1 == lines.size();
    // Deleting "c" from "a\nb\nc" leaves "a\nb": the file had no final newline before and has none
    // after.
    out += newLast ? lines.back().ending : kept[k]->ending;
  }
  diff::Change change = diff::BuildWithOptions(p, src.text, out, "modify", diff::BuildOptions{});
  // The file is written even when nothing is deleted.
  return preparedDeletion{std::move(src), std::move(out), std::move(change), p};
}

}  // namespace

std::string DeleteRangeTool::Description() const {
  return "Delete a contiguous text range from a file using exact start/end text anchors. Each anchor must match "
         "exactly one line. Returns unified diff on success. Use for large deletions — smaller changes should use "
         "edit_file.";
}

std::string DeleteRangeTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"File path"},"start_anchor":{"type":"string","description":"Exact text of the first line to delete (must be unique in the file)"},"end_anchor":{"type":"string","description":"Exact text of the last line to delete (must be unique in the file)"},"inclusive":{"type":"boolean","description":"Whether to include the anchor lines in the deletion (default true)"}},"required":["path","start_anchor","end_anchor"]})js";
}

Result<diff::Change> DeleteRangeTool::Preview(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(preparedDeletion d, prepareDeletion(ctx, b_, args));
  return std::move(d.change);
}

Result<std::string> DeleteRangeTool::Execute(const Context& ctx, std::string_view args) {
  // Plans again from the current file and does not reuse an earlier preview, so the returned diff
  // belongs to the text just read.
  QM_ASSIGN_OR_RETURN(const preparedDeletion d, prepareDeletion(ctx, b_, args));
  // Comes after planning and directly before the write; planning itself runs only the preview form
  // of the confinement check.
  QM_TRY(confineWrite(ctx, b_.confine, d.path));
  if (auto w = d.src.write(ctx, b_.overlay.get(), d.path, d.newText); !w) {
    return Fail(text::GoErrorf("write %s: %w", d.path, w.error()));
  }
  return d.change.Diff;
}

}  // namespace qm::tool::builtin
