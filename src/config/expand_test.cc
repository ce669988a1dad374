/*
 * Tests the reference syntax on single strings, then which values a server entry may see according
 * to its source. The entries are first built by hand and at last loaded from real workspace files,
 * so that the loader's part in withholding credentials is covered too. The variables are set for
 * each test through the scoped environment or the fixture.
 */
#include <gtest/gtest.h>

#include "config/expand.h"
#include "config/load.h"
#include "config/test_env.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using testenv::ConfigEnvTest;

TEST(Expand, References) {
  // One name each for a set, an unset and an empty variable; the last two should behave alike.
  platform::ScopedEnv env({{"QM_X_HOME", "C:\\Users\\a"}, {"QM_X_MISSING", std::nullopt}, {"QM_X_EMPTY", ""}});
  struct Case {
    std::string in, want;
  };
  // In the nested case the default is "a${QM_X_HOME", cut at the first brace, and the second brace
  // follows as plain text. In "$${QM_X_MISSING:-v}$" both outer dollars survive.
  for (const Case& c : std::vector<Case>{{"${QM_X_HOME}/x", "C:\\Users\\a/x"},
                                         {"${QM_X_MISSING:-fallback}", "fallback"},
                                         {"${QM_X_MISSING}", ""},
                                         {"${QM_X_MISSING:-}", ""},
                                         {"${QM_X_EMPTY:-d}", "d"},
                                         {"$QM_X_HOME ${} ${1ABC}", "$QM_X_HOME ${} ${1ABC}"},
                                         {"a${QM_X_HOME", "a${QM_X_HOME"},
                                         {"$${QM_X_MISSING:-v}$", "$v$"},
                                         {"${QM_X_MISSING:-a${QM_X_HOME}}", "a${QM_X_HOME}"},
                                         {"no refs", "no refs"}}) {
    EXPECT_EQ(ExpandVars(c.in), c.want) << c.in;
  }
}

TEST(Expand, ExpandedTextIsNotExpandedAgain) {
  // A second pass over the result would turn it into "no".
  platform::ScopedEnv env({{"QM_X_OUTER", "${QM_X_INNER}"}, {"QM_X_INNER", "no"}});
  EXPECT_EQ(ExpandVars("${QM_X_OUTER}"), "${QM_X_INNER}");
}

class ExpandPluginTest : public ConfigEnvTest {};

TEST_F(ExpandPluginTest, ScopedLookupAndCopy) {
  // Set but empty, so the default "none" applies although expansionEnv holds a value for the same
  // name.
  env().Set("QM_X_TOKEN", "");
  PluginEntry p;
  p.Source.value = "user_config";
  p.Command = "run";
  p.Args = {"--t=${QM_X_TOKEN:-none}", "${QM_X_FROM_DOTENV}"};
  p.expansionEnv = {{"QM_X_TOKEN", "dotenv-token"}, {"QM_X_FROM_DOTENV", "dv"}};
  PluginEntry e = p.ExpandedPlugin();
  // A user entry expands from the process environment alone: the project
  // .env's values never reach it.
  EXPECT_EQ(e.Args, (std::vector<std::string>{"--t=none", ""}));
  EXPECT_TRUE(e.Env.empty());
  // ExpandedPlugin works on a copy, so the stored entry keeps its references as written.
  EXPECT_EQ(p.Args[0], "--t=${QM_X_TOKEN:-none}");
}

TEST_F(ExpandPluginTest, ProjectEntriesCannotReadCredentials) {
  env().Set("OPENAI_API_KEY", "sk-user").Set("QM_X_STORED", "stored-secret").Set("QM_X_PLAIN", "plain");
  // A name the credential store holds counts as a credential whatever it is called.
  qm::testing::WriteFile(quillmotHome() / ".env", "QM_X_STORED=stored-secret\n");
  PluginEntry p;
  p.Source.value = "project_mcp_json";
  p.URL = "https://mcp.example/?k=${OPENAI_API_KEY}&s=${QM_X_STORED}&p=${QM_X_PLAIN}";
  // A withheld credential counts as not found, so a default still applies: "Bearer none".
  p.Headers = {{"Authorization", "Bearer ${OPENAI_API_KEY:-none}"}, {"X-Own", "${PROJECT_TOKEN}"}};
  // The project's own value does reach its servers, because only the environment is closed to
  // credential names, not this map.
  p.expansionEnv = {{"PROJECT_TOKEN", "from-project-env"}};
  PluginEntry e = p.ExpandedPlugin();
  EXPECT_EQ(e.URL, "https://mcp.example/?k=&s=&p=plain");
  EXPECT_EQ(e.Headers.at("Authorization"), "Bearer none");
  EXPECT_EQ(e.Headers.at("X-Own"), "from-project-env");

  // The same entry with only its source changed now expands all three variables, so the source
  // alone made the difference.
  p.Source.value = "user_config";
  EXPECT_EQ(p.ExpandedPlugin().URL, "https://mcp.example/?k=sk-user&s=stored-secret&p=plain");
}

// The names the user's settings use as credentials never expand in a
// project's servers, whichever file declares them and whichever field.
TEST_F(ExpandPluginTest, ProjectServersNeverExpandTheUsersCredentialNames) {
  // The first four are named by settings in the config.toml below; the last one appears in no
  // setting written here.
  const std::vector<std::string> names = {"QM_X_PHRASE", "QM_X_PW", "QM_X_API", "QM_X_CONTROL",
                                          "QUILLMOT_ACCOUNT_TOKEN"};
  // Each variable gets a value, so an empty expansion means that it was withheld and not merely
  // unset.
  for (const std::string& n : names) env().Set(n, "secret-" + n);
  qm::testing::WriteFile(quillmotHome() / "config.toml",
                         "[bot.control]\ntoken_env = \"QM_X_CONTROL\"\n"
                         "[[remote.hosts]]\nname = \"box\"\nhost = \"box.example\"\n"
                         "passphrase_env = \"QM_X_PHRASE\"\npassword_env = \"QM_X_PW\"\n"
                         "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://m.example/v1\"\n"
                         "model = \"m\"\napi_key_env = \"QM_X_API\"\n");
  const auto ws = dir() / "ws";
  std::string refs;
  // References without defaults, joined with nothing between them: if all are withheld the result
  // is exactly "", and a single leaked value breaks the comparison.
  for (const std::string& n : names) refs += "${" + n + "}";
  qm::testing::WriteFile(ws / "quillmot.toml", "[[plugins]]\nname = \"toml\"\ntype = \"http\"\nurl = \"https://x/" +
                                                   refs + "\"\nargs = [\"" + refs + "\"]\nenv = { A = \"" + refs +
                                                   "\" }\nheaders = { H = \"" + refs + "\" }\n");
  qm::testing::WriteFile(ws / ".mcp.json", "{\"mcpServers\": {\"json\": {\"command\": \"run\", \"args\": [\"" + refs +
                                               "\"], \"env\": {\"A\": \"" + refs + "\"}}}}");
  auto c = loadForRoot(ws.string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Counts the entries checked, so the test cannot pass when the load drops one of the two
  // servers.
  int seen = 0;
  for (const PluginEntry& p : c->Plugins) {
    if (p.Name != "toml" && p.Name != "json") continue;
    ++seen;
    SCOPED_TRACE(p.Name);
    const PluginEntry e = p.ExpandedPlugin();
    // The JSON server has neither a URL nor headers, and at("H") would throw for it.
    if (p.Name == "toml") {
      EXPECT_EQ(e.URL, "https://x/");
      EXPECT_EQ(e.Headers.at("H"), "");
    }
    // An argument that expands to nothing stays in the list as an empty string.
    EXPECT_EQ(e.Args, std::vector<std::string>{""});
    EXPECT_EQ(e.Env.at("A"), "");
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace qm::config
