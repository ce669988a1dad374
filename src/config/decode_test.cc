/*
 * Checks how TOML text is laid over a Config. The usual case starts from Default(), writes a small
 * file below the fixture's directory, merges it, and compares the touched fields and their
 * untouched neighbours. Other cases hand text straight to the decoder or the validator, and the
 * last one decodes into a small record in place of a Config. Failures are read through As, which
 * tells a syntax error from a type error and gives its key and position. No Config is shared
 * between tests, so their order does not matter.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/decode.h"
#include "config/test_env.h"
#include "fileutil/encoding/encoding.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class DecodeTest : public ConfigEnvTest {
 protected:
  // Returns the full path, so a test can also look for it in the error message, as the syntax
  // error case does.
  std::string Write(const std::string& name, std::string_view content) {
    const auto p = dir() / name;
    WriteFile(p, content);
    return p.string();
  }
};

// Theme and Storage are set before the merge so that a section the file opens can be seen to keep
// what it does not name. [desktop] leaves the theme dark, and [storage] merges by key: cache stays
// /c while state goes from /s to /new.
TEST_F(DecodeTest, ChangesOnlyTheKeysTheFileNames) {
  Config c = Default();
  c.Desktop.Theme = "dark";
  c.Storage = {{"cache", "/c"}, {"state", "/s"}};
  const std::string p = Write("a.toml", R"(
default_model = "mine/x"
unknown_top = 1
[desktop]
layout_style = "classic"
status_bar_items = ["cost"]
[desktop.appearance]
zoom = 1
[storage]
state = "/new"
[agent.subagent_models]
review = "a/b"
)");
  Metadata md;
  ASSERT_TRUE(mergeFileSnapshot(c, p, &md));
  EXPECT_EQ(c.DefaultModel, "mine/x");
  EXPECT_EQ(c.Desktop.LayoutStyle, "classic");
  EXPECT_EQ(c.Desktop.Theme, "dark");  // untouched
  EXPECT_EQ(c.Desktop.StatusBarItems, std::vector<std::string>{"cost"});
  EXPECT_DOUBLE_EQ(c.Desktop.Appearance.Zoom, 1.0);  // an integer where a float is wanted
  EXPECT_EQ(c.Storage, (StringMap{{"cache", "/c"}, {"state", "/new"}}));
  EXPECT_EQ(c.Agent.SubagentModels.at("review"), "a/b");
  EXPECT_EQ(c.Agent.SystemPrompt, Default().Agent.SystemPrompt);
  EXPECT_EQ(c.Providers.size(), 3u);  // no [[providers]]: the built-in entries stay
  // The metadata follows the file and not the resulting Config: providers and desktop.theme hold
  // values here but are reported undefined, while unknown_top is reported although nothing is
  // expected of it in the Config.
  EXPECT_TRUE(md.IsDefined({"default_model"}));
  EXPECT_TRUE(md.IsDefined({"desktop", "layout_style"}));
  EXPECT_TRUE(md.IsDefined({"unknown_top"}));
  EXPECT_FALSE(md.IsDefined({"providers"}));
  EXPECT_FALSE(md.IsDefined({"desktop", "theme"}));
}

// A false or 0 written in the file has to win over the fallback. The first file yields a timeout
// of 0; the second names neither key, so the getters answer with true and 120.
TEST_F(DecodeTest, OptionalValuesTellMissingFromZero) {
  Config c = Default();
  ASSERT_TRUE(mergeFile(c, Write("a.toml", "[desktop]\ncheck_updates = false\n[tools]\nbash_timeout_seconds = 0\n")));
  EXPECT_EQ(c.Desktop.CheckUpdates, false);
  EXPECT_FALSE(c.DesktopCheckUpdates());
  EXPECT_EQ(c.BashTimeoutSeconds(), 0);
  Config d = Default();
  ASSERT_TRUE(mergeFile(d, Write("b.toml", "[desktop]\ntheme = \"light\"\n")));
  EXPECT_TRUE(d.DesktopCheckUpdates());
  EXPECT_EQ(d.BashTimeoutSeconds(), 120);
}

TEST_F(DecodeTest, SyntaxErrorLeavesConfigUntouchedAndCarriesThePosition) {
  Config c = Default();
  const std::string p = Write("bad.toml", "default_model = \"x\"\n[ui]\ntheme = \"dark\"\nshow_reasoning = tru\n");
  auto r = mergeFile(c, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(c.DefaultModel, "deepseek-flash");
  EXPECT_EQ(c.UI.Theme, "auto");
  EXPECT_TRUE(r.error().Message().starts_with("config " + p + ": line 4"));
  const auto* pe = As<TOMLParseError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Line, 4);
  EXPECT_GE(pe->Column, 1);
  const std::string text = "default_model = \"x\"\n[ui]\ntheme = \"dark\"\nshow_reasoning = tru\n";
  // show_reasoning starts at byte 40 of the 61-byte text, so the offset has to fall in 40 to 60,
  // within the failing line. The bounds leave the parser free to point at the key or at the value.
  EXPECT_GE(pe->Offset, static_cast<int64_t>(text.find("show_reasoning")));
  EXPECT_LT(pe->Offset, static_cast<int64_t>(text.size()));
  EXPECT_GE(pe->Length, 1);
  EXPECT_EQ(pe->Key, "ui.show_reasoning");
}

// The two-byte é comes before the error, so byte and character counts differ. The j of junk is at
// byte 18 but is the character with index 17; used as an offset, a character count would land on
// the space before it.
TEST_F(DecodeTest, ErrorOffsetCountsBytes) {
  const std::string text = "[ui]\ntheme = \"é\" junk\n";
  Config c = Default();
  auto r = mergeFile(c, Write("u.toml", text));
  ASSERT_FALSE(r);
  const auto* pe = As<TOMLParseError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Line, 2);
  EXPECT_EQ(text.substr(static_cast<size_t>(pe->Offset), 1), "j");
}

// A well-formed file with a value of the wrong type gives a TOMLTypeError and no TOMLParseError,
// so callers can tell the two apart. MaxPanes stays at 0, its default.
TEST_F(DecodeTest, TypeErrorNamesTheKeyAndPosition) {
  Config c = Default();
  auto r = mergeFile(c, Write("t.toml", "[desktop]\nmax_panes = \"eight\"\n"));
  ASSERT_FALSE(r);
  const auto* te = As<TOMLTypeError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Key, "desktop.max_panes");
  EXPECT_EQ(te->Line, 2);
  EXPECT_EQ(As<TOMLParseError>(r.error()), nullptr);
  EXPECT_NE(r.error().Message().find("desktop.max_panes"), std::string::npos);
  EXPECT_EQ(c.Desktop.MaxPanes, 0);
}

// One [[providers]] table replaces the three built-in entries instead of adding to them. The new
// entry does not inherit from them either: the keys it leaves out stay empty or unset.
TEST_F(DecodeTest, ProvidersComeOnlyFromTheFile) {
  Config c = Default();
  ASSERT_TRUE(mergeFile(c, Write("p.toml", "[[providers]]\nname = \"local\"\nmodel = \"m\"\n")));
  ASSERT_EQ(c.Providers.size(), 1u);
  EXPECT_EQ(c.Providers[0].Name, "local");
  EXPECT_EQ(c.Providers[0].Model, "m");
  EXPECT_EQ(c.Providers[0].BaseURL, "");
  EXPECT_FALSE(c.Providers[0].Price.has_value());
  EXPECT_TRUE(c.Providers[0].SupportedEfforts.empty());
}

// In TOML, a [providers.x] table after [[providers]] belongs to the latest array element, so
// prices and model_overrides land in "gw". The quoted key keeps the slash of the model name, which
// a bare key cannot hold.
TEST_F(DecodeTest, NestedProviderTablesAndInlineBotRecords) {
  Config c = Default();
  ASSERT_TRUE(mergeFile(c, Write("p.toml", R"(
[[providers]]
name = "gw"
kind = "openai"
headers = { X-Org = "o" }
extra_body = { top_k = 5, nested = { a = [1, "b"] } }
price = { cache_hit = 0.1, input = 1, output = 2, currency = "$" }
[providers.prices."vendor/model-x"]
input = 3
[providers.model_overrides.big]
supported_efforts = []
vision = true

[[bot.connections]]
id = "c1"
credential = { app_id = "a", token_env = "TOK" }
session_mappings = [{ remote_id = "r", session_id = "s" }, { remote_id = "r2" }]
)")));
  ASSERT_EQ(c.Providers.size(), 1u);
  const ProviderEntry& p = c.Providers[0];
  EXPECT_EQ(p.Headers.at("X-Org"), "o");
  EXPECT_EQ(p.ExtraBody.at("top_k"), 5);
  EXPECT_EQ(p.ExtraBody.at("nested")["a"][1], "b");
  EXPECT_EQ(p.Price, (Pricing{0.1, 1, 2, "$"}));
  EXPECT_DOUBLE_EQ(p.Prices.at("vendor/model-x").Input, 3);
  const ProviderModelOverride& o = p.ModelOverrides.at("big");
  // An empty list in the file must stay distinct from a missing key, so the optional is set and
  // holds an empty list.
  ASSERT_TRUE(o.SupportedEfforts.has_value());
  EXPECT_TRUE(o.SupportedEfforts->empty());
  EXPECT_EQ(o.Vision, true);
  ASSERT_EQ(c.Bot.Connections.size(), 1u);
  EXPECT_EQ(c.Bot.Connections[0].Credential.TokenEnv, "TOK");
  ASSERT_EQ(c.Bot.Connections[0].SessionMappings.size(), 2u);
  EXPECT_EQ(c.Bot.Connections[0].SessionMappings[1].RemoteID, "r2");
  EXPECT_EQ(c.Bot.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET");  // defaults beside them stay
}

TEST_F(DecodeTest, MissingFileChangesNothing) {
  Config c = Default();
  Metadata md;
  // A leftover key shows that the metadata is reset even when there is no file; without the reset,
  // a caller reusing it would see the old key as defined.
  md.Add({"stale"});
  ASSERT_TRUE(mergeFileSnapshot(c, (dir() / "none.toml").string(), &md));
  EXPECT_TRUE(md.empty());
  EXPECT_EQ(c.Providers.size(), 3u);
}

// The model name has characters outside ASCII, so reading the bytes without converting them from
// UTF-16 could not give the expected text.
TEST_F(DecodeTest, UTF16WithMarkDecodesLikeUTF8) {
  const std::string text = "default_model = \"模型/x\"\n[ui]\ntheme = \"dark\"\n";
  const std::string p = Write("u16.toml", fileutil::encoding::Encode(text, fileutil::encoding::Kind::UTF16LE));
  Config c = Default();
  ASSERT_TRUE(mergeFile(c, p));
  EXPECT_EQ(c.DefaultModel, "模型/x");
  EXPECT_EQ(c.UI.Theme, "dark");
}

// Empty text is a valid config. A value of the wrong type is rejected as well as broken syntax, so
// validation goes further than parsing.
TEST_F(DecodeTest, ValidateBytes) {
  EXPECT_TRUE(ValidateBytes(""));
  EXPECT_TRUE(ValidateBytes("[ui]\ntheme = \"x\"\n"));
  auto bad = ValidateBytes("[ui]\ntheme = 3\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("config: "));
  EXPECT_FALSE(ValidateBytes("a = \"\\q\"\n"));  // invalid escape
}

// Texts read one after another, the same ones again among them, as a run of
// edits reads them: each decodes as itself, whatever was read before, and a
// text that does not parse fails every time it is read.
TEST_F(DecodeTest, EachTextDecodesAsItselfReadAgainOrNot) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"[ui]\ntheme = \"dark\"\n", "dark"},   {"[ui]\ntheme = \"light\"\n", "light"},
      {"[ui]\ntheme = \"dark\"\n", "dark"},   {"[ui]\ntheme = \"dark\" \n", "dark"},
      {"[ui]\ntheme = \"auto\"\n", "auto"},   {"[ui]\ntheme = \"mono\"\n", "mono"},
      {"[ui]\ntheme = \"night\"\n", "night"}, {"[ui]\ntheme = \"light\"\n", "light"},
      {"[ui]\ntheme = \"dark\"\n", "dark"},   {"[ui]\ntheme = \"dark\n", ""},
      {"[ui]\ntheme = \"dark\n", ""},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& [text, theme] = texts[i];
    // A fresh Config each round keeps an earlier theme from hiding a decode that stored nothing.
    Config c = Default();
    auto r = decodeTOMLBytes(text, c, nullptr);
    // An empty theme marks a text that must fail, here the unterminated string at indices 9 and
    // 10. Index 3 differs from index 2 by one trailing blank and must still decode.
    ASSERT_EQ(static_cast<bool>(r), !theme.empty()) << i;
    if (r) {
      EXPECT_EQ(c.UI.Theme, theme) << i;
    }
  }
}

TEST_F(DecodeTest, PersistedOfficialCurrencyFollowsTheFile) {
  Config c = Default();
  ASSERT_TRUE(mergeFile(c, Write("ds.toml", R"(
config_version = 5
[[providers]]
name = "deepseek-flash"
kind = "anthropic"
base_url = "https://api.deepseek.com/anthropic"
model = "deepseek-v4-flash"
price = { cache_hit = 0.05, input = 1.5, output = 4.5, currency = "¥" }
[[providers]]
name = "other"
base_url = "https://example.com"
)")));
  ASSERT_EQ(c.Providers.size(), 2u);
  // The file says ¥ and the entry ends up with CNY. The second provider has neither a price nor
  // the DeepSeek address and stays empty.
  EXPECT_EQ(c.Providers[0].persistedOfficialCurrency, "CNY");
  EXPECT_EQ(c.Providers[1].persistedOfficialCurrency, "");
}

// The [ui] theme of 1 has the wrong type for a Config, yet the decode succeeds because this record
// does not look at that key. One setting can thus be read even when another section is wrong.
TEST(DecodeRecord, SmallRecordReadsOnlyItsKey) {
  schema::CredentialsStoreOnly only;
  ASSERT_TRUE(
      decodeTOMLBytes("credentials_store = \"file\"\n[ui]\ntheme = 1\n", schema::CredentialsStoreOnlyRecord(), &only));
  EXPECT_EQ(only.CredentialsStore, "file");
}

}  // namespace
}  // namespace qm::config
