/*
 * Looks up and edits TOML sections and keys as plain text, splicing new lines between slices of
 * the old text instead of writing out a parsed document. The text is first cut into lines with
 * byte offsets; header and key searches then work on line indexes, which are turned back into
 * offsets for the splice. A small scanner follows quotes and comments from line to line, and its
 * state belongs to the caller. From it comes a mask that lets replacing and upserting skip lines
 * inside multi-line strings. Edits return a new string, and nothing is kept between calls.
 */
#include "config/toml_assignment.h"

#include <optional>

#include "text/strings.h"
#include "text/utf8.h"

namespace qm::config {
namespace {

using Lines = std::vector<tomlLineSpan>;

// Gives 0 when line[i] is not c. The scanner uses it to tell one quote from a triple: for """x at
// 0 the result is 3.
size_t runLength(std::string_view line, size_t i, char c) {
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  return n;
}

// The index of the first line at or after from that is a header (only
// structural lines when a mask is given), or lines.size().
size_t nextHeader(const Lines& lines, const std::vector<bool>* mask, size_t from) {
  // The returned index is also the exclusive end of the section before it, so lines.size() means
  // that the section runs to the end of the text.
  for (size_t i = from; i < lines.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    if (tomlEditSectionHeader(lines[i].text).isHeader) return i;
  }
  return lines.size();
}

// The first header named name: tables only, arrays only, or either.
enum class Want { Table, Array, Any };
std::optional<size_t> findHeader(const Lines& lines, const std::vector<bool>* mask, std::string_view name,
                                 Want want) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    TOMLHeader h = tomlEditSectionHeader(lines[i].text);
    // Names are compared as written, without decoding: a header [a."b"] does not match the name
    // a.b.
    if (!h.isHeader || h.name != name) continue;
    if (want == Want::Table && h.isArray) continue;
    if (want == Want::Array && !h.isArray) continue;
    return i;
  }
  return std::nullopt;
}

// The dot must come right after the parent: a.b is under a, but ab is not. The size test comes
// first so that name[parent.size()] is in range.
bool isSubTableOf(std::string_view name, std::string_view parent) {
  return name.size() > parent.size() && name.starts_with(parent) && name[parent.size()] == '.';
}

// The end (a line index) of the array block that begins at first.
size_t arrayBlockEnd(const Lines& lines, const std::vector<bool>* mask, std::string_view name, size_t first) {
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    TOMLHeader h = tomlEditSectionHeader(lines[i].text);
    if (!h.isHeader) continue;
    // Further [[name]] elements and their [name.sub] tables belong to the same block; the first
    // header of another kind ends it.
    if ((h.isArray && h.name == name) || isSubTableOf(h.name, name)) continue;
    return i;
  }
  return lines.size();
}

// Turns an exclusive end index into a byte offset. The index one past the last line has no span,
// so it maps to the end of the text.
size_t offsetOf(std::string_view text, const Lines& lines, size_t index) {
  return index < lines.size() ? lines[index].start : text.size();
}

// A key line of key between from and to.
std::optional<size_t> findKeyLine(const Lines& lines, const std::vector<bool>* mask, size_t from, size_t to,
                                  std::string_view key) {
  for (size_t i = from; i < to; ++i) {
    if (mask && !(*mask)[i]) continue;
    TOMLKeyValue kv = tomlKeyValue(lines[i].text);
    if (kv.ok && kv.key == key) return i;
  }
  return std::nullopt;
}

bool bareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Decodes the inside of a double-quoted key, without its quotes. An unknown escape, a cut-off one
// or a bad code point fails the whole key instead of being kept as raw text.
std::optional<std::string> decodeBasicKey(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case 'u':
      case 'U': {
        const size_t n = s[i] == 'u' ? 4 : 8;
        if (i + n >= s.size()) return std::nullopt;
        char32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          const char c = s[i + k];
          r <<= 4;
          if (c >= '0' && c <= '9') r |= static_cast<char32_t>(c - '0');
          else if (c >= 'a' && c <= 'f') r |= static_cast<char32_t>(c - 'a' + 10);
          else if (c >= 'A' && c <= 'F') r |= static_cast<char32_t>(c - 'A' + 10);
          else return std::nullopt;
        }
        // Surrogates and values above the Unicode range are not scalar values, so they have no
        // valid UTF-8 form.
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
        text::AppendRune(out, r);
        // Steps to the last digit; the loop's own ++i then moves past it.
        i += n;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Takes off line breaks only, CRLF included, and leaves trailing spaces and tabs alone.
std::string_view tomlTrimBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The spans touch each other and include their line break, so together they cover the whole text:
// "a\nb" gives 0 to 2 and 2 to 3. Only the last line can lack a break, and an empty text gives no
// spans.
std::vector<tomlLineSpan> tomlLineSpans(std::string_view text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back({start, end, text.substr(start, end - start)});
    start = end;
  }
  return out;
}

// Returns the index of the # that starts a comment, or -1 when there is none. st is read and
// updated, so passing the same state for consecutive lines carries an open multi-line string over.
// onChar gets only characters outside strings and comments, without the quotes themselves.
long scanTOMLLine(std::string_view line, TOMLScanState& st, const std::function<void(char)>& onChar) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    switch (st.mode) {
      case TOMLScanMode::Outside: {
        if (c == '#') return static_cast<long>(i);
        if (c == '"' || c == '\'') {
          const size_t n = runLength(line, i, c);
          const bool basic = c == '"';
          // One quote opens a plain string and three to five open a multi-line one, the extra
          // quotes being content. Two are an empty string and six an empty multi-line string; both
          // are already closed, so the mode stays Outside.
          if (n == 1) st.mode = basic ? TOMLScanMode::Basic : TOMLScanMode::Literal;
          else if (n >= 3 && n <= 5) st.mode = basic ? TOMLScanMode::MultiBasic : TOMLScanMode::MultiLiteral;
          i += n;
          continue;
        }
        if (onChar) onChar(c);
        ++i;
        continue;
      }
      case TOMLScanMode::Basic:
      case TOMLScanMode::MultiBasic: {
        if (st.escape) {
          st.escape = false;
          ++i;
          continue;
        }
        if (c == '\\') {
          st.escape = true;
          ++i;
          continue;
        }
        if (c == '"') {
          if (st.mode == TOMLScanMode::Basic) {
            st.mode = TOMLScanMode::Outside;
            ++i;
            continue;
          }
          const size_t n = runLength(line, i, c);
          // One or two quotes are content of a multi-line string. A longer run closes it and is
          // consumed whole, since content quotes may stand right before the closing three.
          if (n >= 3) st.mode = TOMLScanMode::Outside;
          i += n;
          continue;
        }
        ++i;
        continue;
      }
      // Literal strings have no escapes, so a backslash is plain content and the next single quote
      // closes the string.
      case TOMLScanMode::Literal:
        if (c == '\'') st.mode = TOMLScanMode::Outside;
        ++i;
        continue;
      case TOMLScanMode::MultiLiteral: {
        if (c == '\'') {
          const size_t n = runLength(line, i, c);
          if (n >= 3) st.mode = TOMLScanMode::Outside;
          i += n;
          continue;
        }
        ++i;
        continue;
      }
    }
  }
  return -1;
}

std::vector<bool> tomlStructuralLineMask(const Lines& lines) {
  std::vector<bool> mask(lines.size());
  TOMLScanState st;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The flag is set before the line is scanned, so it tells how the line begins. For a = """,
    // then [x], then """, the mask is true, false, false, and [x] is not taken for a header.
    mask[i] = !st.InMultiline();
    scanTOMLLine(lines[i].text, st);
  }
  return mask;
}

// Gives the index of the line on which the assignment at index ends. A line that is no assignment
// gives index itself. Both key readers are tried because tomlKeyValue refuses dotted keys.
size_t tomlValueEndSpan(const Lines& lines, size_t index) {
  if (index >= lines.size()) return index;
  if (!tomlKeyValue(lines[index].text).ok && !tomlAssignmentPath(lines[index].text).ok) return index;
  // The value goes on while an array or inline table is open or a
  // multi-line string has not closed.
  TOMLScanState st;
  int depth = 0;
  for (size_t i = index; i < lines.size(); ++i) {
    scanTOMLLine(lines[i].text, st, [&](char c) {
      // Brackets in strings and comments do not reach this callback. For a = [ then 1, then ] the
      // depth is 1, 1 and 0, so the value ends two lines further on.
      if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && depth > 0) --depth;
    });
    if (depth == 0 && !st.InMultiline()) return i;
  }
  // A value that is never closed is taken as one line, so that an edit does not swallow the rest
  // of the text.
  return index;
}

// The scanner finds the #, so one inside a quoted value is not taken for a comment. The result
// starts with the # and has no line break.
std::string tomlInlineComment(std::string_view line) {
  TOMLScanState st;
  const long at = scanTOMLLine(line, st);
  if (at < 0) return "";
  return std::string(tomlTrimBreaks(line.substr(static_cast<size_t>(at))));
}

// Collects the comments from first to last, both included. One scan state runs through all the
// lines, so a # within a multi-line string is left out.
std::vector<std::string> tomlCommentsInSpans(const Lines& lines, size_t first, size_t last) {
  std::vector<std::string> out;
  TOMLScanState st;
  for (size_t i = first; i <= last && i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    const long at = scanTOMLLine(line, st);
    if (at < 0) continue;
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    // The line's indent is kept and the value before the comment dropped, so that the comment can
    // stand on its own line.
    out.push_back(std::string(line.substr(0, lead)) + std::string(tomlTrimBreaks(line.substr(static_cast<size_t>(at)))));
  }
  return out;
}

TOMLHeader tomlEditSectionHeader(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() == '#') return {};
  if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = text::TrimSpace(l.substr(0, hash));
  TOMLHeader h;
  // Double brackets are tried first, because [[a]] also passes the single-bracket test and would
  // then be named [a].
  if (l.size() >= 4 && l.starts_with("[[") && l.ends_with("]]")) {
    h.name = text::Trimmed(l.substr(2, l.size() - 4));
    h.isArray = true;
  } else if (l.size() >= 2 && l.starts_with("[") && l.ends_with("]")) {
    h.name = text::Trimmed(l.substr(1, l.size() - 2));
  } else {
    return {};
  }
  // Brackets with nothing but blanks between them are not a header, and isArray is cleared to
  // match.
  h.isHeader = !h.name.empty();
  if (!h.isHeader) h.isArray = false;
  return h;
}

// Reads a simple assignment split at the first =. The key stays as written, quotes included, and a
// key with a dot in it is refused. The value is the trimmed raw text on this line, not decoded.
TOMLKeyValue tomlKeyValue(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() == '#') return {};
  if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = text::TrimSpace(l.substr(0, hash));
  const size_t eq = l.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = text::TrimSpace(l.substr(0, eq));
  if (key.empty() || key.find('.') != std::string_view::npos) return {};
  return {std::string(key), text::Trimmed(l.substr(eq + 1)), true};
}

TOMLFound tomlSectionKeyValue(std::string_view text, std::string_view section, std::string_view key) {
  bool inside = false;
  for (const tomlLineSpan& l : tomlLineSpans(text)) {
    if (TOMLHeader h = tomlEditSectionHeader(l.text); h.isHeader) {
      // Every header sets the flag anew, so a subtable ends the section and an array of the same
      // name does not count as it.
      inside = !h.isArray && h.name == section;
      continue;
    }
    if (!inside) continue;
    if (TOMLKeyValue kv = tomlKeyValue(l.text); kv.ok && kv.key == key) return {kv.value, true};
  }
  return {};
}

// Strips one matching pair of quotes and compares what is left as raw text, without decoding
// escapes. An unquoted value is compared as it stands.
bool tomlStringLiteralEquals(std::string_view value, std::string_view wanted) {
  std::string_view v = text::TrimSpace(value);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2) == wanted;
  }
  return v == wanted;
}

bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key) {
  for (const tomlLineSpan& l : tomlLineSpans(text)) {
    // Keys after the first header belong to a table, so the search for a top-level key ends there.
    if (tomlEditSectionHeader(l.text).isHeader) return false;
    if (TOMLKeyValue kv = tomlKeyValue(l.text); kv.ok && kv.key == key) return true;
  }
  return false;
}

bool tomlBodyHasSection(std::string_view text, std::string_view name) {
  for (const tomlLineSpan& l : tomlLineSpans(text)) {
    if (TOMLHeader h = tomlEditSectionHeader(l.text); h.isHeader && h.name == name) return true;
  }
  return false;
}

// Replaces the section called name, or appends it after one blank line when there is none. Blank
// lines and comments between the old section's lines and the next header go with it.
std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view section) {
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  if (auto first = findHeader(lines, &mask, name, Want::Array)) {
    const size_t end = arrayBlockEnd(lines, &mask, name, *first);
    // The whole array block is swapped for section, with exactly one break at its end so that the
    // next header starts its own line.
    return std::string(text.substr(0, lines[*first].start)) + std::string(tomlTrimBreaks(section)) + "\n" +
           std::string(text.substr(offsetOf(text, lines, end)));
  }
  if (auto first = findHeader(lines, &mask, name, Want::Table)) {
    // Unlike the array case, any header ends the block, so [name.sub] tables stay. section goes in
    // unchanged and needs its own final break when text follows.
    const size_t end = nextHeader(lines, &mask, *first + 1);
    return std::string(text.substr(0, lines[*first].start)) + std::string(section) +
           std::string(text.substr(offsetOf(text, lines, end)));
  }
  const std::string_view head = tomlTrimBreaks(text);
  if (head.empty()) return std::string(section);
  return std::string(head) + "\n\n" + std::string(section);
}

// Sets one key in a plain table and keeps the comments of the value it replaces. A missing section
// is created through replaceTOMLSection, and a missing key goes in at the end of the section.
std::string upsertTOMLSectionKey(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view newLineIn) {
  const std::string newLine = std::string(tomlTrimBreaks(newLineIn)) + "\n";
  const Lines lines = tomlLineSpans(text);
  const std::vector<bool> mask = tomlStructuralLineMask(lines);
  auto header = findHeader(lines, &mask, section, Want::Table);
  if (!header) return replaceTOMLSection(text, section, "[" + std::string(section) + "]\n" + newLine);
  const size_t close = nextHeader(lines, &mask, *header + 1);
  if (auto at = findKeyLine(lines, &mask, *header + 1, close, key)) {
    const size_t last = tomlValueEndSpan(lines, *at);
    std::string replacement;
    // A value over several lines may have a comment on each, and they cannot all follow the new
    // line. They are put above it, one per line.
    if (last > *at) {
      const std::vector<std::string> comments = tomlCommentsInSpans(lines, *at, last);
      for (const std::string& c : comments) replacement += c + "\n";
      replacement += newLine;
    } else if (std::string comment = tomlInlineComment(lines[*at].text); !comment.empty()) {
      // A comment beside a one-line value stays beside it: m = 1 # keep with the new line m = 2
      // gives m = 2 # keep.
      replacement = std::string(tomlTrimBreaks(newLine)) + " " + comment + "\n";
    } else {
      replacement = newLine;
    }
    // A last line without its break keeps the text ending as it did.
    if (lines[last].end == text.size() && !text.ends_with("\n")) replacement = std::string(tomlTrimBreaks(replacement));
    return std::string(text.substr(0, lines[*at].start)) + replacement + std::string(text.substr(lines[last].end));
  }
  // The key goes right before the next header, or at the end of the text, where a last line
  // without a break gets one first so that the two do not join.
  const size_t at = offsetOf(text, lines, close);
  std::string out(text.substr(0, at));
  if (!out.empty() && !out.ends_with("\n")) out += "\n";
  out += newLine;
  out += text.substr(at);
  return out;
}

// Removes the first section of that name, table or array, and returns the text as it was if there
// is none. Breaks before the cut shrink to a single one.
std::string removeTOMLSection(std::string_view text, std::string_view name) {
  const Lines lines = tomlLineSpans(text);
  auto first = findHeader(lines, nullptr, name, Want::Any);
  if (!first) return std::string(text);
  const bool array = tomlEditSectionHeader(lines[*first].text).isArray;
  size_t end = lines.size();
  for (size_t i = *first + 1; i < lines.size(); ++i) {
    TOMLHeader h = tomlEditSectionHeader(lines[i].text);
    if (!h.isHeader) continue;
    // Subtables that follow directly are removed too, unlike in replaceTOMLSection. Further
    // elements go only if the first match was an array.
    if ((array && h.isArray && h.name == name) || isSubTableOf(h.name, name)) continue;
    end = i;
    break;
  }
  return std::string(tomlTrimBreaks(text.substr(0, lines[*first].start))) + "\n" +
         std::string(text.substr(offsetOf(text, lines, end)));
}

// Removes one key from a plain table, and the table itself once nothing but blanks and comments
// would be left in it. If the section or the key is absent, the text comes back unchanged.
std::string removeTOMLSectionKey(std::string_view text, std::string_view section, std::string_view key) {
  const Lines lines = tomlLineSpans(text);
  auto header = findHeader(lines, nullptr, section, Want::Table);
  if (!header) return std::string(text);
  const size_t close = nextHeader(lines, nullptr, *header + 1);
  auto at = findKeyLine(lines, nullptr, *header + 1, close, key);
  if (!at) return std::string(text);
  const size_t last = tomlValueEndSpan(lines, *at);
  bool others = false;
  for (size_t i = *header + 1; i < close && !others; ++i) {
    // The lines of the removed value do not count as other content, even when it spans several
    // lines.
    if (i >= *at && i <= last) continue;
    const std::string_view t = text::TrimSpace(lines[i].text);
    others = !t.empty() && t.front() != '#';
  }
  if (others) {
    return std::string(text.substr(0, lines[*at].start)) + std::string(text.substr(lines[last].end));
  }
  // close is the next header of any kind, so only the table's own lines are cut and its subtables
  // stay.
  return std::string(tomlTrimBreaks(text.substr(0, lines[*header].start))) + "\n" +
         std::string(text.substr(offsetOf(text, lines, close)));
}

std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view newLine) {
  const Lines lines = tomlLineSpans(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (tomlEditSectionHeader(lines[i].text).isHeader) {
      // Reaching a header means the key is not at top level. The new line must go before that
      // header, or it would become part of its table, and it needs its own break because it is
      // inserted as given.
      return std::string(text.substr(0, lines[i].start)) + std::string(newLine) +
             std::string(text.substr(lines[i].start));
    }
    if (TOMLKeyValue kv = tomlKeyValue(lines[i].text); kv.ok && kv.key == key) {
      std::string line(newLine);
      if (lines[i].end == text.size() && !text.ends_with("\n")) line = std::string(tomlTrimBreaks(line));
      return std::string(text.substr(0, lines[i].start)) + line + std::string(text.substr(lines[i].end));
    }
  }
  std::string out(text);
  if (!out.empty() && !out.ends_with("\n")) out += "\n";
  return out + std::string(newLine);
}

// Reads a dotted key from from on. For a."b.c" = 1 the parts are a and b.c, the starts 0 and 2,
// and end is 8, the index of the =. A malformed part gives an empty result with ok unset.
TOMLKeyPath tomlParseKeyPath(std::string_view text, size_t from) {
  TOMLKeyPath out;
  size_t i = from;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  for (;;) {
    blanks();
    if (i >= text.size()) return {};
    const size_t start = i;
    std::string part;
    if (text[i] == '"') {
      size_t k = i + 1;
      while (k < text.size() && text[k] != '"' && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      // The two-step skip over an escape can carry k past the end, so the bound is tested before
      // text[k] is read. A key may not cross a line break.
      if (k >= text.size() || text[k] != '"') return {};
      auto decoded = decodeBasicKey(text.substr(i + 1, k - i - 1));
      if (!decoded) return {};
      part = std::move(*decoded);
      i = k + 1;
    } else if (text[i] == '\'') {
      const size_t k = text.find_first_of("'\n", i + 1);
      if (k == std::string_view::npos || text[k] != '\'') return {};
      part = std::string(text.substr(i + 1, k - i - 1));
      i = k + 1;
    } else {
      while (i < text.size() && bareKeyChar(text[i])) ++i;
      if (i == start) return {};
      part = std::string(text.substr(start, i - start));
    }
    out.parts.push_back(std::move(part));
    out.starts.push_back(start);
    blanks();
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    // Blanks after the last part have been skipped, so end is at the first character that does not
    // belong to the path, or at the text's end.
    out.end = i;
    out.ok = true;
    return out;
  }
}

std::optional<std::vector<std::string>> tomlHeaderPath(std::string_view name) {
  TOMLKeyPath p = tomlParseKeyPath(name);
  // The parser stops at what it cannot use, so the rest must be blank. The name a b parses as a
  // with b left over and is refused.
  if (!p.ok || !text::TrimSpace(name.substr(p.end)).empty()) return std::nullopt;
  return std::move(p.parts);
}

TOMLKeyPath tomlAssignmentPath(std::string_view line) {
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  if (lead >= line.size() || line[lead] == '#' || line[lead] == '[') return {};
  TOMLKeyPath p = tomlParseKeyPath(line, lead);
  // end is already past any blanks, so the = must be exactly there; a path alone on a line is no
  // assignment.
  if (!p.ok || p.end >= line.size() || line[p.end] != '=') return {};
  return p;
}

// Reads a single key, bare or quoted, and decodes it, so "model" = 1 gives model without quotes.
// The value is not looked at.
TOMLAssignment tomlAssignmentKey(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() == '#') return {};
  std::string key;
  std::string_view rest;
  if (l.front() == '"') {
    size_t i = 1;
    bool found = false;
    for (; i < l.size(); ++i) {
      if (l[i] == '\\') {
        // Together with the loop's step this passes over the escaped character, so \" does not end
        // the key.
        ++i;
        continue;
      }
      if (l[i] == '"') {
        found = true;
        break;
      }
    }
    if (!found) return {};
    auto decoded = decodeBasicKey(l.substr(1, i - 1));
    if (!decoded) return {};
    key = std::move(*decoded);
    rest = l.substr(i + 1);
  } else if (l.front() == '\'') {
    const size_t close = l.find('\'', 1);
    if (close == std::string_view::npos) return {};
    key = std::string(l.substr(1, close - 1));
    rest = l.substr(close + 1);
  } else {
    size_t end = 0;
    while (end < l.size() && l[end] != ' ' && l[end] != '\t' && l[end] != '=') ++end;
    if (end == 0) return {};
    key = std::string(l.substr(0, end));
    rest = l.substr(end);
  }
  // A dot is refused in a quoted key as well, so "a.b" = 1 gives no result, just like a.b = 1.
  if (!text::TrimSpace(rest).starts_with("=") || key.find('.') != std::string::npos) return {};
  return {std::move(key), true};
}

// Matches the decoded key, so the bare and the quoted spelling of key both count.
bool isTOMLKeyAssignment(std::string_view line, std::string_view key) {
  if (text::TrimSpace(line).starts_with("#")) return false;
  TOMLAssignment a = tomlAssignmentKey(line);
  return a.ok && a.key == key;
}

// Carries only multi-line strings from one line to the next. A plain string left open at the end
// maps to Outside, as it cannot run on to another line.
TOMLStringState advanceTOMLStringState(TOMLStringState state, std::string_view line) {
  TOMLScanState st;
  if (state == TOMLStringState::MultiBasic) st.mode = TOMLScanMode::MultiBasic;
  if (state == TOMLStringState::MultiLiteral) st.mode = TOMLScanMode::MultiLiteral;
  scanTOMLLine(line, st);
  if (st.mode == TOMLScanMode::MultiBasic) return TOMLStringState::MultiBasic;
  if (st.mode == TOMLScanMode::MultiLiteral) return TOMLStringState::MultiLiteral;
  return TOMLStringState::Outside;
}

std::string tomlSectionHeader(std::string_view line) {
  std::string_view l = text::TrimSpace(line);
  if (l.empty() || l.front() != '[') return "";
  if (const size_t hash = l.find('#'); hash != std::string_view::npos) l = text::TrimSpace(l.substr(0, hash));
  if (l.starts_with("[[") && l.ends_with("]]") && l.size() >= 4) {
    return text::Trimmed(l.substr(2, l.size() - 4));
  }
  // An opening bracket without a closing one at the end, as in the array row [1, 2], with its
  // comma, gives other, which sets it apart from the empty result for lines that do not start with
  // a bracket.
  if (!l.ends_with("]")) return "other";
  return text::Trimmed(l.substr(1, l.rfind(']') - 1));
}

}  // namespace qm::config
