// Text-level editing of TOML configuration files: a line model, a scanner
// that knows strings and comments, section headers and simple key lines, and
// the edits that replace, insert or remove a section, a key of a section or a
// top-level key. Values are never decoded, so comments, layout and keys the
// program does not know survive outside the lines an edit replaces. No
// operation fails: a target that is not there is inserted or left alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

struct tomlLineSpan {
  size_t start = 0;
  size_t end = 0;          // just past the line break, or the end of the text
  std::string_view text;   // the line with its line break
};
// The text without its trailing line breaks ("\n" and "\r").
std::string_view tomlTrimBreaks(std::string_view s);

// An empty text has no lines; a final line break opens no empty line.
std::vector<tomlLineSpan> tomlLineSpans(std::string_view text);

enum class TOMLScanMode { Outside, Basic, Literal, MultiBasic, MultiLiteral };
struct TOMLScanState {
  TOMLScanMode mode = TOMLScanMode::Outside;
  bool escape = false;
  bool InMultiline() const { return mode == TOMLScanMode::MultiBasic || mode == TOMLScanMode::MultiLiteral; }
};
// Scans one line from state (changed in place); onChar sees each character
// outside strings. The offset of the comment's "#", or -1.
long scanTOMLLine(std::string_view line, TOMLScanState& state, const std::function<void(char)>& onChar = {});

// Per line: whether it begins outside a multi-line string (scan carried from
// the start of the text).
std::vector<bool> tomlStructuralLineMask(const std::vector<tomlLineSpan>& lines);
// The last line of the value of the key line at index (an array, an inline
// table or a multi-line string may span lines); the index itself for
// anything else or a value that never closes.
size_t tomlValueEndSpan(const std::vector<tomlLineSpan>& lines, size_t index);
// The line's comment from its "#", without the line break; "" when none.
std::string tomlInlineComment(std::string_view line);
// The comments of lines first..last (one scan carried over), each with the
// line's leading blanks.
std::vector<std::string> tomlCommentsInSpans(const std::vector<tomlLineSpan>& lines, size_t first, size_t last);

struct TOMLHeader {
  std::string name;  // as written between the brackets, trimmed
  bool isArray = false;
  bool isHeader = false;
};
TOMLHeader tomlEditSectionHeader(std::string_view line);

struct TOMLKeyValue {
  std::string key;  // as written, not unquoted; never dotted
  std::string value;
  bool ok = false;
};
TOMLKeyValue tomlKeyValue(std::string_view line);

// The value of key in the first table named section that holds it.
struct TOMLFound {
  std::string value;
  bool found = false;
};
TOMLFound tomlSectionKeyValue(std::string_view text, std::string_view section, std::string_view key);
// The value (quoted in either kind of quotes, or bare) equals wanted, without
// unescaping.
bool tomlStringLiteralEquals(std::string_view value, std::string_view wanted);
bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key);
bool tomlBodyHasSection(std::string_view text, std::string_view name);

std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view section);
std::string upsertTOMLSectionKey(std::string_view text, std::string_view section, std::string_view key,
                                 std::string_view line);
std::string removeTOMLSection(std::string_view text, std::string_view name);
std::string removeTOMLSectionKey(std::string_view text, std::string_view section, std::string_view key);
std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view line);

// The key a line assigns (bare, "double-quoted" with escapes decoded, or
// 'single-quoted'), never dotted.
struct TOMLAssignment {
  std::string key;
  bool ok = false;
};
TOMLAssignment tomlAssignmentKey(std::string_view line);
bool isTOMLKeyAssignment(std::string_view line, std::string_view key);

// The parts of a dotted key as the reader takes them: bare parts, "basic"
// parts with their escapes decoded and 'literal' parts, each with the offset
// of its first byte; end is the offset of what follows the key.
struct TOMLKeyPath {
  std::vector<std::string> parts;
  std::vector<size_t> starts;
  size_t end = 0;
  bool ok = false;
};
TOMLKeyPath tomlParseKeyPath(std::string_view text, size_t from = 0);
// The key path of a header's name as written between its brackets.
std::optional<std::vector<std::string>> tomlHeaderPath(std::string_view name);
// The key path a line assigns to, dotted keys included; not ok for anything
// but "key = value".
TOMLKeyPath tomlAssignmentPath(std::string_view line);

// The line scanner of the retired-key strips: whether a line ends inside a
// multi-line string.
enum class TOMLStringState { Outside, MultiBasic, MultiLiteral };
TOMLStringState advanceTOMLStringState(TOMLStringState state, std::string_view line);
// The section a line opens ("plugins" for [[plugins]], "other" for a header
// that does not close), or "" when it opens none.
std::string tomlSectionHeader(std::string_view line);

}  // namespace qm::config
