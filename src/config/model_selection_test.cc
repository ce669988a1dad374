/*
 * Covers how references resolve, when a key is needed and where it comes from, and which model is
 * chosen when the wanted one cannot be used. Most tests build small configurations with entry()
 * and compare the outcome as "provider/model" text. Tests that touch stored credentials run on the
 * KeyTest fixture.
 */
#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/model_selection.h"
#include "config/test_env.h"
#include "platform/env.h"

namespace qm::config {
namespace {

using testenv::ConfigEnvTest;

// The defaults give a remote, unofficial endpoint with no key variable, which counts as configured
// without any key. Tests pass a URL and a variable name when they need a provider that lacks its
// key.
ProviderEntry entry(std::string name, std::vector<std::string> models, std::string baseURL = "https://gw.example/v1",
                    std::string keyEnv = "") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = std::move(baseURL);
  e.Models = std::move(models);
  e.APIKeyEnv = std::move(keyEnv);
  return e;
}

// An empty string stands for a reference that did not resolve.
std::string resolved(const Config& c, std::string_view ref) {
  auto e = ResolveModel(c, ref);
  return e ? e->Name + "/" + e->Model : "";
}

TEST(ResolveModel, ReferenceForms) {
  Config d = Default();
  // The provider's name and its model's name both lead to the same entry.
  EXPECT_EQ(resolved(d, "deepseek-pro"), "deepseek-pro/deepseek-v4-pro");
  EXPECT_EQ(resolved(d, "deepseek-v4-pro"), "deepseek-pro/deepseek-v4-pro");
  EXPECT_EQ(resolved(d, ""), "");

  Config c;
  c.Providers = {entry("a", {"m"}), entry("b", {"m"}), entry("gw", {"vendor/model-x"})};
  EXPECT_EQ(resolved(c, "m"), "a/m");
  EXPECT_EQ(resolved(c, "b/m"), "b/m");
  // The model's name itself holds a slash, so this form and the next check that only the first
  // slash splits, and that a failed split falls back to the whole text.
  EXPECT_EQ(resolved(c, "gw/vendor/model-x"), "gw/vendor/model-x");
  EXPECT_EQ(resolved(c, "vendor/model-x"), "gw/vendor/model-x");
  EXPECT_EQ(resolved(c, "nothing"), "");
}

TEST(ResolveModel, OverridesAndCapabilities) {
  Config c;
  ProviderEntry e = entry("p", {"Big-Model", "small"});
  e.ContextWindow = 8000;
  e.DefaultEffort = "high";
  e.Prices["small"] = Pricing{0, 1, 2, "USD"};
  e.Price = Pricing{0, 3, 4, "USD"};
  ProviderModelOverride o;
  o.SupportedEfforts = std::vector<std::string>{"low"};
  o.ContextWindow = 64000;
  // The spaces and lower case rule out an exact match, so only the trimmed, case-insensitive
  // search can find this key for "Big-Model".
  e.ModelOverrides[" big-model "] = o;
  c.Providers = {e};
  auto big = ResolveModel(c, "p/Big-Model");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->ContextWindow, 64000);  // the case-insensitive key applies
  EXPECT_EQ(big->SupportedEfforts, std::vector<std::string>{"low"});
  EXPECT_EQ(big->DefaultEffort, "");  // a new ladder without a default clears it
  // Prices has no item for this model, so the entry's general price applies.
  EXPECT_EQ(big->Price, e.Price);
  auto small = ResolveModel(c, "small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Price, e.Prices["small"]);
  EXPECT_EQ(c.Providers[0].Model, "");  // the configuration is untouched
}

TEST(ResolveModel, DesktopAccessRetargetsFoldedDeepSeek) {
  Config c = Default();
  ProviderEntry ds = c.Providers[0];
  ds.Name = "deepseek";
  ds.Model.clear();
  ds.Models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  // Only the single "deepseek" entry is left, so the separate provider names used below must be
  // led to it.
  c.Providers = {ds};
  EXPECT_EQ(resolved(c, "deepseek-pro"), "deepseek/deepseek-v4-pro");
  EXPECT_EQ(resolved(c, "deepseek-flash/deepseek-v4-pro"), "deepseek/deepseek-v4-pro");
  // Both the access item and the reference below carry spaces and must still match.
  c.Desktop.ProviderAccess = std::vector<std::string>{" deepseek "};
  EXPECT_EQ(resolved(c, " deepseek-flash "), "deepseek/deepseek-v4-flash");
}

TEST(APIKeyRules, LocalEndpointsNeedNoKey) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/v1", true},    {"http://localhost:11434", true},
      {"http://models.localhost/v1", true},  {"http://192.168.1.10/v1", true},
      {"http://[::1]:9000", true},           {"http://169.254.1.1", true},
      {"https://api.example.com/v1", false}, {"not a url", false},
      {"http://10.0.0.1.example", false}};
  for (const auto& [u, want] : cases) {
    EXPECT_EQ(providerBaseURLAllowsMissingAPIKey(u), want) << u;
    // P_KEY has no stored value, so whether the entry is configured depends only on its address
    // being local.
    ProviderEntry e = entry("p", {"m"}, u, "P_KEY");
    EXPECT_EQ(Configured(&e), want) << u;
  }
  // Neither entry names a key variable, so only the official host makes a key necessary.
  ProviderEntry custom = entry("c", {"m"}, "https://gw.example/v1");
  EXPECT_FALSE(RequiresAPIKey(&custom));
  ProviderEntry official = entry("o", {"m"}, "https://api.openai.com/v1");
  EXPECT_TRUE(RequiresAPIKey(&official));
  EXPECT_FALSE(RequiresAPIKey(nullptr));
  EXPECT_FALSE(Configured(nullptr));
}

class KeyTest : public ConfigEnvTest {};

TEST_F(KeyTest, KeysComeFromTheCredentialsFileNotTheEnvironment) {
  platform::ScopedEnv env({{"GW_KEY", "from-env"}});
  ProviderEntry e = entry("gw", {"m"}, "https://api.openai.com/v1", "GW_KEY");
  // The variable is set in the environment, yet an ordinary lookup does not see it. Only the probe
  // function below reads it.
  EXPECT_EQ(APIKey(&e), "");
  EXPECT_FALSE(Configured(&e));
  // The spaces around the name check that it is trimmed before the environment is read.
  ProviderEntry probe = entry("gw", {"m"}, "https://api.openai.com/v1", " GW_KEY ");
  ResolveAPIKeyFromProcessEnvForProbe(probe);
  EXPECT_EQ(probe.resolvedAPIKey, "from-env");
  EXPECT_EQ(APIKeySourceLabel(&probe), "setup prompt");
  ASSERT_TRUE(SetCredential("GW_KEY", "stored").has_value());
  EXPECT_EQ(APIKey(&e), "stored");
  EXPECT_TRUE(Configured(&e));
  e.resolvedAPIKey = "resolved";
  // The value on the entry wins over the stored one.
  EXPECT_EQ(APIKey(&e), "resolved");
}

TEST_F(KeyTest, FallbackAndNewSessionModels) {
  Config c;
  // The three providers cover the cases: one that lacks its required key, one that is usable but
  // has no chat model, and one that is usable with its chat model in second place.
  ProviderEntry unkeyed = entry("official", {"gpt-x"}, "https://api.openai.com/v1", "NOPE_KEY");
  ProviderEntry embed = entry("emb", {"text-embedding-3-large"});
  ProviderEntry chat = entry("chat", {"whisper-1", "chat-model"});
  c.Providers = {unkeyed, embed, chat};

  c.DefaultModel = "emb";  // configured, but not a chat model
  auto cli = ResolveNewSessionChatModel(&c);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->ref, "chat/chat-model");
  EXPECT_TRUE(cli->fellBack);

  c.DefaultModel = "gone/model";
  cli = ResolveNewSessionChatModel(&c);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->ref, "gone/model");  // kept as written
  EXPECT_FALSE(cli->fellBack);
  // On the same configuration the desktop drops the unresolved default and searches the providers,
  // where the command-line choice keeps it.
  auto desk = ResolveDesktopNewSessionModel(&c);
  ASSERT_TRUE(desk);
  EXPECT_EQ(desk->ref, "chat/chat-model");

  c.Desktop.ProviderAccess = std::vector<std::string>{"official"};
  desk = ResolveDesktopNewSessionModel(&c);
  ASSERT_TRUE(desk);  // the unconfigured candidate is the last resort
  EXPECT_EQ(desk->ref, "official/gpt-x");
  c.Desktop.ProviderAccess = std::vector<std::string>{};
  EXPECT_FALSE(ResolveDesktopNewSessionModel(&c));
  EXPECT_FALSE(ResolveDesktopNewSessionModel(nullptr));

  c.DefaultModel = "chat";
  auto fb = ResolveModelWithFallback(c, "nowhere");
  ASSERT_TRUE(fb);
  // This fallback does not ask for a chat model, so it takes the provider's first model, unlike
  // the new-session choice.
  EXPECT_EQ(fb->ref, "chat/whisper-1");
  EXPECT_TRUE(fb->fellBack);
  fb = ResolveModelWithFallback(c, " gpt-x ");
  ASSERT_TRUE(fb);
  // The provider has no key, but a reference given directly only has to resolve.
  EXPECT_EQ(fb->ref, "official/gpt-x");
  EXPECT_FALSE(fb->fellBack);
}

TEST_F(KeyTest, ValidateMessages) {
  Config c;
  c.Providers = {entry("a", {"m"}), entry("b", {"n"})};
  ProviderEntry bare;
  // This entry lacks both kind and base URL; the kind must be reported, as it is checked first.
  bare.Name = "bare";
  bare.Model = "x";
  ProviderEntry noURL = entry("nourl", {"y"});
  noURL.BaseURL.clear();
  ProviderEntry badKey = entry("badkey", {"z"}, "https://gw.example", "deepseek-v4.pro");
  // Its key is not stored either, but the loopback address makes the key optional, so "l" passes.
  ProviderEntry local = entry("local", {"l"}, "http://127.0.0.1:1234", "LOCAL_KEY");
  ProviderEntry missing = entry("missing", {"k"}, "https://api.openai.com/v1", "MISSING_KEY");
  c.Providers.insert(c.Providers.end(), {bare, noURL, badKey, local, missing});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/m", ""},
      {"zz", "unknown model \"zz\" (configured: a, b, bare, nourl, badkey, local, missing)"},
      {"x", "provider \"x\": kind is required"},
      {"y", "provider \"y\": base_url is required"},
      {"z",
       "provider \"z\": api_key_env \"deepseek-v4.pro\" is invalid; use letters, numbers, and underscores, not "
       "a model name"},
      {"l", ""},
      {"k", "provider \"k\": missing env MISSING_KEY"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = Validate(c, ref);
    EXPECT_EQ(r ? "" : r.error().Message(), want) << ref;
  }
  // Without providers the list in the message is empty, but the message keeps its form.
  EXPECT_EQ(Validate(Config{}, "m").error().Message(), "unknown model \"m\" (configured: )");
}

}  // namespace
}  // namespace qm::config
