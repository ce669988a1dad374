/*
 * Turns typed intercept records into JSON and turns a replacement's JSON text back into a checked
 * record of the type its point calls for. A registry maps each point name to a factory, and one
 * field list per record drives its key list, its writer and its reader, so the three cannot drift
 * apart. Decoding runs in a fixed order: find the point, cut out the first JSON value, check
 * depth, parse, check keys, read, refuse trailing text, then validate. The type check and the
 * assignment work on records already in memory and compare exact dynamic types. The registry and
 * the lists derived from it are built once, on first use, and then only read.
 */
#include "extension_dispatch/payload.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "extension/protocol/decode.h"
#include "json/container_end.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/fields.h"
#include "json/record.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension::dispatch {

namespace {

using njson = nlohmann::json;

// Sidecar replacements nest no deeper than a protocol frame may.
constexpr size_t kReplacementDepth = 128;

// Protocol records inside a payload are written and read by the protocol's
// own codec; a fault inside one is named by the payload's field.
template <class T>
std::string encodeProtocol(const T& rec) {
  // The result is spliced raw into the writer's output, so a failed encode becomes the literal
  // null and the surrounding document still has a value in that place.
  auto text = protocol::Encode(rec);
  return text ? *text : std::string("null");
}

template <class T>
Result<T> decodeProtocol(const njson& v, const json::Record& r, std::string_view key) {
  // The protocol decoder takes text, so the value already parsed is dumped back to JSON first. An
  // error is wrapped with the payload's field so the reader can tell where in the replacement it
  // arose.
  auto out = protocol::Decode<T>(v.dump());
  if (!out) return Fail(Wrap(out.error(), "{}", r.Field(key)));
  return std::move(*out);
}

// A protocol record that is always written.
template <class T>
struct protocolRecordCodec {
  std::string_view goType;  // "protocol.ProviderRequest"

  void Write(json::Writer& w, const T& rec) const { w.Raw(encodeProtocol(rec)); }
  Result<> Read(const json::Record& r, std::string_view key, T& out) const {
    const njson* v = r.Find(key);
    // With no value found, out keeps what the fresh record started with, and whether that will do
    // is left to the record's Validate.
    if (!v) return Ok();
    if (!v->is_object()) return Fail(r.Mismatch(*v, key, goType));
    QM_ASSIGN_OR_RETURN(out, decodeProtocol<T>(*v, r, key));
    return Ok();
  }
};

// A protocol record written when present.
template <class T>
struct optionalProtocolRecordCodec {
  std::string_view goType;

  bool Empty(const std::optional<T>& v) const { return !v; }
  // Dereferences without a test, so it must run only after Empty has returned false; a field using
  // this codec therefore has to be listed with json::kOmitEmpty.
  void Write(json::Writer& w, const std::optional<T>& v) const { w.Raw(encodeProtocol(*v)); }
  Result<> Read(const json::Record& r, std::string_view key, std::optional<T>& out) const {
    const njson* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Fail(r.Mismatch(*v, key, goType));
    QM_ASSIGN_OR_RETURN(out, decodeProtocol<T>(*v, r, key));
    return Ok();
  }
};

// Provider messages: absent and empty differ when read (an absent list is
// the record's check to refuse), and both are left out when written.
struct providerMessagesCodec {
  bool Empty(const std::optional<std::vector<protocol::ProviderMessage>>& v) const { return !v || v->empty(); }
  void Write(json::Writer& w, const std::optional<std::vector<protocol::ProviderMessage>>& v) const {
    w.BeginArray();
    // The same rule holds here: v must hold a list, which Empty has ruled on before Write is
    // called.
    for (const auto& msg : *v) w.Raw(encodeProtocol(msg));
    w.EndArray();
  }
  Result<> Read(const json::Record& r, std::string_view key,
                std::optional<std::vector<protocol::ProviderMessage>>& out) const {
    const njson* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(r.Mismatch(*v, key, "[]protocol.ProviderMessage"));
    // Elements gather in a local list that is moved into out only after the last one decodes, so a
    // failure halfway leaves out as it was. An empty array still sets out to an engaged, empty
    // list, which Validate accepts where it refuses a missing one.
    std::vector<protocol::ProviderMessage> list;
    list.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      // A null element is decoded as if it were an empty object, leaving the protocol codec to
      // rule on the missing fields. A fault in the third element of messages is reported under the
      // index [2].
      auto one = protocol::Decode<protocol::ProviderMessage>((*v)[i].is_null() ? std::string("{}") : (*v)[i].dump());
      if (!one) return Fail(Wrap(one.error(), "{}[{}]", r.Field(key), i));
      list.push_back(std::move(*one));
    }
    out = std::move(list);
    return Ok();
  }
};

// One list with two uses in providerCallsCodec::Read: it yields the keys a call may have and it
// fills the call's fields. A field added here is thereby both permitted and read.
struct providerToolCallFields {
  template <class V, class C>
  void operator()(V& v, C& c) const {
    v.String("id", c.ID);
    v.String("name", c.Name);
    v.String("arguments", c.Arguments);
    v.String("thought_signature", c.ThoughtSignature);
  }
};

// The answer's tool calls: written by the protocol's codec, read strictly
// here so that a call without an id or name is left to the record's own
// check, which names it by index.
struct providerCallsCodec {
  bool Empty(const std::vector<protocol::ProviderToolCall>& v) const { return v.empty(); }
  void Write(json::Writer& w, const std::vector<protocol::ProviderToolCall>& calls) const {
    w.BeginArray();
    for (const auto& c : calls) w.Raw(encodeProtocol(c));
    w.EndArray();
  }
  Result<> Read(const json::Record& r, std::string_view key, std::vector<protocol::ProviderToolCall>& out) const;
};

// Ties a point name to a factory for its record. The factory returns a new record on each call, so
// callers never share one.
struct entry {
  std::string point;
  std::function<PayloadPtr()> make;
};

// The order here is the order Points() reports. The five session points share one record type, so
// the type alone cannot tell them apart; decodePayload compares the phase for that reason. The
// table is never changed after it is built, which keeps the pointers lookup hands out valid.
const std::vector<entry>& registry() {
  static const std::vector<entry> kRegistry = {
      {"input.receive", [] { return PayloadPtr(new InputPayload); }},
      {"agent.before_start", [] { return PayloadPtr(new AgentStartPayload); }},
      {"system_prompt.build", [] { return PayloadPtr(new SystemPromptPayload); }},
      {"context.prepare", [] { return PayloadPtr(new ContextPayload); }},
      {"provider.request", [] { return PayloadPtr(new ProviderRequestPayload); }},
      {"provider.response", [] { return PayloadPtr(new ProviderResponsePayload); }},
      {"tool.before", [] { return PayloadPtr(new ToolBeforePayload); }},
      {"tool.after", [] { return PayloadPtr(new ToolAfterPayload); }},
      {"permission.decision", [] { return PayloadPtr(new PermissionPayload); }},
      {"compaction.prepare", [] { return PayloadPtr(new CompactionPreparePayload); }},
      {"compaction.complete", [] { return PayloadPtr(new CompactionCompletePayload); }},
      {"session.start", [] { return PayloadPtr(new SessionPayload); }},
      {"session.end", [] { return PayloadPtr(new SessionPayload); }},
      {"session.load", [] { return PayloadPtr(new SessionPayload); }},
      {"session.save", [] { return PayloadPtr(new SessionPayload); }},
      {"session.rotate", [] { return PayloadPtr(new SessionPayload); }},
      {"frontend.event", [] { return PayloadPtr(new FrontendEventPayload); }},
  };
  return kRegistry;
}

// Names are matched exactly, and an unknown point gives null, which each caller has to handle
// before using the entry.
const entry* lookup(std::string_view point) {
  for (const auto& e : registry()) {
    if (e.point == point) return &e;
  }
  return nullptr;
}

// Where the first JSON value of text ends, or npos when it cannot be told
// without a full parse (the parse then reports the fault).
size_t firstValueEnd(std::string_view t, size_t start) {
  // Expects start to be on the value's first character, with leading whitespace already skipped.
  // It finds a boundary and does not check that the value is well formed; that is left to the
  // parser.
  if (start >= t.size()) return std::string_view::npos;
  const char c0 = t[start];
  if (c0 != '{' && c0 != '[') {
    size_t i = start;
    if (c0 == '"') {
      for (++i; i < t.size(); ++i) {
        // Steps over the escaped character so that an escaped quote does not end the string. For
        // "a\"b" x the backslash at 2 skips the quote at 3, the quote at 5 closes the string, and
        // the result is 6.
        if (t[i] == '\\') {
          ++i;
        } else if (t[i] == '"') {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }
    // A bare number or word runs up to whitespace or a character that opens another value: 12 {}
    // ends at 2. Other characters stay in, so 12, ends at 3 and the parser gets to see the stray
    // comma.
    while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r' && t[i] != '{' &&
           t[i] != '[' && t[i] != '"') {
      ++i;
    }
    return i;
  }
  return json::ContainerEnd(t, start);
}

bool isBlank(std::string_view t) { return text::TrimSpace(t).empty(); }

// Needs an object, since it walks the members. Names are compared with json::KeyEqualFold and not
// byte for byte, and the check stops at the first key that matches none of the list. An empty
// object passes.
Result<> checkKnownKeys(const njson& obj, const std::vector<std::string_view>& keys) {
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (std::string_view want : keys) {
      if (json::KeyEqualFold(k, want)) {
        known = true;
        break;
      }
    }
    if (!known) return Failf("json: unknown field {}", text::Quote(k));
  }
  return Ok();
}

// These must stay in step with the session.* names in the registry, since decodePayload joins
// "session." and the phase and compares the result with the point. The message in
// SessionPayload::Validate spells the same five out again.
const std::vector<std::string_view> kSessionPhases = {"start", "end", "load", "save", "rotate"};

}  // namespace

// The braces are written here and write() adds only the members, so a record's write() alone does
// not give a complete document. Finish is called on an rvalue, after which the writer is spent.
Result<std::string> Payload::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  write(w);
  w.EndObject();
  return std::move(w).Finish();
}

// --- records ----------------------------------------------------------------

Result<> InputPayload::Validate() const {
  // A replacement without the key leaves the fresh record's empty string, so a missing text and an
  // empty one fail alike.
  if (Text.empty()) return Failf("text must be non-empty");
  return Ok();
}

Result<> AgentStartPayload::Validate() const {
  if (SessionID.empty()) return Failf("sessionId must be non-empty");
  return Ok();
}

Result<> SystemPromptPayload::Validate() const {
  if (WorkspaceRoot.empty()) return Failf("workspaceRoot must be non-empty");
  return Ok();
}

Result<> ContextPayload::Validate() const {
  // Only the list's presence is tested: a replacement with an empty messages array passes.
  if (!Messages) return Failf("messages must be an array");
  return Ok();
}

Result<> ProviderRequestPayload::Validate() const { return protocol::ValidateRecord(Request); }

Result<> ProviderResponsePayload::Validate() const {
  // Reports the first bad call by its zero-based index, so a second call without a name gives
  // calls[1]. No calls at all is valid, and the other fields are not constrained.
  for (size_t i = 0; i < Calls.size(); ++i) {
    if (Calls[i].ID.empty() || Calls[i].Name.empty()) return Failf("calls[{}]: id and name must be non-empty", i);
  }
  return Ok();
}

Result<> ToolBeforePayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  return validateArguments(Arguments);
}

// The record has a string member named Result that hides the Result template inside the struct,
// hence the qualified return type.
qm::Result<> ToolAfterPayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  return validateArguments(Arguments);
}

Result<> PermissionPayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  // Compared exactly, so an empty or differently cased decision is refused.
  if (HostDecision != "allow" && HostDecision != "deny") return Failf("hostDecision must be \"allow\" or \"deny\"");
  return validateArguments(Arguments);
}

Result<> CompactionPreparePayload::Validate() const {
  if (!Messages) return Failf("messages must be an array");
  return Ok();
}

Result<> CompactionCompletePayload::Validate() const {
  if (Summary.empty()) return Failf("summary must be non-empty");
  return Ok();
}

Result<> SessionPayload::Validate() const {
  // Checks only that the phase is one of the known words. The record does not know which session
  // point it is being decoded for, so that comparison comes later, in decodePayload.
  for (std::string_view p : kSessionPhases) {
    if (Phase == p) return Ok();
  }
  return Failf("phase must be one of \"start\", \"end\", \"load\", \"save\", \"rotate\"");
}

Result<> FrontendEventPayload::Validate() const {
  if (Kind.empty()) return Failf("kind must be non-empty");
  return Ok();
}

// --- field lists --------------------------------------------------------------
// Each record's one list gives its keys (a replacement's other keys are
// refused), its writer (empty fields left out) and its reader.

namespace {

// Declared without a body, so a record that lacks a specialization fails to compile instead of
// getting an empty field list. In each specialization V is the key collector, the writer or the
// reader, and P is const when writing.
template <class T>
struct payloadFields;

template <>
struct payloadFields<InputPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("text", p.Text, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<AgentStartPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("model", p.Model, json::kOmitEmpty);
    v.Int("toolCount", p.ToolCount, json::kOmitEmpty);
    v.String("sessionId", p.SessionID, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<SystemPromptPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("prompt", p.Prompt, json::kOmitEmpty);
    v.String("workspaceRoot", p.WorkspaceRoot, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<ContextPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.Custom("messages", p.Messages, providerMessagesCodec{}, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<ProviderRequestPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    // Listed without json::kOmitEmpty, which is why its codec has no Empty and the key is written
    // for every record.
    v.Custom("request", p.Request, protocolRecordCodec<protocol::ProviderRequest>{"protocol.ProviderRequest"});
  }
};

template <>
struct payloadFields<ProviderResponsePayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("text", p.Text, json::kOmitEmpty);
    v.String("reasoning", p.Reasoning, json::kOmitEmpty);
    v.String("signature", p.Signature, json::kOmitEmpty);
    v.Custom("calls", p.Calls, providerCallsCodec{}, json::kOmitEmpty);
    // The codec's Write relies on kOmitEmpty here, because it dereferences the optional. The
    // quoted type name is only used in mismatch errors.
    v.Custom("usage", p.Usage, optionalProtocolRecordCodec<protocol::ProviderUsage>{"protocol.ProviderUsage"},
             json::kOmitEmpty);
  }
};

template <>
struct payloadFields<ToolBeforePayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("name", p.Name, json::kOmitEmpty);
    v.String("arguments", p.Arguments, json::kOmitEmpty);
    v.String("callId", p.CallID, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<ToolAfterPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("name", p.Name, json::kOmitEmpty);
    v.String("arguments", p.Arguments, json::kOmitEmpty);
    v.String("result", p.Result, json::kOmitEmpty);
    v.Bool("isError", p.IsError, json::kOmitEmpty);
    v.String("callId", p.CallID, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<PermissionPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("name", p.Name, json::kOmitEmpty);
    v.String("arguments", p.Arguments, json::kOmitEmpty);
    v.Bool("readOnly", p.ReadOnly, json::kOmitEmpty);
    v.String("hostDecision", p.HostDecision, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<CompactionPreparePayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.Custom("messages", p.Messages, providerMessagesCodec{}, json::kOmitEmpty);
    v.String("guidance", p.Guidance, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<CompactionCompletePayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("summary", p.Summary, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<SessionPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("sessionPath", p.SessionPath, json::kOmitEmpty);
    v.String("phase", p.Phase, json::kOmitEmpty);
  }
};

template <>
struct payloadFields<FrontendEventPayload> {
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.String("kind", p.Kind, json::kOmitEmpty);
    v.String("text", p.Text, json::kOmitEmpty);
    v.String("detail", p.Detail, json::kOmitEmpty);
  }
};

Result<> providerCallsCodec::Read(const json::Record& r, std::string_view key,
                                  std::vector<protocol::ProviderToolCall>& out) const {
  // Built once and reused for every call in every list, since the permitted keys do not depend on
  // the input.
  static const std::vector<std::string_view> kCallKeys =
      json::FieldKeys::Of<protocol::ProviderToolCall>(providerToolCallFields{});
  const njson* v = r.Find(key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(r.Mismatch(*v, key, "[]protocol.ProviderToolCall"));
  // Unlike the message list, this one is filled in place, so an error partway leaves the calls
  // read so far in out. decodePayload drops the whole record on such an error, so they go no
  // further.
  out.clear();
  for (const njson& c : *v) {
    if (!c.is_null() && !c.is_object()) return Fail(r.Mismatch(c, key, "protocol.ProviderToolCall"));
    // A null element skips this check, having no keys to walk, and goes on to the reader below.
    if (c.is_object()) QM_TRY(checkKnownKeys(c, kCallKeys));
    json::Record one(&c, "ProviderToolCall");
    // A default call is appended first and its fields are then filled where it sits. Each input
    // element thus takes exactly one slot, which keeps the index in Validate's message equal to
    // the position in the input.
    QM_TRY(json::FieldReader(one).Fill(out.emplace_back(), providerToolCallFields{}));
  }
  return Ok();
}

// One cached list per record type, so the five session points share a single list.
template <class T>
const std::vector<std::string_view>& payloadKeys() {
  static const std::vector<std::string_view> kKeys = json::FieldKeys::Of<T>(payloadFields<T>{});
  return kKeys;
}

template <class T>
void writePayload(json::Writer& w, const T& p) {
  json::FieldWriter fields(w);
  payloadFields<T>{}(fields, p);
}

// The cut takes ten characters off TypeName unseen, turning *dispatch.InputPayload into
// InputPayload; a name shorter than that would make substr throw. Unknown keys are not looked for
// here: decodePayload does that before it calls read.
template <class T>
Result<> readPayload(const njson& obj, T& p) {
  // Faults name the record without its "*dispatch." prefix.
  json::Record r(&obj, std::string(p.TypeName().substr(10)));
  return json::FieldReader(r).Fill(p, payloadFields<T>{});
}

}  // namespace

// Every record's codec is its field list's.
#define QM_DISPATCH_PAYLOAD_CODEC(T)                                                     \
  const std::vector<std::string_view>& T::keys() const { return payloadKeys<T>(); }      \
  void T::write(json::Writer& w) const { writePayload(w, *this); }                       \
  qm::Result<> T::read(const njson& obj) { return readPayload(obj, *this); }

// Each record type needs its line here, as this is what defines its keys, write and read
// overrides. The lines must follow the field list specializations, which the generated bodies
// instantiate.
QM_DISPATCH_PAYLOAD_CODEC(InputPayload)
QM_DISPATCH_PAYLOAD_CODEC(AgentStartPayload)
QM_DISPATCH_PAYLOAD_CODEC(SystemPromptPayload)
QM_DISPATCH_PAYLOAD_CODEC(ContextPayload)
QM_DISPATCH_PAYLOAD_CODEC(ProviderRequestPayload)
QM_DISPATCH_PAYLOAD_CODEC(ProviderResponsePayload)
QM_DISPATCH_PAYLOAD_CODEC(ToolBeforePayload)
QM_DISPATCH_PAYLOAD_CODEC(ToolAfterPayload)
QM_DISPATCH_PAYLOAD_CODEC(PermissionPayload)
QM_DISPATCH_PAYLOAD_CODEC(CompactionPreparePayload)
QM_DISPATCH_PAYLOAD_CODEC(CompactionCompletePayload)
QM_DISPATCH_PAYLOAD_CODEC(SessionPayload)
QM_DISPATCH_PAYLOAD_CODEC(FrontendEventPayload)

#undef QM_DISPATCH_PAYLOAD_CODEC

// --- operations -------------------------------------------------------------

const std::vector<std::string>& Points() {
  static const std::vector<std::string> kPoints = [] {
    std::vector<std::string> out;
    for (const auto& e : registry()) out.push_back(e.point);
    return out;
  }();
  return kPoints;
}

PayloadPtr NewPayload(std::string_view point) {
  const entry* e = lookup(point);
  return e ? e->make() : nullptr;
}

Result<> checkPayloadType(std::string_view point, const Payload* payload) {
  const entry* e = lookup(point);
  if (!e) return Failf("dispatch: no payload DTO registered for {}", point);
  // A throwaway record is made just to learn the point's expected type and its name for the
  // message.
  PayloadPtr fresh = e->make();
  // The null test has to come first, as typeid on a dereferenced null pointer throws. Only the
  // type is compared: a session record whose phase is "start" passes for session.end.
  if (!payload || typeid(*payload) != typeid(*fresh)) {
    return Failf("dispatch: {} payload must be {}, got {}", point, fresh->TypeName(),
                 payload ? payload->TypeName() : std::string_view("<nil>"));
  }
  return Ok();
}

const std::vector<std::string>& PayloadVocabulary() {
  static const std::vector<std::string> kWords = [] {
    // The registry yields payload types only, so the protocol record names that can show up in
    // field errors are listed by hand. A further protocol record held by a payload would have to
    // be added here.
    std::vector<std::string> out = {"ProviderMessage", "ProviderRequest", "ProviderToolCall", "ProviderUsage"};
    for (const auto& e : registry()) {
      PayloadPtr rec = e.make();
      std::string_view type = rec->TypeName();
      // Stripped to match the short form the reader uses in its errors, where the name appears
      // without the prefix.
      if (type.starts_with("*dispatch.")) type.remove_prefix(10);
      out.emplace_back(type);
      for (std::string_view k : rec->keys()) out.emplace_back(k);
    }
    std::sort(out.begin(), out.end());
    // unique removes only neighbouring duplicates, so the sort must come first. Duplicates are
    // certain: the session record is visited five times, and keys such as "text" and "name" occur
    // in several records.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return kWords;
}

namespace {

// The reader speaks of our records, not of another language's structs.
std::string readerText(std::string msg) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"into Go struct field ", "into field "},
                          {"into Go value of type ", "into value of type "}}) {
    // Replaces every occurrence and resumes after the inserted text, so what was just written is
    // not searched again. For example, "into Go struct field calls" becomes "into field calls".
    for (size_t at = msg.find(from); at != std::string::npos; at = msg.find(from, at + to.size())) {
      msg.replace(at, from.size(), to);
    }
  }
  return msg;
}

}  // namespace

Result<PayloadPtr> decodePayload(std::string_view point, std::string_view replacement) {
  const entry* e = lookup(point);
  if (!e) return Failf("no payload DTO registered for {}", point);
  if (isBlank(replacement)) return Failf("replacement is empty");
  // All work happens on this new record, which is released on any failure, so the caller sees
  // either a complete, validated record or an error.
  PayloadPtr rec = e->make();
  size_t start = 0;
  // Skips the four whitespace characters of JSON so that firstValueEnd starts on the value itself.
  while (start < replacement.size() && (replacement[start] == ' ' || replacement[start] == '\t' ||
                                        replacement[start] == '\n' || replacement[start] == '\r')) {
    ++start;
  }
  // Only the first value is parsed, and the rest is kept for the trailing check. With {"text":"a"}
  // x the object goes to the parser and " x" is what remains. If no end can be told, everything
  // from start goes to the parser, whose error then describes the problem.
  const size_t end = firstValueEnd(replacement, start);
  const std::string_view first =
      end == std::string_view::npos ? replacement.substr(start) : replacement.substr(start, end - start);
  // Used for faults in the JSON's shape: names the point, rewords the message and keeps the
  // original error as the cause. Trailing text, failed validation and a wrong phase are returned
  // without this wrapping.
  auto fail = [&](const Error& err) {
    return Fail(
        Error::WithCause(fmt::format("replacement does not match the {} payload: {}", point, readerText(err.Message())),
                         err));
  };
  // Done on the raw text before parsing, so input nested too deeply never reaches the parser.
  if (!json::NestingWithin(first, kReplacementDepth)) {
    return fail(Errorf("json: replacement nests deeper than {} levels", kReplacementDepth));
  }
  auto doc = json::Decode(first);
  if (!doc) return fail(doc.error());
  // A null document is let through but skips the key check and the read, leaving the record at its
  // defaults for Validate to judge. For input.receive that means an empty text, which is refused.
  if (!doc->is_object() && !doc->is_null()) {
    return fail(json::ValueTypeError(json::KindName(*doc), "dispatch." + std::string(rec->TypeName().substr(10))));
  }
  if (doc->is_object()) {
    // Keys are checked before reading, so an unknown key is reported ahead of a wrongly typed
    // value in a known one.
    if (auto k = checkKnownKeys(*doc, rec->keys()); !k) return fail(k.error());
    if (auto r = rec->read(*doc); !r) return fail(r.error());
  }
  // Checked after the first value has been read, so a fault inside that value is reported in
  // preference to the text that follows it.
  if (end != std::string_view::npos && !isBlank(replacement.substr(end))) {
    return Failf("replacement contains trailing JSON");
  }
  QM_TRY(rec->Validate());
  // The cast gives null for the other record types. For a session record the phase must name the
  // requested point: phase "start" yields session.start and is refused at session.end, although
  // Validate accepted it.
  if (auto* s = dynamic_cast<SessionPayload*>(rec.get())) {
    if ("session." + s->Phase != point) return Failf("phase {} does not match point {}", text::Quote(s->Phase), point);
  }
  return rec;
}

Result<> assignPayload(Payload* dst, const Payload* src) {
  // This must precede assignFrom, which casts src to the destination's type without a check of its
  // own.
  if (!dst || !src || typeid(*dst) != typeid(*src)) {
    return Failf("dispatch: cannot assign {} over {}", src ? src->TypeName() : std::string_view("<nil>"),
                 dst ? dst->TypeName() : std::string_view("<nil>"));
  }
  // The whole record is overwritten, not merged, so a field the replacement left out ends up with
  // its default in dst.
  dst->assignFrom(*src);
  return Ok();
}

Result<> validateArguments(std::string_view text) {
  // Empty text stands for no arguments. Text made up only of whitespace is not empty here and is
  // refused below, once trimming leaves nothing.
  if (text.empty()) return Ok();
  const std::string_view t = text::TrimSpace(text);
  // Valid alone would accept values such as [1] or 12, so the first character must also open an
  // object. The emptiness test comes first because front() needs at least one character.
  if (t.empty() || t.front() != '{' || !json::Valid(t)) return Failf("arguments must be a JSON object");
  return Ok();
}

}  // namespace qm::extension::dispatch
