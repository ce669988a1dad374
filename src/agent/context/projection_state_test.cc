// The projection state alone: where a maintenance block holds, that it is
// told once, and which later binding of the same transcript still sees it.
#include "agent/context/projection_state.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/context/context_host_test.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

size_t maintenanceEvents(const contexttest::HostStub& host) {
  size_t n = 0;
  for (event::Kind k : contexttest::KindsOf(host.sink->Events())) n += k == event::Kind::kContextMaintenance;
  return n;
}

TEST(ProjectionStateTest, ABlockHoldsAtItsOwnInputAndIsToldOnce) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  auto session = contexttest::Conversation(2, 40);
  contexttest::HostStub host(session);
  ProjectionState ps(host, "ws", "p/m", path);

  const std::string at = ps.contextMaintenanceInputHash(ps.modelVisibleMessages());
  EXPECT_EQ(ps.contextMaintenanceBlocked(at), std::make_pair(false, std::string()));
  ps.recordContextMaintenanceOutcome(at, "pressure", "summary", "failed", "summarizer down");
  ps.recordContextMaintenanceOutcome(at, "pressure", "summary", "failed", "summarizer down");
  EXPECT_EQ(maintenanceEvents(host), 1u) << "the same failure at the same context is told once";
  EXPECT_EQ(ps.contextMaintenanceBlocked(at), std::make_pair(true, std::string("summarizer down")));

  session->Add(contexttest::Msg("user", "one more"));
  const std::string later = ps.contextMaintenanceInputHash(ps.modelVisibleMessages());
  ASSERT_NE(later, at);
  EXPECT_FALSE(ps.contextMaintenanceBlocked(later).first) << "a failure must not hold every later context off";
}

TEST(ProjectionStateTest, ABlockComesBackOnlyForTheSameLineage) {
  struct Case {
    const char* name;
    std::string workspace;
    std::string model;
    bool blocked;
  };
  const Case cases[] = {
      {"same workspace and model", "ws", "p/m", true},
      {"another model", "ws", "p/other", false},
      {"another workspace", "ws2", "p/m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir.Path() / "s.jsonl").string();
    auto session = contexttest::Conversation(2, 40);
    contexttest::HostStub host(session);
    std::string at;
    {
      ProjectionState first(host, "ws", "p/m", path);
      at = first.contextMaintenanceInputHash(first.modelVisibleMessages());
      first.recordContextMaintenanceOutcome(at, "pressure", "summary", "blocked", "held");
    }
    ProjectionState next(host, c.workspace, c.model, "");
    next.BindSessionPath(path, true);
    EXPECT_EQ(next.SessionPath(), path);
    EXPECT_EQ(next.contextMaintenanceBlocked("").first, c.blocked);

    // A fresh binding starts over and leaves the file alone.
    ProjectionState fresh(host, "ws", "p/m", "");
    fresh.BindSessionPath(path, false);
    EXPECT_FALSE(fresh.contextMaintenanceBlocked("").first);
    EXPECT_EQ(fresh.CacheState(), "unknown");
    fresh.LoadProjectionSidecar(path);
    EXPECT_TRUE(fresh.contextMaintenanceBlocked("").first);
  }
}

}  // namespace
}  // namespace qm::agent
