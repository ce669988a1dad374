/*
 * Exercises session leases, the write authorities issued under them and the removal guard, against
 * real files in a temporary folder. The tests take a lease, ask who holds it, then release,
 * convert or reclaim it, checking both the answers in this process and the sidecar files left on
 * disk. Saves are tied in through beginSave and endSave: a release has to wait for the open ones,
 * and an authority stops being valid once its lease is released or converted. LeaseProcessTest
 * needs a second process, so it spawns a child that runs LeaseChild.Holder and later kills it.
 */
#include "store/lease.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/env.h"
#include "platform/host.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/paths.h"
#include "store/session.h"
#include "testing/child_process.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

using testing::IsOk;

class LeaseTest : public testing::TempDirTest {
 protected:
  std::string session() const { return (dir() / "s.jsonl").string(); }
  // The suffix goes after the whole session name, so ".lock" gives s.jsonl.lock and not s.lock.
  // Both parts become std::string because a string and a string_view cannot be joined with +.
  std::filesystem::path file(std::string_view suffix) const { return std::string(session()) + std::string(suffix); }
};

TEST_F(LeaseTest, OneHolderPerProcessAndReleaseRemovesItsFiles) {
  auto first = TryAcquireSessionLease(session());
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(session()));
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(session()));
  EXPECT_TRUE(std::filesystem::exists(file(".lease.lock")));
  auto info = LoadSessionLeaseInfo(session());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->WriterID, SessionWriterID());
  EXPECT_EQ(info->PID, platform::ProcessID());
  EXPECT_EQ(info->SessionPath, CanonicalSessionPath(session()));

  // A lease is not reentrant: the same process asking again is refused like a stranger, and the
  // error names this process's own writer ID as the holder.
  auto second = TryAcquireSessionLease(session());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrSessionLeaseHeld));
  EXPECT_EQ(second.error().Message(), "session lease held by another runtime: " + CanonicalSessionPath(session()) +
                                          " is held by " + SessionWriterID());
  const auto* err = As<SessionLeaseError>(second.error());
  ASSERT_NE(err, nullptr);
  ASSERT_TRUE(err->Info);

  // Release has to sweep this file as well as the lease's own. It is called twice because a
  // repeated release must leave the result unchanged.
  testing::WriteFile(file(".lock"), "");  // a save lock left by a save
  (*first)->Release();
  (*first)->Release();
  EXPECT_FALSE(SessionLeaseHeldByCurrentRuntime(session()));
  for (const char* gone : {".lease.lock", ".lease.json", ".lock"}) {
    EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
  }
  auto again = TryAcquireSessionLease(session());
  ASSERT_THAT(again, IsOk());
  // The released lease object still answers ownerID, which shows that a new lease on the same path
  // gets a new identity.
  EXPECT_NE((*again)->ownerID(), (*first)->ownerID());
  (*again)->Release();
  // A path of blanks only is no session: it cannot be leased and is not reported as held.
  EXPECT_FALSE(TryAcquireSessionLease("  "));
  EXPECT_FALSE(SessionLeaseHeldByCurrentRuntime(" "));
}

TEST_F(LeaseTest, ReleaseWaitsForTheSavesUnderTheLease) {
  auto lease = TryAcquireSessionLease(session());
  ASSERT_THAT(lease, IsOk());
  // With one save open, Release has to block until the matching endSave.
  ASSERT_TRUE((*lease)->beginSave());
  // Atomic because the releaser thread writes it while this thread reads it.
  std::atomic<bool> done{false};
  std::jthread releaser([&] {
    (*lease)->Release();
    done = true;
  });
  // Gives the thread time to get into Release. A slow start cannot fail the check below, since
  // done is still false then too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // The lease still counts as held while Release waits, so nobody else can step in during the last
  // save.
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(session()));
  (*lease)->endSave();
  releaser.join();
  EXPECT_TRUE(done.load());
  // Once released, a lease admits no further save.
  EXPECT_FALSE((*lease)->beginSave());
}

TEST_F(LeaseTest, StaleInformationIsDeletedWhenTheLockIsFree) {
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(session())) << "no information, no probe";
  SessionLeaseInfo dead = newSessionLeaseInfo(CanonicalSessionPath(session()));
  // The process number and the writer ID both differ from this process's, while no lock is held:
  // the picture a vanished holder leaves behind.
  dead.PID = 999999;
  dead.WriterID = "elsewhere-999999-0000000000000000";
  ASSERT_THAT(SaveSessionLeaseInfo(session(), dead), IsOk());
  // Has to run before the next query, because that query deletes the information this refusal is
  // based on.
  auto refused = TryReclaimCurrentProcessSessionLease(session());
  ASSERT_FALSE(refused) << "another process's lease is never reclaimed, even when it is gone";
  EXPECT_TRUE(Is(refused.error(), ErrSessionLeaseHeld));
  // The probe finds the lock free, so the answer is no and the outdated information file goes with
  // it.
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(session()));
  EXPECT_FALSE(std::filesystem::exists(file(".lease.json")));

  // Information that cannot be decoded is treated like outdated information: nobody holds the
  // session and the file is removed.
  testing::WriteFile(file(".lease.json"), "{broken");
  EXPECT_FALSE(SessionLeaseHeldByOtherRuntime(session()));
  EXPECT_FALSE(std::filesystem::exists(file(".lease.json")));

  // Information naming this process with a free lock: reclaimed.
  ASSERT_THAT(SaveSessionLeaseInfo(session(), newSessionLeaseInfo(CanonicalSessionPath(session()))), IsOk());
  auto reclaimed = TryReclaimCurrentProcessSessionLease(session());
  ASSERT_THAT(reclaimed, IsOk());
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(session()));
  (*reclaimed)->Release();
}

TEST_F(LeaseTest, UnleasedWritesAreReportedOncePerSession) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the previous output has to be put back before this
  // function ends.
  auto prev = log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  observeUnleasedSessionWrite(session(), 1);
  // The second write to the same session adds no line even though its mode differs; that is why
  // the one line below says mode=1.
  observeUnleasedSessionWrite(session(), 0);
  auto lease = TryAcquireSessionLease((dir() / "held.jsonl").string());
  ASSERT_THAT(lease, IsOk());
  // A write under a held lease is not reported, so the count stays at one.
  observeUnleasedSessionWrite((dir() / "held.jsonl").string(), 0);
  (*lease)->Release();
  log::SetOutput(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("session: save without a held lease"), std::string::npos) << lines[0];
  // The value starts right after the equals sign with the file name, so the folder is not logged.
  EXPECT_NE(lines[0].find("path=s.jsonl"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mode=1"), std::string::npos) << lines[0];
}

TEST_F(LeaseTest, StaleSidecarsGoOnlyWhenNobodyHoldsThem) {
  testing::WriteFile(file(".lock"), "");
  testing::WriteFile(file(".lease.lock"), "");
  testing::WriteFile(file(".lease.json"), "{}");
  // Held through a separate handle, so the sweep below meets a busy lock. It reports success all
  // the same and just leaves the file.
  auto held = tryTakeSessionLockFile(file(".lock").string());
  ASSERT_THAT(held, IsOk());
  EXPECT_THAT(removeStaleSessionLockSidecar(session(), file(".lock").string()), IsOk());
  EXPECT_TRUE(std::filesystem::exists(file(".lock"))) << "held: kept";
  held->Unlock();
  EXPECT_THAT(removeStaleSessionLockSidecar(session(), file(".lock").string()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(file(".lock")));
  EXPECT_THAT(removeStaleSessionLeaseInfoSidecar(session(), file(".lease.json").string()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(file(".lease.json")));
  EXPECT_TRUE(std::filesystem::exists(file(".lease.lock"))) << "the info sweep keeps the lock file";
  EXPECT_THAT(removeStaleSessionLeaseLockSidecar(session(), file(".lease.lock").string()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(file(".lease.lock")));
}

TEST(LeaseChild, Holder) {
  // In an ordinary run the role does not match, so the test is skipped instead of sleeping for a
  // minute.
  if (testing::ChildRole() != "lease-holder") GTEST_SKIP() << "runs only as a multi-process child";
  auto lease = TryAcquireSessionLease(platform::Getenv("QM_LEASE_SESSION"));
  ASSERT_TRUE(lease);
  // Sent only after the lease is taken, so the parent can read this line as proof that it is held.
  testing::ChildReport("held");
  // Keeps the lease object in scope. The parent kills the process long before the 60 seconds are
  // over.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(LeaseProcessTest, AnotherProcessHoldsUntilItDies) {
  // A child must not get past this line, or it would spawn children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  auto child = testing::ChildProcess::SpawnSelf("LeaseChild.Holder", "lease-holder", {{"QM_LEASE_SESSION", session}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), "held");
  auto refused = TryAcquireSessionLease(session);
  ASSERT_FALSE(refused);
  const auto* err = As<SessionLeaseError>(refused.error());
  ASSERT_NE(err, nullptr);
  ASSERT_TRUE(err->Info);
  EXPECT_EQ(err->Info->PID, child.pid());
  EXPECT_TRUE(SessionLeaseHeldByOtherRuntime(session));
  EXPECT_FALSE(TryReclaimCurrentProcessSessionLease(session));
  // SIGKILL cannot be caught, so no destructor or Release runs in the child and its information
  // file stays behind.
  child.Kill(SIGKILL);
  // The child has to be gone before the next attempt, otherwise its lock could still be in force.
  child.Wait();
  auto taken = TryAcquireSessionLease(session);
  ASSERT_THAT(taken, IsOk());
  EXPECT_EQ(LoadSessionLeaseInfo(session)->PID, platform::ProcessID()) << "the information is overwritten";
  (*taken)->Release();
}

}  // namespace
}  // namespace qm::store

namespace qm::store {
namespace {

TEST_F(LeaseTest, WriteAuthorityGatesTheSavesOfASession) {
  Session free_session;
  auto finish = requireWriteAuthorityForSave(&free_session, session());
  ASSERT_THAT(finish, IsOk()) << "never bound: saves freely";
  (*finish)();
  // Without a session there is nothing to check against, which counts as a missing authority and
  // not as a free save.
  EXPECT_THAT(requireWriteAuthorityForSave(nullptr, session()), testing::ErrorIs(ErrSessionWriteAuthorityMissing));

  Session s;
  // Requiring an authority without binding one blocks the save, unlike the never bound session
  // above.
  s.RequireWriteAuthority();
  EXPECT_THAT(requireWriteAuthorityForSave(&s, session()), testing::HasMessage("session write authority missing"));

  auto lease = TryAcquireSessionLease(session());
  ASSERT_THAT(lease, IsOk());
  // Generation 0 is refused even on a held lease; the numbers used here start at 1.
  auto zero = (*lease)->IssueWriteAuthority(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Message().starts_with("session write authority missing")) << zero.error().Message();
  auto gen1 = (*lease)->IssueWriteAuthority(1);
  ASSERT_THAT(gen1, IsOk());
  s.BindWriteAuthority(*gen1);
  EXPECT_TRUE(s.hasValidWriteAuthority((dir() / "." / "s.jsonl").string())) << "another spelling of the same file";
  EXPECT_FALSE(s.authorityErrorForPath(session()));
  // An authority covers only the path its lease was taken for.
  EXPECT_THAT(requireWriteAuthorityForSave(&s, (dir() / "other.jsonl").string()),
              testing::ErrorIs(ErrSessionWriteAuthorityStale));

  // A save in progress holds the release back; its finish counts once.
  auto save = requireWriteAuthorityForSave(&s, session());
  ASSERT_THAT(save, IsOk());
  auto gen2 = (*lease)->IssueWriteAuthority(2);
  ASSERT_THAT(gen2, IsOk());
  // The session is still bound to the first token, so its next save is refused as stale although
  // the lease itself is held.
  EXPECT_FALSE((*gen1)->Valid()) << "a newer token retires the older";
  EXPECT_THAT(requireWriteAuthorityForSave(&s, session()), testing::HasMessage("session write authority stale"));
  EXPECT_TRUE(Is(s.authorityErrorForPath(session()), ErrSessionWriteAuthorityStale));
  // Two saves are now open. Calling the first finish twice may close only one of them; if it
  // counted twice, none would be left and the release below would not wait.
  ASSERT_TRUE((*lease)->beginSave());
  (*save)();
  (*save)();
  std::atomic<bool> released{false};
  std::jthread releaser([&] {
    (*lease)->Release();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(released.load()) << "the second save is still running";
  (*lease)->endSave();
  releaser.join();
  // Release retires the newest token as well, and the lease issues no more afterwards.
  EXPECT_FALSE((*gen2)->Valid());
  EXPECT_THAT((*lease)->IssueWriteAuthority(3), testing::ErrorIs(ErrSessionWriteAuthorityStale));

  s.ClearWriteAuthority();
  EXPECT_TRUE(s.WriteAuthorityRequired()) << "clearing keeps the requirement";
  EXPECT_THAT(requireWriteAuthorityForSave(&s, session()), testing::ErrorIs(ErrSessionWriteAuthorityMissing));
}

}  // namespace
}  // namespace qm::store

namespace qm::store {
namespace {

TEST_F(LeaseTest, RemovalGuardExcludesLeasesAndSaves) {
  auto lease = TryAcquireSessionLease(session());
  ASSERT_THAT(lease, IsOk());
  // The guard is refused even to the process that holds the lease; it has to convert that lease
  // instead.
  EXPECT_THAT(TryAcquireSessionRemovalGuard(session()), testing::ErrorIs(ErrSessionLeaseHeld));
  auto auth = (*lease)->IssueWriteAuthority(7);
  ASSERT_THAT(auth, IsOk());

  auto guard = TryConvertToRemovalGuard(*lease);
  ASSERT_THAT(guard, IsOk());
  EXPECT_FALSE((*auth)->Valid()) << "authorities stop with the conversion";
  // The two queries differ on purpose: the lease no longer counts as held, yet the path stays
  // claimed in this process so that no new lease can slip in.
  EXPECT_FALSE(SessionLeaseHeldByCurrentRuntime(session()));
  EXPECT_TRUE(sessionLeaseHeldLocally(session())) << "the claim stays while the guard holds";
  EXPECT_THAT(TryAcquireSessionLease(session()), testing::ErrorIs(ErrSessionLeaseHeld));
  auto restored = guard->RestoreSessionLease();
  ASSERT_THAT(restored, IsOk());
  // Restoring gives back the same owner identity, unlike a fresh acquisition.
  EXPECT_EQ((*restored)->ownerID(), (*lease)->ownerID());
  EXPECT_TRUE(SessionLeaseHeldByCurrentRuntime(session()));
  EXPECT_FALSE((*auth)->Valid()) << "an authority issued before stays invalid";
  // The first restore used up the guard, so there is nothing left to give back.
  EXPECT_THAT(guard->RestoreSessionLease(), testing::HasMessage("removal guard cannot restore a session lease"));
  (*restored)->Release();

  // A save holding the save lock keeps the guard out.
  auto save = tryTakeSessionLockFile(SessionFileLock(session()));
  ASSERT_THAT(save, IsOk());
  EXPECT_THAT(TryAcquireSessionRemovalGuard(session()), testing::ErrorIs(ErrSessionLeaseHeld));
  save->Unlock();

  auto direct = TryAcquireSessionRemovalGuard(session());
  ASSERT_THAT(direct, IsOk());
  EXPECT_THAT(TryAcquireSessionLease(session()), testing::ErrorIs(ErrSessionLeaseHeld));
  // Removes the sidecars and gives up the claim in one step, so the acquisition at the end
  // succeeds from a clean folder.
  ASSERT_THAT(direct->RemoveSidecarsAndRelease(), IsOk());
  for (const char* gone : {".lock", ".lease.lock", ".lease.json"}) {
    EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
  }
  auto again = TryAcquireSessionLease(session());
  ASSERT_THAT(again, IsOk());
  (*again)->Release();
}

}  // namespace
}  // namespace qm::store
