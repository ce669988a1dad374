/*
 * Checks the access names alone and then the whole load step on small configurations. Most cases
 * start from legacyPair and vary one thing, such as a foreign provider or a different key
 * variable, to steer normalizeDesktopOfficialProviderAccess into another branch. They then compare
 * the list, the provider names and, where relevant, the model references, since these have to
 * change together.
 */
#include <gtest/gtest.h>

#include "config/catalog/catalog_access.h"
#include "config/catalog/catalog_fold.h"
#include "config/model_selection.h"

namespace qm::config {
namespace {

std::vector<std::string> names(const Config& c) {
  std::vector<std::string> out;
  for (const ProviderEntry& p : c.Providers) out.push_back(p.Name);
  return out;
}

// The gateway URL is what sets this entry apart from DeepSeek's own, whatever name it is given.
ProviderEntry foreign(std::string name) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = "https://gateway.example.com/v1";
  e.Model = "deepseek-chat";
  return e;
}

// Relies on the first two default providers being "deepseek-flash" and "deepseek-pro", in that
// order; the cases below index them by position.
Config legacyPair() {
  Config c = Default();
  c.Providers.resize(2);
  return c;
}

TEST(AccessNames, MapCanonicalAndPerConfig) {
  EXPECT_EQ(desktopProviderAccessMap(std::vector<std::string>{" a ", "", "a", "b"}), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(desktopProviderAccessMap(std::optional<std::vector<std::string>>{}).empty());
  EXPECT_EQ(canonicalDesktopOfficialProviderName(" deepseek-pro "), "deepseek");
  EXPECT_EQ(canonicalDesktopOfficialProviderName(" kimi "), "kimi");

  EXPECT_EQ(desktopProviderAccessNameForConfig(nullptr, " deepseek-flash"), "deepseek");
  EXPECT_EQ(desktopProviderAccessNameForConfig(nullptr, "  "), "");
  Config c = legacyPair();
  EXPECT_EQ(desktopProviderAccessNameForConfig(&c, "deepseek-flash"), "deepseek");
  // Same name, but now owned by a gateway, so it is no longer mapped to "deepseek".
  c.Providers[0] = foreign("deepseek-flash");
  EXPECT_EQ(desktopProviderAccessNameForConfig(&c, "deepseek-flash"), "deepseek-flash");
}

TEST(AccessNormalisation, EmptyOrAbsentListChangesNothing) {
  for (std::optional<std::vector<std::string>> list :
       {std::optional<std::vector<std::string>>{},
        std::optional<std::vector<std::string>>{std::vector<std::string>{}}}) {
    Config c = legacyPair();
    // The surrounding spaces are the probe: retargeting trims references, so they survive only if
    // the step returned early.
    c.DefaultModel = " deepseek-flash ";
    c.Desktop.ProviderAccess = list;
    normalizeDesktopOfficialProviderAccess(c);
    EXPECT_EQ(c.DefaultModel, " deepseek-flash ");
    EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
    EXPECT_EQ(c.Desktop.ProviderAccess, list);
  }
}

TEST(AccessNormalisation, FoldableListGetsCanonicalProviderAndRefs) {
  Config c = legacyPair();
  // Two spellings of one name collapse after trimming, and "kimi" stays although no provider here
  // has that name.
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek-flash", " deepseek-flash ", "kimi"};
  c.DefaultModel = "deepseek-flash";
  // This reference names its own model, so flash must survive although the provider part is the
  // pro entry.
  c.Agent.PlannerModel = " deepseek-pro/deepseek-v4-flash ";
  c.Agent.SubagentModel = "deepseek-pro";
  // An empty model part behaves like the bare provider name and resolves to that entry's model.
  c.Agent.SubagentModels["review"] = "deepseek-flash/";
  c.Agent.VisionModel = "deepseek-pro";  // not one of the retargeted settings
  normalizeDesktopOfficialProviderAccess(c);
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek", "kimi"}));
  // Folding appends the canonical provider and leaves the legacy entries in place.
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek-flash", "deepseek-pro", "deepseek"}));
  EXPECT_EQ(c.DefaultModel, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(c.Agent.PlannerModel, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(c.Agent.SubagentModel, "deepseek/deepseek-v4-pro");
  EXPECT_EQ(c.Agent.SubagentModels.at("review"), "deepseek/deepseek-v4-flash");
  EXPECT_EQ(c.Agent.VisionModel, "deepseek-pro");
  EXPECT_TRUE(ResolveModel(c, c.DefaultModel).has_value());
}

TEST(AccessNormalisation, ForeignDeepSeekKeepsNamesAndOnlyTrims) {
  Config c = legacyPair();
  // A gateway already holding the name "deepseek" prevents folding, so legacy names must not be
  // redirected to it.
  c.Providers.push_back(foreign("deepseek"));
  c.Desktop.ProviderAccess = std::vector<std::string>{" deepseek", "deepseek-flash "};
  c.DefaultModel = " deepseek-flash ";
  normalizeDesktopOfficialProviderAccess(c);
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek", "deepseek-flash"}));
  // Trimmed but not retargeted, because "deepseek" was taken out of the set passed to the
  // retargeting.
  EXPECT_EQ(c.DefaultModel, "deepseek-flash");
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek-flash", "deepseek-pro", "deepseek"}));
}

TEST(AccessNormalisation, DeepSeekStandsForBothLegacyEntriesWhenTheyCannotFold) {
  Config c = legacyPair();
  // Different key variables keep the two entries from folding into one provider.
  c.Providers[1].APIKeyEnv = "OTHER_KEY";
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek", "deepseek-pro"};
  normalizeDesktopOfficialProviderAccess(c);
  // "deepseek" expands to both entries first, so the listed "deepseek-pro" is then a duplicate.
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
}

TEST(AccessNormalisation, ForeignProviderNamedLikeALegacyEntryKeepsItsName) {
  Config c = legacyPair();
  c.Providers[0] = foreign("deepseek-flash");
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek-flash", "deepseek-pro"};
  // Folding remains possible through the other entry. The kept name below therefore comes from the
  // per-provider check, not from the branch for lists that cannot fold.
  ASSERT_TRUE(canCanonicalizeLegacyDeepSeekProviders(&c));
  normalizeDesktopOfficialProviderAccess(c);
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek-flash", "deepseek"}));
}

TEST(AccessNormalisation, MimoCatalogRunsInside) {
  Config c;
  ProviderEntry m;
  m.Name = "mimo";
  m.Kind = "openai";
  m.BaseURL = "https://api.xiaomimimo.com/v1";
  m.Model = "mimo-v2.5";
  c.Providers = {m};
  // The list has to be non-empty, or the early return would skip the MiMo pass as well.
  c.Desktop.ProviderAccess = std::vector<std::string>{"mimo"};
  normalizeDesktopOfficialProviderAccess(c);
  EXPECT_EQ(c.Providers[0].Models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
}

}  // namespace
}  // namespace qm::config
