/*
 * Pins down content identity with small worked lists: what the digest and size cover, how a
 * differing system message is tolerated, and how deep a saved baseline reaches. Digests are
 * checked against fixed hex or against a hash of the encoded line, not just against each other.
 * The last test covers the shape of writer ids, including the path taken when random bytes cannot
 * be had.
 */
#include "store/identity.h"

#include <gtest/gtest.h>

#include "platform/random.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

TEST(ContentIdentityTest, DigestOfTheEmptyListAndCreationTimes) {
  auto empty = digestAndSizeSessionMessages({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(hash::HexEncode(empty->digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->digest, EmptyContentDigest());

  // The lists differ in one creation time alone, so digest, size and equality must all agree.
  std::vector<provider::Message> a{User("hi", 1700000000000), Assistant("hello")};
  std::vector<provider::Message> b{User("hi", 42), Assistant("hello")};
  auto da = digestAndSizeSessionMessages(a);
  auto db = digestAndSizeSessionMessages(b);
  ASSERT_THAT(da, IsOk());
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(da->digest, db->digest);
  EXPECT_EQ(da->size, db->size);
  EXPECT_TRUE(messagesEqualForStorageList(a, b));
  EXPECT_TRUE(messagesHavePrefix(a, {b[0]}));
  // The transcript line keeps the time; only the identity drops it.
  EXPECT_NE(EncodeTranscriptLine(a[0])->find("createdAt"), std::string::npos);
}

TEST(ContentIdentityTest, HtmlCharactersAreHashedEscaped) {
  provider::Message m = User("<b>");
  // This message has no creation time, so its transcript line is also its storage line and can
  // serve below as the expected hash input.
  auto line = EncodeTranscriptLine(m);
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(*line, R"({"role":"user","content":"\u003cb\u003e"})");
  auto ds = digestAndSizeSessionMessages({m});
  ASSERT_THAT(ds, IsOk());
  EXPECT_EQ(ds->size, static_cast<int64_t>(line->size()) + 1);
  EXPECT_EQ(hash::HexEncode(ds->digest), hash::Sha256Hex(*line + "\n"));
}

TEST(ContentIdentityTest, CompatibleSystemPrefixesAndBaselines) {
  provider::Message a = System("A"), b = System("B"), x = User("X");
  std::vector<provider::Message> ax{a, x};
  // Without their system messages this compares [X] with an empty prefix. In the next check only
  // ax has one to drop, leaving [X] against [X].
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(ax, {b}));
  EXPECT_TRUE(messagesHavePrefixWithCompatibleSystem(ax, {x}));
  EXPECT_FALSE(messagesHavePrefix(ax, {b}));
  EXPECT_TRUE(messagesCompatibleForStorageBaseline(ax, {x}));
  EXPECT_TRUE(messagesCompatibleForStorageBaseline(ax, {b, x}));
  EXPECT_FALSE(messagesCompatibleForStorageBaseline(ax, {b, User("Y")}));
  EXPECT_TRUE(messagesHavePrefix(ax, {}));
}

TEST(ContentIdentityTest, PrefixDepthAndAppendCoverage) {
  auto snap = Conversation(5);
  std::vector<provider::Message> first3(snap.begin(), snap.begin() + 3);
  Digest d = digestAndSizeSessionMessages(first3)->digest;
  EXPECT_EQ(messagesPrefixDigestDepth(snap, d), 3);
  // The search tests a digest after at least one message, so the empty list's digest is not found.
  EXPECT_EQ(messagesPrefixDigestDepth(snap, EmptyContentDigest()), -1);
  // The baseline is three messages deep: a disk list of four covers it, one of two does not.
  EXPECT_TRUE(appendCoversPersistedBaseline(snap, std::vector(snap.begin(), snap.begin() + 4), d));
  EXPECT_FALSE(appendCoversPersistedBaseline(snap, std::vector(snap.begin(), snap.begin() + 2), d));

  // A baseline saved under another system prompt is found with the disk's one.
  std::vector<provider::Message> disk{System("old"), User("q")};
  Digest base = digestAndSizeSessionMessages(disk)->digest;
  std::vector<provider::Message> now{System("new"), User("q"), Assistant("a")};
  // No prefix of now matches as it stands; with "old" put in front, the first two messages do, and
  // disk holds two.
  EXPECT_TRUE(appendCoversPersistedBaseline(now, disk, base));
}

TEST(WriterIDTest, HostIsSanitisedAndRandomPartFallsBack) {
  const std::string id = sessionWriterIDFor("my host.local", 77);
  EXPECT_TRUE(id.starts_with("my-host.local-77-")) << id;
  EXPECT_EQ(id.size(), std::string("my-host.local-77-").size() + 16);
  EXPECT_TRUE(sessionWriterIDFor("  ", 1).starts_with("unknown-host-1-"));
  // One hyphen per character, however many bytes it takes.
  EXPECT_TRUE(sessionWriterIDFor("h\xc3\xa9st", 2).starts_with("h-st-2-"));
  {
    // The enclosing block limits the failing source to the fallback checks, so the ids compared
    // below are made after it is gone.
    platform::ScopedRandomSource failing([](std::span<uint8_t>) -> Result<> { return Fail(Error::New("no")); });
    std::string fallback = sessionWriterIDFor("h", 3);
    std::string tail = fallback.substr(std::string("h-3-").size());
    // A present-day nanosecond count has 19 decimal digits, so length and digits together tell the
    // fallback from the 16 hex digits.
    EXPECT_GT(tail.size(), 16u) << fallback;
    EXPECT_EQ(tail.find_first_not_of("0123456789"), std::string::npos) << fallback;
  }
  EXPECT_EQ(SessionWriterID(), SessionWriterID());
  // Host and pid are the same in both ids, so the random tail has to make the difference.
  EXPECT_NE(newSessionWriterID(), newSessionWriterID());
}

}  // namespace
}  // namespace qm::store
