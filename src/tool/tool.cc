#include "tool/tool.h"

namespace qm::tool {

qm::Error Blocked(std::string message) {
  std::string text = message;
  return qm::Error::Typed(BlockedError{std::move(message)}, std::move(text));
}

namespace {
struct detailedFailure {
  DetailedResult result;
};
}  // namespace

qm::Error WithDetailedResult(qm::Error err, DetailedResult result) {
  if (!err) return err;
  std::string text = err.Message();
  return qm::Error::Typed(detailedFailure{std::move(result)}, std::move(text), std::move(err));
}

const DetailedResult* DetailedResultOf(const qm::Error& err) {
  const detailedFailure* f = qm::As<detailedFailure>(err);
  return f ? &f->result : nullptr;
}

std::optional<std::string> BlockedMessage(const qm::Error& err) {
  if (const BlockedError* b = qm::As<BlockedError>(err)) return b->Message;
  return std::nullopt;
}

bool RunsSequentially(Tool* t, const Context& ctx, std::string_view args) {
  auto* s = Capability<SequentialTool>(t);
  return s && s->Sequential(ctx, args);
}

std::optional<diff::Change> PreviewChange(const Context& ctx, Tool* t, std::string_view args) {
  if (!t || t->ReadOnly()) return std::nullopt;
  auto* p = Capability<Previewer>(t);
  if (!p) return std::nullopt;
  auto change = p->Preview(ctx, args);
  if (!change || change->Binary) return std::nullopt;
  return std::move(*change);
}

bool WritesNamedPaths(Tool* t) {
  auto* w = Capability<PathWriter>(t);
  return w && w->WritesNamedPaths();
}

namespace {
template <class T>
std::string Text(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return std::move(w).Finish().value_or(std::string());
}
}  // namespace

void WriteJSON(json::Writer& w, const ShellExecution& x, ShellExecutionForm form) {
  const bool tool = form == ShellExecutionForm::kTool;
  w.BeginObject();
  if (tool) {
    w.KeyString("kind", x.Kind);
  } else {
    w.KeyStringOmitEmpty("kind", x.Kind);
  }
  w.KeyStringOmitEmpty("shell", x.Shell)
      .KeyStringOmitEmpty("shellVersion", x.ShellVersion)
      .KeyStringOmitEmpty("platform", x.Platform)
      .KeyBool("supportsAndAnd", x.SupportsAndAnd)
      .KeyStringOmitEmpty("state", x.State)
      .KeyStringOmitEmpty("failurePhase", x.FailurePhase);
  if (x.ExitCode) w.KeyInt("exitCode", *x.ExitCode);
  w.KeyStringOmitEmpty("outputTail", x.OutputTail)
      .KeyStringOmitEmpty("mutationRisk", x.MutationRisk)
      .KeyStringOmitEmpty("verification", x.Verification);
  if (tool && !x.PipeStatus.empty()) {
    w.Key("pipeStatus").BeginArray();
    for (int64_t s : x.PipeStatus) w.Int(s);
    w.EndArray();
  }
  w.KeyIntOmitEmpty("durationMs", x.DurationMs).EndObject();
}

std::string ToJSON(const ShellExecution& x, ShellExecutionForm form) {
  json::Writer w;
  WriteJSON(w, x, form);
  return std::move(w).Finish().value_or(std::string());
}

void WriteJSON(json::Writer& w, const ContextBudget& b) {
  w.BeginObject()
      .KeyString("status", b.Status)
      .KeyIntOmitEmpty("tokens_remaining", b.TokensRemaining)
      .KeyIntOmitEmpty("tokens_used", b.TokensUsed)
      .KeyIntOmitEmpty("compact_at", b.CompactAt)
      .KeyIntOmitEmpty("window", b.Window)
      .KeyStringOmitEmpty("reason", b.Reason)
      .EndObject();
}

std::string ToJSON(const ContextBudget& b) { return Text(b); }

void WriteJSON(json::Writer& w, const CompressResult& r) {
  w.BeginObject()
      .KeyString("status", r.Status)
      .KeyString("direction", r.Direction)
      .KeyString("anchor", r.Anchor)
      .KeyInt("messages", r.Messages)
      .KeyInt("source_tokens", r.SourceTokens)
      .KeyInt("projection_tokens", r.ProjectionTokens)
      .KeyString("mode", r.Mode)
      .KeyString("reason", r.Reason)
      .EndObject();
}

std::string ToJSON(const CompressResult& r) { return Text(r); }

}  // namespace qm::tool
