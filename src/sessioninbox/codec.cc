// JSON forms of bodies, items, snapshots, receipts and the manifest.
#include <nlohmann/json.hpp>

#include "hash/base64.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/writer.h"
#include "sessioninbox/inbox_internal.h"

namespace qm::sessioninbox {
namespace {

using JSON = nlohmann::json;

// Reading: the shared field reader, plus the two member kinds of these
// records it does not know (times and Base64 bytes).
class Fields : public qm::json::FieldReader {
 public:
  using FieldReader::FieldReader;

  Error Time(std::string_view key, qm::Time& out) const {
    const JSON* v = Find(key);
    if (v == nullptr) return Error();
    if (!v->is_string()) return Mismatch(key, *v, "time.Time");
    auto t = text::ParseRFC3339(v->get<std::string>());
    if (!t) return t.error();
    out = *t;
    return Error();
  }

  Error Bytes(std::string_view key, std::string& out) const {
    const JSON* v = Find(key);
    if (v == nullptr) return Error();
    if (!v->is_string()) return Mismatch(key, *v, "[]uint8");
    auto b = hash::Base64Decode(v->get<std::string>());
    if (!b) return b.error();
    out = std::move(*b);
    return Error();
  }
};

#define QM_FIELD(expr)                 \
  do {                                 \
    if (Error e_ = (expr)) return Fail(e_); \
  } while (0)

Result<StructuredInvocation> DecodeInvocation(const JSON& v) {
  StructuredInvocation inv;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type StructuredInvocation", Fields::KindName(v));
  Fields f(v, "StructuredInvocation");
  QM_FIELD(f.String("name", inv.Name));
  QM_FIELD(f.String("kind", inv.Kind));
  QM_FIELD(f.Int64("offset", inv.Offset, "int"));
  QM_FIELD(f.StringMap("args", inv.Args));
  QM_FIELD(f.String("display", inv.Display));
  return inv;
}

Result<RefSnapshot> DecodeRefSnapshot(const JSON& v) {
  RefSnapshot r;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type RefSnapshot", Fields::KindName(v));
  Fields f(v, "RefSnapshot");
  QM_FIELD(f.String("kind", r.Kind));
  QM_FIELD(f.String("path", r.Path));
  QM_FIELD(f.String("displayPath", r.DisplayPath));
  QM_FIELD(f.String("repoIdentity", r.RepoIdentity));
  QM_FIELD(f.String("commit", r.Commit));
  QM_FIELD(f.Int64("rangeStart", r.RangeStart, "int"));
  QM_FIELD(f.Int64("rangeEnd", r.RangeEnd, "int"));
  QM_FIELD(f.Bytes("content", r.Content));
  QM_FIELD(f.String("contentSha", r.ContentSHA));
  QM_FIELD(f.Bool("truncated", r.Truncated));
  QM_FIELD(f.String("server", r.Server));
  QM_FIELD(f.String("uri", r.URI));
  return r;
}

template <class T, class Decoder>
Error DecodeList(const Fields& f, std::string_view key, std::vector<T>& out, Decoder decode) {
  const JSON* v = f.Find(key);
  if (v == nullptr) return Error();
  if (!v->is_array()) return f.Mismatch(key, *v, "[]");
  out.clear();
  for (const JSON& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto item = decode(e);
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return Error();
}

Result<RefSummary> DecodeRefSummary(const JSON& v) {
  RefSummary r;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type RefSummary", Fields::KindName(v));
  Fields f(v, "RefSummary");
  QM_FIELD(f.String("kind", r.Kind));
  QM_FIELD(f.String("path", r.Path));
  QM_FIELD(f.String("commit", r.Commit));
  QM_FIELD(f.Int64("bytes", r.Bytes));
  QM_FIELD(f.String("preview", r.Preview));
  return r;
}

Result<InboxItemMeta> DecodeItem(const JSON& v) {
  InboxItemMeta m;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type InboxItemMeta", Fields::KindName(v));
  Fields f(v, "InboxItemMeta");
  QM_FIELD(f.String("id", m.ID));
  QM_FIELD(f.String("sessionId", m.SessionID));
  QM_FIELD(f.String("intent", m.Intent));
  QM_FIELD(f.String("state", m.State));
  QM_FIELD(f.Int64("revision", m.Revision));
  QM_FIELD(f.String("blobName", m.BlobName));
  QM_FIELD(f.String("source", m.Source));
  QM_FIELD(f.Time("createdAt", m.CreatedAt));
  QM_FIELD(f.Time("updatedAt", m.UpdatedAt));
  QM_FIELD(f.String("preview", m.Preview));
  QM_FIELD(f.Int64("byteSize", m.ByteSize));
  QM_FIELD(f.String("checksum", m.Checksum));
  QM_FIELD(f.String("idempotencyKey", m.Idempotency));
  QM_FIELD(DecodeList(f, "refs", m.Refs, DecodeRefSummary));
  QM_FIELD(f.String("blockReason", m.BlockReason));
  QM_FIELD(f.String("runId", m.RunID));
  return m;
}

Result<idempotencyReceipt> DecodeReceipt(const JSON& v) {
  idempotencyReceipt r;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type idempotencyReceipt", Fields::KindName(v));
  Fields f(v, "idempotencyReceipt");
  QM_FIELD(f.String("itemId", r.ItemID));
  QM_FIELD(f.String("requestHash", r.RequestHash));
  QM_FIELD(f.String("disposition", r.Disposition));
  QM_FIELD(f.Time("completedAt", r.CompletedAt));
  return r;
}

void WriteStrings(qm::json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

void WriteStringMap(qm::json::Writer& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.KeyString(k, v);
  w.EndObject();
}

void WriteInvocation(qm::json::Writer& w, const StructuredInvocation& inv) {
  w.BeginObject()
      .KeyStringOmitEmpty("name", inv.Name)
      .KeyStringOmitEmpty("kind", inv.Kind)
      .KeyIntOmitEmpty("offset", inv.Offset);
  WriteStringMap(w, "args", inv.Args);
  w.KeyStringOmitEmpty("display", inv.Display).EndObject();
}

void WriteRefSnapshot(qm::json::Writer& w, const RefSnapshot& r) {
  w.BeginObject()
      .KeyString("kind", r.Kind)
      .KeyStringOmitEmpty("path", r.Path)
      .KeyStringOmitEmpty("displayPath", r.DisplayPath)
      .KeyStringOmitEmpty("repoIdentity", r.RepoIdentity)
      .KeyStringOmitEmpty("commit", r.Commit)
      .KeyIntOmitEmpty("rangeStart", r.RangeStart)
      .KeyIntOmitEmpty("rangeEnd", r.RangeEnd);
  if (!r.Content.empty()) w.KeyString("content", hash::Base64Encode(r.Content));
  w.KeyStringOmitEmpty("contentSha", r.ContentSHA)
      .KeyBoolOmitEmpty("truncated", r.Truncated)
      .KeyStringOmitEmpty("server", r.Server)
      .KeyStringOmitEmpty("uri", r.URI)
      .EndObject();
}

void WriteItem(qm::json::Writer& w, const InboxItemMeta& m) {
  w.BeginObject()
      .KeyString("id", m.ID)
      .KeyStringOmitEmpty("sessionId", m.SessionID)
      .KeyString("intent", m.Intent)
      .KeyString("state", m.State)
      .KeyInt("revision", m.Revision)
      .KeyStringOmitEmpty("blobName", m.BlobName)
      .KeyStringOmitEmpty("source", m.Source)
      .KeyString("createdAt", text::RFC3339UTC(m.CreatedAt))
      .KeyString("updatedAt", text::RFC3339UTC(m.UpdatedAt))
      .KeyString("preview", m.Preview)
      .KeyInt("byteSize", m.ByteSize)
      .KeyString("checksum", m.Checksum)
      .KeyStringOmitEmpty("idempotencyKey", m.Idempotency);
  if (!m.Refs.empty()) {
    w.Key("refs").BeginArray();
    for (const RefSummary& r : m.Refs) {
      w.BeginObject()
          .KeyString("kind", r.Kind)
          .KeyStringOmitEmpty("path", r.Path)
          .KeyStringOmitEmpty("commit", r.Commit)
          .KeyIntOmitEmpty("bytes", r.Bytes)
          .KeyStringOmitEmpty("preview", r.Preview)
          .EndObject();
    }
    w.EndArray();
  }
  w.KeyStringOmitEmpty("blockReason", m.BlockReason).KeyStringOmitEmpty("runId", m.RunID).EndObject();
}

void WriteCapacity(qm::json::Writer& w, const Capacity& c) {
  w.Key("capacity")
      .BeginObject()
      .KeyInt("items", c.Items)
      .KeyInt("maxItems", c.MaxItems)
      .KeyInt("bytes", c.Bytes)
      .KeyInt("maxBytes", c.MaxBytes)
      .KeyInt("maxItemBytes", c.MaxItemBytes)
      .EndObject();
}

}  // namespace

Result<EncodedEnvelope> encodeEnvelope(const PromptEnvelope& e) {
  qm::json::Writer w;
  w.BeginObject().KeyString("displayText", e.DisplayText).KeyString("rawText", e.RawText).KeyString("submitText", e.SubmitText);
  if (e.Invocation) {
    w.Key("invocation");
    WriteInvocation(w, *e.Invocation);
  }
  if (!e.Invocations.empty()) {
    w.Key("invocations").BeginArray();
    for (const StructuredInvocation& inv : e.Invocations) WriteInvocation(w, inv);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("format", e.Format);
  WriteStrings(w, "attachments", e.Attachments);
  if (!e.Refs.empty()) {
    w.Key("refs").BeginArray();
    for (const RefSnapshot& r : e.Refs) WriteRefSnapshot(w, r);
    w.EndArray();
  }
  w.KeyStringOmitEmpty("frozenRefBlock", e.FrozenRefBlock);
  WriteStrings(w, "frozenImages", e.FrozenImages);
  WriteStrings(w, "referenceErrors", e.ReferenceErrors);
  WriteStrings(w, "explicitRefs", e.ExplicitRefs);
  w.KeyStringOmitEmpty("idempotencyKey", e.IdempotencyKey).KeyStringOmitEmpty("source", e.Source);
  WriteStringMap(w, "extra", e.Extra);
  w.EndObject();
  QM_ASSIGN_OR_RETURN(std::string bytes, std::move(w).Finish());
  EncodedEnvelope out;
  out.checksum = sha256Hex(bytes);
  out.size = static_cast<int64_t>(bytes.size());
  out.bytes = std::move(bytes);
  return out;
}

Result<PromptEnvelope> decodeEnvelope(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(JSON v, qm::json::Decode(bytes));
  PromptEnvelope e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type PromptEnvelope", Fields::KindName(v));
  Fields f(v, "PromptEnvelope");
  QM_FIELD(f.String("displayText", e.DisplayText));
  QM_FIELD(f.String("rawText", e.RawText));
  QM_FIELD(f.String("submitText", e.SubmitText));
  if (const JSON* inv = f.Find("invocation")) {
    QM_ASSIGN_OR_RETURN(e.Invocation, DecodeInvocation(*inv));
  }
  QM_FIELD(DecodeList(f, "invocations", e.Invocations, DecodeInvocation));
  QM_FIELD(f.String("format", e.Format));
  QM_FIELD(f.Strings("attachments", e.Attachments));
  QM_FIELD(DecodeList(f, "refs", e.Refs, DecodeRefSnapshot));
  QM_FIELD(f.String("frozenRefBlock", e.FrozenRefBlock));
  QM_FIELD(f.Strings("frozenImages", e.FrozenImages));
  QM_FIELD(f.Strings("referenceErrors", e.ReferenceErrors));
  QM_FIELD(f.Strings("explicitRefs", e.ExplicitRefs));
  QM_FIELD(f.String("idempotencyKey", e.IdempotencyKey));
  QM_FIELD(f.String("source", e.Source));
  QM_FIELD(f.StringMap("extra", e.Extra));
  return e;
}

// The canonical request record: the body's texts and invocations that decide
// whether two requests are the same, in a fixed order and escaping.
Result<std::string> idempotencyRequestHash(const PromptEnvelope& e) {
  std::vector<StructuredInvocation> invs = e.Invocations;
  if (invs.empty() && e.Invocation) invs.push_back(*e.Invocation);
  std::stable_sort(invs.begin(), invs.end(),
                   [](const StructuredInvocation& a, const StructuredInvocation& b) { return a.Offset < b.Offset; });
  qm::json::Writer w;
  w.BeginObject().KeyString("displayText", e.DisplayText).KeyString("rawText", e.RawText).KeyString("submitText", e.SubmitText);
  if (!invs.empty()) {
    w.Key("invocations").BeginArray();
    for (const StructuredInvocation& inv : invs) {
      w.BeginObject().KeyStringOmitEmpty("name", inv.Name);
      WriteStringMap(w, "args", inv.Args);
      w.KeyStringOmitEmpty("display", inv.Display).EndObject();
    }
    w.EndArray();
  }
  w.KeyStringOmitEmpty("format", e.Format);
  WriteStrings(w, "attachments", e.Attachments);
  WriteStrings(w, "explicitRefs", e.ExplicitRefs);
  w.KeyStringOmitEmpty("source", e.Source);
  WriteStringMap(w, "extra", e.Extra);
  w.EndObject();
  QM_ASSIGN_OR_RETURN(std::string bytes, std::move(w).Finish());
  return sha256Hex(bytes);
}

Result<std::string> encodeManifest(const manifest& m) {
  qm::json::Writer w(qm::json::FileOptions());
  w.BeginObject()
      .KeyInt("schemaVersion", m.SchemaVersion)
      .KeyInt("revision", m.Revision)
      .KeyStringOmitEmpty("runId", m.RunID)
      .KeyBool("paused", m.Paused)
      .KeyBool("recovered", m.Recovered)
      .KeyIntOmitEmpty("recoveredCount", m.RecoveredN)
      .Key("items");
  if (m.Items.empty() && m.ItemsNull) {
    w.Null();
  } else {
    w.BeginArray();
    for (const InboxItemMeta& item : m.Items) WriteItem(w, item);
    w.EndArray();
  }
  WriteStringMap(w, "idempotency", m.Idempotency);
  WriteStringMap(w, "idempotencyHashes", m.IdempotencyHashes);
  if (!m.Receipts.empty()) {
    w.Key("receipts").BeginObject();
    for (const auto& [key, r] : m.Receipts) {
      w.Key(key)
          .BeginObject()
          .KeyString("itemId", r.ItemID)
          .KeyString("requestHash", r.RequestHash)
          .KeyString("disposition", r.Disposition)
          .KeyString("completedAt", text::RFC3339UTC(r.CompletedAt))
          .EndObject();
    }
    w.EndObject();
  }
  w.KeyString("updatedAt", text::RFC3339UTC(m.UpdatedAt)).EndObject();
  return std::move(w).Finish();
}

Result<manifest> decodeManifest(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(JSON v, qm::json::Decode(bytes));
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into Go value of type sessioninbox.manifest", Fields::KindName(v));
  manifest m;
  m.SchemaVersion = 0;
  Fields f(v, "manifest");
  QM_FIELD(f.Int("schemaVersion", m.SchemaVersion));
  QM_FIELD(f.Int64("revision", m.Revision));
  QM_FIELD(f.String("runId", m.RunID));
  QM_FIELD(f.Bool("paused", m.Paused));
  QM_FIELD(f.Bool("recovered", m.Recovered));
  QM_FIELD(f.Int("recoveredCount", m.RecoveredN));
  QM_FIELD(DecodeList(f, "items", m.Items, DecodeItem));
  QM_FIELD(f.StringMap("idempotency", m.Idempotency));
  QM_FIELD(f.StringMap("idempotencyHashes", m.IdempotencyHashes));
  if (const JSON* r = f.Find("receipts")) {
    if (!r->is_object()) return Fail(f.Mismatch("receipts", *r, "map[string]sessioninbox.idempotencyReceipt"));
    for (const auto& [k, e] : r->items()) {
      if (e.is_null()) {
        m.Receipts[k] = idempotencyReceipt{};
        continue;
      }
      QM_ASSIGN_OR_RETURN(m.Receipts[k], DecodeReceipt(e));
    }
  }
  QM_FIELD(f.Time("updatedAt", m.UpdatedAt));
  if (Error e = validateManifest(&m, m.SchemaVersion > kSchemaVersion)) return Fail(e);
  return m;
}

Result<std::string> SnapshotJSON(const InboxSnapshot& s) {
  qm::json::Writer w;
  w.BeginObject()
      .KeyInt("schemaVersion", s.SchemaVersion)
      .KeyInt("revision", s.Revision)
      .KeyBool("paused", s.Paused)
      .KeyBool("recovered", s.Recovered)
      .KeyIntOmitEmpty("recoveredCount", s.RecoveredN)
      .KeyBoolOmitEmpty("readonly", s.Readonly)
      .KeyStringOmitEmpty("runId", s.RunID)
      .Key("items");
  if (s.Items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const InboxItemMeta& item : s.Items) WriteItem(w, item);
    w.EndArray();
  }
  WriteCapacity(w, s.Capacity);
  w.EndObject();
  return std::move(w).Finish();
}

Result<std::string> ReceiptJSON(const InboxReceipt& r) {
  qm::json::Writer w;
  w.BeginObject()
      .KeyString("itemId", r.ItemID)
      .KeyString("disposition", r.Disposition)
      .KeyInt("position", r.Position)
      .KeyBool("paused", r.Paused);
  WriteCapacity(w, r.Capacity);
  w.KeyBoolOmitEmpty("idempotent", r.Idempotent).EndObject();
  return std::move(w).Finish();
}

Result<std::string> ItemJSON(const InboxItemMeta& m) {
  qm::json::Writer w;
  WriteItem(w, m);
  return std::move(w).Finish();
}

}  // namespace qm::sessioninbox
