/*
 * Pins down how the session store spells and resolves paths, and what removing a session takes
 * with it. The name tests work on plain strings. The Windows tests hand canonicalSessionPathWith a
 * rule set with a made-up disk and working folder, while the host tests build real folders and
 * links in a temporary directory. The memo test first records keys with no memo in scope, then
 * asks for the same keys under one, so the two ways can be compared. The last test runs
 * RemoveSessionArtifacts twice over one session.
 */
#include "store/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "store/folder_memo.h"
#include "store/layout.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

// Blanks are trimmed before the extension is looked for, so "  /s/abc.jsonl \n" still loses it.
// ".json" is not ".jsonl": "/s/abc.json" keeps its whole name and becomes "/s/abc.json.inbox".
TEST(SessionPathsTest, CompanionNames) {
  const struct {
    const char* in;
    const char* inbox;
  } cases[] = {
      {"/s/abc.jsonl", "/s/abc.inbox"},
      {"  /s/abc.jsonl \n", "/s/abc.inbox"},
      {"/s/abc", "/s/abc.inbox"},
      {"/s/abc.json", "/s/abc.json.inbox"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionInboxDir(c.in), c.inbox) << c.in;
  EXPECT_EQ(SessionContext("/s/a.jsonl"), "/s/a.context.json");
  EXPECT_EQ(SessionJobsDir(" /s/a.jsonl"), "/s/a.jobs");
  EXPECT_EQ(SessionOutputsDir("/s/a.jsonl"), "/s/a.outputs");
  EXPECT_EQ(SessionRecoveryState("/s/a.jsonl"), "/s/a.recovery.json");
  EXPECT_EQ(SessionCleanupPending("/s/a.jsonl"), "/s/a.cleanup-pending.json");
  EXPECT_EQ(SessionJobsDir(""), "");
}

// The cut is at the last dot, so the one inside a timestamp stays:
// "20250115-103045.123456789-main.jsonl" loses just ".jsonl". A backslash separates path elements
// as a slash does.
TEST(SessionPathsTest, BranchIDIsTheBaseNameLessItsExtension) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/s/20250115-103045.123456789-main.jsonl", "20250115-103045.123456789-main"},
      {"C:\\s\\x.jsonl", "x"},
      {"/s/noext", "noext"},
      {"/s/a.b.c", "a.b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchID(c.in), c.want) << c.in;
}

TEST(SessionPathsTest, SidecarSetsAndNameTests) {
  auto files = SessionSidecarFiles("C:\\s\\a.jsonl");
  // The order is part of the contract, so positions are checked as well as the count.
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files.front(), "C:\\s\\a.jsonl.meta");
  EXPECT_EQ(files[2], "C:\\s\\a.events.jsonl");
  EXPECT_EQ(files.back(), "C:\\s\\a.context.json");
  // With no extension to drop, the stem is the whole path, so the meta file is "a.meta" here and
  // "a.jsonl.meta" above.
  auto bare = SessionSidecarFiles("C:\\s\\a");
  EXPECT_EQ(bare[0], "C:\\s\\a.meta");
  EXPECT_EQ(bare[1], "C:\\s\\a.goal-state.json");
  EXPECT_TRUE(SessionSidecarFiles(" ").empty());
  EXPECT_EQ(SessionSidecarDirs("/s/a.jsonl"), std::vector<std::string>{"/s/a.outputs"});

  EXPECT_TRUE(IsSessionTranscriptName("a-recovery-0123456789abcdef.jsonl"));
  EXPECT_TRUE(IsSessionTranscriptName("  a.jsonl \n"));
  // Companion logs may end in ".jsonl" too, so the extension alone does not make a transcript.
  for (const char* no : {"a.events.jsonl", "a.wire.jsonl", "a.conflicts.jsonl", "a.guardian.jsonl",
                         "a.superseded.jsonl.bak", "a.json"}) {
    EXPECT_FALSE(IsSessionTranscriptName(no)) << no;
  }
  EXPECT_TRUE(IsSubagentTranscriptName("/s/subagent-1.jsonl"));
  // The prefix counts in the base name, not in a parent folder.
  EXPECT_FALSE(IsSubagentTranscriptName("/subagent-x/a.jsonl"));
  // An empty stem has no owner: the answer is "" and not ".jsonl".
  EXPECT_EQ(SessionPathForOutputsDir(".outputs"), "");
  EXPECT_EQ(SessionPathForOutputsDir("a.outputs"), "a.jsonl");
  EXPECT_EQ(SessionPathForOutputsDir("a.output"), "");
  EXPECT_EQ(SessionMeta("/s/a.jsonl"), "/s/a.jsonl.meta");
  EXPECT_EQ(SessionFileLock("/s/a.jsonl"), "/s/a.jsonl.lock");
  EXPECT_EQ(SessionEventLogDamaged("/s/a.jsonl"), "/s/a.events.jsonl.damaged");
}

TEST(SessionPathsTest, RemoteWorkspaceSlug) {
  EXPECT_EQ(RemoteWorkspaceSlug("/"), "root-cbf29ce484222325");
  EXPECT_EQ(RemoteWorkspaceSlug("/home/u/proj/"), "home-u-proj-143becae573131b5");
  const std::string long_name(200, 'a');
  std::string bounded = boundRemoteComponent(long_name, 180);
  // The tail is a dash and 16 hex digits, 17 bytes, which leaves 180 - 17 = 163 for the prefix.
  EXPECT_EQ(bounded.size(), 180u);
  EXPECT_EQ(bounded.substr(0, 163), std::string(163, 'a'));
  // A cut inside a character backs off to its start.
  std::string wide = std::string(162, 'a') + "\xc3\xa9" + std::string(30, 'b');
  // The two-byte character fills bytes 162 and 163, so a cut at 163 would split it. The prefix
  // stops at 162, and 162 + 17 = 179.
  std::string cut = boundRemoteComponent(wide, 180);
  EXPECT_EQ(cut.size(), 179u);
  EXPECT_EQ(cut[162], '-');
  EXPECT_EQ(boundRemoteComponent("short", 180), "short");
  EXPECT_LE(RemoteWorkspaceSlug("/" + std::string(400, 'x')).size(), 197u);
}

// Rules over a pretend disk that holds just the listed paths. Lookup ignores case and answers with
// the listed spelling; a path not in the list gives nullopt, as one that does not exist. The
// lambda copies the list, so the rules outlive the argument.
CanonicalPathRules WindowsRules(std::vector<std::string> existing) {
  CanonicalPathRules r;
  r.style = path::PathStyle::Windows;
  r.fold_case = true;
  r.resolve = [existing](std::string_view p) -> std::optional<std::string> {
    for (const auto& e : existing) {
      if (text::EqualFold(e, p)) return e;
    }
    return std::nullopt;
  };
  r.cwd = [] { return std::optional<std::string>("C:\\Users\\u"); };
  return r;
}

TEST(CanonicalSessionPathTest, WindowsSpellingsMeetInOneKey) {
  auto rules = WindowsRules({"C:\\Work\\S", "C:\\Work", "C:\\"});
  const std::string a = canonicalSessionPathWith("C:\\Work\\S\\a.jsonl", rules);
  EXPECT_EQ(a, "c:\\work\\s\\a.jsonl");
  // Blanks, "..", and letter case all vanish from the key: this spelling names the same file as
  // the one above.
  EXPECT_EQ(canonicalSessionPathWith(" c:\\work\\s\\..\\s\\A.JSONL ", rules), a);
  // A folder yet to be made resolves through its nearest existing ancestor.
  EXPECT_EQ(canonicalSessionPathWith("C:\\Work\\new\\deeper\\b.jsonl", rules), "c:\\work\\new\\deeper\\b.jsonl");
  // With nothing on the pretend disk, the long-path prefix has to go by string work alone. The
  // "unc" form turns back into a plain \\host\share path.
  EXPECT_EQ(canonicalSessionPathWith("\\\\?\\C:\\Work\\S\\a.jsonl", WindowsRules({})), "c:\\work\\s\\a.jsonl");
  EXPECT_EQ(canonicalSessionPathWith("\\\\?\\unc\\host\\share\\a.jsonl", WindowsRules({})), "\\\\host\\share\\a.jsonl");
  EXPECT_EQ(canonicalSessionPathWith("rel\\a.jsonl", WindowsRules({})), "c:\\users\\u\\rel\\a.jsonl");
}

TEST(CanonicalSessionPathTest, HostPathsResolveThroughLinksAndKeepTheirCase) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Path() / "Real");
  std::filesystem::create_directory_symlink(dir.Path() / "Real", dir.Path() / "link");
  // The temporary folder may itself lie behind a link, so the expected path starts from its
  // canonical form.
  const std::string real = (std::filesystem::canonical(dir.Path()) / "Real" / "a.jsonl").string();
  EXPECT_EQ(CanonicalSessionPath((dir.Path() / "link" / "a.jsonl").string()), real);
  EXPECT_EQ(CanonicalSessionPath((dir.Path() / "link" / "x" / ".." / "a.jsonl").string()), real);
  EXPECT_EQ(CanonicalSessionPath("  "), "");
  EXPECT_EQ(canonicalSessionLocation((dir.Path() / "Real" / "a.jsonl").string()), real);
}

TEST(CanonicalSessionPathTest, AFolderMemoGivesTheKeysOfAFullResolution) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.Path());
  fs::create_directories(root / "Real");
  fs::create_directories(root / "Other");
  fs::create_directory_symlink(root / "Real", root / "link");
  testing::WriteFile(root / "Real" / "t.jsonl", "x");
  testing::WriteFile(root / "Other" / "x.jsonl", "x");
  fs::create_symlink(root / "Other" / "x.jsonl", root / "Real" / "out.jsonl");
  fs::create_symlink(root / "nowhere.jsonl", root / "Real" / "dangling.jsonl");
  const std::string cases[] = {
      (root / "link" / "t.jsonl").string(),
      (root / "link" / "out.jsonl").string(),  // a transcript that is a link keys through its target
      (root / "link" / "dangling.jsonl").string(),
      (root / "link" / "missing.jsonl").string(),
      (root / "link" / "new" / "deeper" / "b.jsonl").string(),
      (root / "Real" / "t.jsonl").string(),
      (root / "link").string(),
  };
  // Taken before the memo below exists, so these are the results of full resolutions.
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& c : cases) want.emplace_back(CanonicalSessionPath(c), canonicalSessionLocation(c));
  EXPECT_EQ(want[0].first, (root / "Real" / "t.jsonl").string());
  EXPECT_EQ(want[1].first, (root / "Other" / "x.jsonl").string());
  {
    SessionFolderMemo memo;
    SessionFolderMemo inner;  // joins the outer one
    // The second round repeats each question after the memo has seen it, so a remembered folder
    // must give the same key as a fresh one.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(CanonicalSessionPath(cases[i]), want[i].first) << cases[i] << " round " << round;
        EXPECT_EQ(canonicalSessionLocation(cases[i]), want[i].second) << cases[i] << " round " << round;
      }
    }
    // Files change within a save: each call still looks at the file itself.
    const std::string missing = cases[3];
    // This path was asked for in both rounds while it did not exist; that earlier answer must not
    // stand in the way now.
    testing::WriteFile(missing, "now here");
    EXPECT_EQ(CanonicalSessionPath(missing), (root / "Real" / "missing.jsonl").string());
    // A plain file becomes a link to another folder, and its key must follow the link although its
    // own folder is already known.
    fs::remove(root / "Real" / "t.jsonl");
    fs::create_symlink(root / "Other" / "x.jsonl", root / "Real" / "t.jsonl");
    EXPECT_EQ(CanonicalSessionPath(cases[0]), (root / "Other" / "x.jsonl").string());
  }
}

TEST(RemoveSessionArtifactsTest, RemovesEverythingAndToleratesMissingFiles) {
  testing::TempDir dir;
  const std::string s = (dir.Path() / "a.jsonl").string();
  testing::WriteFile(s, "x");
  testing::WriteFile(dir.Path() / "a.jsonl.meta", "{}");
  testing::WriteFile(dir.Path() / "a.events.jsonl", "{}");
  testing::WriteFile(dir.Path() / "a.outputs" / "o.txt", "o");
  testing::WriteFile(dir.Path() / "extra.txt", "e");
  testing::WriteFile(dir.Path() / "a.inbox" / "keep", "k");
  // The empty string among the extra paths must be passed over without an error.
  EXPECT_THAT(RemoveSessionArtifacts(s, {(dir.Path() / "extra.txt").string(), ""}), testing::IsOk());
  for (const char* gone : {"a.jsonl", "a.jsonl.meta", "a.events.jsonl", "a.outputs", "extra.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "a.inbox" / "keep")) << "handled by name elsewhere";
  // Everything is gone by now, so a repeated removal must succeed too.
  EXPECT_THAT(RemoveSessionArtifacts(s), testing::IsOk());
}

}  // namespace
}  // namespace qm::store
