// HTML to plain text for web_fetch: one pass over the tokens of a page, no
// document tree, so broken markup never fails. Headings become "#" lines,
// list items "- " lines, table cells are joined with " | ", links keep their
// target in parentheses, pre blocks are fenced, white space is collapsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::tool::builtin {

// Input past this many bytes is not converted (web_fetch reads 1 MiB).
inline constexpr size_t kMaxHTMLInput = 8 << 20;
// Open links past this many nest without a target of their own.
inline constexpr size_t kMaxHTMLLinkDepth = 1024;

std::string htmlToText(std::string_view html);

// The conversion's last step: CRLF to LF, no blanks before a line feed, at
// most one empty line in a row, no white space at either end.
std::string normalizeHTMLText(std::string s);
// Runs of white space become one space; the text keeps a leading and a
// trailing space when it had white space there.
std::string collapseHTMLInlineText(std::string_view s);

}  // namespace qm::tool::builtin
