#include "mcplaunch/mcplaunch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/workspace_fingerprint.h"
#include "testing/temp_dir.h"

namespace qm::mcplaunch {
namespace {

using qm::testing::ReadFile;
using qm::testing::WriteFile;

class LaunchStoreTest : public qm::testing::TempDirTest {
 protected:
  std::string home() const { return (dir() / "home").string(); }
  std::string file() const { return StatePath(home()); }
  Manager handle(const std::string& ws) { return Manager(file(), mcp::WorkspaceFingerprint(ws)); }
};

TEST_F(LaunchStoreTest, AMissingFileIsEmptyAndRevokeCreatesItPrivate) {
  Manager m = handle("/ws/a");
  auto st = m.Load();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Version, 1);
  EXPECT_TRUE(st->LaunchGrants.empty());
  ASSERT_TRUE(m.Revoke("srv"));
  EXPECT_EQ(ReadFile(file()), "{\n  \"version\": 1\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(StatePath("  "), "");
  EXPECT_EQ(Manager("", "").Revoke("x").error().Message(), "MCP launch authorization state path is unavailable");
}

TEST_F(LaunchStoreTest, GrantsMatchExactlyAndRevokeTouchesOnlyThisWorkspace) {
  const std::string a = mcp::WorkspaceFingerprint("/ws/a");
  const std::string b = mcp::WorkspaceFingerprint("/ws/b");
  nlohmann::json doc = {{"launch_grants",
                         {{{"scope", "workspace"},
                           {"workspace_fingerprint", a},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "old"},
                           {"created_at", "2026-01-01T00:00:00Z"}},
                          {{"scope", "workspace"},
                           {"workspace_fingerprint", a},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "d1"},
                           {"created_at", "2026-02-01T00:00:00Z"}},
                          {{"scope", "workspace"},
                           {"workspace_fingerprint", b},
                           {"server", "s"},
                           {"config_source", "project_mcp_json"},
                           {"identity_fingerprint", "d1"},
                           {"created_at", "2026-03-01T00:00:00Z"}}}},
                        {"launcher_locks", {{{"server", "s"}, {"locator", "abc"}}}},
                        {"legacy_imports", {{"k", "v"}}}};
  WriteFile(file(), doc.dump());

  Manager m = handle("/ws/a");
  auto st = m.Load();
  ASSERT_TRUE(st) << st.error().Message();
  // Two grants of one workspace, server and source merge into one: the
  // later's fields, the first one's creation time.
  ASSERT_EQ(st->LaunchGrants.size(), 2u);
  int ofA = 0;
  for (const auto& g : st->LaunchGrants) {
    if (g.WorkspaceFingerprint != a) continue;
    ++ofA;
    EXPECT_EQ(g.IdentityDigest, "d1");
    EXPECT_EQ(g.CreatedAt, "2026-01-01T00:00:00Z");
  }
  EXPECT_EQ(ofA, 1);

  struct Row {
    std::string server, source, digest;
    bool want;
  };
  for (const Row& r : std::vector<Row>{{"s", "project_mcp_json", "d1", true},
                                       {" s ", "project_mcp_json", "d1", true},
                                       {"s", "project_mcp_json", "d2", false},
                                       {"s", "project_config", "d1", false},
                                       {"t", "project_mcp_json", "d1", false},
                                       {"s", "project_mcp_json", "", false}}) {
    auto got = m.Granted(r.server, r.source, r.digest);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want) << r.server << " " << r.source << " " << r.digest;
  }

  ASSERT_TRUE(m.Revoke("s"));
  EXPECT_FALSE(*m.Granted("s", "project_mcp_json", "d1"));
  Manager other = handle("/ws/b");
  EXPECT_TRUE(*other.Granted("s", "project_mcp_json", "d1"));
  auto after = nlohmann::json::parse(ReadFile(file()));
  EXPECT_EQ(after["launcher_locks"], doc["launcher_locks"]);
  EXPECT_EQ(after["legacy_imports"], doc["legacy_imports"]);
  EXPECT_EQ(after["launch_grants"].size(), 1u);

  ASSERT_TRUE(m.Grant("s", "project_mcp_json", "d3", Time{}));
  EXPECT_TRUE(*m.Granted("s", "project_mcp_json", "d3"));
}

TEST_F(LaunchStoreTest, UnknownVersionsAndBrokenFilesFailAndStayUntouched) {
  for (const std::string& body : {std::string(R"({"version":2})"), std::string("{not json")}) {
    WriteFile(file(), body);
    Manager m = handle("/ws/a");
    auto st = m.Load();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(body.starts_with("{\"v")
                                                     ? "unsupported MCP launch authorization state version 2"
                                                     : "parse MCP launch authorization state: "))
        << st.error().Message();
    EXPECT_FALSE(m.Revoke("s"));
    EXPECT_FALSE(m.Granted("s", "project_mcp_json", "d"));
    EXPECT_EQ(ReadFile(file()), body);
  }
  WriteFile(file(), R"({"version":0})");
  Manager m = handle("/ws/a");
  ASSERT_TRUE(m.Revoke("s"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(file()))["version"], 1);
}

TEST_F(LaunchStoreTest, OneHandlePerFileAndWorkspace) {
  EXPECT_EQ(ForWorkspace(home(), "/ws/a"), ForWorkspace(home(), "/ws/a"));
  EXPECT_NE(ForWorkspace(home(), "/ws/a"), ForWorkspace(home(), "/ws/b"));
  EXPECT_EQ(ForWorkspace(home(), "/ws/a")->Path(), file());
  EXPECT_EQ(ForWorkspace(home(), "/ws/a")->WorkspaceFingerprint(), mcp::WorkspaceFingerprint("/ws/a"));
}

}  // namespace
}  // namespace qm::mcplaunch
