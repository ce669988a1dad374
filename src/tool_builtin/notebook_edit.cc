// notebook_edit: one cell of a Jupyter notebook replaced, inserted or
// deleted; the file is written back as Go's MarshalIndent writes it (one
// space, keys sorted at the top and cell levels, everything else carried as
// raw JSON) in the file's own encoding.
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "text/printf.h"
#include "text/quote.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

namespace {

// Arguments of one call after defaults are filled in. CellNumber alone can't show whether a number
// was passed, since its default 0 is also the valid index of the first cell; hasCellNumber tells
// the two apart.
struct notebookArgs {
  std::string Path;
  bool hasCellNumber = false;
  int64_t CellNumber = 0;
  std::string CellID, NewSource, CellType, EditMode;
};

// Checks what can be judged without the notebook: argument types, a non-empty path and a known
// edit mode. Whether a cell exists, or an insert has its cell_type, is left to applyNotebookEdit.
Result<notebookArgs> parseNotebookArgs(std::string_view args) {
  notebookArgs a;
  auto r = ArgReader::Parse(args, "notebookArgs");
  if (!r) return Fail(invalidArgs(r.error()));
  // The braced list runs all six reads, in this order, before the loop tests the first result. If
  // several arguments have a wrong type, the error of the earliest one in the list is returned.
  for (auto res :
       {r->Str("path", a.Path), r->Int("cell_number", a.CellNumber), r->Str("cell_id", a.CellID),
        r->Str("new_source", a.NewSource), r->Str("cell_type", a.CellType), r->Str("edit_mode", a.EditMode)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  a.hasCellNumber = r->Given("cell_number");
  // Other spellings of new_source count only while it is empty, and the first non-empty one wins:
  // {"content": "x\n", "source": "z"} gives "x\n". An alternate that can't be read as a string is
  // passed over without an error. With none filled in, the source stays empty, which is a valid
  // way to clear a cell.
  if (a.NewSource.empty()) {
    for (const char* alt : {"content", "source", "new_string"}) {
      std::string v;
      if (r->Str(alt, v) && !v.empty()) {
        a.NewSource = std::move(v);
        break;
      }
    }
  }
  if (a.Path.empty()) return Fail(Error::New("path is required"));
  if (a.EditMode.empty()) a.EditMode = "replace";
  // The comparison is exact, so "Insert" is refused rather than folded to lower case.
  if (a.EditMode != "replace" && a.EditMode != "insert" && a.EditMode != "delete") {
    return Fail(text::GoErrorf("edit_mode must be replace, insert, or delete (got %q)", a.EditMode));
  }
  return a;
}

// Top-level members and cells as raw JSON; a cell that is null stays null.
struct notebook {
  // Still holds the file's own "cells" member after parsing. It goes stale once the vector is
  // edited, and marshalNotebook overwrites it.
  nlohmann::json rest;
  std::vector<nlohmann::json> cells;
};

// Decodes just two levels, the top object and each cell object; values below them stay raw text,
// which is how nested key order and number spelling such as 5.0 survive the rewrite. One cell that
// is neither an object nor null fails the whole parse, so a partly understood notebook is not
// written back.
Result<notebook> parseNotebook(std::string_view text) {
  notebook nb;
  auto rest = json::DecodeRawObject(text);
  if (!rest) return Fail(text::GoErrorf("not valid notebook JSON: %w", rest.error()));
  nb.rest = std::move(*rest);
  auto cells = nb.rest.find("cells");
  if (cells == nb.rest.end()) return Fail(Error::New("no \"cells\" array — not a notebook"));
  auto list = json::DecodeRawArray(json::RawText(*cells));
  if (!list) return Fail(text::GoErrorf("cells is not an array of objects: %w", list.error()));
  for (const nlohmann::json& raw : *list) {
    const std::string_view t = json::RawText(raw);
    if (t == "null") {
      nb.cells.emplace_back(nullptr);
      continue;
    }
    auto cell = json::DecodeRawObject(t);
    if (!cell) return Fail(text::GoErrorf("cells is not an array of objects: %w", cell.error()));
    nb.cells.push_back(std::move(*cell));
  }
  return nb;
}

// The source as notebook lines: split after every "\n", no empty last piece.
nlohmann::json sourceLines(std::string_view s) {
  nlohmann::json lines = nlohmann::json::array();
  size_t start = 0;
  while (start < s.size()) {
    // The newline belongs to the piece it ends: "a\nb" gives "a\n" and "b", "x\n" gives one piece,
    // and empty input gives an empty array.
    const size_t nl = s.find('\n', start);
    const size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    lines.push_back(std::string(s.substr(start, end - start)));
    start = end;
  }
  return lines;
}

// Only the type "code" gets outputs and execution_count; any other string is stored as given,
// without them. No id is assigned, so an inserted cell can be targeted later by number only.
nlohmann::json newCell(const std::string& type, std::string_view source) {
  nlohmann::json c = nlohmann::json::object();
  c["cell_type"] = type;
  c["metadata"] = nlohmann::json::object();
  c["source"] = sourceLines(source);
  if (type == "code") {
    c["outputs"] = nlohmann::json::array();
    c["execution_count"] = nullptr;
  }
  return c;
}

// Picks the cell for replace and delete. A non-empty cell_id takes precedence and an unknown id is
// an error, with no fallback to cell_number. If two cells share an id, the first one is used.
Result<size_t> targetIndex(const notebook& nb, const notebookArgs& a) {
  const int64_t count = static_cast<int64_t>(nb.cells.size());
  if (!a.CellID.empty()) {
    for (size_t i = 0; i < nb.cells.size(); ++i) {
      const nlohmann::json& c = nb.cells[i];
      if (!c.is_object()) continue;
      auto id = c.find("id");
      if (id == c.end()) continue;
      // Ids are compared after decoding, so JSON escapes in the file don't hinder a match. The
      // string made by dump() lives until the end of this statement, long enough for Decode to
      // read it; the view must not be kept beyond that. An id that isn't a string never matches.
      auto v = json::Decode(json::IsRaw(*id) ? json::RawText(*id) : std::string_view(id->dump()));
      if (v && v->is_string() && v->get<std::string>() == a.CellID) return i;
    }
    return Fail(text::GoErrorf("no cell with id %q", a.CellID));
  }
  if (a.hasCellNumber) {
    // The range is tested while the number is still signed; after the cast to size_t a negative
    // value would be a huge index.
    if (a.CellNumber < 0 || a.CellNumber >= count) {
      return Fail(text::GoErrorf("cell_number %d out of range (notebook has %d cells)", a.CellNumber, count));
    }
    return static_cast<size_t>(a.CellNumber);
  }
  // With a single cell there is no doubt about the target, so no selector is needed. An empty
  // notebook falls through to the error as well.
  if (count == 1) return size_t{0};
  return Fail(
      text::GoErrorf("cell_number or cell_id is required for %s (notebook has %d cells; pass the 0-based cell_number)",
                     a.EditMode, count));
}

struct appliedEdit {
  size_t index = 0;
  std::string action;
};

// Changes nb in place and returns the affected index. Each check comes before the first change, so
// on an error nb is as it was parsed.
Result<appliedEdit> applyNotebookEdit(notebook& nb, const notebookArgs& a) {
  const int64_t count = static_cast<int64_t>(nb.cells.size());
  if (a.EditMode == "insert") {
    if (a.CellType.empty()) return Fail(Error::New("cell_type is required for insert"));
    // The new cell goes after p, and -1 stands for "before the first". With 3 cells, p = 2 gives
    // at = 3 and appends, p = 3 is refused, and no number at all prepends. Insert returns before
    // targetIndex is called, so cell_id has no effect on it.
    const int64_t p = a.hasCellNumber ? a.CellNumber : -1;
    if (p < -1 || p >= count) {
      return Fail(text::GoErrorf("cell_number %d out of range for insert (notebook has %d cells; use -1 to prepend)", p,
                                 count));
    }
    const size_t at = static_cast<size_t>(p + 1);
    nb.cells.insert(nb.cells.begin() + static_cast<std::ptrdiff_t>(at), newCell(a.CellType, a.NewSource));
    return appliedEdit{at, "inserted " + a.CellType + " cell"};
  }
  QM_ASSIGN_OR_RETURN(const size_t i, targetIndex(nb, a));
  if (a.EditMode == "delete") {
    nb.cells.erase(nb.cells.begin() + static_cast<std::ptrdiff_t>(i));
    // The index is the position the cell had before it was removed.
    return appliedEdit{i, "deleted cell"};
  }
  nlohmann::json& cell = nb.cells[i];
  // A null cell is edited as an empty one.
  if (!cell.is_object()) cell = nlohmann::json::object();
  cell["source"] = sourceLines(a.NewSource);
  if (!a.CellType.empty()) cell["cell_type"] = a.CellType;
  std::string type;
  // cell_type is a plain string if the line above just set it, and raw text if it came from the
  // file, so both forms have to be read.
  if (auto t = cell.find("cell_type"); t != cell.end()) {
    auto v = json::IsRaw(*t) ? json::Decode(json::RawText(*t)) : Result<nlohmann::json>(*t);
    if (v && v->is_string()) type = v->get<std::string>();
  }
  // Everything but markdown is handled as code, including "raw" and a missing or unreadable type.
  // Old outputs would no longer belong to the new source, so they are emptied rather than kept.
  if (type == "markdown") {
    cell.erase("outputs");
    cell.erase("execution_count");
  } else {
    cell["outputs"] = nlohmann::json::array();
    cell["execution_count"] = nullptr;
  }
  return appliedEdit{i, "replaced cell source"};
}

// Works on a copy of the top-level members, so nb stays unchanged and its cell count can still be
// read afterwards.
Result<std::string> marshalNotebook(const notebook& nb) {
  nlohmann::json top = nb.rest;
  nlohmann::json cells = nlohmann::json::array();
  for (const nlohmann::json& c : nb.cells) cells.push_back(c);
  top["cells"] = std::move(cells);
  QM_ASSIGN_OR_RETURN(std::string out, json::EncodeIndent(top, "", " "));
  out += '\n';
  return out;
}

struct editedNotebook {
  std::string text;
  appliedEdit edit;
  size_t cells = 0;
};

// The steps shared by Execute and Preview, done purely in memory. The path is used only to prefix
// parse errors; errors about the edit itself are returned without it.
Result<editedNotebook> editNotebook(const std::string& p, std::string_view source, const notebookArgs& a) {
  auto nb = parseNotebook(source);
  if (!nb) return Fail(text::GoErrorf("%s: %w", p, nb.error()));
  QM_ASSIGN_OR_RETURN(appliedEdit e, applyNotebookEdit(*nb, a));
  QM_ASSIGN_OR_RETURN(std::string text, marshalNotebook(*nb));
  return editedNotebook{std::move(text), std::move(e), nb->cells.size()};
}

}  // namespace

std::string NotebookEditTool::Description() const {
  return "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or cell_id). "
         "edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new cell after cell_number "
         "(use -1 to prepend at the top), taking cell_type and new_source; \"delete\" removes the cell. cell_type is "
         "\"code\" or \"markdown\" (required for insert). Editing a code cell clears its outputs. Prefer this over "
         "edit_file for notebooks — it keeps the JSON valid.";
}

std::string NotebookEditTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"Path to the .ipynb notebook."},"cell_number":{"type":"integer","description":"0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."},"cell_id":{"type":"string","description":"Target the cell by its id instead of cell_number (replace/delete)."},"new_source":{"type":"string","description":"The cell's new source text (replace/insert)."},"cell_type":{"type":"string","enum":["code","markdown"],"description":"Cell type for insert (and optional retype on replace)."},"edit_mode":{"type":"string","enum":["replace","insert","delete"],"description":"replace (default), insert, or delete."}},"required":["path"]})js";
}

// The write check runs before the file is read, and the file is written only after the whole new
// text exists, so a failed parse or edit leaves it untouched. Writing goes through src, which came
// from the read, to keep the encoding.
Result<std::string> NotebookEditTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const notebookArgs a, parseNotebookArgs(args));
  const std::string p = resolveWritePath(b_, a.Path);
  QM_TRY(confineWrite(ctx, b_.confine, p));
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(const editedNotebook e, editNotebook(p, src.text, a));
  if (auto w = src.write(ctx, b_.overlay.get(), p, e.text); !w) {
    return Fail(text::GoErrorf("write %s: %w", p, w.error()));
  }
  // The total is counted after the edit: deleting cell 0 of 2 reports "cell 0; 1 cells total".
  return text::Sprintf("%s in %s (cell %d; %d cells total)", e.edit.action, p, e.edit.index, e.cells);
}

// Goes through the same parsing and editing as Execute, so the diff shows the text that Execute
// would write for the same file and arguments.
Result<diff::Change> NotebookEditTool::Preview(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const notebookArgs a, parseNotebookArgs(args));
  const std::string p = resolveWritePath(b_, a.Path);
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(const editedNotebook e, editNotebook(p, src.text, a));
  return diff::BuildWithOptions(p, src.text, e.text, "modify", diff::BuildOptions{});
}

}  // namespace qm::tool::builtin
