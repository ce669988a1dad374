#include "checkpoint/blobs.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

class BlobsTest : public qm::testing::TempDirTest {
 protected:
  std::string folder() const { return (dir() / "blobs").string(); }
};

TEST_F(BlobsTest, ContentIsStoredOnceUnderItsDigestAndVerifiedOnRead) {
  BlobStore b(folder());
  auto ref = b.Put("hello");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(b.path(*ref), folder() + "/2c/f2/" + *ref);
  EXPECT_EQ(qm::testing::FileMode(b.path(*ref)), 0600u);
  EXPECT_EQ(qm::testing::FileMode(dir() / "blobs" / "2c"), 0700u);
  const auto written = fs::last_write_time(b.path(*ref));
  EXPECT_EQ(*b.Put("hello"), *ref);
  EXPECT_EQ(fs::last_write_time(b.path(*ref)), written);  // an intact blob is not written again
  EXPECT_EQ(*b.Get(*ref), "hello");

  auto empty = b.Put("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Digest(""));
  EXPECT_EQ(fs::file_size(b.path(*empty)), 0u);

  // Tampered on disk: the read fails, Has says no, and the right bytes put it back.
  WriteFile(b.path(*ref), "hellO", 0600);
  auto bad = b.Get(*ref);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "blob " + *ref + " failed content-address verification: got " + Digest("hellO"));
  EXPECT_FALSE(b.Has(*ref));
  ASSERT_TRUE(b.Put("hello"));
  EXPECT_TRUE(b.Has(*ref));

  for (const std::string& invalid : {std::string("abc"), std::string(64, 'A')}) {
    auto r = b.Get(invalid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid blob ref \"" + invalid + "\"");
    EXPECT_FALSE(b.Has(invalid));
  }
  EXPECT_FALSE(BlobStore("").Put("x"));
  EXPECT_EQ(BlobStore("").Get(*ref).error().Message(), "blob store unavailable");
}

TEST_F(BlobsTest, PruneDeletesOnlyUnkeptBlobsAndSizeCountsEverything) {
  BlobStore never((dir() / "never").string());
  EXPECT_TRUE(never.Prune({}));
  auto [size, err] = never.Size();
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(err);

  BlobStore b(folder());
  const std::string keep = *b.Put("keep me");
  const std::string drop = *b.Put("drop me!");
  WriteFile(dir() / "blobs" / "ab" / "cd" / ".atomic-1.tmp", "123", 0600);  // an interrupted write
  WriteFile(dir() / "blobs" / Digest("flat"), "flat", 0600);                 // the earlier flat layout
  EXPECT_EQ(b.Size().first, 7 + 8 + 3 + 4);
  ASSERT_TRUE(b.Prune({keep}));
  EXPECT_TRUE(b.Has(keep));
  EXPECT_FALSE(fs::exists(b.path(drop)));
  EXPECT_FALSE(fs::exists(dir() / "blobs" / Digest("flat")));
  EXPECT_TRUE(fs::exists(dir() / "blobs" / "ab" / "cd" / ".atomic-1.tmp"));
  ASSERT_TRUE(b.Prune({}));
  EXPECT_FALSE(fs::exists(b.path(keep)));
  EXPECT_EQ(b.Size().first, 3);
  EXPECT_TRUE(b.Remove(keep));  // already gone: fine
}

// A turn does not walk every blob: the total counts what this store wrote
// and deleted since its first walk, and always agrees with a fresh walk of
// what it did itself; a damaged blob it rewrites makes it walk again.
TEST_F(BlobsTest, TheRunningTotalAgreesWithAWalkAfterEveryWriteAndDeletion) {
  BlobStore b(folder());
  auto walked = [&] { return BlobStore(folder()).Size().first; };
  EXPECT_EQ(b.Size().first, 0);
  std::vector<std::string> refs;
  for (int i = 1; i <= 20; ++i) refs.push_back(*b.Put(std::string(static_cast<size_t>(i) * 10, 'x')));
  ASSERT_TRUE(b.Put(std::string(50, 'x')));  // there already
  EXPECT_EQ(b.Size().first, 2100);
  EXPECT_EQ(b.Size().first, walked());
  ASSERT_TRUE(b.Remove(refs[0]));
  ASSERT_TRUE(b.Remove(refs[0]));
  ASSERT_TRUE(b.Prune({refs.begin() + 10, refs.end()}));
  EXPECT_EQ(b.Size().first, walked());
  WriteFile(b.path(refs[15]), "damaged", 0600);
  ASSERT_TRUE(b.Put(std::string(160, 'x')));
  EXPECT_EQ(b.Get(refs[15]).value(), std::string(160, 'x'));
  EXPECT_EQ(b.Size().first, walked());
  WriteFile(dir() / "blobs" / "stray", "12345", 0600);  // not this store's doing
  EXPECT_EQ(b.Measure().first, walked());
  EXPECT_EQ(b.Size().first, walked());
}

}  // namespace
}  // namespace qm::checkpoint
