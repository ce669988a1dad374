// JSON forms of bodies, items, snapshots, receipts and the manifest.
#include <nlohmann/json.hpp>

#include "hash/base64.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "sessioninbox/http_forms.h"
#include "sessioninbox/inbox_internal.h"

namespace qm::sessioninbox {
namespace {

using JSON = nlohmann::json;

// Reading: the shared record reader, plus the two member kinds of these
// records it does not know (times and Base64 bytes).
using Rec = qm::json::Record;

Result<> TimeField(const Rec& r, std::string_view key, qm::Time& out) {
  const JSON* v = r.Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(r.Mismatch(*v, key, "time.Time"));
  QM_ASSIGN_OR_RETURN(out, text::ParseRFC3339(v->get<std::string>()));
  return Ok();
}

Result<> BytesField(const Rec& r, std::string_view key, std::string& out) {
  const JSON* v = r.Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(r.Mismatch(*v, key, "[]uint8"));
  QM_ASSIGN_OR_RETURN(out, hash::Base64Decode(v->get<std::string>()));
  return Ok();
}

// An int member of a record field typed int.
Result<> IntField(const Rec& r, std::string_view key, int& out) {
  int64_t wide = out;
  QM_TRY(r.Int(key, wide));
  if (wide < INT32_MIN || wide > INT32_MAX) return Fail(r.Mismatch(*r.Find(key), key, "int"));
  out = static_cast<int>(wide);
  return Ok();
}

Result<> ReadInvocation(const Rec& f, StructuredInvocation& inv) {
  QM_TRY(f.String("name", inv.Name));
  QM_TRY(f.String("kind", inv.Kind));
  QM_TRY(f.Int("offset", inv.Offset));
  QM_TRY(f.StringMap("args", inv.Args));
  QM_TRY(f.String("display", inv.Display));
  return Ok();
}

Result<> ReadRefSnapshot(const Rec& f, RefSnapshot& r) {
  QM_TRY(f.String("kind", r.Kind));
  QM_TRY(f.String("path", r.Path));
  QM_TRY(f.String("displayPath", r.DisplayPath));
  QM_TRY(f.String("repoIdentity", r.RepoIdentity));
  QM_TRY(f.String("commit", r.Commit));
  QM_TRY(f.Int("rangeStart", r.RangeStart));
  QM_TRY(f.Int("rangeEnd", r.RangeEnd));
  QM_TRY(BytesField(f, "content", r.Content));
  QM_TRY(f.String("contentSha", r.ContentSHA));
  QM_TRY(f.Bool("truncated", r.Truncated));
  QM_TRY(f.String("server", r.Server));
  QM_TRY(f.String("uri", r.URI));
  return Ok();
}

// A list of records, replacing out when present; a null element reads as an
// empty record.
template <class T, class Reader>
Result<> ReadList(const Rec& f, std::string_view key, std::string type, std::string_view go_elem_type,
                  std::vector<T>& out, Reader read) {
  if (f.Find(key) == nullptr) return Ok();
  out.clear();
  return f.Records(key, std::move(type), go_elem_type, [&](const Rec& e) -> Result<> {
    T item;
    QM_TRY(read(e, item));
    out.push_back(std::move(item));
    return Ok();
  });
}

Result<> ReadRefSummary(const Rec& f, RefSummary& r) {
  QM_TRY(f.String("kind", r.Kind));
  QM_TRY(f.String("path", r.Path));
  QM_TRY(f.String("commit", r.Commit));
  QM_TRY(f.Int("bytes", r.Bytes, "int64"));
  QM_TRY(f.String("preview", r.Preview));
  return Ok();
}

Result<> ReadItem(const Rec& f, InboxItemMeta& m) {
  QM_TRY(f.String("id", m.ID));
  QM_TRY(f.String("sessionId", m.SessionID));
  QM_TRY(f.String("intent", m.Intent));
  QM_TRY(f.String("state", m.State));
  QM_TRY(f.Int("revision", m.Revision, "int64"));
  QM_TRY(f.String("blobName", m.BlobName));
  QM_TRY(f.String("source", m.Source));
  QM_TRY(TimeField(f, "createdAt", m.CreatedAt));
  QM_TRY(TimeField(f, "updatedAt", m.UpdatedAt));
  QM_TRY(f.String("preview", m.Preview));
  QM_TRY(f.Int("byteSize", m.ByteSize, "int64"));
  QM_TRY(f.String("checksum", m.Checksum));
  QM_TRY(f.String("idempotencyKey", m.Idempotency));
  QM_TRY(ReadList(f, "refs", "RefSummary", "sessioninbox.RefSummary", m.Refs, ReadRefSummary));
  QM_TRY(f.String("blockReason", m.BlockReason));
  QM_TRY(f.String("runId", m.RunID));
  return Ok();
}

Result<> ReadReceipt(const Rec& f, idempotencyReceipt& r) {
  QM_TRY(f.String("itemId", r.ItemID));
  QM_TRY(f.String("requestHash", r.RequestHash));
  QM_TRY(f.String("disposition", r.Disposition));
  QM_TRY(TimeField(f, "completedAt", r.CompletedAt));
  return Ok();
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
  w.BeginObject()
      .KeyString("displayText", e.DisplayText)
      .KeyString("rawText", e.RawText)
      .KeyString("submitText", e.SubmitText);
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
  QM_ASSIGN_OR_RETURN(Rec f, Rec::Root(v, "PromptEnvelope", "PromptEnvelope"));
  QM_TRY(f.String("displayText", e.DisplayText));
  QM_TRY(f.String("rawText", e.RawText));
  QM_TRY(f.String("submitText", e.SubmitText));
  QM_TRY(f.Object("invocation", "StructuredInvocation", "sessioninbox.StructuredInvocation",
                  [&](const Rec& r) -> Result<> {
                    e.Invocation.emplace();
                    return ReadInvocation(r, *e.Invocation);
                  }));
  QM_TRY(ReadList(f, "invocations", "StructuredInvocation", "sessioninbox.StructuredInvocation", e.Invocations,
                  ReadInvocation));
  QM_TRY(f.String("format", e.Format));
  QM_TRY(f.Strings("attachments", e.Attachments));
  QM_TRY(ReadList(f, "refs", "RefSnapshot", "sessioninbox.RefSnapshot", e.Refs, ReadRefSnapshot));
  QM_TRY(f.String("frozenRefBlock", e.FrozenRefBlock));
  QM_TRY(f.Strings("frozenImages", e.FrozenImages));
  QM_TRY(f.Strings("referenceErrors", e.ReferenceErrors));
  QM_TRY(f.Strings("explicitRefs", e.ExplicitRefs));
  QM_TRY(f.String("idempotencyKey", e.IdempotencyKey));
  QM_TRY(f.String("source", e.Source));
  QM_TRY(f.StringMap("extra", e.Extra));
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
  w.BeginObject()
      .KeyString("displayText", e.DisplayText)
      .KeyString("rawText", e.RawText)
      .KeyString("submitText", e.SubmitText);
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
  if (!v.is_object()) return Fail(qm::json::ValueTypeError(qm::json::KindName(v), "sessioninbox.manifest"));
  manifest m;
  m.SchemaVersion = 0;
  QM_ASSIGN_OR_RETURN(Rec f, Rec::Root(v, "manifest", "sessioninbox.manifest"));
  QM_TRY(IntField(f, "schemaVersion", m.SchemaVersion));
  QM_TRY(f.Int("revision", m.Revision, "int64"));
  QM_TRY(f.String("runId", m.RunID));
  QM_TRY(f.Bool("paused", m.Paused));
  QM_TRY(f.Bool("recovered", m.Recovered));
  QM_TRY(IntField(f, "recoveredCount", m.RecoveredN));
  QM_TRY(ReadList(f, "items", "InboxItemMeta", "sessioninbox.InboxItemMeta", m.Items, ReadItem));
  QM_TRY(f.StringMap("idempotency", m.Idempotency));
  QM_TRY(f.StringMap("idempotencyHashes", m.IdempotencyHashes));
  QM_TRY(f.RecordMap("receipts", "idempotencyReceipt", "sessioninbox.idempotencyReceipt",
                     [&](const std::string& key, const Rec& r) -> Result<> {
                       idempotencyReceipt& receipt = m.Receipts[key];
                       return ReadReceipt(r, receipt);
                     }));
  QM_TRY(TimeField(f, "updatedAt", m.UpdatedAt));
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

Result<std::string> EnvelopeJSON(const PromptEnvelope& e) {
  QM_ASSIGN_OR_RETURN(EncodedEnvelope enc, encodeEnvelope(e));
  return std::move(enc.bytes);
}

}  // namespace qm::sessioninbox
