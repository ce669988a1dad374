/*
 * Checks the DeepSeek rewrite at two levels: some tests write a config file into the test home and
 * run the whole migration, others pass text straight to rewriteLegacyDeepSeekProtocol or the line
 * helpers. Expected results are mostly built from the input by swapping single values, so a lost
 * comment, space or line end makes the comparison fail. kFlash is the shared entry that qualifies
 * for the upgrade, and tests put a header before it.
 */
#include "config/migrate/migrate_deepseek.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/decode.h"
#include "config/edit_lock.h"
#include "config/edit_migrate.h"
#include "config/test_env.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;

// Holds exactly the five keys an untouched entry must have. The uneven spacing and the comment on
// the kind line are there to show any change of layout.
constexpr std::string_view kFlash =
    "name = \"deepseek-flash\"\n"
    "kind   =   \"openai\"   # the old protocol\n"
    "base_url = \"https://api.deepseek.com\"\n"
    "model = \"deepseek-v4-flash\"\n"
    "api_key_env = \"DEEPSEEK_API_KEY\"\n";

// Expects plain newlines; an input that already has carriage returns would get a second one.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class DeepSeekMigrationTest : public testenv::ConfigEnvTest {
 protected:
  std::string userFile() const { return (quillmotHome() / "config.toml").string(); }
  // Creates the home directory first, so a test can write without other setup.
  void write(std::string_view bytes) {
    fs::create_directories(quillmotHome());
    qm::testing::WriteFile(userFile(), std::string(bytes));
  }
  std::string read() const { return *fileutil::osfile::ReadFile(userFile()); }
};

TEST_F(DeepSeekMigrationTest, RewritesOnlyTheTwoValuesOfAnUntouchedEntry) {
  // The second entry has the same kind and host but its own name, so it must come through
  // unchanged.
  const std::string before = crlf("# my providers\n[[providers]]\n" + std::string(kFlash) +
                                  "\n[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = "
                                  "\"https://api.deepseek.com\"\nmodel = \"m\"\napi_key_env = \"K\"\n");
  write(before);
  auto changed = MigrateLegacyDeepSeekProtocolUserConfig();
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  std::string want = before;
  // Replaces the first match, which belongs to the first entry. If the text is absent, replace
  // throws, so a wrong expectation can't pass unnoticed.
  auto swap = [&](std::string_view from, std::string_view to) { want.replace(want.find(from), from.size(), to); };
  swap("kind   =   \"openai\"   # the old protocol", "kind   =   \"anthropic\"   # the old protocol");
  swap("base_url = \"https://api.deepseek.com\"", "base_url = \"https://api.deepseek.com/anthropic\"");
  EXPECT_EQ(read(), want);
  // Done once: a second run changes nothing.
  EXPECT_FALSE(*MigrateLegacyDeepSeekProtocolUserConfig());
}

TEST_F(DeepSeekMigrationTest, EditedEntriesStay) {
  // Each text departs from the untouched entry in one respect: an extra key, another context
  // window, another key variable, a path, another name, or models in place of model. The "/v1"
  // path and the name deepseek pass CanUpgradeDeepSeekProviderProtocol and are stopped by the
  // stricter check.
  const std::string edits[] = {
      std::string(kFlash) + "thinking = \"enabled\"\n",
      std::string(kFlash) + "context_window = 131072\n",
      std::string(kFlash).replace(std::string(kFlash).find("DEEPSEEK_API_KEY"), 16, "OTHER_KEY"),
      std::string(kFlash).replace(std::string(kFlash).find("api.deepseek.com"), 16, "api.deepseek.com/v1"),
      std::string(kFlash).replace(std::string(kFlash).find("deepseek-flash"), 14, "deepseek"),
      "name = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\nmodels = "
      "[\"deepseek-v4-flash\"]\napi_key_env = \"DEEPSEEK_API_KEY\"\n",
  };
  for (const std::string& body : edits) {
    const std::string text = "[[providers]]\n" + body;
    auto r = rewriteLegacyDeepSeekProtocol(text);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->changed) << body;
    EXPECT_EQ(r->text, text);
  }
  // No providers at all is a plain no-change result, not an error about unmapped tables.
  auto none = rewriteLegacyDeepSeekProtocol("default_model = \"x\"\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
}

TEST_F(DeepSeekMigrationTest, HeaderFormsAndMultiLineStrings) {
  // A quoted header opens a block; a header-like line inside a multi-line
  // string neither opens nor closes one.
  const std::string text = "note = \"\"\"\n[[providers]]\n\"\"\"\n[[ \"providers\" ]] # quoted\n" + std::string(kFlash);
  // If the line inside the string counted as a header, there would be two blocks for one entry and
  // the rewrite would fail.
  auto r = rewriteLegacyDeepSeekProtocol(text);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_NE(r->text.find("note = \"\"\"\n[[providers]]\n\"\"\"\n[[ \"providers\" ]] # quoted\nname"),
            std::string::npos);
  EXPECT_NE(r->text.find("kind   =   \"anthropic\""), std::string::npos);
  EXPECT_TRUE(isProviderArrayTableHeader("[[ 'providers' ]]"));
  EXPECT_FALSE(isProviderArrayTableHeader("[providers]"));
}

TEST_F(DeepSeekMigrationTest, InlineArrayOverSeveralLines) {
  const std::string text =
      "providers = [\n"
      "  { name = \"deepseek-pro\", kind = \"openai\", base_url = \"https://api.deepseek.com/\", model = "
      "\"deepseek-v4-pro\", api_key_env = \"DEEPSEEK_API_KEY\" }, # official\n"
      "  { name = \"other\", kind = \"openai\", base_url = \"https://example.com\", model = \"x\", api_key_env = \"K\" "
      "},\n"
      "]\n";
  // The comment after the first table and the comma after the last one must not disturb the match
  // between tables and entries.
  auto r = rewriteLegacyDeepSeekProtocol(text);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->changed);
  std::string want = text;
  // The first match is the official entry's kind; the second provider has the same value and keeps
  // it.
  want.replace(want.find("\"openai\""), 8, "\"anthropic\"");
  // The 27 characters are the quoted URL with its final slash, which goes away with the old value.
  want.replace(want.find("\"https://api.deepseek.com/\""), 27, "\"https://api.deepseek.com/anthropic\"");
  EXPECT_EQ(r->text, want);
}

TEST_F(DeepSeekMigrationTest, KeepsTheFileEncodingAndReportsParseErrors) {
  const std::string utf8 = "[[providers]]\n" + std::string(kFlash);
  const std::string utf16 = fileutil::encoding::Encode(utf8, fileutil::encoding::Kind::UTF16LE);
  // These two bytes are the UTF-16LE byte order mark, so the input really starts with one before
  // the test relies on it.
  ASSERT_TRUE(utf16.starts_with("\xff\xfe"));
  write(utf16);
  ASSERT_TRUE(*MigrateLegacyDeepSeekProtocolUserConfig());
  const std::string after = read();
  EXPECT_TRUE(after.starts_with("\xff\xfe"));
  EXPECT_NE(fileutil::encoding::Decode(after, fileutil::encoding::Kind::UTF16LE).find("\"anthropic\""),
            std::string::npos);

  write("[[providers]\nname = \n");
  // The check without the lock can't parse this text and leaves it to the locked edit, whose error
  // arrives here. The file must keep its content.
  auto bad = MigrateLegacyDeepSeekProtocolUserConfig();
  ASSERT_FALSE(bad);
  EXPECT_NE(As<TOMLParseError>(bad.error()), nullptr) << bad.error().Message();
  EXPECT_EQ(read(), "[[providers]\nname = \n");

  fs::remove(userFile());
  // A missing file is a successful result of false.
  EXPECT_FALSE(*MigrateLegacyDeepSeekProtocolUserConfig());
}

// A start with nothing to migrate takes no edit lock: while another editor
// holds it, the checks answer instead of failing on the lock.
TEST_F(DeepSeekMigrationTest, NothingToMigrateTakesNoLock) {
  write("[[providers]]\nname = \"mine\"\nkind = \"anthropic\"\nbase_url = \"https://example.com\"\nmodel = \"m\"\n");
  // Holding the lock here makes a migration that tries to take it run into the timeout and return
  // an error.
  auto held = acquireConfigFileEditLockWithTimeout(userFile(), kConfigEditLockTimeout);
  ASSERT_TRUE(held) << held.error().Message();
  auto deepSeek = MigrateLegacyDeepSeekProtocolUserConfig();
  auto retired = migrateRetiredConfigKeysFile(userFile(), stripLegacyMCPTierLines);
  auto missing = migrateRetiredConfigKeysFile((quillmotHome() / "none.toml").string(), stripLegacyMCPTierLines);
  (*held)();
  // The results are checked after the release, so a failing assertion can't leave the test with
  // the lock still held.
  ASSERT_TRUE(deepSeek) << deepSeek.error().Message();
  ASSERT_TRUE(retired) << retired.error().Message();
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*deepSeek);
  EXPECT_FALSE(*retired);
  EXPECT_FALSE(*missing);
}

TEST(DeepSeekAssignment, ReplaceKeepsCommentAndLineEnd) {
  // The first "#" outside the quotes starts the comment, so the second stays part of it. The
  // carriage return is set aside and put back last.
  EXPECT_EQ(replaceTOMLStringAssignment("kind = 'openai' # a # b\r", "anthropic"), "kind = \"anthropic\" # a # b\r");
  // The "#" inside the quotes belongs to the old value and goes with it.
  EXPECT_EQ(replaceTOMLStringAssignment("base_url=\"x#y\"", "z"), "base_url=\"z\"");
  EXPECT_EQ(replaceTOMLStringAssignment("no assignment", "z"), "no assignment");
}

}  // namespace
}  // namespace qm::config
