/*
 * Writes small trees of command files into a temporary directory, loads them through LoadRoots or
 * Load, and compares names, bodies and errors with fixed expectations. The two helpers split a
 * loaded list by its Hidden flag and look up an entry by exact name, so listed commands and short
 * aliases can be checked apart. A table at the end runs RenderBody on its own, without files.
 */
#include "command/command.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>

#include "testing/temp_dir.h"

namespace qm::command {
namespace {

using testing::WriteFile;

class CommandLoad : public testing::TempDirTest {};

// Keeps the order of the loaded list, so comparing the result with a literal also checks the
// sorting.
std::vector<std::string> names(const std::vector<Command>& cs, bool hidden) {
  std::vector<std::string> out;
  for (const auto& c : cs)
    if (c.Hidden == hidden) out.push_back(c.Name);
  return out;
}

// The pointer goes into cs, so it holds only while that vector lives unchanged.
const Command* find(const std::vector<Command>& cs, std::string_view name) {
  for (const auto& c : cs)
    if (c.Name == name) return &c;
  return nullptr;
}

TEST_F(CommandLoad, NamesFrontMatterAndPrecedence) {
  auto user = dir() / "user", work = dir() / "work", acme = dir() / "acme", beta = dir() / "beta";
  WriteFile(user / "git" / "commit.md", "---\ndescription: Commit it\nargument-hint: <msg>\n---\n\n  body $1 \n");
  // The expected body is "review\nall": the byte order mark is dropped, CRLF becomes "\n" and the
  // last line end is trimmed. The upper-case extension still loads but stays part of the name.
  WriteFile(user / "Review.MD", "\xEF\xBB\xBFreview\r\nall\r\n");
  WriteFile(user / "same.md", "user");
  WriteFile(work / "same.md", "work");
  WriteFile(work / "ops" / "db" / "migrate.md", "m");
  WriteFile(work / "notes.txt", "not a command");
  WriteFile(acme / "deploy.md", "acme deploy");
  WriteFile(acme / "only.md", "acme only");
  WriteFile(beta / "deploy.md", "beta deploy");

  // Blanks around a plugin name must not reach the "acme:" prefix, and a folder that does not
  // exist must not raise an error. For "same", the later of the two plain roots wins.
  auto [cs, err] = LoadRoots({{acme.string(), " acme "},
                              {beta.string(), "beta"},
                              {user.string(), ""},
                              {work.string(), ""},
                              {(dir() / "missing").string(), ""}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(names(cs, false), (std::vector<std::string>{"Review.MD", "acme:deploy", "acme:only", "beta:deploy",
                                                        "git:commit", "ops:db:migrate", "same"}));
  // Two plugins carry "deploy": no alias; "only" gets its hidden alias.
  EXPECT_EQ(names(cs, true), (std::vector<std::string>{"only"}));
  const Command* commit = find(cs, "git:commit");
  ASSERT_NE(commit, nullptr);
  EXPECT_EQ(commit->Description, "Commit it");
  EXPECT_EQ(commit->ArgHint, "<msg>");
  EXPECT_EQ(commit->Body, "body $1");
  EXPECT_EQ(find(cs, "Review.MD")->Body, "review\nall");
  EXPECT_EQ(find(cs, "same")->Body, "work");
  const Command* only = find(cs, "only");
  EXPECT_EQ(only->Plugin, "acme");
  EXPECT_EQ(only->ShortName, "only");
  EXPECT_EQ(find(cs, "acme:deploy")->Body, "acme deploy");
}

TEST_F(CommandLoad, PlainFullNameWinsAndLinkCyclesStop) {
  auto user = dir() / "user", acme = dir() / "acme";
  WriteFile(user / "acme" / "deploy.md", "user's");
  WriteFile(acme / "deploy.md", "plugin's");
  // The link leads back to its own ancestor, so following it without a stop would never end. The
  // final count of two also shows that nothing was loaded twice through it.
  std::filesystem::create_directory_symlink(user, user / "acme" / "loop");
  auto [cs, err] = LoadRoots({{acme.string(), "acme"}, {user.string(), ""}});
  ASSERT_FALSE(err);
  EXPECT_EQ(find(cs, "acme:deploy")->Body, "user's");
  EXPECT_EQ(find(cs, "deploy")->Body, "plugin's");  // the short alias still points at the plugin's command
  EXPECT_EQ(cs.size(), 2u);
}

TEST_F(CommandLoad, UnreadableFileIsReportedAndOthersLoad) {
  WriteFile(dir() / "ok.md", "fine");
  WriteFile(dir() / "bad.md", "secret", 0000);
  // File mode bits do not bind a privileged user, so the test asks for real access instead of
  // relying on mode 0000.
  if (::access((dir() / "bad.md").c_str(), R_OK) == 0) {
    // A user that reads every file: a regular file whose read fails instead.
    std::filesystem::remove(dir() / "bad.md");
    // Opening this works, but reading at offset 0 fails because that address is not mapped.
    std::filesystem::create_symlink("/proc/self/mem", dir() / "bad.md");
  }
  auto [cs, err] = Load({dir().string()});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("command load: ")) << err.Message();
  EXPECT_EQ(names(cs, false), (std::vector<std::string>{"ok"}));
}

// An index out of range gives nothing, so "$5 $3" keeps its trailing blank. "$$" is taken as a
// pair first, which leaves ARGUMENTS as plain text. All digits belong to the index: "$12" is the
// twelfth word, not the first followed by "2", and an index too large for 64 bits counts as out of
// range.
TEST(CommandRender, Placeholders) {
  struct Case {
    std::string body;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"run $1 with $ARGUMENTS costs $$5 $3", {"a", "b"}, "run a with a b costs $5 "},
      {"$$ARGUMENTS", {"x"}, "$ARGUMENTS"},
      {"[$0]", {"a"}, "[]"},
      {"$1x", {"a"}, "ax"},
      {"$12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve"},
      {"$99999999999999999999", {"a"}, ""},
      {"$ARGUMENTS.", {}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderBody(c.body, c.args), c.want) << c.body;
}

}  // namespace
}  // namespace qm::command
