// The native manifest's runtime block, capability references, theme checks,
// path rules and bounds, and the hook JSON form.
#include <filesystem>

#include <gtest/gtest.h>

#include "extension/capability.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/package.h"
#include "testing/temp_dir.h"
#include "text/quote.h"

namespace qm::pluginpkg {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Left without its closing brace: parse appends the rest and then "}", so a rest that isn't empty
// must begin with a comma.
const std::string kHead = R"({"apiVersion":"quillmot.dev/plugin/v2","name":"p")";

// The package lives in a subfolder of the temporary directory, which leaves room beside it for
// files that lie outside the package root.
class ManifestTest : public testing::TempDirTest {
 protected:
  fs::path root() const { return dir() / "p"; }
  Result<ParsedPackage> parse(const std::string& rest) {
    WriteFile(root() / "quillmot-plugin.json", kHead + rest + "}");
    return ParseDir(root().string());
  }
  // Returns the word "parsed" on success, so accepted and refused manifests can sit in one table
  // and be compared as plain strings.
  std::string failure(const std::string& rest) {
    auto r = parse(rest);
    return r ? "parsed" : r.error().Message();
  }
};

TEST_F(ManifestTest, VersionIsExactAfterTrimming) {
  WriteFile(root() / "quillmot-plugin.json", R"({"apiVersion":"  quillmot.dev/plugin/v2 ","name":"p"})");
  EXPECT_TRUE(ParseDir(root().string()));
  // The values are spliced in as raw JSON, hence the inner quotes and the bare null. Upper case
  // and v3 are refused as wrong versions, while an empty string and null count as a missing one.
  for (const char* v : {"\"QUILLMOT.DEV/PLUGIN/V2\"", "\"quillmot.dev/plugin/v3\"", "\"\"", "null"}) {
    WriteFile(root() / "quillmot-plugin.json", std::string(R"({"name":"p","apiVersion":)") + v + "}");
    auto r = ParseDir(root().string());
    ASSERT_FALSE(r) << v;
    // Checks both directions: ErrMissingAPIVersion has to appear for the empty and null cases and
    // must not appear for the other two.
    EXPECT_EQ(Is(r.error(), ErrMissingAPIVersion), std::string_view(v) == "\"\"" || std::string_view(v) == "null")
        << r.error().Message();
  }
  // A byte-order mark is read past.
  WriteFile(root() / "quillmot-plugin.json", "\xEF\xBB\xBF" + kHead + "}");
  EXPECT_TRUE(ParseDir(root().string()));
}

TEST_F(ManifestTest, RuntimeBlockAndCapabilityReferences) {
  // Each pair is the manifest's remaining text and the exact outcome. The priority bounds are
  // inclusive, so 1000 passes and 1001 fails. A provider slot has two parts, or four when it
  // starts with "plugin", which is why "a/b/c" fails. Key parts are trimmed before comparison, so
  // " a", "b " and "c" collide with a/b/c although the versions differ; the same repetition under
  // requires is accepted. In a version range a bare "1.5.0" is a valid clause, but a trailing
  // comma leaves an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {R"(,"runtime":null)", "parsed"},
      {R"(,"runtime":{"command":"x","priority":-1000,"timeoutMillis":0})", "parsed"},
      {R"(,"runtime":{"command":"x","priority":1000})", "parsed"},
      {R"(,"runtime":{"command":"x","priority":1001})", "runtime.priority 1001 out of range [-1000, 1000]"},
      {R"(,"runtime":{"command":"x","priority":-1001})", "runtime.priority -1001 out of range [-1000, 1000]"},
      {R"(,"runtime":{"command":"x","timeoutMillis":-1})", "runtime.timeoutMillis -1 must not be negative"},
      {R"(,"runtime":{})", "runtime.command is required when a runtime is declared"},
      {R"(,"runtime":{"command":" "})", "runtime.command is required when a runtime is declared"},
      {R"(,"runtime":{"command":"x","cmd":"y"})", "runtime: json: unknown field \"cmd\""},
      {R"(,"runtime":{"command":"x","args":["a","  "]})", "runtime.args[1] must not be empty"},
      {R"(,"runtime":{"command":"x","env":{" ":"v"}})", "runtime.env contains an empty key"},
      {R"(,"runtime":{"command":"x","intercepts":["tool.before","Tool.after"]})",
       "runtime.intercepts: unknown interceptor point \"Tool.after\""},
      {R"(,"runtime":{"command":"x","replaces":["tool:bash","provider:openai/gpt-x","provider:plugin/acme/p/m",
          "permission"]})",
       "parsed"},
      {R"(,"runtime":{"command":"x","replaces":["tool:"]})",
       "runtime.replaces: invalid tool slot \"tool:\": empty or whitespace tool name"},
      {R"(,"runtime":{"command":"x","replaces":["tool:a b"]})",
       "runtime.replaces: invalid tool slot \"tool:a b\": empty or whitespace tool name"},
      {R"(,"runtime":{"command":"x","replaces":["provider:x"]})",
       "runtime.replaces: invalid provider slot \"provider:x\": want provider:<name>/<model> or "
       "provider:plugin/<plugin>/<name>/<model>"},
      {R"(,"runtime":{"command":"x","replaces":["provider:a/b/c"]})",
       "runtime.replaces: invalid provider slot \"provider:a/b/c\": want provider:<name>/<model> or "
       "provider:plugin/<plugin>/<name>/<model>"},
      {R"(,"runtime":{"command":"x","replaces":["provider:plugin/a b/n/m"]})",
       "runtime.replaces: invalid provider slot \"provider:plugin/a b/n/m\": want provider:<name>/<model> or "
       "provider:plugin/<plugin>/<name>/<model>"},
      {R"(,"runtime":{"command":"x","replaces":["tools"]})", "runtime.replaces: unknown slot \"tools\""},
      {R"(,"runtime":{"command":"x","capabilities":["UI"]})",
       "runtime.capabilities: unknown capability \"UI\" (want one of: interceptors, strategies, providers, ui)"},
      {R"(,"requires":{"namespace":"a"})", "requires must be an array"},
      {R"(,"requires":[{"namespace":"a","kind":"b","id":"c"},{"namespace":"a","kind":"b","id":"c"}])", "parsed"},
      {R"(,"provides":[{"namespace":"a","kind":"b","id":"c","version":"1.0.0"},
          {"namespace":" a","kind":"b ","id":"c","version":"v2.0.0"}])",
       "provides[1]: duplicate capability a/b/c"},
      {R"(,"provides":[{"namespace":"a","kind":"b","id":"c"}])", "provides[0]: capability a/b/c: invalid version \"\""},
      {R"(,"provides":[{"namespace":"a","kind":"Tool","id":"c","version":"1.0.0"}])",
       "provides[0]: capability a/Tool/c: schemaHash is required for kind \"Tool\""},
      {R"(,"provides":[{"namespace":"","kind":"b","id":"c","version":"1.0.0"}])",
       "provides[0]: capability namespace is required"},
      {R"(,"provides":[{"namespace":"a","kind":"b","id":"c d","version":"1.0.0"}])",
       "provides[0]: capability key parts must not contain whitespace"},
      {R"(,"provides":[{"namespace":"a","kind":"b","id":"c","version":"1.0.0","bogus":1}])",
       "provides[0]: json: unknown field \"bogus\""},
      {R"(,"requires":[{"namespace":"a","kind":"b","id":"c","version":"1.x"}])",
       "requires[0]: requirement a/b/c: invalid version \"1.x\""},
      {R"(,"requires":[{"namespace":"a","kind":"b","id":"c","versionRange":">=1.0.0, "}])",
       "requires[0]: requirement a/b/c: empty version range clause"},
      {R"(,"requires":[{"namespace":"a","kind":"b","id":"c","versionRange":">=1.0.0,~2"}])",
       "requires[0]: requirement a/b/c: invalid version range clause \"~2\""},
      {R"(,"requires":[{"namespace":"a","kind":"b","id":"c","versionRange":">=1.0.0,<2.0.0,1.5.0"}])", "parsed"},
  };
  for (const auto& [rest, want] : cases) EXPECT_EQ(failure(rest), want) << rest;

  // The accepted counterpart of the table: a full runtime block, a requirement with a range, and a
  // provided capability that also carries versionRange and optional without being refused.
  auto ok = parse(R"(,"runtime":{"command":" ${QUILLMOT_PLUGIN_ROOT}/bin/tool ","args":["--x"],"required":true},
      "requires":[{"namespace":"core","kind":"tool","id":"bash","versionRange":">=1.0.0","optional":true}],
      "provides":[{"namespace":"me","kind":"ui","id":"panel","version":"1.2.3","schemaHash":"abc",
                   "versionRange":"1.0.0","optional":true}])");
  ASSERT_TRUE(ok) << ok.error().Message();
  const Package& pkg = ok->package;
  // Has to be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(pkg.Manifest.Runtime);
  // The blanks around the command are trimmed, while the placeholder stays unexpanded in the
  // parsed manifest; ExpandRuntimeCommand substitutes it later, given a root.
  EXPECT_EQ(pkg.Manifest.Runtime->Command, "${QUILLMOT_PLUGIN_ROOT}/bin/tool");
  ASSERT_EQ(pkg.Requires().size(), 1u);
  EXPECT_TRUE(pkg.Requires()[0].Optional);
  EXPECT_EQ(pkg.Requires()[0].VersionRange, ">=1.0.0");
  ASSERT_EQ(pkg.ProvidesCapabilities().size(), 1u);
  EXPECT_EQ(pkg.ProvidesCapabilities()[0].Key.String(), "me/ui/panel");
  EXPECT_TRUE(pkg.CapabilitySummary().Runtime);

  // The placeholder is replaced only at the very start of the command, and the result is then
  // cleaned: "/p/q/../x/./tool" becomes "/p/x/tool". Without that prefix the command comes back
  // unchanged, so "bin/tool" is not joined to the root.
  EXPECT_EQ(ExpandRuntimeCommand("${QUILLMOT_PLUGIN_ROOT}/bin/tool", "/p"), "/p/bin/tool");
  EXPECT_EQ(ExpandRuntimeCommand("${QUILLMOT_PLUGIN_ROOT}/../x/./tool", "/p/q"), "/p/x/tool");
  EXPECT_EQ(ExpandRuntimeCommand("bin/tool", "/p"), "bin/tool");
  EXPECT_EQ(ExpandRuntimeCommand("x${QUILLMOT_PLUGIN_ROOT}/tool", "/p"), "x${QUILLMOT_PLUGIN_ROOT}/tool");
}

TEST_F(ManifestTest, ThemeFilesAndGlobs) {
  WriteFile(root() / "themes" / "dark.json", "{}");
  WriteFile(root() / "themes" / "light.json", "{}");
  // A directory with a theme-like name, so that "themes/f*" matches something that is not a
  // regular file.
  fs::create_directories(root() / "themes" / "folder.json");
  WriteFile(dir() / "outside.json", "{}");
  // The link sits inside the root but its target does not, which makes the path look harmless
  // until the link is resolved.
  fs::create_symlink(dir() / "outside.json", root() / "themes" / "escape.json");

  // Covers a literal path, a glob that matches only light.json, a literal path that is missing and
  // a glob without matches. The last two yield warnings, so the parse still succeeds.
  auto ok = parse(R"(,"contributes":{"themes":["themes/dark.json","themes/l*.json","themes/missing.json","x/*.json"]})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->warnings, (std::vector<std::string>{"themes path \"themes/missing.json\" does not exist",
                                                    "theme glob \"x/*.json\" matched no files"}));
  // The inventory holds just the two themes that exist, in the order declared, and a theme's name
  // is its file name without ".json".
  const Inventory inv = ok->package.Inventory();
  ASSERT_EQ(inv.Themes.size(), 2u);
  EXPECT_EQ(inv.Themes[0].Name, "dark");
  EXPECT_EQ(inv.Themes[1].Path, (root() / "themes" / "light.json").string());

  // Unlike a missing file, these are errors. The escape is caught both for a literal path and for
  // a glob that matches the link, and the message quotes the pattern as written rather than the
  // matched file.
  const std::pair<std::string, std::string> bad[] = {
      {R"(,"contributes":{"themes":["themes/f*"]})", "theme \"themes/f*\" is not a regular file"},
      {R"(,"contributes":{"themes":["themes/[ab.json"]})", "invalid theme glob \"themes/[ab.json\": syntax error in pattern"},
      {R"(,"contributes":{"themes":["themes/escape.json"]})",
       "theme \"themes/escape.json\" escapes the plugin root through a symlink"},
      {R"(,"contributes":{"themes":["themes/e[s]cape.json"]})",
       "theme \"themes/e[s]cape.json\" escapes the plugin root through a symlink"},
  };
  for (const auto& [rest, want] : bad) EXPECT_EQ(failure(rest), want) << rest;

  // The pattern has to cover the whole name: "?.json" takes exactly one character before the dot,
  // so "ab.json" fails. A star also matches a leading dot, and "a*b*c" needs each star to stretch
  // over several characters.
  struct Match {
    std::string pattern, name;
    bool want;
  } matches[] = {{"*.json", "a.json", true}, {"?.json", "ab.json", false}, {"[a-c]x", "bx", true},
                 {"[^a-c]x", "bx", false},   {"*", ".hidden", true},       {"a*b*c", "axxbyyc", true},
                 {"a*b", "ac", false}};
  // Falling back to the opposite of the expected value makes a pattern error fail the check
  // instead of passing as a plain mismatch.
  for (const auto& m : matches) EXPECT_EQ(matchElement(m.pattern, m.name).value_or(!m.want), m.want) << m.pattern;
}

TEST_F(ManifestTest, PathsStayPortableAndRelative) {
  // An empty expectation means refusal, which is unambiguous because an empty input cleans to ".".
  // Backslashes count as separators on every host, and ".." is resolved first: "a/../b" stays
  // inside as "b", while "a/../../x" climbs out. Windows device names are refused in any letter
  // case, with or without an extension and in any folder, but only as the whole stem, so "console"
  // and "com10" pass.
  const std::pair<std::string, std::string> cases[] = {
      {"skills", "skills"},     {"./skills/", "skills"}, {"", "."},      {"a\\b", "a/b"},
      {"a/../b", "b"},          {"../x", ""},            {"/x", ""},     {"C:\\x", ""},
      {"c:x", ""},              {"\\\\server\\share", ""}, {"\\rooted", ""}, {"a/../../x", ""},
      {"skills/CON", ""},       {"nul.txt", ""},         {"com1", ""},   {"LPT9.md", ""},
      {"console", "console"},   {"com10", "com10"},
  };
  for (const auto& [in, want] : cases) {
    auto got = cleanPortableRelativePath(in);
    if (want.empty()) {
      ASSERT_FALSE(got) << in;
      // The message quotes the path as given, not its cleaned form.
      EXPECT_EQ(got.error().Message(), "plugin path " + text::Quote(in) + " must be relative and stay inside the plugin root");
    } else {
      // The fallback text matches no expected path, so a wrongly refused input shows up as a
      // mismatch.
      EXPECT_EQ(got.value_or("refused"), want) << in;
    }
  }
}

TEST_F(ManifestTest, OversizedAndDeepManifestsAreRefused) {
  // The filler alone is 2 << 20 = 2097152 bytes, twice the limit of 1048576. The fixed head adds
  // under a hundred more, so the reported size begins with "20" and the test need not know the
  // exact total.
  WriteFile(root() / "quillmot-plugin.json", kHead + ",\"description\":\"" + std::string(2 << 20, 'x') + "\"}");
  auto big = ParseDir(root().string());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("quillmot-plugin.json: 20")) << big.error().Message();
  EXPECT_TRUE(big.error().Message().ends_with(" bytes exceeds the limit of 1048576 bytes"));
  // One hundred nested arrays pass the 64-level limit while the file stays far below the size
  // limit, so the depth check alone can refuse it.
  WriteFile(root() / "quillmot-plugin.json",
            kHead + ",\"description\":" + std::string(100, '[') + std::string(100, ']') + "}");
  auto deep = ParseDir(root().string());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "quillmot-plugin.json: JSON nested deeper than 64 levels");
}

// Covers two key orders: the shell form starts with match and command, while the exec form, marked
// by ArgsSet, is sorted by key. Fields left at their defaults are not written, and "<", ">" and
// "&" stay unescaped.
TEST(HookJSONTest, WrittenFormKeepsFieldOrderAndSortsExecForm) {
  Hook shell;
  shell.Match = "Bash";
  shell.Command = "run <x> & y";
  shell.ShellCommand = true;
  shell.Timeout = 3000;
  shell.Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(HookToJSON(shell).dump(),
            R"({"match":"Bash","command":"run <x> & y","shellCommand":true,"timeout":3000,"env":{"A":"1","B":"2"}})");
  Hook exec;
  exec.Command = "bin/x";
  // Args stays empty, yet the flag alone makes the writer emit "args":[]; this keeps an empty
  // argument list distinct from no list.
  exec.ArgsSet = true;
  exec.Description = "d";
  EXPECT_EQ(HookToJSON(exec).dump(), R"({"args":[],"command":"bin/x","description":"d"})");
  // HookToJSON returns an ordered document and parseV1Hook takes a plain one, so the round trip
  // goes through text.
  auto back = parseV1Hook(nlohmann::json::parse(HookToJSON(exec).dump()), "h", false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, exec);
  // Keys match in any letter case and the extra member is ignored because strict is false. An
  // explicit null for args still sets ArgsSet.
  auto lenient = parseV1Hook(nlohmann::json::parse(R"({"COMMAND":"x","Args":null,"extra":1})"), "h", false);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->ArgsSet);
  EXPECT_FALSE(parseV1Hook(nlohmann::json::parse(R"({"command":"x","extra":1})"), "h", true));
}

TEST(ClaudeMCPServerIDTest, NamesSlugsAndHashes) {
  // Fixes everything but name and transport, so a difference between two results can come only
  // from those.
  auto id = [](std::string_view name, std::string_view transport = "stdio") {
    return claudeMCPServerID(name, transport, "cmd", {}, {}, "", {});
  };
  EXPECT_EQ(id("docs"), "docs");
  EXPECT_EQ(id(" docs "), "docs");
  // With no usable character left, the name falls back to "server_" plus an eight-character
  // suffix, 7 + 8 = 15.
  const std::string symbols = id("@@@");
  EXPECT_TRUE(symbols.starts_with("server_")) << symbols;
  EXPECT_EQ(symbols.size(), 15u);
  // Leading and trailing punctuation is dropped and a run such as "!/" becomes one dash, giving
  // "my-server-x", then an underscore and the suffix.
  const std::string slug = id("-my server!/x_");
  EXPECT_TRUE(slug.starts_with("my-server-x_")) << slug;
  EXPECT_EQ(slug.size(), std::string("my-server-x_").size() + 8);
  const std::string longName = id(std::string(70, 'a'));
  // Long names are cut so the result fits in 64 characters: 55 of the slug, one underscore and
  // eight of suffix.
  EXPECT_EQ(longName.size(), 64u);
  EXPECT_EQ(longName.substr(0, 56), std::string(55, 'a') + "_");
  // The same declaration gets the same name; names that differ outside the slug do not.
  EXPECT_EQ(id("a b"), id("a b"));
  EXPECT_NE(id("a b"), id("a!b"));
  // The transport feeds the suffix too, so equal names with different declarations stay apart.
  EXPECT_NE(id("a b"), id("a b", "http"));
}

}  // namespace
}  // namespace qm::pluginpkg
