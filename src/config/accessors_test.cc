/*
 * Pins down how Config accessors read raw settings: which spellings are accepted, which fallback
 * replaces the rest, and where numbers are clamped. The tests start from Default(), write public
 * fields directly and read them back through accessors, so the clean-up has to happen on reading.
 * Further tests cover the setters and their exact error texts, the functions that accept a null
 * configuration, and the assembled lists of skills, roots and proxy hosts. Where variables or
 * Windows paths matter, a scoped object supplies the environment or the layout.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/layout.h"
#include "netclient/proxy.h"
#include "platform/env.h"

namespace qm::config {
namespace {

struct EnumCase {
  std::string input;
  std::string want;
};

TEST(Accessors, EnumeratedSettings) {
  using S = std::function<void(Config&, const std::string&)>;
  using G = std::function<std::string(const Config&)>;
  // Pairs a function that writes one raw field with the accessor that reads it. Writing the field
  // directly bypasses setters such as SetDesktopTray, which would already have normalised the
  // value.
  struct Row {
    const char* name;
    S set;
    G get;
    std::vector<EnumCase> cases;
  };
  // The inputs mix accepted words in odd case or spacing with words that must fall back. Some are
  // near misses on purpose: "workspace" is not "workbench", and "hidden" is not read as a tray
  // value although the setter takes it.
  const std::vector<Row> rows = {
      {"UITheme",
       [](Config& c, const std::string& v) { c.UI.Theme = v; },
       [](const Config& c) { return c.UITheme(); },
       {{" Dark ", "dark"}, {"light", "light"}, {"neon", "auto"}, {"", "auto"}}},
      {"UIShortcutLayout",
       [](Config& c, const std::string& v) { c.UI.ShortcutLayout = v; },
       [](const Config& c) { return c.UIShortcutLayout(); },
       {{"dual_axis", "desktop"}, {"Dual-Axis", "desktop"}, {"dual", "desktop"}, {"x", "classic"}}},
      {"UICursorShape",
       [](Config& c, const std::string& v) { c.UI.CursorShape = v; },
       [](const Config& c) { return c.UICursorShape(); },
       {{"BLOCK", "block"}, {"underline", "underline"}, {"", "bar"}}},
      {"DesktopThemeStyle",
       [](Config& c, const std::string& v) { c.Desktop.ThemeStyle = v; },
       [](const Config& c) { return c.DesktopThemeStyle(); },
       {{" Aurora", "aurora"}, {"sandstone", "sandstone"}, {"pink", ""}}},
      {"DesktopLayoutStyle",
       [](Config& c, const std::string& v) { c.Desktop.LayoutStyle = v; },
       [](const Config& c) { return c.DesktopLayoutStyle(); },
       {{"classic", "classic"}, {"Creation", "creation"}, {"workspace", "workbench"}, {"", "workbench"}}},
      {"DesktopDisplayMode",
       [](Config& c, const std::string& v) { c.Desktop.DisplayMode = v; },
       [](const Config& c) { return c.DesktopDisplayMode(); },
       {{"minimal", "compact"}, {"compact", "compact"}, {"x", "standard"}}},
      {"DesktopConversationWidth",
       [](Config& c, const std::string& v) { c.Desktop.ConversationWidth = v; },
       [](const Config& c) { return c.DesktopConversationWidth(); },
       {{"FULL", "full"}, {"wide", "standard"}}},
      {"DesktopStatusBarStyle",
       [](Config& c, const std::string& v) { c.Desktop.StatusBarStyle = v; },
       [](const Config& c) { return c.DesktopStatusBarStyle(); },
       {{"icon", "icon"}, {"", "text"}}},
      {"DesktopDefaultToolApprovalMode",
       [](Config& c, const std::string& v) { c.Desktop.DefaultToolApprovalMode = v; },
       [](const Config& c) { return c.DesktopDefaultToolApprovalMode(); },
       {{"auto", "auto"}, {"Full-Access", "yolo"}, {"bypass", "yolo"}, {"full", "yolo"}, {"never", "ask"}}},
      {"DesktopReasoningDisplayMode",
       [](Config& c, const std::string& v) { c.Desktop.ReasoningDisplayMode = v; },
       [](const Config& c) { return c.DesktopReasoningDisplayMode(); },
       {{"Hidden", "hidden"}, {"summary", "summary"}, {"loud", "auto"}}},
      {"DesktopTray",
       [](Config& c, const std::string& v) { c.Desktop.Tray = v; },
       [](const Config& c) { return c.DesktopTray(); },
       {{" OFF", "off"}, {"hidden", "auto"}}},
      {"DesktopLanguage",
       [](Config& c, const std::string& v) { c.Desktop.Language = v; },
       [](const Config& c) { return c.DesktopLanguage(); },
       {{"ZH", "zh"}, {"en", "en"}, {"auto", ""}, {"fr", ""}}},
      {"DesktopCurrency",
       [](Config& c, const std::string& v) { c.Desktop.Currency = v; },
       [](const Config& c) { return c.DesktopCurrency(); },
       {{"rmb", "CNY"}, {" cnh ", "CNY"}, {"usd", "USD"}, {"EUR", ""}}},
      {"DesktopExternalOpener",
       [](Config& c, const std::string& v) { c.Desktop.ExternalOpener = v; },
       [](const Config& c) { return c.DesktopExternalOpener(); },
       {{" VSCode ", "vscode"}}},
      {"ResponseLanguage",
       [](Config& c, const std::string& v) { c.Language = v; },
       [](const Config& c) { return c.ResponseLanguage(); },
       {{"中文", "zh"}, {"Chinese", "zh"}, {"cn", "zh"}, {"English", "en"}, {"detect", "auto"}, {"de", "auto"}}},
      {"ReasoningLanguage",
       [](Config& c, const std::string& v) { c.Agent.ReasoningLanguage = v; },
       [](const Config& c) { return c.ReasoningLanguage(); },
       {{"model_default", "auto"}, {"zh", "zh"}}},
      {"CLITelemetryMode",
       [](Config& c, const std::string& v) { c.Telemetry.CLIMetrics = v; },
       [](const Config& c) { return c.CLITelemetryMode(); },
       {{"ON", "on"}, {"off", "off"}, {"maybe", "auto"}}},
      {"NetworkProxyMode",
       [](Config& c, const std::string& v) { c.Network.ProxyMode = v; },
       [](const Config& c) { return c.NetworkProxyMode(); },
       {{"Custom", "custom"}, {"env", "env"}, {"pac", "auto"}}},
  };
  for (const Row& r : rows) {
    for (const EnumCase& c : r.cases) {
      // A fresh configuration for each case keeps one input from leaking into the next.
      Config cfg = Default();
      r.set(cfg, c.input);
      // The row name and input are printed because all the cases fail on this same line.
      EXPECT_EQ(r.get(cfg), c.want) << r.name << "(" << c.input << ")";
    }
  }
}

TEST(Accessors, CloseBehavior) {
  Config c = Default();
  // The two accessors disagree by design while nothing is configured: the behaviour reads
  // "background", but closing to the background has not been asked for.
  EXPECT_EQ(c.DesktopCloseBehavior(), "background");
  EXPECT_FALSE(c.DesktopClosesToBackground());
  // The fields are set against each other to show that the desktop value wins, also for the UI
  // accessor.
  c.Desktop.CloseBehavior = "EXIT";
  c.UI.CloseBehavior = "background";
  EXPECT_EQ(c.DesktopCloseBehavior(), "quit");
  EXPECT_EQ(c.UICloseBehavior(), "quit");
  EXPECT_FALSE(c.DesktopClosesToBackground());
  // A blank desktop value gives way to the UI field, which still holds "background" from above.
  c.Desktop.CloseBehavior = "  ";
  EXPECT_TRUE(c.DesktopClosesToBackground());
}

TEST(Accessors, BashMode) {
  Config c = Default();
  EXPECT_EQ(c.BashMode(), "enforce");  // the answer of the system it runs on, Linux
  EXPECT_EQ(c.BashModeForGOOS("windows"), "off");
  EXPECT_EQ(c.BashModeForGOOS("linux"), "enforce");
  // Spaces are trimmed but case is not folded, so the upper-case word below leaves "enforce" in
  // place.
  c.Sandbox.Bash = " off ";
  EXPECT_EQ(c.BashModeForGOOS("linux"), "off");
  c.Sandbox.Bash = "OFF";
  EXPECT_EQ(c.BashModeForGOOS("linux"), "enforce");
}

TEST(Accessors, NumbersAndFlags) {
  Config c = Default();
  // The default configuration sets no pane count, so the caller's 8 comes back.
  EXPECT_EQ(c.DesktopMaxPanes(8), 8);
  c.Desktop.MaxPanes = 100;
  // The cap of 32 is applied to the configured 100; the fallback of 8 plays no part once a
  // positive value is set.
  EXPECT_EQ(c.DesktopMaxPanes(8), 32);
  c.Desktop.MaxPanes = 5;
  EXPECT_EQ(c.DesktopMaxPanes(8), 5);

  c.Tools.BashTimeoutSeconds = -5;
  EXPECT_EQ(c.BashTimeoutSeconds(), 120);
  // Zero is refused for this timeout and gives the default of 300.
  c.Tools.MCPCallTimeoutSeconds = 0;
  EXPECT_EQ(c.MCPCallTimeoutSeconds(), 300);
  EXPECT_EQ(c.MCPStartupTimeoutSeconds(), 30);
  c.Tools.MCPStartupTimeoutSeconds = 45;
  EXPECT_EQ(c.MCPStartupTimeoutSeconds(), 45);
  c.Tools.BackgroundJobs.StalledWarningSeconds = 100000;
  EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), 86400);
  c.Tools.BackgroundJobs.StalledWarningSeconds = -1;
  EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), 900);
  // Zero is a valid setting here, unlike for the MCP timeouts, and must not turn into 900.
  c.Tools.BackgroundJobs.StalledWarningSeconds = 0;
  EXPECT_EQ(c.BackgroundJobStalledWarningSeconds(), 0);

  // One pair for each branch: 0 takes the default, 9 the cap and -2 the minimum, while 1 and 4
  // pass unchanged.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {9, 5}, {-2, 1}, {1, 1}, {4, 4}}) {
    c.Skills.MaxDepth = in;
    EXPECT_EQ(c.SkillMaxDepth(), want) << in;
  }
  c.Agent.ColdResumePrune = false;
  EXPECT_FALSE(c.ColdResumePruneEnabled());
  c.Skills.DisableImplicitInvocation = true;
  EXPECT_FALSE(c.ImplicitSkillInvocationEnabled());
  c.Desktop.PinnedVersion = " v2.9.0 ";
  EXPECT_EQ(c.DesktopPinnedVersion(), "v2.9.0");
}

TEST(Accessors, AbsentConfiguration) {
  // The typed null pointer selects the free functions, which must answer without touching a
  // Config.
  const Config* none = nullptr;
  EXPECT_EQ(DesktopConversationWidth(none), "standard");
  EXPECT_EQ(DesktopDefaultToolApprovalMode(none), "ask");
  EXPECT_EQ(ResponseLanguage(none), "auto");
  EXPECT_EQ(CLITelemetryMode(none), "auto");
  EXPECT_FALSE(CLITelemetryConfigured(none));
  EXPECT_TRUE(DesktopCheckUpdates(none));
  EXPECT_TRUE(DesktopMetrics(none));
  EXPECT_EQ(SkillMaxDepth(none), 3);
  EXPECT_EQ(DesktopMaxPanes(none, 8), 8);
  EXPECT_TRUE(LoadWarnings(none).empty());
  EXPECT_FALSE(HasLoadWarnings(none));
  EXPECT_EQ(DesktopUpdateChannel(none), "stable");
  Config c = Default();
  // The stored channel is set to another word to show that the accessor does not follow it.
  c.Desktop.UpdateChannel = "beta";
  EXPECT_EQ(c.DesktopUpdateChannel(), "stable");
  // A default configuration answers "auto" while a null one answered "ask" above, so the two are
  // not interchangeable.
  EXPECT_EQ(DesktopDefaultToolApprovalMode(&c), "auto");
}

TEST(Accessors, StatusBarItems) {
  Config c = Default();
  // " cost" repeats "cost" once trimmed, and "nonsense" is not a known item; the remaining two
  // keep the order given.
  c.Desktop.StatusBarItems = {"cost", " cost", "nonsense", "model"};
  EXPECT_EQ(c.DesktopStatusBarItems(), (std::vector<std::string>{"cost", "model"}));
  // With no usable item left the whole default list returns, checked by its size and both ends.
  c.Desktop.StatusBarItems = {"nonsense"};
  const auto all = c.DesktopStatusBarItems();
  // Stops the test on a wrong size before front and back are read, as they need a non-empty list.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), "model");
  EXPECT_EQ(all.back(), "balance");
}

TEST(Accessors, DisabledSkills) {
  Config c = Default();
  // "review" shares its key with "Review" and is dropped, so the first spelling survives. The
  // space and the exclamation mark make "bad name!" invalid.
  c.Skills.DisabledSkills = {"Review", "review", "bad name!", " lint "};
  EXPECT_EQ(c.DisabledSkillNames(), (std::vector<std::string>{"Review", "lint"}));
  EXPECT_TRUE(c.IsSkillDisabled("REVIEW"));
  // The name does stand in the raw list, but without a valid key it cannot match.
  EXPECT_FALSE(c.IsSkillDisabled("bad name!"));
  EXPECT_EQ(SkillNameKey(" A.b_c-1 "), "a.b_c-1");
  EXPECT_EQ(SkillNameKey("-lead"), "");
  // The length limit lies between these two lines: 65 characters give no key, 64 are accepted.
  EXPECT_EQ(SkillNameKey(std::string(65, 'a')), "");
  EXPECT_EQ(SkillNameKey(std::string(64, 'a')), std::string(64, 'a'));
}

TEST(Accessors, Setters) {
  Config c = Default();
  // The setter understands "Hidden" and stores the plain "off", the one word the accessor reads as
  // off.
  ASSERT_TRUE(c.SetDesktopTray("Hidden"));
  EXPECT_EQ(c.Desktop.Tray, "off");
  auto bad = c.SetDesktopTray("never");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tray \"never\": must be auto|off");
  // A rejected word leaves the earlier value in place.
  EXPECT_EQ(c.Desktop.Tray, "off");
  // An empty word is not an error but a return to "auto".
  ASSERT_TRUE(c.SetDesktopTray(""));
  EXPECT_EQ(c.Desktop.Tray, "auto");

  ASSERT_TRUE(c.SetDesktopReasoningDisplayMode(" Summary"));
  EXPECT_EQ(c.Desktop.ReasoningDisplayMode, "summary");
  // The older flag must follow the mode that was just set; only "auto" would make it true.
  EXPECT_FALSE(c.Desktop.ExpandThinking);
  auto badMode = c.SetDesktopReasoningDisplayMode("loud");
  ASSERT_FALSE(badMode);
  EXPECT_EQ(badMode.error().Message(), "reasoning display mode \"loud\": must be hidden|summary|auto");
  // The link works in the other direction too, replacing the "summary" that the failed call left
  // untouched.
  c.SetExpandThinking(true);
  EXPECT_EQ(c.Desktop.ReasoningDisplayMode, "auto");

  ASSERT_TRUE(c.KeepProjectSkillKey(" paths "));
  // The key is stored without the spaces it was passed with.
  EXPECT_TRUE(c.explicitProjectSkillKeys.contains("paths"));
  auto badKey = c.KeepProjectSkillKey("roots");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Message(), "unknown project skill key \"roots\"");
}

TEST(Accessors, RenderReasoningDisplay) {
  Config c = Default();
  std::string out;
  renderDesktopReasoningDisplayMode(out, c);
  // No display mode is written in the defaults, so only the older key is rendered.
  EXPECT_EQ(out, "expand_thinking = false   # desktop: legacy reasoning display alias; use reasoning_display_mode\n");
  // Set directly, so flag and mode can disagree; the renderer writes each as it stands and does
  // not reconcile them.
  c.Desktop.ExpandThinking = true;
  c.Desktop.ReasoningDisplayMode = "Hidden";
  // Needed because the renderer appends to the string it is given.
  out.clear();
  renderDesktopReasoningDisplayMode(out, c);
  EXPECT_EQ(out,
            "expand_thinking = true   # desktop: legacy reasoning display alias; use reasoning_display_mode\n"
            "reasoning_display_mode = \"hidden\"   # desktop: hidden|summary|auto reasoning presentation\n");
}

TEST(Accessors, ProxySpecAndDirectHosts) {
  platform::ScopedEnv env({{"QM_TEST_PROXY_PW", "s3cret"}});
  Config c = Default();
  // Three providers opt out of the proxy, yet two hosts are expected below, in provider order. The
  // third shows that surrounding spaces, port and path are removed from the address.
  c.Providers[0].NoProxy = true;
  c.Providers[1].NoProxy = true;
  ProviderEntry local;
  local.BaseURL = " http://127.0.0.1:8080/v1 ";
  local.NoProxy = true;
  c.Providers.push_back(local);
  // Holds a variable reference rather than the password itself; the expansion takes place when the
  // proxy spec is built.
  c.Network.Proxy.Password = "${QM_TEST_PROXY_PW}";
  c.Network.Proxy.Port = 1080;
  netclient::ProxySpec spec = c.NetworkProxySpec();
  EXPECT_EQ(spec.direct_hosts, (std::vector<std::string>{"api.deepseek.com", "127.0.0.1"}));
  EXPECT_EQ(spec.password, "s3cret");
  EXPECT_EQ(spec.port, 1080);
  // Under a custom proxy the providers' opt-outs yield no direct hosts, although all three flags
  // are still set.
  c.Network.ProxyMode = "custom";
  EXPECT_TRUE(c.directProxyHosts().empty());
}

TEST(Accessors, ProjectSetProxyCannotExpandCredentials) {
  platform::ScopedEnv env({{"QM_TEST_API_KEY", "sk-user"}, {"QM_TEST_PORTNAME", "9"}});
  Config c = Default();
  c.Network.ProxyURL = "http://${QM_TEST_API_KEY}@proxy.example:${QM_TEST_PORTNAME}";
  EXPECT_EQ(c.NetworkProxySpec().url, "http://sk-user@proxy.example:9");
  // Marks the network settings as coming from the project. The same address then expands the key
  // variable to nothing, while the port variable still becomes 9.
  c.projectScopedKeys.insert("network");
  EXPECT_EQ(c.NetworkProxySpec().url, "http://@proxy.example:9");
}

TEST(Accessors, WriteAndForbidReadRoots) {
  Config c = Default();
  c.Sandbox.AllowWrite = {"rel/out", "", "/abs"};
  // The root passed in comes first, the empty entry is gone, and the relative one is not joined to
  // the root.
  EXPECT_EQ(c.WriteRootsForRoot("/ws"), (std::vector<std::string>{"/ws", "rel/out", "/abs"}));
  // A configured workspace root takes the place of the argument as first element.
  c.Sandbox.WorkspaceRoot = "/elsewhere";
  EXPECT_EQ(c.WriteRootsForRoot("/ws").front(), "/elsewhere");
  // Even without an argument the first root must not be empty.
  EXPECT_NE(c.WriteRoots().front(), "");

  // Applies Windows path rules on any system, so that E:\vault counts as absolute and joins use a
  // backslash. It lasts to the end of the scope, which is why the checks with POSIX paths come
  // first.
  ScopedLayout windows("windows");
  c.Sandbox.ForbidRead = {"secrets", "E:\\vault", ""};
  EXPECT_EQ(c.ForbidReadRootsForRoot("D:\\work"), (std::vector<std::string>{"D:\\work\\secrets", "E:\\vault"}));
}

TEST(Accessors, SkillPathsExpand) {
  // The second variable is given no value, so the entry made only of it expands to nothing and is
  // dropped. The last entry shows that kept paths retain their spaces.
  platform::ScopedEnv env({{"QM_TEST_SKILLS", "/opt/skills"}, {"QM_TEST_EMPTY", std::nullopt}});
  Config c = Default();
  c.Skills.Paths = {"${QM_TEST_SKILLS}/a", "${QM_TEST_EMPTY}", " keep "};
  EXPECT_EQ(c.SkillCustomPaths(), (std::vector<std::string>{"/opt/skills/a", " keep "}));
}

TEST(Diagnostics, ProviderNamesAndWarnings) {
  Config c = Default();
  // Fixes the number of providers, so the result does not depend on how many the defaults contain.
  c.Providers.resize(2);
  c.Providers[0].Name = "a";
  c.Providers[1].Name = "b";
  EXPECT_EQ(c.providerNames(), "a, b");
  c.Providers.clear();
  EXPECT_EQ(c.providerNames(), "");
  c.loadWarnings = {"w1"};
  auto copy = c.LoadWarnings();
  // Changing the returned list must leave the configuration's own warnings alone, so the accessor
  // has to hand out a copy.
  copy.push_back("w2");
  EXPECT_EQ(c.loadWarnings.size(), 1u);
  EXPECT_TRUE(c.HasLoadWarnings());
}

}  // namespace
}  // namespace qm::config
