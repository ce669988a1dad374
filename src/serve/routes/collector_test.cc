/*
 * Drives the sweep of recovery branches through a Server on a fake clock, and calls the list
 * filter directly. The test's temp folder is also the session folder, so the files each test saves
 * are the ones the server sweeps. Branch times are set relative to the fake clock, which lets one
 * test walk through a day of sweeps without waiting.
 */
#include "serve/routes/collector.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/session_api.h"
#include "serve/routes/server.h"
#include "store/layout.h"
#include "store/maintenance_test.h"
#include "store/store_test.h"
#include "store/trash.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

namespace fs = std::filesystem;
using namespace store::testmsg;

class CollectorTest : public testing::TempDirTest {
 protected:
  std::string P(std::string_view name) const { return (dir() / name).string(); }
  // A moved session lies in a trash folder of its own name, as in
  // .trash/s-recovery-a.jsonl/s-recovery-a.jsonl.
  bool Trashed(std::string_view name) const { return fs::exists(dir() / ".trash" / name / name); }

  ServerPtr server(const std::string& current) {
    control::ControllerOptions co{.Services = control::WaitingServices()};
    co.SessionDir = dir().string();
    co.SessionPath = current;
    ServerOptions o;
    o.Auth.Mode = "none";
    // The server gets a pointer to the fixture's clock, so it must not outlive the fixture.
    o.Clock = &clock;
    return Server::New(control::New(std::move(co)), nullptr, std::move(o));
  }
  FakeClock clock;
};

TEST_F(CollectorTest, SweepsOnScheduleAndNeverTheOpenSession) {
  store::testfix::SaveSession(P("s.jsonl"), Conversation(4));
  const Time start = clock.Now();
  store::testfix::MakeBranch(P("s-recovery-a.jsonl"), Conversation(2), "s", start - std::chrono::minutes(20));
  // Idle for 30 hours and shorter than its parent, so only being open keeps this one in place.
  store::testfix::MakeBranch(P("s-recovery-open.jsonl"), Conversation(3), "s", start - std::chrono::hours(30));
  store::testfix::MakeBranch(P("s-recovery-b.jsonl"), Conversation(1), "s", start + std::chrono::minutes(10));
  auto srv = server(P("s-recovery-open.jsonl"));
  auto [ctx, cancel] = WithCancel(Background());
  srv->StartRecoveryGC(ctx);

  // One minute short of the first delay: a is already 34 minutes idle, so only the delay holds it
  // back.
  clock.Advance(std::chrono::minutes(14));
  EXPECT_FALSE(Trashed("s-recovery-a.jsonl"));
  clock.Advance(std::chrono::minutes(1));
  // The first sweep wants 15 minutes of idleness: a (35 min) goes, b (5 min) stays.
  EXPECT_TRUE(Trashed("s-recovery-a.jsonl"));
  EXPECT_TRUE(fs::exists(P("s-recovery-b.jsonl")));
  EXPECT_TRUE(fs::exists(P("s-recovery-open.jsonl"))) << "the open session is never moved";
  // Later sweeps want 24 hours.
  clock.Advance(std::chrono::hours(6));
  EXPECT_TRUE(fs::exists(P("s-recovery-b.jsonl")));
  // The clock reaches 24 h 15 min after the start, where b, last changed at 10 min, is 24 h 5 min
  // idle.
  clock.Advance(std::chrono::hours(18));
  EXPECT_TRUE(Trashed("s-recovery-b.jsonl"));
  EXPECT_TRUE(fs::exists(P("s-recovery-open.jsonl")));

  // Once the context ends nothing more runs.
  store::testfix::MakeBranch(P("s-recovery-c.jsonl"), Conversation(2), "s", clock.Now() - std::chrono::hours(48));
  cancel();
  // Cancelling must drop the timer itself, not just make a later sweep do nothing.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(std::chrono::hours(12));
  EXPECT_TRUE(fs::exists(P("s-recovery-c.jsonl")));
}

TEST_F(CollectorTest, CoveredCopiesAreHiddenUnlessOpen) {
  store::testfix::SaveSession(P("s.jsonl"), Conversation(4));
  store::testfix::MakeBranch(P("s-recovery-a.jsonl"), Conversation(2), "s", clock.Now());
  // Named as a branch of s, but its message is not in the parent, so hiding it would lose sight of
  // it.
  store::testfix::MakeBranch(P("s-recovery-z.jsonl"), {User("other")}, "s", clock.Now());
  store::SessionInfo covered;
  covered.Path = P("s-recovery-a.jsonl");
  covered.Recovered = true;
  store::SessionInfo other = covered;
  other.Path = P("s-recovery-z.jsonl");
  store::SessionInfo plain;
  plain.Path = P("s.jsonl");
  EXPECT_TRUE(hiddenRecoveryCopy("", covered));
  EXPECT_TRUE(hiddenRecoveryCopy(store::CanonicalSessionPath(P("s.jsonl")), covered));
  EXPECT_FALSE(hiddenRecoveryCopy(store::CanonicalSessionPath(covered.Path), covered));
  EXPECT_FALSE(hiddenRecoveryCopy("", other));
  EXPECT_FALSE(hiddenRecoveryCopy("", plain));
}

}  // namespace
}  // namespace qm::serve
