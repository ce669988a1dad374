#include "config/edit/mutate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/edit/edit_boundary.h"
#include "config/edit/edit_shell.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// One setter call and the setting it writes, read back as text.
struct SetterCase {
  std::string what;
  std::function<Result<>(Config&)> set;
  std::function<std::string(const Config&)> read;
  std::string stored;  // when accepted
  std::string refusal = {};  // when refused: the message, and nothing changes
};

std::string flag(const std::optional<bool>& b) { return !b ? "unset" : *b ? "true" : "false"; }

std::vector<SetterCase> setterCases() {
  auto close = [](const Config& c) { return c.Desktop.CloseBehavior; };
  auto approval = [](const Config& c) { return c.Desktop.DefaultToolApprovalMode; };
  auto items = [](const Config& c) { return text::Join(c.Desktop.StatusBarItems, ","); };
  auto ratio = [](const Config& c) { return std::to_string(c.Agent.CompactRatio); };
  auto opener = [](const Config& c) { return c.Desktop.ExternalOpener; };
  auto reasoning = [](const Config& c) { return c.Agent.ReasoningLanguage; };
  auto theme = [](const Config& c) { return c.Desktop.Theme + "/" + c.Desktop.ThemeStyle; };
  auto shell = [](const Config& c) { return c.Tools.Shell.Prefer + "|" + c.Tools.Shell.Path; };
  const std::string allItems = text::Join(DefaultStatusBarItems(), ",");
  return {
      {"close Quit", [](Config& c) { return SetDesktopCloseBehavior(c, "  Quit "); }, close, "quit"},
      {"close EXIT", [](Config& c) { return SetDesktopCloseBehavior(c, "EXIT"); }, close, "quit"},
      {"close empty", [](Config& c) { return SetDesktopCloseBehavior(c, ""); }, close, "background"},
      {"close hide", [](Config& c) { return SetDesktopCloseBehavior(c, "hide"); }, close, "background"},
      {"close other", [](Config& c) { return SetDesktopCloseBehavior(c, " Minimise "); }, close, "",
       R"(close behavior " Minimise ": must be quit|background)"},
      {"ui close writes desktop", [](Config& c) { return SetUICloseBehavior(c, "exit"); },
       [](const Config& c) { return c.Desktop.CloseBehavior + "|" + c.UI.CloseBehavior; }, "quit|"},
      {"approval empty", [](Config& c) { return SetDesktopDefaultToolApprovalMode(c, ""); }, approval, "",
       R"(default_tool_approval_mode "": must be ask|auto|yolo)"},
      {"approval Full-Access", [](Config& c) { return SetDesktopDefaultToolApprovalMode(c, "Full-Access"); },
       approval, "yolo"},
      {"approval bypass", [](Config& c) { return SetDesktopDefaultToolApprovalMode(c, "bypass"); }, approval,
       "yolo"},
      {"approval dontAsk", [](Config& c) { return SetDesktopDefaultToolApprovalMode(c, "dontAsk"); }, approval, "",
       R"(default_tool_approval_mode "dontAsk": must be ask|auto|yolo)"},
      {"items deduplicated",
       [](Config& c) { return SetDesktopStatusBarItems(c, {"cost", " cost ", "", "model"}); }, items, "cost,model"},
      {"items empty", [](Config& c) { return SetDesktopStatusBarItems(c, {}); }, items, allItems},
      {"items blank only", [](Config& c) { return SetDesktopStatusBarItems(c, {" ", ""}); }, items, allItems},
      {"items capital", [](Config& c) { return SetDesktopStatusBarItems(c, {"cost", " Model "}); }, items, "",
       R"(status bar item "Model": unknown item)"},
      {"ratio 0.999", [](Config& c) { return SetCompactRatio(c, 0.999); }, ratio, std::to_string(0.999)},
      {"ratio NaN", [](Config& c) { return SetCompactRatio(c, std::nan("")); }, ratio, "",
       "compact ratio NaN: must be a fraction of the window, above 0 and below 1"},
      {"ratio 0", [](Config& c) { return SetCompactRatio(c, 0); }, ratio, "",
       "compact ratio 0: must be a fraction of the window, above 0 and below 1"},
      {"ratio 1", [](Config& c) { return SetCompactRatio(c, 1); }, ratio, "",
       "compact ratio 1: must be a fraction of the window, above 0 and below 1"},
      {"ratio -0.5", [](Config& c) { return SetCompactRatio(c, -0.5); }, ratio, "",
       "compact ratio -0.5: must be a fraction of the window, above 0 and below 1"},
      {"ratio inf", [](Config& c) { return SetCompactRatio(c, std::numeric_limits<double>::infinity()); }, ratio,
       "", "compact ratio +Inf: must be a fraction of the window, above 0 and below 1"},
      {"appearance linen", [](Config& c) { return SetDesktopAppearance(c, "light", "  Linen "); }, theme,
       "light/linen"},
      {"appearance blank style", [](Config& c) { return SetDesktopAppearance(c, "", "  "); }, theme, "dark/"},
      {"appearance bad theme", [](Config& c) { return SetDesktopAppearance(c, "sepia", "linen"); }, theme, "",
       R"(desktop theme "sepia": must be auto|dark|light)"},
      {"opener Code", [](Config& c) { return SetDesktopExternalOpener(c, "  Code "); }, opener, "code"},
      {"opener blank clears", [](Config& c) { return SetDesktopExternalOpener(c, " "); }, opener, ""},
      {"opener hyphen first", [](Config& c) { return SetDesktopExternalOpener(c, " -Vim"); }, opener, "",
       R"(external opener "-vim": invalid id)"},
      {"opener 65 chars", [](Config& c) { return SetDesktopExternalOpener(c, std::string(65, 'A')); }, opener, "",
       "external opener \"" + std::string(65, 'a') + "\": invalid id"},
      {"reasoning 中文", [](Config& c) { return SetReasoningLanguage(c, "中文"); }, reasoning, "zh"},
      {"reasoning english", [](Config& c) { return SetReasoningLanguage(c, " English "); }, reasoning, "en"},
      {"reasoning Follow", [](Config& c) { return SetReasoningLanguage(c, "Follow"); }, reasoning, ""},
      {"reasoning fr", [](Config& c) { return SetReasoningLanguage(c, "fr"); }, reasoning, "",
       R"(reasoning language "fr": must be auto|zh|en)"},
      {"language auto clears", [](Config& c) { return SetLanguage(c, "AUTO"); },
       [](const Config& c) { return c.Language; }, ""},
      {"language de", [](Config& c) { return SetLanguage(c, "de"); }, [](const Config& c) { return c.Language; }, "",
       R"(language "de": must be auto|en|zh)"},
      {"desktop language zh", [](Config& c) { return SetDesktopLanguage(c, " ZH "); },
       [](const Config& c) { return c.Desktop.Language; }, "zh"},
      {"desktop language xx", [](Config& c) { return SetDesktopLanguage(c, "xx"); },
       [](const Config& c) { return c.Desktop.Language; }, "", R"(desktop language "xx": must be auto|en|zh)"},
      {"shortcut dual_axis", [](Config& c) { return SetUIShortcutLayout(c, "Dual_Axis"); },
       [](const Config& c) { return c.UI.ShortcutLayout; }, "desktop"},
      {"shortcut empty", [](Config& c) { return SetUIShortcutLayout(c, ""); },
       [](const Config& c) { return c.UI.ShortcutLayout; }, "classic"},
      {"terminal theme", [](Config& c) { return SetDesktopTerminalTheme(c, ""); },
       [](const Config& c) { return c.Desktop.TerminalTheme; }, "auto"},
      {"layout workspace", [](Config& c) { return SetDesktopLayoutStyle(c, "Workspace"); },
       [](const Config& c) { return c.Desktop.LayoutStyle; }, "workbench"},
      {"layout grid", [](Config& c) { return SetDesktopLayoutStyle(c, "grid"); },
       [](const Config& c) { return c.Desktop.LayoutStyle; }, "",
       R"(desktop layout style "grid": must be classic|workbench|creation)"},
      {"display minimal", [](Config& c) { return SetDesktopDisplayMode(c, "minimal"); },
       [](const Config& c) { return c.Desktop.DisplayMode; }, "compact"},
      {"status style labels", [](Config& c) { return SetDesktopStatusBarStyle(c, "Labels"); },
       [](const Config& c) { return c.Desktop.StatusBarStyle; }, "text"},
      {"status style dots", [](Config& c) { return SetDesktopStatusBarStyle(c, "dots"); },
       [](const Config& c) { return c.Desktop.StatusBarStyle; }, "", R"(status bar style "dots": must be icon|text)"},
      {"width full", [](Config& c) { return SetDesktopConversationWidth(c, "FULL"); },
       [](const Config& c) { return c.Desktop.ConversationWidth; }, "full"},
      {"cli channel Beta", [](Config& c) { return SetCLIUpdateChannel(c, "Beta"); },
       [](const Config& c) { return c.CLI.UpdateChannel; }, ""},
      {"cli channel nightly", [](Config& c) { return SetCLIUpdateChannel(c, "nightly"); },
       [](const Config& c) { return c.CLI.UpdateChannel; }, "",
       R"(CLI update channel "nightly" is unsupported; Quillmot now uses the official release channel)"},
      {"cli metrics", [](Config& c) { return SetCLITelemetryMode(c, ""); },
       [](const Config& c) { return c.Telemetry.CLIMetrics; }, "auto"},
      {"cli metrics maybe", [](Config& c) { return SetCLITelemetryMode(c, "maybe"); },
       [](const Config& c) { return c.Telemetry.CLIMetrics; }, "", R"(cli_metrics "maybe": must be auto|on|off)"},
      {"auto plan off", [](Config& c) { return SetAutoPlan(c, " OFF "); },
       [](const Config& c) { return c.Agent.AutoPlan + "|" + c.Agent.AutoPlanClassifier; }, "off|"},
      {"auto plan on", [](Config& c) { return SetAutoPlan(c, "on"); },
       [](const Config& c) { return c.Agent.AutoPlan + "|" + c.Agent.AutoPlanClassifier; }, "",
       "automatic plan mode has been retired; use Plan Mode explicitly"},
      {"shell pwsh", [](Config& c) { return SetShell(c, " PWSH ", " /usr/bin/pwsh "); }, shell, "pwsh|/usr/bin/pwsh"},
      {"shell fish", [](Config& c) { return SetShell(c, "fish", "/usr/bin/fish"); }, shell, "",
       R"(shell prefer "fish": must be auto|bash|powershell|pwsh)"},
      {"flags never refuse",
       [](Config& c) {
         SetDesktopCheckUpdates(c, false);
         SetDesktopTelemetry(c, true);
         SetDesktopMetrics(c, false);
         SetColdResumePrune(c, false);
         SetShowReasoning(c, true);
         SetDesktopUpdateChannel(c, "beta");
         return Result<>();
       },
       [](const Config& c) {
         return flag(c.Desktop.CheckUpdates) + flag(c.Desktop.Telemetry) + flag(c.Desktop.Metrics) +
                flag(c.Agent.ColdResumePrune) + (c.UI.ShowReasoning ? "true" : "false") + "|" +
                c.Desktop.UpdateChannel;
       },
       "falsetruefalsefalsetrue|"},
  };
}

// A record with a value in every setting the table touches, so that a
// refusal that changed anything shows.
Config seeded() {
  Config c = Default();
  c.Desktop.CloseBehavior = "seed";
  c.Desktop.DefaultToolApprovalMode = "ask";
  c.Desktop.StatusBarItems = {"balance"};
  c.Agent.CompactRatio = 0.5;
  c.Desktop.Theme = "seed";
  c.Desktop.ThemeStyle = "amber";
  c.Desktop.ExternalOpener = "seed";
  c.Agent.ReasoningLanguage = "seed";
  c.Language = "seed";
  c.Desktop.Language = "seed";
  c.Desktop.LayoutStyle = "seed";
  c.Desktop.StatusBarStyle = "seed";
  c.CLI.UpdateChannel = "seed";
  c.Telemetry.CLIMetrics = "seed";
  c.Agent.AutoPlan = "seed";
  c.Agent.AutoPlanClassifier = "seed";
  c.Tools.Shell.Prefer = "seed";
  c.Tools.Shell.Path = "/seed";
  c.Desktop.UpdateChannel = "seed";
  return c;
}

TEST(Setters, AcceptedValuesAreStoredCanonicallyAndRefusalsChangeNothing) {
  for (const SetterCase& k : setterCases()) {
    Config c = seeded();
    const std::string before = k.read(c);
    auto r = k.set(c);
    if (k.refusal.empty()) {
      ASSERT_TRUE(r) << k.what << ": " << r.error().Message();
      EXPECT_EQ(k.read(c), k.stored) << k.what;
    } else {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().Message(), k.refusal) << k.what;
      EXPECT_EQ(k.read(c), before) << k.what << ": a refusal changes nothing";
    }
  }
}

TEST(Setters, AppearanceKeepsTheThemeWhenTheStyleIsRefused) {
  Config c = Default();
  auto r = SetDesktopAppearance(c, "light", "linen-ish");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(desktop theme style "linen-ish": must be graphite|aurora|slate|carbon|nocturne|amber)");
  EXPECT_EQ(c.Desktop.Theme, "light");
}

TEST(Setters, LanguageFillsTheOfficialDeepSeekBillingCurrency) {
  Config c = Default();
  bool any = false;
  for (ProviderEntry& p : c.Providers) {
    if (p.BaseURL.find("deepseek.com") == std::string::npos) continue;
    p.BillingCurrency.clear();
    any = true;
  }
  ASSERT_TRUE(any) << "the defaults carry the official DeepSeek providers";
  Config refused = c;
  ASSERT_FALSE(SetLanguage(refused, "fr"));
  ASSERT_TRUE(SetLanguage(c, "zh"));
  for (size_t i = 0; i < c.Providers.size(); ++i) {
    if (c.Providers[i].BaseURL.find("deepseek.com") == std::string::npos) continue;
    EXPECT_FALSE(c.Providers[i].BillingCurrency.empty()) << c.Providers[i].Name;
    EXPECT_TRUE(refused.Providers[i].BillingCurrency.empty()) << "a refused value refreshes nothing";
  }
}

TEST(Setters, NetworkStoresEverythingAndNeverRepeatsThePassword) {
  Config c = Default();
  ASSERT_TRUE(SetNetwork(c, " Custom ", "", " localhost ", " SOCKS5 ", " 127.0.0.1 ", 1080, " me ", " ${PROXY_PW} "));
  EXPECT_EQ(c.Network.ProxyMode, "custom");
  EXPECT_EQ(c.Network.NoProxy, "localhost");
  EXPECT_EQ(c.Network.Proxy.Type, "socks5");
  EXPECT_EQ(c.Network.Proxy.Server, "127.0.0.1");
  EXPECT_EQ(c.Network.Proxy.Username, "me");
  EXPECT_EQ(c.Network.Proxy.Password, " ${PROXY_PW} ") << "kept untrimmed, unexpanded";

  ASSERT_TRUE(SetNetwork(c, "bogus", "", "", "", "", 0, "", ""));
  EXPECT_EQ(c.Network.ProxyMode, "auto");

  auto badPort = SetNetwork(c, "custom", "", "", "http", "127.0.0.1", 70000, "me", "hunter2");
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Message(), "network proxy port must be 1..65535");
  EXPECT_EQ(c.Network.Proxy.Port, 70000) << "all eight values stay stored";

  auto badURL = SetNetwork(c, "custom", "http://me:hunter2@127.0.0.1:8x", "", "", "", 0, "", "");
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().Message().find("hunter2"), std::string::npos) << badURL.error().Message();
  EXPECT_NE(badURL.error().Message().find("network proxy_url"), std::string::npos) << badURL.error().Message();
  EXPECT_EQ(c.Network.ProxyURL, "http://me:hunter2@127.0.0.1:8x");
}

TEST(Setters, DefaultModelResolvesOrIsListedByTheCatalog) {
  Config c;
  ProviderEntry p;
  p.Name = "local";
  p.Kind = "openai";
  p.BaseURL = "http://127.0.0.1:9/v1";
  p.Models = {"m1", "m2"};
  c.Providers.push_back(p);
  p.Name = "keyless";
  p.BaseURL = "https://api.example.com/v1";
  p.APIKeyEnv = "KEYLESS_KEY_UNSET";
  p.Models = {"k1"};
  c.Providers.push_back(p);

  ASSERT_TRUE(SetDefaultModel(c, " local/m2 ", {}));
  EXPECT_EQ(c.DefaultModel, "local/m2");
  ASSERT_TRUE(SetDefaultModel(c, "m1", {}));
  EXPECT_EQ(c.DefaultModel, "m1") << "a bare name is stored as written";
  EXPECT_TRUE(ModelRefSelectable(c, "keyless/k1", {})) << "a provider without its key still resolves";
  auto missing = SetDefaultModel(c, " nope/x ", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(set default: no such model "nope/x" (configured: local, keyless))");
  EXPECT_EQ(c.DefaultModel, "m1");
  EXPECT_EQ(SetDefaultModel(c, "  ", {}).error().Message(), "set default: empty name");
  EXPECT_FALSE(ModelRefSelectable(c, "", {"x"}));
  ASSERT_TRUE(SetDefaultModel(c, "plugin/x/y/model", {" plugin/x/y/model "}));
  EXPECT_EQ(c.DefaultModel, "plugin/x/y/model");
  Config empty;
  EXPECT_EQ(SetDefaultModel(empty, "a/b", {}).error().Message(),
            R"(set default: no such model "a/b" (configured: ))");
}

ProviderEntry provider(std::string name, std::string base, std::string keyEnv = "") {
  ProviderEntry p;
  p.Name = std::move(name);
  p.Kind = "openai";
  p.BaseURL = std::move(base);
  p.APIKeyEnv = std::move(keyEnv);
  p.Models = {"m"};
  return p;
}

TEST(ProviderEdits, ValidationMessagesInOrder) {
  struct Case {
    std::function<void(ProviderEntry&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](ProviderEntry& p) { p.Name = "  "; }, "provider: name is required"},
      {[](ProviderEntry& p) { p.Kind = " "; }, R"(provider "p": kind is required)"},
      {[](ProviderEntry& p) { p.BaseURL = ""; }, R"(provider "p": base_url is required)"},
      {[](ProviderEntry& p) {
         p.Models = {};
         p.Default = "m";
       },
       R"(provider "p": model is required)"},
      {[](ProviderEntry& p) { p.Models = {" ", ""}; }, R"(provider "p": model is required)"},
      {[](ProviderEntry& p) { p.APIKeyEnv = "1KEY"; },
       R"(provider "p": api_key_env "1KEY" is not a valid environment variable name)"},
      {[](ProviderEntry& p) { p.APIKeyEnv = "MY-KEY"; },
       R"(provider "p": api_key_env "MY-KEY" is not a valid environment variable name)"},
      {[](ProviderEntry& p) { p.APIKeyEnv = "KEYÉ"; },
       R"(provider "p": api_key_env "KEYÉ" is not a valid environment variable name)"},
  };
  for (const Case& k : cases) {
    ProviderEntry p = provider("p", "https://x/v1");
    k.edit(p);
    Config c;
    auto r = UpsertProvider(c, p);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Message(), k.want);
    EXPECT_TRUE(c.Providers.empty());
  }
  ProviderEntry blankKey = provider("p", "https://x/v1", "  ");
  blankKey.Models = {};
  blankKey.Model = "only";
  EXPECT_TRUE(validateProvider(blankKey));
}

TEST(ProviderEdits, UpsertReplacesByExactNameAndNormalisesEffort) {
  Config c;
  ASSERT_TRUE(UpsertProvider(c, provider("A", "https://a/v1")));
  ProviderEntry again = provider("A", "https://a2/v1");
  again.Effort = " Auto ";
  ASSERT_TRUE(UpsertProvider(c, again));
  ASSERT_EQ(c.Providers.size(), 1u);
  EXPECT_EQ(c.Providers[0].BaseURL, "https://a2/v1");
  EXPECT_EQ(c.Providers[0].Effort, "");
  ASSERT_TRUE(UpsertProvider(c, provider("a", "https://lower/v1")));
  EXPECT_EQ(c.Providers.size(), 2u) << "names differ in case: a second entry";

  c.Providers[0].resolvedAPIKey = "sk-old";
  c.Providers[0].persistedOfficialCurrency = "CNY";
  c.Providers[0].APIKeyEnv = "A_KEY";
  ASSERT_TRUE(UpsertProviderPreservingRuntime(c, provider("A", "https://a3/v1", " A_KEY ")));
  EXPECT_EQ(c.Providers[0].resolvedAPIKey, "sk-old");
  EXPECT_EQ(c.Providers[0].persistedOfficialCurrency, "CNY");
  ASSERT_TRUE(UpsertProviderPreservingRuntime(c, provider("A", "https://a3/v1", "OTHER_KEY")));
  EXPECT_EQ(c.Providers[0].resolvedAPIKey, "") << "a new key variable drops the old key";
  EXPECT_EQ(c.Providers[0].persistedOfficialCurrency, "CNY");

  ASSERT_TRUE(SetProviderEffort(c, "A", " XHIGH "));
  EXPECT_EQ(c.Providers[0].Effort, "xhigh") << "not checked against the ladder here";
  ASSERT_TRUE(SetProviderEffort(c, "A", "Off"));
  EXPECT_EQ(c.Providers[0].Effort, "");
  auto ghost = SetProviderEffort(c, " A ", "high");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().Message(), R"(set provider effort: no provider " A ")");
}

TEST(ProviderEdits, RemovalPointsReferencesAtTheFallback) {
  Config c;
  c.Providers = {provider("A", "http://127.0.0.1:1/v1"), provider("B", "https://api.example.com/v1", "B_KEY_UNSET"),
                 provider("C", "http://127.0.0.1:3/v1")};
  c.DefaultModel = "A/m";
  c.Agent.PlannerModel = "A";
  c.Agent.SubagentModels = {{"review", "A/other"}, {"explore", "C/m"}};
  ASSERT_TRUE(RemoveProvider(c, " A "));
  ASSERT_EQ(c.Providers.size(), 2u);
  EXPECT_EQ(c.Providers[0].Name, "B");
  EXPECT_EQ(c.DefaultModel, "C");
  EXPECT_EQ(c.Agent.PlannerModel, "C");
  EXPECT_EQ(c.Agent.SubagentModels, (StringMap{{"review", "C"}, {"explore", "C/m"}}));

  Config only;
  only.Providers = {provider("A", "http://127.0.0.1:1/v1")};
  only.DefaultModel = "A/m";
  auto refused = RemoveProvider(only, "A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            R"(remove provider: "A" is referenced by default_model and no other configured provider exists)");
  EXPECT_EQ(only.Providers.size(), 1u);
  EXPECT_EQ(only.DefaultModel, "A/m");

  // Only the default model blocks: other references are cleared.
  only.DefaultModel = "elsewhere/x";
  only.Agent.SubagentModel = "m";
  only.Agent.SubagentModels = {{"review", "A/m"}};
  ASSERT_TRUE(RemoveProvider(only, "A"));
  EXPECT_TRUE(only.Providers.empty());
  EXPECT_EQ(only.Agent.SubagentModel, "");
  EXPECT_TRUE(only.Agent.SubagentModels.empty());
  EXPECT_EQ(only.DefaultModel, "elsewhere/x");
  EXPECT_EQ(RemoveProvider(only, "A").error().Message(), R"(remove provider: no provider "A")");

  EXPECT_TRUE(ModelRefsProvider(" A/unlisted ", "A"));
  EXPECT_FALSE(ModelRefsProvider("AB/m", "A"));
  EXPECT_FALSE(ModelRefsProvider("", "A"));
}

}  // namespace
}  // namespace qm::config
