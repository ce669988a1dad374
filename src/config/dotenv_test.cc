/*
 * Covers the .env dialect on literal text, then the file functions within the fixture's
 * environment. The parser cases need no files. The fixture cases write small .env files and check
 * which names may reach expansion, and when a file's value replaces one already in the process
 * environment.
 */
#include <gtest/gtest.h>

#include "config/credential_source.h"
#include "config/dotenv.h"
#include "config/test_env.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

// WIN loses its carriage return with the trailing blanks, PLAIN keeps $HOME since nothing is
// expanded, and the escaped \n in DQ becomes a line feed while in SQ it stays two characters.
TEST(ParseDotEnv, Dialect) {
  auto m = ParseDotEnv(
      "# comment\n"
      "\n"
      "PLAIN=abc$HOME`x`!\n"
      "export EXPORTED = spaced   # trailing comment\n"
      "HASH=a#b\n"
      "DQ=\"a b \\\"q\\\" \\$x \\\\ \\n end\"  # c\n"
      "SQ='lit \\n $x'\n"
      "EMPTY=\n"
      "MULTI=\"line1\nline2\"\n"
      "WIN=value\r\n"
      "DUP=1\nDUP=2\n"
      "with-dash=ok\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("PLAIN"), "abc$HOME`x`!");
  EXPECT_EQ(m->at("EXPORTED"), "spaced");
  EXPECT_EQ(m->at("HASH"), "a#b");
  EXPECT_EQ(m->at("DQ"), "a b \"q\" $x \\ \n end");
  EXPECT_EQ(m->at("SQ"), "lit \\n $x");
  EXPECT_EQ(m->at("EMPTY"), "");
  EXPECT_EQ(m->at("MULTI"), "line1\nline2");
  EXPECT_EQ(m->at("WIN"), "value");
  EXPECT_EQ(m->at("DUP"), "2");
  EXPECT_EQ(m->at("with-dash"), "ok");
}

// The bad texts are, in order: no =, an unclosed quote, text after the closing quote, an empty
// name and a name with a blank.
TEST(ParseDotEnv, Errors) {
  for (const char* bad : {"JUSTAWORD\n", "A=\"open\n", "A=\"x\" junk\n", "=v\n", "A B=1\n"}) {
    EXPECT_FALSE(ParseDotEnv(bad)) << bad;
  }
  auto r = ParseDotEnv("A=1\nB=2\nnope\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("line 3: ")) << r.error().Message();
}

class DotEnvTest : public ConfigEnvTest {};

// home is in lower case to show that control names match regardless of case; API_KEY alone gets
// through.
TEST_F(DotEnvTest, ProjectValuesSkipControlKeys) {
  const auto ws = dir() / "ws";
  WriteFile(ws / ".env", "QUILLMOT_HOME=/evil\nhome=/evil\nXDG_STATE_HOME=/evil\nAPI_KEY=k\n");
  auto values = loadProjectDotEnvForExpansion(ws.string());
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (StringMap{{"API_KEY", "k"}}));
  EXPECT_FALSE(loadProjectDotEnvForExpansion((dir() / "none").string()));
}

// SECRET_TOKEN is no control key, so the name filter would let it pass; the result is absent
// because this file is the credentials file.
TEST_F(DotEnvTest, HomeRootIsNeverAProject) {
  WriteFile(quillmotHome() / ".env", "SECRET_TOKEN=x\n");
  EXPECT_FALSE(loadProjectDotEnvForExpansion(quillmotHome().string()));
}

TEST_F(DotEnvTest, CredentialsFileOverridesTheEnvironment) {
  env().Set("QM_TEST_DOTENV_KEY", "from-shell").Set("QM_TEST_DOTENV_OTHER", "shell");
  const auto f = dir() / "creds.env";
  WriteFile(f, "QM_TEST_DOTENV_KEY=from-file\n");
  loadDotEnvFileAs(f.string(), "credentials", kCredentialsLabel);
  EXPECT_EQ(platform::Getenv("QM_TEST_DOTENV_KEY"), "from-file");
  auto src = trackedCredential("QM_TEST_DOTENV_KEY", "from-file");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Kind, "credentials");
  EXPECT_EQ(src->Label, "Quillmot credentials (.env)");

  // Other kinds leave an inherited value in place.
  const auto g = dir() / "other.env";
  WriteFile(g, "QM_TEST_DOTENV_OTHER=file\n");
  loadDotEnvFileAs(g.string(), "project_env", "");
  EXPECT_EQ(platform::Getenv("QM_TEST_DOTENV_OTHER"), "shell");
}

// B shows an empty value being found, and the lookup of a shows that case counts. A filter that
// accepts nothing gives an absent map and not an empty one.
TEST_F(DotEnvTest, FilteredAndValue) {
  const auto f = dir() / "x.env";
  WriteFile(f, "A=1\nB=\n");
  EXPECT_EQ(envFileValue(f.string(), "A"), "1");
  EXPECT_EQ(envFileValue(f.string(), "B"), "");
  EXPECT_FALSE(envFileValue(f.string(), "a"));
  EXPECT_FALSE(envFileValue((dir() / "none").string(), "A"));
  auto file = readDotEnvFile(f.string());
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->filtered([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace qm::config
