#include "mcp/workspace_fingerprint.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "hash/hash.h"
#include "testing/temp_dir.h"

namespace qm::mcp {
namespace {

namespace fs = std::filesystem;

class WorkspaceFingerprintTest : public qm::testing::TempDirTest {};

TEST_F(WorkspaceFingerprintTest, ResolvedPathDigest) {
  const fs::path real = fs::canonical(dir()) / "ws";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir() / "link");
  const std::string fp = WorkspaceFingerprint(real.string());
  EXPECT_EQ(fp, hash::Sha256Hex(real.string()));
  EXPECT_EQ(fp.size(), 64u);
  // Blanks, a link, a trailing separator and "sub/.." all name the same folder.
  EXPECT_EQ(WorkspaceFingerprint("  " + (dir() / "link").string() + "/ "), fp);
  EXPECT_EQ(WorkspaceFingerprint((real / "sub" / "..").string()), fp);
  // A folder that does not exist still has a fingerprint of its cleaned path.
  EXPECT_EQ(WorkspaceFingerprint((real / "gone" / ".").string()), hash::Sha256Hex((real / "gone").string()));
  EXPECT_EQ(WorkspaceFingerprint(""), "");
  EXPECT_EQ(WorkspaceFingerprint(" \t"), "");
}

}  // namespace
}  // namespace qm::mcp
