/*
 * Converts chat messages and their nested records to and from JSON, and adds helpers for sending
 * chunks, image data URLs, cost and currency signs. One field list per record serves both
 * directions and fixes key names, key order and which empty values are left out. MessageFromJSON
 * first tries a strict reader for the common shape and, if that gives up, decodes the text again
 * through the field lists. That reader repeats key names, order and omission rules in its own
 * tables, so a changed field must be changed in both places.
 */
#include "provider/message.h"

#include <cmath>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/fields.h"
#include "json/raw.h"
#include "json/record.h"
#include "provider/message_codec.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::provider {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Field lists: one per record drives both its writer and its reader.
//
// A nested record is read as a record of its own, so a fault inside it is
// named from that record ("ToolCall.id"), and a member of the wrong kind by
// its parent's field ("Message.tool_calls").

namespace {

// v is either the writer or the reader, and c is const when writing. source has no kOmitEmpty, so
// it is written even when empty.
struct memoryCitationFields {
  template <class V, class M>
  void operator()(V& v, M& c) const {
    v.String("id", c.ID, json::kOmitEmpty);
    v.String("source", c.Source);
    v.Int("lineStart", c.LineStart, json::kOmitEmpty, "int64");
    v.Int("lineEnd", c.LineEnd, json::kOmitEmpty, "int64");
    v.String("note", c.Note, json::kOmitEmpty);
    v.String("kind", c.Kind, json::kOmitEmpty);
  }
};

// id, name and arguments are written even when empty. commonMessageReader::ToolCalls counts on
// that when it decides whether a text is the writer's own.
struct toolCallFields {
  template <class V, class M>
  void operator()(V& v, M& c) const {
    v.String("id", c.ID);
    v.String("name", c.Name);
    v.String("arguments", c.Arguments);
    v.String("thought_signature", c.ThoughtSignature, json::kOmitEmpty);
    v.String("diff", c.Diff, json::kOmitEmpty);
    v.Int("added", c.Added, json::kOmitEmpty, "int64");
    v.Int("removed", c.Removed, json::kOmitEmpty, "int64");
    v.String("resolved_name", c.ResolvedName, json::kOmitEmpty);
    v.String("capability_id", c.CapabilityID, json::kOmitEmpty);
    // Optional, so that an unknown answer stays apart from a known false.
    v.OptBool("resolved_read_only", c.ResolvedReadOnly);
  }
};

struct decisionReceiptFields {
  template <class V, class M>
  void operator()(V& v, M& d) const {
    v.String("id", d.ID);
    v.String("kind", d.Kind);
    v.String("tool", d.Tool, json::kOmitEmpty);
    v.String("subject", d.Subject, json::kOmitEmpty);
    v.String("outcome", d.Outcome);
  }
};

struct interruptedToolSummaryFields {
  template <class V, class M>
  void operator()(V& v, M& s) const {
    v.String("id", s.ID, json::kOmitEmpty);
    v.String("name", s.Name);
    v.Strings("files", s.Files, json::kOmitEmpty);
    v.Int("added", s.Added, json::kOmitEmpty, "int64");
    v.Int("removed", s.Removed, json::kOmitEmpty, "int64");
  }
};

// One record of type T with the field list F.
template <class T, class F>
struct recordCodec {
  // type prefixes faults inside the record, as in "ToolCall.id". goType is what the parent names
  // as the expected type when the value is of the wrong kind.
  std::string_view type;    // "ToolCall"
  std::string_view goType;  // "provider.ToolCall"

  void Write(json::Writer& w, const T& rec) const { json::FieldWriter(w).Record(rec, F{}); }
  // v is an object, or null for an empty record.
  Result<> ReadOne(const Json& v, T& rec) const {
    json::Record sub(&v, std::string(type));
    return json::FieldReader(sub).Fill(rec, F{});
  }
};

// A nested record, written when present.
template <class T, class F>
struct optionalRecordCodec {
  recordCodec<T, F> rec;

  bool Empty(const Boxed<T>& v) const { return !v; }
  void Write(json::Writer& w, const Boxed<T>& v) const { rec.Write(w, *v); }
  Result<> Read(const json::Record& r, std::string_view key, Boxed<T>& out) const {
    const Json* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Fail(r.Mismatch(*v, key, rec.goType));
    // Filled aside and moved in at the end, so a fault in a field leaves out as it was.
    T one{};
    QM_TRY(rec.ReadOne(*v, one));
    out = std::move(one);
    return Ok();
  }
};

// A list of records; a null element reads as an empty record.
template <class T, class F>
struct recordListCodec {
  recordCodec<T, F> rec;

  bool Empty(const std::vector<T>& v) const { return v.empty(); }
  void Write(json::Writer& w, const std::vector<T>& list) const {
    w.BeginArray();
    for (const auto& e : list) rec.Write(w, e);
    w.EndArray();
  }
  Result<> Read(const json::Record& r, std::string_view key, std::vector<T>& out) const {
    const Json* list = r.Find(key);
    if (!list) return Ok();
    if (!list->is_array()) return Fail(r.Mismatch(*list, key, "[]" + std::string(rec.goType)));
    // The list is also built aside: if the third element is faulty, out does not end up with the
    // first two.
    std::vector<T> read;
    read.reserve(list->size());
    for (const auto& e : *list) {
      if (!e.is_null() && !e.is_object()) return Fail(r.Mismatch(e, key, rec.goType));
      QM_TRY(rec.ReadOne(e, read.emplace_back()));
    }
    out = std::move(read);
    return Ok();
  }
};

// A list of optional records; null stays null both ways.
template <class T, class F>
struct optionalRecordListCodec {
  recordCodec<T, F> rec;

  bool Empty(const std::vector<std::optional<T>>& v) const { return v.empty(); }
  void Write(json::Writer& w, const std::vector<std::optional<T>>& list) const {
    w.BeginArray();
    for (const auto& e : list) {
      if (e) {
        rec.Write(w, *e);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  Result<> Read(const json::Record& r, std::string_view key, std::vector<std::optional<T>>& out) const {
    const Json* list = r.Find(key);
    if (!list) return Ok();
    if (!list->is_array()) return Fail(r.Mismatch(*list, key, "[]*" + std::string(rec.goType)));
    std::vector<std::optional<T>> read;
    read.reserve(list->size());
    for (const auto& e : *list) {
      // The slot is added before the null test, so a null keeps its position: [null, {...}] reads
      // as two entries, the first without a value.
      auto& one = read.emplace_back();
      if (e.is_null()) continue;
      if (!e.is_object()) return Fail(r.Mismatch(e, key, rec.goType));
      QM_TRY(rec.ReadOne(e, one.emplace()));
    }
    out = std::move(read);
    return Ok();
  }
};

// Whole numbers; a null element reads as 0.
struct messageIntListCodec {
  bool Empty(const std::vector<int64_t>& v) const { return v.empty(); }
  void Write(json::Writer& w, const std::vector<int64_t>& list) const {
    w.BeginArray();
    for (int64_t n : list) w.Int(n);
    w.EndArray();
  }
  Result<> Read(const json::Record& r, std::string_view key, std::vector<int64_t>& out) const {
    const Json* list = r.Find(key);
    if (!list) return Ok();
    if (!list->is_array()) return Fail(r.Mismatch(*list, key, "[]int"));
    std::vector<int64_t> read;
    read.reserve(list->size());
    for (const auto& e : *list) {
      if (e.is_null()) {
        read.push_back(0);
        continue;
      }
      // A value stored as floating point, such as 1.5, is refused rather than rounded.
      if (!e.is_number_integer()) return Fail(r.Mismatch(e, key, "int"));
      read.push_back(e.get<int64_t>());
    }
    out = std::move(read);
    return Ok();
  }
};

// Responses items keep their exact text: they are written raw and read from
// the raw members of the line (raw), not from its decoded form.
struct responsesItemsCodec {
  const Json* raw = nullptr;

  bool Empty(const std::vector<std::string>& v) const { return v.empty(); }
  void Write(json::Writer& w, const std::vector<std::string>& items) const {
    w.BeginArray();
    // Each item is JSON text already, so it goes in without quoting.
    for (const auto& item : items) w.Raw(item);
    w.EndArray();
  }
  Result<> Read(const json::Record&, std::string_view key, std::vector<std::string>& out) const {
    // raw is set just for reading through MessageFromJSON. Without it the member counts as absent.
    const Json* items = raw ? json::FindKeyFold(*raw, key) : nullptr;
    if (!items) return Ok();
    std::string_view items_text = json::RawText(*items);
    if (items_text == "null") return Ok();
    auto arr = json::DecodeRawArray(items_text);
    if (!arr) {
      // The value is decoded once more just to name its real kind in the error. If the text is
      // malformed, the decoder's own error is returned instead.
      QM_ASSIGN_OR_RETURN(Json bad, json::Decode(items_text));
      return Fail(json::Mismatch(bad, "Message.responses_items", "[]json.RawMessage"));
    }
    for (const auto& e : *arr) out.emplace_back(json::RawText(e));
    return Ok();
  }
};

// A named constant because ToolCallFromJSON reads single calls with the same codec that
// messageFields uses for the list.
constexpr recordCodec<ToolCall, toolCallFields> kToolCallCodec{"ToolCall", "provider.ToolCall"};
constexpr recordCodec<DecisionReceipt, decisionReceiptFields> kDecisionReceiptCodec{"DecisionReceipt",
                                                                                    "provider.DecisionReceipt"};

// Every field here is omitted when empty, so a record that is present but empty is written as {}
// and still reads back as present.
struct interruptedTurnFields {
  template <class V, class M>
  void operator()(V& v, M& t) const {
    v.Bool("pending", t.Pending, json::kOmitEmpty);
    v.Custom("completed_tools", t.CompletedTools,
             recordListCodec<InterruptedToolSummary, interruptedToolSummaryFields>{
                 {"InterruptedToolSummary", "provider.InterruptedToolSummary"}},
             json::kOmitEmpty);
    v.Strings("interrupted_tools", t.InterruptedTools, json::kOmitEmpty);
    v.Bool("dropped_partial_text", t.DroppedPartialText, json::kOmitEmpty);
    v.Bool("dropped_partial_reasoning", t.DroppedPartialReasoning, json::kOmitEmpty);
    v.String("reason", t.Reason, json::kOmitEmpty);
    v.Strings("stopped_commands", t.StoppedCommands, json::kOmitEmpty);
  }
};

struct toolExecutionFields {
  template <class V, class M>
  void operator()(V& v, M& x) const {
    v.String("kind", x.Kind, json::kOmitEmpty);
    v.String("shell", x.Shell, json::kOmitEmpty);
    v.String("shellVersion", x.ShellVersion, json::kOmitEmpty);
    v.String("platform", x.Platform, json::kOmitEmpty);
    // Written even when false, unlike the fields around it; bit 4 in
    // commonMessageReader::Execution mirrors this.
    v.Bool("supportsAndAnd", x.SupportsAndAnd);
    v.String("state", x.State, json::kOmitEmpty);
    v.String("failurePhase", x.FailurePhase, json::kOmitEmpty);
    // Optional because exit code 0 is a result and must not be confused with a command that has no
    // exit code.
    v.OptInt("exitCode", x.ExitCode, "int64");
    v.String("outputTail", x.OutputTail, json::kOmitEmpty);
    v.String("mutationRisk", x.MutationRisk, json::kOmitEmpty);
    v.String("verification", x.Verification, json::kOmitEmpty);
    v.Int("durationMs", x.DurationMs, json::kOmitEmpty, "int64");
    v.Custom("diagnosticLines", x.DiagnosticLines, messageIntListCodec{}, json::kOmitEmpty);
  }
};

// The transcript line; raw is the line's raw members when reading.
struct messageFields {
  const Json* raw = nullptr;
  // With createdAt left out, two messages that differ just in that time produce the same text.
  bool without_created_at = false;  // writing for a content digest

  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("role", m.Role);
    v.String("content", m.Content, json::kOmitEmpty);
    v.String("raw_content", m.RawContent, json::kOmitEmpty);
    v.String("provider_content", m.ProviderContent, json::kOmitEmpty);
    v.Strings("images", m.Images, json::kOmitEmpty);
    v.String("reasoning_content", m.ReasoningContent, json::kOmitEmpty);
    v.String("reasoning_id", m.ReasoningID, json::kOmitEmpty);
    v.String("reasoning_status", m.ReasoningStatus, json::kOmitEmpty);
    v.String("reasoning_signature", m.ReasoningSignature, json::kOmitEmpty);
    v.Custom("tool_calls", m.ToolCalls, recordListCodec<ToolCall, toolCallFields>{kToolCallCodec}, json::kOmitEmpty);
    v.Custom("responses_items", m.ResponsesItems, responsesItemsCodec{raw}, json::kOmitEmpty);
    v.String("tool_call_id", m.ToolCallID, json::kOmitEmpty);
    v.String("name", m.Name, json::kOmitEmpty);
    v.Custom("memoryCitations", m.MemoryCitations,
             recordListCodec<MemoryCitation, memoryCitationFields>{{"MemoryCitation", "provider.MemoryCitation"}},
             json::kOmitEmpty);
    v.Int("workDurationMs", m.WorkDurationMs, json::kOmitEmpty, "int64");
    if (!without_created_at) v.Int("createdAt", m.CreatedAt, json::kOmitEmpty, "int64");
    v.Bool("edited", m.Edited, json::kOmitEmpty);
    v.String("original", m.Original, json::kOmitEmpty);
    v.Bool("local_only", m.LocalOnly, json::kOmitEmpty);
    v.Custom("decision_receipt", m.DecisionReceipt,
             optionalRecordCodec<DecisionReceipt, decisionReceiptFields>{kDecisionReceiptCodec}, json::kOmitEmpty);
    v.Custom("decision_receipts", m.DecisionReceipts,
             optionalRecordListCodec<DecisionReceipt, decisionReceiptFields>{kDecisionReceiptCodec},
             json::kOmitEmpty);
    v.Custom("interrupted_turn", m.InterruptedTurn,
             optionalRecordCodec<InterruptedTurnRecovery, interruptedTurnFields>{
                 {"InterruptedTurnRecovery", "provider.InterruptedTurnRecovery"}},
             json::kOmitEmpty);
    v.Custom("tool_execution", m.ToolExecution,
             optionalRecordCodec<provider::ToolExecution, toolExecutionFields>{
                 {"ToolExecution", "provider.ToolExecution"}},
             json::kOmitEmpty);
  }
};

// Takes the field list as a value because messageFields carries settings. recordCodec::Write
// builds a default F{} instead, which suits the nested lists, as they have no state.
template <class T, class F>
void writeRecord(json::Writer& w, const T& rec, F fields) {
  json::FieldWriter(w).Record(rec, fields);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing

void WriteJSON(json::Writer& w, const MemoryCitation& c) { writeRecord(w, c, memoryCitationFields{}); }
void WriteJSON(json::Writer& w, const ToolCall& c) { writeRecord(w, c, toolCallFields{}); }
void WriteJSON(json::Writer& w, const DecisionReceipt& r) { writeRecord(w, r, decisionReceiptFields{}); }
void WriteJSON(json::Writer& w, const InterruptedToolSummary& s) { writeRecord(w, s, interruptedToolSummaryFields{}); }
void WriteJSON(json::Writer& w, const InterruptedTurnRecovery& r) { writeRecord(w, r, interruptedTurnFields{}); }
void WriteJSON(json::Writer& w, const ToolExecution& x) { writeRecord(w, x, toolExecutionFields{}); }
void WriteJSON(json::Writer& w, const Message& m) { writeRecord(w, m, messageFields{}); }
void WriteJSONWithoutCreatedAt(json::Writer& w, const Message& m) {
  writeRecord(w, m, messageFields{nullptr, true});
}

// Hands a writer failure to the caller, unlike the DecisionReceipt form below, which turns it into
// an empty string.
Result<std::string> ToJSON(const Message& m) {
  json::Writer w;
  WriteJSON(w, m);
  return std::move(w).Finish();
}

std::string ToJSON(const DecisionReceipt& r) {
  json::Writer w;
  WriteJSON(w, r);
  return std::move(w).Finish().value_or(std::string());
}

// ---------------------------------------------------------------------------
// Reading

Result<ToolCall> ToolCallFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(Json v, json::Decode(text));
  ToolCall c;
  if (v.is_null()) return c;
  // The fault is named as if the call stood in a message's tool_calls, so it reads the same
  // whether one call or a whole message is decoded.
  if (!v.is_object()) return Fail(json::Mismatch(v, "Message.tool_calls", "provider.ToolCall"));
  QM_TRY(kToolCallCodec.ReadOne(v, c));
  return c;
}

namespace {

// The common shape, read member by member straight into the record. Any key
// or value outside it gives up, so what this accepts reads exactly as the
// field readers would read it. It also tells whether the text is the
// writer's own: no blanks, keys in field order, present exactly when the
// writer writes them, strings escaped as the encoder escapes them.
class commonMessageReader {
 public:
  // items is a running total owned by the caller: it grows by one per element of images, tool
  // calls and diagnostic lines and is not reset here, not even after a failed read. One reader
  // object serves one message, since as_written_ and the createdAt offsets keep their state.
  commonMessageReader(json::Cursor& c, int64_t& items) : c_(c), items_(items) {}

  bool Read(Message& m, StoredMessageText* text) {
    // Passing text asks for the extra check of string escapes; without it Str takes the shorter
    // path.
    check_ = text != nullptr;
    // Taken before Peek, so blanks in front of the object count as a difference from the writer's
    // output too.
    const size_t blanks = c_.blank_runs();
    (void)c_.Peek();
    const size_t begin = c_.pos();
    uint64_t seen = 0;
    const bool ok = Object(seen, [&](int k) {
      // The case numbers are positions in kMessageKeys. A key inserted in the middle shifts the
      // cases here and the bits in written below, and all three have to move together.
      switch (k) {
        case 0: return Str(m.Role);
        case 1: return Str(m.Content);
        case 2: return Str(m.RawContent);
        case 3: return Str(m.ProviderContent);
        case 4: return Strings(m.Images);
        case 5: return Str(m.ReasoningContent);
        case 6: return Str(m.ReasoningID);
        case 7: return Str(m.ReasoningStatus);
        case 8: return Str(m.ReasoningSignature);
        case 9: return ToolCalls(m.ToolCalls);
        case 10: return Str(m.ToolCallID);
        case 11: return Str(m.Name);
        case 12: return c_.Int(m.WorkDurationMs);
        case 13: {
          // key_at_ is where the key starts, and the byte before it is the comma in the writer's
          // own text, where role comes first. The span thus covers ,"createdAt":5 with its comma,
          // and cutting it out leaves a valid object.
          created_begin_ = key_at_ - 1;
          const bool read = c_.Int(m.CreatedAt);
          created_end_ = c_.pos();
          return read;
        }
        case 14: return c_.Bool(m.Edited);
        case 15: return Str(m.Original);
        case 16: return c_.Bool(m.LocalOnly);
        case 17: return Execution(m.ToolExecution.emplace());
        default: return false;
      }
    }, kMessageKeys);
    // On failure m may be half filled and the cursor has moved on, so the caller has to drop both
    // and start over.
    if (!ok) return false;
    if (text) {
      // The keys the writer would produce for this very message. {"role":"user","content":"hi"}
      // has bits 0 and 1 in both masks. With "content":"" the key was seen but would not be
      // written, so the masks differ and the text is not the writer's.
      const uint64_t written = bit(0, true) | bit(1, !m.Content.empty()) | bit(2, !m.RawContent.empty()) |
                               bit(3, !m.ProviderContent.empty()) | bit(4, !m.Images.empty()) |
                               bit(5, !m.ReasoningContent.empty()) | bit(6, !m.ReasoningID.empty()) |
                               bit(7, !m.ReasoningStatus.empty()) | bit(8, !m.ReasoningSignature.empty()) |
                               bit(9, !m.ToolCalls.empty()) | bit(10, !m.ToolCallID.empty()) |
                               bit(11, !m.Name.empty()) | bit(12, m.WorkDurationMs != 0) |
                               bit(13, m.CreatedAt != 0) | bit(14, m.Edited) | bit(15, !m.Original.empty()) |
                               bit(16, m.LocalOnly) | bit(17, m.ToolExecution.has_value());
      // Needs all three: key order and escapes held (as_written_), exactly the expected keys, and
      // no blanks since the start. A text that fails here is still read correctly; it is just not
      // marked.
      text->as_written = as_written_ && seen == written && c_.blank_runs() == blanks;
      text->begin = begin;
      text->end = c_.pos();
      // Both offsets are 0 when the message has no createdAt.
      text->created_begin = created_end_ ? created_begin_ : 0;
      text->created_end = created_end_;
    }
    return true;
  }

 private:
  // Follows the order of messageFields but leaves out responses_items, memoryCitations,
  // decision_receipt, decision_receipts and interrupted_turn. A message with one of these goes to
  // the general reader.
  static constexpr std::string_view kMessageKeys[] = {
      "role",      "content",        "raw_content", "provider_content",  "images",
      "reasoning_content", "reasoning_id", "reasoning_status", "reasoning_signature", "tool_calls",
      "tool_call_id", "name",        "workDurationMs", "createdAt",      "edited",
      "original",  "local_only",     "tool_execution"};
  // Same keys and same order as toolCallFields; the position is again the case number and the bit.
  static constexpr std::string_view kToolCallKeys[] = {
      "id",   "name", "arguments", "thought_signature", "diff", "added", "removed", "resolved_name",
      "capability_id", "resolved_read_only"};
  // Mirrors toolExecutionFields in the same way.
  static constexpr std::string_view kExecutionKeys[] = {
      "kind",      "shell",      "shellVersion", "platform",     "supportsAndAnd", "state",     "failurePhase",
      "exitCode",  "outputTail", "mutationRisk", "verification", "durationMs",     "diagnosticLines"};

  // The shift is done in 64 bits, so a key table may hold at most 64 names.
  static uint64_t bit(int i, bool on) { return on ? uint64_t{1} << i : 0; }

  // An object of plain keys among keys, each once; member(k) reads the value
  // of keys[k]. seen gets the keys read; keys out of field order mark the
  // text as not the writer's.
  template <size_t N, class F>
  bool Object(uint64_t& seen, F&& member, const std::string_view (&keys)[N]) {
    if (!c_.Take('{')) return false;
    seen = 0;
    int last = -1;
    if (!c_.Take('}')) {
      do {
        std::string_view key;
        // Noted before the key is consumed, because the createdAt case needs the key's start and
        // by then the cursor stands at the value.
        key_at_ = c_.pos();
        if (!c_.PlainString(key) || !c_.Take(':')) return false;
        // The writer keeps field order: look on from the last key first.
        int k = last + 1;
        while (k < static_cast<int>(N) && keys[k] != key) ++k;
        // Nothing found after the last key, so the earlier ones are tried. After content (1), a
        // late role is found at 0; it is accepted, but 0 < 1 marks the text as out of order. In
        // the writer's order the first search finds the key and this part is skipped.
        if (k == static_cast<int>(N)) {
          k = 0;
          while (k <= last && keys[k] != key) ++k;
          if (k > last) k = static_cast<int>(N);
        }
        // A repeated or unknown key is left to the general reader.
        if (k == static_cast<int>(N) || (seen & (uint64_t{1} << k))) return false;
        seen |= uint64_t{1} << k;
        if (k < last) as_written_ = false;
        last = k;
        if (!member(k)) return false;
      } while (c_.Take(','));
      if (!c_.Take('}')) return false;
    }
    return true;
  }

  template <class F>
  bool Array(F&& element) {
    if (!c_.Take('[')) return false;
    // An empty array reads fine, but the writer omits empty lists, so the presence mask then marks
    // the text as not its own.
    if (c_.Take(']')) return true;
    do {
      ++items_;
      if (!element()) return false;
    } while (c_.Take(','));
    return c_.Take(']');
  }

  bool Str(std::string& out) {
    if (!check_) return c_.String(out);
    bool written = false;
    if (!c_.String(out, &written)) return false;
    // The value is still good; just its escaping differs from the encoder's, so the read goes on.
    if (!written) as_written_ = false;
    return true;
  }
  bool Str(RareText& out) {
    // The content is taken out, filled as a plain string and put back. It goes back even when the
    // read fails, so out is not left in its taken state.
    std::string s = out.take();
    const bool ok = Str(s);
    out = std::move(s);
    return ok;
  }

  bool Strings(std::vector<std::string>& out) {
    return Array([&] { return Str(out.emplace_back()); });
  }
  bool Strings(RareList<std::string>& out) {
    std::vector<std::string> list = out.take();
    const bool ok = Strings(list);
    out = std::move(list);
    return ok;
  }

  bool ToolCalls(std::vector<ToolCall>& out) {
    return Array([&] {
      ToolCall& t = out.emplace_back();
      uint64_t seen = 0;
      const bool ok = Object(seen, [&](int k) {
        switch (k) {
          case 0: return Str(t.ID);
          case 1: return Str(t.Name);
          case 2: return Str(t.Arguments);
          case 3: return Str(t.ThoughtSignature);
          case 4: return Str(t.Diff);
          case 5: return c_.Int(t.Added);
          case 6: return c_.Int(t.Removed);
          case 7: return Str(t.ResolvedName);
          case 8: return Str(t.CapabilityID);
          case 9: return c_.Bool(t.ResolvedReadOnly.emplace());
          default: return false;
        }
      }, kToolCallKeys);
      // The first three bits are fixed because id, name and arguments are written even when empty.
      // A call without "name" still reads, but clears as_written_.
      const uint64_t written = bit(0, true) | bit(1, true) | bit(2, true) | bit(3, !t.ThoughtSignature.empty()) |
                               bit(4, !t.Diff.empty()) | bit(5, t.Added != 0) | bit(6, t.Removed != 0) |
                               bit(7, !t.ResolvedName.empty()) | bit(8, !t.CapabilityID.empty()) |
                               bit(9, t.ResolvedReadOnly.has_value());
      if (seen != written) as_written_ = false;
      return ok;
    });
  }

  bool Execution(ToolExecution& x) {
    uint64_t seen = 0;
    const bool ok = Object(seen, [&](int k) {
      switch (k) {
        case 0: return Str(x.Kind);
        case 1: return Str(x.Shell);
        case 2: return Str(x.ShellVersion);
        case 3: return Str(x.Platform);
        case 4: return c_.Bool(x.SupportsAndAnd);
        case 5: return Str(x.State);
        case 6: return Str(x.FailurePhase);
        case 7: return c_.Int(x.ExitCode.emplace());
        case 8: return Str(x.OutputTail);
        case 9: return Str(x.MutationRisk);
        case 10: return Str(x.Verification);
        case 11: return c_.Int(x.DurationMs);
        case 12: return Array([&] { return c_.Int(x.DiagnosticLines.emplace_back()); });
        default: return false;
      }
    }, kExecutionKeys);
    // Bit 4 is fixed since supportsAndAnd is written even when false, and bit 7 asks for presence,
    // not value, so an exit code of 0 counts as written.
    const uint64_t written = bit(0, !x.Kind.empty()) | bit(1, !x.Shell.empty()) | bit(2, !x.ShellVersion.empty()) |
                             bit(3, !x.Platform.empty()) | bit(4, true) | bit(5, !x.State.empty()) |
                             bit(6, !x.FailurePhase.empty()) | bit(7, x.ExitCode.has_value()) |
                             bit(8, !x.OutputTail.empty()) | bit(9, !x.MutationRisk.empty()) |
                             bit(10, !x.Verification.empty()) | bit(11, x.DurationMs != 0) |
                             bit(12, !x.DiagnosticLines.empty());
    if (seen != written) as_written_ = false;
    return ok;
  }

  json::Cursor& c_;
  int64_t& items_;
  bool check_ = false;  // whether the text is the writer's is asked
  bool as_written_ = true;
  size_t key_at_ = 0;
  size_t created_begin_ = 0;
  size_t created_end_ = 0;
};

}  // namespace

bool ReadCommonMessage(json::Cursor& c, Message& m, int64_t& array_items) {
  // Without a text record the escape check and the presence mask of the message are skipped, which
  // is enough when just the values are wanted.
  return commonMessageReader(c, array_items).Read(m, nullptr);
}

bool ReadCommonMessage(json::Cursor& c, Message& m, int64_t& array_items, StoredMessageText& text) {
  return commonMessageReader(c, array_items).Read(m, &text);
}

Result<Message> MessageFromJSON(std::string_view text) {
  {
    json::Cursor c(text);
    int64_t items = 0;
    Message m;
    // AtEnd matters: text after the object makes this attempt fail, and the general reader below
    // then decides what to report. m lives in this block, so a half-read message is thrown away
    // with it.
    if (ReadCommonMessage(c, m, items) && c.AtEnd()) return m;
  }
  // Decoded member by member so that responses items keep their exact text.
  QM_ASSIGN_OR_RETURN(Json raw, json::DecodeRawObject(text));
  Json plain = Json::object();
  for (auto& [key, value] : raw.items()) {
    // Left out of the decoded copy because responsesItemsCodec takes this member from raw. The key
    // is compared without regard to case, as the codec's own lookup does.
    if (key == "responses_items" || json::KeyEqualFold(key, "responses_items")) continue;
    QM_ASSIGN_OR_RETURN(plain[key], json::Decode(json::RawText(value)));
  }
  Message m;
  json::Record r(&plain, "Message");
  // The reader gets both forms: plain for the ordinary fields and raw for the items that keep
  // their exact text.
  QM_TRY(json::FieldReader(r).Fill(m, messageFields{&raw}));
  return m;
}

// ---------------------------------------------------------------------------
// Stream chunks

bool SendChunk(const Context& ctx, Channel<Chunk>& ch, Chunk chunk) {
  // Tested first because TrySend does not look at ctx: with room in the channel, a chunk would
  // still be queued after a cancel.
  if (ctx.Done()) return false;
  // chunk is passed without a move because the blocking Send below still needs it when the channel
  // is full.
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
  // "data:image/png;base64,AAAA" gives the type "image/png" and the data "AAAA".
  // "data:;base64,AAAA" has no type and is refused by the size test. The data itself is not
  // decoded or checked.
  if (!meta.ends_with(kBase64) || meta.size() <= kBase64.size()) return {};
  return ImageDataURL{std::string(meta.substr(0, meta.size() - kBase64.size())), std::string(url.substr(comma + 1)),
                      true};
}

int64_t ContextFillTokens(const Usage* u) {
  if (!u) return 0;
  // A context count of 0 or below means it was not reported, and the prompt count stands in for
  // it.
  return u->ContextPromptTokens > 0 ? u->ContextPromptTokens : u->PromptTokens;
}

int64_t LatestPromptTokens(const Usage* u) { return ContextFillTokens(u); }

std::optional<double> OptionalTemperature(double t) {
  // Exactly 0 counts as not set, so the caller leaves the option out.
  if (t == 0) return std::nullopt;
  return t;
}

// Example with 60 hits, 140 misses, 40 written tokens billed as 50, and 25 output tokens: input is
// 140 - 40 + 50 = 150. At prices of 3 for input, 0.3 for hits and 15 for output that is 450 + 18 +
// 375 = 843, divided by a million 0.000843.
double Cost(const Pricing* p, const Usage* u) {
  if (!p || !u) return 0;
  const int64_t hit = u->CacheHitTokens;
  const int64_t miss = u->CacheMissTokens;
  const int64_t prompt = u->PromptTokens;
  int64_t uncached = 0;
  // Without any cache split the whole prompt is charged at the input price.
  if (hit + miss == 0 && prompt > 0) {
    uncached = prompt;
  } else if (miss != 0) {
    uncached = miss;
  } else if (hit > 0 && prompt > hit) {
    // Just the hits were reported, so the rest of the prompt counts as uncached: 200 - 60 = 140.
    uncached = prompt - hit;
  }
  int64_t written = u->CacheWriteTokens;
  if (written < 0) written = 0;
  // Written tokens are part of the uncached ones. Without this limit a larger count would make the
  // subtraction below negative and lower the cost.
  if (written > uncached) written = uncached;
  double billed = 0;
  // A billed count already contains the surcharge for cache writes; when there is none, each
  // written token is charged as one input token.
  if (written >= 1) billed = u->CacheWriteBilledTokens > 0 ? u->CacheWriteBilledTokens : static_cast<double>(written);
  double input = static_cast<double>(uncached - written) + billed;
  double total = input * p->Input;
  total += static_cast<double>(hit) * p->CacheHit;
  total += static_cast<double>(u->CompletionTokens) * p->Output;
  // The prices are per million tokens.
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
    // Whole words are compared after trimming and lowering, so " USD " gives "$". This has to come
    // before the three-letter rule below, which would turn it into "USD " instead.
    for (std::string_view w : words) {
      if (lower == w) return std::string(sign);
    }
  }
  if (trimmed == "\uFFE5") return "¥";  // the full-width yen sign
  for (size_t i = 0; i < trimmed.size();) {
    auto [r, size] = text::DecodeRune(trimmed.substr(i));
    // One character of Unicode's currency symbol category is enough to keep the text as given, so
    // "HK$" stays "HK$". "US$" does not get this far, since the table has already made it "$".
    if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_SC) return std::string(trimmed);
    i += size;
  }
  // An unlisted code such as "chf" becomes "CHF " with a space to part it from the amount. The
  // size is in bytes, so the letter test is needed to keep out a single three-byte character.
  if (trimmed.size() == 3) {
    bool letters = true;
    for (char c : trimmed) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (letters) return text::ToUpper(trimmed) + " ";
  }
  // Text that fits none of the rules gets the same sign as an empty currency.
  return "¥";
}

std::string Symbol(const Pricing* p) {
  if (!p || p->Currency.empty()) return "¥";
  return currencySymbol(p->Currency);
}

}  // namespace qm::provider
