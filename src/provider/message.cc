#include "provider/message.h"

#include <cmath>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/raw.h"
#include "json/record.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::provider {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Writing

void WriteJSON(json::Writer& w, const MemoryCitation& c) {
  w.BeginObject()
      .KeyStringOmitEmpty("id", c.ID)
      .KeyString("source", c.Source)
      .KeyIntOmitEmpty("lineStart", c.LineStart)
      .KeyIntOmitEmpty("lineEnd", c.LineEnd)
      .KeyStringOmitEmpty("note", c.Note)
      .KeyStringOmitEmpty("kind", c.Kind)
      .EndObject();
}

void WriteJSON(json::Writer& w, const ToolCall& c) {
  w.BeginObject()
      .KeyString("id", c.ID)
      .KeyString("name", c.Name)
      .KeyString("arguments", c.Arguments)
      .KeyStringOmitEmpty("thought_signature", c.ThoughtSignature)
      .KeyStringOmitEmpty("diff", c.Diff)
      .KeyIntOmitEmpty("added", c.Added)
      .KeyIntOmitEmpty("removed", c.Removed)
      .KeyStringOmitEmpty("resolved_name", c.ResolvedName)
      .KeyStringOmitEmpty("capability_id", c.CapabilityID);
  if (c.ResolvedReadOnly) w.KeyBool("resolved_read_only", *c.ResolvedReadOnly);
  w.EndObject();
}

namespace {

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteJSON(json::Writer& w, const InterruptedToolSummary& s) {
  w.BeginObject().KeyStringOmitEmpty("id", s.ID).KeyString("name", s.Name);
  WriteStrings(w, "files", s.Files);
  w.KeyIntOmitEmpty("added", s.Added).KeyIntOmitEmpty("removed", s.Removed).EndObject();
}

void WriteJSON(json::Writer& w, const InterruptedTurnRecovery& r) {
  w.BeginObject().KeyBoolOmitEmpty("pending", r.Pending);
  if (!r.CompletedTools.empty()) {
    w.Key("completed_tools").BeginArray();
    for (const auto& s : r.CompletedTools) WriteJSON(w, s);
    w.EndArray();
  }
  WriteStrings(w, "interrupted_tools", r.InterruptedTools);
  w.KeyBoolOmitEmpty("dropped_partial_text", r.DroppedPartialText)
      .KeyBoolOmitEmpty("dropped_partial_reasoning", r.DroppedPartialReasoning)
      .EndObject();
}

void WriteJSON(json::Writer& w, const ToolExecution& x) {
  w.BeginObject()
      .KeyStringOmitEmpty("kind", x.Kind)
      .KeyStringOmitEmpty("shell", x.Shell)
      .KeyStringOmitEmpty("shellVersion", x.ShellVersion)
      .KeyStringOmitEmpty("platform", x.Platform)
      .KeyBool("supportsAndAnd", x.SupportsAndAnd)
      .KeyStringOmitEmpty("state", x.State)
      .KeyStringOmitEmpty("failurePhase", x.FailurePhase);
  if (x.ExitCode) w.KeyInt("exitCode", *x.ExitCode);
  w.KeyStringOmitEmpty("outputTail", x.OutputTail)
      .KeyStringOmitEmpty("mutationRisk", x.MutationRisk)
      .KeyStringOmitEmpty("verification", x.Verification)
      .KeyIntOmitEmpty("durationMs", x.DurationMs);
  if (!x.DiagnosticLines.empty()) {
    w.Key("diagnosticLines").BeginArray();
    for (int64_t n : x.DiagnosticLines) w.Int(n);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Message& m) {
  w.BeginObject()
      .KeyString("role", m.Role)
      .KeyStringOmitEmpty("content", m.Content)
      .KeyStringOmitEmpty("raw_content", m.RawContent)
      .KeyStringOmitEmpty("provider_content", m.ProviderContent);
  WriteStrings(w, "images", m.Images);
  w.KeyStringOmitEmpty("reasoning_content", m.ReasoningContent)
      .KeyStringOmitEmpty("reasoning_id", m.ReasoningID)
      .KeyStringOmitEmpty("reasoning_status", m.ReasoningStatus)
      .KeyStringOmitEmpty("reasoning_signature", m.ReasoningSignature);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& c : m.ToolCalls) WriteJSON(w, c);
    w.EndArray();
  }
  if (!m.ResponsesItems.empty()) {
    w.Key("responses_items").BeginArray();
    for (const auto& item : m.ResponsesItems) w.Raw(item);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("tool_call_id", m.ToolCallID).KeyStringOmitEmpty("name", m.Name);
  if (!m.MemoryCitations.empty()) {
    w.Key("memoryCitations").BeginArray();
    for (const auto& c : m.MemoryCitations) WriteJSON(w, c);
    w.EndArray();
  }
  w.KeyIntOmitEmpty("workDurationMs", m.WorkDurationMs)
      .KeyIntOmitEmpty("createdAt", m.CreatedAt)
      .KeyBoolOmitEmpty("edited", m.Edited)
      .KeyStringOmitEmpty("original", m.Original)
      .KeyBoolOmitEmpty("local_only", m.LocalOnly);
  if (m.DecisionReceipt) {
    w.Key("decision_receipt");
    WriteJSON(w, *m.DecisionReceipt);
  }
  if (!m.DecisionReceipts.empty()) {
    w.Key("decision_receipts").BeginArray();
    for (const auto& r : m.DecisionReceipts) {
      if (r) {
        WriteJSON(w, *r);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  if (m.InterruptedTurn) {
    w.Key("interrupted_turn");
    WriteJSON(w, *m.InterruptedTurn);
  }
  if (m.ToolExecution) {
    w.Key("tool_execution");
    WriteJSON(w, *m.ToolExecution);
  }
  w.EndObject();
}

Result<std::string> ToJSON(const Message& m) {
  json::Writer w;
  WriteJSON(w, m);
  return std::move(w).Finish();
}

// ---------------------------------------------------------------------------
// Reading

namespace {

Result<> ReadMemoryCitation(const Json& v, MemoryCitation& c) {
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.memoryCitations", "provider.MemoryCitation"));
  json::Record r(&v, "MemoryCitation");
  QM_TRY(r.String("id", c.ID));
  QM_TRY(r.String("source", c.Source));
  QM_TRY(r.Int("lineStart", c.LineStart, "int64"));
  QM_TRY(r.Int("lineEnd", c.LineEnd, "int64"));
  QM_TRY(r.String("note", c.Note));
  QM_TRY(r.String("kind", c.Kind));
  return Ok();
}

Result<> ReadToolCall(const Json& v, ToolCall& c) {
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.tool_calls", "provider.ToolCall"));
  json::Record r(&v, "ToolCall");
  QM_TRY(r.String("id", c.ID));
  QM_TRY(r.String("name", c.Name));
  QM_TRY(r.String("arguments", c.Arguments));
  QM_TRY(r.String("thought_signature", c.ThoughtSignature));
  QM_TRY(r.String("diff", c.Diff));
  QM_TRY(r.Int("added", c.Added, "int64"));
  QM_TRY(r.Int("removed", c.Removed, "int64"));
  QM_TRY(r.String("resolved_name", c.ResolvedName));
  QM_TRY(r.String("capability_id", c.CapabilityID));
  QM_TRY(r.OptBool("resolved_read_only", c.ResolvedReadOnly));
  return Ok();
}

Result<> ReadDecisionReceipt(const Json& v, DecisionReceipt& d) {
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.decision_receipt", "provider.DecisionReceipt"));
  json::Record r(&v, "DecisionReceipt");
  QM_TRY(r.String("id", d.ID));
  QM_TRY(r.String("kind", d.Kind));
  QM_TRY(r.String("tool", d.Tool));
  QM_TRY(r.String("subject", d.Subject));
  QM_TRY(r.String("outcome", d.Outcome));
  return Ok();
}

Result<> ReadInterruptedTurn(const Json& v, InterruptedTurnRecovery& t) {
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.interrupted_turn", "provider.InterruptedTurnRecovery"));
  json::Record r(&v, "InterruptedTurnRecovery");
  QM_TRY(r.Bool("pending", t.Pending));
  if (const Json* list = r.Find("completed_tools")) {
    if (!list->is_array())
      return Fail(json::Mismatch(*list, r.Field("completed_tools"), "[]provider.InterruptedToolSummary"));
    for (const auto& e : *list) {
      InterruptedToolSummary s;
      if (!e.is_null()) {
        if (!e.is_object())
          return Fail(json::Mismatch(e, r.Field("completed_tools"), "provider.InterruptedToolSummary"));
        json::Record sr(&e, "InterruptedToolSummary");
        QM_TRY(sr.String("id", s.ID));
        QM_TRY(sr.String("name", s.Name));
        QM_TRY(sr.Strings("files", s.Files));
        QM_TRY(sr.Int("added", s.Added, "int64"));
        QM_TRY(sr.Int("removed", s.Removed, "int64"));
      }
      t.CompletedTools.push_back(std::move(s));
    }
  }
  QM_TRY(r.Strings("interrupted_tools", t.InterruptedTools));
  QM_TRY(r.Bool("dropped_partial_text", t.DroppedPartialText));
  QM_TRY(r.Bool("dropped_partial_reasoning", t.DroppedPartialReasoning));
  return Ok();
}

Result<> ReadToolExecution(const Json& v, ToolExecution& x) {
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.tool_execution", "provider.ToolExecution"));
  json::Record r(&v, "ToolExecution");
  QM_TRY(r.String("kind", x.Kind));
  QM_TRY(r.String("shell", x.Shell));
  QM_TRY(r.String("shellVersion", x.ShellVersion));
  QM_TRY(r.String("platform", x.Platform));
  QM_TRY(r.Bool("supportsAndAnd", x.SupportsAndAnd));
  QM_TRY(r.String("state", x.State));
  QM_TRY(r.String("failurePhase", x.FailurePhase));
  if (r.Find("exitCode")) {
    int64_t code = 0;
    QM_TRY(r.Int("exitCode", code, "int64"));
    x.ExitCode = code;
  }
  QM_TRY(r.String("outputTail", x.OutputTail));
  QM_TRY(r.String("mutationRisk", x.MutationRisk));
  QM_TRY(r.String("verification", x.Verification));
  QM_TRY(r.Int("durationMs", x.DurationMs, "int64"));
  if (const Json* list = r.Find("diagnosticLines")) {
    if (!list->is_array()) return Fail(json::Mismatch(*list, r.Field("diagnosticLines"), "[]int"));
    for (const auto& e : *list) {
      if (e.is_null()) {
        x.DiagnosticLines.push_back(0);
        continue;
      }
      if (!e.is_number_integer()) return Fail(json::Mismatch(e, r.Field("diagnosticLines"), "int"));
      x.DiagnosticLines.push_back(e.get<int64_t>());
    }
  }
  return Ok();
}

}  // namespace

Result<ToolCall> ToolCallFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(Json v, json::Decode(text));
  ToolCall c;
  if (v.is_null()) return c;
  QM_TRY(ReadToolCall(v, c));
  return c;
}

Result<Message> MessageFromJSON(std::string_view text) {
  // Decoded member by member so that responses items keep their exact text.
  QM_ASSIGN_OR_RETURN(Json raw, json::DecodeRawObject(text));
  Json plain = Json::object();
  for (auto& [key, value] : raw.items()) {
    if (key == "responses_items" || json::KeyEqualFold(key, "responses_items")) continue;
    QM_ASSIGN_OR_RETURN(plain[key], json::Decode(json::RawText(value)));
  }
  Message m;
  json::Record r(&plain, "Message");
  QM_TRY(r.String("role", m.Role));
  QM_TRY(r.String("content", m.Content));
  QM_TRY(r.String("raw_content", m.RawContent));
  QM_TRY(r.String("provider_content", m.ProviderContent));
  QM_TRY(r.Strings("images", m.Images));
  QM_TRY(r.String("reasoning_content", m.ReasoningContent));
  QM_TRY(r.String("reasoning_id", m.ReasoningID));
  QM_TRY(r.String("reasoning_status", m.ReasoningStatus));
  QM_TRY(r.String("reasoning_signature", m.ReasoningSignature));
  if (const Json* list = r.Find("tool_calls")) {
    if (!list->is_array()) return Fail(json::Mismatch(*list, "Message.tool_calls", "[]provider.ToolCall"));
    for (const auto& e : *list) {
      ToolCall c;
      if (!e.is_null()) QM_TRY(ReadToolCall(e, c));
      m.ToolCalls.push_back(std::move(c));
    }
  }
  if (const Json* items = json::FindKeyFold(raw, "responses_items")) {
    std::string_view items_text = json::RawText(*items);
    if (items_text != "null") {
      auto arr = json::DecodeRawArray(items_text);
      if (!arr) {
        QM_ASSIGN_OR_RETURN(Json bad, json::Decode(items_text));
        return Fail(json::Mismatch(bad, "Message.responses_items", "[]json.RawMessage"));
      }
      for (const auto& e : *arr) m.ResponsesItems.emplace_back(json::RawText(e));
    }
  }
  QM_TRY(r.String("tool_call_id", m.ToolCallID));
  QM_TRY(r.String("name", m.Name));
  if (const Json* list = r.Find("memoryCitations")) {
    if (!list->is_array()) return Fail(json::Mismatch(*list, "Message.memoryCitations", "[]provider.MemoryCitation"));
    for (const auto& e : *list) {
      MemoryCitation c;
      if (!e.is_null()) QM_TRY(ReadMemoryCitation(e, c));
      m.MemoryCitations.push_back(std::move(c));
    }
  }
  QM_TRY(r.Int("workDurationMs", m.WorkDurationMs, "int64"));
  QM_TRY(r.Int("createdAt", m.CreatedAt, "int64"));
  QM_TRY(r.Bool("edited", m.Edited));
  QM_TRY(r.String("original", m.Original));
  QM_TRY(r.Bool("local_only", m.LocalOnly));
  if (const Json* v = r.Find("decision_receipt")) {
    DecisionReceipt d;
    QM_TRY(ReadDecisionReceipt(*v, d));
    m.DecisionReceipt = std::move(d);
  }
  if (const Json* list = r.Find("decision_receipts")) {
    if (!list->is_array())
      return Fail(json::Mismatch(*list, "Message.decision_receipts", "[]*provider.DecisionReceipt"));
    for (const auto& e : *list) {
      if (e.is_null()) {
        m.DecisionReceipts.emplace_back();
        continue;
      }
      DecisionReceipt d;
      QM_TRY(ReadDecisionReceipt(e, d));
      m.DecisionReceipts.emplace_back(std::move(d));
    }
  }
  if (const Json* v = r.Find("interrupted_turn")) {
    InterruptedTurnRecovery t;
    QM_TRY(ReadInterruptedTurn(*v, t));
    m.InterruptedTurn = std::move(t);
  }
  if (const Json* v = r.Find("tool_execution")) {
    ToolExecution x;
    QM_TRY(ReadToolExecution(*v, x));
    m.ToolExecution = std::move(x);
  }
  return m;
}

// ---------------------------------------------------------------------------
// Stream chunks

bool SendChunk(const Context& ctx, Channel<Chunk>& ch, Chunk chunk) {
  if (ctx.Done()) return false;
  if (ch.TrySend(chunk)) return true;
  return ch.Send(std::move(chunk), ctx) == ChanStatus::kOk;
}

// ---------------------------------------------------------------------------
// Small helpers

ImageDataURL ParseImageDataURL(std::string_view url) {
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kBase64 = ";base64";
  if (!url.starts_with(kPrefix)) return {};
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return {};
  std::string_view meta = url.substr(kPrefix.size(), comma - kPrefix.size());
  if (!meta.ends_with(kBase64) || meta.size() <= kBase64.size()) return {};
  return ImageDataURL{std::string(meta.substr(0, meta.size() - kBase64.size())), std::string(url.substr(comma + 1)),
                      true};
}

int64_t ContextFillTokens(const Usage* u) {
  if (!u) return 0;
  return u->ContextPromptTokens > 0 ? u->ContextPromptTokens : u->PromptTokens;
}

int64_t LatestPromptTokens(const Usage* u) { return ContextFillTokens(u); }

std::optional<double> OptionalTemperature(double t) {
  if (t == 0) return std::nullopt;
  return t;
}

double Cost(const Pricing* p, const Usage* u) {
  if (!p || !u) return 0;
  const int64_t hit = u->CacheHitTokens;
  const int64_t miss = u->CacheMissTokens;
  const int64_t prompt = u->PromptTokens;
  int64_t uncached = 0;
  if (hit + miss == 0 && prompt > 0) {
    uncached = prompt;
  } else if (miss != 0) {
    uncached = miss;
  } else if (hit > 0 && prompt > hit) {
    uncached = prompt - hit;
  }
  int64_t written = u->CacheWriteTokens;
  if (written < 0) written = 0;
  if (written > uncached) written = uncached;
  double billed = 0;
  if (written >= 1) billed = u->CacheWriteBilledTokens > 0 ? u->CacheWriteBilledTokens : static_cast<double>(written);
  double input = static_cast<double>(uncached - written) + billed;
  double total = input * p->Input;
  total += static_cast<double>(hit) * p->CacheHit;
  total += static_cast<double>(u->CompletionTokens) * p->Output;
  return total / 1000000.0;
}

std::string currencySymbol(std::string_view currency) {
  std::string_view trimmed = text::TrimSpace(currency);
  if (trimmed.empty()) return "¥";
  const std::string lower = text::ToLower(trimmed);
  static const std::pair<std::string_view, std::vector<std::string_view>> kTable[] = {
      {"$", {"usd", "us$", "dollar", "dollars", "us dollar", "us dollars"}},
      {"¥", {"cny", "cnh", "rmb", "yuan", "renminbi", "jpy", "yen"}},
      {"€", {"eur", "euro", "euros"}},
      {"£", {"gbp", "pound", "pounds", "sterling"}},
  };
  for (const auto& [sign, words] : kTable) {
    for (std::string_view w : words) {
      if (lower == w) return std::string(sign);
    }
  }
  if (trimmed == "\uFFE5") return "¥";  // the full-width yen sign
  for (size_t i = 0; i < trimmed.size();) {
    auto [r, size] = text::DecodeRune(trimmed.substr(i));
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_SC) return std::string(trimmed);
    i += size;
  }
  if (trimmed.size() == 3) {
    bool letters = true;
    for (char c : trimmed) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (letters) return text::ToUpper(trimmed) + " ";
  }
  return "¥";
}

std::string Symbol(const Pricing* p) {
  if (!p || p->Currency.empty()) return "¥";
  return currencySymbol(p->Currency);
}

}  // namespace qm::provider
