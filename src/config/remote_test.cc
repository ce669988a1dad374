/*
 * Checks remote host validation, forward address normalisation, the Config's host list and the
 * small accessors of plugin entries and their config sources. The validation cases each edit a
 * fresh valid host and compare the whole error text, so they also pin which check speaks first.
 * The upsert test runs as one sequence on a single Config, where later steps rely on hosts left by
 * earlier ones.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace qm::config {
namespace {

// The smallest entry that passes validation, so a case can break one thing at a time.
RemoteHostEntry Host(std::string name = "box") {
  RemoteHostEntry h;
  h.Name = std::move(name);
  h.Host = "box.example";
  return h;
}

TEST(RemoteHost, Validation) {
  struct Case {
    std::function<void(RemoteHostEntry&)> edit;
    std::string err;  // "" for valid
  };
  const std::vector<Case> cases = {
      {[](RemoteHostEntry&) {}, ""},
      {[](RemoteHostEntry& h) { h.Name = "  "; }, "remote host: name is required"},
      {[](RemoteHostEntry& h) { h.Name = "a@b"; },
       "remote host \"a@b\": name must not contain spaces, '/', ':' or '@'"},
      {[](RemoteHostEntry& h) { h.Host = ""; }, "remote host \"box\": host is required"},
      {[](RemoteHostEntry& h) { h.Port = 0; }, ""},
      {[](RemoteHostEntry& h) { h.Port = -1; }, "remote host \"box\": port -1 out of range"},
      {[](RemoteHostEntry& h) { h.Port = 65536; }, "remote host \"box\": port 65536 out of range"},
      {[](RemoteHostEntry& h) { h.ServeInstall = "NPM"; }, ""},
      {[](RemoteHostEntry& h) { h.ServeInstall = "docker"; },
       "remote host \"box\": serve_install must be one of auto|npm|upload|never"},
      {[](RemoteHostEntry& h) {
         // Both addresses are good here, so the type alone causes the error.
         h.Forwards = {{"sideways", "1", "h:2"}};
       },
       "remote host \"box\": forward type must be \"local\" or \"remote\""},
      {[](RemoteHostEntry& h) {
         h.Forwards = {{"local", "8080", " "}};
       },
       "remote host \"box\": forward needs both bind and target"},
      {[](RemoteHostEntry& h) {
         // A bind may have an empty host, as in ":9000", but a target may not.
         h.Forwards = {{"local", "8080", ":5432"}};
       },
       "remote host \"box\": invalid forward target \":5432\": host is required"},
      {[](RemoteHostEntry& h) {
         h.Forwards = {{"local", "8080", "db:0"}};
       },
       "remote host \"box\": invalid forward target \"db:0\": port out of range"},
      {[](RemoteHostEntry& h) {
         // Port 0 is accepted for a bind, unlike the target "db:0" above.
         h.Forwards = {{"local", "0", "db:1"}};
       },
       ""},
      {[](RemoteHostEntry& h) {
         h.Forwards = {{"local", "8080", "db:1"}, {"LOCAL", "127.0.0.1:8080", "db:2"}};
       },
       "remote host \"box\": duplicate local forward bind \"127.0.0.1:8080\""},
      {[](RemoteHostEntry& h) {
         // The same address under the other type makes a different key.
         h.Forwards = {{"local", "8080", "db:1"}, {"remote", "127.0.0.1:8080", "db:2"}};
       },
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    RemoteHostEntry h = Host();
    cases[i].edit(h);
    auto r = validateRemoteHost(h);
    if (cases[i].err.empty()) {
      // The streamed operands are evaluated only on failure, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << i << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().Message(), cases[i].err) << i;
    }
  }
}

TEST(RemoteHost, ForwardAddresses) {
  EXPECT_EQ(*validateRemoteForwardAddress("[::1]:22", false), "[::1]:22");
  // Trimmed, given the default host, and stripped of leading zeros by the trip through an integer.
  EXPECT_EQ(*validateRemoteForwardAddress(" 0080 ", true), "127.0.0.1:80");
  EXPECT_EQ(*validateRemoteForwardAddress(":9000", true), ":9000");
  EXPECT_FALSE(validateRemoteForwardAddress("a:b:c", false));
  EXPECT_FALSE(validateRemoteForwardAddress("h:70000", false));
}

TEST(RemoteHost, AccessorsAndUpsert) {
  RemoteHostEntry h = Host();
  EXPECT_EQ(h.PortOrDefault(), 22);
  h.Port = 2222;
  EXPECT_EQ(h.PortOrDefault(), 2222);
  EXPECT_EQ(h.ServeInstallMode(), "auto");
  h.Workspace = "";
  // The first two are equal once trimmed; with Workspace empty, the upsert moves "/srv/app" there
  // and leaves only "/srv/other" in the list.
  h.Workspaces = {"  /srv/app  ", "/srv/app", "/srv/other"};

  Config c = Default();
  ASSERT_TRUE(c.UpsertRemoteHost(h));
  auto got = c.RemoteHost("box");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Workspace, "/srv/app");
  EXPECT_EQ(got->Workspaces, std::vector<std::string>{"/srv/other"});
  EXPECT_EQ(got->WorkspaceList(), (std::vector<std::string>{"/srv/app", "/srv/other"}));

  RemoteHostEntry second = Host("second");
  ASSERT_TRUE(c.UpsertRemoteHost(second));
  RemoteHostEntry replaced = Host("box");
  replaced.User = "me";
  ASSERT_TRUE(c.UpsertRemoteHost(replaced));
  ASSERT_EQ(c.Remote.Hosts.size(), 2u);
  // The box entry keeps index 0 because a matching name is replaced in place.
  EXPECT_EQ(c.Remote.Hosts[0].User, "me");

  RemoteHostEntry bad = Host("box");
  bad.Forwards = {{"local", "1", ""}};
  EXPECT_FALSE(c.UpsertRemoteHost(bad));
  // The failed upsert has not touched the stored entry.
  EXPECT_EQ(c.Remote.Hosts[0].User, "me");

  RemoteConfig copy = c.Remote.Clone();
  copy.Hosts[0].Workspaces.push_back("/x");
  // The stored box has no workspaces, so a vector shared with the clone would show up as size 1.
  EXPECT_EQ(c.Remote.Hosts[0].Workspaces.size(), 0u);

  EXPECT_TRUE(c.RemoveRemoteHost("box"));
  EXPECT_FALSE(c.RemoveRemoteHost("box"));
  ASSERT_EQ(c.Remote.Hosts.size(), 1u);
  EXPECT_EQ(c.Remote.Hosts[0].Name, "second");
  EXPECT_FALSE(c.RemoteHost("Box"));
}

TEST(PluginEntry, TierAndSource) {
  PluginEntry p;
  p.Tier = "  EAGER ";
  EXPECT_EQ(p.ResolvedTier(), "eager");
  p.Tier = "lazy";
  // Both "lazy" and an empty tier resolve to background.
  EXPECT_EQ(p.ResolvedTier(), "background");
  p.Tier = "";
  EXPECT_EQ(p.ResolvedTier(), "background");
  EXPECT_TRUE(p.ShouldAutoStart());
  p.AutoStart = false;
  EXPECT_FALSE(p.ShouldAutoStart());

  struct Row {
    std::string value;
    bool authorized, project;
  };
  // Matching is by exact spelling, so upper-case "USER_CONFIG" is neither authorised nor
  // project-scoped.
  for (const Row& r : std::vector<Row>{{"user_config", true, false},
                                       {"project_config", true, true},
                                       {"project_mcp_json", true, true},
                                       {"plugin_package", true, false},
                                       {"legacy_user_config", true, false},
                                       {"", false, false},
                                       {"USER_CONFIG", false, false}}) {
    MCPConfigSource s{r.value};
    EXPECT_EQ(s.UserAuthorized(), r.authorized) << r.value;
    EXPECT_EQ(s.ProjectScoped(), r.project) << r.value;
  }
}

}  // namespace
}  // namespace qm::config
