/*
 * Checks which reasoning protocol, effort menu and default an entry gets, which effort is sent,
 * and how typed levels and stored fields are normalised. Most tests are tables of entries built by
 * small helpers and run through one loop, with the case name or typed input traced so that a
 * failure can be told apart. The same models and hosts return in several tests, so a change to a
 * ladder usually shows up in the menu, in the aliases and in the typed results together. The tests
 * share only constants and helpers, and can run in any order.
 */
#include "config/catalog/catalog_effort.h"

#include <gtest/gtest.h>

#include "config/catalog/catalog_effort_input.h"

namespace qm::config {
namespace {

using Levels = std::vector<std::string>;

// Builds an entry from the fields that steer the lookup and leaves the rest at their defaults. The
// fixed name matters only where a refusal quotes it, and those tests set their own.
ProviderEntry entry(std::string kind, std::string baseURL, std::string model = "") {
  ProviderEntry e;
  e.Name = "p";
  e.Kind = std::move(kind);
  e.BaseURL = std::move(baseURL);
  e.Model = std::move(model);
  return e;
}

constexpr const char* kDeepSeek = "https://api.deepseek.com";
// A host that belongs to no vendor, so whatever a case gets here comes from its kind, model,
// preset or declared settings and not from the endpoint.
constexpr const char* kRelay = "https://relay.example.com/v1";

// The expected levels include the leading "auto", as in the menu. Whether the entry is
// configurable is not stored but derived from this list being empty or not.
struct Case {
  std::string name;
  ProviderEntry e;
  std::string protocol;
  Levels levels;  // empty: not configurable
  std::string def;
};

TEST(EffortCapability, LaddersAndProtocolsPerEntry) {
  // Takes the entry by value, changes that copy and returns it, so a case needing extra fields can
  // still be written inside the initialiser list.
  auto with = [](ProviderEntry e, auto change) {
    change(e);
    return e;
  };
  // Several rows come in pairs that differ in one respect. deepseek-v4-flash has max on its own
  // host and loses it on the relay. gpt-5.6-sol has six levels and the default medium, but once
  // "openai" is declared the protocol's three levels and the default auto replace them.
  const std::vector<Case> cases = {
      {"deepseek flash on its own host",
       entry("openai", kDeepSeek, "deepseek-v4-flash"),
       "deepseek",
       {"auto", "disabled", "low", "high", "max"},
       "high"},
      {"deepseek flash elsewhere",
       entry("openai", kRelay, "deepseek-v4-flash"),
       "deepseek",
       {"auto", "disabled", "low", "high"},
       "high"},
      {"gpt on openai",
       entry("openai", "https://api.openai.com/v1", "gpt-5.6-sol"),
       "openai",
       {"auto", "none", "low", "medium", "high", "xhigh", "max"},
       "medium"},
      {"gpt elsewhere",
       entry("openai", kRelay, " GPT-5.6-Sol "),
       "openai",
       {"auto", "none", "low", "medium", "high"},
       "medium"},
      {"gpt with a declared protocol",
       with(entry("openai", "https://api.openai.com/v1", "gpt-5.6-sol"),
            [](ProviderEntry& e) { e.ReasoningProtocol = "openai"; }),
       "openai",
       {"auto", "low", "medium", "high"},
       "auto"},
      {"model row only for kind openai",
       entry("anthropic", kRelay, "gpt-5.6-sol"),
       "",
       {"auto", "enabled", "disabled"},
       "auto"},
      {"kimi-k3 ignores supported efforts",
       with(entry("openai", kRelay),
            [](ProviderEntry& e) {
              // Blanks and capitals check that the declared protocol is normalised before it is
              // compared.
              e.ReasoningProtocol = " Kimi-K3 ";
              // If the list were honoured, the menu would be auto and high; the expected low, high
              // and max show that it is not.
              e.SupportedEfforts = {"high"};
            }),
       "kimi-k3",
       {"auto", "low", "high", "max"},
       "max"},
      {"declared none",
       with(entry("openai", kDeepSeek, "deepseek-v4-flash"), [](ProviderEntry& e) { e.ReasoningProtocol = "none"; }),
       "none",
       {},
       ""},
      {"unknown protocol counts as undeclared",
       with(entry("openai", kDeepSeek, "deepseek-v4-pro"), [](ProviderEntry& e) { e.ReasoningProtocol = "thinky"; }),
       "deepseek",
       {"auto", "disabled", "high", "max"},
       "high"},
      {"supported efforts cleaned",
       with(entry("openai", kRelay),
            [](ProviderEntry& e) {
              // Cleans down to low and high: the two spellings of high merge, and the blank and
              // "auto" go. The menu then puts its own "auto" in front.
              e.SupportedEfforts = {"LOW", "High", "high", "auto", ""};
              // Not among the cleaned levels, so the default falls back to the first of them, low.
              e.DefaultEffort = "medium";
            }),
       "",
       {"auto", "low", "high"},
       "low"},
      {"anthropic native with empty base url",
       entry("anthropic", ""),
       "anthropic",
       {"auto", "low", "medium", "high", "xhigh", "max"},
       "auto"},
      {"anthropic on deepseek's path",
       entry("anthropic", "https://api.deepseek.com/anthropic"),
       "",
       {"auto", "enabled", "disabled"},
       "auto"},
      {"anthropic with graded supported efforts",
       with(entry("anthropic", kRelay),
            [](ProviderEntry& e) {
              // The graded list is what makes this entry speak "anthropic". The same kind on the
              // same relay without a list gets no protocol and only the on/off menu.
              e.SupportedEfforts = {"low", "high"};
            }),
       "anthropic",
       {"auto", "low", "high"},
       "low"},
      {"kimi coding plan preset vouches",
       with(entry("anthropic", "https://other.example.com/coding/"),
            [](ProviderEntry& e) {
              // The host is not a known one, so the full ladder must come from the preset. Its ID
              // is written with blanks and capitals to show that it is normalised before matching.
              e.Name = "kimi-coding-plan";
              e.PresetID = " KIMI-CODING-PLAN ";
            }),
       "anthropic",
       {"auto", "low", "medium", "high", "xhigh", "max"},
       "auto"},
      {"preset without adaptive thinking does not",
       with(entry("anthropic", "https://api.minimaxi.com/anthropic"),
            [](ProviderEntry& e) {
              // Name and preset ID agree here as well, yet the entry gets only the on/off menu:
              // naming a preset is not enough by itself.
              e.Name = "minimax-cn-anthropic";
              e.PresetID = "minimax-cn-anthropic";
            }),
       "",
       {"auto", "enabled", "disabled"},
       "auto"},
      {"preset whose entry does not match",
       with(entry("anthropic", "https://other.example.com/"),
            [](ProviderEntry& e) {
              // Carries the ID of the preset that passed above, but with another name and without
              // the /coding/ path, so the ID alone does not earn the graded ladder.
              e.Name = "mine";
              e.PresetID = "kimi-coding-plan";
            }),
       "",
       {"auto", "enabled", "disabled"},
       "auto"},
      {"deepseek host without a model row",
       entry("openai", kDeepSeek, "deepseek-chat"),
       "deepseek",
       {"auto", "disabled", "high", "max"},
       "high"},
      {"deepseek subdomain without a model row",
       entry("openai", "https://eu.api.deepseek.com", "x"),
       "deepseek",
       {"auto", "disabled", "high"},
       "high"},
      {"tokenrhythm glm",
       entry("openai", "https://API.tokenrhythm.com/v1", "GLM-5.1"),
       "glm",
       {"auto", "enabled", "disabled"},
       "enabled"},
      {"mimo",
       entry("openai", "https://token-plan-sgp.xiaomimimo.com/v1", "mimo-v2.5-pro"),
       "openai",
       {"auto", "none", "low", "medium", "high"},
       "auto"},
      {"minimax china",
       entry("openai", "https://api.minimaxi.com/v1", "MiniMax-M3"),
       "",
       {"auto", "adaptive", "disabled"},
       "adaptive"},
      {"zhipu",
       entry("openai", "https://open.bigmodel.cn/api/paas/v4", "glm-5.2"),
       "",
       {"auto", "enabled", "disabled"},
       "enabled"},
      {"longcat",
       entry("openai", "https://api.longcat.chat/openai/v1", "LongCat-2.0"),
       "",
       {"auto", "enabled", "disabled"},
       "enabled"},
      {"ollama",
       entry("openai", "https://ollama.com/v1", "glm-5.2"),
       "",
       {"auto", "none", "low", "medium", "high", "max"},
       "auto"},
      {"plain openai-compatible relay", entry("openai", kRelay, "some-model"), "", {}, ""},
      {"responses kind", entry("responses", kRelay, "some-model"), "", {}, ""},
  };
  // The checks in the loop are EXPECTs, so one wrong case does not hide the results of those after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasoningProtocolForEntry(&c.e), c.protocol);
    const EffortCapability cap = EffortCapabilityForEntry(&c.e);
    EXPECT_EQ(cap.Configurable, !c.levels.empty());
    EXPECT_EQ(cap.Levels, c.levels);
    EXPECT_EQ(cap.Default, c.def);
  }
}

// Null must behave like an entry with nothing configured, so that callers can pass on a failed
// lookup without testing it first.
TEST(EffortCapability, AbsentEntry) {
  EXPECT_EQ(ReasoningProtocolForEntry(nullptr), "");
  EXPECT_FALSE(EffortCapabilityForEntry(nullptr).Configurable);
  EXPECT_EQ(EffectiveEffort(nullptr), "");
  EXPECT_FALSE(isAnthropicDepthEntry(nullptr));
}

TEST(EffortCapability, StandardLadderAliasesWithoutTouchingTheTable) {
  ProviderEntry away = entry("openai", kRelay, "deepseek-v4-flash");
  auto row = resolvedModelEffortLadder(&away);
  ASSERT_TRUE(row);
  // The row's max is gone on the relay; the alias checked next sends it to high, the top level
  // left.
  EXPECT_EQ(row->Levels, (Levels{"disabled", "low", "high"}));
  EXPECT_EQ(row->Aliases, (std::map<std::string, std::string>{{"xhigh", "high"}, {"max", "high"}}));
  // Only the levels and aliases shrink away from the vendor's host; the other facts of the row,
  // such as the context window, come through unchanged.
  EXPECT_EQ(row->ContextWindow, 1000000);

  ProviderEntry gpt = entry("openai", kRelay, "gpt-5.6-terra");
  row = resolvedModelEffortLadder(&gpt);
  ASSERT_TRUE(row);
  // The row's own alias from minimal to low stays beside the two added ones. "none" needs no alias
  // because it is still on the shortened ladder.
  EXPECT_EQ(row->Aliases, (std::map<std::string, std::string>{{"minimal", "low"}, {"xhigh", "high"}, {"max", "high"}}));

  // Looked up after the relay cases on purpose: had shortening the ladder changed the shared table
  // row, max would be missing here.
  ProviderEntry home = entry("openai", kDeepSeek, "deepseek-v4-flash");
  row = resolvedModelEffortLadder(&home);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Levels, (Levels{"disabled", "low", "high", "max"}));
  // At home xhigh still goes to high although max is on the ladder, because this alias belongs to
  // the row itself.
  EXPECT_EQ(row->Aliases, (std::map<std::string, std::string>{{"xhigh", "high"}}));
}

// A configured level that the entry's menu lacks is dormant: nothing is sent, but the setting
// stays in the entry. Where there is no menu to check against, the level goes out as it is, even
// "turbo".
TEST(EffectiveEffort, ConfiguredDefaultAndDormantLevels) {
  struct E {
    std::string name;
    ProviderEntry e;
    std::string want;
  };
  // The fields are stored raw, without normalizeProviderEffortFields, so cases such as " Enabled "
  // show that EffectiveEffort normalises for itself.
  auto make = [](std::string kind, std::string url, std::string effort, Levels supported = {}, std::string def = "",
                 std::string protocol = "") {
    ProviderEntry e = entry(std::move(kind), std::move(url));
    e.Effort = std::move(effort);
    e.SupportedEfforts = std::move(supported);
    e.DefaultEffort = std::move(def);
    e.ReasoningProtocol = std::move(protocol);
    return e;
  };
  // The default cases use the list low and high: " HIGH " matches after normalising and is sent,
  // while max is off the list and gives way to low, the first entry. The kimi-k3 case sends
  // nothing although the menu for that protocol shows max as its default.
  const std::vector<E> cases = {
      {"max outside an on/off menu goes dormant", make("anthropic", kRelay, "max"), ""},
      {"enabled inside it is sent", make("anthropic", kRelay, " Enabled "), "enabled"},
      {"auto and off are empty", make("anthropic", kRelay, "off"), ""},
      {"protocol none sends anything", make("openai", kRelay, "high", {}, "", "none"), "high"},
      {"not configurable sends anything", make("openai", kRelay, "turbo"), "turbo"},
      {"default of supported efforts", make("openai", kRelay, "", {"low", "high"}, " HIGH "), "high"},
      {"first supported when default is off-list", make("openai", kRelay, "", {"low", "high"}, "max"), "low"},
      {"kimi-k3 never defaults", make("openai", kRelay, "", {"high"}, "high", "kimi-k3"), ""},
      {"no configured effort, no list", make("anthropic", kRelay, ""), ""},
  };
  for (const E& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EffectiveEffort(&c.e), c.want);
  }
}

TEST(EffortText, Normalisers) {
  EXPECT_EQ(normalizeReasoningProtocol(" DeepSeek "), "deepseek");
  // Both "auto" and an unknown name come back empty from this function. StoredReasoningProtocol is
  // the one that tells them apart, through its valid flag.
  EXPECT_EQ(normalizeReasoningProtocol("auto"), "");
  EXPECT_EQ(normalizeReasoningProtocol("gemini"), "");
  EXPECT_EQ(StoredReasoningProtocol(" AUTO ").valid, true);
  EXPECT_EQ(StoredReasoningProtocol(" AUTO ").protocol, "");
  EXPECT_EQ(StoredReasoningProtocol("None").protocol, "none");
  EXPECT_FALSE(StoredReasoningProtocol("gemini").valid);
  EXPECT_EQ(normalizedEffortLevels({}), Levels{});
  // " Max" and "max" count as one level, and max stays ahead of low because the order is that of
  // first occurrence, not of strength.
  EXPECT_EQ(normalizedEffortLevels({" Max", "auto", "max", "", "low"}), (Levels{"max", "low"}));
}

// ---- typed effort (the /effort argument) ----

struct Typed {
  // Passed on exactly as written, with its blanks and capitals, and also used as the trace label.
  std::string input;
  std::string want;  // stored level, or the error text after "!"
};

// Runs typed inputs against one entry, which may be null. The ASSERTs leave only this helper, so a
// failure skips the remaining inputs of this call while the calling test goes on.
void expectTyped(const ProviderEntry* e, const std::vector<Typed>& cases) {
  for (const Typed& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = NormalizeEffort(e, c.input);
    if (c.want.starts_with("!")) {
      // Must stop here on a mismatch, because the next line reads the error and a successful
      // result has none.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Covers the checks that come before the model and host tables, in the order NormalizeEffort makes
// them.
TEST(NormalizeEffort, GeneralRules) {
  ProviderEntry relay = entry("anthropic", kRelay);
  expectTyped(&relay, {{" AUTO ", ""}, {"  ", "!usage: /effort auto|<level>"}});

  ProviderEntry none = entry("openai", kRelay);
  none.Name = "relay";
  none.ReasoningProtocol = "none";
  expectTyped(&none, {{"high", "!effort is not configurable for relay"}});
  none.Name = "";
  expectTyped(&none, {{"high", "!effort is not configurable for this model"}});
  // Without an entry a real level is refused with the fallback name, while auto still succeeds
  // because it is answered first.
  expectTyped(nullptr, {{"high", "!effort is not configurable for this model"}, {"auto", ""}});

  ProviderEntry listed = entry("openai", kDeepSeek, "deepseek-v4-flash");
  listed.SupportedEfforts = {"low", "max"};
  // The model and host would accept both refused inputs, turning medium and xhigh into high. The
  // refusals prove that the entry's list comes first and uses no aliases.
  expectTyped(&listed,
              {{"medium", "!usage: /effort auto|low|max"}, {"MAX", "max"}, {"xhigh", "!usage: /effort auto|low|max"}});

  ProviderEntry k3 = entry("openai", kRelay);
  k3.ReasoningProtocol = "kimi-k3";
  k3.SupportedEfforts = {"high"};
  // low is accepted although the list holds only high, and the usage text shows the protocol's
  // levels instead of the list.
  expectTyped(&k3, {{"low", "low"}, {"medium", "!usage: /effort auto|low|high|max"}});

  ProviderEntry plain = entry("openai", kRelay, "x");
  plain.Name = "plain";
  expectTyped(&plain, {{"high", "!effort is not configurable for plain"}});
}

TEST(NormalizeEffort, ModelRowsAndAliases) {
  ProviderEntry flash = entry("openai", kDeepSeek, "deepseek-v4-flash");
  // max is on the ladder and xhigh is an alias of the row. medium and off are neither, so they
  // fall through to DeepSeek's own table, which gives high and disabled.
  expectTyped(&flash, {{"xhigh", "high"}, {"max", "max"}, {"medium", "high"}, {"off", "disabled"}});
  ProviderEntry flashAway = entry("openai", kRelay, "deepseek-v4-flash");
  // low stays low because the model's ladder is asked before the DeepSeek table, which would have
  // made it high. "enabled" is in neither, so the refusal carries the table's usage text.
  expectTyped(&flashAway, {{"max", "high"}, {"low", "low"}, {"enabled", "!usage: /effort auto|disabled|high"}});
  ProviderEntry pro = entry("openai", kDeepSeek, "deepseek-v4-pro");
  expectTyped(&pro, {{"xhigh", "max"}, {"low", "high"}, {"none", "!usage: /effort auto|disabled|high|max"}});
  ProviderEntry gpt = entry("openai", kRelay, "gpt-5.6-luna");
  // "none" passes only thanks to the model's ladder; the plain openai table has no such key and
  // would refuse it.
  expectTyped(
      &gpt,
      {{"minimal", "low"}, {"max", "high"}, {"none", "none"}, {"enabled", "!usage: /effort auto|low|medium|high"}});
}

// Reaches the mapping tables through entries chosen by protocol, host or kind, with accepted
// inputs and, for most tables, a refused one whose text shows which table answered.
TEST(NormalizeEffort, VendorColumns) {
  struct Column {
    std::string name;
    ProviderEntry e;
    std::vector<Typed> cases;
  };
  ProviderEntry glm = entry("openai", "https://api.tokenrhythm.com/v1", "glm-5");
  ProviderEntry mimo = entry("openai", "https://api.xiaomimimo.com/v1", "mimo-v2.5-pro");
  ProviderEntry openai = entry("openai", kRelay);
  // The relay matches no vendor and no model is named, so this declaration alone selects the
  // table.
  openai.ReasoningProtocol = "openai";
  // An empty base URL counts as Anthropic's native endpoint, which is why this entry gets graded
  // levels and the relay entry further down only the switch.
  ProviderEntry anthropic = entry("anthropic", "");
  // The "deepseek elsewhere" entry sits on a subdomain: close enough to speak the deepseek
  // protocol, but not the own API host, so max is stored as high.
  const std::vector<Column> columns = {
      {"on/off (glm)",
       glm,
       {{"off", "disabled"},
        {"enabled", "enabled"},
        {"max", "enabled"},
        {"none", "!usage: /effort auto|enabled|disabled"},
        {"adaptive", "!usage: /effort auto|enabled|disabled"}}},
      {"minimax",
       entry("openai", "https://api.minimaxi.com/v1"),
       {{"max", "disabled"},
        {"xhigh", "disabled"},
        {"low", "adaptive"},
        {"adaptive", "adaptive"},
        {"enabled", "!usage: /effort auto|adaptive|disabled"}}},
      {"ollama",
       entry("openai", "https://ollama.com/v1"),
       {{"off", "none"},
        {"disabled", "none"},
        {"xhigh", "max"},
        {"medium", "medium"},
        {"enabled", "!usage: /effort auto|none|low|medium|high|max"}}},
      {"openai on mimo",
       mimo,
       {{"none", "none"}, {"high", "high"}, {"max", "!usage: /effort auto|none|low|medium|high"}}},
      {"openai",
       openai,
       {{"medium", "medium"},
        {"none", "!usage: /effort auto|low|medium|high"},
        {"xhigh", "!usage: /effort auto|low|medium|high"}}},
      {"deepseek elsewhere",
       entry("openai", "https://eu.api.deepseek.com/v1", "deepseek-chat"),
       {{"max", "high"}, {"disabled", "disabled"}, {"enabled", "!usage: /effort auto|disabled|high"}}},
      {"anthropic",
       anthropic,
       {{"xhigh", "xhigh"}, {"max", "max"}, {"off", "!usage: /effort auto|low|medium|high|xhigh|max"}}},
      {"zhipu", entry("openai", "https://api.z.ai/api/paas/v4"), {{"low", "enabled"}}},
      {"longcat", entry("openai", "https://api.longcat.chat/openai/v1"), {{"disabled", "disabled"}}},
      {"other anthropic-compatible", entry("anthropic", kRelay), {{"high", "enabled"}, {"xhigh", "enabled"}}},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(c.name);
    expectTyped(&c.e, c.cases);
  }
}

TEST(NormalizeProviderEffortFields, CleansEveryField) {
  ProviderEntry e;
  // Only the first header survives, trimmed on both sides; a blank name or a blank value is enough
  // to drop the pair.
  e.Headers = {{" X-Team ", " core "}, {"  ", "v"}, {"X-Empty", "  "}};
  e.Effort = " AUTO ";
  e.ReasoningProtocol = "Gemini";
  e.DefaultEffort = " MAX ";
  // Nothing usable remains, so the list ends up empty, which NormalizeEffort treats as no list at
  // all.
  e.SupportedEfforts = {"", "auto"};
  ProviderModelOverride tokensOnly;
  tokensOnly.MaxOutputTokens = 4096;
  ProviderModelOverride defaultOnly;
  // With no list to confirm it the default is cleared, and as nothing else is set the whole row
  // goes.
  defaultOnly.DefaultEffort = "high";
  ProviderModelOverride graded;
  graded.ReasoningProtocol = " OpenAI ";
  graded.SupportedEfforts = std::vector<std::string>{"Low", "low", "HIGH"};
  // Not in the cleaned list of low and high, so it is cleared, but the protocol and the list keep
  // the row alive.
  graded.DefaultEffort = "medium";
  graded.ContextWindow = -5;
  e.ModelOverrides = {{" m1 ", tokensOnly}, {"m2", defaultOnly}, {"m3", graded}, {"  ", tokensOnly}};

  normalizeProviderEffortFields(&e);
  EXPECT_EQ(e.Headers, (StringMap{{"X-Team", "core"}}));
  EXPECT_EQ(e.Effort, "");
  EXPECT_EQ(e.ReasoningProtocol, "");
  EXPECT_EQ(e.DefaultEffort, "max");  // not compared with the supported efforts
  EXPECT_TRUE(e.SupportedEfforts.empty());
  // Four rows go in and two come out: m2 is left without content and the blank key is dropped.
  // Asserted, since at() would throw on a missing key.
  ASSERT_EQ(e.ModelOverrides.size(), 2u);
  EXPECT_EQ(e.ModelOverrides.at("m1").MaxOutputTokens, 4096);
  const ProviderModelOverride& m3 = e.ModelOverrides.at("m3");
  EXPECT_EQ(m3.ReasoningProtocol, "openai");
  EXPECT_EQ(m3.SupportedEfforts, (std::optional<Levels>{{"low", "high"}}));
  EXPECT_EQ(m3.DefaultEffort, "");
  EXPECT_EQ(m3.ContextWindow, 0);

  ProviderEntry blank;
  blank.Headers = {{"A", " "}};
  // "off" is cleared just like "auto", so the entry counts as having no configured effort.
  blank.Effort = "off";
  normalizeProviderEffortFields(&blank);
  EXPECT_TRUE(blank.Headers.empty());
  EXPECT_EQ(blank.Effort, "");
  // Passes if it returns without touching anything; there is no result to compare.
  normalizeProviderEffortFields(nullptr);
}

}  // namespace
}  // namespace qm::config
