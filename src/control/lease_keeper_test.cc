/*
 * Checks the keeper at three levels: bound to a working controller, against lease info left on
 * disk, and against a second process that holds a lease. The controller test walks through one
 * sequence of binding, releasing and binding again, so its steps depend on their order. The
 * process test starts this same binary again in a child role, waits for its report that the lease
 * is held, and later kills it to see the lease become free. The message test compares exact texts
 * and so fixes the time zone first.
 */
#include "control/lease_keeper.h"

#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "platform/env.h"
#include "platform/host.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/lease.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testrig::TurnRig;

ControllerOptions InFolder(const fs::path& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  // EnsureSessionPath leaves the path empty without a session folder, and Rebind would then
  // release rather than acquire.
  o.SessionDir = dir.string();
  o.Label = "lease";
  return o;
}

TEST(LeaseKeeperTest, TheKeeperBindsFollowsAndReleases) {
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.c->Lifecycle().switching().EnsureSessionPath();
  const std::string path = rig.c->SessionPath();
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(path));
  ASSERT_FALSE(keeper.BindControllerAuthority(rig.c));
  auto held = keeper.Lease();
  ASSERT_TRUE(held);
  EXPECT_TRUE(rig.c->Lifecycle().saves().admitWritableInput());
  rig.Answer("a");
  ASSERT_FALSE(rig.Turn("q"));
  EXPECT_TRUE(fs::exists(path));

  // Another spelling of the same path changes nothing.
  const std::string other = (dir.Path() / "." / fs::path(path).filename()).string();
  ASSERT_FALSE(keeper.Rebind(other));
  // Compares the lease pointers, so a release followed by a fresh lease on the same path would
  // fail here.
  EXPECT_EQ(keeper.Lease(), held);
  EXPECT_TRUE(rig.c->Lifecycle().saves().admitWritableInput());

  // Without a lease input is refused and saves need the missing authority.
  ASSERT_FALSE(keeper.Rebind("  "));
  EXPECT_EQ(keeper.HeldPath(), "");
  EXPECT_FALSE(rig.c->Lifecycle().saves().admitWritableInput());
  auto notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().Text,
            "input was not accepted: this session is no longer writable — reopen it and try again");
  provider::Message more;
  more.Role = "user";
  more.Content = "more";
  rig.agent->Session()->Add(more);
  EXPECT_TRUE(Is(rig.c->Snapshot(), store::ErrSessionWriteAuthorityMissing));
  EXPECT_EQ(rig.c->Snapshot().Message(), "session write authority missing");

  // A new lease bound again makes the session writable.
  ASSERT_FALSE(keeper.Rebind(path));
  // The blank Rebind dropped the controller along with the lease, so Rebind alone would not give
  // the saves their authority back.
  ASSERT_FALSE(keeper.BindControllerAuthority(rig.c));
  EXPECT_FALSE(rig.c->Snapshot());
  keeper.Release();
  EXPECT_FALSE(store::SessionLeaseHeldByCurrentRuntime(path));
}

TEST(LeaseKeeperTest, ALeftoverLeaseOfThisProcessIsReclaimed) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  // The lease info goes straight to the store, with no keeper holding it, which stands for a lease
  // that was left behind.
  ASSERT_TRUE(store::SaveSessionLeaseInfo(path, store::newSessionLeaseInfo(store::CanonicalSessionPath(path))));
  SessionLeaseKeeper keeper;
  EXPECT_FALSE(keeper.Rebind(path));
  EXPECT_EQ(keeper.HeldPath(), store::CanonicalSessionPath(path));
  keeper.Release();
}

TEST(LeaseKeeperTest, InUseMessages) {
  platform::ScopedEnv tz({{"TZ", "UTC"}});
  // localtime_r need not reread TZ by itself, so tzset applies the override before times are
  // formatted.
  tzset();
  const Time at = text::ParseRFC3339("2026-06-18T09:07:00Z").value();
  store::SessionLeaseInfo mine{"p", store::SessionWriterID(), platform::ProcessID(), "here", at};
  EXPECT_EQ(SessionInUseMessage(store::newSessionLeaseError("p", mine)),
            "this session is already open elsewhere in this Quillmot (since 09:07)");
  // The spaces around the host name check that it is trimmed before it goes into the text.
  store::SessionLeaseInfo theirs{"p", "w", 4242, " box ", at};
  EXPECT_EQ(SessionInUseMessage(store::newSessionLeaseError("p", theirs)),
            "this session is in use by another Quillmot process (pid 4242 on box, since 09:07)");
  theirs.Hostname = "";
  // With an empty host and a zero time both optional parts drop out and only the pid remains in
  // the brackets.
  theirs.AcquiredAt = text::kZeroTime;
  EXPECT_EQ(SessionInUseMessage(store::newSessionLeaseError("p", theirs)),
            "this session is in use by another Quillmot process (pid 4242)");
  EXPECT_EQ(SessionInUseMessage(store::newSessionLeaseError("p", std::nullopt)),
            "this session is in use by another Quillmot window or process");
  EXPECT_EQ(SessionInUseMessage(Error::New("x")), "this session is in use by another Quillmot window or process");
  EXPECT_TRUE(authoritySaveError(Wrap(store::ErrSessionWriteAuthorityStale, "save")));
  // The same words in a new error don't count: the match is on the sentinel, which survives
  // wrapping.
  EXPECT_FALSE(authoritySaveError(Error::New("session write authority stale")));
}

TEST(LeaseKeeperChild, Holder) {
  // In an ordinary run the role differs and the test is skipped, so the long sleep below is not
  // reached.
  if (testing::ChildRole() != "keeper-holder") GTEST_SKIP() << "runs only as a multi-process child";
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(platform::Getenv("QM_KEEPER_SESSION")));
  // Reported only after Rebind succeeded; the parent reads this line before it tries the same
  // path.
  testing::ChildReport("held");
  // Keeps the keeper in scope, and the lease with it, until the parent kills the process. The
  // limit ends a child whose parent is gone.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(LeaseKeeperProcessTest, AFailedRebindKeepsThePreviousLease) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  const std::string mine = (dir.Path() / "mine.jsonl").string();
  const std::string theirs = (dir.Path() / "theirs.jsonl").string();
  auto child =
      testing::ChildProcess::SpawnSelf("LeaseKeeperChild.Holder", "keeper-holder", {{"QM_KEEPER_SESSION", theirs}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(mine));
  Error refused = keeper.Rebind(theirs);
  ASSERT_TRUE(Is(refused, store::ErrSessionLeaseHeld));
  EXPECT_THAT(
      SessionInUseMessage(refused),
      ::testing::StartsWith("this session is in use by another Quillmot process (pid " + std::to_string(child.pid())));
  EXPECT_EQ(keeper.HeldPath(), store::CanonicalSessionPath(mine)) << "the previous lease stays held";
  // SIGKILL runs no destructor, so the lease has to become free without a call to Release.
  child.Kill(SIGKILL);
  // Reaping the child first makes sure that the holder is gone before the next attempt.
  child.Wait();
  EXPECT_FALSE(keeper.Rebind(theirs)) << "the dead holder's lease is free";
  keeper.Release();
}

}  // namespace
}  // namespace qm::control
