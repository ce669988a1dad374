// Trees that the parse memo (parser.h) hands out for texts it did not parse:
// one statement of a longer text, seen as a file of its own. Their positions
// count in the longer text, so whoever cuts text by position subtracts the
// tree's TextBase first. Only the analysis and shellsafe code use this.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "shellparse/syntax.h"

namespace qm::shellparse {

// Where the text begins among the positions of a tree from ParseShared: 0
// for a text parsed on its own, more for a statement shared out of a longer
// text.
inline size_t TextBase(const File& file) { return file.pos.Offset(); }

// With a memo active, a later ParseShared(text) answers with this statement
// of whole (a tree ParseShared gave) instead of parsing text again: text is
// the statement's source, beginning at its first byte. With without_redirs
// the statement's redirections are left out, which a text with them cut
// from its end parses to. Only a plain simple command whose source is text
// exactly (and whose redirections all follow its words) is shared.
void ShareStatement(std::string_view text, const std::shared_ptr<const File>& whole, const Stmt& stmt,
                    bool without_redirs = false);

}  // namespace qm::shellparse
