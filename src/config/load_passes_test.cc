/*
 * Checks the catalog load passes at two levels. The LoadPasses tests decode TOML text over the
 * defaults with fromTOML, run passes from catalogLoadPasses() on that one Config in place, and
 * compare the text that dump makes of it before and after. The LoadPassesLoadTest tests go through
 * loadForRoot with a real user file on disk, and two of them save and load again. Both levels look
 * for the same property: once a configuration has been normalised, a further run, or a save and
 * reload, leaves it as it is. dump leaves out some fields, so a few tests compare those directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/decode.h"
#include "config/edit_load.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Joins with a bare comma and no quotes, so an empty list gives "[]", the text that dump's field
// helper treats as nothing to print.
std::string list(const std::vector<std::string>& items) { return "[" + text::Join(items, ",") + "]"; }

// One line per provider with the fields the load passes touch, then the
// retargeted references and the access list.
std::string dump(const Config& c) {
  // The golden strings below match this text exactly, so a change to spacing, field order or field
  // names here means changing them too.
  std::string out;
  for (const ProviderEntry& p : c.Providers) {
    out += p.Name + ":";
    // Empty values and "[]" are skipped, which keeps the golden strings short but makes an absent
    // list and a set but empty one look the same. Tests that care about the difference compare the
    // field itself.
    auto field = [&](std::string_view key, const std::string& value) {
      if (!value.empty() && value != "[]") out += fmt::format(" {}={}", key, value);
    };
    field("kind", p.Kind);
    field("url", p.BaseURL);
    field("model", p.Model);
    field("models", list(p.Models));
    field("default", p.Default);
    // A zero context window counts as not set and is left out rather than printed as ctx=0.
    field("ctx", p.ContextWindow ? std::to_string(p.ContextWindow) : "");
    field("vision", list(p.VisionModelList()));
    field("thinking", p.Thinking);
    field("efforts", list(p.SupportedEfforts));
    field("effort", p.DefaultEffort);
    field("mode", p.ResponsesMode);
    if (p.NoProxy) out += " no_proxy";
    // Prices show up by model name alone, so two dumps can be equal while the amounts differ.
    std::vector<std::string> prices;
    for (const auto& [k, v] : p.Prices) prices.push_back(k);
    field("prices", list(prices));
    // An override reads {model:[efforts]/default effort/context window/protocol}, the last two
    // parts present only when set. For example, {kimi-k3:[low,high,max]/max/1048576/openai} has
    // all four, and {deepseek-v4-pro:[disabled,high,max]/high} stops after the effort.
    for (const auto& [k, o] : p.ModelOverrides) {
      out +=
          fmt::format(" {{{}:{}/{}", k, list(o.SupportedEfforts.value_or(std::vector<std::string>{})), o.DefaultEffort);
      if (o.ContextWindow) out += fmt::format("/{}", o.ContextWindow);
      if (!o.ReasoningProtocol.empty()) out += "/" + o.ReasoningProtocol;
      out += "}";
    }
    out += "\n";
  }
  out += "default_model=" + c.DefaultModel;
  if (!c.Agent.PlannerModel.empty()) out += " planner=" + c.Agent.PlannerModel;
  // Tests whether the access list is set, not whether it has entries: a set but empty list prints
  // access=[].
  if (c.Desktop.ProviderAccess) out += " access=" + list(*c.Desktop.ProviderAccess);
  return out;
}

// Looks a pass up by its list name. A miss records a failure but does not stop the test, so there
// must still be something to return: a pass that does nothing, static because the caller keeps the
// reference.
const LoadPass& passNamed(std::string_view name) {
  for (const LoadPass& p : catalogLoadPasses()) {
    if (p.name == name) return p;
  }
  ADD_FAILURE() << "no pass " << name;
  static const LoadPass none{"none", [](Config&) { return false; }};
  return none;
}

// The file text decoded over the defaults, as a load would see it.
Config fromTOML(std::string_view text) {
  // Text that defines providers starts with the built-in ones cleared, so the dump shows the
  // entries from the text and what the passes add. Text without a providers table keeps the
  // built-in entries, which is why a case that sets only an access list still dumps whole deepseek
  // entries.
  Config c = Default();
  if (text.find("[[providers]]") != std::string_view::npos) c.Providers.clear();
  auto r = decodeTOMLBytes(text, c);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return c;
}

// Pins the order as well as the names, because the passes work on one record in turn and a later
// one sees what an earlier one left. Adding or moving a pass means changing this list too.
TEST(LoadPasses, RunInTheLoadOrder) {
  std::vector<std::string_view> names;
  for (const LoadPass& p : catalogLoadPasses()) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"normalizeLegacyLongCatContextWindows", "normalizeLegacyQwenContextWindows",
                                           "normalizeLegacyKimiK3Catalog", "normalizeLegacyOpenCodeGoKimiK3Catalog",
                                           "normalizeLegacyMimoCustomProviders", "normalizeLegacyProviderFields",
                                           "normalizeDesktopOfficialProviderAccess", "normalizeOfficialDeepSeekModels",
                                           "migrateBillingDisplayCurrency", "freezeProviderBillingCurrencies",
                                           "ApplyDeepSeekOfficialDefaultPricing", "backfillDeepSeekOfficialPrices"}));
  EXPECT_EQ(providerEffortLoadPass().name, "normalizeProviderEffortFields");
}

struct Golden {
  std::string pass;
  std::string toml;  // the configuration before
  // The whole dump after the pass, so a side effect on another provider or on the default model
  // fails the case as well.
  std::string after;
  bool counted;  // what the pass answers to the edit-time load
};

TEST(LoadPasses, GoldenBeforeAndAfterEachPass) {
  // In the first row the context window goes from 131072 to 1048576 and nothing else in the entry
  // moves; the pass answers true. The rows with false at the end do change the record, but their
  // passes are wrapped in uncounted, which answers false whatever happened.
  const std::vector<Golden> cases = {
      {"normalizeLegacyLongCatContextWindows",
       "[[providers]]\nname = \"longcat\"\npreset_id = \"longcat-openai\"\nkind = \"openai\"\n"
       "base_url = \"https://api.longcat.chat/openai/v1\"\nmodels = [\"LongCat-2.0\"]\ndefault = \"LongCat-2.0\"\n"
       "context_window = 131072\n",
       "longcat: kind=openai url=https://api.longcat.chat/openai/v1 models=[LongCat-2.0] default=LongCat-2.0 "
       "ctx=1048576\ndefault_model=deepseek-flash",
       true},
      {"normalizeLegacyKimiK3Catalog",
       "[[providers]]\nname = \"kimi-global\"\nkind = \"openai\"\nbase_url = \"https://api.moonshot.ai/v1/\"\n"
       "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n",
       "kimi-global: kind=openai url=https://api.moonshot.ai/v1/ "
       "models=[kimi-k3,kimi-k2.7-code,kimi-k2.7-code-highspeed,kimi-k2.6,kimi-k2.5] vision=[kimi-k3] "
       "{kimi-k3:[low,high,max]/max/1048576/openai}\ndefault_model=deepseek-flash",
       true},
      {"normalizeLegacyOpenCodeGoKimiK3Catalog",
       "[[providers]]\nname = \"go\"\npreset_id = \"opencode-go\"\nkind = \"openai\"\n"
       "base_url = \"https://opencode.ai/zen/go/v1\"\nmodels = [\"glm-5.2\", \"glm-5.1\", \"kimi-k2.7-code\", "
       "\"kimi-k2.6\", \"deepseek-v4-pro\", \"deepseek-v4-flash\", \"mimo-v2.5-pro\", \"mimo-v2.5\"]\n",
       "go: kind=openai url=https://opencode.ai/zen/go/v1 models=[glm-5.2,glm-5.1,kimi-k3,kimi-k2.7-code,kimi-k2.6,"
       "deepseek-v4-pro,deepseek-v4-flash,mimo-v2.5-pro,mimo-v2.5] vision=[kimi-k3] "
       "{kimi-k3:[high,max]/max/1048576/openai}\ndefault_model=deepseek-flash",
       true},
      {"normalizeLegacyMimoCustomProviders",
       "default_model = \"mimo-v2.5\"\n[[providers]]\nname = \"other\"\nmodel = \"m\"\n",
       "other: model=m\n"
       "mimo-flash: kind=openai url=https://token-plan-cn.xiaomimimo.com/v1 model=mimo-v2.5-pro "
       "models=[mimo-v2.5-pro,mimo-v2.5] default=mimo-v2.5 ctx=1000000 vision=[mimo-v2.5] no_proxy "
       "prices=[mimo-v2.5,mimo-v2.5-pro]\ndefault_model=mimo-v2.5",
       true},
      {"normalizeLegacyProviderFields",
       "[desktop]\nprovider_access = [\"deepseek-flash\", \" deepseek-pro \", \"kimi\"]\n",
       "deepseek: kind=anthropic url=https://api.deepseek.com/anthropic models=[deepseek-v4-flash,deepseek-v4-pro] "
       "default=deepseek-v4-flash ctx=1000000 thinking=enabled "
       "prices=[deepseek-v4-flash,deepseek-v4-flash-vision-exp,deepseek-v4-pro] "
       "{deepseek-v4-flash:[disabled,low,high,max]/low} {deepseek-v4-pro:[disabled,high,max]/high}\n"
       "deepseek-vision: kind=anthropic url=https://api.deepseek.com/anthropic model=deepseek-v4-flash-vision-exp "
       "ctx=1000000 vision=[deepseek-v4-flash-vision-exp] thinking=enabled efforts=[disabled,low,high,max] "
       "effort=high\ndefault_model=deepseek-flash access=[deepseek,kimi]",
       false},
      {"normalizeDesktopOfficialProviderAccess",
       "default_model = \"deepseek-pro\"\n[agent]\nplanner_model = \"deepseek-flash/deepseek-v4-pro\"\n"
       "[desktop]\nprovider_access = [\"deepseek\"]\n"
       "[[providers]]\nname = \"kimi\"\nmodel = \"k\"\n",
       "kimi: model=k\n"
       "deepseek: kind=anthropic url=https://api.deepseek.com/anthropic models=[deepseek-v4-flash,deepseek-v4-pro] "
       "default=deepseek-v4-flash ctx=1000000 thinking=enabled "
       "prices=[deepseek-v4-flash,deepseek-v4-flash-vision-exp,deepseek-v4-pro] "
       "{deepseek-v4-flash:[disabled,low,high,max]/high} {deepseek-v4-pro:[disabled,high,max]/high}\n"
       "default_model=deepseek/deepseek-v4-pro planner=deepseek/deepseek-v4-pro access=[deepseek]",
       false},
      {"normalizeOfficialDeepSeekModels",
       "[[providers]]\nname = \"deepseek\"\nkind = \"anthropic\"\nbase_url = \"https://api.deepseek.com/anthropic\"\n"
       "models = [\"deepseek-v4-flash\", \"deepseek-v4-pro\"]\n",
       "deepseek: kind=anthropic url=https://api.deepseek.com/anthropic "
       "models=[deepseek-v4-flash,deepseek-v4-pro,deepseek-v4-flash-vision-exp] "
       "vision=[deepseek-v4-flash-vision-exp] thinking=enabled {deepseek-v4-flash:[disabled,low,high,max]/high} "
       "{deepseek-v4-pro:[disabled,high,max]/high}\ndefault_model=deepseek-flash",
       true},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.pass);
    Config c = fromTOML(g.toml);
    const LoadPass& pass = passNamed(g.pass);
    // The pass edits c in place, so it has to run before the dump is taken.
    EXPECT_EQ(pass.run(c), g.counted);
    EXPECT_EQ(dump(c), g.after);
    // A second run finds nothing left to do.
    EXPECT_FALSE(pass.run(c));
    // For the uncounted passes the false answer proves nothing, so this second comparison is what
    // shows that they have settled.
    EXPECT_EQ(dump(c), g.after);
  }
}

// The entries are near misses of ones the passes rewrite. The longcat entry is the golden one plus
// a model key, the kimi-cn entry carries a preset_id of its own, and the last two use familiar
// names with other hosts. A pass that matched on the name alone would fail here.
TEST(LoadPasses, UnmatchedEntriesAreLeftAlone) {
  const std::string toml =
      "[[providers]]\nname = \"longcat\"\npreset_id = \"longcat-openai\"\nkind = \"openai\"\n"
      "base_url = \"https://api.longcat.chat/openai/v1\"\nmodels = [\"LongCat-2.0\"]\nmodel = \"LongCat-2.0\"\n"
      "default = \"LongCat-2.0\"\ncontext_window = 131072\n"
      "[[providers]]\nname = \"kimi-cn\"\npreset_id = \"mine\"\nkind = \"openai\"\n"
      "base_url = \"https://api.moonshot.cn/v1\"\n"
      "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n"
      "[[providers]]\nname = \"mimo\"\nkind = \"openai\"\nbase_url = \"https://mimo.example.com/v1\"\n"
      "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"https://gateway.example.com/v1\"\n"
      "model = \"deepseek-chat\"\n";
  Config c = fromTOML(toml);
  const std::string before = dump(c);
  for (const LoadPass& pass : catalogLoadPasses()) {
    // The passes skipped here do not run at all, so the comparison at the end says nothing about
    // them.
    if (pass.name == "normalizeLegacyProviderFields" || pass.name.starts_with("normalizeLegacyMimo")) continue;
    EXPECT_FALSE(pass.run(c)) << pass.name;
  }
  // Catches a change by an uncounted pass, whose answer in the loop is false either way.
  EXPECT_EQ(dump(c), before);
}

// Mixes several old shapes in one file, so that passes which settle on their own are also shown
// not to undo each other's work.
TEST(LoadPasses, AllPassesTwiceChangeNothingTheSecondTime) {
  const std::string toml =
      "default_model = \"deepseek-pro\"\n[desktop]\nprovider_access = [\"deepseek-flash\", \"mimo-api\"]\n"
      "[[providers]]\nname = \"deepseek-flash\"\nkind = \"anthropic\"\n"
      "base_url = \"https://api.deepseek.com/anthropic\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n"
      "[[providers]]\nname = \"deepseek-pro\"\nkind = \"anthropic\"\n"
      "base_url = \"https://api.deepseek.com/anthropic/\"\napi_key_env = \"DEEPSEEK_API_KEY\"\n"
      "[[providers]]\nname = \"r\"\nkind = \"responses\"\nmodel = \"x\"\nresponses_stateful = true\n"
      "[[providers]]\nname = \"kimi-cn\"\nkind = \"openai\"\nbase_url = \"https://api.moonshot.cn/v1\"\n"
      "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n";
  Config c = fromTOML(toml);
  for (const LoadPass& pass : catalogLoadPasses()) pass.run(c);
  // Runs after the catalog passes, as in a load. The second round below therefore also shows that
  // its result gives those passes nothing new to change.
  providerEffortLoadPass().run(c);
  const std::string once = dump(c);
  // These checks make sure the first round did real work, since a file that no pass touched would
  // also be stable. The two deepseek entries become one, mimo-api appears although only the access
  // list names it, responses_stateful turns into mode=stateful, and both the default model and the
  // access list point at the merged entry.
  EXPECT_NE(once.find("deepseek: kind=anthropic"), std::string::npos) << once;
  EXPECT_NE(once.find("mimo-api: kind=openai"), std::string::npos) << once;
  EXPECT_NE(once.find("mode=stateful"), std::string::npos) << once;
  EXPECT_NE(once.find("default_model=deepseek/deepseek-v4-pro access=[deepseek,mimo-api]"), std::string::npos) << once;
  for (const LoadPass& pass : catalogLoadPasses()) EXPECT_FALSE(pass.run(c)) << pass.name;
  EXPECT_EQ(dump(c), once);
}

// Gives the load tests an empty project folder, ws, to pass as the root; the user file is written
// separately, under quillmotHome().
class LoadPassesLoadTest : public testenv::ConfigEnvTest {
 protected:
  std::filesystem::path ws() const { return dir() / "ws"; }
  void SetUp() override { std::filesystem::create_directories(ws()); }
};

TEST_F(LoadPassesLoadTest, DefaultsFoldWithTheVisionModelAppended) {
  auto c = loadForRoot(ws().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(c->Providers.size(), 2u);
  EXPECT_EQ(c->Providers[0].Name, "deepseek");
  EXPECT_EQ(c->Providers[1].Name, "deepseek-vision");
  EXPECT_EQ(c->Providers[0].Models,
            (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-v4-flash-vision-exp"}));
  EXPECT_EQ(c->Providers[0].VisionModels, std::vector<std::string>{"deepseek-v4-flash-vision-exp"});
  // The merged entry is called deepseek, yet the default model keeps its old name. With a desktop
  // access list, as in the test of all passes above, the reference is rewritten to the
  // provider/model form.
  EXPECT_EQ(c->DefaultModel, "deepseek-flash");
}

TEST_F(LoadPassesLoadTest, LegacyUserFileIsUpgradedInMemoryOnly) {
  const std::string text =
      "[[providers]]\nname = \"kimi-cn\"\nkind = \"openai\"\nbase_url = \"https://api.moonshot.cn/v1\"\n"
      "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n";
  qm::testing::WriteFile(quillmotHome() / "config.toml", text);
  auto c = loadForRoot(ws().string(), false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const ProviderEntry* k = Provider(*c, "kimi-cn");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Models.front(), "kimi-k3");
  std::ifstream in(quillmotHome() / "config.toml");
  // Compares the raw bytes: the upgrade seen in k->Models must not have reached the disk, where
  // only a save should put it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// A list set but empty stays set and empty through decode, the load passes,
// an edit load and a save; only an absent one is filled.
TEST_F(LoadPassesLoadTest, SetButEmptyVisionListStaysEmpty) {
  const std::filesystem::path user = quillmotHome() / "config.toml";
  const std::string legacy =
      "[[providers]]\nname = \"kimi-cn\"\nkind = \"openai\"\nbase_url = \"https://api.moonshot.cn/v1\"\n"
      "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n";
  struct Case {
    std::string extra;
    // Optional, so that a list set to empty and an absent one are different expectations.
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"vision_models = []\n", std::vector<std::string>{}},
      {"", std::vector<std::string>{"kimi-k3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The extra line lands after the last key of the kimi-cn table and so belongs to that entry. A
    // new table added to the end of the legacy text would break this.
    qm::testing::WriteFile(user, legacy + c.extra);
    auto loaded = loadForRoot(ws().string(), false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    const ProviderEntry* k = Provider(*loaded, "kimi-cn");
    ASSERT_NE(k, nullptr);
    // Compares the field rather than a dump, which would print neither an absent nor an empty
    // list.
    EXPECT_EQ(k->VisionModels, c.want);
    // The edit load and the save rewrite the same file, so the next load reads what was saved. A
    // save that left out an empty list would turn it into an absent one and lose the user's
    // choice.
    Config edit = loadForEdit(user.string(), false);
    ASSERT_TRUE(SaveTo(edit, user.string()).has_value());
    auto again = loadForRoot(ws().string(), false);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(Provider(*again, "kimi-cn")->VisionModels, c.want);
  }
}

TEST_F(LoadPassesLoadTest, SavedAfterALoadLoadsToTheSameRecord) {
  const std::filesystem::path user = quillmotHome() / "config.toml";
  qm::testing::WriteFile(
      user,
      "default_model = \"deepseek-pro\"\n[agent]\nsubagent_model = \"mimo-v2.5\"\n"
      "[desktop]\nprovider_access = [\"deepseek-flash\", \"kimi-cn\", \"mimo-flash\"]\n"
      "[[providers]]\nname = \"deepseek-flash\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com/v1\"\n"
      "api_key_env = \"DEEPSEEK_API_KEY\"\n"
      "[[providers]]\nname = \"deepseek-pro\"\nkind = \"openai\"\nbase_url = \"https://api.deepseek.com/v1/\"\n"
      "api_key_env = \"DEEPSEEK_API_KEY\"\n"
      "[[providers]]\nname = \"kimi-cn\"\nkind = \"openai\"\nbase_url = \"https://api.moonshot.cn/v1\"\n"
      "models = [\"kimi-k2.7-code\", \"kimi-k2.7-code-highspeed\", \"kimi-k2.6\", \"kimi-k2.5\"]\n");
  auto first = loadForRoot(ws().string(), false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string loaded = dump(*first);
  EXPECT_NE(loaded.find("deepseek: kind=openai url=https://api.deepseek.com/v1"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("default_model=deepseek/deepseek-v4-pro"), std::string::npos) << loaded;
  // A provider line in the dump starts with its name and a colon, so this finds a leftover entry,
  // not a mention of the name elsewhere.
  EXPECT_EQ(loaded.find("deepseek-pro:"), std::string::npos) << loaded;

  // Saves the result of a full load, not of an edit load, so the file now holds the normalised
  // entries and the second load starts from those.
  ASSERT_TRUE(SaveTo(*first, user.string()).has_value());
  auto second = loadForRoot(ws().string(), false);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(dump(*second), loaded);
  // An empty billing mode and "payg" count as equal, so the test does not fail when only one of
  // the two loads spells it out.
  auto mode = [](const std::string& m) { return m.empty() ? std::string("payg") : m; };
  // Must stop the test on a mismatch, as the loop uses the first size to index both lists.
  ASSERT_EQ(second->Providers.size(), first->Providers.size());
  for (size_t i = 0; i < first->Providers.size(); ++i) {
    const ProviderEntry& a = first->Providers[i];
    const ProviderEntry& b = second->Providers[i];
    SCOPED_TRACE(a.Name);
    // The fields compared from here on are ones dump leaves out or shortens; Prices, for instance,
    // is compared with its amounts and not just its model names.
    EXPECT_EQ(a.Prices, b.Prices);
    EXPECT_EQ(a.Price, b.Price);
    EXPECT_EQ(a.APIKeyEnv, b.APIKeyEnv);
    EXPECT_EQ(a.BillingCurrency, b.BillingCurrency);
    EXPECT_EQ(mode(a.BillingMode), mode(b.BillingMode));
    EXPECT_EQ(a.WebSearch, b.WebSearch);
    EXPECT_EQ(a.BalanceURL, b.BalanceURL);
  }
  // The subagent model is not part of the dump either, so a reference changed by the save would
  // otherwise go unnoticed.
  EXPECT_EQ(second->Agent.SubagentModel, first->Agent.SubagentModel);
}

}  // namespace
}  // namespace qm::config
