/*
 * Pins the manifest's text form byte by byte and checks how damaged input is read. A manifest with
 * its fields filled in and a default one are encoded and compared with literal JSON, then the full
 * text is decoded and encoded again, so a field lost in either direction shows up as a text
 * difference. A table of malformed records goes through the same decode and encode path to show
 * which values survive. The expected strings depend on key order, indentation and omission rules,
 * so a change to the field lists has to be matched here.
 */
#include <gtest/gtest.h>

#include "checkpoint/store.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {
namespace {

// SchemaVersion is not set, so the 2 in the expected text comes from the type's default. Zero
// appears on purpose in RestoreEncoding and ConversationCount, where it must still be written.
TransactionManifest FullManifest() {
  TransactionManifest m;
  m.ID = "tx1";
  m.SessionID = "s1";
  m.WorkspaceRoot = "/ws";
  m.State = std::string(kStateCommitting);
  m.Kind = "rewind";
  m.Turn = 3;
  m.Scope = 2;
  m.Path = "/ws/s.jsonl";
  m.CreatedAt = *text::ParseRFC3339("2026-01-02T03:04:05Z");
  m.UpdatedAt = *text::ParseRFC3339("2026-01-02T03:04:06.25Z");
  m.SessionRevision = 9;
  m.WorkspaceToken = "tok";
  m.Coverage = "partial";
  m.CoverageGaps = {CoverageGap{"shell", "d", "bash", "a<b"}};
  TransactionTarget t;
  t.Path = "a.txt";
  t.AbsPath = "/ws/a.txt";
  t.RestoreExisted = true;
  // Octal here, decimal in the JSON: 0644 is written as 420, and 0600 below as 384.
  t.RestoreMode = 0644;
  t.RestoreSHA = "rs";
  t.RestoreBlob = "rb";
  // The explicit length keeps the trailing NUL, which a plain literal would lose. The four bytes
  // encode to b2xkAA==.
  t.RestoreInline = std::string("old\0", 4);
  t.RestoreEncoding = 0;
  t.ForwardExisted = true;
  t.ForwardMode = 0600;
  t.ForwardSHA = "fs";
  t.ForwardBlob = "fb";
  t.ForwardInline = "new";
  t.PublishTmp = "/ws/.a.tmp";
  t.BackupPath = "/ws/.a.bak";
  t.Published = true;
  t.Action = "write";
  TransactionTarget bare;
  bare.Path = "b.txt";
  // Present but empty, unlike the untouched ForwardInline; both are left out of the expected text.
  bare.RestoreInline = "";
  bare.Action = "delete";
  m.Targets = {t, bare};
  m.ConversationForward = "conv";
  m.BoundaryIndex = 4;
  m.HasBoundary = true;
  m.TruncateFrom = 2;
  m.CheckpointBackup = "cp";
  m.ParentTransaction = "tx0";
  m.Error = "e";
  m.ConversationRecovered = true;
  m.ConversationCount = 0;
  m.ConversationDigest = "dig";
  return m;
}

// The manifest file as it is written today.
constexpr std::string_view kFull = R"({
  "schemaVersion": 2,
  "id": "tx1",
  "sessionId": "s1",
  "workspaceRoot": "/ws",
  "state": "committing",
  "kind": "rewind",
  "turn": 3,
  "scope": 2,
  "path": "/ws/s.jsonl",
  "createdAt": "2026-01-02T03:04:05Z",
  "updatedAt": "2026-01-02T03:04:06.25Z",
  "sessionRevision": 9,
  "workspaceToken": "tok",
  "coverage": "partial",
  "coverageGaps": [
    {
      "reason": "shell",
      "detail": "d",
      "tool": "bash",
      "path": "a\u003cb"
    }
  ],
  "targets": [
    {
      "path": "a.txt",
      "absPath": "/ws/a.txt",
      "restoreExisted": true,
      "restoreMode": 420,
      "restoreSha": "rs",
      "restoreBlob": "rb",
      "restoreInline": "b2xkAA==",
      "restoreEncoding": 0,
      "forwardExisted": true,
      "forwardMode": 384,
      "forwardSha": "fs",
      "forwardBlob": "fb",
      "forwardInline": "bmV3",
      "publishTmp": "/ws/.a.tmp",
      "backupPath": "/ws/.a.bak",
      "published": true,
      "action": "write"
    },
    {
      "path": "b.txt",
      "absPath": "",
      "restoreExisted": false,
      "forwardExisted": false,
      "published": false,
      "action": "delete"
    }
  ],
  "conversationForward": "Y29udg==",
  "boundaryIndex": 4,
  "hasBoundary": true,
  "truncateFrom": 2,
  "checkpointBackup": "Y3A=",
  "parentTransaction": "tx0",
  "error": "e",
  "conversationRecovered": true,
  "conversationCount": 0,
  "conversationDigest": "dig"
})";

// What remains when every omittable field is empty. Both times are the 1970 epoch, the default
// value of Time, not the year 0001 that failed reads give.
constexpr std::string_view kEmpty = R"({
  "schemaVersion": 2,
  "id": "",
  "workspaceRoot": "",
  "state": "",
  "kind": "",
  "turn": 0,
  "scope": 0,
  "createdAt": "1970-01-01T00:00:00Z",
  "updatedAt": "1970-01-01T00:00:00Z",
  "sessionRevision": 0,
  "hasBoundary": false
})";

TEST(TransactionJSON, TheManifestIsWrittenAsBeforeAndReadsBackWhole) {
  EXPECT_EQ(*EncodeManifest(FullManifest()), kFull);
  EXPECT_EQ(*EncodeManifest(TransactionManifest{}), kEmpty);
  auto back = DecodeManifest(kFull);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded manifest again compares all written fields at once, so a key that is
  // written but not read back fails here.
  EXPECT_EQ(*EncodeManifest(*back), kFull);
  ASSERT_EQ(back->Targets.size(), 2u);
  EXPECT_EQ(back->Targets[0].RestoreInline, std::string("old\0", 4));
  EXPECT_EQ(back->Targets[0].RestoreEncoding, 0);
  // The second target held an empty string before encoding, and the omission turns it into no
  // value.
  EXPECT_FALSE(back->Targets[1].RestoreInline) << "an empty text is written as none";
  EXPECT_EQ(back->CreatedAt, FullManifest().CreatedAt);
}

// A manifest left by a crash is read as far as it goes: a member of
// another kind reads as nothing, keys match exactly, nothing fails.
TEST(TransactionJSON, AMemberOfAnotherKindReadsAsNothing) {
  // In the first case turn 1.5 reads as 0, scope -1 is kept, restoreMode 4294967297 is 2^32 + 1
  // and narrows to 1, and the element 3 is dropped from targets. In the second, "ID" does not
  // match "id", and turn 18446744073709551615 is 2^64 - 1, which becomes -1 as a signed number.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"schemaVersion":"2","id":7,"turn":1.5,"scope":-1,"hasBoundary":"yes","createdAt":"soon",)"
       R"("targets":[{"path":"p","restoreMode":4294967297,"restoreInline":"%%","restoreEncoding":true},3],)"
       R"("conversationForward":5,"coverageGaps":{}})",
       R"({
  "schemaVersion": 0,
  "id": "",
  "workspaceRoot": "",
  "state": "",
  "kind": "",
  "turn": 0,
  "scope": -1,
  "createdAt": "0001-01-01T00:00:00Z",
  "updatedAt": "0001-01-01T00:00:00Z",
  "sessionRevision": 0,
  "targets": [
    {
      "path": "p",
      "absPath": "",
      "restoreExisted": false,
      "restoreMode": 1,
      "forwardExisted": false,
      "published": false,
      "action": ""
    }
  ],
  "hasBoundary": false
})"},
      {R"({"targets":{},"ID":"x","turn":18446744073709551615})", R"({
  "schemaVersion": 0,
  "id": "",
  "workspaceRoot": "",
  "state": "",
  "kind": "",
  "turn": -1,
  "scope": 0,
  "createdAt": "0001-01-01T00:00:00Z",
  "updatedAt": "0001-01-01T00:00:00Z",
  "sessionRevision": 0,
  "hasBoundary": false
})"},
  };
  for (const auto& [text, want] : cases) {
    auto m = DecodeManifest(text);
    // Decoding must succeed for each case; the damage may show only in the values.
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*EncodeManifest(*m), want) << text;
  }
}

}  // namespace
}  // namespace qm::checkpoint
