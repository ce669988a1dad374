/*
 * Converts the payloads of interception points between typed records and JSON. The registry ties
 * each point to a factory, and decodePayload uses it to make a fresh record, cut the first JSON
 * value out of the replacement text, check depth and member names, fill the record and validate
 * it. Each record supplies its accepted keys, a read, a write and a Validate; the first three must
 * name the same members, or a written payload would not read back. Payloads are compared by exact
 * dynamic type before one is checked for a point or assigned over another.
 */
#include "extension/dispatch/payload.h"

#include <functional>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "extension/protocol/decode.h"
#include "json/container_end.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::extension::dispatch {

namespace {

using njson = nlohmann::json;

// Sidecar replacements nest no deeper than a protocol frame may.
constexpr size_t kReplacementDepth = 128;

// Reads typed members out of one JSON object. An absent member leaves the target as it was, and a
// wrong kind fails with an error naming the record and field. It keeps a reference to the object,
// which must outlive it.
struct fieldReader {
  const njson& obj;
  std::string_view type;  // "InputPayload"

  std::string field(std::string_view key) const { return std::string(type) + "." + std::string(key); }
  // A null member counts as absent, so {"text":null} reads like {} and the decision on required
  // members falls to Validate.
  const njson* find(std::string_view key) const {
    const njson* v = json::FindKeyFold(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  Result<> mismatch(const njson& v, std::string_view key, std::string_view goType) const {
    return Fail(json::FieldTypeError(json::KindName(v), field(key), goType));
  }
  Result<> String(std::string_view key, std::string& out) const {
    const njson* v = find(key);
    if (!v) return Ok();
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get<std::string>();
    return Ok();
  }
  Result<> Bool(std::string_view key, bool& out) const {
    const njson* v = find(key);
    if (!v) return Ok();
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
    return Ok();
  }
  Result<> Int(std::string_view key, int64_t& out) const {
    const njson* v = find(key);
    if (!v) return Ok();
    if (!json::DecodeInt(*v, out)) return mismatch(*v, key, "int");
    return Ok();
  }
  // Turns the member back into text because protocol::Decode takes text. The target is assigned
  // only on success, and a failure is prefixed with the field, such as
  // "ProviderResponsePayload.usage".
  template <class T>
  Result<> Record(std::string_view key, std::optional<T>& out, std::string_view goType) const {
    const njson* v = find(key);
    if (!v) return Ok();
    if (!v->is_object()) return mismatch(*v, key, goType);
    auto r = protocol::Decode<T>(v->dump());
    if (!r) return Fail(Wrap(r.error(), "{}", field(key)));
    out = std::move(*r);
    return Ok();
  }
  // Keeps absent and empty apart: no member leaves the target as it was, while [] sets it to an
  // empty list.
  template <class T>
  Result<> List(std::string_view key, std::optional<std::vector<T>>& out, std::string_view goType) const {
    const njson* v = find(key);
    if (!v) return Ok();
    if (!v->is_array()) return mismatch(*v, key, goType);
    // Built apart from the target, so a bad element halfway leaves out unchanged.
    std::vector<T> list;
    list.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      // A null element is decoded as an empty object, so the protocol decoder decides whether such
      // a record is acceptable.
      auto r = protocol::Decode<T>((*v)[i].is_null() ? std::string("{}") : (*v)[i].dump());
      if (!r) return Fail(Wrap(r.error(), "{}[{}]", field(key), i));
      list.push_back(std::move(*r));
    }
    out = std::move(list);
    return Ok();
  }
};

void writeMessages(json::Writer& w, std::string_view key, const std::optional<std::vector<protocol::ProviderMessage>>& m) {
  // An absent list and an empty one both leave the key out.
  if (!m || m->empty()) return;
  w.Key(key).BeginArray();
  for (const auto& msg : *m) {
    auto text = protocol::Encode(msg);
    // A message that cannot be encoded is written as null, so the array keeps its length and the
    // others their positions.
    w.Raw(text ? *text : std::string("null"));
  }
  w.EndArray();
}

// A point and the factory that makes a fresh, default payload for it.
struct entry {
  std::string point;
  std::function<PayloadPtr()> make;
};

// Built on first use and then fixed, in the order that Points reports. The session points share
// one type, so the type alone cannot tell them apart; decodePayload compares the phase as well.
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

// Matches the point exactly. The pointer leads into the static registry and stays valid while the
// program runs.
const entry* lookup(std::string_view point) {
  for (const auto& e : registry()) {
    if (e.point == point) return &e;
  }
  return nullptr;
}

// Where the first JSON value of text ends, or npos when it cannot be told
// without a full parse (the parse then reports the fault).
size_t firstValueEnd(std::string_view t, size_t start) {
  if (start >= t.size()) return std::string_view::npos;
  const char c0 = t[start];
  // Strings and bare words are scanned here; objects and arrays go to ContainerEnd.
  if (c0 != '{' && c0 != '[') {
    size_t i = start;
    if (c0 == '"') {
      for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') {
          // Steps over the escaped character, so an escaped quote does not end the string: in
          // "a\"b" the scan passes the quote at index 3 and returns 6.
          ++i;
        } else if (t[i] == '"') {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }
    // A bare word ends at white space or where another value opens, so "null{}" yields 4. A comma
    // does not end it, so "1,2" goes to the parser whole.
    while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r' && t[i] != '{' &&
           t[i] != '[' && t[i] != '"') {
      ++i;
    }
    return i;
  }
  return json::ContainerEnd(t, start);
}

bool isBlank(std::string_view t) { return text::TrimSpace(t).empty(); }

// Refuses the first member whose name is not listed, even when its value is null. Letter case is
// ignored, so "Text" matches "text".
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

// Each phase is the part after "session." in a registered point. A new one has to be added here,
// in the registry and in the message of SessionPayload::Validate.
const std::vector<std::string_view> kSessionPhases = {"start", "end", "load", "save", "rotate"};

}  // namespace

// The records write members only; the braces come from here. Validate is not called, so an
// incomplete record can be written too.
Result<std::string> Payload::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  write(w);
  w.EndObject();
  return std::move(w).Finish();
}

// --- records ----------------------------------------------------------------

Result<> InputPayload::Validate() const {
  if (Text.empty()) return Failf("text must be non-empty");
  return Ok();
}
// The names decodePayload accepts for this record; a member that read handles but this list lacks
// would be refused as unknown.
const std::vector<std::string_view>& InputPayload::keys() const {
  static const std::vector<std::string_view> k = {"text"};
  return k;
}
// Empty text is left out, so such a record is written as {}.
void InputPayload::write(json::Writer& w) const { w.KeyStringOmitEmpty("text", Text); }
Result<> InputPayload::read(const njson& obj) { return fieldReader{obj, "InputPayload"}.String("text", Text); }

Result<> AgentStartPayload::Validate() const {
  // Only the session id is required; an empty model or a tool count of zero passes.
  if (SessionID.empty()) return Failf("sessionId must be non-empty");
  return Ok();
}
const std::vector<std::string_view>& AgentStartPayload::keys() const {
  static const std::vector<std::string_view> k = {"model", "toolCount", "sessionId"};
  return k;
}
void AgentStartPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("model", Model).KeyIntOmitEmpty("toolCount", ToolCount).KeyStringOmitEmpty("sessionId", SessionID);
}
// Stops at the first bad member with the earlier ones already set, so a record whose read failed
// should be dropped, as decodePayload does.
Result<> AgentStartPayload::read(const njson& obj) {
  fieldReader r{obj, "AgentStartPayload"};
  QM_TRY(r.String("model", Model));
  QM_TRY(r.Int("toolCount", ToolCount));
  return r.String("sessionId", SessionID);
}

Result<> SystemPromptPayload::Validate() const {
  // The prompt itself may be empty; only the workspace root is required.
  if (WorkspaceRoot.empty()) return Failf("workspaceRoot must be non-empty");
  return Ok();
}
const std::vector<std::string_view>& SystemPromptPayload::keys() const {
  static const std::vector<std::string_view> k = {"prompt", "workspaceRoot"};
  return k;
}
void SystemPromptPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("prompt", Prompt).KeyStringOmitEmpty("workspaceRoot", WorkspaceRoot);
}
Result<> SystemPromptPayload::read(const njson& obj) {
  fieldReader r{obj, "SystemPromptPayload"};
  QM_TRY(r.String("prompt", Prompt));
  return r.String("workspaceRoot", WorkspaceRoot);
}

Result<> ContextPayload::Validate() const {
  // Tests presence, not length: {"messages":[]} passes, while {} and {"messages":null} fail.
  if (!Messages) return Failf("messages must be an array");
  return Ok();
}
const std::vector<std::string_view>& ContextPayload::keys() const {
  static const std::vector<std::string_view> k = {"messages"};
  return k;
}
void ContextPayload::write(json::Writer& w) const { writeMessages(w, "messages", Messages); }
Result<> ContextPayload::read(const njson& obj) {
  return fieldReader{obj, "ContextPayload"}.List("messages", Messages, "[]protocol.ProviderMessage");
}

Result<> ProviderRequestPayload::Validate() const { return protocol::ValidateRecord(Request); }
const std::vector<std::string_view>& ProviderRequestPayload::keys() const {
  static const std::vector<std::string_view> k = {"request"};
  return k;
}
void ProviderRequestPayload::write(json::Writer& w) const {
  auto text = protocol::Encode(Request);
  // If the request cannot be encoded the member becomes null, which read treats as absent.
  w.KeyRaw("request", text ? *text : std::string("null"));
}
Result<> ProviderRequestPayload::read(const njson& obj) {
  std::optional<protocol::ProviderRequest> req;
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  QM_TRY((fieldReader{obj, "ProviderRequestPayload"}.Record("request", req, "protocol.ProviderRequest")));
  // A missing request becomes a default one, replacing any earlier value, and Validate then judges
  // it.
  Request = req ? std::move(*req) : protocol::ProviderRequest{};
  return Ok();
}

// Text, reasoning and an empty list of calls all pass; only a call that is present must have an id
// and a name.
Result<> ProviderResponsePayload::Validate() const {
  for (size_t i = 0; i < Calls.size(); ++i) {
    if (Calls[i].ID.empty() || Calls[i].Name.empty()) return Failf("calls[{}]: id and name must be non-empty", i);
  }
  return Ok();
}
const std::vector<std::string_view>& ProviderResponsePayload::keys() const {
  static const std::vector<std::string_view> k = {"text", "reasoning", "signature", "calls", "usage"};
  return k;
}
void ProviderResponsePayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("text", Text).KeyStringOmitEmpty("reasoning", Reasoning).KeyStringOmitEmpty("signature", Signature);
  if (!Calls.empty()) {
    w.Key("calls").BeginArray();
    for (const auto& c : Calls) {
      auto text = protocol::Encode(c);
      w.Raw(text ? *text : std::string("null"));
    }
    w.EndArray();
  }
  // Usage is written whenever it is set; being unset is what leaves the key out.
  if (Usage) {
    auto text = protocol::Encode(*Usage);
    w.KeyRaw("usage", text ? *text : std::string("null"));
  }
}
Result<> ProviderResponsePayload::read(const njson& obj) {
  fieldReader r{obj, "ProviderResponsePayload"};
  QM_TRY(r.String("text", Text));
  QM_TRY(r.String("reasoning", Reasoning));
  QM_TRY(r.String("signature", Signature));
  // A call without an id or name is the record's own check to report, by index.
  if (const njson* v = r.find("calls")) {
    if (!v->is_array()) return r.mismatch(*v, "calls", "[]protocol.ProviderToolCall");
    // Calls present in the object replace the old ones instead of adding to them; without the
    // member the old ones stay.
    Calls.clear();
    for (size_t i = 0; i < v->size(); ++i) {
      const njson& c = (*v)[i];
      // A null element is let through and becomes a call with empty fields, which Validate then
      // reports as "calls[0]: id and name must be non-empty".
      if (!c.is_null() && !c.is_object()) return r.mismatch(c, "calls", "protocol.ProviderToolCall");
      static const std::vector<std::string_view> kCallKeys = {"id", "name", "arguments", "thought_signature"};
      // The calls bypass protocol::Decode here, so unknown members inside them have to be refused
      // by hand.
      if (c.is_object()) QM_TRY(checkKnownKeys(c, kCallKeys));
      protocol::ProviderToolCall call;
      if (c.is_object()) {
        // Errors inside a call name "ProviderToolCall.id" and the like, without the index of the
        // call.
        fieldReader one{c, "ProviderToolCall"};
        QM_TRY(one.String("id", call.ID));
        QM_TRY(one.String("name", call.Name));
        QM_TRY(one.String("arguments", call.Arguments));
        QM_TRY(one.String("thought_signature", call.ThoughtSignature));
      }
      Calls.push_back(std::move(call));
    }
  }
  return r.Record("usage", Usage, "protocol.ProviderUsage");
}

// The arguments travel as a string holding JSON, which is why they need a check of their own; the
// call id is optional.
Result<> ToolBeforePayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  return validateArguments(Arguments);
}
const std::vector<std::string_view>& ToolBeforePayload::keys() const {
  static const std::vector<std::string_view> k = {"name", "arguments", "callId"};
  return k;
}
void ToolBeforePayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("name", Name).KeyStringOmitEmpty("arguments", Arguments).KeyStringOmitEmpty("callId", CallID);
}
Result<> ToolBeforePayload::read(const njson& obj) {
  fieldReader r{obj, "ToolBeforePayload"};
  QM_TRY(r.String("name", Name));
  QM_TRY(r.String("arguments", Arguments));
  return r.String("callId", CallID);
}

// Spelled qm::Result because the record has a member named Result, which hides the template inside
// the class.
qm::Result<> ToolAfterPayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  return validateArguments(Arguments);
}
const std::vector<std::string_view>& ToolAfterPayload::keys() const {
  static const std::vector<std::string_view> k = {"name", "arguments", "result", "isError", "callId"};
  return k;
}
// A false isError is left out, as are empty strings, so a successful call without output carries
// neither member.
void ToolAfterPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("name", Name)
      .KeyStringOmitEmpty("arguments", Arguments)
      .KeyStringOmitEmpty("result", Result)
      .KeyBoolOmitEmpty("isError", IsError)
      .KeyStringOmitEmpty("callId", CallID);
}
qm::Result<> ToolAfterPayload::read(const njson& obj) {
  fieldReader r{obj, "ToolAfterPayload"};
  QM_TRY(r.String("name", Name));
  QM_TRY(r.String("arguments", Arguments));
  QM_TRY(r.String("result", Result));
  QM_TRY(r.Bool("isError", IsError));
  return r.String("callId", CallID);
}

Result<> PermissionPayload::Validate() const {
  if (Name.empty()) return Failf("name must be non-empty");
  // The decision must be spelled exactly in lower case; an empty or missing one fails.
  if (HostDecision != "allow" && HostDecision != "deny") return Failf("hostDecision must be \"allow\" or \"deny\"");
  return validateArguments(Arguments);
}
const std::vector<std::string_view>& PermissionPayload::keys() const {
  static const std::vector<std::string_view> k = {"name", "arguments", "readOnly", "hostDecision"};
  return k;
}
void PermissionPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("name", Name)
      .KeyStringOmitEmpty("arguments", Arguments)
      .KeyBoolOmitEmpty("readOnly", ReadOnly)
      .KeyStringOmitEmpty("hostDecision", HostDecision);
}
Result<> PermissionPayload::read(const njson& obj) {
  fieldReader r{obj, "PermissionPayload"};
  QM_TRY(r.String("name", Name));
  QM_TRY(r.String("arguments", Arguments));
  QM_TRY(r.Bool("readOnly", ReadOnly));
  return r.String("hostDecision", HostDecision);
}

Result<> CompactionPreparePayload::Validate() const {
  // An empty list passes and an absent one fails; guidance is optional.
  if (!Messages) return Failf("messages must be an array");
  return Ok();
}
const std::vector<std::string_view>& CompactionPreparePayload::keys() const {
  static const std::vector<std::string_view> k = {"messages", "guidance"};
  return k;
}
void CompactionPreparePayload::write(json::Writer& w) const {
  writeMessages(w, "messages", Messages);
  w.KeyStringOmitEmpty("guidance", Guidance);
}
Result<> CompactionPreparePayload::read(const njson& obj) {
  fieldReader r{obj, "CompactionPreparePayload"};
  QM_TRY(r.List("messages", Messages, "[]protocol.ProviderMessage"));
  return r.String("guidance", Guidance);
}

Result<> CompactionCompletePayload::Validate() const {
  if (Summary.empty()) return Failf("summary must be non-empty");
  return Ok();
}
const std::vector<std::string_view>& CompactionCompletePayload::keys() const {
  static const std::vector<std::string_view> k = {"summary"};
  return k;
}
void CompactionCompletePayload::write(json::Writer& w) const { w.KeyStringOmitEmpty("summary", Summary); }
Result<> CompactionCompletePayload::read(const njson& obj) {
  return fieldReader{obj, "CompactionCompletePayload"}.String("summary", Summary);
}

// Checks only that the phase is a known one; whether it fits the point is for decodePayload, which
// knows the point. The session path may be empty.
Result<> SessionPayload::Validate() const {
  for (std::string_view p : kSessionPhases) {
    if (Phase == p) return Ok();
  }
  return Failf("phase must be one of \"start\", \"end\", \"load\", \"save\", \"rotate\"");
}
const std::vector<std::string_view>& SessionPayload::keys() const {
  static const std::vector<std::string_view> k = {"sessionPath", "phase"};
  return k;
}
void SessionPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("sessionPath", SessionPath).KeyStringOmitEmpty("phase", Phase);
}
Result<> SessionPayload::read(const njson& obj) {
  fieldReader r{obj, "SessionPayload"};
  QM_TRY(r.String("sessionPath", SessionPath));
  return r.String("phase", Phase);
}

// Only the kind is required, so an event may come without text or detail.
Result<> FrontendEventPayload::Validate() const {
  if (Kind.empty()) return Failf("kind must be non-empty");
  return Ok();
}
const std::vector<std::string_view>& FrontendEventPayload::keys() const {
  static const std::vector<std::string_view> k = {"kind", "text", "detail"};
  return k;
}
void FrontendEventPayload::write(json::Writer& w) const {
  w.KeyStringOmitEmpty("kind", Kind).KeyStringOmitEmpty("text", Text).KeyStringOmitEmpty("detail", Detail);
}
Result<> FrontendEventPayload::read(const njson& obj) {
  fieldReader r{obj, "FrontendEventPayload"};
  QM_TRY(r.String("kind", Kind));
  QM_TRY(r.String("text", Text));
  return r.String("detail", Detail);
}

// --- operations -------------------------------------------------------------

const std::vector<std::string>& Points() {
  // Filled once from the registry, so the list of points cannot drift from the payloads that
  // exist.
  static const std::vector<std::string> kPoints = [] {
    std::vector<std::string> out;
    for (const auto& e : registry()) out.push_back(e.point);
    return out;
  }();
  return kPoints;
}

// Returns a new default record on each call, or null for an unknown point, so callers must test
// the result.
PayloadPtr NewPayload(std::string_view point) {
  const entry* e = lookup(point);
  return e ? e->make() : nullptr;
}

// Makes a throwaway record to learn the expected type. The match is exact, so a derived type is
// refused. For the session points any SessionPayload passes, whatever its phase.
Result<> checkPayloadType(std::string_view point, const Payload* payload) {
  const entry* e = lookup(point);
  if (!e) return Failf("dispatch: no payload DTO registered for {}", point);
  PayloadPtr fresh = e->make();
  // The null test must come first, since typeid on a dereferenced null pointer throws.
  if (!payload || typeid(*payload) != typeid(*fresh)) {
    return Failf("dispatch: {} payload must be {}, got {}", point, fresh->TypeName(),
                 payload ? payload->TypeName() : std::string_view("<nil>"));
  }
  return Ok();
}

// The order of the checks decides which fault is reported: a bad first value comes before trailing
// text, and trailing text before a failed Validate. The record is returned only when all of them
// pass.
Result<PayloadPtr> decodePayload(std::string_view point, std::string_view replacement) {
  const entry* e = lookup(point);
  if (!e) return Failf("no payload DTO registered for {}", point);
  if (isBlank(replacement)) return Failf("replacement is empty");
  PayloadPtr rec = e->make();
  size_t start = 0;
  while (start < replacement.size() && (replacement[start] == ' ' || replacement[start] == '\t' ||
                                        replacement[start] == '\n' || replacement[start] == '\r')) {
    ++start;
  }
  const size_t end = firstValueEnd(replacement, start);
  // When the end is unknown the whole rest goes to the parser, which then names the syntax error.
  const std::string_view first =
      end == std::string_view::npos ? replacement.substr(start) : replacement.substr(start, end - start);
  // Adds the point to the message and keeps the original error as its cause. Used for faults in
  // the JSON and its members; the later checks return their own messages.
  auto fail = [&](const Error& err) {
    return Fail(Error::WithCause(fmt::format("replacement does not match the {} payload: {}", point, err.Message()), err));
  };
  // Measured on the text before parsing, so an overly deep value is refused without building its
  // tree.
  if (!json::NestingWithin(first, kReplacementDepth)) {
    return fail(Errorf("json: replacement nests deeper than {} levels", kReplacementDepth));
  }
  auto doc = json::Decode(first);
  if (!doc) return fail(doc.error());
  // A null is accepted and leaves the record at its defaults, so points with a required member
  // still fail in Validate.
  if (!doc->is_object() && !doc->is_null()) {
    return fail(json::ValueTypeError(json::KindName(*doc), "dispatch." + std::string(rec->TypeName().substr(10))));
  }
  if (doc->is_object()) {
    if (auto k = checkKnownKeys(*doc, rec->keys()); !k) return fail(k.error());
    if (auto r = rec->read(*doc); !r) return fail(r.error());
  }
  // With {"text":"a"} {} the first value ends at 12 and the rest is not blank, so the replacement
  // is refused instead of partly used.
  if (end != std::string_view::npos && !isBlank(replacement.substr(end))) {
    return Failf("replacement contains trailing JSON");
  }
  QM_TRY(rec->Validate());
  if (auto* s = dynamic_cast<SessionPayload*>(rec.get())) {
    // A phase of "end" sent to "session.start" passes Validate, as it is a known phase, and is
    // stopped here.
    if ("session." + s->Phase != point) return Failf("phase {} does not match point {}", text::Quote(s->Phase), point);
  }
  return rec;
}

// assignFrom receives the source as a plain Payload, so the types are matched beforehand. Either
// pointer may be null, which fails with "<nil>" in the message.
Result<> assignPayload(Payload* dst, const Payload* src) {
  if (!dst || !src || typeid(*dst) != typeid(*src)) {
    return Failf("dispatch: cannot assign {} over {}", src ? src->TypeName() : std::string_view("<nil>"),
                 dst ? dst->TypeName() : std::string_view("<nil>"));
  }
  dst->assignFrom(*src);
  return Ok();
}

// An empty string means no arguments and passes, while one of blanks alone fails. The first
// character rules out arrays and scalars, and json::Valid rules out a broken object such as "{".
Result<> validateArguments(std::string_view text) {
  if (text.empty()) return Ok();
  const std::string_view t = text::TrimSpace(text);
  if (t.empty() || t.front() != '{' || !json::Valid(t)) return Failf("arguments must be a JSON object");
  return Ok();
}

}  // namespace qm::extension::dispatch
