// JSON forms of bodies, items, snapshots, receipts and the manifest.
#include <nlohmann/json.hpp>

#include "hash/base64.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"
#include "sessioninbox/http_forms.h"
#include "sessioninbox/inbox_internal.h"

namespace qm::sessioninbox {
namespace {

using JSON = nlohmann::json;
using Rec = qm::json::Record;
using qm::json::kOmitEmpty;
using Writer = qm::json::FieldWriter;
using Reader = qm::json::FieldReader;

// The two member kinds of these records the field lists do not know: times
// (named "time.Time" in faults) and Base64 bytes.
struct timeCodec {
  void Write(qm::json::Writer& w, const qm::Time& v) const { w.String(text::RFC3339UTC(v)); }
  Result<> Read(const Rec& r, std::string_view key, qm::Time& out) const {
    const JSON* v = r.Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(r.Mismatch(*v, key, "time.Time"));
    QM_ASSIGN_OR_RETURN(out, text::ParseRFC3339(v->get<std::string>()));
    return Ok();
  }
};

struct bytesCodec {
  bool Empty(const std::string& v) const { return v.empty(); }
  void Write(qm::json::Writer& w, const std::string& v) const { w.String(hash::Base64Encode(v)); }
  Result<> Read(const Rec& r, std::string_view key, std::string& out) const {
    const JSON* v = r.Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(r.Mismatch(*v, key, "[]uint8"));
    QM_ASSIGN_OR_RETURN(out, hash::Base64Decode(v->get<std::string>()));
    return Ok();
  }
};

// --- field lists --------------------------------------------------------------
// One list per record gives its writer and its reader.

struct invocationFields {
  template <class V, class T>
  void operator()(V& v, T& inv) const {
    v.String("name", inv.Name, kOmitEmpty);
    v.String("kind", inv.Kind, kOmitEmpty);
    v.Int("offset", inv.Offset, kOmitEmpty);
    v.StringMap("args", inv.Args, kOmitEmpty);
    v.String("display", inv.Display, kOmitEmpty);
  }
};

struct refSnapshotFields {
  template <class V, class T>
  void operator()(V& v, T& r) const {
    v.String("kind", r.Kind);
    v.String("path", r.Path, kOmitEmpty);
    v.String("displayPath", r.DisplayPath, kOmitEmpty);
    v.String("repoIdentity", r.RepoIdentity, kOmitEmpty);
    v.String("commit", r.Commit, kOmitEmpty);
    v.Int("rangeStart", r.RangeStart, kOmitEmpty);
    v.Int("rangeEnd", r.RangeEnd, kOmitEmpty);
    v.Custom("content", r.Content, bytesCodec{}, kOmitEmpty);
    v.String("contentSha", r.ContentSHA, kOmitEmpty);
    v.Bool("truncated", r.Truncated, kOmitEmpty);
    v.String("server", r.Server, kOmitEmpty);
    v.String("uri", r.URI, kOmitEmpty);
  }
};

struct envelopeFields {
  template <class V, class T>
  void operator()(V& v, T& e) const {
    v.String("displayText", e.DisplayText);
    v.String("rawText", e.RawText);
    v.String("submitText", e.SubmitText);
    v.Object("invocation", e.Invocation, "StructuredInvocation", "sessioninbox.StructuredInvocation",
             invocationFields{});
    v.Records("invocations", e.Invocations, "StructuredInvocation", "sessioninbox.StructuredInvocation",
              invocationFields{}, kOmitEmpty);
    v.String("format", e.Format, kOmitEmpty);
    v.Strings("attachments", e.Attachments, kOmitEmpty);
    v.Records("refs", e.Refs, "RefSnapshot", "sessioninbox.RefSnapshot",
              refSnapshotFields{}, kOmitEmpty);
    v.String("frozenRefBlock", e.FrozenRefBlock, kOmitEmpty);
    v.Strings("frozenImages", e.FrozenImages, kOmitEmpty);
    v.Strings("referenceErrors", e.ReferenceErrors, kOmitEmpty);
    v.Strings("explicitRefs", e.ExplicitRefs, kOmitEmpty);
    v.String("idempotencyKey", e.IdempotencyKey, kOmitEmpty);
    v.String("source", e.Source, kOmitEmpty);
    v.StringMap("extra", e.Extra, kOmitEmpty);
  }
};

struct refSummaryFields {
  template <class V, class T>
  void operator()(V& v, T& r) const {
    v.String("kind", r.Kind);
    v.String("path", r.Path, kOmitEmpty);
    v.String("commit", r.Commit, kOmitEmpty);
    v.Int("bytes", r.Bytes, kOmitEmpty, "int64");
    v.String("preview", r.Preview, kOmitEmpty);
  }
};

struct itemFields {
  template <class V, class T>
  void operator()(V& v, T& m) const {
    v.String("id", m.ID);
    v.String("sessionId", m.SessionID, kOmitEmpty);
    v.String("intent", m.Intent);
    v.String("state", m.State);
    v.Int("revision", m.Revision, qm::json::Omit::kNever, "int64");
    v.String("blobName", m.BlobName, kOmitEmpty);
    v.String("source", m.Source, kOmitEmpty);
    v.Custom("createdAt", m.CreatedAt, timeCodec{});
    v.Custom("updatedAt", m.UpdatedAt, timeCodec{});
    v.String("preview", m.Preview);
    v.Int("byteSize", m.ByteSize, qm::json::Omit::kNever, "int64");
    v.String("checksum", m.Checksum);
    v.String("idempotencyKey", m.Idempotency, kOmitEmpty);
    v.Records("refs", m.Refs, "RefSummary", "sessioninbox.RefSummary",
              refSummaryFields{}, kOmitEmpty);
    v.String("blockReason", m.BlockReason, kOmitEmpty);
    v.String("runId", m.RunID, kOmitEmpty);
  }
};

struct receiptFields {
  template <class V, class T>
  void operator()(V& v, T& r) const {
    v.String("itemId", r.ItemID);
    v.String("requestHash", r.RequestHash);
    v.String("disposition", r.Disposition);
    v.Custom("completedAt", r.CompletedAt, timeCodec{});
  }
};

// A list of items that is null when empty and nullWhenEmpty says so (Go's
// nil list); a null element reads as an empty item.
struct itemsCodec {
  void Write(qm::json::Writer& w, const std::vector<InboxItemMeta>& items, bool nullWhenEmpty) const {
    if (items.empty() && nullWhenEmpty) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const InboxItemMeta& item : items) Writer(w).Record(item, itemFields{});
    w.EndArray();
  }
  Result<> Read(const Rec& r, std::string_view key, std::vector<InboxItemMeta>& out) const {
    return Reader(r).Fill(out, [&](Reader& v, std::vector<InboxItemMeta>& items) {
      v.Records(key, items, "InboxItemMeta", "sessioninbox.InboxItemMeta", itemFields{});
    });
  }
};

// The manifest's items: null only for a salvage that found none.
struct manifestItemsCodec {
  void Write(qm::json::Writer& w, const manifest& m) const { itemsCodec{}.Write(w, m.Items, m.ItemsNull); }
  Result<> Read(const Rec& r, std::string_view key, manifest& m) const { return itemsCodec{}.Read(r, key, m.Items); }
};

// A snapshot's items, a list even when there are none: clients read it as one.
struct snapshotItemsCodec {
  void Write(qm::json::Writer& w, const std::vector<InboxItemMeta>& items) const { itemsCodec{}.Write(w, items, false); }
};

struct manifestFields {
  template <class V, class T>
  void operator()(V& v, T& m) const {
    v.Int("schemaVersion", m.SchemaVersion);
    v.Int("revision", m.Revision, qm::json::Omit::kNever, "int64");
    v.String("runId", m.RunID, kOmitEmpty);
    v.Bool("paused", m.Paused);
    v.Bool("recovered", m.Recovered);
    v.Int("recoveredCount", m.RecoveredN, kOmitEmpty);
    v.Custom("items", m, manifestItemsCodec{});
    v.StringMap("idempotency", m.Idempotency, kOmitEmpty);
    v.StringMap("idempotencyHashes", m.IdempotencyHashes, kOmitEmpty);
    v.RecordMap("receipts", m.Receipts, "idempotencyReceipt", "sessioninbox.idempotencyReceipt",
                receiptFields{}, kOmitEmpty);
    v.Custom("updatedAt", m.UpdatedAt, timeCodec{});
  }
};

template <class V>
void capacityFields(V& v, const Capacity& c) {
  v.Int("items", c.Items);
  v.Int("maxItems", c.MaxItems);
  v.Int("bytes", c.Bytes);
  v.Int("maxBytes", c.MaxBytes);
  v.Int("maxItemBytes", c.MaxItemBytes);
}

// Snapshots and receipts are only written (replies of the HTTP layer).
void snapshotFields(Writer& v, const InboxSnapshot& s) {
  v.Int("schemaVersion", s.SchemaVersion);
  v.Int("revision", s.Revision);
  v.Bool("paused", s.Paused);
  v.Bool("recovered", s.Recovered);
  v.Int("recoveredCount", s.RecoveredN, kOmitEmpty);
  v.Bool("readonly", s.Readonly, kOmitEmpty);
  v.String("runId", s.RunID, kOmitEmpty);
  v.Custom("items", s.Items, snapshotItemsCodec{});
  v.Nested("capacity", s.Capacity, "Capacity", "sessioninbox.Capacity", capacityFields<Writer>);
}

void receiptReplyFields(Writer& v, const InboxReceipt& r) {
  v.String("itemId", r.ItemID);
  v.String("disposition", r.Disposition);
  v.Int("position", r.Position);
  v.Bool("paused", r.Paused);
  v.Nested("capacity", r.Capacity, "Capacity", "sessioninbox.Capacity", capacityFields<Writer>);
  v.Bool("idempotent", r.Idempotent, kOmitEmpty);
}

template <class T, class F>
Result<std::string> writeRecord(qm::json::Writer w, const T& rec, F&& fields) {
  Writer(w).Record(rec, fields);
  return std::move(w).Finish();
}

}  // namespace

Result<EncodedEnvelope> encodeEnvelope(const PromptEnvelope& e) {
  QM_ASSIGN_OR_RETURN(std::string bytes,
                      writeRecord(qm::json::Writer(), e, envelopeFields{}));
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
  QM_TRY(Reader(f).Fill(e, envelopeFields{}));
  return e;
}

// The canonical request record: the body's texts and invocations that decide
// whether two requests are the same, in a fixed order and escaping. A form
// of its own, not the body's: it leaves out what may differ between two
// sends of one request.
Result<std::string> idempotencyRequestHash(const PromptEnvelope& e) {
  std::vector<StructuredInvocation> invs = e.Invocations;
  if (invs.empty() && e.Invocation) invs.push_back(*e.Invocation);
  std::stable_sort(invs.begin(), invs.end(),
                   [](const StructuredInvocation& a, const StructuredInvocation& b) { return a.Offset < b.Offset; });
  QM_ASSIGN_OR_RETURN(std::string bytes, writeRecord(qm::json::Writer(), e, [&](Writer& v, const PromptEnvelope& r) {
                        v.String("displayText", r.DisplayText);
                        v.String("rawText", r.RawText);
                        v.String("submitText", r.SubmitText);
                        v.Records("invocations", invs, "", "",
                                  [](Writer& w, const StructuredInvocation& inv) {
                                    w.String("name", inv.Name, kOmitEmpty);
                                    w.StringMap("args", inv.Args, kOmitEmpty);
                                    w.String("display", inv.Display, kOmitEmpty);
                                  },
                                  kOmitEmpty);
                        v.String("format", r.Format, kOmitEmpty);
                        v.Strings("attachments", r.Attachments, kOmitEmpty);
                        v.Strings("explicitRefs", r.ExplicitRefs, kOmitEmpty);
                        v.String("source", r.Source, kOmitEmpty);
                        v.StringMap("extra", r.Extra, kOmitEmpty);
                      }));
  return sha256Hex(bytes);
}

Result<std::string> encodeManifest(const manifest& m) {
  return writeRecord(qm::json::Writer(qm::json::FileOptions()), m, manifestFields{});
}

Result<manifest> decodeManifest(std::string_view bytes) {
  QM_ASSIGN_OR_RETURN(JSON v, qm::json::Decode(bytes));
  if (!v.is_object()) return Fail(qm::json::ValueTypeError(qm::json::KindName(v), "sessioninbox.manifest"));
  manifest m;
  m.SchemaVersion = 0;
  QM_ASSIGN_OR_RETURN(Rec f, Rec::Root(v, "manifest", "sessioninbox.manifest"));
  QM_TRY(Reader(f).Fill(m, manifestFields{}));
  if (Error e = validateManifest(&m, m.SchemaVersion > kSchemaVersion)) return Fail(e);
  return m;
}

Result<std::string> SnapshotJSON(const InboxSnapshot& s) { return writeRecord(qm::json::Writer(), s, snapshotFields); }

Result<std::string> ReceiptJSON(const InboxReceipt& r) {
  return writeRecord(qm::json::Writer(), r, receiptReplyFields);
}

Result<std::string> ItemJSON(const InboxItemMeta& m) { return writeRecord(qm::json::Writer(), m, itemFields{}); }

Result<std::string> EnvelopeJSON(const PromptEnvelope& e) {
  QM_ASSIGN_OR_RETURN(EncodedEnvelope enc, encodeEnvelope(e));
  return std::move(enc.bytes);
}

}  // namespace qm::sessioninbox
