/*
 * Checks provider building, reference resolution and the offered tool set, partly end to end and
 * partly on hand-made values. The fixture tests write a real configuration and key file into the
 * test home, load them, and in one case stream from a scripted local server. The plain tests need
 * no configuration: they feed descriptors to a static resolver or tools to a registry. Provider
 * kinds and built-in tools must be registered first, which is why RegisterAll runs before they are
 * used.
 */
#include "boot/providers.h"

#include <gtest/gtest.h>

#include "boot/register.h"
#include "config/load.h"
#include "config/test_env.h"
#include "provider/stream_test.h"
#include "testing/provider_server.h"
#include "tool/fake_tool_test.h"

namespace qm::boot {
namespace {

using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

class ProvidersTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override { RegisterAll(); }
  // Both files must be on disk before loadForRoot runs. The key goes into a file because provider
  // keys are not taken from the shell's environment.
  Result<config::Config> load(const std::string& toml) {
    WriteFile(quillmotHome() / "config.toml", toml);
    WriteFile(quillmotHome() / ".env", "QM_BOOT_KEY=secret\n", 0600);
    std::filesystem::create_directories(dir() / "ws");
    return config::loadForRoot((dir() / "ws").string(), true);
  }
};

TEST_F(ProvidersTest, ProvidersFromARealConfigSpeakAllThreeProtocols) {
  ScriptedProviderServer server;
  // Each entry has the same model and key variable, so the three differ only in name, kind and
  // base URL.
  auto entry = [&](std::string name, std::string kind, std::string base) {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"" + kind + "\"\nbase_url = \"" + base +
           "\"\nmodel = \"m1\"\napi_key_env = \"QM_BOOT_KEY\"\n";
  };
  // default_model has to precede the entries: in TOML a key written after a [[providers]] header
  // belongs to that table.
  auto cfg = load("default_model = \"anth/m1\"\n" + entry("anth", "anthropic", server.AnthropicBaseURL()) +
                  entry("chat", "openai", server.OpenAIBaseURL()) + entry("resp", "responses", server.OpenAIBaseURL()));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto shared = std::make_shared<const config::Config>(std::move(*cfg));
  LocalProviderResolver resolver(shared, {});
  ASSERT_EQ(resolver.Catalog().size(), 3u);
  // The catalog keeps configuration order, so index 1 is the second entry, labelled with name and
  // model.
  EXPECT_EQ(resolver.Catalog()[1].Ref, "chat/m1");

  for (const char* ref : {"anth/m1", "chat/m1", "resp/m1"}) {
    SCOPED_TRACE(ref);
    // One turn is queued for each pass, before the request that consumes it. The text is split in
    // two so that "hello" proves the deltas are joined.
    server.Enqueue(ScriptedTurn().TextDeltas({"he", "llo"}).Usage(5, 2));
    auto p = resolver.Resolve({ref, std::nullopt});
    ASSERT_TRUE(p) << p.error().Message();
    provider::Request req;
    provider::Message m;
    m.Role = "user";
    m.Content = "hi";
    req.Messages.push_back(m);
    auto stream = (*p)->Stream(Background(), req);
    ASSERT_TRUE(stream) << stream.error().Message();
    provider::Assembled a = provider::Drain(*stream);
    EXPECT_EQ(a.text, "hello");
    EXPECT_FALSE(a.err) << a.err.Message();
  }
  ASSERT_EQ(server.Requests().size(), 3u);
  // The stored credential reached every protocol.
  for (const auto& r : server.Requests()) {
    // The protocols do not all send the key in the same header, so both are joined and searched
    // together.
    const std::string auth = r.Header("authorization") + r.Header("x-api-key");
    EXPECT_NE(auth.find("secret"), std::string::npos) << r.path;
  }
}

TEST_F(ProvidersTest, ResolutionErrorsSayWhatIsConfigured) {
  auto cfg = load(
      "[[providers]]\nname = \"a\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n"
      "[[providers]]\nname = \"b\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // With no resolver, only the configuration is searched, and the list in the error holds just the
  // two configured names.
  auto missing = resolveModelEntry(nullptr, *cfg, "foo");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errUnknownModel));
  // Only the beginning is compared, because a suggestion may follow the fixed text.
  EXPECT_TRUE(missing.error().Message().starts_with(
      "unknown model \"foo\" (configured: a/b); note: defining [[providers]] replaces the built-in presets, "))
      << missing.error().Message();
  EXPECT_EQ(providerNames(config::Config{}), "");

  auto shared = std::make_shared<const config::Config>(*cfg);
  LocalProviderResolver resolver(shared, {});
  // The spaces are trimmed away, so this counts as an empty reference, not an unknown model.
  EXPECT_EQ(resolver.Resolve({"  ", std::nullopt}).error().Message(), "provider selection ref is required");
  EXPECT_EQ(resolver.Resolve({"zz", std::nullopt}).error().Message(), "unknown model \"zz\"");
  // The configuration is checked before the reference, so even a plausible reference gets this
  // error.
  EXPECT_EQ(LocalProviderResolver(nullptr, {}).Resolve({"a", std::nullopt}).error().Message(),
            "local provider resolver is not configured");

  // Built by hand to reach the provider factory directly; the expected message also pins the set
  // of registered kinds.
  config::ProviderEntry bad;
  bad.Name = "x";
  bad.Kind = "nope";
  auto p = NewProviderWithProxy(bad, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "provider: unknown kind \"nope\" (registered: [anthropic dashscope-responses openai responses])");
}

TEST_F(ProvidersTest, OptionMapHoldsEveryKey) {
  config::ProviderEntry e;
  e.Name = "x";
  const provider::Extra o = providerOptions(e, {});
  // This entry names no key variable and needs no key, so the optional api_key_missing is absent
  // from the count.
  EXPECT_EQ(o.size(), 19u);
  for (const char* key : {"api_key_env", "api_key_source", "thinking", "effort", "supported_efforts",
                          "reasoning_protocol", "max_output_tokens", "first_byte_timeout_seconds", "chat_url", "request_url", "headers", "extra_body",
                          "auth_header", "proxy_spec", "vision", "vision_detail", "web_search", "mode", "stateful"}) {
    EXPECT_TRUE(o.contains(key)) << key;
  }
}

TEST(SyntheticEntry, MatchesCatalogDescriptorsInOrder) {
  provider::StaticResolver r;
  provider::Descriptor first, ext, solo;
  first.Ref = "p/first";
  first.DisplayName = "P";
  first.Model = "first";
  ext.Ref = "plugin/ext/m";
  ext.DisplayName = "Ext";
  ext.Model = "m";
  ext.InputPerMillion = 2;
  solo.Ref = "solo";
  solo.DisplayName = "Solo";
  solo.ContextWindow = 64000;
  r.Descriptors = {first, ext, solo};
  // Matches through the "p/" prefix alone, as the display name is an upper-case "P". No window or
  // price was set, hence the default of 128000 and no Price.
  config::ProviderEntry e = syntheticEntryFromResolver(&r, "p");
  EXPECT_EQ(e.Name, "p");
  EXPECT_EQ(e.Model, "first");
  EXPECT_EQ(e.ContextWindow, 128000);
  EXPECT_FALSE(e.Price);

  e = syntheticEntryFromResolver(&r, "plugin/ext/m");
  EXPECT_EQ(e.Name, "plugin");
  EXPECT_EQ(e.Model, "ext/m");
  EXPECT_EQ(entryLabel(e), "plugin/ext/m");
  ASSERT_TRUE(e.Price);
  EXPECT_EQ(e.Price->Input, 2);

  e = syntheticEntryFromResolver(&r, "solo");
  // With no slash in the reference, the name comes from DisplayName, and the stated window is kept
  // over the default.
  EXPECT_EQ(e.Name, "Solo");
  EXPECT_EQ(e.ContextWindow, 64000);
  EXPECT_EQ(syntheticEntryFromResolver(&r, "none").Name, "");
  EXPECT_EQ(extensionCatalogRefs(&r), std::vector<std::string>{"plugin/ext/m"});
  EXPECT_EQ(splitProviderRef(" a/b/c "), (std::pair<std::string, std::string>{"a", "b/c"}));
}

TEST(ToolSurface, KeepsRegisteredCoreToolsInOrder) {
  RegisterAll();
  tool::Registry reg;
  for (const char* name : {"write_file", "update_goal", "grep", "read_file", "complete_step"}) {
    reg.Add(tool::LookupBuiltin(name));
  }
  // The empty ablation set leaves complete_step offered, so only the goal flag hides a core tool
  // here; grep is hidden because it is not a core tool.
  applyUnifiedProviderToolSurface(&reg, true, {});
  for (const char* name : {"read_file", "write_file", "complete_step"}) EXPECT_TRUE(reg.ProviderVisible(name)) << name;
  EXPECT_FALSE(reg.ProviderVisible("update_goal"));
  EXPECT_FALSE(reg.ProviderVisible("grep"));
  // Flips both conditions, showing that a second call brings update_goal back and withdraws
  // complete_step.
  applyUnifiedProviderToolSurface(&reg, false, ablation::Set({{"evidence", true}}));
  EXPECT_TRUE(reg.ProviderVisible("update_goal"));
  EXPECT_FALSE(reg.ProviderVisible("complete_step"));
  EXPECT_TRUE(reg.Get("grep"));  // still registered
  // MCP tools are offered directly until use_capability's MCP capability
  // runtime can offer them, with use_capability beside them.
  EXPECT_TRUE(reg.ProviderVisible("mcp__srv__echo"));
  // Registered after the earlier calls, so the surface has to be applied again before the tool is
  // offered.
  reg.Add(std::make_shared<tool::FakeTool>("use_capability"));
  applyUnifiedProviderToolSurface(&reg, false, {});
  EXPECT_TRUE(reg.ProviderVisible("use_capability"));
  EXPECT_TRUE(reg.ProviderVisible("mcp__srv__echo"));
}

}  // namespace
}  // namespace qm::boot
