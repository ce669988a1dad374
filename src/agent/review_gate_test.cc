#include "agent/review_gate.h"

#include "agent/readiness.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;

// A witness comes only from the regular file itself, never through a link,
// and never from a file over 1 MiB.
TEST(ReviewWitness, FromDiskReadsOnlyTheRegularFileWithinTheCap) {
  testing::TempDir tmp;
  const fs::path file = tmp.Path() / "main.go";
  testing::WriteFile(file, "package main\n\nfunc main() {}\n");
  EXPECT_EQ(witnessFromDisk(file.string()), (std::vector<std::string>{"package main", "func main() {}"}));

  const fs::path secret = tmp.Path() / "secret.txt";
  testing::WriteFile(secret, "TOP SECRET\n");
  fs::create_symlink(secret, tmp.Path() / "link.go");
  EXPECT_TRUE(witnessFromDisk((tmp.Path() / "link.go").string()).empty());

  fs::create_directories(tmp.Path() / "dir");
  EXPECT_TRUE(witnessFromDisk((tmp.Path() / "dir").string()).empty());
  EXPECT_TRUE(witnessFromDisk((tmp.Path() / "missing.go").string()).empty());

  std::string big(1 << 20, 'a');
  testing::WriteFile(tmp.Path() / "exact.txt", big);
  EXPECT_FALSE(witnessFromDisk((tmp.Path() / "exact.txt").string()).empty());
  testing::WriteFile(tmp.Path() / "big.txt", big + "b");
  EXPECT_TRUE(witnessFromDisk((tmp.Path() / "big.txt").string()).empty());
}

TEST(ReviewGate, CoverageHintAndProductionPaths) {
  EXPECT_EQ(reviewCoverageHint({"src\\auth\\login.go", "b.go"}), " covering: src/auth/login.go, b.go");
  EXPECT_TRUE(reviewCoverageHint({}).starts_with("; the change reported no file paths, so establish"));
  EXPECT_EQ(productionPaths({"README.md", "src/a.go", ".git/config", "src/b.go"}),
            (std::vector<std::string>{"src/a.go", "src/b.go"}));
  EXPECT_EQ(productionPaths({"README.md", ".git/config"}), (std::vector<std::string>{"README.md"}));
}

// A read's output with Windows line ends shows the files whose witness lines
// are all in it; the shown paths are kept sorted and never repeated.
TEST(ReviewWitness, DecorateAddsEachFullyShownFileOnce) {
  const std::map<std::string, std::vector<std::string>> witnesses = {
      {"src/b.go", {"func b() {", "\treturn"}}, {"src/a.go", {"func a() {"}}, {"src/c.go", {"func c() {", "missing"}}};
  evidence::Receipt r;
  r.Showed = {"src/b.go"};
  decorateShownPaths(r, "func a() {\r\nfunc b() {\r\n\treturn\r\nfunc c() {\r\n", witnesses);
  EXPECT_EQ(r.Showed, (std::vector<std::string>{"src/a.go", "src/b.go"}));
}

}  // namespace
}  // namespace qm::agent
