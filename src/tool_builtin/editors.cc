/*
 * Implements the two tools that replace strings in an existing file, one edit at a time or as an
 * ordered list. Each call decodes its JSON arguments, resolves the path, checks confinement, reads
 * the source and applies the edits in memory. Execute then writes the result through the same
 * editSource, so encoding and origin carry over, and appends receipts; Preview builds a diff
 * instead. Errors at any stage return before the write.
 */
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "text/printf.h"
#include "tool_builtin/old_string.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

namespace {

struct editStep {
  std::string oldString;
  std::string newString;
  bool replaceAll = false;
};

}  // namespace

// A forbidden path is reported as nonexistent before anything is read, in the same "read path:
// ..." form as a real read failure. Execute and Preview of both tools read through here, so the
// rule holds for each of them.
Result<editSource> readForEdit(const Context& ctx, const WriterBinding& b, const std::string& p) {
  if (confineRead(b.forbidRoots, p)) {
    return Fail(text::GoErrorf("read %s: %w", p, notExistError("open", p)));
  }
  auto src = readEditSource(ctx, b.overlay.get(), p);
  if (!src) return Fail(text::GoErrorf("read %s: %w", p, src.error()));
  return src;
}

namespace {

struct EditArgs {
  std::string path, oldString, newString;
};

// Type errors are wrapped by invalidArgs, while empty required values get plain messages. An empty
// new_string passes, because that is how text is deleted.
Result<EditArgs> decodeEdit(std::string_view args) {
  EditArgs e;
  auto a = ArgReader::Parse(args, "editFileArgs");
  if (!a) return Fail(invalidArgs(a.error()));
  // All three fields are read before the loop looks at any result; the first failure in the order
  // path, old_string, new_string is the one reported.
  for (auto res : {a->Str("path", e.path), a->Str("old_string", e.oldString), a->Str("new_string", e.newString)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  if (e.path.empty()) return Fail(Error::New("path is required"));
  if (e.oldString.empty()) return Fail(Error::New("old_string is required"));
  return e;
}

struct MultiArgs {
  std::string path;
  std::vector<editStep> steps;
};

// An empty old_string is not refused here but in applySteps, where the error can name the number
// of the step.
Result<MultiArgs> decodeMulti(std::string_view args) {
  MultiArgs m;
  auto a = ArgReader::Parse(args, "multiEditArgs");
  if (!a) return Fail(invalidArgs(a.error()));
  if (auto res = a->Str("path", m.path); !res) return Fail(invalidArgs(res.error()));
  // The steps are read from the same document; ArgReader already vetted it.
  auto doc = json::Decode(args);
  if (doc && doc->is_object()) {
    const nlohmann::json* edits = json::FindKeyFold(*doc, "edits");
    // A missing or null list leaves steps empty and so ends in the "edits must not be empty" error
    // below, not in a type error.
    if (edits && !edits->is_null()) {
      if (!edits->is_array()) {
        return Fail(invalidArgs(Error::New("json: cannot unmarshal " + std::string(edits->type_name()) +
                                           " into Go struct field multiEditArgs.edits of type []builtin.editStep")));
      }
      for (const nlohmann::json& item : *edits) {
        editStep s;
        if (!item.is_object()) {
          return Fail(invalidArgs(Error::New("json: cannot unmarshal " + std::string(item.type_name()) +
                                             " into Go struct field multiEditArgs.edits of type builtin.editStep")));
        }
        // An absent or null field keeps its empty default, and any other non-string value is an
        // error. The wording follows the errors of Go's encoding/json.
        auto field = [&](std::string_view key, std::string& out) -> Result<> {
          const nlohmann::json* v = json::FindKeyFold(item, key);
          if (!v || v->is_null()) return Ok();
          if (!v->is_string()) {
            return Failf("json: cannot unmarshal {} into Go struct field multiEditArgs.edits.{} of type string",
                         v->type_name(), key);
          }
          out = v->get<std::string>();
          return Ok();
        };
        for (auto res : {field("old_string", s.oldString), field("new_string", s.newString)}) {
          if (!res) return Fail(invalidArgs(res.error()));
        }
        // Unless it is given as a boolean, replace_all stays false and the step demands a single
        // match.
        if (const nlohmann::json* v = json::FindKeyFold(item, "replace_all"); v && !v->is_null()) {
          if (!v->is_boolean()) {
            return Fail(invalidArgs(Error::New("json: cannot unmarshal " + std::string(v->type_name()) +
                                               " into Go struct field multiEditArgs.edits.replace_all of type bool")));
          }
          s.replaceAll = v->get<bool>();
        }
        m.steps.push_back(std::move(s));
      }
    }
  }
  // The path is checked first, so a call lacking both path and edits is told about the path.
  if (m.path.empty()) return Fail(Error::New("path is required"));
  if (m.steps.empty()) return Fail(Error::New("edits must not be empty"));
  return m;
}

// The result of one or more edits held in memory, with one receipt for each step in the order
// applied. Nothing here has reached the file yet.
struct Applied {
  std::string content;
  int64_t replacements = 0;
  bool fuzzy = false;
  std::vector<editReplacementReceipt> receipts;
};

// With replaceAll false, anything but one replacement is a failure, and matches tells which kind.
// For "q" in "q q" there are 0 replacements and 2 matches, hence the not-unique error; 0 matches
// means not found.
Result<Applied> applyOne(const std::string& p, const std::string& text, const EditArgs& e) {
  oldStringEditResult r = applyOldStringEdit(text, e.oldString, e.newString, false);
  if (r.replacements != 1) {
    if (r.matches != 0) return Fail(oldStringNotUniqueError(p, e.oldString, text, r.matches, false));
    return Fail(oldStringNotFoundError(p, e.oldString, text));
  }
  return Applied{std::move(r.content), 1, r.fuzzy, {std::move(r.receipt)}};
}

// Each step searches the text left by the one before, so "end" to "END" followed by "END" to "fin"
// works. The first failing step returns an error and the partly edited copy is dropped, which is
// what makes the list all or nothing.
Result<Applied> applySteps(const std::string& p, const std::string& text, const std::vector<editStep>& steps) {
  Applied a;
  a.content = text;
  for (size_t i = 0; i < steps.size(); ++i) {
    const editStep& s = steps[i];
    // Steps are numbered from 1 in error messages.
    const int n = static_cast<int>(i) + 1;
    if (s.oldString.empty()) return Fail(Error::New(text::Sprintf("edit %d: old_string is required", n)));
    oldStringEditResult r = applyOldStringEdit(a.content, s.oldString, s.newString, s.replaceAll);
    // Only zero replacements is a failure here, since a step with replaceAll may make many. The
    // errors are built from a.content, so the line numbers in them refer to the text as earlier
    // steps left it, not to the file on disk.
    if (r.replacements == 0) {
      const Error e = r.matches != 0 ? oldStringNotUniqueError(p, s.oldString, a.content, r.matches, true)
                                     : oldStringNotFoundError(p, s.oldString, a.content);
      return Fail(text::GoErrorf("edit %d: %w", n, e));
    }
    a.content = std::move(r.content);
    a.replacements += r.replacements;
    // One fuzzy step marks the whole result as fuzzy.
    a.fuzzy = a.fuzzy || r.fuzzy;
    a.receipts.push_back(std::move(r.receipt));
  }
  return a;
}

}  // namespace

// ---- edit_file ----

std::string EditFileTool::Description() const {
  return "Replace an exact string in a file with another. old_string must occur exactly once; add surrounding "
         "context to disambiguate. Use for targeted edits instead of rewriting the whole file.";
}

std::string EditFileTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"File path"},"old_string":{"type":"string","description":"Exact text to replace (must be unique in the file)"},"new_string":{"type":"string","description":"Replacement text (may be empty to delete)"}},"required":["path","old_string","new_string"]})js";
}

// Confinement is checked on the resolved path and before the read, so a refused path is neither
// read nor searched.
Result<std::string> EditFileTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const EditArgs e, decodeEdit(args));
  const std::string p = resolveWritePath(b_, e.path);
  QM_TRY(confineWrite(ctx, b_.confine, p));
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(Applied a, applyOne(p, src.text, e));
  // The write goes through src, which remembers whether the text came from the overlay and which
  // encoding the disk file had.
  if (auto w = src.write(ctx, b_.overlay.get(), p, a.content); !w) {
    return Fail(text::GoErrorf("write %s: %w", p, w.error()));
  }
  // Receipts are added only once the write has succeeded, since their heading says the replacement
  // was made.
  return withActualPostWriteReceipts(text::Sprintf("edited %s%s", p, a.fuzzy ? " (fuzzy match)" : ""), a.receipts);
}

// Shares decoding, path resolution, reading and matching with Execute, so a bad edit fails with
// the same message in both. Confinement goes through confinePreview, which takes no context, and
// the result is a diff of the two texts.
Result<diff::Change> EditFileTool::Preview(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const EditArgs e, decodeEdit(args));
  const std::string p = resolveWritePath(b_, e.path);
  QM_TRY(confinePreview(b_.confine, p));
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(const Applied a, applyOne(p, src.text, e));
  return diff::BuildWithOptions(p, src.text, a.content, "modify", diff::BuildOptions{});
}

// ---- multi_edit ----

std::string MultiEditTool::Description() const {
  return "Apply a list of edits to a single file atomically: each edit runs against the result of the previous one, "
         "all in memory; the file is rewritten only if every edit succeeds. Cheaper and safer than chaining "
         "edit_file calls — a failure in step 3 leaves the file untouched instead of half-edited.";
}

std::string MultiEditTool::Schema() const {
  return R"js({"type":"object","properties":{"path":{"type":"string","description":"File path"},"edits":{"type":"array","minItems":1,"description":"Ordered edits. Each step sees the file as left by the previous step.","items":{"type":"object","properties":{"old_string":{"type":"string","description":"Exact text to find. Without replace_all, must match exactly once."},"new_string":{"type":"string","description":"Replacement text (empty deletes)."},"replace_all":{"type":"boolean","description":"Replace every occurrence instead of requiring uniqueness."}},"required":["old_string","new_string"]}}},"required":["path","edits"]})js";
}

// All steps lead to a single write at the end, so a failing step leaves the file untouched.
Result<std::string> MultiEditTool::Execute(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const MultiArgs m, decodeMulti(args));
  const std::string p = resolveWritePath(b_, m.path);
  QM_TRY(confineWrite(ctx, b_.confine, p));
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(Applied a, applySteps(p, src.text, m.steps));
  if (auto w = src.write(ctx, b_.overlay.get(), p, a.content); !w) {
    return Fail(text::GoErrorf("write %s: %w", p, w.error()));
  }
  // The two numbers differ when replace_all is used: one step changing five places and another
  // changing one report 2 edits and 6 total replacements.
  return withActualPostWriteReceipts(text::Sprintf("multi_edit %s: %d edits applied (%d total replacements)%s", p,
                                                   m.steps.size(), a.replacements, a.fuzzy ? " (fuzzy match)" : ""),
                                     a.receipts);
}

// The diff spans all steps together, from the text as read to the final text; intermediate states
// do not appear in it.
Result<diff::Change> MultiEditTool::Preview(const Context& ctx, std::string_view args) {
  QM_ASSIGN_OR_RETURN(const MultiArgs m, decodeMulti(args));
  const std::string p = resolveWritePath(b_, m.path);
  QM_TRY(confinePreview(b_.confine, p));
  QM_ASSIGN_OR_RETURN(const editSource src, readForEdit(ctx, b_, p));
  QM_ASSIGN_OR_RETURN(const Applied a, applySteps(p, src.text, m.steps));
  return diff::BuildWithOptions(p, src.text, a.content, "modify", diff::BuildOptions{});
}

}  // namespace qm::tool::builtin
