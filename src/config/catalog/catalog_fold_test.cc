/*
 * Checks the helpers and the two foldings that merge the old "deepseek-flash" and "deepseek-pro"
 * entries. canonicalizeOfficialDeepSeekSource moves them into one "deepseek" provider;
 * foldLegacyDeepSeekPeers merges them under "deepseek-flash" when a foreign provider already holds
 * that name. Both edit the Config in place, so the tests then look at the provider names, the
 * merged entry, the desktop access list and how old references resolve. The cases where folding
 * must refuse matter as much, because merging entries with different keys or headers would lose
 * settings.
 */
#include <gtest/gtest.h>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold.h"
#include "config/migrate_provider.h"
#include "config/model_selection.h"

namespace qm::config {
namespace {

// On a missing name this records a failure and returns a static empty entry, so the checks that
// follow fail normally instead of dereferencing null.
const ProviderEntry& named(const Config& c, std::string_view name) {
  const ProviderEntry* p = Provider(c, name);
  if (p == nullptr) ADD_FAILURE() << "no provider " << name;
  static const ProviderEntry none;
  return p != nullptr ? *p : none;
}

std::vector<std::string> names(const Config& c) {
  std::vector<std::string> out;
  for (const ProviderEntry& p : c.Providers) out.push_back(p.Name);
  return out;
}

// Default() without the vision entry: the two legacy official entries.
Config legacyPair() {
  Config c = Default();
  // Tests rely on the order left here: index 0 is "deepseek-flash" and index 1 is "deepseek-pro".
  c.Providers.resize(2);
  return c;
}

// An entry that owns the name "deepseek" but points at another host. It takes the name the
// canonical folding wants, which is what forces the peer folding.
ProviderEntry foreignDeepSeek() {
  ProviderEntry e;
  e.Name = "deepseek";
  e.Kind = "openai";
  e.BaseURL = "https://gateway.example.com/v1";
  e.Models = {"deepseek-chat"};
  return e;
}

// An empty path and nullopt differ: "" means the official host with no path, nullopt means the URL
// is refused. The host is matched in any case, trailing slashes are cut, and the escape in
// "/a%20b" stays undecoded.
TEST(DeepSeekEndpointPath, AcceptsOnlyPlainSecureOfficialURLs) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"https://api.deepseek.com", ""},
      {" https://API.DeepSeek.com/v1/ ", "/v1"},
      {"https://api.deepseek.com/anthropic//", "/anthropic"},
      {"https://api.deepseek.com/a%20b", "/a%20b"},
      {"http://api.deepseek.com/v1", std::nullopt},
      {"https://api.deepseek.com:443/v1", std::nullopt},
      {"https://user@api.deepseek.com/v1", std::nullopt},
      {"https://api.deepseek.com/v1?x=1", std::nullopt},
      {"https://api.deepseek.com/v1#top", std::nullopt},
      {"https://eu.api.deepseek.com/v1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(deepSeekOpenAIEndpointPath(c.url), c.path) << c.url;
}

// normalizeLegacyProviderModels relies on this check to skip entries that have a model, so a list
// of blanks must count as no model at all.
TEST(ProviderHasAnyModel, BlankItemsDoNotCount) {
  ProviderEntry e;
  EXPECT_FALSE(providerHasAnyModel(e));
  e.Models = {" ", ""};
  e.Model = "  ";
  EXPECT_FALSE(providerHasAnyModel(e));
  e.Models.push_back("m");
  EXPECT_TRUE(providerHasAnyModel(e));
  e.Models.clear();
  e.Model = "x";
  EXPECT_TRUE(providerHasAnyModel(e));
}

TEST(ModelLists, MergeFirstKnownAndBaseURL) {
  // Items are trimmed, blanks dropped and the first appearance keeps its place: a and b come from
  // the first list, and only c is new in the second.
  EXPECT_EQ(mergeModelLists({" a", "b", ""}, {"b ", "c", "a"}), (std::vector<std::string>{"a", "b", "c"}));
  // The order of choice is the wanted model if listed, then the fallback if listed, then the first
  // item, and "" for an empty list.
  EXPECT_EQ(firstKnownModel(" b ", {"a", "b"}, "a"), "b");
  EXPECT_EQ(firstKnownModel("z", {"a", "b"}, "b"), "b");
  EXPECT_EQ(firstKnownModel("z", {"a", "b"}, "y"), "a");
  EXPECT_EQ(firstKnownModel("z", {}, "y"), "");
  // Outer spaces and all trailing slashes go, so a hand-edited URL still compares equal to a
  // preset's.
  EXPECT_EQ(normalizedBaseURLForMigration("  https://x/v1// "), "https://x/v1");
}

TEST(CanonicalFolding, DefaultsFoldIntoOneProviderAtTheFront) {
  Config c = Default();
  // The first call only reports whether the old entries are compatible; the second does the
  // folding.
  ASSERT_TRUE(canCanonicalizeLegacyDeepSeekProviders(&c));
  ASSERT_TRUE(canonicalizeOfficialDeepSeekSource(c));
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek", "deepseek-vision"}));

  const ProviderEntry& d = named(c, "deepseek");
  EXPECT_EQ(d.Kind, "anthropic");
  EXPECT_EQ(d.BaseURL, kDeepSeekAnthropicBaseURL);
  EXPECT_EQ(d.Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  // Model and Price describe a single model, so they are emptied on the merged entry. Prices and
  // efforts are kept per model in Prices and ModelOverrides instead, which is also why
  // SupportedEfforts below is empty.
  EXPECT_EQ(d.Model, "");
  EXPECT_EQ(d.Default, "deepseek-v4-flash");
  EXPECT_FALSE(d.Price.has_value());
  EXPECT_EQ(d.APIKeyEnv, "DEEPSEEK_API_KEY");
  EXPECT_EQ(d.ContextWindow, 1000000);
  EXPECT_EQ(d.WebSearch, std::optional<bool>(true));
  EXPECT_EQ(d.BillingCurrency, "USD");
  EXPECT_EQ(d.BillingMode, "payg");
  EXPECT_TRUE(d.SupportedEfforts.empty());
  // The legacy entries' own prices for their models.
  EXPECT_EQ(d.Prices.at("deepseek-v4-flash"), (Pricing{0.007, 0.22, 0.66, "$"}));
  EXPECT_EQ(d.Prices.at("deepseek-v4-pro"), (Pricing{0.022, 0.66, 1.98, "$"}));
  const auto& flash = d.ModelOverrides.at("deepseek-v4-flash");
  // The flash default is "low" after folding, while the bare template gives "high" (see
  // EnsureOfficialProvider), so the old entries' own efforts must win over the template.
  EXPECT_EQ(flash.SupportedEfforts, (std::vector<std::string>{"disabled", "low", "high", "max"}));
  EXPECT_EQ(flash.DefaultEffort, "low");
  const auto& pro = d.ModelOverrides.at("deepseek-v4-pro");
  EXPECT_EQ(pro.SupportedEfforts, (std::vector<std::string>{"disabled", "high", "max"}));
  EXPECT_EQ(pro.DefaultEffort, "high");

  // Saved references must keep working after the old names are gone. A bare name resolves to the
  // model its entry stood for, a name with a model keeps that model, and a provider that still
  // exists is returned as it is.
  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-flash"), "deepseek/deepseek-v4-flash");
  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-pro"), "deepseek/deepseek-v4-pro");
  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-pro/deepseek-v4-flash"), "deepseek/deepseek-v4-flash");
  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-vision"), "deepseek-vision");

  // Nothing is left to fold.
  const Config once = c;
  EXPECT_FALSE(canonicalizeOfficialDeepSeekSource(c));
  EXPECT_FALSE(foldLegacyDeepSeekPeers(c));
  EXPECT_EQ(names(c), names(once));
}

TEST(CanonicalFolding, OneLegacyEntryAlsoFolds) {
  Config c = Default();
  c.Providers.erase(c.Providers.begin() + 1);  // no "deepseek-pro"
  ASSERT_TRUE(canonicalizeOfficialDeepSeekSource(c));
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek", "deepseek-vision"}));
  // Both models are listed although only the flash entry was there to fold.
  EXPECT_EQ(named(c, "deepseek").Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
}

// Each case edits a fresh pair. The foldable flag is the expected answer of the compatibility
// check, which is not always the same as whether folding happens.
TEST(CanonicalFolding, IncompatibleLegacyEntriesAreNotFolded) {
  struct Case {
    std::string what;
    std::function<void(ProviderEntry& flash, ProviderEntry& pro)> edit;
    bool foldable;
  };
  const std::vector<Case> cases = {
      {"models listed", [](ProviderEntry& f, ProviderEntry&) { f.Models = {"deepseek-v4-flash"}; }, true},
      {"api key", [](ProviderEntry&, ProviderEntry& p) { p.APIKeyEnv = "OTHER_KEY"; }, false},
      {"headers", [](ProviderEntry& f, ProviderEntry&) { f.Headers["X-Team"] = "a"; }, false},
      {"billing currency", [](ProviderEntry&, ProviderEntry& p) { p.BillingCurrency = "CNY"; }, false},
      {"defaults differ",
       [](ProviderEntry& f, ProviderEntry& p) {
         // The merged entry has room for one Default, so two different ones block the fold; the
         // next case shows that a blank one does not conflict.
         f.Default = "deepseek-v4-flash";
         p.Default = "deepseek-v4-pro";
       },
       false},
      {"one blank default", [](ProviderEntry& f, ProviderEntry&) { f.Default = "deepseek-v4-flash"; }, true},
      {"price for the same model",
       [](ProviderEntry& f, ProviderEntry& p) {
         // The flash entry now prices the model that the pro entry prices too, and the two prices
         // disagree.
         f.Prices["deepseek-v4-pro"] = Pricing{1, 2, 3, "$"};
         (void)p;
       },
       false},
      {"trailing slash and spaces only",
       [](ProviderEntry&, ProviderEntry& p) { p.BaseURL = " " + std::string(kDeepSeekAnthropicBaseURL) + "/ "; }, true},
  };
  for (const Case& tc : cases) {
    Config c = legacyPair();
    tc.edit(c.Providers[0], c.Providers[1]);
    EXPECT_EQ(canCanonicalizeLegacyDeepSeekProviders(&c), tc.foldable) << tc.what;
    const bool folded = canonicalizeOfficialDeepSeekSource(c);
    // An entry that already lists models passes the compatibility check, yet canonicalizing still
    // declines it, so this case expects true from the first call and false from the second.
    const bool blocked = tc.what == "models listed";
    EXPECT_EQ(folded, tc.foldable && !blocked) << tc.what;
    // A refusal must leave both old entries in place and in order.
    if (!folded) {
      EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"})) << tc.what;
    }
  }
}

// Two absent entries count as equal, while one absent entry never matches a present one. A null
// config has nothing that could conflict.
TEST(CanonicalFolding, NullConfigIsFoldableAndAbsentEntriesCompare) {
  EXPECT_TRUE(canCanonicalizeLegacyDeepSeekProviders(nullptr));
  ProviderEntry e;
  EXPECT_TRUE(legacyDeepSeekProviderWideFieldsEqual(nullptr, nullptr));
  EXPECT_FALSE(legacyDeepSeekProviderWideFieldsEqual(&e, nullptr));
  EXPECT_TRUE(legacyDeepSeekModelFieldsCompatible(nullptr, nullptr));
  EXPECT_FALSE(legacyDeepSeekModelFieldsCompatibleIgnoringDefault(nullptr, &e));
}

// The kind and the path must fit together: "openai" goes with the bare host or "/v1", "anthropic"
// with "/anthropic", and "responses" is refused even at the bare host. The URL must also be https.
TEST(CanonicalFolding, LegacyEndpointTest) {
  ProviderEntry e;
  e.Kind = " OpenAI ";
  for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://api.deepseek.com", true},
                                                                         {"https://api.deepseek.com/v1/", true},
                                                                         {"https://api.deepseek.com/anthropic", false},
                                                                         {"http://api.deepseek.com/v1", false},
                                                                         {"https://api.deepseek.com/beta", false}}) {
    e.BaseURL = url;
    EXPECT_EQ(isCanonicalizableLegacyDeepSeekProvider(e), ok) << url;
  }
  e.Kind = "anthropic";
  e.BaseURL = "https://api.deepseek.com/anthropic/";
  EXPECT_TRUE(isCanonicalizableLegacyDeepSeekProvider(e));
  e.BaseURL = "https://api.deepseek.com/v1";
  EXPECT_FALSE(isCanonicalizableLegacyDeepSeekProvider(e));
  e.Kind = "responses";
  e.BaseURL = "https://api.deepseek.com";
  EXPECT_FALSE(isCanonicalizableLegacyDeepSeekProvider(e));
}

TEST(CanonicalFolding, ExistingOfficialDeepSeekAbsorbsCompatibleLegacy) {
  Config c = legacyPair();
  // Copying the flash entry keeps the provider-wide fields equal, so the legacy pair is
  // compatible. Clearing Model and Price turns the copy into a list-style entry, and the zero
  // window shows that folding fills it.
  ProviderEntry d = c.Providers[0];
  d.Name = "deepseek";
  d.Model.clear();
  d.Price.reset();
  d.ContextWindow = 0;
  d.Models = {"deepseek-v4-flash"};
  d.Default = "deepseek-v4-flash";
  c.Providers.push_back(d);
  // Once the pro entry is absorbed both items mean "deepseek", and the access list must name it
  // only once.
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek-pro", "deepseek"};
  ASSERT_TRUE(canonicalizeOfficialDeepSeekSource(c));
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek"}));
  // The existing entry is kept as it was, with a context window added.
  EXPECT_EQ(named(c, "deepseek").Models, (std::vector<std::string>{"deepseek-v4-flash"}));
  EXPECT_EQ(named(c, "deepseek").ContextWindow, 1000000);
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek"}));
}

TEST(CanonicalFolding, RememberedCurrencyPricesTheNewProvider) {
  Config c = legacyPair();
  for (ProviderEntry& p : c.Providers) {
    // With the entries' own prices gone, the remembered currency has to choose the price: "CNY"
    // gives the pro model 0.15, 4.5 and 13.5 in ¥.
    p.Price.reset();
    p.persistedOfficialCurrency = "CNY";
  }
  ASSERT_TRUE(canonicalizeOfficialDeepSeekSource(c));
  const ProviderEntry& d = named(c, "deepseek");
  EXPECT_EQ(d.persistedOfficialCurrency, "CNY");
  EXPECT_EQ(d.Prices.at("deepseek-v4-pro"), (Pricing{0.15, 4.5, 13.5, "¥"}));

  // A display-currency preference wins over the remembered one.
  Config pref = legacyPair();
  for (ProviderEntry& p : pref.Providers) {
    p.Price.reset();
    p.persistedOfficialCurrency = "CNY";
  }
  // This is the only difference from the config above, and it moves the pro prices to the dollar
  // figures.
  pref.Desktop.Currency = "USD";
  ASSERT_TRUE(canonicalizeOfficialDeepSeekSource(pref));
  EXPECT_EQ(named(pref, "deepseek").Prices.at("deepseek-v4-pro"), (Pricing{0.022, 0.66, 1.98, "$"}));
}

TEST(EnsureOfficialProvider, OfficialDeepSeekGetsContextWindowForeignIsLeftAlone) {
  Config c;
  ProviderEntry d;
  d.Name = "deepseek";
  d.Kind = "anthropic";
  d.BaseURL = std::string(kDeepSeekAnthropicBaseURL);
  c.Providers.push_back(d);
  // The entry is already at the official endpoint, so it is completed in place and no second
  // provider is added.
  ensureDeepSeekOfficialProvider(c);
  ASSERT_EQ(c.Providers.size(), 1u);
  EXPECT_EQ(c.Providers[0].ContextWindow, 1000000);

  // The name alone is not enough: at another host the window stays 0, and the template is not
  // added beside the entry either.
  Config f;
  f.Providers.push_back(foreignDeepSeek());
  ensureDeepSeekOfficialProvider(f);
  ASSERT_EQ(f.Providers.size(), 1u);
  EXPECT_EQ(f.Providers[0].ContextWindow, 0);

  // With no DeepSeek entries at all the template is added.
  Config empty;
  ensureDeepSeekOfficialProvider(empty);
  ASSERT_EQ(empty.Providers.size(), 1u);
  EXPECT_EQ(empty.Providers[0].Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(empty.Providers[0].ModelOverrides.at("deepseek-v4-flash").DefaultEffort, "high");
  EXPECT_EQ(empty.Providers[0].Prices.at("deepseek-v4-flash"), (Pricing{0.007, 0.22, 0.66, "$"}));
}

TEST(PeerFolding, ForeignDeepSeekMergesLegacyPairIntoFlash) {
  Config c = legacyPair();
  // Inserting at the front shifts the pair, so flash is now at index 1 and pro at index 2.
  c.Providers.insert(c.Providers.begin(), foreignDeepSeek());
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek-pro", " deepseek-flash", "deepseek"};
  ASSERT_FALSE(canCanonicalizeLegacyDeepSeekProviders(&c));
  // The canonical folding has to decline first, because its target name belongs to the foreign
  // entry; normalizeLegacyProviderFields calls the two in this same order.
  EXPECT_FALSE(canonicalizeOfficialDeepSeekSource(c));
  ASSERT_TRUE(foldLegacyDeepSeekPeers(c));
  EXPECT_EQ(names(c), (std::vector<std::string>{"deepseek", "deepseek-flash"}));
  // The merged entry keeps the name "deepseek-flash", so references to it stay valid and only
  // "deepseek-pro" disappears.
  const ProviderEntry& m = named(c, "deepseek-flash");
  EXPECT_EQ(m.Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(m.Model, "");
  EXPECT_EQ(m.Default, "deepseek-v4-flash");
  EXPECT_FALSE(m.Price.has_value());
  EXPECT_TRUE(m.SupportedEfforts.empty());
  EXPECT_EQ(m.DefaultEffort, "");
  EXPECT_EQ(m.Prices.at("deepseek-v4-pro"), (Pricing{0.022, 0.66, 1.98, "$"}));
  EXPECT_EQ(m.ModelOverrides.at("deepseek-v4-flash").DefaultEffort, "low");
  EXPECT_EQ(m.ModelOverrides.at("deepseek-v4-pro").SupportedEfforts,
            (std::vector<std::string>{"disabled", "high", "max"}));
  // "deepseek-pro" becomes "deepseek-flash", the padded " deepseek-flash" is then a duplicate and
  // is dropped, and the foreign "deepseek" stays last.
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek-flash", "deepseek"}));

  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-pro/deepseek-v4-pro"), "deepseek-flash/deepseek-v4-pro");
  // A name that still exists is never rewritten.
  EXPECT_EQ(refForFoldedDeepSeek(c, "deepseek-flash/anything"), "deepseek-flash/anything");
  EXPECT_FALSE(foldLegacyDeepSeekPeers(c));
}

TEST(PeerFolding, NeedsBothSingleModelEntries) {
  Config c = legacyPair();
  c.Providers.insert(c.Providers.begin(), foreignDeepSeek());
  // Index 2 is the pro entry after the insert. Another key variable means another account may be
  // in use, so the pair must not merge.
  c.Providers[2].APIKeyEnv = "OTHER";
  EXPECT_FALSE(foldLegacyDeepSeekPeers(c));
  c = legacyPair();
  c.Providers.push_back(foreignDeepSeek());
  // Removes the flash entry, leaving pro beside the foreign provider: the peer folding needs both
  // halves.
  c.Providers.erase(c.Providers.begin());
  EXPECT_FALSE(foldLegacyDeepSeekPeers(c));
}

// A reference is rewritten only if the given set contains "deepseek"; otherwise it is just
// trimmed. A bare name, or one with nothing after the slash, gets the model of that old entry,
// while an explicit model such as "custom-model" is carried over.
TEST(Retarget, RefsAndAccessSet) {
  const std::set<std::string> with = {"deepseek"};
  const std::set<std::string> without = {"other"};
  struct Case {
    std::string in, withSet, withoutSet;
  };
  const std::vector<Case> cases = {
      {" deepseek-pro ", "deepseek/deepseek-v4-pro", "deepseek-pro"},
      {"deepseek-flash", "deepseek/deepseek-v4-flash", "deepseek-flash"},
      {"deepseek-pro/custom-model", "deepseek/custom-model", "deepseek-pro/custom-model"},
      {"deepseek-flash/", "deepseek/deepseek-v4-flash", "deepseek-flash/"},
      {"deepseek-vision", "deepseek-vision", "deepseek-vision"},
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retargetDesktopOfficialRef(c.in, with), c.withSet) << c.in;
    EXPECT_EQ(retargetDesktopOfficialRef(c.in, without), c.withoutSet) << c.in;
  }
}

// Both old names map to "deepseek", so the second is dropped along with the blank item, and "kimi"
// keeps its place.
TEST(AccessFolding, FoldedNamesBecomeTheTargetOnce) {
  Config c;
  c.Desktop.ProviderAccess = std::vector<std::string>{"deepseek-flash", "  deepseek-pro ", "", "kimi"};
  foldDesktopProviderAccess(c, {"deepseek-flash", "deepseek-pro"});
  EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"deepseek", "kimi"}));

  Config empty;
  // An empty list and an absent one are different settings: folding must neither remove the empty
  // list nor create one where none was set.
  empty.Desktop.ProviderAccess = std::vector<std::string>{};
  foldDesktopProviderAccess(empty, {"deepseek-flash"});
  EXPECT_EQ(empty.Desktop.ProviderAccess, std::vector<std::string>{});
  Config absent;
  foldProviderAccessInto(absent, {"deepseek-pro"}, "deepseek-flash");
  EXPECT_FALSE(absent.Desktop.ProviderAccess.has_value());
}

}  // namespace
}  // namespace qm::config
