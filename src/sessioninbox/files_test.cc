/*
 * Checks the inbox folder's helpers at two levels. The plain tests call preview, name, id and
 * manifest functions directly, mostly through tables of inputs and expected results. The FilesTest
 * cases place files in a real inbox folder, open or reload a Store, and then look at what was
 * kept, quarantined or salvaged. WithItem supplies the small valid manifest that the validation
 * and encoding tests alter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/random.h"
#include "sessioninbox/inbox_test.h"

namespace qm::sessioninbox {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(PreviewTextTest, Cases) {
  const std::string two_hundred(200, 'x');
  // A limit of 0 selects the default of 120. Form feed and the no-break space pass through because
  // they are not among the four characters that collapse. The literal with \xff is split in two
  // because a hex escape would otherwise swallow the b that follows.
  const struct {
    std::string in;
    int limit;
    std::string want;
  } cases[] = {
      {"  a \n\n b  ", 120, "a b"},
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"abc def", 4, "abc"},
      {two_hundred, 0, std::string(120, 'x') + "\u2026"},
      {"\xff\xfe\x80", 120, ""},
      {"a\fb\u00a0c", 120, "a\fb\u00a0c"},
      {"a\xff"
       "b",
       2, "ab"},
      {"\ufffd!", 120, "\ufffd!"},
      {"   ", 120, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewText(c.in, c.limit), c.want) << c.in;
}

TEST(ValidationTest, StemsAndKeys) {
  // Covers both sides of the 200-byte limit and device names with and without an extension. "com0"
  // passes because device numbers run from 1 to 9. The stem with a zero byte needs its length
  // given, or the string would end at "a".
  const struct {
    std::string stem;
    bool ok;
  } stems[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"NUL", false},
      {"con", false},
      {"CON.txt", false},
      {"lpt9", false},
      {"com0", true},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {" a", false},
      {"..", false},
      {".", false},
      {"a.b", true},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : stems) EXPECT_EQ(validBlobStem(c.stem), c.ok) << c.stem;
  const struct {
    std::string key;
    bool ok;
  } keys[] = {
      {std::string(1024, 'k'), true},  {std::string(1025, 'k'), false}, {" k", false}, {"k ", false}, {"", false},
      {std::string("k\0k", 3), false},
  };
  // The length is printed in place of the key, since some keys are over a thousand bytes long and
  // one holds a zero byte.
  for (const auto& c : keys) EXPECT_EQ(validIdempotencyKey(c.key), c.ok) << c.key.size();
}

TEST(RandomIDTest, VersionFourAndUniqueFallback) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = newRandomID();
    // The fixed 4 is the version digit, and the first digit of the fourth group is limited to 8,
    // 9, a or b by the variant bits.
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }
  // The failing source stays in place until the end of the test, so the ids below come from the
  // fallback, which has no dashes.
  platform::ScopedRandomSource broken([](std::span<uint8_t>) -> Result<> { return Failf("no entropy"); });
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // The calls follow each other so quickly that the clock may not move in between, which leaves
    // the counter to keep the ids apart.
    const std::string id = newRandomID();
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    ASSERT_TRUE(seen.insert(id).second) << "fallback id repeated: " << id;
  }
}

// The smallest manifest these tests need: one item with a valid id, intent and state. The blob
// name stays empty, so the id also serves as the stem.
manifest WithItem(std::string_view id, std::string_view state = "queued") {
  manifest m = emptyManifest("run");
  InboxItemMeta item;
  item.ID = std::string(id);
  item.Intent = "followup";
  item.State = std::string(state);
  m.Items.push_back(item);
  return m;
}

// Each case alters one valid manifest and expects the message of the first rule it breaks. The
// stray hash passes because hashes are looked up through the keys in Idempotency, so one without a
// key is not examined.
TEST(ManifestTest, ValidationRules) {
  const std::string hash(64, 'a');
  struct Case {
    std::string name;
    std::function<void(manifest&)> edit;
    std::string want;  // "" is valid
  };
  const std::vector<Case> cases = {
      {"valid", [](manifest&) {}, ""},
      {"negative revision", [](manifest& m) { m.Revision = -1; }, "invalid manifest version or revision"},
      {"bad id", [](manifest& m) { m.Items[0].ID = "a/b"; }, "invalid inbox item path"},
      {"bad blob name", [](manifest& m) { m.Items[0].BlobName = "NUL"; }, "invalid inbox item path"},
      {"duplicate", [](manifest& m) { m.Items.push_back(m.Items[0]); }, "duplicate inbox item id"},
      {"negative size", [](manifest& m) { m.Items[0].ByteSize = -1; }, "negative inbox item size"},
      {"acknowledged state", [](manifest& m) { m.Items[0].State = "acknowledged"; },
       "invalid inbox item intent or state"},
      {"upper-case checksum", [](manifest& m) { m.Items[0].Checksum = std::string(64, 'A'); },
       "invalid inbox item checksum"},
      {"key to missing item",
       [&](manifest& m) {
         // "zz" is not the id of an item; the manifest holds just "a".
         m.Idempotency["k"] = "zz";
         m.IdempotencyHashes["k"] = hash;
       },
       "idempotency key references missing item"},
      {"bad key", [&](manifest& m) { m.Idempotency[" k"] = "a"; }, "invalid idempotency key"},
      {"bad hash",
       [&](manifest& m) {
         m.Idempotency["k"] = "a";
         m.IdempotencyHashes["k"] = "xyz";
       },
       "invalid idempotency request hash"},
      {"missing hash v2", [&](manifest& m) { m.Idempotency["k"] = "a"; }, "missing idempotency request hash"},
      {"missing hash v1",
       [&](manifest& m) {
         // Version 1 may lack request hashes, so the same key without a hash that fails in the
         // case above is accepted here.
         m.SchemaVersion = 1;
         m.Idempotency["k"] = "a";
       },
       ""},
      {"bad receipt",
       [&](manifest& m) {
         // A receipt needs a full hash of 64 digits whatever the schema version, so "short" is
         // refused.
         m.Receipts["k"] = idempotencyReceipt{"a", "short", "deleted", nowUTC()};
       },
       "invalid idempotency receipt"},
      {"stray hash", [&](manifest& m) { m.IdempotencyHashes["other"] = "junk"; }, ""},
  };
  for (const Case& c : cases) {
    // A new manifest for each case keeps the edits apart.
    manifest m = WithItem("a");
    c.edit(m);
    Error e = validateManifest(&m, false);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
  }
  EXPECT_EQ(validateManifest(nullptr, false).Message(), "nil manifest");
}

TEST(ManifestTest, DecodeLeniencyForNewerAndItemsForms) {
  manifest odd = WithItem("a", "someday");
  // Version 3 is newer than the version 2 written here, so the unknown state "someday" is let
  // through. The same manifest marked as version 2 is refused below.
  odd.SchemaVersion = 3;
  auto bytes = encodeManifest(odd);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(decodeManifest(*bytes)) << "a newer schema validates leniently";
  odd.SchemaVersion = 2;
  bytes = encodeManifest(odd);
  auto strict = decodeManifest(*bytes);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "invalid inbox item intent or state");

  manifest empty = emptyManifest("r");
  bytes = encodeManifest(empty);
  EXPECT_THAT(*bytes, ::testing::HasSubstr("\"items\": []"));
  // An empty list can be written as [] or as null, chosen by ItemsNull. Reading null gives a plain
  // empty list and leaves the flag unset, so the difference does not survive a load.
  empty.ItemsNull = true;
  bytes = encodeManifest(empty);
  EXPECT_THAT(*bytes, ::testing::HasSubstr("\"items\": null"));
  auto back = decodeManifest(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Items.empty());
  EXPECT_FALSE(back->ItemsNull);
}

TEST(ManifestTest, RoundTripKeepsEveryField) {
  manifest m = WithItem("a");
  InboxItemMeta& item = m.Items[0];
  item.SessionID = "s";
  item.Revision = 4;
  item.BlobName = "a.b";
  item.Source = "web";
  // The seconds stand for the start of 2026 in UTC. The extra 5 nanoseconds prove that times keep
  // full precision, as the text ending in .000000005Z at the end shows.
  item.CreatedAt = Time(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(5);
  item.UpdatedAt = item.CreatedAt;
  item.Preview = "p <x>";
  item.ByteSize = 9;
  item.Checksum = std::string(64, 'b');
  item.Idempotency = "k";
  item.Refs = {RefSummary{"file", "a.md", "c0ffee", 3, "abc"}};
  item.BlockReason = "why";
  item.RunID = "r";
  m.Idempotency["k"] = "a";
  m.IdempotencyHashes["k"] = std::string(64, 'c');
  // The receipt names an item that is not in the list, which is allowed because receipts outlast
  // their items.
  m.Receipts["old"] = idempotencyReceipt{"gone", std::string(64, 'd'), "deleted", item.CreatedAt};
  m.Paused = m.Recovered = true;
  m.RecoveredN = 2;
  auto bytes = encodeManifest(m);
  ASSERT_TRUE(bytes);
  auto back = decodeManifest(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  auto again = encodeManifest(*back);
  // Comparing the second encoding with the first covers all encoded fields at once.
  EXPECT_EQ(*again, *bytes);
  EXPECT_THAT(*bytes, StartsWith("{\n  \"schemaVersion\": 2,\n  \"revision\": 0,\n  \"runId\": \"run\",\n"));
  EXPECT_TRUE(bytes->ends_with("}\n"));
  EXPECT_THAT(*bytes, ::testing::HasSubstr("\"createdAt\": \"2026-01-01T00:00:00.000000005Z\""));
}

TEST(ManifestTest, ReceiptPruning) {
  const Time now = Time(std::chrono::seconds(1767225600));
  manifest m = emptyManifest("r");
  // One receipt more than the limit of 512. Their ages run from 513 minutes for k000 down to 1
  // minute for k512, well within the lifetime, so the count limit alone removes k000.
  for (int i = 0; i < 513; ++i) {
    m.Receipts[fmt::format("k{:03d}", i)] =
        idempotencyReceipt{"a", std::string(64, 'a'), "deleted", now - std::chrono::minutes(513 - i)};
  }
  m.pruneReceipts(now);
  EXPECT_EQ(m.Receipts.size(), 512u);
  EXPECT_FALSE(m.Receipts.contains("k000")) << "the oldest goes first";

  manifest ages = emptyManifest("r");
  // The three receipts sit around the age rule: exactly at the lifetime stays, one nanosecond
  // beyond it goes, and a zero time goes as well.
  ages.Receipts["exact"] = idempotencyReceipt{"a", std::string(64, 'a'), "deleted", now - kReceiptTTL};
  ages.Receipts["older"] = idempotencyReceipt{"a", std::string(64, 'a'), "deleted", now - kReceiptTTL - 1ns};
  ages.Receipts["zero"] = idempotencyReceipt{"a", std::string(64, 'a'), "deleted", text::kZeroTime};
  ages.pruneReceipts(now);
  EXPECT_THAT(std::vector<std::string>({ages.Receipts.begin()->first}), ElementsAre("exact"));
  EXPECT_EQ(ages.Receipts.size(), 1u);
}

class FilesTest : public InboxTest {};

TEST_F(FilesTest, OrphanSweepAndSalvage) {
  Store s = OpenStore();
  Add(s, "kept");
  const std::string blobs = inbox() + "/blobs";
  // The body would decode, but the sweep judges by name: no item refers to "x", so it is moved.
  testing::WriteFile(blobs + "/x.json", "{\"submitText\":\"orphan\"}", 0600);
  testing::WriteFile(blobs + "/notes.txt", "n", 0600);
  std::filesystem::create_directory(blobs + "/sub");
  (void)s.Snapshot();  // a clean load sweeps
  // Two entries remain: the blob of the item added above and the folder, which the sweep skips.
  EXPECT_EQ(Names(blobs).size(), 2u) << "the referenced blob and the folder stay";
  EXPECT_TRUE(std::filesystem::is_directory(blobs + "/sub"));
  const auto q = Names(inbox() + "/quarantine");
  ASSERT_EQ(q.size(), 2u);
  // Both kinds of stray file keep their name and gain a time suffix, whether or not they end in
  // ".json".
  EXPECT_THAT(q[0], MatchesRegex("notes\\.txt\\.[0-9]+"));
  EXPECT_THAT(q[1], MatchesRegex("x\\.json\\.[0-9]+"));
}

TEST_F(FilesTest, CorruptManifestSalvagesDecodableBlobsInNameOrder) {
  const std::string blobs = inbox() + "/blobs";
  testing::WriteFile(blobs + "/b.json", "{\"displayText\":\"bee\"}", 0600);
  // The text is blank but the JSON is valid, so the blob is salvaged and its preview falls back to
  // the fixed words.
  testing::WriteFile(blobs + "/a.json", "{\"submitText\":\"  \"}", 0600);
  testing::WriteFile(blobs + "/c.json", "not json", 0600);
  testing::WriteFile(manifestPath(), "{broken", 0600);
  // Opening the store finds the broken manifest, moves it aside and builds a new one from the
  // blobs that decode.
  Store s = OpenStore();
  EXPECT_TRUE(std::filesystem::exists(blobs + "/c.json")) << "an undecodable blob stays where it is";
  const auto q = Names(inbox() + "/quarantine");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_THAT(q[0], MatchesRegex("manifest\\.json\\.manifest-corrupt\\.[0-9]+"));
  const InboxSnapshot snap = s.Snapshot();
  // The recovered manifest starts at revision 0 and its single commit raises that to 1.
  EXPECT_EQ(snap.Revision, 1);
  EXPECT_TRUE(snap.Paused);
  EXPECT_TRUE(snap.Recovered);
  // Blobs a and b count as recovered; c could not be decoded and is left out.
  EXPECT_EQ(snap.RecoveredN, 2);
  ASSERT_EQ(snap.Items.size(), 2u);
  EXPECT_EQ(snap.Items[0].ID, "a");
  EXPECT_EQ(snap.Items[0].Preview, "(salvaged body)");
  EXPECT_EQ(snap.Items[1].ID, "b");
  EXPECT_EQ(snap.Items[1].Preview, "bee");
  for (const auto& item : snap.Items) {
    EXPECT_EQ(item.State, "uncertain");
    EXPECT_EQ(item.BlockReason, "salvaged after corrupt manifest");
  }
  EXPECT_FALSE(std::filesystem::exists(blobs + "/c.json")) << "the next clean load sweeps it aside";
}

TEST_F(FilesTest, CorruptManifestWithoutBlobsWritesNullItems) {
  std::filesystem::create_directories(inbox());
  // The text is valid JSON but a list where an object is expected, so it is treated as a corrupt
  // manifest. With no blobs to salvage, the list of items is written as null.
  testing::WriteFile(manifestPath(), "[]", 0600);
  Store s = OpenStore();
  EXPECT_THAT(testing::ReadFile(manifestPath()), ::testing::HasSubstr("\"items\": null"));
  EXPECT_EQ(s.Snapshot().RecoveredN, 0);
}

TEST_F(FilesTest, ReadRegularFileRefusals) {
  const std::string f = (tmp() / "f").string();
  testing::WriteFile(f, "12345", 0600);
  std::filesystem::create_symlink(f, tmp() / "link");
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(*readRegularFile(f, 5), "12345");
  EXPECT_EQ(readRegularFile(f, 4).error().Message(), "file exceeds 4 bytes");
  // The link leads to a file that reads well directly, so the refusal comes from the link itself.
  EXPECT_EQ(readRegularFile((tmp() / "link").string(), 0).error().Message(), "refusing non-regular file");
  EXPECT_EQ(readRegularFile(tmp().string(), 0).error().Message(), "refusing non-regular file");
  EXPECT_THAT(readRegularFile((tmp() / "none").string(), 0).error().Message(),
              ::testing::EndsWith("no such file or directory"));
  EXPECT_EQ(validatePrivateDir((tmp() / "link").string()).error().Message(), "refusing non-directory or symlink");
}

TEST_F(FilesTest, RemoveDir) {
  Store s = OpenStore();
  Add(s, "x");
  ASSERT_TRUE(std::filesystem::exists(inbox()));
  EXPECT_TRUE(RemoveDir(session()));
  EXPECT_FALSE(std::filesystem::exists(inbox()));
  EXPECT_TRUE(RemoveDir(session())) << "a missing folder is no error";
  // A blank session path yields no inbox folder, and the call succeeds without removing anything.
  EXPECT_TRUE(RemoveDir("  "));
}

// Folders must be open to their owner alone, and so must the manifest and the lock file, because
// the inbox holds prompt text.
TEST_F(FilesTest, NewFoldersArePrivate) {
  Store s = OpenStore();
  Add(s, "x");
  EXPECT_EQ(testing::FileMode(inbox()), 0700u);
  EXPECT_EQ(testing::FileMode(inbox() + "/blobs"), 0700u);
  EXPECT_EQ(testing::FileMode(manifestPath()), 0600u);
  EXPECT_EQ(testing::FileMode(inbox() + "/transaction.lock"), 0600u);
}

}  // namespace
}  // namespace qm::sessioninbox
