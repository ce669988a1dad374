/*
 * Checks claims in two ways: the Windows rules through an explicit style, and links and real files
 * in a temporary workspace under the host's style. The file tests also run writer tools through a
 * registry bound to a claim and look at the disk afterwards, to show that a refused call changed
 * nothing. The last test follows a parent's tool call from its arguments to the claim it reserves.
 */
#include "agent/subagent/write_claims.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/subagent/restricted_tools.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "tool/fake_tool_test.h"
#include "tool_builtin/write_file.h"

namespace qm::agent::subagent {
namespace {

namespace fs = std::filesystem;
using path::PathStyle;
using qm::testing::HasMessage;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// Normalises under C:\work. On a host of another style the disk is not consulted, so these folders
// need not exist. A failure is reported and yields the empty claim, which lets the test run on.
WritePathSet winClaim(std::vector<std::string> paths) {
  auto c = NormalizeWritePaths("C:\\work", paths, PathStyle::Windows);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : WritePathSet{};
}

TEST(WriteClaimsTest, WindowsNormalisationFoldsCaseAndRefusesBadEntries) {
  // "SRC/" is cleaned and folds to the key of "src", so the first spelling wins; src/main.go has a
  // key of its own and stays, although src already covers it.
  auto c = winClaim({"src", "SRC/", "src/main.go"});
  EXPECT_EQ(c.Paths, (std::vector<std::string>{"C:\\work\\src", "C:\\work\\src\\main.go"}));
  EXPECT_EQ(c.WorkspaceRoot, "C:\\work");
  EXPECT_FALSE(c.WholeWorkspace);

  struct bad {
    std::vector<std::string> paths;
    std::string message;
  };
  // The index in each message is that of the failing entry: "a" passes, so the glob is reported as
  // entry 1. The entry ..\other cleans to C:\other, outside the root, and its backslash is doubled
  // by the quoting.
  for (const auto& b : std::vector<bad>{
           {{"  "}, "write_paths[0]: path is required"},
           {{"a", "*.go"}, "write_paths[1]: globs are not allowed (\"*.go\")"},
           {{"..\\other"}, "write_paths[0]: path \"..\\\\other\" is outside the workspace"},
       }) {
    EXPECT_THAT(NormalizeWritePaths("C:\\work", b.paths, PathStyle::Windows), HasMessage(b.message));
  }
  EXPECT_THAT(NormalizeWritePaths(" ", {"a"}, PathStyle::Windows),
              HasMessage("workspace root is required for write_paths"));
  // No paths is not an error, and the claim carries no root even though one was given.
  auto none = NormalizeWritePaths("C:\\work", {}, PathStyle::Windows);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(none->WorkspaceRoot, "");
}

TEST(WriteClaimsTest, OverlapAndAllowsFollowContainmentWithoutCase) {
  auto src = winClaim({"src"});
  // Paths are set by hand here so that the odd spelling reaches the comparison without being
  // normalised.
  WritePathSet upper = src;
  upper.Paths = {"C:\\Work\\SRC\\x.go"};
  WritePathSet srcx = src;
  // Shares the text prefix of src but is its sibling, so a plain prefix test would wrongly report
  // an overlap.
  srcx.Paths = {"C:\\work\\srcx"};
  EXPECT_TRUE(src.Overlaps(upper));
  EXPECT_TRUE(upper.Overlaps(src));
  EXPECT_FALSE(src.Overlaps(srcx));
  auto whole = WholeWorkspaceWriteClaim("C:\\work", PathStyle::Windows);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Overlaps(src));
  // Two whole claims overlap only when one root holds the other.
  auto a = WholeWorkspaceWriteClaim("C:\\a", PathStyle::Windows), b = WholeWorkspaceWriteClaim("C:\\b", PathStyle::Windows);
  EXPECT_FALSE(a->Overlaps(*b));
  // The empty claim overlaps nothing, not even a whole workspace.
  EXPECT_FALSE(WritePathSet{}.Overlaps(*whole));

  auto docs = winClaim({"docs"});
  EXPECT_FALSE(docs.AllowsPath("C:\\work\\src\\a.go"));
  EXPECT_TRUE(docs.AllowsPath("C:\\work\\docs\\new\\a.md"));
  // The relative path is ..cache: two leading dots without a separator are part of a name, not a
  // step up.
  EXPECT_TRUE(docs.AllowsPath("C:\\work\\DOCS\\..cache"));
  EXPECT_FALSE(WritePathSet{}.AllowsPath("C:\\work\\docs"));
  EXPECT_EQ(whole->Roots(), std::vector<std::string>{"C:\\work"});
}

class WriteClaimsFilesTest : public qm::testing::TempDirTest {
 protected:
  // The folder is made canonical first because claims hold real paths; if the temporary folder
  // were reached through a link, the expected strings would not match. "elsewhere" is a sibling of
  // ws_, so it lies outside the workspace.
  void SetUp() override {
    ws_ = fs::canonical(dir()).string() + "/ws";
    fs::create_directories(ws_ + "/docs");
    fs::create_directories(ws_ + "/src");
    fs::create_directories(dir() / "elsewhere");
  }
  std::string ws_;
};

TEST_F(WriteClaimsFilesTest, AMissingFileBehindALinkIsClaimedAtTheLinksTarget) {
  const std::string target = fs::canonical(dir() / "elsewhere").string();
  fs::create_directory_symlink(target, ws_ + "/linked");
  // The target lies outside the workspace, so the claim is refused...
  EXPECT_THAT(NormalizeWritePaths(ws_, {"linked/new.txt"}),
              HasMessage("write_paths[0]: path \"linked/new.txt\" is outside the workspace"));
  // ...and a link inside the workspace claims its real folder.
  fs::create_directories(ws_ + "/real/sub");
  fs::create_directory_symlink(ws_ + "/real", ws_ + "/alias");
  // alias/sub exists and resolves to real/sub; the two missing names are appended unchanged.
  auto c = NormalizeWritePaths(ws_, {"alias/sub/missing/x.txt"});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Paths, std::vector<std::string>{ws_ + "/real/sub/missing/x.txt"});
  // The target is never created, so the link exists but cannot be followed.
  fs::create_symlink(ws_ + "/nowhere", ws_ + "/dangling");
  EXPECT_THAT(NormalizeWritePaths(ws_, {"dangling"}),
              HasMessage("write_paths[0]: cannot resolve symlink path \"" + ws_ + "/dangling\""));
}

TEST_F(WriteClaimsFilesTest, PathBoundWritersRefuseOutsideTheClaimBeforeRunning) {
  tool::builtin::WriterBinding b;
  // The tools themselves may write in the whole workspace, so the refusals below come from the
  // narrower claim on docs.
  b.confine.roots = {ws_};
  b.workDir = ws_;
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(std::make_shared<tool::FakeTool>("read_file", "{}", "does things", true));
  reg->Add(std::make_shared<tool::builtin::WriteFileTool>(b, nullptr));
  reg->Add(std::make_shared<tool::builtin::MoveFileTool>(b));
  reg->Add(std::make_shared<tool::FakeTool>("bash", "{}", "does things", false));
  reg->Add(std::make_shared<tool::FakeTool>("mcp__tracker__create_issue", "{}", "does things", false));
  auto claim = NormalizeWritePaths(ws_, {"docs"});
  ASSERT_TRUE(claim);
  auto bound = BindWritePaths(reg.get(), *claim, ws_, false);
  EXPECT_EQ(bound.registry->Names(), (std::vector<std::string>{"read_file", "write_file", "move_file"}));
  // Neither tool is read-only or a known writer, so no path check can be put around them and both
  // are dropped, in the order they were added.
  EXPECT_EQ(bound.dropped, (std::vector<std::string>{"bash", "mcp__tracker__create_issue"}));
  // With confinement asked for, only the built-in bash in the enforcing mode rebinds.
  EXPECT_EQ(BindWritePaths(reg.get(), *claim, ws_, true).dropped,
            (std::vector<std::string>{"bash", "mcp__tracker__create_issue"}));

  auto write = bound.registry->Get("write_file");
  EXPECT_THAT(write->Execute(Context(), R"({"path":"src/a.go","content":"x"})"),
              HasMessage("write path \"" + ws_ + "/src/a.go\" is outside this subagent's declared write_paths"));
  // The refusal must come before the tool runs, so no file may have appeared.
  EXPECT_FALSE(fs::exists(ws_ + "/src/a.go"));
  // docs/new does not exist yet: the claim check resolves docs and appends the rest, and the tool
  // then creates the folder.
  ASSERT_TRUE(write->Execute(Context(), R"({"path":"docs/new/a.md","content":"x"})"));
  EXPECT_EQ(ReadFile(ws_ + "/docs/new/a.md"), "x");
  // The wrapped tool must still offer the preview capability of the one it wraps.
  EXPECT_NE(tool::Capability<tool::Previewer>(write), nullptr);

  auto move = bound.registry->Get("move_file");
  // The source lies inside the claim and only the destination outside; one such path refuses the
  // whole move, so the file must stay where it was.
  EXPECT_THAT(move->Execute(Context(), R"({"source_path":"docs/new/a.md","destination_path":"src/a.md"})"),
              HasMessage("write path \"" + ws_ + "/src/a.md\" is outside this subagent's declared write_paths"));
  EXPECT_TRUE(fs::exists(ws_ + "/docs/new/a.md"));
  EXPECT_FALSE(fs::exists(ws_ + "/src/a.md"));
  EXPECT_THAT(move->Execute(Context(), R"({"source_path":"docs/new/a.md"})"),
              HasMessage("source_path and destination_path are required"));

  // An empty claim copies every tool.
  EXPECT_EQ(BindWritePaths(reg.get(), WritePathSet{}, ws_, false).registry->Len(), 5);
}

TEST_F(WriteClaimsFilesTest, AParentWriteOutsideTheWorkspaceReservesTheWholeWorkspace) {
  // The path parses but lies outside the workspace, so normalising fails and the claim widens
  // instead of the call failing.
  auto outside = parentWriteReservation(ws_, "edit_file", R"({"path":"/etc/hosts","old_string":"a","new_string":"b"})");
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->WholeWorkspace);
  auto inside = parentWriteReservation(ws_, "write_file", R"({"path":"src/x.go"})");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->Paths, std::vector<std::string>{ws_ + "/src/x.go"});
  // bash names no file in its arguments, so nothing narrower can be reserved.
  EXPECT_TRUE(parentWriteReservation(ws_, "bash", R"({"command":"make"})")->WholeWorkspace);
  EXPECT_TRUE(parentWriteClaim(ws_, {})->WholeWorkspace);
  EXPECT_EQ(parentWriteClaim(ws_, {"docs/a.md"})->Paths, std::vector<std::string>{ws_ + "/docs/a.md"});
  // Unlike a path outside the workspace, arguments that are no object give an error and no claim.
  EXPECT_THAT(parentWriteReservation(ws_, "write_file", "[1]"),
              HasMessage("could not parse write_file path for write reservation: invalid args: arguments must be a "
                         "JSON object"));
}

}  // namespace
}  // namespace qm::agent::subagent
