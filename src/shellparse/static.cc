/*
 * Reduces a command text to its literal words, or names what keeps it from being plain.
 * ParseStaticCommand parses through ParseShared and runs its checks in a fixed order, so a text
 * with several obstacles reports the first one met. StaticFields turns its typed errors into short
 * reasons, and ContainsShellSyntax only asks whether there is such a reason. ParseBash stands
 * apart and moves a whole tree out to the caller.
 */
#include "shellparse/shellparse.h"

#include "base/ascii.h"
#include "shellparse/parser.h"

namespace qm::shellparse {

namespace {

using ascii::TrimSpace;

// The message is built before e is moved from, because Message reads both strings.
std::unexpected<Error> Reject(std::string reason, std::string detail = {}) {
  StaticRejectError e{std::move(reason), std::move(detail)};
  std::string msg = e.Message();
  return Fail(Error::Typed(std::move(e), std::move(msg)));
}

// The target is compared after StaticWord, so 2>&"1" counts, while 1>&2 fails on its descriptor.
bool IsStderrToStdout(const Redirect& r) {
  if (r.op != RedirOp::DplOut || r.n == nullptr || r.n->value != "2") return false;
  auto v = StaticWord(r.word);
  return v && *v == "1";
}

}  // namespace

Result<File> ParseBash(std::string_view text) {
  ParseError err;
  auto file = ParseText(text, &err);
  if (!file) return Fail(Error::New(err.Text()));
  return std::move(*file);
}

Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments, bool allow_stderr_to_stdout) {
  StaticCommand out;
  if (TrimSpace(text).empty()) return out;
  ParseError perr;
  auto file = ParseShared(text, &perr);
  if (!file) return Reject("parse error", perr.Text());
  if (HasHereDoc(file.get())) return Reject("here document");
  if (file->stmts.size() != 1) return Reject("shell control syntax");
  const Stmt& st = *file->stmts[0];
  const auto* call = As<CallExpr>(st.cmd);
  // A statement with only redirections, such as > f, has no CallExpr and is refused here, before
  // the redirection check.
  if (st.negated || st.background || st.coprocess || st.disown || call == nullptr)
    return Reject("shell control syntax");
  if (!st.redirs.empty()) {
    if (!allow_stderr_to_stdout || st.redirs.size() != 1 || !IsStderrToStdout(*st.redirs[0]))
      return Reject("shell redirection");
    out.stderr_to_stdout = true;
  }
  if (!call->assigns.empty()) {
    if (!allow_assignments) return Reject("shell assignment");
    for (const Assign* a : call->assigns) {
      if (a->append || a->naked || a->index != nullptr || a->has_array || a->name == nullptr)
        return Reject("shell assignment");
      std::string value;
      // A null value leaves the string empty, so FOO= is stored as "FOO=".
      if (a->value != nullptr) {
        auto v = StaticWord(a->value);
        if (!v) return Reject("shell expansion");
        value = std::move(*v);
      }
      out.assignments.push_back(a->name->value + "=" + value);
    }
  }
  out.fields.reserve(call->args.size());
  for (const Word* w : call->args) {
    auto v = StaticWord(w);
    if (!v) return Reject("shell expansion");
    out.fields.push_back(std::move(*v));
  }
  if (out.fields.empty() && !out.assignments.empty())
    return Reject("shell assignment", "shell assignment without command");
  return out;
}

StaticFieldsResult StaticFields(std::string_view text) {
  StaticFieldsResult r;
  // Neither permission is given, so 2>&1 and FOO=1 make both end in the last branch as control
  // syntax.
  auto cmd = ParseStaticCommand(text, false, false);
  if (cmd) {
    r.fields = std::move(cmd->fields);
    return r;
  }
  const auto* rej = As<StaticRejectError>(cmd.error());
  if (rej == nullptr) {
    r.reason = cmd.error().Message();
  } else if (rej->Reason == "here document" || rej->Reason == "shell expansion") {
    r.reason = rej->Reason;
  } else if (rej->Reason == "parse error") {
    r.reason = rej->Detail.empty() ? "parse error" : rej->Detail;
  } else {
    r.reason = "shell control syntax";
  }
  return r;
}

bool ContainsShellSyntax(std::string_view text) {
  return !TrimSpace(text).empty() && !StaticFields(text).reason.empty();
}

}  // namespace qm::shellparse
