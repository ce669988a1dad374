/*
 * Exercises enqueueing, reading and updating through a real store in a temporary folder, then
 * compares the answers with the manifest and blob files on disk. The size limits in these tests
 * rest on one sum: a plain text body encodes to 47 fixed bytes plus its text three times, so "x"
 * takes 50 bytes. Tests that need a certain item state set it with SetState first. The last two
 * replace the random source for their own scope, to see that colliding ids do not cost a stored
 * body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/random.h"
#include "sessioninbox/inbox_test.h"

namespace qm::sessioninbox {
namespace {

using ::testing::MatchesRegex;

class EnqueueTest : public InboxTest {};

TEST_F(EnqueueTest, FirstItemAndRepeats) {
  Store s = OpenStore();
  const InboxReceipt r = Add(s, "x", "k");
  EXPECT_EQ(r.Disposition, "queued_followup");
  EXPECT_EQ(r.Position, 1);
  EXPECT_FALSE(r.Idempotent);
  const std::string blob = inbox() + "/blobs/" + r.ItemID + ".json";
  EXPECT_EQ(testing::ReadFile(blob), "{\"displayText\":\"x\",\"rawText\":\"x\",\"submitText\":\"x\"}");
  EXPECT_EQ(testing::FileMode(blob), 0600u);
  const manifest m = OnDisk();
  EXPECT_EQ(m.Revision, 1);
  ASSERT_EQ(m.Items.size(), 1u);
  const InboxItemMeta& item = m.Items[0];
  EXPECT_EQ(item.Checksum, "4eea811620c15834077c7800ae44e945bf89b92217342a4057eb42471498a8df");
  // For a plain text body the request hash and the blob's checksum come out as the same value.
  EXPECT_EQ(m.IdempotencyHashes.at("k"), item.Checksum);
  EXPECT_EQ(item.ByteSize, 50);
  EXPECT_EQ(item.Preview, "x");
  EXPECT_EQ(item.SessionID, "abc");
  EXPECT_EQ(item.Revision, 1);
  EXPECT_EQ(item.BlobName, item.ID);
  EXPECT_EQ(item.RunID, processRunID());
  EXPECT_EQ(r.Capacity.Items, 1);
  EXPECT_EQ(r.Capacity.Bytes, 50);

  // The same key and body, even as a steer, is the same request.
  auto hit = s.Enqueue(Req("x", "k ", "steer"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Disposition, "idempotent_hit");
  EXPECT_TRUE(hit->Idempotent);
  EXPECT_EQ(hit->ItemID, r.ItemID);
  EXPECT_EQ(hit->Position, 1);
  // A repeat commits nothing: the revision stays at 1, and the item remains a followup although
  // the repeat asked for steer.
  EXPECT_EQ(OnDisk().Revision, 1);
  EXPECT_EQ(OnDisk().Items[0].Intent, "followup");
  EXPECT_EQ(*ReceiptJSON(*hit),
            fmt::format("{{\"itemId\":\"{}\",\"disposition\":\"idempotent_hit\",\"position\":1,\"paused\":false,"
                        "\"capacity\":{{\"items\":1,\"maxItems\":64,\"bytes\":50,\"maxBytes\":67108864,"
                        "\"maxItemBytes\":4194304}},\"idempotent\":true}}",
                        r.ItemID));

  auto conflict = s.Enqueue(Req("other", "k"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), "idempotency key was already used for different input");
}

TEST_F(EnqueueTest, Refusals) {
  // At most 2 items of at most 62 bytes each. The zero sets no total of zero bytes, as the
  // accepted items below show.
  Store s = OpenStore(Limits{2, 62, 0});
  EnqueueRequest invocation_only;
  invocation_only.Envelope.Invocation = StructuredInvocation{};
  invocation_only.Envelope.Invocation->Name = "s";
  // A session of its own keeps this item from using up one of the two places in s.
  auto other = Open((tmp() / "other.jsonl").string());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Enqueue(invocation_only)) << "blank texts with an invocation are accepted";

  // The NUL key is built with an explicit length of 3, because a plain literal would end at the
  // NUL and become the valid key "a". Twenty characters encode to 47 + 60 = 107 bytes, well over
  // 62.
  const struct {
    std::string name;
    EnqueueRequest req;
    std::string want;
  } cases[] = {
      {"blank", Req("  "), "inbox item body is empty"},
      {"long key", Req("x", std::string(1025, 'k')), "sessioninbox: invalid idempotency key"},
      {"NUL key", Req("x", std::string("a\0b", 3)), "sessioninbox: invalid idempotency key"},
      {"too large", Req(std::string(20, 'y')), "inbox item exceeds single-item size limit"},
  };
  for (const auto& c : cases) {
    auto r = s.Enqueue(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // 62 bytes is the encoding of a 5-character text: exactly the limit passes.
  const std::string seven(5, 'z');
  // Pins the arithmetic the next checks rely on: 47 + 3 * 5 = 62.
  ASSERT_EQ(encodeEnvelope(completeEnqueueEnvelope(TextEnvelope(seven)))->size, 62);
  EnqueueRequest one_more = Req(seven);
  one_more.Envelope.DisplayText = seven + "z";
  EXPECT_TRUE(Is(s.Enqueue(one_more).error(), ErrInboxItemTooLarge)) << "one byte over the limit";
  auto exact = s.Enqueue(Req(seven, "seven"));
  ASSERT_TRUE(exact) << exact.error().Message();
  // The second accepted item fills the inbox, so the next new request meets the item limit and not
  // the size limit.
  Add(s, "q");
  auto full = s.Enqueue(Req("x"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrInboxItemLimit));
  auto repeat = s.Enqueue(Req(seven, "seven"));
  ASSERT_TRUE(repeat) << "a repeat is answered even when full";
  EXPECT_EQ(repeat->Disposition, "idempotent_hit");

  EXPECT_EQ(Names(inbox() + "/blobs").size(), 2u) << "no refusal leaves a blob";
}

TEST_F(EnqueueTest, ByteLimit) {
  Store s = OpenStore(Limits{0, 0, 100});
  Add(s, std::string(7, 'a'));  // 68 bytes
  // Each body takes 47 + 21 = 68 bytes, so the first fits within 100 and the second would bring
  // the total to 136.
  auto r = s.Enqueue(Req(std::string(7, 'b')));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInboxByteLimit));
}

TEST_F(EnqueueTest, ReadItemAndTamperedBlob) {
  Store s = OpenStore();
  EnqueueRequest req = Req("  hello\n world ");
  req.Source = " web ";
  req.SessionID = "parent";
  const InboxReceipt r = *s.Enqueue(req);
  auto [meta, body] = s.ReadItem(" " + r.ItemID);
  ASSERT_TRUE(body);
  // Trimming removes only the outer white space; the inner line break and space stay in the body,
  // while the preview folds them into a single space.
  EXPECT_EQ(body->DisplayText, "hello\n world");
  EXPECT_EQ(meta.Source, "web");
  EXPECT_EQ(meta.SessionID, "parent");
  EXPECT_EQ(meta.Preview, "hello world");
  EXPECT_TRUE(Is(s.ReadItem("nope").second.error(), ErrInboxItemNotFound));

  // The replacement is well-formed JSON, so it is the checksum comparison and not the decoder that
  // has to reject it.
  testing::WriteFile(inbox() + "/blobs/" + r.ItemID + ".json", "{\"submitText\":\"evil\"}", 0600);
  auto [same, bad] = s.ReadItem(r.ItemID);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "sessioninbox: blob checksum mismatch");
  EXPECT_EQ(same.ID, r.ItemID) << "the metadata comes back with the error";
}

TEST_F(EnqueueTest, UpdateItem) {
  Store s = OpenStore(Limits{0, 0, 200});
  const InboxReceipt r = Add(s, "first");
  ASSERT_TRUE(s.SetState(r.ItemID, "blocked", "ref errors"));
  auto up = s.UpdateItem(r.ItemID, TextEnvelope("second"));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->State, "queued");
  EXPECT_EQ(up->BlockReason, "");
  // The new blob is named after the item id, a dot and a fresh 36-character id, which sets it
  // apart from the first blob, named by the item id alone.
  EXPECT_THAT(up->BlobName, MatchesRegex(r.ItemID + "\\.[0-9a-f-]{36}"));
  EXPECT_EQ(up->Revision, OnDisk().Revision);
  // A single file means that the update dropped the old blob after switching to the new one.
  EXPECT_EQ(Names(inbox() + "/blobs"), (std::vector<std::string>{up->BlobName + ".json"}));
  auto [meta, body] = s.ReadItem(r.ItemID);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->SubmitText, "second");
  EXPECT_EQ(body->DisplayText, "") << "an edit is normalised, not completed";

  PromptEnvelope display_only;
  display_only.DisplayText = "shown";
  EXPECT_TRUE(Is(s.UpdateItem(r.ItemID, display_only).error(), ErrInboxEmptyBody));
  // Unlike blocked, uncertain must survive an edit, because new text does not settle whether the
  // earlier work was done.
  ASSERT_TRUE(s.SetState(r.ItemID, "uncertain", "maybe"));
  EXPECT_EQ(s.UpdateItem(r.ItemID, TextEnvelope("third"))->State, "uncertain");
  // The old body's size is taken off the total first, but 200 characters plus the JSON around them
  // exceed 200 bytes even alone.
  EXPECT_TRUE(Is(s.UpdateItem(r.ItemID, TextEnvelope(std::string(200, 'g'))).error(), ErrInboxByteLimit));
  ASSERT_TRUE(s.SetState(r.ItemID, "running", ""));
  EXPECT_TRUE(Is(s.UpdateItem(r.ItemID, TextEnvelope("x")).error(), ErrInboxItemState));
}

// The key is bound to one item and one request. Repeating both returns the earlier result without
// a new blob or revision, while the same key on another item, or with another request on the same
// item, is a conflict.
TEST_F(EnqueueTest, UpdateWithIdempotencyAppliesOnce) {
  Store s = OpenStore();
  const InboxReceipt a = Add(s, "a");
  const InboxReceipt b = Add(s, "b");
  const PromptEnvelope request = TextEnvelope("more");
  auto once = s.UpdateItemWithIdempotency(a.ItemID, "append-1", TextEnvelope("a\nmore"), request);
  ASSERT_TRUE(once);
  const int64_t rev = OnDisk().Revision;
  auto twice = s.UpdateItemWithIdempotency(a.ItemID, "append-1", TextEnvelope("a\nmore"), request);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->BlobName, once->BlobName);
  EXPECT_EQ(OnDisk().Revision, rev);
  EXPECT_TRUE(Is(s.UpdateItemWithIdempotency(b.ItemID, "append-1", TextEnvelope("b\nmore"), request).error(),
                 ErrInboxIdempotencyConflict));
  EXPECT_TRUE(
      Is(s.UpdateItemWithIdempotency(a.ItemID, "append-1", TextEnvelope("a\nother"), TextEnvelope("other")).error(),
         ErrInboxIdempotencyConflict));
}

TEST_F(EnqueueTest, RepeatedFallbackIdsNeverOverwriteABody) {
  // With the random source gone every id comes from the fallback; a repeat
  // there once made one enqueue replace another item's body.
  Store s = OpenStore();
  platform::ScopedRandomSource broken([](std::span<uint8_t>) -> Result<> { return Failf("no entropy"); });
  // All twenty items are added before any is read back, so a later enqueue that replaced an
  // earlier body would show up as the wrong text.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(Add(s, "m" + std::to_string(i)).ItemID);
  for (int i = 0; i < 20; ++i) {
    auto [meta, body] = s.ReadItem(ids[i]);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(body->SubmitText, "m" + std::to_string(i));
  }
}

TEST_F(EnqueueTest, BlobNameTakenIsRefusedAndKept) {
  Store s = OpenStore();
  // A stale file under the next id's name must survive a refused enqueue.
  int calls = 0;
  // Filling with a constant makes newRandomID repeat itself, so the id drawn below is also the one
  // that the enqueue will pick for its blob.
  platform::ScopedRandomSource fixed([&](std::span<uint8_t> b) -> Result<> {
    ++calls;
    std::fill(b.begin(), b.end(), 0x11);
    return Ok();
  });
  const std::string id = newRandomID();
  const std::string taken = inbox() + "/blobs/" + id + ".json";
  testing::WriteFile(taken, "precious", 0600);
  auto r = s.Enqueue(Req("x"));
  ASSERT_FALSE(r);
  // The message shows that the refusal came from publishing the blob under a taken name and not
  // from an earlier check.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("sessioninbox: write blob: publish new file"));
  EXPECT_EQ(testing::ReadFile(taken), "precious");
  // One call comes from the test's own newRandomID, so at least one more shows that the enqueue
  // drew from the fixed source too.
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace qm::sessioninbox
