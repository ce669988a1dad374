/*
 * Deletes one named top-level declaration from a Go file, with its doc comment. The source is
 * parsed into a flat list of symbols, the list is narrowed by name, kind and parent until exactly
 * one is left, and the lines it covers are cut from the text. Preview and Execute share this
 * planning and differ in the confinement check and in whether the result is written. Symbol
 * positions are byte offsets into the text that was parsed, so the cut must be made on that same
 * text.
 */
#include "tool_builtin/delete_symbol.h"

#include "goparse/parser.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::tool::builtin {

namespace {

struct deleteSymbolArgs {
  std::string path, name, kind, parent;
};

// Only path and name are required. An empty kind or parent later means that no filter is applied.
Result<deleteSymbolArgs> decodeDeleteSymbol(std::string_view args) {
  deleteSymbolArgs d;
  auto a = ArgReader::Parse(args, "deleteSymbolArgs");
  if (!a) return Fail(invalidArgs(a.error()));
  for (auto res :
       {a->Str("path", d.path), a->Str("name", d.name), a->Str("kind", d.kind), a->Str("parent", d.parent)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  if (d.path.empty()) return Fail(Error::New("path is required"));
  if (d.name.empty()) return Fail(Error::New("name is required"));
  return d;
}

// The lowered extension: from the last "." that no separator follows.
std::string symbolFileExtension(std::string_view p) {
  const size_t dot = p.rfind('.');
  // In "dir.d/file" the last dot belongs to a folder, so the result is empty, while "A.GO" gives
  // ".go".
  if (dot == std::string_view::npos || p.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return text::ToLowerASCII(p.substr(dot));
}

// A receiver written T or *T names its type; other forms name nothing.
std::string receiverTypeName(const goparse::Node& t) {
  if (t.Kind == "Ident") return t.Text;
  if (t.Kind == "StarExpr" && t.Children.size() == 1 && t.Children[0].Kind == "Ident") return t.Children[0].Text;
  return "";
}

// Like the editors: a file readers may not see is reported as missing.
Result<editSource> readSymbolSource(const Context& ctx, const WriterBinding& b, const std::string& p) {
  // A result from confineRead means refusal. The error is built in the same form as that of a
  // failed read.
  if (confineRead(b.forbidRoots, p)) {
    return Fail(text::GoErrorf("read %s: %w", p, notExistError("open", p)));
  }
  auto src = readEditSource(ctx, b.overlay.get(), p);
  if (!src) return Fail(text::GoErrorf("read %s: %w", p, src.error()));
  return src;
}

// Holds the old text as well as the new: the diff needs both, and the write goes through src.
struct symbolEdit {
  editSource src;
  std::string updated;
};

Result<symbolEdit> planSymbolDeletion(const Context& ctx, const WriterBinding& b, const std::string& p,
                                      const deleteSymbolArgs& d) {
  QM_ASSIGN_OR_RETURN(editSource src, readSymbolSource(ctx, b, p));
  QM_ASSIGN_OR_RETURN(const symbolMatch m, findSymbol(p, d.name, d.kind, d.parent, src.text));
  // Must run before src is moved into the result, because the match's offsets refer to its text.
  std::string updated = deleteLines(src.text, m);
  return symbolEdit{std::move(src), std::move(updated)};
}

}  // namespace

std::string DeleteSymbolTool::Description() const {
  return "Delete a named symbol (function, method, type, interface, const, var) from a Go source file using AST "
         "parsing. For non-Go files, use delete_range with manual anchors.";
}

std::string DeleteSymbolTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"Path to the source file"},"name":{"type":"string","description":"Name of the symbol to delete"},"kind":{"type":"string","description":"Optional kind filter: func, method, type, interface, const, var"},"parent":{"type":"string","description":"Optional parent struct name for method disambiguation"}},"required":["path","name"]})js";
}

Result<std::string> DeleteSymbolTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const deleteSymbolArgs d, decodeDeleteSymbol(args));
  const std::string p = resolveWritePath(b_, d.path);
  // Confinement is checked before the extension and before any reading, so a path outside the
  // allowed area fails for that reason first.
  QM_TRY(confineWrite(ctx, b_.confine, p));
  if (const std::string ext = symbolFileExtension(p); ext != ".go") {
    return Fail(text::GoErrorf("delete_symbol only supports Go files — use delete_range for %s files", ext));
  }
  QM_ASSIGN_OR_RETURN(const symbolEdit e, planSymbolDeletion(ctx, b_, p, d));
  if (auto w = e.src.write(ctx, b_.overlay.get(), p, e.updated); !w) {
    return Fail(text::GoErrorf("write %s: %w", p, w.error()));
  }
  return diff::BuildWithOptions(p, e.src.text, e.updated, "modify", diff::BuildOptions{}).Diff;
}

Result<diff::Change> DeleteSymbolTool::Preview(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const deleteSymbolArgs d, decodeDeleteSymbol(args));
  const std::string p = resolveWritePath(b_, d.path);
  QM_TRY(confinePreview(b_.confine, p));
  if (symbolFileExtension(p) != ".go") return Fail(Error::New("delete_symbol only supports Go files"));
  QM_ASSIGN_OR_RETURN(const symbolEdit e, planSymbolDeletion(ctx, b_, p, d));
  return diff::BuildWithOptions(p, e.src.text, e.updated, "modify", diff::BuildOptions{});
}

// Gives one entry for each declared name in source order and leaves imports out. Functions and
// methods yield one entry per declaration; type, const and var declarations yield one per name in
// each spec.
Result<std::vector<symbolMatch>> collectSymbols(std::string_view text) {
  QM_ASSIGN_OR_RETURN(const goparse::File f, goparse::ParseFile(text));
  std::vector<symbolMatch> out;
  for (const auto& d : f.Decls) {
    if (d.Keyword == "func") {
      symbolMatch m;
      m.name = d.Func.Name;
      m.kind = d.Receiver ? "method" : "func";
      // A receiver in another form leaves the parent empty, so a parent filter drops that method.
      if (d.Receiver) m.parent = receiverTypeName(*d.Receiver);
      m.start = d.Start;
      m.docStart = d.Doc;
      m.end = d.End;
      m.line = goparse::LineAt(text, m.start);
      out.push_back(std::move(m));
      continue;
    }
    if (d.Keyword == "import") continue;
    for (const auto& sp : d.Specs) {
      std::optional<size_t> doc = sp.Doc;
      // In a parenthesised group the comment above the keyword belongs to the whole group. Passing
      // it to one spec would make deleteLines start there and take the opening "const (" line too.
      if (!doc && !d.Parenthesised) doc = d.Doc;
      std::vector<std::string> siblings;
      // For "var a, b = 1, 2" both entries list a and b, which is how findSymbol later sees that
      // they share a spec. A spec with one name lists just itself.
      if (d.Keyword != "type") {
        for (const auto& n : sp.Names) siblings.push_back(n.Name);
      }
      for (const auto& n : sp.Names) {
        symbolMatch m;
        m.name = n.Name;
        // An interface is not also a "type", so the filter kind "type" does not find it.
        m.kind = d.Keyword == "type" ? (sp.TypeKind == "interface" ? "interface" : "type") : d.Keyword;
        // The offset of the name, not of the keyword. deleteLines goes back to the start of the
        // line, so a "var" in front of it is removed too.
        m.start = n.Offset;
        m.docStart = doc;
        m.end = sp.End;
        m.siblings = siblings;
        m.line = goparse::LineAt(text, m.start);
        out.push_back(std::move(m));
      }
    }
  }
  return out;
}

// Narrows by name, then kind, then parent, with a separate error for whichever step leaves
// nothing. Success needs exactly one match, so a deletion never picks among several candidates.
Result<symbolMatch> findSymbol(std::string_view path, std::string_view name, std::string_view kind,
                               std::string_view parent, std::string_view text) {
  auto all = collectSymbols(text);
  if (!all) return Fail(text::GoErrorf("parse %s: %w", path, all.error()));
  std::vector<symbolMatch> c;
  for (auto& m : *all) {
    if (m.name == name) c.push_back(std::move(m));
  }
  if (c.empty()) return Fail(text::GoErrorf("symbol %q not found in %s", name, path));
  if (!kind.empty()) {
    std::erase_if(c, [&](const symbolMatch& m) { return m.kind != kind; });
    if (c.empty()) return Fail(text::GoErrorf("symbol %q with kind %q not found", name, kind));
  }
  if (!parent.empty()) {
    std::erase_if(c, [&](const symbolMatch& m) { return m.parent != parent; });
    if (c.empty()) return Fail(text::GoErrorf("symbol %q (kind=%q parent=%q) not found", name, kind, parent));
  }
  if (c.size() > 1) {
    std::string msg = text::Sprintf("Multiple matches for %q — disambiguate with kind/parent:\n", name);
    // Names the line, kind and parent of each candidate, which are the values the caller needs for
    // a narrower second call.
    for (const auto& m : c) {
      msg += text::Sprintf("  line %d: %s %s", m.line, m.kind, m.name);
      if (!m.parent.empty()) msg += text::Sprintf(" (on %s)", m.parent);
      msg += "\n";
    }
    return Fail(Error::New(std::move(msg)));
  }
  // Two or more names share one piece of source, and cutting its lines for a would remove b as
  // well. A size of 1 is the ordinary single declaration.
  if (c[0].siblings.size() >= 2) {
    return Fail(text::GoErrorf(
        "%s %q is declared in a multi-name %s spec with %s; delete_symbol refuses to remove it because that would "
        "also delete sibling symbols",
        c[0].kind, name, c[0].kind, text::Join(c[0].siblings, ", ")));
  }
  return std::move(c[0]);
}

// Widens the symbol to whole lines. In "a\nvar x = 1 // n\nb\n" the name starts at offset 6; from
// moves back to 2, and to goes past the newline at 16, leaving "a\nb\n". A trailing comment on the
// last line goes with the symbol.
std::string deleteLines(std::string_view text, const symbolMatch& m) {
  // Starts at the doc comment when there is one. Clamping to the text size keeps the backward scan
  // and the later substr in range.
  size_t from = std::min(m.docStart.value_or(m.start), text.size());
  while (from > 0 && text[from - 1] != '\n') from--;
  size_t to = std::min(m.end, text.size());
  const size_t nl = text.find('\n', to);
  // A symbol on a last line without a newline is cut through to the end of the text.
  to = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string out(text.substr(0, from));
  out.append(text.substr(to));
  return out;
}

}  // namespace qm::tool::builtin
