#include <gtest/gtest.h>

#include "sessioninbox/http_forms.h"
#include "sessioninbox/inbox_internal.h"
#include "text/rfc3339.h"

namespace qm::sessioninbox {
namespace {

Time At(std::string_view s) { return *text::ParseRFC3339(s); }

const std::string kHash = std::string(64, 'a');

StructuredInvocation FullInvocation() {
  return {.Name = "greet", .Kind = "skill", .Offset = 3, .Args = {{"b", "2"}, {"a", "<1>"}}, .Display = "/greet"};
}

PromptEnvelope FullEnvelope() {
  PromptEnvelope e;
  e.DisplayText = "show";
  e.RawText = "raw & text";
  e.SubmitText = "submit";
  e.Invocation = FullInvocation();
  StructuredInvocation two;
  two.Name = "two";
  e.Invocations = {FullInvocation(), two};
  e.Format = "markdown";
  e.Attachments = {"a.png"};
  e.Refs = {RefSnapshot{.Kind = "file",
                        .Path = "src/a.cc",
                        .DisplayPath = "a.cc",
                        .RepoIdentity = "repo",
                        .Commit = "abc",
                        .RangeStart = 1,
                        .RangeEnd = 9,
                        .Content = std::string("bytes\0\xff", 7),
                        .ContentSHA = kHash,
                        .Truncated = true,
                        .Server = "srv",
                        .URI = "file:///x"},
            RefSnapshot{}};
  e.Refs[1].Kind = "mcp";
  e.FrozenRefBlock = "block";
  e.FrozenImages = {"img"};
  e.ReferenceErrors = {"missing"};
  e.ExplicitRefs = {"@a.cc"};
  e.IdempotencyKey = "key-1";
  e.Source = "http";
  e.Extra = {{"z", "1"}, {"y", "2"}};
  return e;
}

InboxItemMeta FullItem() {
  InboxItemMeta m;
  m.ID = "item1";
  m.SessionID = "s1";
  m.Intent = std::string(IntentFollowup);
  m.State = std::string(StateQueued);
  m.Revision = 4;
  m.BlobName = "item1";
  m.Source = "http";
  m.CreatedAt = At("2026-01-02T03:04:05Z");
  m.UpdatedAt = At("2026-01-02T03:04:06.5Z");
  m.Preview = "pre";
  m.ByteSize = 120;
  m.Checksum = kHash;
  m.Idempotency = "key-1";
  m.Refs = {RefSummary{.Kind = "file", .Path = "a", .Commit = "c", .Bytes = 7, .Preview = "p"},
            RefSummary{}};
  m.Refs[1].Kind = "mcp";
  m.BlockReason = "why";
  m.RunID = "run";
  return m;
}

manifest FullManifest() {
  manifest m;
  m.Revision = 7;
  m.RunID = "run";
  m.Paused = true;
  m.Recovered = true;
  m.RecoveredN = 2;
  InboxItemMeta bare;
  bare.ID = "item2";
  bare.Intent = std::string(IntentSteer);
  bare.State = std::string(StateRunning);
  m.Items = {FullItem(), bare};
  m.Idempotency = {{"key-1", "item1"}};
  m.IdempotencyHashes = {{"key-1", kHash}};
  m.Receipts = {{"key-0", {.ItemID = "item0", .RequestHash = kHash, .Disposition = "queued_followup",
                           .CompletedAt = At("2026-01-01T00:00:00Z")}}};
  m.UpdatedAt = At("2026-01-02T03:04:07Z");
  return m;
}

// The forms as they are written today: a file or a reply that changes here
// is a format change, not a refactoring.
constexpr std::string_view kEnvelope =
    R"({"displayText":"show","rawText":"raw \u0026 text","submitText":"submit",)"
    R"("invocation":{"name":"greet","kind":"skill","offset":3,"args":{"a":"\u003c1\u003e","b":"2"},"display":"/greet"},)"
    R"("invocations":[{"name":"greet","kind":"skill","offset":3,"args":{"a":"\u003c1\u003e","b":"2"},"display":"/greet"},{"name":"two"}],)"
    R"("format":"markdown","attachments":["a.png"],)"
    R"("refs":[{"kind":"file","path":"src/a.cc","displayPath":"a.cc","repoIdentity":"repo","commit":"abc","rangeStart":1,"rangeEnd":9,"content":"Ynl0ZXMA/w==","contentSha":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","truncated":true,"server":"srv","uri":"file:///x"},{"kind":"mcp"}],)"
    R"("frozenRefBlock":"block","frozenImages":["img"],"referenceErrors":["missing"],"explicitRefs":["@a.cc"],)"
    R"("idempotencyKey":"key-1","source":"http","extra":{"y":"2","z":"1"}})";

constexpr std::string_view kItem =
    R"({"id":"item1","sessionId":"s1","intent":"followup","state":"queued","revision":4,"blobName":"item1","source":"http",)"
    R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.5Z","preview":"pre","byteSize":120,)"
    R"("checksum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","idempotencyKey":"key-1",)"
    R"("refs":[{"kind":"file","path":"a","commit":"c","bytes":7,"preview":"p"},{"kind":"mcp"}],"blockReason":"why","runId":"run"})";

constexpr std::string_view kManifest = R"({
  "schemaVersion": 2,
  "revision": 7,
  "runId": "run",
  "paused": true,
  "recovered": true,
  "recoveredCount": 2,
  "items": [
    {
      "id": "item1",
      "sessionId": "s1",
      "intent": "followup",
      "state": "queued",
      "revision": 4,
      "blobName": "item1",
      "source": "http",
      "createdAt": "2026-01-02T03:04:05Z",
      "updatedAt": "2026-01-02T03:04:06.5Z",
      "preview": "pre",
      "byteSize": 120,
      "checksum": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "idempotencyKey": "key-1",
      "refs": [
        {
          "kind": "file",
          "path": "a",
          "commit": "c",
          "bytes": 7,
          "preview": "p"
        },
        {
          "kind": "mcp"
        }
      ],
      "blockReason": "why",
      "runId": "run"
    },
    {
      "id": "item2",
      "intent": "steer",
      "state": "running",
      "revision": 0,
      "createdAt": "0001-01-01T00:00:00Z",
      "updatedAt": "0001-01-01T00:00:00Z",
      "preview": "",
      "byteSize": 0,
      "checksum": ""
    }
  ],
  "idempotency": {
    "key-1": "item1"
  },
  "idempotencyHashes": {
    "key-1": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  },
  "receipts": {
    "key-0": {
      "itemId": "item0",
      "requestHash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "disposition": "queued_followup",
      "completedAt": "2026-01-01T00:00:00Z"
    }
  },
  "updatedAt": "2026-01-02T03:04:07Z"
}
)";

constexpr std::string_view kNullItemsManifest = R"({
  "schemaVersion": 2,
  "revision": 0,
  "paused": false,
  "recovered": false,
  "items": null,
  "updatedAt": "0001-01-01T00:00:00Z"
}
)";

InboxSnapshot FullSnapshot() {
  InboxSnapshot s;
  s.SchemaVersion = 2;
  s.Revision = 3;
  s.Paused = s.Recovered = s.Readonly = true;
  s.RecoveredN = 1;
  s.RunID = "run";
  s.Items = {FullItem()};
  s.Capacity = {.Items = 1, .MaxItems = 64, .Bytes = 120, .MaxBytes = 9, .MaxItemBytes = 8};
  return s;
}

InboxReceipt FullReceipt() {
  InboxReceipt r;
  r.ItemID = "item1";
  r.Disposition = "queued_followup";
  r.Position = 2;
  r.Paused = r.Idempotent = true;
  r.Capacity = FullSnapshot().Capacity;
  return r;
}

TEST(CodecTest, EveryFormIsWrittenAsBefore) {
  const std::string item(kItem);
  const std::string capacity = R"("capacity":{"items":1,"maxItems":64,"bytes":120,"maxBytes":9,"maxItemBytes":8})";
  const std::string emptyCapacity = R"("capacity":{"items":0,"maxItems":0,"bytes":0,"maxBytes":0,"maxItemBytes":0})";
  manifest nullItems;
  nullItems.ItemsNull = true;
  const std::vector<std::pair<std::string, std::pair<Result<std::string>, std::string>>> cases = {
      {"envelope", {EnvelopeJSON(FullEnvelope()), std::string(kEnvelope)}},
      {"empty envelope", {EnvelopeJSON(PromptEnvelope{}), R"({"displayText":"","rawText":"","submitText":""})"}},
      {"item", {ItemJSON(FullItem()), item}},
      {"manifest", {encodeManifest(FullManifest()), std::string(kManifest)}},
      {"manifest without items", {encodeManifest(nullItems), std::string(kNullItemsManifest)}},
      {"snapshot",
       {SnapshotJSON(FullSnapshot()), R"({"schemaVersion":2,"revision":3,"paused":true,"recovered":true,)"
                                      R"("recoveredCount":1,"readonly":true,"runId":"run","items":[)" +
                                          item + "]," + capacity + "}"}},
      {"empty snapshot",
       {SnapshotJSON(InboxSnapshot{}),
        R"({"schemaVersion":0,"revision":0,"paused":false,"recovered":false,"items":[],)" + emptyCapacity + "}"}},
      {"receipt",
       {ReceiptJSON(FullReceipt()),
        R"({"itemId":"item1","disposition":"queued_followup","position":2,"paused":true,)" + capacity +
            R"(,"idempotent":true})"}},
      {"empty receipt",
       {ReceiptJSON(InboxReceipt{}), R"({"itemId":"","disposition":"","position":0,"paused":false,)" + emptyCapacity + "}"}},
  };
  for (const auto& [name, got_want] : cases) {
    const auto& [got, want] = got_want;
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(CodecTest, WhatIsReadIsWrittenBackByteForByte) {
  auto env = decodeEnvelope(kEnvelope);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->Refs[0].Content, std::string("bytes\0\xff", 7));
  auto envAgain = EnvelopeJSON(*env);
  ASSERT_TRUE(envAgain);
  EXPECT_EQ(*envAgain, kEnvelope);
  for (std::string_view text : {kManifest, kNullItemsManifest}) {
    auto m = decodeManifest(text);
    ASSERT_TRUE(m) << m.error().Message();
    // A null list reads as no items; the writer's null is the salvage's own mark.
    m->ItemsNull = text == kNullItemsManifest;
    auto again = encodeManifest(*m);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, text);
  }
}

TEST(CodecTest, ReadersRefuseWhatTheyRefusedBefore) {
  struct Case {
    std::string name;
    std::string text;
    bool manifest;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"envelope of another kind", "[]", false, "json: cannot unmarshal array into Go value of type PromptEnvelope"},
      {"text of another kind", R"({"rawText":1})", false, "json: cannot unmarshal number into Go struct field PromptEnvelope.rawText of type string"},
      {"invocation of another kind", R"({"invocation":[]})", false, "json: cannot unmarshal array into Go struct field PromptEnvelope.invocation of type sessioninbox.StructuredInvocation"},
      {"invocation offset", R"({"invocations":[{"offset":"1"}]})", false, "json: cannot unmarshal string into Go struct field StructuredInvocation.invocations.offset of type int"},
      {"invocation args", R"({"invocation":{"args":{"a":1}}})", false, "json: cannot unmarshal number into Go struct field StructuredInvocation.invocation.args of type string"},
      {"ref content not Base64", R"({"refs":[{"content":"%%"}]})", false, "illegal base64 data at input byte 0"},
      {"ref content of another kind", R"({"refs":[{"content":1}]})", false, "json: cannot unmarshal number into Go struct field RefSnapshot.refs.content of type []uint8"},
      {"ref range", R"({"refs":[{"rangeStart":1.5}]})", false, "json: cannot unmarshal number into Go struct field RefSnapshot.refs.rangeStart of type int"},
      {"extra of another kind", R"({"extra":[]})", false, "json: cannot unmarshal array into Go struct field PromptEnvelope.extra of type map[string]string"},
      {"manifest of another kind", "[]", true, "json: cannot unmarshal array into Go value of type sessioninbox.manifest"},
      {"schema version past int", R"({"schemaVersion":4294967296})", true, "json: cannot unmarshal number into Go struct field manifest.schemaVersion of type int"},
      {"recovered count of another kind", R"({"recoveredCount":"1"})", true, "json: cannot unmarshal string into Go struct field manifest.recoveredCount of type int"},
      {"item time of another kind", R"({"items":[{"id":"a","intent":"steer","state":"running","createdAt":1}]})", true, "json: cannot unmarshal number into Go struct field InboxItemMeta.items.createdAt of type time.Time"},
      {"item time not RFC 3339", R"({"items":[{"id":"a","intent":"steer","state":"running","updatedAt":"now"}]})", true, "parsing time \"now\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"now\" as \"2006\""},
      {"item ref bytes", R"({"items":[{"id":"a","intent":"steer","state":"running","refs":[{"bytes":true}]}]})", true, "json: cannot unmarshal bool into Go struct field RefSummary.items.refs.bytes of type int64"},
      {"receipt of another kind", R"({"receipts":{"k":[]}})", true, "json: cannot unmarshal array into Go struct field manifest.receipts of type sessioninbox.idempotencyReceipt"},
      {"receipt time", R"({"receipts":{"k":{"completedAt":false}}})", true, "json: cannot unmarshal bool into Go struct field idempotencyReceipt.receipts.completedAt of type time.Time"},
      {"updatedAt of another kind", R"({"updatedAt":{}})", true, "json: cannot unmarshal object into Go struct field manifest.updatedAt of type time.Time"},
      {"invalid item", R"({"items":[{"id":"a","intent":"later","state":"running"}]})", true, "invalid inbox item intent or state"},
  };
  for (const auto& c : cases) {
    Error err;
    if (c.manifest) {
      if (auto m = decodeManifest(c.text); !m) err = m.error();
    } else if (auto e = decodeEnvelope(c.text); !e) {
      err = e.error();
    }
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace qm::sessioninbox
