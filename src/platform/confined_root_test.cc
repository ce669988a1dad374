#include "platform/confined_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// The shapes a hostile tree holds, read through the root in both lookup modes:
// each answers at once with a refusal that names the file and says why.
class ConfinedRead : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SetConfinedRootKernelSupportForTest(GetParam());
    fs::create_directories(root_ / "sub");
    WriteFile(root_ / "ok.md", "hello");
    WriteFile(root_ / "sub" / "exact.md", std::string(8, 'x'));
    WriteFile(root_ / "big.md", std::string(9, 'x'));
    WriteFile(outside_, "secret");
    fs::create_symlink("/dev/zero", root_ / "zero.md");
    fs::create_symlink(outside_, root_ / "out.md");
    fs::create_symlink("../outside.txt", root_ / "up.md");
    fs::create_symlink("ok.md", root_ / "inner.md");
    fs::create_symlink(root_ / "ok.md", root_ / "absinner.md");
    ASSERT_EQ(::mkfifo((root_ / "fifo.md").c_str(), 0600), 0);
    fs::create_symlink("fifo.md", root_ / "tofifo.md");
  }
  void TearDown() override { SetConfinedRootKernelSupportForTest(true); }

  qm::testing::TempDir tmp_;
  fs::path root_ = tmp_.Path() / "root";
  fs::path outside_ = tmp_.Path() / "outside.txt";
};

TEST_P(ConfinedRead, RefusesEveryShapeButARegularFileWithinTheLimit) {
  auto root = ConfinedRoot::Open(root_.string());
  ASSERT_TRUE(root);
  const std::string r = root_.string();
  struct Case {
    std::string rel;
    std::string want;  // the content, or the refusal's text
    bool ok;
    bool link = false;  // the walk refuses it as a link, whatever its target
  };
  const std::vector<Case> cases = {
      {"ok.md", "hello", true},
      {"sub/exact.md", std::string(8, 'x'), true},
      {"big.md", r + "/big.md is larger than 8 bytes", false},
      {"zero.md", r + "/zero.md leads out of " + r, false, true},
      {"out.md", r + "/out.md leads out of " + r, false, true},
      {"up.md", r + "/up.md leads out of " + r, false, true},
      {"fifo.md", r + "/fifo.md is not a regular file", false},
      {"sub", r + "/sub is not a regular file", false},
      {"../outside.txt", r + "/../outside.txt leads out of " + r, false},
  };
  for (const Case& c : cases) {
    // A FIFO with no writer would block a plain open: the read must come back at once.
    auto got = std::async(std::launch::async, [&] { return (*root)->ReadFile(c.rel, 8); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.rel;
    auto data = got.get();
    if (c.ok) {
      ASSERT_TRUE(data) << c.rel << ": " << data.error().Message();
      EXPECT_EQ(*data, c.want);
    } else {
      ASSERT_FALSE(data) << c.rel;
      EXPECT_EQ(data.error().Message(), c.link && !GetParam() ? r + "/" + c.rel + " is a link" : c.want) << c.rel;
    }
  }
  // A link that stays inside is followed by the kernel's lookup; the walk refuses every link.
  auto inner = (*root)->ReadFile("inner.md", 8);
  if (GetParam()) {
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(*inner, "hello");
  } else {
    ASSERT_FALSE(inner);
    EXPECT_TRUE(Is(inner.error(), ErrLeavesRoot));
  }
  auto missing = (*root)->ReadFile("none.md", 8);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsMissing(missing.error())) << missing.error().Message();
  auto fifo = (*root)->ReadFile("tofifo.md", 8);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(Is(fifo.error(), GetParam() ? ErrNotRegularFile : ErrLeavesRoot)) << fifo.error().Message();
}

TEST_P(ConfinedRead, PathFormsCheckTheirRootsToo) {
  const std::string r = root_.string();
  auto below = ReadFileBelow(r, r + "/sub/exact.md", 8);
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_EQ(*below, std::string(8, 'x'));
  // An absolute link that stays inside is read by its resolved path, in both modes.
  auto absInner = ReadFileBelow(r, r + "/absinner.md", 8);
  ASSERT_TRUE(absInner) << absInner.error().Message();
  EXPECT_EQ(*absInner, "hello");
  auto outside = ReadFileBelow(r, outside_.string(), 64);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(Is(outside.error(), ErrLeavesRoot));
  EXPECT_EQ(outside.error().Message(), outside_.string() + " leads out of " + r);

  auto named = ReadNamedFile(r + "/ok.md", 8);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, "hello");
  auto zero = ReadNamedFile(r + "/zero.md", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), r + "/zero.md is a link out of its folder");
  auto fifo = ReadNamedFile(r + "/fifo.md", 8);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(Is(fifo.error(), ErrNotRegularFile));

  // The user's own file may be a link anywhere; a device, FIFO or oversized file is still refused.
  auto linked = ReadRegularFile(r + "/out.md", 64);
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(*linked, "secret");
  for (const std::string name : {"zero.md", "fifo.md", "tofifo.md"}) {
    auto got = ReadRegularFile(r + "/" + name, 64);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), r + "/" + name + " is not a regular file");
  }
  auto big = ReadRegularFile(r + "/big.md", 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), r + "/big.md is larger than 8 bytes");
}

// A bound far above the file takes room for the file, not for the bound: a
// settings file read under a 16 MiB cap holds kilobytes. Input of unknown
// length (a pipe) still comes whole, up to the bound.
TEST(OpenedFileRead, TakesRoomForWhatComesNotForTheBound) {
  qm::testing::TempDir tmp;
  WriteFile(tmp.Path() / "small.toml", "model = \"m\"\n");
  auto root = ConfinedRoot::Open(tmp.Path().string());
  ASSERT_TRUE(root) << root.error().Message();
  auto f = (*root)->OpenFile("small.toml");
  ASSERT_TRUE(f) << f.error().Message();
  auto small = (*f)->ReadUpTo(size_t{16} << 20);
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, "model = \"m\"\n");
  EXPECT_LT(small->capacity(), size_t{64} << 10);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sent(300 * 1024, 'p');
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      const ssize_t n = ::write(fds[1], sent.data() + at, sent.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  OpenedFile pipe(fds[0]);
  auto all = pipe.ReadUpTo(size_t{1} << 20);
  writer.join();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->size(), sent.size());
  std::string capped;
  ASSERT_TRUE((*root)->OpenFile("small.toml").value()->ReadUpToInto(capped, 5));
  EXPECT_EQ(capped, "model");
}

INSTANTIATE_TEST_SUITE_P(Lookups, ConfinedRead, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace qm::platform
