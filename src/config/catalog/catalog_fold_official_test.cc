/*
 * Checks how normalizeOfficialDeepSeekModels rewrites a provider entry that points at the DeepSeek
 * host. A case builds an entry with official(), sets the fields under test and passes it to
 * runOne(), which puts it alone in a new Config, runs the step and returns the edited entry. Which
 * fields get filled depends on the entry's name, kind and URL together, so the cases vary one of
 * these at a time. Values the user already set mostly have to survive.
 */
#include <gtest/gtest.h>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold_official.h"

namespace qm::config {
namespace {

ProviderEntry official(std::string name, std::string kind, std::string url) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.BaseURL = std::move(url);
  return e;
}

// Takes the entry by value, so a test can keep editing its own copy and run it again without
// seeing earlier results.
ProviderEntry runOne(ProviderEntry e, bool* changed = nullptr) {
  Config c;
  c.Providers = {std::move(e)};
  const bool ch = normalizeOfficialDeepSeekModels(c);
  if (changed != nullptr) *changed = ch;
  return c.Providers[0];
}

const std::vector<std::string> kChat = {"deepseek-v4-flash", "deepseek-v4-pro"};

TEST(OfficialDeepSeekModels, VisionModelJoinsTheExactChatList) {
  ProviderEntry e = official("mine", "openai", "https://api.deepseek.com/v1");
  e.Models = kChat;
  bool changed = false;
  ProviderEntry out = runOne(e, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.Models,
            (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"}));
  EXPECT_EQ(out.VisionModels, std::vector<std::string>{"deepseek-v4-flash-vision-exp"});
  // Own vision models stay; another order gains nothing.
  e.VisionModels = std::vector<std::string>{"deepseek-v4-flash"};
  EXPECT_EQ(runOne(e).VisionModels, std::vector<std::string>{"deepseek-v4-flash"});
  e.Models = {"deepseek-v4-pro", "deepseek-v4-flash"};
  out = runOne(e, &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(out.Models.size(), 2u);
  // Responses entries and other hosts never gain it.
  e.Models = kChat;
  e.Kind = " Responses ";
  EXPECT_EQ(runOne(e).Models, kChat);
  e.Kind = "openai";
  e.BaseURL = "https://gateway.example.com/v1";
  EXPECT_EQ(runOne(e).Models, kChat);
}

TEST(OfficialDeepSeekModels, OfficialNamesGetCanonicalModels) {
  // A "responses" entry gets a single Model and no list, while the "openai" entry below gets the
  // whole list.
  ProviderEntry r = runOne(official("deepseek", "responses", "https://api.deepseek.com"));
  EXPECT_EQ(r.Model, "deepseek-v4-flash");
  EXPECT_TRUE(r.Models.empty());

  // Plain http, a port and an odd path still count as official here; deepSeekOpenAIEndpointPath is
  // stricter and rejects such a URL.
  ProviderEntry d = runOne(official("deepseek", "openai", "http://api.deepseek.com:8080/x"));
  EXPECT_EQ(d.Models,
            (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"}))
      << "the list given by this step gets the vision model in the same load";
  EXPECT_EQ(d.Model, "deepseek-v4-flash");
  // A second run over the result must report no change, or the config would look modified on each
  // load.
  Config again;
  again.Providers = {d};
  EXPECT_FALSE(normalizeOfficialDeepSeekModels(again));

  // A model the user had is not dropped: "deepseek-chat" moves behind the canonical model in
  // Models, while Model and Default switch to the canonical one.
  ProviderEntry old = official("deepseek-flash", "openai", "https://api.deepseek.com");
  old.Model = "deepseek-chat";
  ProviderEntry f = runOne(old);
  EXPECT_EQ(f.Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-chat"}));
  EXPECT_EQ(f.Model, "deepseek-v4-flash");
  EXPECT_EQ(f.Default, "deepseek-v4-flash");
  EXPECT_TRUE(f.SupportedEfforts.empty());
  EXPECT_EQ(f.Thinking, "");

  ProviderEntry same = official("deepseek-flash", "openai", "https://api.deepseek.com");
  // With the canonical model already set there is nothing to keep beside it, so no list is made,
  // and the Default that names another model is cleared.
  same.Model = "deepseek-v4-flash";
  same.Default = "x";
  ProviderEntry s = runOne(same);
  EXPECT_TRUE(s.Models.empty());
  EXPECT_EQ(s.Default, "");

  ProviderEntry pro = official("deepseek-pro", "openai", "https://api.deepseek.com");
  EXPECT_EQ(runOne(pro).Model, "deepseek-v4-pro");
}

TEST(OfficialDeepSeekModels, AnthropicEndpointGetsThinkingAndEfforts) {
  // The capital letter and the trailing slash must not prevent the match.
  ProviderEntry single = official("x", "Anthropic", std::string(kDeepSeekAnthropicBaseURL) + "/");
  single.Model = "deepseek-v4-pro";
  ProviderEntry s = runOne(single);
  EXPECT_EQ(s.Thinking, "enabled");
  EXPECT_EQ(s.SupportedEfforts, (std::vector<std::string>{"disabled", "high", "max"}));
  EXPECT_EQ(s.DefaultEffort, "high");

  // Only blank fields are filled: a user's own effort list and thinking mode stay.
  single.SupportedEfforts = {"high"};
  single.Thinking = "disabled";
  s = runOne(single);
  EXPECT_EQ(s.SupportedEfforts, std::vector<std::string>{"high"});
  EXPECT_EQ(s.Thinking, "disabled");

  // With a model list the efforts go into ModelOverrides per model. The pro override has only a
  // default, so it gains the list and keeps "max"; the flash override keeps its own list.
  ProviderEntry multi = official("y", "anthropic", std::string(kDeepSeekAnthropicBaseURL));
  multi.Models = {"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"};
  multi.ModelOverrides["deepseek-v4-pro"].DefaultEffort = "max";
  multi.ModelOverrides["deepseek-v4-flash"].SupportedEfforts = std::vector<std::string>{"low"};
  ProviderEntry m = runOne(multi);
  EXPECT_EQ(m.ModelOverrides.at("deepseek-v4-pro").SupportedEfforts,
            (std::vector<std::string>{"disabled", "high", "max"}));
  EXPECT_EQ(m.ModelOverrides.at("deepseek-v4-pro").DefaultEffort, "max");
  EXPECT_EQ(m.ModelOverrides.at("deepseek-v4-flash").SupportedEfforts, std::vector<std::string>{"low"});
  EXPECT_FALSE(m.ModelOverrides.contains("deepseek-v4-flash-vision-exp"));

  // The kind decides too: the same URL under "openai" gets no efforts.
  ProviderEntry openai = official("z", "openai", std::string(kDeepSeekAnthropicBaseURL));
  openai.Model = "deepseek-v4-pro";
  EXPECT_TRUE(runOne(openai).SupportedEfforts.empty());
}

}  // namespace
}  // namespace qm::config
