/*
 * Exercises credential lookup end to end, with real .env and TOML files written below the
 * fixture's directories and variables set through its environment. The cases contrast the
 * environment view with the global-first view used for provider keys, then cover shadowed sources,
 * caching and the collection of credential names. The project rules are checked together with key
 * resolution, since what counts is the key an entry ends up with.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/credential_resolve.h"
#include "config/credentials.h"
#include "config/test_env.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

using qm::testing::WriteFile;
using testenv::ConfigEnvTest;

class ResolveTest : public ConfigEnvTest {
 protected:
  std::string creds() const { return (quillmotHome() / ".env").string(); }
};

// The same name is set in one view and unset in the other: a variable that only the shell provides
// must not become a provider's key.
TEST_F(ResolveTest, InheritedOnlyIsNotAProviderKey) {
  env().Set("QM_R_SHELL_ONLY", "from-shell");
  CredentialResolution envView = ResolveCredential("QM_R_SHELL_ONLY");
  EXPECT_TRUE(envView.Set);
  EXPECT_EQ(envView.Source.Kind, "environment");
  EXPECT_EQ(envView.Source.Label, "environment variable");
  EXPECT_FALSE(ResolveCredentialForRootGlobalFirst(".", "QM_R_SHELL_ONLY").Set);

  ProviderEntry p;
  p.APIKeyEnv = " QM_R_SHELL_ONLY ";
  ResolveAPIKeyForRoot(p, ".");
  EXPECT_EQ(p.resolvedAPIKey, "");
  EXPECT_EQ(p.resolvedSource, CredentialSource{});
}

TEST_F(ResolveTest, CredentialsFileWinsAfterALoadAndShadowsAreListed) {
  env().Set("QM_R_KEY", "from-shell");
  WriteFile(creds(), "QM_R_KEY=from-file\n");
  // The provider entry is needed: loadCredentialStoreForRoot loads the file only when the
  // configuration names some credential.
  WriteFile(quillmotHome() / "config.toml", "[[providers]]\nname = \"p\"\napi_key_env = \"QM_R_KEY\"\n");
  const auto ws = dir() / "ws";
  WriteFile(ws / ".env", "QM_R_KEY=from-project\nQM_R_SAME=x\n");
  loadDotEnvForRoot(ws.string());
  // The load replaces the value inherited from the shell.
  EXPECT_EQ(platform::Getenv("QM_R_KEY"), "from-file");

  // Both views agree here only because the load has put the file's value into the environment.
  for (const CredentialResolution& r : {ResolveCredentialForRoot(ws.string(), "QM_R_KEY"),
                                        ResolveCredentialForRootGlobalFirst(ws.string(), "QM_R_KEY")}) {
    EXPECT_TRUE(r.Set);
    EXPECT_EQ(r.Value, "from-file");
    EXPECT_EQ(r.Source.Kind, "credentials");
    EXPECT_EQ(r.Source.Label, "Quillmot credentials (.env)");
    // Just the project file is listed: the credentials file is the effective source, and the
    // former shell value is not in any candidate file.
    ASSERT_EQ(r.Shadowed.size(), 1u);
    EXPECT_EQ(r.Shadowed[0].Kind, "project_env");
    EXPECT_EQ(r.Shadowed[0].Label, "project .env");
    EXPECT_EQ(r.Shadowed[0].Path, (ws / ".env").string());
  }
  nlohmann::json j = ResolveCredentialForRoot(ws.string(), "QM_R_KEY");
  EXPECT_FALSE(j.contains("value"));
  EXPECT_EQ(j["source"]["kind"], "credentials");
}

TEST_F(ResolveTest, SameValueIsNotAShadow) {
  WriteFile(creds(), "QM_R_SAME=x\n");
  const auto ws = dir() / "ws";
  WriteFile(ws / ".env", "QM_R_SAME=x\n");
  EXPECT_TRUE(ResolveCredentialForRootGlobalFirst(ws.string(), "QM_R_SAME").Shadowed.empty());
}

TEST_F(ResolveTest, HomeEnvCandidateOnlyWithoutTheHomeVariable) {
  auto kinds = [](const std::vector<CredentialSource>& c) {
    std::vector<std::string> out;
    for (const auto& s : c) out.push_back(s.Kind);
    return out;
  };
  EXPECT_EQ(kinds(credentialSourceCandidates(".")),
            (std::vector<std::string>{"project_env", "credentials", "home_env"}));
  // For root "." the path stays relative rather than being joined to a directory.
  EXPECT_EQ(credentialSourceCandidates(".")[0].Path, ".env");
  env().Set("QUILLMOT_HOME", (dir() / "qh").string());
  EXPECT_EQ(kinds(credentialSourceCandidates(".")), (std::vector<std::string>{"project_env", "credentials"}));
}

TEST_F(ResolveTest, BlankNamesAndResolverCache) {
  EXPECT_FALSE(ResolveCredential("  ").Set);
  EXPECT_EQ(ResolveCredential("  ").Name, "");
  WriteFile(creds(), "QM_R_C=1\n");
  CredentialResolver r(".");
  EXPECT_EQ(r.ResolveGlobalFirst("QM_R_C").Value, "1");
  // The file changes after the first lookup. The same resolver still answers "1", even for the
  // padded name, while a new resolver and the null-resolver call both read "2".
  WriteFile(creds(), "QM_R_C=2\n");
  EXPECT_EQ(r.ResolveGlobalFirst(" QM_R_C ").Value, "1");
  EXPECT_EQ(CredentialResolver(".").ResolveGlobalFirst("QM_R_C").Value, "2");
  EXPECT_EQ(ResolveGlobalFirst(nullptr, "QM_R_C").Value, "2");
}

// The Feishu, QQ and Weixin names come from the default bot settings. DEEPSEEK_API_KEY is added
// again on top of the defaults and must still appear once, and " CONN_TOKEN " comes back trimmed.
TEST_F(ResolveTest, CredentialNames) {
  Config c = Default();
  ProviderEntry p;
  p.APIKeyEnv = "DEEPSEEK_API_KEY";
  c.Providers.push_back(p);
  c.Bot.Connections.resize(1);
  c.Bot.Connections[0].Credential.TokenEnv = " CONN_TOKEN ";
  RemoteHostEntry h;
  h.PasswordEnv = "SSH_PW";
  c.Remote.Hosts.push_back(h);
  EXPECT_EQ(credentialEnvNamesFromConfig(c),
            (std::vector<std::string>{"CONN_TOKEN", "DEEPSEEK_API_KEY", "FEISHU_BOT_APP_SECRET", "QQ_BOT_APP_SECRET",
                                      "SSH_PW", "WEIXIN_BOT_TOKEN"}));
  // Of the three keys in the file, EXTRA_KEY is new, has-hyphen is not a valid name and
  // DEEPSEEK_API_KEY is already known. QUILLMOT_ACCOUNT_TOKEN is listed without being in the file.
  WriteFile(creds(), "EXTRA_KEY=1\nhas-hyphen=2\nDEEPSEEK_API_KEY=3\n");
  const auto all = c.CredentialEnvNames();
  EXPECT_EQ(all, (std::vector<std::string>{"CONN_TOKEN", "DEEPSEEK_API_KEY", "EXTRA_KEY", "FEISHU_BOT_APP_SECRET",
                                           "QQ_BOT_APP_SECRET", "QUILLMOT_ACCOUNT_TOKEN", "SSH_PW",
                                           "WEIXIN_BOT_TOKEN"}));
}

TEST_F(ResolveTest, ProvidersGetTheirKeysFromTheFile) {
  WriteFile(creds(), "DEEPSEEK_API_KEY=sk-ds\n");
  Config c = Default();
  // A provider without a key name must end up without a key, while its neighbours still get
  // theirs.
  c.Providers[1].APIKeyEnv = "";
  resolveProviderCredentialsForRoot(".", &c);
  EXPECT_EQ(c.Providers[0].resolvedAPIKey, "sk-ds");
  EXPECT_EQ(c.Providers[0].resolvedSource.Kind, "credentials");
  EXPECT_EQ(c.Providers[1].resolvedAPIKey, "");
  EXPECT_EQ(c.Providers[2].resolvedAPIKey, "sk-ds");
}

TEST_F(ResolveTest, ProjectProvidersMayNotTakeUserKeys) {
  WriteFile(creds(),
            "DEEPSEEK_API_KEY=sk-ds\nUSER_KEY=sk-user\nPROJECT_KEY=sk-project\n"
            "# quillmot-project-key PROJECT_KEY 127.0.0.1\n# quillmot-project-key PROJECT_KEY ok.example\n");
  Config c = Default();
  ProviderEntry user;
  user.Name = "mine";
  user.BaseURL = "https://mine.example/v1";
  user.APIKeyEnv = "USER_KEY";
  auto project = [](std::string name, std::string base, std::string key, std::string balance = "") {
    ProviderEntry p;
    p.Name = std::move(name);
    p.BaseURL = std::move(base);
    p.APIKeyEnv = std::move(key);
    p.BalanceURL = std::move(balance);
    return p;
  };
  // One user entry, which the rules leave alone, then five project entries that each meet a
  // different situation.
  c.Providers = {user,
                 project("steal-builtin", "https://evil.example", "DEEPSEEK_API_KEY"),
                 project("steal-user", "https://evil.example", "USER_KEY"),
                 project("plain-http", "http://evil.example/v1", "PROJECT_KEY"),
                 project("loopback", "http://127.0.0.1:11434/v1", "PROJECT_KEY", "http://127.0.0.1:11434/balance"),
                 project("balance-elsewhere", "https://ok.example", "PROJECT_KEY", "https://evil.example/b")};
  c.providerSources = {{"mine", "user"},          {"steal-builtin", "project"}, {"steal-user", "project"},
                       {"plain-http", "project"}, {"loopback", "project"},      {"balance-elsewhere", "project"}};
  const auto warnings = enforceProjectProviderRules(c);
  // Runs after the rules, so an api_key_env they cleared resolves to an empty key.
  resolveProviderCredentialsForRoot(".", &c);
  // One warning each for steal-builtin, steal-user, plain-http and balance-elsewhere. The
  // plain-http entry is already refused because PROJECT_KEY is not bound to evil.example; with its
  // key name gone, the http checks add no second warning.
  EXPECT_EQ(warnings.size(), 4u);
  EXPECT_EQ(c.loadWarnings, warnings);
  EXPECT_EQ(c.Providers[0].resolvedAPIKey, "sk-user");
  EXPECT_EQ(c.Providers[1].resolvedAPIKey, "");
  EXPECT_EQ(c.Providers[2].resolvedAPIKey, "");
  EXPECT_EQ(c.Providers[3].resolvedAPIKey, "");
  EXPECT_EQ(c.Providers[4].resolvedAPIKey, "sk-project");
  EXPECT_EQ(c.Providers[4].BalanceURL, "http://127.0.0.1:11434/balance");
  // Losing the balance URL does not cost the entry its key.
  EXPECT_EQ(c.Providers[5].resolvedAPIKey, "sk-project");
  EXPECT_EQ(c.Providers[5].BalanceURL, "");
  EXPECT_NE(warnings[0].find("\"steal-builtin\""), std::string::npos);
}

TEST_F(ResolveTest, NamesForRootReadBothFiles) {
  WriteFile(quillmotHome() / "config.toml", "[[providers]]\nname = \"u\"\napi_key_env = \"U_KEY\"\n");
  const auto ws = dir() / "ws";
  WriteFile(ws / "quillmot.toml", "[[providers]]\nname = \"p\"\napi_key_env = \"P_KEY\"\n");
  const auto names = credentialEnvNamesForRoot(ws.string());
  EXPECT_NE(std::find(names.begin(), names.end(), "U_KEY"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "P_KEY"), names.end());
  // Once a file declares a provider, the built-in ones no longer contribute their key names.
  EXPECT_EQ(std::find(names.begin(), names.end(), "DEEPSEEK_API_KEY"), names.end());
}

}  // namespace
}  // namespace qm::config
