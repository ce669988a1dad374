// The slash command, skill, MCP setup, plugin package and hook pages through
// the program: the real `quillmot serve` behind its token (which holds no
// settings-edit grant, so every program-starting save is refused before its
// body), with a package "tools" installed in its home; and a pane holding the
// desktop's grant, where hooks are saved and test-run with real bash and a
// package switch reloads the pane.
#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using servetest::bodyOf;
using servetest::call;
using servetest::readAll;

// Makes the parent folders first, because opening a stream does not create them. Existing files
// are replaced, which the tests use to edit a skill, and the stream is closed before returning, so
// the next request reads the complete text. Binary mode writes the bytes as given.
void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The package "tools": skill "lint", agent "review", a command, and an MCP
// server whose token is written into its manifest.
void writeToolsPackage(const fs::path& home) {
  // The names, descriptions and hints written here are compared word for word in the tests below,
  // so both have to change together.
  const fs::path tools = home / "plugins" / "tools";
  // The literal token value and the variable name SEARCH_TOKEN matter to the export test, which
  // expects the first to be gone and a placeholder built from the server's name and the second.
  put(tools / "quillmot-plugin.json", R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "tools",
    "skills": "skills", "contributes": {"agents": ["agents"]}, "commands": ["commands"],
    "mcpServers": {"search": {"command": "search-mcp", "env": {"SEARCH_TOKEN": "tok-literal-1"}}}})");
  put(tools / "skills" / "lint" / "SKILL.md", "---\nname: lint\ndescription: Lints the tree\n---\nRun the linter.\n");
  put(tools / "agents" / "review.md", "---\nname: review\ndescription: Reviews a change\n---\nReview it.\n");
  put(tools / "commands" / "deploy.md", "---\ndescription: Deploys\nargument-hint: <target>\n---\nDeploy $ARGUMENTS.\n");
  // Two packages are recorded but only "tools" gets a folder. "gone" gives the inventory a package
  // that cannot be loaded, with a version that can come only from this record.
  put(home / "plugin-packages.json",
      json{{"version", 1},
           {"plugins",
            {{{"name", "tools"}, {"root", "plugins/tools"}, {"manifestKind", "quillmot"}, {"enabled", true}},
             {{"name", "gone"}, {"root", "plugins/gone"}, {"version", "1.0"}, {"enabled", true}}}}}
          .dump());
}

// Returns each entry's path with its full content, held in memory. A path that occurs twice would
// keep its last content.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a map.
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  // The entry belongs to the reader and is reused for the next header, so it is not freed here and
  // its path is copied into the map before going on.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[4096];
    // Reads the entry in pieces of up to 4096 bytes, so 10000 bytes arrive as 4096, 4096 and 1808.
    // Zero marks the end of the entry and a negative count an error; both end the loop.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    out[archive_entry_pathname(e)] = data;
  }
  archive_read_free(a);
  return out;
}

// Every test here gets a freshly written home, a token-protected server and a second repository,
// other_, that stands for another known project.
class ServedCatalog : public servetest::ServeFixture {
 protected:
  // Does the steps of starting a server itself, because the package and the workspace list must be
  // on disk before start(). The token mode is chosen first, and the token can be read only once
  // the server is up. Without a token the requests in these tests would be turned away, hence the
  // final ASSERT.
  void SetUp() override {
    auth_ = "token";
    writeHome();
    writeToolsPackage(home_);
    other_ = tmp_.Path() / "other";
    fs::create_directories(other_);
    EXPECT_EQ(std::system(("git init -q " + other_.string()).c_str()), 0);
    // This folder is listed as a workspace next to other_, yet the scope test expects two
    // projects: the repository that contains it and other_.
    fs::create_directories(ws_ / "sub");
    // A sub-folder of the workspace's repository is the same project.
    put(home_ / "serve-workspaces.json", json::array({(ws_ / "sub").string(), other_.string()}).dump());
    start();
    token_ = servedToken();
    ASSERT_FALSE(token_.empty());
  }
  fs::path other_;
};

TEST_F(ServedCatalog, SlashCommandsAndThePackageInventoryAreListed) {
  // Sent without the token on purpose. The requests after it go through get(), which carries it.
  EXPECT_EQ(call(port_, "GET", "/slash").status, 401);
  auto slash = get("/slash");
  ASSERT_EQ(slash.status, 200) << slash.body;
  json rows = bodyOf(slash);
  // Finds a row by name, since the order of the page is not part of this test. A missing row comes
  // back as null, so absence can be tested with is_null(). The row is returned as a copy.
  auto row = [&](const std::string& name) {
    for (const auto& r : rows) {
      if (r["name"] == name) return r;
    }
    return json();
  };
  const json lint = row("tools:lint");
  EXPECT_EQ(lint["kind"], "skill") << rows.dump();
  EXPECT_EQ(lint["description"], "Lints the tree");
  EXPECT_EQ(lint["plugin"], "tools");
  EXPECT_FALSE(lint.contains("subagent"));
  EXPECT_EQ(row("tools:deploy")["kind"], "command") << rows.dump();
  EXPECT_EQ(row("tools:deploy")["argHint"], "<target>");
  // The short alias of a package command is hidden.
  EXPECT_TRUE(row("deploy").is_null()) << rows.dump();
  // The label "etag: " is six characters long, so the value starts at at + 6 and runs to the end
  // of the line. With the label at 100 and the line end at 118, the tag is the 12 characters from
  // 106.
  const size_t at = slash.headers.find("etag: ");
  ASSERT_NE(at, std::string::npos) << slash.headers;
  const std::string tag = slash.headers.substr(at + 6, slash.headers.find("\r\n", at) - at - 6);
  // Sending the tag back for an unchanged page must give 304 and an empty body, so a polling
  // client does not fetch the rows again.
  auto again = get("/slash", "If-None-Match: " + tag);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  auto plugins = get("/plugins");
  ASSERT_EQ(plugins.status, 200) << plugins.body;
  json list = bodyOf(plugins);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The record lists "tools" before "gone", but the answer has them the other way round, and the
  // positions used here and below rely on that.
  const json& tools = list[1];
  EXPECT_EQ(tools["name"], "tools");
  EXPECT_EQ(tools["root"], (home_ / "plugins" / "tools").string());
  EXPECT_EQ(tools["skills"], json::array({{{"name", "lint"}, {"description", "Lints the tree"}, {"invocation", "/tools:lint"}}}));
  // Agents carry an extra "agent" part in their invocation, where skills and commands have only
  // the package and their own name.
  EXPECT_EQ(tools["agents"][0]["invocation"], "/tools:agent:review");
  EXPECT_EQ(tools["commands"][0]["invocation"], "/tools:deploy");
  // Compared as a whole row, so a field for the server's environment, where the manifest holds its
  // token, would fail the test.
  EXPECT_EQ(tools["mcpServers"], json::array({{{"name", "search"}, {"displayName", "search"}, {"transport", "stdio"},
                                               {"command", "search-mcp"}, {"autoStart", true}}}));
  // A package whose folder is gone keeps its recorded fields and says why.
  EXPECT_EQ(list[0]["name"], "gone");
  EXPECT_EQ(list[0]["version"], "1.0");
  EXPECT_TRUE(list[0].contains("error")) << list[0].dump();
  // The key is missing altogether, so a client can tell a package that could not be read from one
  // that has no skills.
  EXPECT_FALSE(list[0].contains("skills"));
}

// The page is polled; a skill file written or edited and a command reload
// show on the very next request, and a changed page carries a new tag.
TEST_F(ServedCatalog, EachInputOfTheSlashPageIsSeenByTheNextRequest) {
  auto rowOf = [](const json& rows, const std::string& name) {
    for (const auto& r : rows)
      if (r["name"] == name) return r;
    return json();
  };
  // Gives an empty string when there is no tag, so callers can check for that instead of cutting a
  // header at a wrong position.
  auto tagOf = [](const servetest::Reply& r) {
    const size_t at = r.headers.find("etag: ");
    return at == std::string::npos ? std::string() : r.headers.substr(at + 6, r.headers.find("\r\n", at) - at - 6);
  };
  auto first = get("/slash");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string tag = tagOf(first);
  ASSERT_FALSE(tag.empty()) << first.headers;
  // Shows first that an untouched page answers 304. Without this, the 200 after each change below
  // could not be put down to the change.
  EXPECT_EQ(get("/slash", "If-None-Match: " + tag).status, 304);

  const fs::path skill = ws_ / ".quillmot" / "skills" / "fmt" / "SKILL.md";
  // The quotes and angle brackets in the description must come back unchanged, so this also covers
  // escaping on the way through the page.
  put(skill, "---\nname: fmt\ndescription: Formats \"code\" <b>\n---\nFormat it.\n");
  auto added = get("/slash", "If-None-Match: " + tag);
  ASSERT_EQ(added.status, 200) << added.body;
  // A skill of the workspace itself is listed under its bare name, with scope "project" and no
  // package prefix.
  const json fmtRow = rowOf(bodyOf(added), "fmt");
  EXPECT_EQ(fmtRow["kind"], "skill") << added.body;
  EXPECT_EQ(fmtRow["description"], "Formats \"code\" <b>");
  EXPECT_EQ(fmtRow["scope"], "project");
  EXPECT_NE(tagOf(added), tag);

  put(skill, "---\nname: fmt\ndescription: Formats the tree\n---\nFormat it.\n");
  // Asks with the newest tag and not the first one, since the first would already differ because
  // of the added skill and would hide a missed edit.
  auto edited = get("/slash", "If-None-Match: " + tagOf(added));
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(rowOf(bodyOf(edited), "fmt")["description"], "Formats the tree") << edited.body;

  // Commands behave differently from skills: the file alone changes nothing, and the row appears
  // only after the reload command below has been submitted.
  put(ws_ / ".quillmot" / "commands" / "ship.md", "---\ndescription: Ships\nargument-hint: <v>\n---\nShip $1.\n");
  EXPECT_TRUE(rowOf(bodyOf(get("/slash")), "ship").is_null()) << "commands are read on reload";
  ASSERT_LT(call(port_, "POST", "/submit", json{{"input", "/reload-cmd"}}.dump(), token_).status, 300);
  const json ship = rowOf(bodyOf(get("/slash")), "ship");
  // The whole row is compared, so a command of the workspace has these four fields and, unlike the
  // skill above, no scope.
  EXPECT_EQ(ship, json({{"name", "ship"}, {"kind", "command"}, {"description", "Ships"}, {"argHint", "<v>"}}));

  fs::remove_all(skill.parent_path());
  EXPECT_TRUE(rowOf(bodyOf(get("/slash")), "fmt").is_null());
}

// Files left alone for a while are answered from the kept page; each kind of
// change must still show in the very next answer. Every time is set back to
// one old value after a change, so only the stamp of what changed can tell
// (an edit in place of the same size differs by its time alone).
TEST_F(ServedCatalog, AKeptSlashPageGivesWayToEachChange) {
  const fs::path dot = ws_ / ".quillmot";
  const fs::path skills = dot / "skills";
  // Two hours back makes the files look long untouched, which is what lets the page be kept. Files
  // with fresh times would not exercise the kept page.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  int step = 0;
  // Puts every time under both discovery folders back to the old value, then moves the one named
  // path ahead by a second for each use. The edited SKILL.md thus ends at old plus one second.
  // Called with an empty path, it moves nothing, so such a change must be noticed by something
  // other than a newer time.
  auto settle = [&](const fs::path& changed) {
    for (const fs::path& top : {dot, ws_ / ".claude"}) {
      if (!fs::exists(top)) continue;
      // Set separately because the recursive walk yields what is inside the folder but not the
      // folder itself.
      fs::last_write_time(top, old);
      for (const auto& e : fs::recursive_directory_iterator(top)) fs::last_write_time(e.path(), old);
    }
    if (!changed.empty()) fs::last_write_time(changed, old + std::chrono::seconds(++step));
  };
  // Reduces the page to name and description, which is enough to see each change and lets two
  // answers be compared with a single ==.
  auto rows = [&] {
    auto r = get("/slash");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> out;
    for (const auto& row : bodyOf(r)) out[row["name"]] = row.value("description", "");
    return out;
  };
  put(skills / "fmt" / "SKILL.md", "---\nname: fmt\ndescription: Formats aaaa\n---\nFormat it.\n");
  settle({});
  // The first request builds the page and the second one may be served from the kept copy. Both
  // must agree before any change is tried.
  ASSERT_EQ(rows()["fmt"], "Formats aaaa");
  ASSERT_EQ(rows()["fmt"], "Formats aaaa") << "answered again unchanged";

  // make carries out the change and returns the one path whose time should differ afterwards, or
  // an empty path when no time should give the change away.
  struct Change {
    const char* what;
    std::function<fs::path()> make;  // the path whose time moves, if any
    std::string name;
    std::string description;  // "" for a row that must be gone
  };
  // The cases run in this order on one tree, each on top of what the earlier ones left. The skill
  // edited first is therefore the one removed last.
  const Change changes[] = {
      {"an edit in place of the same size",
       [&] {
         // "Formats aaaa" and "Formats bbbb" have the same length, so the size of the file does
         // not change and only its moved time can reveal the edit.
         put(skills / "fmt" / "SKILL.md", "---\nname: fmt\ndescription: Formats bbbb\n---\nFormat it.\n");
         return skills / "fmt" / "SKILL.md";
       },
       "fmt", "Formats bbbb"},
      {"a skill two folders down",
       [&] {
         // Neither "group" nor "deep" existed before, and "group" holds no skill file itself, so
         // the search has to go below a folder that is not a skill.
         put(skills / "group" / "deep" / "SKILL.md", "---\nname: deep\ndescription: Deep one\n---\nGo.\n");
         return fs::path();
       },
       "deep", "Deep one"},
      {"a discovery root that appears",
       [&] {
         // The folder .claude does not exist until this step, so a page that remembered only the
         // roots present when it was built would miss it.
         put(ws_ / ".claude" / "skills" / "claudy" / "SKILL.md",
             "---\nname: claudy\ndescription: From the other folder\n---\nGo.\n");
         return fs::path();
       },
       "claudy", "From the other folder"},
      {"a command file after a reload",
       [&] {
         put(dot / "commands" / "ship.md", "---\ndescription: Ships\n---\nShip $1.\n");
         // The reload has to happen inside the change, before the times are set back, because a
         // command file alone does not alter the list.
         EXPECT_LT(call(port_, "POST", "/submit", json{{"input", "/reload-cmd"}}.dump(), token_).status, 300);
         return fs::path();
       },
       "ship", "Ships"},
      {"a skill folder removed",
       [&] {
         fs::remove_all(skills / "fmt");
         return fs::path();
       },
       "fmt", ""},
  };
  for (const Change& c : changes) {
    const fs::path moved = c.make();
    // The times have to be reset between the change and the request. Otherwise the fresh times
    // left by the change itself would give it away, and the test would prove less.
    settle(moved);
    auto now = rows();
    if (c.description.empty()) {
      EXPECT_FALSE(now.contains(c.name)) << c.what;
    } else {
      EXPECT_EQ(now[c.name], c.description) << c.what;
    }
    // Asks once more without a change, so the page kept after the change must hold the new rows
    // too and not fall back to older ones.
    EXPECT_EQ(rows(), now) << c.what << ": answered again unchanged";
  }
}

TEST_F(ServedCatalog, AnExportCarriesPlaceholdersAndNamesTheVariables) {
  auto zip = get("/plugins/tools/export");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_NE(zip.headers.find("content-type: application/zip"), std::string::npos);
  EXPECT_NE(zip.headers.find("content-disposition: attachment; filename=\"tools.zip\""), std::string::npos);
  // The variable is made from the server's name and its own variable: "search" and SEARCH_TOKEN
  // give SEARCH_SEARCH_TOKEN. It is matched in lower case in the header here and in upper case in
  // the manifest below.
  EXPECT_NE(zip.headers.find("x-quillmot-required-env: search_search_token"), std::string::npos) << zip.headers;
  auto files = unzip(zip.body);
  // Must stop the test when the manifest is missing. Indexing the map would then add an empty
  // text, and the search for the literal token below would pass on it.
  ASSERT_TRUE(files.contains("tools/quillmot-plugin.json")) << files.size();
  EXPECT_EQ(files["tools/quillmot-plugin.json"].find("tok-literal-1"), std::string::npos);
  EXPECT_NE(files["tools/quillmot-plugin.json"].find("${SEARCH_SEARCH_TOKEN}"), std::string::npos);
  // Placeholders go only into the exported copy. The installed manifest must stay free of them, or
  // the package's server would lose its working token.
  EXPECT_EQ(readAll(home_ / "plugins" / "tools" / "quillmot-plugin.json").find("${"), std::string::npos);

  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  // A name that starts with a dot is rejected for its form with 400, while a well-formed name that
  // is not installed gives 404.
  const Case refused[] = {{"/plugins/.tools/export", 400, "plugin.bad_name"},
                          {"/plugins/other/export", 404, "plugin.not_installed"}};
  for (const Case& c : refused) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(bodyOf(r)["code"], c.code) << c.path;
  }
}

TEST_F(ServedCatalog, TheHooksPageListsTheHomesAndTheWorkspacesHooks) {
  // Both files are written after the server has started, so the page has to pick them up at the
  // time of the request.
  put(home_ / "settings.json", R"({"hooks":{"Stop":[{"command":"global-stop","timeout":5}]}})");
  put(ws_ / ".quillmot" / "settings.json", R"({"hooks":{"PreToolUse":[{"match":"Bash","command":"project-pre"}]}})");
  auto page = get("/hooks");
  ASSERT_EQ(page.status, 200) << page.body;
  json p = bodyOf(page);
  EXPECT_EQ(p["projectPath"], (ws_ / ".quillmot" / "settings.json").string());
  EXPECT_EQ(p["globalPath"], (home_ / "settings.json").string());
  // Both start as null and are found by command, because the order of the list is not part of the
  // test. A hook that is not listed then stops the test at its ASSERT.
  json global, project;
  for (const auto& h : p["hooks"]) {
    if (h["command"] == "global-stop") global = h;
    if (h["command"] == "project-pre") project = h;
  }
  ASSERT_FALSE(global.is_null()) << p.dump();
  EXPECT_EQ(global["scope"], "global");
  EXPECT_EQ(global["timeout"], 5);
  ASSERT_FALSE(project.is_null()) << p.dump();
  EXPECT_EQ(project["scope"], "project");
  // The file's "match" is passed on under the same key, next to a scope that comes from where the
  // file lies and not from its content.
  EXPECT_EQ(project["match"], "Bash");
  // The workspace's own hooks wait for the user's trust.
  EXPECT_EQ(project["issues"], json::array({"untrusted"})) << project.dump();
}

TEST_F(ServedCatalog, ProgramStartingSavesAreRefusedBeforeTheirBodyWithoutTheGrant) {
  const std::string state = readAll(home_ / "plugin-packages.json");
  const std::string config = readAll(home_ / "config.toml");
  // Adds a configured server "docs" so that the calls to switch or remove it below name something
  // real. Their refusal then cannot be explained by an unknown name.
  std::ofstream(home_ / "config.toml", std::ios::app) << "\n[[plugins]]\nname = \"docs\"\ncommand = \"docs-mcp\"\n";
  const std::string withServer = readAll(home_ / "config.toml");
  struct Case {
    std::string method, path, body, code;
  };
  // Valid, malformed and oversized bodies all expect the same 403, so the grant is checked ahead
  // of each. "/plugins/.x" is a bad name too, and a pane with the grant answers it as one, but
  // here the missing grant comes first.
  const Case refused[] = {
      {"POST", "/hooks", R"({"scope":"global","hooks":[{"event":"Stop","command":"touch x"}]})", "hooks.editing_disabled"},
      // Refused before the body is read: a malformed one alike.
      {"POST", "/hooks/dry-run", R"({"command": "echo hi")", "hooks.editing_disabled"},
      {"POST", "/mcp/install", R"({"server":{"name":"x","command":"x"}})", "mcp.editing_disabled"},
      {"POST", "/mcp/enabled", R"({"name":"docs","enabled":false,"scope":"global"})", "mcp.editing_disabled"},
      {"POST", "/mcp/enabled", R"({"name": "docs")", "mcp.editing_disabled"},
      {"POST", "/mcp/remove", R"({"name":"docs"})", "mcp.editing_disabled"},
      {"POST", "/plugins/install", json({{"source", std::string(70000, 's')}}).dump(), "plugin.editing_disabled"},
      {"POST", "/plugins/enabled", R"({"name":"tools","enabled":false})", "plugin.editing_disabled"},
      {"DELETE", "/plugins/tools", "", "plugin.editing_disabled"},
      {"DELETE", "/plugins/.x", "", "plugin.editing_disabled"},
  };
  for (const Case& c : refused) {
    auto r = call(port_, c.method, c.path, c.body, token_);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << r.body;
    EXPECT_EQ(bodyOf(r).value("code", ""), c.code) << c.method << " " << c.path;
    // The refusal names where the setting lives, as every refused settings write does.
    const json params = bodyOf(r).is_object() ? bodyOf(r).value("params", json::object()) : json::object();
    // The type checks keep value() from throwing when the body or its params is not an object, so
    // such an answer is reported as a mismatch with its text.
    EXPECT_EQ(params.is_object() ? params.value("grant", "") : "", "providerEdit") << r.body;
  }
  EXPECT_EQ(readAll(home_ / "plugin-packages.json"), state);
  EXPECT_TRUE(fs::exists(home_ / "plugins" / "tools" / "quillmot-plugin.json"));
  EXPECT_EQ(readAll(home_ / "config.toml"), withServer);
  // The first case would have created this file with its global hook. Checking that it does not
  // exist covers writes that a comparison of the older files would not show.
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
  EXPECT_FALSE(fs::exists(home_ / "capability-activation.json"));
  // Puts the first config back, without the "docs" entry, before the planning calls below.
  std::ofstream(home_ / "config.toml", std::ios::trunc) << config;

  // Planning writes nothing and needs no grant; a source the tool cannot read is its failure.
  auto plan = post("/plugins/plan", json({{"source", (tmp_.Path() / "nowhere").string()}, {"planId", "p1"}}).dump());
  ASSERT_EQ(plan.status, 422) << plan.body;
  EXPECT_EQ(bodyOf(plan)["code"], "install.failed") << plan.body;
  // A source of blanks counts as a missing field and is named in params. A number in its place,
  // two lines on, is a wrong type and fails as a bad body instead.
  auto blank = post("/plugins/plan", R"({"source":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(bodyOf(blank)["params"], json({{"field", "source"}}));
  EXPECT_EQ(bodyOf(post("/plugins/plan", R"({"source": 3})"))["code"], "request.bad_body");
}

TEST_F(ServedCatalog, APastedSetupIsReadIntoDraftsAndNothingIsSaved) {
  const std::string config = readAll(home_ / "config.toml");
  // The first word becomes the command and the rest its arguments. The draft's name is taken from
  // the package argument without its scope, so "@scope/server-fs" gives "server-fs".
  auto parsed = post("/mcp/parse", json({{"input", "npx -y @scope/server-fs"}}).dump());
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  // Compared whole: one server and one risk, where the risk repeats the full command line so that
  // a user can see what would be run.
  EXPECT_EQ(bodyOf(parsed),
            json({{"servers", {{{"name", "server-fs"}, {"transport", "stdio"}, {"command", "npx"},
                                {"args", {"-y", "@scope/server-fs"}}}}},
                  {"risks", {{{"server", "server-fs"}, {"kind", "shell"}, {"field", "command"},
                              {"detail", "npx -y @scope/server-fs"}}}}}));
  auto remote = post("/mcp/parse", json({{"input", "https://mcp.example.com/sse?api_key=abc --sse https://mcp.example.com/sse?api_key=abc"}}).dump());
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(bodyOf(remote)["servers"][0]["transport"], "sse");
  // The address is shown with the value of api_key replaced and the parameter name kept. The odd
  // characters are "<redacted>" in percent encoding.
  EXPECT_EQ(bodyOf(remote)["risks"][0]["detail"], "https://mcp.example.com/sse?api_key=%3Credacted%3E");
  auto empty = post("/mcp/parse", R"({"input":""})");
  EXPECT_EQ(empty.status, 400);
  // The message asks for a piece of JSON, a command line or an https address. It is sent both as
  // the error and as the detail in params.
  EXPECT_EQ(bodyOf(empty),
            json({{"code", "mcp.bad_declaration"},
                  {"error", "粘贴一段 JSON、一行命令，或者一个 https 地址"},
                  {"params", {{"detail", "粘贴一段 JSON、一行命令，或者一个 https 地址"}}}}));
  EXPECT_EQ(bodyOf(post("/mcp/parse", json({{"input", std::string(70000, 'x')}}).dump()))["code"], "request.bad_body");
  EXPECT_EQ(readAll(home_ / "config.toml"), config);
}

TEST_F(ServedCatalog, SkillsAndScopesOfThisAndAnotherProject) {
  auto skills = get("/skills");
  ASSERT_EQ(skills.status, 200) << skills.body;
  json page = bodyOf(skills);
  EXPECT_EQ(page["scope"]["root"], ws_.string());
  EXPECT_EQ(page["scope"]["current"], true);
  // Stays null if the package's skill is not listed, which the ASSERT after the loop turns into a
  // failure showing the page.
  json lint;
  for (const auto& sk : page["skills"]) {
    if (sk["name"] == "lint") lint = sk;
  }
  ASSERT_FALSE(lint.is_null()) << page.dump();
  EXPECT_EQ(lint["slashName"], "tools:lint");
  EXPECT_EQ(lint["enabled"], true);
  // A skill that nobody has switched carries no switchScope. The field appears once a choice has
  // been stored, as checked after the switch below.
  EXPECT_FALSE(lint.contains("switchScope"));

  // The name has blanks around it and the scope is in capitals. The answer shows both were
  // understood, with the scope given back as "global".
  auto off = post("/skills/enabled", R"({"name":" lint ","enabled":false,"scope":"GLOBAL"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyOf(off), json({{"enabled", false}, {"scope", "global"}, {"restartRequired", true}}));
  const json listed = bodyOf(get("/skills"));
  for (const auto& sk : listed["skills"]) {
    if (sk["name"] == "lint") {
      EXPECT_EQ(sk.value("switchScope", ""), "global") << sk.dump();
    }
  }
  // Clearing drops the stored choice instead of storing the opposite one. The skill is then
  // enabled again by default, and "cleared" in the answer tells the two cases apart.
  auto cleared = post("/skills/enabled", R"({"name":"lint","clear":true,"scope":"global"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(bodyOf(cleared), json({{"enabled", true}, {"cleared", true}, {"restartRequired", true}}));
  auto unknown = post("/skills/enabled", R"({"name":"nope","enabled":true})");
  EXPECT_EQ(unknown.status, 400);
  // This refusal is plain text with a line break at the end and not JSON, so the raw body is
  // compared. The blank name below does get a JSON answer with params.
  EXPECT_EQ(unknown.body, "unknown skill: nope\n");
  EXPECT_EQ(bodyOf(post("/skills/enabled", R"({"name":"  "})"))["params"], json({{"field", "name"}}));

  // The known projects: this workspace first, its sub-folder not again.
  auto all = get("/capability-scope?all=");
  ASSERT_EQ(all.status, 200) << all.body;
  json scopes = bodyOf(all)["scopes"];
  // SetUp listed the sub-folder and other_, and the served workspace is known as well. The
  // sub-folder falls together with the workspace, which leaves two.
  ASSERT_EQ(scopes.size(), 2u) << scopes.dump();
  EXPECT_EQ(scopes[0]["root"], ws_.string());
  EXPECT_EQ(scopes[0]["current"], true);
  EXPECT_EQ(scopes[1]["root"], other_.string());
  // For other projects the key is left out and not set to false.
  EXPECT_FALSE(scopes[1].contains("current"));
  auto one = get("/capability-scope");
  EXPECT_EQ(bodyOf(one)["root"], ws_.string());
  const size_t at = one.headers.find("etag: ");
  ASSERT_NE(at, std::string::npos);
  // The scope page supports the same tag exchange as the slash page, with the value cut out of the
  // header in the same way.
  EXPECT_EQ(get("/capability-scope", "If-None-Match: " + one.headers.substr(at + 6, one.headers.find("\r\n", at) - at - 6)).status,
            304);

  // Another project's view is read from its files and is never live.
  auto theirs = get("/skills?root=" + other_.string());
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_EQ(bodyOf(theirs)["live"], false);
  EXPECT_EQ(bodyOf(theirs)["scope"]["root"], other_.string());
  auto theirMCP = get("/mcp?root=" + other_.string());
  ASSERT_EQ(theirMCP.status, 200) << theirMCP.body;
  // Only the installed package's server: that project declares none of its own.
  ASSERT_EQ(bodyOf(theirMCP)["servers"].size(), 1u) << theirMCP.body;
  EXPECT_EQ(bodyOf(theirMCP)["servers"][0]["source"], "plugin_package");
  // For another project the answer has a different shape: it names the root and scope "project",
  // which the request left out, and has neither "cleared" nor "restartRequired", although "clear"
  // was sent along with "enabled" false.
  auto switched = post("/skills/enabled", json({{"name", "lint"}, {"enabled", false}, {"clear", true}, {"root", other_.string()}}).dump());
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(bodyOf(switched), json({{"enabled", false}, {"scope", "project"}, {"root", other_.string()}}));
  // A root that is no known project, even one differing only in case.
  for (const std::string& root : {(tmp_.Path() / "elsewhere").string(), ws_.string() + "/../WS"}) {
    auto r = get("/mcp?root=" + root);
    EXPECT_EQ(r.status, 400) << root;
    EXPECT_EQ(bodyOf(r)["code"], "project.unknown");
    // The root comes back exactly as it was sent, including the "/../" part, so the client can
    // match the refusal to its request.
    EXPECT_EQ(bodyOf(r)["params"], json({{"root", root}}));
  }
  auto reconnect = post("/mcp/reconnect", R"({"name":"nope"})");
  // A failed reconnect answers 502 but still has a state in its body, with the reason in "error".
  // An extra key in the request is a bad body, as on the other pages.
  EXPECT_EQ(reconnect.status, 502);
  EXPECT_EQ(bodyOf(reconnect), json({{"name", "nope"}, {"state", "failed"}, {"error", "no configured MCP server named \"nope\""}}));
  EXPECT_EQ(bodyOf(post("/mcp/reconnect", R"({"name":"x","extra":1})"))["code"], "request.bad_body");
}

// A pane with the grant the desktop gives every pane, the package installed.
class GrantedCatalog : public servetest::InProcessServe {
 protected:
  // The package and the config have to be on disk before the pane opens, since it is built from
  // them, and the token is set before that as well. The config names one provider, served by
  // provider_, as the default model.
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    testing::WriteFile(quillmotHome() / "config.toml",
                       fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\n"
                                   "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                                   provider_.OpenAIBaseURL()),
                       0600);
    writeToolsPackage(quillmotHome());
    token_ = "catalog-token";
    openGrantedPane(ws_, [this](const serve::BuildResult&) { ++builds_; });
  }
  // Reads the page anew on each call, so a test can compare it before and after a save.
  json hooksPage() { return bodyOf(call(port_, "GET", "/hooks", "", token_)); }

  testing::ScriptedProviderServer provider_;
  fs::path ws_;
  std::atomic<int> builds_{0};
};

TEST_F(GrantedCatalog, HooksAreListedWithTheirProblemsAndSavedPerScope) {
  // The request mixes odd input that must still be accepted: a capitalised scope, a hook that
  // claims another scope, a broken pattern on two events and a hook with only blanks as its
  // command.
  auto saved = post("/hooks", {{"scope", "Project"},
                               {"hooks",
                                {{{"event", "PreToolUse"}, {"match", "Bash("}, {"command", "true"}, {"scope", "plugin"}},
                                 {{"event", "Stop"}, {"match", "Bash("}, {"command", "true"}},
                                 {{"event", " Stop "}, {"command", "  "}}}}});
  ASSERT_EQ(saved.status, 204) << saved.body;
  const fs::path projectFile = ws_ / ".quillmot" / "settings.json";
  ASSERT_TRUE(fs::exists(projectFile));
  // Kept so that the refused save and the save for the global scope further down can be shown to
  // leave this file alone.
  const std::string written = readAll(projectFile);

  json page = hooksPage();
  EXPECT_EQ(page["projectPath"], projectFile.string());
  EXPECT_EQ(page["events"].size(), 13u);
  // Read by position, so adding or moving an event means changing both this index and the count
  // above.
  EXPECT_EQ(page["events"][3], json({{"name", "PermissionRequest"}, {"blocking", false}, {"usesMatch", true}}));
  json pre, stop;
  for (const auto& h : page["hooks"]) {
    if (h["event"] == "PreToolUse") pre = h;
    if (h["event"] == "Stop") stop = h;
  }
  ASSERT_FALSE(pre.is_null()) << page.dump();
  // The hook was sent with scope "plugin", but it is listed under the scope it was saved to.
  EXPECT_EQ(pre["scope"], "project");
  EXPECT_EQ(pre["blocking"], true);
  EXPECT_FALSE(pre.contains("readOnly"));
  // A hook may have several issues at once, so the loop looks for one with the right beginning and
  // ignores the others. What follows the prefix is left open.
  bool regexIssue = false;
  for (const auto& i : pre["issues"]) regexIssue |= i.get<std::string>().starts_with("invalid matcher regex: ");
  EXPECT_TRUE(regexIssue) << pre.dump();
  // The same broken pattern on Stop must not be reported. The default empty array covers a hook
  // without any issues.
  for (const auto& i : stop.value("issues", json::array())) {
    EXPECT_EQ(i.get<std::string>().find("invalid matcher"), std::string::npos) << stop.dump();
  }

  // An unknown event refuses the whole set and writes nothing.
  auto bad = post("/hooks", {{"scope", "project"}, {"hooks", {{{"event", "pretooluse"}, {"command", "true"}}}}});
  // Event names are compared with their case, unlike the scope: "pretooluse" is refused although
  // PreToolUse exists, and the message quotes the name as sent.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bodyOf(bad)["code"], "hooks.rejected");
  EXPECT_NE(bodyOf(bad)["error"].get<std::string>().find("\"pretooluse\""), std::string::npos) << bad.body;
  EXPECT_EQ(readAll(projectFile), written);

  // Any scope but the project's saves the global set.
  auto global = post("/hooks", {{"scope", "plugin"}, {"hooks", {{{"event", "Notification"}, {"command", "true"}}}}});
  ASSERT_EQ(global.status, 204) << global.body;
  // The location is taken from the page itself, so the test does not repeat the rule for where the
  // global file lies.
  EXPECT_TRUE(fs::exists(hooksPage()["globalPath"].get<std::string>()));
  EXPECT_EQ(readAll(projectFile), written);
  EXPECT_EQ(bodyOf(post("/hooks", {{"scope", 1}}))["code"], "request.bad_body");
}

TEST_F(GrantedCatalog, ADryRunRunsTheHookOnceWithBash) {
  auto ran = post("/hooks/dry-run", {{"event", "PreToolUse"}, {"command", "echo hi"}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  json r = bodyOf(ran);
  // The hook runner keeps a hook's output trimmed, as every hook's output is.
  EXPECT_EQ(r["stdout"], "hi");
  EXPECT_EQ(r["decision"], "pass");
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["blocks"], false);
  // A hook that exits with 2 has still been run, so the dry run answers 200 and puts the code and
  // the error text in the body. The 400s below are for hooks that cannot be started at all.
  auto blocked = post("/hooks/dry-run", {{"event", "UserPromptSubmit"}, {"command", "echo no >&2; exit 2"}});
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  EXPECT_EQ(bodyOf(blocked)["exitCode"], 2);
  EXPECT_EQ(bodyOf(blocked)["stderr"], "no");
  struct Case {
    json body;
    std::string error;
  };
  const Case refused[] = {
      {{{"event", "Stop"}, {"command", "  "}}, "this hook has no command to run"},
      {{{"event", "Nope"}, {"command", "true"}}, "unknown hook event \"Nope\""},
  };
  // A blank command and an unknown event share one code, so only the error text tells the two
  // apart.
  for (const Case& c : refused) {
    auto r2 = post("/hooks/dry-run", c.body);
    EXPECT_EQ(r2.status, 400) << c.body.dump();
    EXPECT_EQ(bodyOf(r2)["code"], "hooks.dry_run_failed");
    EXPECT_EQ(bodyOf(r2)["error"], c.error);
  }
}

TEST_F(GrantedCatalog, ASavedHookRunsInTheRunningSessionAndAFailedSaveKeepsIt) {
  // The hook appends its input to this file, so the file shows which prompts reached a running
  // hook, and earlier entries stay.
  const fs::path seen = dir() / "prompts.log";
  auto saved = post("/hooks", {{"scope", "global"},
                               {"hooks", {{{"event", "UserPromptSubmit"}, {"command", "cat >> '" + seen.string() + "'"}}}}});
  ASSERT_EQ(saved.status, 204) << saved.body;
  // Runs one turn and waits until the hook has logged its prompt. The reply is queued once, before
  // the submit is repeated, because a 409 means the previous turn still holds the session. The
  // wait is needed since 202 says only that the prompt was accepted.
  auto turn = [&](const std::string& input) {
    provider_.Enqueue(testing::ScriptedTurn().Text("done " + input));
    servetest::Reply r;
    servetest::eventually([&] {
      r = post("/submit", {{"input", input}});
      return r.status != 409;
    });
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(servetest::eventually([&] { return readAll(seen).find(input) != std::string::npos; })) << input;
  };
  turn("first prompt");
  // A refused save leaves the running hooks as they were.
  auto bad = post("/hooks", {{"scope", "global"}, {"hooks", {{{"event", "Nope"}, {"command", "true"}}}}});
  ASSERT_EQ(bad.status, 400) << bad.body;
  // This turn is the proof for the refusal above: its prompt can reach the log only if the earlier
  // hook is still running.
  turn("second prompt");
  // A save without the hook takes it out of the running session.
  ASSERT_EQ(post("/hooks", {{"scope", "global"}, {"hooks", json::array()}}).status, 204);
  // Taken once the hook is gone. The turn helper cannot be used from here on, because it waits for
  // an entry in the log that must not appear.
  const std::string before = readAll(seen);
  provider_.Enqueue(testing::ScriptedTurn().Text("done third"));
  ASSERT_TRUE(servetest::eventually([&] { return post("/submit", {{"input", "third prompt"}}).status == 202; }));
  // Waits until the reply is the last entry of the history, so the turn is over before the log is
  // compared. Checked earlier, an unchanged log could just mean that the hook had not run yet.
  ASSERT_TRUE(servetest::eventually([&] {
    auto h = bodyOf(call(port_, "GET", "/history", "", token_));
    return h.is_array() && !h.empty() && h.back().value("content", "") == "done third";
  }));
  EXPECT_EQ(readAll(seen), before);
}

// A skill switched off shows once the pane is rebuilt, though no file the
// page stamps changed: the kept page belongs to the controller it came from.
TEST_F(GrantedCatalog, ARebuiltPaneDropsASkillSwitchedOffMeanwhile) {
  const fs::path dot = ws_ / ".quillmot";
  put(dot / "skills" / "fmt" / "SKILL.md", "---\nname: fmt\ndescription: Formats\n---\nFormat it.\n");
  // Sets the files back two hours, as in the test of the kept page above, so that the page can be
  // kept and the rebuild has something to discard.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dot, old);
  for (const auto& e : fs::recursive_directory_iterator(dot)) fs::last_write_time(e.path(), old);
  auto listed = [&] {
    auto r = call(port_, "GET", "/slash", "", token_);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& row : bodyOf(r))
      if (row["name"] == "fmt") return true;
    return false;
  };
  ASSERT_TRUE(listed());
  // Asked twice on purpose: the second answer may come from the kept page, which is the one that
  // must not survive the rebuild.
  ASSERT_TRUE(listed());
  auto off = post("/skills/enabled", {{"name", "fmt"}, {"enabled", false}, {"scope", "project"}});
  ASSERT_EQ(off.status, 200) << off.body;
  const int before = builds_;
  // The package is already enabled, so this switch changes no skill by itself. It is used only
  // because it makes the pane rebuild.
  ASSERT_EQ(post("/plugins/enabled", {{"name", "tools"}, {"enabled", true}}).status, 200);
  ASSERT_EQ(builds_, before + 1);
  EXPECT_FALSE(listed());
}

TEST_F(GrantedCatalog, APackageSwitchIsSavedAndReloadsThePane) {
  const int first = builds_;
  auto missing = post("/plugins/enabled", {{"name", "nope"}, {"enabled", true}});
  // An unknown package is a failed switch with 422, and the build count shows that the pane was
  // left as it was.
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(bodyOf(missing)["code"], "plugin.toggle_failed");
  EXPECT_EQ(builds_, first);

  // The name is sent with blanks around it and comes back trimmed.
  auto off = post("/plugins/enabled", {{"name", " tools "}, {"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyOf(off), json({{"name", "tools"}, {"enabled", false}}));
  EXPECT_EQ(builds_, first + 1);
  auto slash = bodyOf(call(port_, "GET", "/slash", "", token_));
  for (const auto& row : slash) EXPECT_NE(row["name"], "tools:lint") << slash.dump();

  // While a turn runs the switch is saved and the reload's refusal is reported.
  provider_.Enqueue(testing::ScriptedTurn().TextDeltas({"a", "b", "c", "d"}).EventDelay(std::chrono::milliseconds(700)));
  // The queued reply has four pieces with a delay of 700 ms per event, which should keep the turn
  // running for over two seconds, long enough for the switch below to arrive in the middle of it.
  ASSERT_EQ(call(port_, "POST", "/submit", R"({"input":"slow one"})", token_).status, 202);
  auto busy = post("/plugins/enabled", {{"name", "tools"}, {"enabled", true}});
  // Saving and reloading succeed or fail separately. The switch is stored, so the status is 200,
  // and the reload that could not happen is reported in reloadError.
  ASSERT_EQ(busy.status, 200) << busy.body;
  EXPECT_EQ(bodyOf(busy)["enabled"], true);
  EXPECT_NE(bodyOf(busy).value("reloadError", "").find("cannot reload extensions"), std::string::npos) << busy.body;
  EXPECT_NE(readAll(quillmotHome() / "plugin-packages.json").find("\"enabled\": true"), std::string::npos);
}

TEST_F(GrantedCatalog, AnUninstallTakesThePackageOutAndReloadsThePane) {
  // With the grant in place the name itself is checked, so ".x" gets the code for a bad name. It
  // is sent before the baseline count is taken.
  EXPECT_EQ(bodyOf(call(port_, "DELETE", "/plugins/.x", "", token_))["code"], "plugin.bad_name");
  const int before = builds_;
  auto removed = call(port_, "DELETE", "/plugins/tools", "", token_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(bodyOf(removed)["applied"], true) << removed.body;
  EXPECT_EQ(builds_, before + 1);
  const json state = json::parse(readAll(quillmotHome() / "plugin-packages.json"), nullptr, false);
  // Looks only for "tools", so the record of the other package may stay.
  for (const auto& p : state.value("plugins", json::array())) EXPECT_NE(p["name"], "tools") << state.dump();
  // The skill must also be gone from the slash page right away, which shows that the rebuilt pane
  // does not answer from the old list.
  for (const auto& row : bodyOf(call(port_, "GET", "/slash", "", token_))) EXPECT_NE(row["name"], "tools:lint");
}

}  // namespace
}  // namespace qm
