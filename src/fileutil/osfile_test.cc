#include "fileutil/osfile.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::fileutil::osfile {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A read is sized from the file, so each size, offset and limit around the
// file's end must still give exactly the bytes asked for and no more.
TEST(ReaderTest, ReadAtGivesTheBytesAtOffsetsUpToTheLimit) {
  testing::TempDir dir;
  const std::string data = Pattern(300 << 10);
  const auto path = dir.Path() / "f";
  testing::WriteFile(path, data);
  auto r = OpenRead(path);
  ASSERT_TRUE(r.has_value());
  const struct {
    int64_t offset;
    size_t n;
  } cases[] = {{0, 0},           {0, 1},           {0, 4096},          {0, data.size() - 1}, {0, data.size()},
               {0, data.size() + 1}, {0, size_t{128} << 20}, {1000, 70000}, {100000, size_t{1} << 30},
               {static_cast<int64_t>(data.size()), 10}, {static_cast<int64_t>(data.size()) + 5, 10}};
  for (const auto& c : cases) {
    auto got = r->ReadAt(c.offset, c.n);
    ASSERT_TRUE(got.has_value()) << c.offset << "+" << c.n;
    const size_t at = std::min(static_cast<size_t>(c.offset), data.size());
    EXPECT_EQ(*got, data.substr(at, c.n)) << c.offset << "+" << c.n;
  }
}

// A file whose size says nothing (the system's own report files) is read on
// to its end all the same.
TEST(ReaderTest, ReadAtReadsFilesThatReportNoSize) {
  auto r = OpenRead("/proc/self/status");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Size().value_or(-1), 0);
  auto got = r->ReadAt(0, size_t{1} << 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with("Name:")) << *got;
  EXPECT_TRUE(got->ends_with("\n"));
}

}  // namespace
}  // namespace qm::fileutil::osfile
