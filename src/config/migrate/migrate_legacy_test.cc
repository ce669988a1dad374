/*
 * Drives the import end to end on real files in a test home, then reads back what was written.
 * Most cases place legacy files, call MigrateLegacyIfNeededForRoot and compare the outcome with
 * the configuration, the credentials file and the notes. The fixture supplies the paths and a
 * reader for the result; one last test checks the pure helpers without touching the disk.
 */
#include "config/migrate/migrate_legacy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/decode.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// The paths are functions and not stored values, because they depend on an environment that a test
// may change midway.
class LegacyMigrationTest : public testenv::ConfigEnvTest {
 protected:
  std::string target() const { return userConfigPath(); }
  std::string legacyJSON() const { return (home() / ".quillmot" / "config.json").string(); }
  std::string read(const std::string& p) const {
    auto r = fileutil::osfile::ReadFile(p);
    // A missing file reads as empty, so a content check fails with a message instead of stopping
    // the test.
    return r ? *r : "";
  }
  // The file over the defaults, as the loader reads it.
  Config written() const {
    // Starting from Default() means a field the import did not write shows its default, not a
    // blank.
    Config c = Default();
    auto r = decodeTOMLFile(target(), c);
    EXPECT_TRUE(r) << r.error().Message();
    return c;
  }
};

// One record that reaches many rules at once: a key with spaces, a custom URL, a blank spec, a
// server named in both lists, conflicting variables, a disabled server, and a bot that is
// configured but not enabled.
constexpr std::string_view kLegacy = R"({
  "apiKey": " sk-legacy ",
  "baseUrl": "https://llm.example.com/v1",
  "lang": "zh",
  "mcp": ["", "npx some-server --flag", "files=npx files-server"],
  "mcpServers": {
    "files": {"command": "uvx", "args": ["files-mcp"], "env": {"A": "1"}},
    "remote": {"type": "STREAMABLE-HTTP", "transport": "sse", "url": "https://mcp.example.com"}
  },
  "mcpEnv": {"files": {"A": "2", "B": "3"}},
  "mcpDisabled": ["remote"],
  "qq": {"appSecret": "qq-secret", "ownerOpenId": "  owner  ", "allowlist": ["owner", " second ", ""]}
})";

TEST_F(LegacyMigrationTest, JSONConfigBecomesTheUserConfig) {
  // The byte order mark in front shows that a file saved with one still parses.
  WriteFile(legacyJSON(), "\xEF\xBB\xBF" + std::string(kLegacy));
  LegacyMigration m = MigrateLegacyIfNeededForRoot(dir().string());
  ASSERT_FALSE(m.Err) << m.Err.Message();
  ASSERT_TRUE(m.Migrated);
  EXPECT_EQ(m.Migrated->From, legacyJSON());
  EXPECT_EQ(m.Migrated->To, target());
  EXPECT_TRUE(m.Migrated->KeyToEnv);
  EXPECT_EQ(m.Migrated->Plugins, 3);
  // Compares the full text, so a change of wording or of the order of the notes in the import must
  // be made here too.
  EXPECT_EQ(m.Migrated->Notice(),
            "migrated your previous configuration: " + legacyJSON() + " → " + target() +
                " (3 MCP server(s)); API key saved to quillmot's credentials store. The old files were left "
                "untouched.\n  note: your previous base_url was https://llm.example.com/v1 — it was applied to the "
                "built-in DeepSeek providers; verify models if this endpoint is not DeepSeek-compatible\n  note: "
                "your previous QQ Bot App Secret was saved to quillmot's credentials store");

  const Config c = written();
  ASSERT_EQ(c.Plugins.size(), 3u);
  // The unnamed command takes its position (skipped texts count), the named
  // one is replaced in place by the mcpServers entry.
  EXPECT_EQ(c.Plugins[0].Name, "mcp-2");
  EXPECT_EQ(c.Plugins[1].Name, "files");
  EXPECT_EQ(c.Plugins[1].Command, "uvx");
  // mcpEnv overrides the server's own A=1 and adds B.
  EXPECT_EQ(c.Plugins[1].Env, (StringMap{{"A", "2"}, {"B", "3"}}));
  EXPECT_EQ(c.Plugins[2].Name, "remote");
  // The legacy record also says transport "sse"; type takes precedence and is matched without
  // regard to case.
  EXPECT_EQ(c.Plugins[2].Type, "http");
  EXPECT_EQ(c.Plugins[2].AutoStart, std::optional<bool>(false));
  for (const ProviderEntry& p : c.Providers) {
    if (p.APIKeyEnv != "DEEPSEEK_API_KEY") continue;
    EXPECT_EQ(p.Kind, "openai") << p.Name;
    // The URL is not an official one, so it is kept as typed and the kind becomes openai.
    EXPECT_EQ(p.BaseURL, "https://llm.example.com/v1") << p.Name;
  }
  // The owner appears twice, once with spaces, and the blank entry is dropped.
  EXPECT_EQ(c.Bot.Allowlist.QQUsers, (std::vector<std::string>{"owner", "second"}));
  EXPECT_TRUE(c.Bot.Allowlist.Enabled);
  // A secret and an owner make the QQ settings count as configured, but they do not turn the bot
  // on.
  EXPECT_FALSE(c.Bot.Enabled);
  EXPECT_EQ(c.Bot.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET");
  const std::string creds = read(UserCredentialsPath());
  // The key is stored trimmed, although the file has spaces around it.
  EXPECT_NE(creds.find("DEEPSEEK_API_KEY=sk-legacy"), std::string::npos) << creds;
  EXPECT_NE(creds.find("QQ_BOT_APP_SECRET=qq-secret"), std::string::npos) << creds;
  // The legacy file keeps its bytes, the mark included.
  EXPECT_EQ(read(legacyJSON()), "\xEF\xBB\xBF" + std::string(kLegacy));

  // Once: an existing user configuration is never replaced.
  const std::string before = read(target());
  EXPECT_FALSE(MigrateLegacyIfNeededForRoot(dir().string()).Migrated);
  EXPECT_EQ(read(target()), before);
}

// The path "/v1" on the official host is one of the two forms that move to the Anthropic endpoint.
TEST_F(LegacyMigrationTest, OfficialBaseURLSwitchesToTheAnthropicEndpoint) {
  WriteFile(legacyJSON(), R"({"apiKey":"k","baseUrl":"https://api.deepseek.com/v1"})");
  LegacyMigration m = MigrateLegacyIfNeededForRoot(dir().string());
  ASSERT_TRUE(m.Migrated) << m.Err.Message();
  // No note is expected: the URL contains the DeepSeek domain and the file has no QQ secret.
  EXPECT_EQ(m.Migrated->Notice().find("note:"), std::string::npos);
  for (const ProviderEntry& p : written().Providers) {
    if (p.APIKeyEnv == "DEEPSEEK_API_KEY") {
      EXPECT_EQ(p.Kind, "anthropic") << p.Name;
    }
  }
}

TEST_F(LegacyMigrationTest, NothingToDoOrRefused) {
  // No legacy files: no result and no error.
  LegacyMigration none = MigrateLegacyIfNeededForRoot(dir().string());
  EXPECT_FALSE(none.Migrated);
  EXPECT_FALSE(none.Err);

  // A broken file writes nothing.
  WriteFile(legacyJSON(), "{\"apiKey\": ");
  LegacyMigration bad = MigrateLegacyIfNeededForRoot(dir().string());
  EXPECT_FALSE(bad.Migrated);
  // Only the prefix is fixed here; the rest of the text comes from the JSON decoder.
  EXPECT_TRUE(bad.Err.Message().starts_with("parse legacy config " + legacyJSON() + ": ")) << bad.Err.Message();
  EXPECT_FALSE(fs::exists(target()));

  // An overridden home is left alone.
  WriteFile(legacyJSON(), std::string(kLegacy));
  env().Set("QUILLMOT_HOME", (dir() / "elsewhere").string());
  // The directories must be looked up again after the variable changes, or the call would still
  // see the earlier home.
  InvalidateStorageDirs();
  LegacyMigration overridden = MigrateLegacyIfNeededForRoot(dir().string());
  EXPECT_FALSE(overridden.Migrated);
  EXPECT_FALSE(overridden.Err);
  EXPECT_FALSE(fs::exists(dir() / "elsewhere" / "config.toml"));
}

// The TOML route: the settings are merged, and the folders and files beside the old configuration
// are merged into the new home.
TEST_F(LegacyMigrationTest, OlderTOMLCarriesItsSupportData) {
  const fs::path old = home() / ".config" / "quillmot";
  WriteFile((old / "config.toml").string(), "# old\ndefault_model = \"x/y\"\n[ui]\nclose_behavior = \"quit\"\n");
  WriteFile((old / "sessions" / "a.jsonl").string(), "{}\n");
  WriteFile((old / "sessions" / "2026" / "b.jsonl").string(), "{\"older\":true}\n");
  WriteFile((old / "sessions" / "2026" / "c.jsonl").string(), "{\"c\":1}\n");
  WriteFile((old / "hooks.json").string(), "{\"old\":true}");
  WriteFile((quillmotHome() / "hooks.json").string(), "{\"new\":true}");
  // The new home already has a newer copy deep inside a migrated folder.
  WriteFile((quillmotHome() / "sessions" / "2026" / "b.jsonl").string(), "{\"newer\":true}\n", 0600);
  LegacyMigration m = MigrateLegacyIfNeededForRoot(dir().string());
  ASSERT_FALSE(m.Err) << m.Err.Message();
  ASSERT_TRUE(m.Migrated);
  EXPECT_EQ(m.Migrated->From, (old / "config.toml").string());
  // The order follows the item list, with sessions before hooks.json and a folder's kept files
  // right after it. Items that do not exist, such as skills, leave no note.
  EXPECT_EQ(m.Migrated->Warnings,
            (std::vector<std::string>{"successfully migrated directory sessions",
                                      "kept existing file sessions/2026/b.jsonl", "kept existing file hooks.json"}));
  EXPECT_EQ(read((quillmotHome() / "sessions" / "2026" / "b.jsonl").string()), "{\"newer\":true}\n");
  EXPECT_EQ(qm::testing::FileMode(quillmotHome() / "sessions" / "2026" / "b.jsonl"), 0600u);
  EXPECT_EQ(read((quillmotHome() / "sessions" / "2026" / "c.jsonl").string()), "{\"c\":1}\n");
  EXPECT_EQ(read((quillmotHome() / "sessions" / "a.jsonl").string()), "{}\n");
  EXPECT_EQ(read((quillmotHome() / "hooks.json").string()), "{\"new\":true}");
  const Config c = written();
  EXPECT_EQ(c.DefaultModel, "x/y");
  // The old file sets the value in the ui section only. The check for a non-empty text below
  // proves it was really copied and not just supplied by the accessor.
  EXPECT_EQ(c.Desktop.CloseBehavior, c.DesktopCloseBehavior());
  EXPECT_FALSE(c.Desktop.CloseBehavior.empty());
}

// With a configuration in place only the credential stage can act, so nothing is reported as
// migrated although keys have moved.
TEST_F(LegacyMigrationTest, LegacyCredentialsMoveEvenWithAConfig) {
  WriteFile(target(), "default_model = \"deepseek-flash/deepseek-v4-flash\"\n");
  const fs::path support = home() / ".config" / "quillmot";
  WriteFile((support / "credentials").string(), "OLD_TOKEN=first\nCRLF_TOKEN=x\r\n");
  // OLD_TOKEN stands in both files with different values; the file under .config is read first and
  // wins, while OTHER is still taken from this one.
  WriteFile((fs::path(storageRootDir("state")) / "credentials").string(), "OLD_TOKEN=second\nOTHER=o\n");
  LegacyMigration m = MigrateLegacyIfNeededForRoot(dir().string());
  EXPECT_FALSE(m.Migrated);
  EXPECT_FALSE(m.Err) << m.Err.Message();
  const std::string creds = read(UserCredentialsPath());
  EXPECT_NE(creds.find("OLD_TOKEN=first"), std::string::npos) << creds;
  EXPECT_EQ(creds.find("second"), std::string::npos) << creds;
  EXPECT_NE(creds.find("OTHER=o"), std::string::npos) << creds;
  // A file written on Windows yields its keys, without the carriage return.
  EXPECT_NE(creds.find("CRLF_TOKEN=x\n"), std::string::npos) << creds;
  EXPECT_EQ(creds.find('\r'), std::string::npos) << creds;
}

// There is no legacy configuration to import, so the credential error has to survive the branch
// that finds nothing.
TEST_F(LegacyMigrationTest, LostKeysAreReportedWithoutALegacyConfig) {
  WriteFile((home() / ".config" / "quillmot" / "credentials").string(), "OLD_TOKEN=first\n");
  // The credentials file cannot be written.
  fs::create_directories(UserCredentialsPath());
  LegacyMigration m = MigrateLegacyIfNeededForRoot(dir().string());
  EXPECT_FALSE(m.Migrated);
  EXPECT_TRUE(m.Err) << "keys that could not be stored are never a success";
  EXPECT_FALSE(fs::exists(target()));
}

TEST(LegacyPluginsTest, Helpers) {
  EXPECT_EQ(normalizeLegacyTransport(" SSE "), "sse");
  EXPECT_EQ(normalizeLegacyTransport("Streamable-HTTP"), "http");
  // "stdio" has no name of its own in the result and shares the empty string with unknown
  // transports.
  EXPECT_EQ(normalizeLegacyTransport("stdio"), "");
  EXPECT_EQ(mergeUniqueTrimmed({" a", "b "}, {"a", "", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  // Built by hand, with two plugins and no warnings, so the text must end without any note line.
  MigrationResult r{"/old.json", "/new.toml", true, 2, {}};
  EXPECT_EQ(r.Notice(),
            "migrated your previous configuration: /old.json → /new.toml (2 MCP server(s)); API key saved to "
            "quillmot's credentials store. The old files were left untouched.");
}

}  // namespace
}  // namespace qm::config
