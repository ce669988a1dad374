/*
 * Checks the install tool from its small name and URL helpers up to whole plan, apply and
 * uninstall calls sent through Execute as JSON. The fixture gives a test its own workspace folder
 * and a tool that demands a plan id, so the usual path is to plan, take planId from the reply, and
 * send the same arguments again with apply=true. Remote sources are played by a loopback HTTP
 * server, and host lookups or MCP connections by callbacks that the test supplies. Results are
 * judged from outside: the reply's status and actions, the kind and text of errors, and the files
 * left in the workspace or the user's config.
 */
#include "installsource/installsource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/edit_load.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "installsource/internal.h"
#include "netclient/guard.h"
#include "netclient/testutil/fixtures.h"
#include "testing/http_server.h"

namespace qm::installsource {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::testing::HTTPTestServer;
using qm::testing::Response;
using ::testing::HasSubstr;
namespace nt = qm::netclient::testutil;

// Reads in binary so that comparisons see the exact bytes, line ends included. A file that cannot
// be opened reads as an empty string, not as a failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders come first because an ofstream creates none. An existing file is replaced, and
// the temporary stream closes at the end of the statement, so the next line can already read the
// data.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Served as a download and later compared byte for byte with the installed file, so it must
// already be in the form parseSkillContent produces: no byte order mark and plain "\n" line ends.
constexpr std::string_view kDemoSkill = "---\nname: demo\ndescription: Says hello.\n---\nSay hello to the user.\n";

TEST(InstallSourceNames, Rules) {
  const std::string web = "https://github.com", raw = "https://raw.githubusercontent.com";
  // The blob segment is dropped and the web host swapped for the raw one:
  // /o/r/blob/main/skills/x/SKILL.md becomes /o/r/main/skills/x/SKILL.md.
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main/skills/x/SKILL.md", web, raw),
            "https://raw.githubusercontent.com/o/r/main/skills/x/SKILL.md");
  // With a ref but no file path after it there is no file to point at, so the URL comes back
  // unchanged.
  EXPECT_EQ(rawGitHubBlobURL("https://github.com/o/r/blob/main", web, raw), "https://github.com/o/r/blob/main");
  // A package is a bare word, or "@" scope, one slash and a name. "owner/repo" has a slash but no
  // "@", so it is not taken for one, and neither is a name with a version suffix.
  struct {
    std::string text;
    bool pkg;
  } packages[] = {{"@scope/name", true}, {"left-pad", true}, {"@scope", false}, {"@a/b/c", false},
                  {"./tool", false},     {"owner/repo", false}, {"name@1.2", false}, {"", false}};
  for (const auto& c : packages) EXPECT_EQ(looksLikePackage(c.text), c.pkg) << c.text;
  // Letters are lowered, other characters between words become a dash, and those at the ends
  // vanish: "@Scope/My Server!!" loses its "@" and "!!" and keeps two dashes.
  EXPECT_EQ(sanitizeName("@Scope/My Server!!"), "scope-my-server");
  // When no usable character is left the name falls back to "mcp", so the result is not empty.
  EXPECT_EQ(sanitizeName("!!!"), "mcp");
  // Names are cut at 64 characters; 70 go in here.
  EXPECT_EQ(sanitizeName(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(normalizeTransport("Streamable-HTTP"), "http");
  // This helper turns an unknown transport into "auto" without complaint. Refusing it is left to
  // the caller, as parseMCPJSON does in the server list test below.
  EXPECT_EQ(normalizeTransport("websocket"), "auto");
  // The flag says whether the word was known. "LAZY" and "later" both give "background", but only
  // the second gives false, which lets a caller warn about it.
  EXPECT_EQ(normalizeTier("LAZY"), std::make_pair(std::string("background"), true));
  EXPECT_EQ(normalizeTier("later"), std::make_pair(std::string("background"), false));
  EXPECT_EQ(normalizeScope(" GLOBAL "), std::make_pair(std::string("global"), true));
  // Unlike a tier, an unknown scope has no fallback: the text is empty and the flag false.
  EXPECT_EQ(normalizeScope("team"), std::make_pair(std::string(""), false));
  // A leading "mcp" or "api" label is passed over, even before a two-part ending such as co.uk,
  // while the short "m" is kept. Loopback hosts become "local", with the port added when the URL
  // has one, so two local servers on different ports get different names.
  struct {
    std::string url, name;
  } hosts[] = {{"https://mcp.acme.com/x", "acme"},      {"https://api.acme.co.uk/", "acme"},
               {"https://a.b.acme.com/", "acme"},       {"https://m.acme.io/", "m"},
               {"http://127.0.0.1:3000/mcp", "local-3000"}, {"http://localhost/mcp", "local"}};
  for (const auto& c : hosts) EXPECT_EQ(mcpNameFromURL(c.url), c.name) << c.url;
  // The last path segment gives the name: the query and the extension go, the letters are lowered
  // and the underscore survives.
  EXPECT_EQ(nameFromURL("https://h/x/My_Skill.md?x=1"), "my_skill");
  // Either sign is enough: a host that starts with "mcp", or a path such as /sse. An ordinary page
  // on a plain host has neither.
  EXPECT_TRUE(looksLikeRemoteMCPEndpoint("https://mcp.example.com/"));
  EXPECT_TRUE(looksLikeRemoteMCPEndpoint("https://example.com/sse"));
  EXPECT_FALSE(looksLikeRemoteMCPEndpoint("https://example.com/docs"));
  // Mode 0644 has no execute bit, so "tool.PS1" passes on its extension alone, whatever its case,
  // and "tool.sh" does not. A folder fails even with execute bits and an .exe name.
  struct stat file {};
  file.st_mode = S_IFREG | 0644;
  EXPECT_TRUE(isExecutable("tool.PS1", file));
  EXPECT_FALSE(isExecutable("tool.sh", file));
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(isExecutable("x.exe", dir));
  // The advice depends on the error's kind, not on its detail text. Message puts the kind's own
  // text before the detail.
  EXPECT_EQ(nextForError(newErr(ErrTargetExists, "x")),
            "Choose another name, remove the existing entry, or retry MCP installs with replace=true.");
  EXPECT_EQ(newErr(ErrTargetExists, "x").Message(), "install_source: target already exists: x");
}

TEST(InstallSourceSkills, ParsingAndScanning) {
  // The byte order mark goes and "\r\n" becomes "\n". The double space is collapsed only in
  // Description; Content keeps it as written.
  auto c = parseSkillContent("\xEF\xBB\xBF---\r\nname: a\r\ndescription: d  e\r\n---\r\nbody\r\n", "f", "src", true);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Content, "---\nname: a\ndescription: d  e\n---\nbody\n");
  EXPECT_EQ(c->Description, "d e");
  // Line ends converted twice ("\r\r\n") are one line break; a lone "\r" stays.
  auto twice = parseSkillContent("---\r\r\nname: a\r\r\ndescription: d\r\n---\r\r\nx\ry\r\r\r\n", "f", "src", true);
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->Content, "---\nname: a\ndescription: d\n---\nx\ry\n");
  // The last argument decides whether a description is required: the same plain text fails with
  // true and passes with false.
  auto bare = parseSkillContent("just text\n", "fallback", "src", true);
  ASSERT_FALSE(bare);
  EXPECT_THAT(bare.error().Message(), HasSubstr("is missing description frontmatter"));
  EXPECT_TRUE(parseSkillContent("just text\n", "fallback", "src", false));
  // A name with a slash could not serve as a single folder name, so it is refused even though the
  // rest of the text is valid.
  auto slash = parseSkillContent("---\nname: a/b\ndescription: d\n---\nx\n", "f", "src", true);
  ASSERT_FALSE(slash);
  EXPECT_THAT(slash.error().Message(), HasSubstr("has an invalid name"));

  qm::testing::TempDir tmp;
  const fs::path root = tmp.Path() / "root";
  writeFile(root / "SKILL.md", kDemoSkill);  // the root itself is no candidate
  writeFile(root / "a" / "SKILL.md", "---\nname: a\ndescription: d\n---\nx\n");
  // A flat file without a name in its frontmatter takes its file name, so this one is found as
  // "b".
  writeFile(root / "b.md", "---\ndescription: flat\n---\nx\n");
  // Four folders down is deeper than the scan goes, which is why only two skills are expected
  // below.
  writeFile(root / "1" / "2" / "3" / "4" / "SKILL.md", "---\nname: deep\ndescription: d\n---\nx\n");
  auto found = scanSkillRoot(root.string(), true);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Name, "a");
  EXPECT_EQ((*found)[0].RootPath, root.string());
  EXPECT_TRUE((*found)[0].IsDir);
  EXPECT_EQ((*found)[1].Name, "b");

  // One file more than the limit of 200. The scan fails as a whole instead of returning the first
  // 200.
  const fs::path many = tmp.Path() / "many";
  for (int i = 0; i < 201; ++i)
    writeFile(many / ("s" + std::to_string(i) + ".md"), "---\ndescription: d\n---\nx\n");
  auto over = scanSkillRoot(many.string(), true);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("too many skills under " + many.string() + "; limit is 200"));

  // A link out of the skill folder is not copied; the copy still succeeds.
  writeFile(tmp.Path() / "outside.txt", "secret");
  writeFile(root / "a" / "inside.txt", "kept");
  fs::create_symlink(tmp.Path() / "outside.txt", root / "a" / "leak.txt");
  // A link whose target stays inside the skill folder is kept, and the copy reads as the target's
  // content.
  fs::create_symlink(root / "a" / "inside.txt", root / "a" / "alias.txt");
  ASSERT_TRUE(copyDir((root / "a").string(), (tmp.Path() / "copy").string()));
  EXPECT_FALSE(fs::exists(tmp.Path() / "copy" / "leak.txt"));
  EXPECT_EQ(readFile(tmp.Path() / "copy" / "alias.txt"), "kept");
  // Nothing is overwritten.
  EXPECT_FALSE(copyDir((root / "a").string(), (tmp.Path() / "copy").string()));
}

TEST(InstallSourceMCP, ServerListsAndRisk) {
  // "b" is written first but "a" comes out first: entries are ordered by name, not by place in the
  // text. The unknown tier costs only a warning.
  auto m = parseMCPJSON(R"({"mcpServers":{"b":{"command":"node","args":["b.js"]},
      "a":{"type":"streamable-http","url":"https://x/mcp","tier":"fast"}}})");
  ASSERT_FALSE(m.err) << m.err.Message();
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].Name, "a");
  EXPECT_EQ(m.entries[0].Type, "http");
  EXPECT_THAT(m.warnings, ::testing::Contains("a: tier \"fast\" is unknown; treating as background"));
  // An unknown transport fails the whole list, since there is no way to tell how to reach the
  // server.
  auto bad = parseMCPJSON(R"({"mcpServers":{"w":{"type":"websocket","url":"x"}}})");
  EXPECT_EQ(bad.err.Message(),
            "install_source: manifest did not validate: MCP server \"w\" has unknown transport \"websocket\"");
  // An entry with neither type nor url counts as stdio, and stdio needs a command.
  auto none = parseMCPJSON(R"({"mcpServers":{"s":{}}})");
  EXPECT_THAT(none.err.Message(), HasSubstr("MCP server \"s\" is stdio but has no command"));
  // No server list at all is a different kind of error from a list that does not validate, so
  // callers can tell the two apart.
  EXPECT_TRUE(Is(parseMCPJSON("{}").err, ErrNoInstallableManifest));
}

// Builds on the config test environment, which supplies dir() and home(), and adds the workspace
// folder that tools use as their root.
class InstallSourceTool : public config::testenv::ConfigEnvTest {
 protected:
  InstallSourceTool() {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
  }

  // Root, Home, Proxy and RequireApprovedPlan are overwritten whatever the caller passed; hooks
  // and GitHub hosts pass through. A test that needs a proxy or an apply without a plan id must
  // call NewTool itself.
  tool::ToolPtr make(ToolOptions o = {}) {
    o.Root = ws_.string();
    o.Home = home().string();
    o.Proxy = netclient::ProxySpec{.mode = "off"};
    o.RequireApprovedPlan = true;
    return NewTool(std::move(o));
  }

  // Expects Execute itself to succeed. An action that fails still gives a reply, with status
  // "failed", so it can go through here; a refused call cannot, and those tests use Execute
  // directly. The error text is read only when the check fails, and the result is then a null JSON
  // value.
  json run(const tool::ToolPtr& t, const json& args) {
    auto r = t->Execute(Background(), args.dump());
    EXPECT_TRUE(r) << args.dump() << ": " << r.error().Message();
    return r ? json::parse(*r) : json();
  }

  fs::path ws_;
};

TEST_F(InstallSourceTool, SkillURLPlansAppliesAndUninstalls) {
  HTTPTestServer s;
  // The server's threads get a body of their own each time, never one the
  // test changes under them.
  auto serve = [&](std::string body) {
    s.Handle("GET", "/skills/demo/SKILL.md", [body = std::move(body)](const auto&, auto& w) { w.Body(body); });
  };
  // Calling serve again with another body is how the test changes the source between plan and
  // apply.
  serve(std::string(kDemoSkill));
  const std::string url = s.URL() + "/skills/demo/SKILL.md";
  auto t = make();
  json plan = run(t, {{"source", url}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  const std::string id = plan["planId"];
  // The risk level leads the id, followed by 32 hex digits, half of a full SHA-256 digest.
  EXPECT_THAT(id, ::testing::MatchesRegex("^low:sha256:[0-9a-f]{32}$"));
  // Planning the same source twice gives the same id, so nothing that varies between calls, such
  // as the time, may enter the hash.
  EXPECT_EQ(run(t, {{"source", url}})["planId"], id);
  EXPECT_EQ(plan["actions"][0]["action"], "copy_skill");
  EXPECT_EQ(plan["kinds"], json({{"skill", 1}, {"mcp", 0}, {"plugin", 0}}));

  // An apply without the id plans again and says so.
  json blank = run(t, {{"source", url}, {"apply", true}, {"planId", "   "}});
  EXPECT_EQ(blank["status"], "planned");
  EXPECT_TRUE(blank["next"].get<std::string>().starts_with("Nothing was installed: apply=true must carry"));
  // A source that changed since the plan is refused, writing nothing.
  serve("---\nname: other\ndescription: Says hello.\n---\nSay hello.\n");
  // Apply plans again from the source as it is now and compares ids. A mismatch fails the call
  // itself, not a single action, so run() would not do here.
  auto changed = t->Execute(Background(), json({{"source", url}, {"apply", true}, {"planId", id}}).dump());
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().Message(), HasSubstr("planId mismatch (got " + id + ", expected "));
  EXPECT_THAT(changed.error().Message(), HasSubstr("); re-plan and re-approve"));
  EXPECT_TRUE(Is(changed.error(), ErrHostDenied));
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot"));

  // With the old bytes back the first id is valid again: it stands for the content, and the
  // refused attempt did not use it up.
  serve(std::string(kDemoSkill));
  json done = run(t, {{"source", url}, {"apply", true}, {"planId", id}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["next"], "Installed and verified.");
  EXPECT_EQ(done["actions"][0]["discoverable"], true);
  const fs::path installed = ws_ / ".quillmot" / "skills" / "demo" / "SKILL.md";
  EXPECT_EQ(readFile(installed), kDemoSkill);

  // A second install finds the skill there and leaves it as it was.
  writeFile(installed, "---\nname: demo\ndescription: edited\n---\nmine\n");
  // The installed copy does not affect the id, so the old one still matches. The conflict shows up
  // only in the action, as status "failed".
  json again = run(t, {{"source", url}, {"apply", true}, {"planId", id}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_THAT(again["actions"][0]["error"].get<std::string>(),
              HasSubstr("install_source: target already exists: skill \"demo\" already exists at"));
  EXPECT_EQ(readFile(installed), "---\nname: demo\ndescription: edited\n---\nmine\n");

  // Uninstall goes through without a plan id, although this tool demands one for an install.
  json removed = run(t, {{"op", "uninstall"}, {"name", "demo"}});
  EXPECT_EQ(removed["status"], "done") << removed.dump();
  EXPECT_EQ(removed["next"], "Removed.");
  // The whole demo folder must go, not just its SKILL.md.
  EXPECT_FALSE(fs::exists(installed.parent_path()));
  // Nothing is left to remove, so the call is blocked rather than done. No scope was given, and
  // the reply names both.
  json miss = run(t, {{"op", "uninstall"}, {"name", "demo"}});
  EXPECT_EQ(miss["status"], "blocked");
  EXPECT_EQ(miss["scope"], "project/global");
}

TEST_F(InstallSourceTool, FetchesAreBoundedAndGuarded) {
  HTTPTestServer s;
  // 3 << 20 is 3145728 bytes of filler, over the 2097152 allowed. guardedGet reads at most 2097153
  // bytes, sees one too many and drops the body.
  s.Handle("GET", "/big.md", Response::Text(200, "---\ndescription: d\n---\n" + std::string(3 << 20, 'x')));
  s.Handle("GET", "/private.md", Response::Text(403, "no"));
  s.Handle("GET", "/gone.md", Response::Text(404, "no"));
  auto t = make();
  // The detail strings are those guardedGet builds after the URL. It gives 401 and 403 a kind of
  // their own, so 403 and 404 must differ in kind and not just in number.
  struct Case {
    std::string path;
    const Error* kind;
    std::string detail;
  } cases[] = {
      {"/big.md", &ErrSourceNotReadable, "/big.md: body exceeds 2097152 bytes"},
      {"/private.md", &ErrAuthenticationRequired, "/private.md: HTTP 403"},
      {"/gone.md", &ErrSourceNotReadable, "/gone.md: HTTP 404"},
  };
  for (const auto& c : cases) {
    // A skill request reports the download's own failure.
    auto r = t->Execute(Background(), json({{"source", s.URL() + c.path}, {"kind", "skill"}}).dump());
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.detail));
  }

  // The resolver seam plays a name with a private answer.
  netclient::ScopedHostLookup lookup([](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{host == "h" ? "10.1.2.3" : "93.184.216.34"};
  });
  const std::string internal = "http://h:" + std::to_string(s.Port()) + "/x.md";
  auto direct = t->Execute(Background(), json({{"source", internal}, {"kind", "skill"}}).dump());
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().Message(), HasSubstr("refusing to fetch internal address h (resolves to 10.1.2.3)"));
  // Through a proxy on loopback the name is judged all the same.
  nt::FakeConnectProxy proxy;
  ToolOptions o;
  o.Root = ws_.string();
  o.Home = home().string();
  o.Proxy = netclient::ProxySpec{.mode = "custom", .url = proxy.URL()};
  // Built by hand because make() would turn the proxy off again.
  auto proxied = NewTool(std::move(o));
  auto r = proxied->Execute(Background(), json({{"source", internal}, {"kind", "skill"}}).dump());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("refusing to fetch internal address h (resolves to 10.1.2.3)"));
  // The proxy saw no request at all, so the address was judged before anything was sent to it.
  EXPECT_TRUE(proxy.Heads().empty());
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot"));
}

TEST_F(InstallSourceTool, MCPPlansAndRisk) {
  auto t = make();
  // A bare package name is enough: it becomes an npx command, with "-y" so that npx does not stop
  // to ask. Its name is the cleaned form, "@s/p" to "s-p".
  json pkg = run(t, {{"source", "@s/p"}});
  ASSERT_EQ(pkg["status"], "planned") << pkg.dump();
  const json& a = pkg["actions"][0];
  EXPECT_EQ(a["command"], "npx");
  EXPECT_EQ(a["args"], json({"-y", "@s/p"}));
  EXPECT_EQ(a["name"], "s-p");
  EXPECT_EQ(a["riskLevel"], "high");
  // No scope was asked for, and an MCP server defaults to global, while the skill in the earlier
  // test went into the workspace.
  EXPECT_EQ(a["scope"], "global");
  EXPECT_THAT(a["riskReasons"].dump(), HasSubstr("starts a local program when applied: npx -y @s/p"));
  EXPECT_TRUE(pkg["planId"].get<std::string>().starts_with("high:sha256:"));

  json remote = run(t, {{"source", "https://mcp.example.com/v1"},
                        {"kind", "mcp"},
                        {"headers", {{"Authorization", "Bearer s3cret"}, {"X-Key", "${KEY}"}}}});
  const json& r = remote["actions"][0];
  EXPECT_EQ(r["riskLevel"], "high");
  EXPECT_THAT(r["riskReasons"], ::testing::Contains("sends auth headers to https://mcp.example.com/v1"));
  // A literal header value is hidden, but "${KEY}" is only a reference and is shown as written.
  EXPECT_EQ(r["headers"]["Authorization"], "<redacted>");
  EXPECT_EQ(r["headers"]["X-Key"], "${KEY}");
  // Searches the whole reply, so the value may not slip out through a warning or a risk reason
  // either.
  EXPECT_EQ(remote.dump().find("s3cret"), std::string::npos);
  // The id hashes the real value.
  json other = run(t, {{"source", "https://mcp.example.com/v1"},
                       {"kind", "mcp"},
                       {"headers", {{"Authorization", "Bearer other"}, {"X-Key", "${KEY}"}}}});
  // Both plans print "<redacted>", yet their ids differ. An approval for one token therefore does
  // not cover another.
  EXPECT_NE(other["planId"], remote["planId"]);
}

// The settings screens' form of the tool: no connector, no approval and no
// plan id needed, so an MCP install only writes the entry.
TEST_F(InstallSourceTool, TheSettingsFormAppliesWithoutAPlanIdAndConnectsNothing) {
  ToolOptions o;
  o.Root = ws_.string();
  o.Home = home().string();
  o.Proxy = netclient::ProxySpec{.mode = "off"};
  auto t = NewTool(std::move(o));
  const std::string cfgPath = config::userConfigPath();
  json done = run(t, {{"source", "https://mcp.example.com/v1"}, {"kind", "mcp"}, {"apply", true}});
  EXPECT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["applied"], true) << done.dump();
  ASSERT_EQ(done["actions"].size(), 1u) << done.dump();
  // The tool count comes from a connection, and without a connector there is none to report.
  EXPECT_FALSE(done["actions"][0].contains("toolCount")) << done.dump();
  EXPECT_THAT(readFile(cfgPath), HasSubstr("https://mcp.example.com/v1"));
  // The same call again finds the entry there and changes nothing.
  const std::string before = readFile(cfgPath);
  // Does not use run(), because either a refused call or a reply other than "done" is acceptable;
  // what matters is that the file is unchanged.
  auto again = t->Execute(Background(), json({{"source", "https://mcp.example.com/v1"}, {"kind", "mcp"}, {"apply", true}}).dump());
  EXPECT_EQ(readFile(cfgPath), before);
  if (again) {
    EXPECT_NE(json::parse(*again)["status"], "done") << *again;
  }
}

TEST_F(InstallSourceTool, ReplaceThatFailsToConnectBringsTheOldServerBack) {
  const std::string cfgPath = config::userConfigPath();
  writeFile(cfgPath, "[[plugins]]\nname = \"svc\"\ntype = \"http\"\nurl = \"https://old.example/mcp\"\n");
  const std::string before = readFile(cfgPath);
  std::vector<std::string> calls;
  ToolOptions o;
  // The connector refuses the new server and accepts others, so the old one can be brought back.
  // Both hooks write to one list, which makes their order visible.
  o.ConnectMCP = [&](const config::PluginEntry& e) -> Result<MCPConnectResult> {
    calls.push_back("connect " + e.URL);
    if (e.URL == "https://new.example/mcp") return Fail(Error::New("handshake failed"));
    return MCPConnectResult{3, [&] { calls.push_back("disconnect"); }};
  };
  o.OnDisconnect = [&](std::string_view name) {
    calls.push_back("drop " + std::string(name));
    return true;
  };
  auto t = make(std::move(o));
  const json args = {{"source", "https://new.example/mcp"}, {"kind", "mcp"}, {"name", "svc"}};
  json plan = run(t, args);
  // Without replace the name conflict must stop the apply before any hook runs, leaving the
  // running server alone.
  json noReplace = run(t, {{"source", "https://new.example/mcp"},
                           {"kind", "mcp"},
                           {"name", "svc"},
                           {"apply", true},
                           {"planId", plan["planId"]}});
  EXPECT_EQ(noReplace["status"], "failed");
  EXPECT_THAT(noReplace["actions"][0]["error"].get<std::string>(), HasSubstr("retry with replace=true"));
  EXPECT_TRUE(calls.empty());

  json withReplace = args;
  withReplace["replace"] = true;
  // Planned anew with replace set, so that the id belongs to the very request that is applied.
  withReplace["planId"] = run(t, withReplace)["planId"];
  withReplace["apply"] = true;
  json applied = run(t, withReplace);
  EXPECT_EQ(applied["status"], "failed");
  EXPECT_EQ(applied["actions"][0]["error"], "handshake failed");
  // The old server is dropped first, then the new one is tried, then the old one is connected
  // again. No "disconnect" follows, since the restored server has to stay up.
  EXPECT_EQ(calls, (std::vector<std::string>{"drop svc", "connect https://new.example/mcp",
                                             "connect https://old.example/mcp"}));
  EXPECT_EQ(readFile(cfgPath), before);
}

// Another writer adds the same name while the new server connects: the
// install fails as "already exists" and the new server is disconnected again.
TEST_F(InstallSourceTool, AConcurrentEntryRollsTheNewConnectionBack) {
  const std::string cfgPath = config::userConfigPath();
  const std::string theirs = "[[plugins]]\nname = \"svc\"\ntype = \"http\"\nurl = \"https://theirs.example/mcp\"\n";
  std::vector<std::string> calls;
  ToolOptions o;
  // The other writer's entry lands inside the connector, after the tool has begun to apply but
  // before it saves. The tool must therefore look at the file again once connected.
  o.ConnectMCP = [&](const config::PluginEntry& e) -> Result<MCPConnectResult> {
    calls.push_back("connect " + e.URL);
    writeFile(cfgPath, theirs);
    return MCPConnectResult{2, [&] { calls.push_back("disconnect"); }};
  };
  auto t = make(std::move(o));
  json args = {{"source", "https://new.example/mcp"}, {"kind", "mcp"}, {"name", "svc"}};
  args["planId"] = run(t, args)["planId"];
  args["apply"] = true;
  json applied = run(t, args);
  EXPECT_EQ(applied["status"], "failed");
  EXPECT_THAT(applied["actions"][0]["error"].get<std::string>(),
              HasSubstr("MCP server \"svc\" already exists in " + cfgPath));
  // The new connection had succeeded, so it has to be undone through the Disconnect it returned.
  EXPECT_EQ(calls, (std::vector<std::string>{"connect https://new.example/mcp", "disconnect"}));
  EXPECT_EQ(readFile(cfgPath), theirs);
}

TEST_F(InstallSourceTool, GlobalWithoutAHomeWritesNothing) {
  // A marker in the project's config: a silent fallback from global to project would change it.
  writeFile(ws_ / "quillmot.toml", "# mine\n");
  // A tool whose home folder is unknown.
  toolState s;
  // Only the root is set. make() would fill in a home folder, so the state is built directly.
  s.root = ws_.string();
  request q;
  q.scope = "global";
  q.scopeExplicit = true;
  auto p = s.configPath("global");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "install_source: source is not readable: global install requires a Quillmot home directory");
  config::PluginEntry e;
  e.Name = e.Command = "x";
  action a = s.mcpEntryAction(q, "x", e);
  // The action was built without complaint, so apply itself has to refuse it.
  EXPECT_FALSE(s.apply(Background(), a, q));
  EXPECT_EQ(readFile(ws_ / "quillmot.toml"), "# mine\n");
}

TEST_F(InstallSourceTool, LocalSkillRootsRegisterAndUninstall) {
  const fs::path lib = dir() / "lib";
  // The folder names differ from the names in the frontmatter, which shows that the plan lists
  // alpha and beta, not a and b.
  writeFile(lib / "a" / "SKILL.md", "---\nname: alpha\ndescription: d\n---\nx\n");
  writeFile(lib / "b" / "SKILL.md", "---\nname: beta\ndescription: d\n---\nx\n");
  auto t = make();
  json plan = run(t, {{"source", lib.string()}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  // A local folder of skills becomes one action that registers the folder; with mode "copy" it
  // becomes one action for each of the two skills.
  ASSERT_EQ(plan["actions"].size(), 1u);
  EXPECT_EQ(plan["actions"][0]["action"], "register_skill_root");
  EXPECT_EQ(plan["actions"][0]["skills"], json({"alpha", "beta"}));
  json copy = run(t, {{"source", lib.string()}, {"mode", "copy"}});
  EXPECT_EQ(copy["actions"].size(), 2u);
  json done = run(t, {{"source", lib.string()}, {"apply", true}, {"planId", plan["planId"]}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_THAT(readFile(ws_ / "quillmot.toml"), HasSubstr(lib.string()));
  // beta has no entry of its own, so removing it takes out the registered root, and alpha goes
  // with it.
  json removed = run(t, {{"op", "uninstall"}, {"name", "beta"}});
  ASSERT_EQ(removed["status"], "done") << removed.dump();
  EXPECT_EQ(removed["actions"][0]["action"], "remove_skill_root");
  EXPECT_THAT(readFile(ws_ / "quillmot.toml"), ::testing::Not(HasSubstr(lib.string())));
  // Names a file that does not exist next to a real SKILL.md; the call must fail and not settle
  // for the neighbour.
  auto txt = t->Execute(Background(), json({{"source", (lib / "a" / "SKILL.md").string() + ".txt"}}).dump());
  EXPECT_FALSE(txt);
}

}  // namespace
}  // namespace qm::installsource

namespace qm::installsource {
namespace {

// A repository on GitHub's three hosts, all played by one loopback server:
// no .mcp.json on "main", so its skills are found through the contents API.
TEST_F(InstallSourceTool, GitHubRepositorySkillsThroughTheContentsAPI) {
  HTTPTestServer gh;
  const std::string base = gh.URL();
  // The missing manifest is not fatal: it ends up as a warning in the plan, and the search goes on
  // through the folder listing.
  gh.Handle("GET", "/o/r/main/.mcp.json", Response::Text(404, "no"));
  gh.Handle("GET", "/repos/o/r/contents", [base](const auto& req, auto& w) {
    // The source names no branch, so "main" is what gets asked for.
    EXPECT_EQ(req.query, "ref=main");
    // json::array forces a list, which matters most for the one-entry listings below. The .github
    // folder has no route here because it must not be entered.
    w.Body(json::array({{{"name", "skills"}, {"path", "skills"}, {"type", "dir"}},
                        {{"name", ".github"}, {"path", ".github"}, {"type", "dir"}},
                        {{"name", "README.md"},
                         {"path", "README.md"},
                         {"type", "file"},
                         {"download_url", base + "/o/r/main/README.md"}}})
               .dump());
  });
  gh.Handle("GET", "/repos/o/r/contents/skills", [base](const auto&, auto& w) {
    w.Body(json::array({{{"name", "x"}, {"path", "skills/x"}, {"type", "dir"}}}).dump());
  });
  gh.Handle("GET", "/repos/o/r/contents/skills/x", [base](const auto&, auto& w) {
    w.Body(json::array({{{"name", "SKILL.md"},
                         {"path", "skills/x/SKILL.md"},
                         {"type", "file"},
                         {"download_url", base + "/o/r/main/skills/x/SKILL.md"}}})
               .dump());
  });
  gh.Handle("GET", "/o/r/main/README.md", Response::Text(200, "# Readme\n"));
  // The frontmatter has no name, so the skill is called "x" after its folder.
  gh.Handle("GET", "/o/r/main/skills/x/SKILL.md", Response::Text(200, "---\ndescription: X.\n---\nDo x.\n"));
  ToolOptions o;
  o.GitHubWeb = o.GitHubRaw = o.GitHubAPI = base;
  auto t = make(std::move(o));
  json plan = run(t, {{"source", base + "/o/r"}});
  ASSERT_EQ(plan["status"], "planned") << plan.dump();
  ASSERT_EQ(plan["actions"].size(), 1u);
  EXPECT_EQ(plan["actions"][0]["name"], "x");
  // The source shown is the download_url from the listing, not the repository address the user
  // gave.
  EXPECT_EQ(plan["actions"][0]["source"], base + "/o/r/main/skills/x/SKILL.md");
  EXPECT_THAT(plan["warnings"].dump(), HasSubstr("/o/r/main/.mcp.json: install_source: source is not readable"));
  // Hidden folders are skipped before any request is made for them, which the server's own log
  // proves.
  for (const auto& r : gh.Requests()) EXPECT_EQ(r.path.find(".github"), std::string::npos) << r.path;
  EXPECT_EQ(run(t, {{"source", base + "/o/r"}})["planId"], plan["planId"]);
}

}  // namespace
}  // namespace qm::installsource
