// The pure helpers of the provider routes: credential names, vendors, the
// add form's checks, the edit's list, header, vision and null-path rules.
#include "serve/routes/provider_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve/http/recorder_test.h"
#include "serve/http/reply.h"

namespace qm::serve {
namespace {

// Expected values are literals, so a change to the naming rule shows up here; it matters because
// the variable name is where a saved key is looked up.
TEST(ProviderRoutes, CredentialNamesAndVendors) {
  const std::pair<std::string, std::string> names[] = {
      {"my-llm_2", "MY_LLM_2_API_KEY"}, {"a.b", "A_B_API_KEY"}, {"x", "X_API_KEY"},
      // A leading digit would make a name no credential store accepts.
      {"2fast", "_2FAST_API_KEY"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(providerKeyEnv(in), want) << in;
  // The first address is padded, in mixed case and has a port, and the host still comes out as
  // "api.example.com". An address without a scheme, such as "api.example.com", yields no host and
  // so "".
  const std::pair<std::string, std::string> vendors[] = {
      {" https://API.Example.com:8443/v1 ", "api.example.com"}, {"http://127.0.0.1:9/v1", "127.0.0.1"},
      {"api.example.com", ""}, {"", ""}};
  for (const auto& [in, want] : vendors) EXPECT_EQ(vendorOf(in), want) << in;
}

TEST(ProviderRoutes, TheListIsAnArrayEvenWhenEmpty) {
  config::Config cfg;
  EXPECT_EQ(providerListJSON(cfg, "").dump(), "[]");
  config::ProviderEntry p;
  p.Name = "solo";
  p.Kind = " OpenAI ";
  p.Model = "only";
  cfg.Providers.push_back(p);
  auto list = providerListJSON(cfg, "solo");
  EXPECT_EQ(list[0]["default"], "only") << "the single model stands in for the default";
  EXPECT_EQ(list[0]["kind"], "openai");
  EXPECT_EQ(list[0]["inUse"], true);
  EXPECT_EQ(list[0]["visionModels"].dump(), "[]");
  // With neither a model nor a list, the default must be an empty string and the models an empty
  // array, so readers of the JSON never meet null there.
  p.Model.clear();
  cfg.Providers = {p};
  EXPECT_EQ(providerListJSON(cfg, "other/x")[0]["default"], "");
  EXPECT_EQ(providerListJSON(cfg, "other/x")[0]["models"].dump(), "[]");
}

// Each refused row breaks one field and keeps the others good, so the code it expects names the
// check that refused it.
TEST(ProviderRoutes, TheAddFormIsCheckedInOrder) {
  struct Case {
    std::string name, kind, base, def;
    std::vector<std::string> models;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {"x", " OpenAI ", "http://h/v1", "", {" m1 ", "", "m1"}, ""},
      {std::string(65, 'a'), "openai", "http://h", "", {"m"}, "provider.name_invalid"},
      {".dot", "openai", "http://h", "", {"m"}, "provider.name_invalid"},
      {"ok", "gemini", "http://h", "", {"m"}, "provider.kind_unsupported"},
      {"ok", "openai", "  ", "", {"m"}, "provider.endpoint_required"},
      {"ok", "openai", "http://h", "", {" ", ""}, "provider.no_models_picked"},
      {"ok", "openai", "http://h", "m2", {"m1"}, "provider.default_not_selected"},
  };
  for (const auto& c : cases) {
    auto e = providerEntryFrom(c.name, c.kind, c.base, c.def, false, "", c.models, {}, false);
    if (c.code.empty()) {
      ASSERT_TRUE(e) << e.error().Message();
      EXPECT_EQ(e->Kind, "openai");
      // Unlike trimmedNonEmpty, the add form keeps repeats: " m1 ", "", "m1" loses the blank and
      // is trimmed to two equal entries.
      EXPECT_EQ(e->Models, (std::vector<std::string>{"m1", "m1"})) << "a repeat stays";
      EXPECT_EQ(e->APIKeyEnv, "X_API_KEY");
      continue;
    }
    ASSERT_FALSE(e) << c.code;
    Recorder rec;
    // The fallback status is 500, so a 422 in the recorder shows that the status travels inside
    // the error and not with the caller.
    writeErr(rec, 500, e.error());
    EXPECT_EQ(rec.status, 422) << c.code;
    EXPECT_EQ(nlohmann::json::parse(rec.body).value("code", ""), c.code);
  }
  auto bad = providerEntryFrom("ok", "openai", "http://h", "m2", false, "", {"m1"}, {}, false);
  EXPECT_EQ(bad.error().Message(), R"(default model "m2" is not one of the selected models)");
}

TEST(ProviderRoutes, EditListsHeadersVisionAndNullPaths) {
  EXPECT_EQ(trimmedNonEmpty({" a ", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(trimmedHeaders({{" X-A ", " 1 "}, {"X-B", "  "}, {" ", "v"}}),
            (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_TRUE(trimmedHeaders({}).empty());

  config::ProviderEntry e;
  e.Models = {"m1", "m2"};
  e.Vision = true;
  // m2 starts with an override that says true and is left out of the selection, so it must turn
  // false. m1 is selected but has no override, and none may appear for it.
  e.ModelOverrides["m2"].Vision = true;
  applyVisionSelection(e, {"m1"});
  EXPECT_EQ(e.VisionModels, (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(e.Vision);
  EXPECT_EQ(e.ModelOverrides["m2"].Vision, false);
  // contains is used because indexing with "m1" would itself create the entry being tested for.
  EXPECT_FALSE(e.ModelOverrides.contains("m1")) << "no override is made";

  // Keys are joined by dots and indexes stand in brackets, counted from 0, so the third element of
  // b inside the first of a is "a[0].b[2]". Starting from an empty path gives no leading dot. Zero
  // and the empty string are values, not nulls.
  const std::pair<std::string, std::optional<std::string>> paths[] = {
      {R"({"a":{"b":null}})", "a.b"}, {R"({"a":[1,null]})", "a[1]"}, {R"({"a":[{"b":[0,0,null]}]})", "a[0].b[2]"},
      {R"({})", std::nullopt},        {R"({"a":0,"b":""})", std::nullopt}};
  for (const auto& [text, want] : paths) EXPECT_EQ(firstNullPath(nlohmann::json::parse(text), ""), want) << text;
}

}  // namespace
}  // namespace qm::serve
