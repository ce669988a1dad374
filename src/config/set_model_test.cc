/*
 * Checks the setters against small in-memory Configs: what gets stored, the exact refusal texts,
 * and that a refused model leaves the earlier one in place.
 */
#include "config/set_model.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

// One provider with two models, enough for a "name/model" reference to resolve and for the refusal
// text to list more than one choice. Configured must accept this entry for the tests to hold.
Config withProviders() {
  Config c;
  ProviderEntry p;
  p.Name = "local";
  p.Kind = "openai";
  p.BaseURL = "http://127.0.0.1:9/v1";
  p.Models = {"m1", "m2"};
  c.Providers.push_back(p);
  return c;
}

TEST(SetModel, DefaultModel) {
  Config c = withProviders();
  ASSERT_TRUE(SetDefaultModel(c, " local/m2 ", {}));
  EXPECT_EQ(c.DefaultModel, "local/m2");
  auto missing = SetDefaultModel(c, "nope/x", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(set default: no such model "nope/x" (configured: local/m1, local/m2))");
  EXPECT_EQ(c.DefaultModel, "local/m2") << "a refusal changes nothing";
  EXPECT_EQ(SetDefaultModel(c, "  ", {}).error().Message(), "set default: empty name");
  // No provider is named "plugin", so this reference passes through the catalog alone.
  ASSERT_TRUE(SetDefaultModel(c, "plugin/x/y/model", {"plugin/x/y/model"}));
  EXPECT_EQ(c.DefaultModel, "plugin/x/y/model");
}

TEST(SetModel, ProviderEffortAndUpsert) {
  Config c = withProviders();
  ASSERT_TRUE(SetProviderEffort(c, "local", "High"));
  EXPECT_EQ(c.Providers[0].Effort, "high");
  // "auto" empties the field, while "off" below is kept as a level of its own.
  ASSERT_TRUE(SetProviderEffort(c, "local", "auto"));
  EXPECT_EQ(c.Providers[0].Effort, "");
  ASSERT_TRUE(SetProviderEffort(c, "local", "off"));
  EXPECT_EQ(c.Providers[0].Effort, "off");
  EXPECT_FALSE(SetProviderEffort(c, "ghost", "high"));

  ProviderEntry e;
  e.Name = "other";
  e.Kind = "anthropic";
  e.resolvedAPIKey = "secret";
  ASSERT_TRUE(UpsertProvider(c, e));
  ASSERT_EQ(c.Providers.size(), 2u);
  EXPECT_EQ(c.Providers[1].resolvedAPIKey, "") << "a resolved key is never kept for writing";
  // The same name again must replace the entry, so the count stays at two.
  e.BaseURL = "https://x";
  ASSERT_TRUE(UpsertProvider(c, e));
  EXPECT_EQ(c.Providers.size(), 2u);
  EXPECT_EQ(c.Providers[1].BaseURL, "https://x");
  // Empty, a leading dash, a space, one character over the limit of 64, and the slash that
  // separates provider from model.
  for (const std::string& bad : std::vector<std::string>{"", "-x", "a b", std::string(65, 'a'), "a/b"}) {
    e.Name = bad;
    EXPECT_FALSE(UpsertProvider(c, e)) << bad;
  }
  e.Name = "nokind";
  e.Kind = "";
  EXPECT_FALSE(UpsertProvider(c, e));
  EXPECT_TRUE(ValidProviderName(std::string(64, 'a')));
  EXPECT_TRUE(ValidProviderName("a.b_c-1"));
}

TEST(SetModel, DesktopApprovalMode) {
  struct Case {
    std::string in, stored;
  };
  for (const auto& k : std::vector<Case>{{"ask", "ask"},
                                         {" AUTO ", "auto"},
                                         {"yolo", "yolo"},
                                         {"full", "yolo"},
                                         {"full-access", "yolo"},
                                         {"bypass", "yolo"}}) {
    // A fresh Config per case, so a value stored by an earlier case cannot hide a failure.
    Config c = Default();
    ASSERT_TRUE(SetDesktopDefaultToolApprovalMode(c, k.in)) << k.in;
    EXPECT_EQ(c.Desktop.DefaultToolApprovalMode, k.stored) << k.in;
  }
  Config c = Default();
  // The message quotes the input as typed, not its lower-cased form.
  auto refused = SetDesktopDefaultToolApprovalMode(c, "dontAsk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(default_tool_approval_mode "dontAsk": must be ask|auto|yolo)");
}

}  // namespace
}  // namespace qm::config
