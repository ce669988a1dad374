/*
 * Checks which text a Config resolves as its system prompt: inline text, a prompt file or the
 * built-in default. The tests set the prompt fields on a fresh Default() and resolve them against
 * the workspace folder or the home root. Failures are checked by their message and by the
 * systemPromptFileError found in the returned error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/system_prompt.h"
#include "config/test_env.h"
#include "fileutil/osfile.h"
#include "testing/temp_dir.h"
#include "text/quote.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class SystemPromptTest : public ConfigEnvTest {
 protected:
  // Builds the path only; InlineAndBuiltIn resolves against it without creating the folder.
  fs::path ws() const { return dir() / "ws"; }
};

TEST_F(SystemPromptTest, InlineAndBuiltIn) {
  Config c = Default();
  c.Agent.SystemPrompt = "  custom  ";
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(ws().string()), "  custom  ");
  // Text made only of whitespace counts as unset and gives way to the default, while the spaces
  // around custom above are kept.
  c.Agent.SystemPrompt = " \n ";
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(ws().string()), std::string(kDefaultSystemPrompt));
  EXPECT_EQ(c.InlineSystemPrompt(), std::string(kDefaultSystemPrompt));
}

TEST_F(SystemPromptTest, FileWinsOverInline) {
  WriteFile(ws() / "prompt.md", "\n  from file \n");
  Config c = Default();
  c.Agent.SystemPrompt = "inline";
  c.Agent.SystemPromptFile = "prompt.md";
  c.systemPromptFileSource = SystemPromptFileSource::Project;
  // File text loses the whitespace at both ends, unlike inline text, whichever source named the
  // file.
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(ws().string()), "from file");
  c.systemPromptFileSource = SystemPromptFileSource::User;
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(ws().string()), "from file");
}

TEST_F(SystemPromptTest, ProjectFileMustStayInside) {
  Config c = Default();
  c.systemPromptFileSource = SystemPromptFileSource::Project;
  // a/../../x starts inside but ends one level above the root. The drive path and the device name
  // are refused wherever the test runs.
  for (const char* p : {"../outside.md", "/etc/passwd", "a/../../x", "C:\\x.md", "nul.txt"}) {
    c.Agent.SystemPromptFile = p;
    auto r = c.ResolveSystemPromptForRoot(ws().string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(),
              "project system_prompt_file " + text::Quote(p) + " must be a relative path within the workspace");
  }
  // A link that leads out of the workspace is refused when opened.
  WriteFile(dir() / "secret.md", "secret");
  fs::create_directories(ws());
  fs::create_symlink(dir() / "secret.md", ws() / "link.md");
  c.Agent.SystemPromptFile = "link.md";
  auto r = c.ResolveSystemPromptForRoot(ws().string());
  ASSERT_FALSE(r);
  const auto* e = As<systemPromptFileError>(r.error());
  ASSERT_NE(e, nullptr);
  // The link exists, so its refusal must not be reported as a missing file.
  EXPECT_FALSE(e->allMissing);
  EXPECT_EQ(r.error().Message().find("secret\n"), std::string::npos);
}

TEST_F(SystemPromptTest, UserFileFromHomeAndMissingEverywhere) {
  Config c = Default();
  c.systemPromptFileSource = SystemPromptFileSource::User;
  c.Agent.SystemPromptFile = "mine.md";
  WriteFile(quillmotHome() / "mine.md", "home prompt\n");
  // The workspace has no mine.md, so the lookup goes on to the home root.
  EXPECT_EQ(*c.ResolveSystemPromptForRoot(ws().string()), "home prompt");

  c.Agent.SystemPromptFile = "gone.md";
  auto r = c.ResolveSystemPromptForRoot(ws().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "system_prompt_file \"gone.md\" not found at any configured location: " +
                                     (ws() / "gone.md").string() + ", " + (quillmotHome() / "gone.md").string());
  EXPECT_TRUE(fileutil::osfile::IsNotExist(r.error()));
  const auto* e = As<systemPromptFileError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->allMissing);
  EXPECT_EQ(e->candidates.size(), 2u);

  // With the workspace at the home root the name is tried once.
  auto once = c.ResolveSystemPromptForRoot(quillmotHome().string());
  ASSERT_FALSE(once);
  EXPECT_EQ(As<systemPromptFileError>(once.error())->candidates.size(), 1u);
}

TEST_F(SystemPromptTest, UnreadableListsTheErrors) {
  Config c = Default();
  c.Agent.SystemPromptFile = "dir.md";
  // A directory with the prompt's name exists but cannot be read as a file, so the result is the
  // unreadable message and not the missing one.
  fs::create_directories(ws() / "dir.md");
  auto r = c.ResolveSystemPromptForRoot(ws().string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("could not be read from any configured location"), std::string::npos);
  EXPECT_NE(r.error().Message().find(": " + (ws() / "dir.md").string() + ": "), std::string::npos);
}

}  // namespace
}  // namespace qm::config
