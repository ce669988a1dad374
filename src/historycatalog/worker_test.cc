/*
 * Drives the worker thread into known states and checks what callers can see. Several tests queue
 * a transcript and then hold the worker, either inside its first publish or behind a running
 * foreground turn, so that requests pile up predictably. After the release they wait with Flush,
 * which covers queued paths and dirty roots, or with eventually, which also suits roots in the
 * channel. The remaining tests advance a manual clock to fire the reconcile ticker and close one
 * catalog from several threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/foreground.h"
#include "historycatalog/catalog_test.h"

namespace qm::historycatalog {
namespace {

namespace fs = std::filesystem;

// Holds the worker inside its first publish until released.
class gate : public RevisionObserver {
 public:
  // Called by the worker, so blocking here keeps it from taking more work. The record is made
  // before the wait, and once open is set later publishes pass straight through. reasons[i] and
  // pendings[i] belong to the same publish.
  void OnRevision(const historycatalog::Status& st, const std::vector<std::string>&, std::string_view reason) override {
    std::unique_lock lock(mu);
    reasons.emplace_back(reason);
    pendings.push_back(st.Pending);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void awaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::vector<std::string> reasons;
  std::vector<int64_t> pendings;
};

using WorkerTest = CatalogFixture;

TEST_F(WorkerTest, RequestsMergeWhileWaitingAndAFullQueueFallsBackToTheRootsScan) {
  auto g = std::make_shared<gate>();
  Options o;
  o.OnRevision = g;
  auto cat = open(o);
  save("first.jsonl", {msg("user", "first words")});
  ASSERT_TRUE(cat->EnqueuePath(pathOf("first.jsonl"), projectRoot()));
  g->awaitEntered();  // the worker is busy from here on

  Root other = projectRoot();
  other.Source = "global";
  store::SessionPersistEvent e;
  e.Path = pathOf("x.jsonl");
  e.AppendFrom = 12;
  EXPECT_TRUE(cat->EnqueuePersist(projectRoot(), e));
  e.AppendFrom = 10;
  EXPECT_TRUE(cat->EnqueuePersist(other, e));
  ASSERT_TRUE(cat->waiting(e.Path));
  // 12 then 10 leaves 10, with the later root. The rewrite below then turns it into -1, even
  // though the event still carries 10.
  EXPECT_EQ(cat->waiting(e.Path)->second, 10);
  EXPECT_EQ(cat->waiting(e.Path)->first.Source, "global");
  e.Rewrite = true;
  EXPECT_TRUE(cat->EnqueuePersist(other, e));
  EXPECT_EQ(cat->waiting(e.Path)->second, -1);

  // 1,023 more fill the queue of 1,024; the next is refused and its root is
  // owed a scan instead.
  for (int i = 0; i < 1023; ++i) {
    // x.jsonl already holds one place and first.jsonl has left the queue, so these end exactly at
    // 1,024. No such files are saved; the names just take up room.
    ASSERT_TRUE(cat->EnqueuePath(pathOf("gone-" + std::to_string(i) + ".jsonl"), projectRoot())) << i;
  }
  save("late.jsonl", {msg("user", "late words")});
  // The root channel is separate from the path queue, so this succeeds while that is full. It is
  // needed because a dirty root is scanned only when it is registered.
  ASSERT_TRUE(cat->RegisterRoot(projectRoot()));
  EXPECT_FALSE(cat->EnqueuePath(pathOf("late.jsonl"), projectRoot()));
  EXPECT_FALSE(cat->waiting(pathOf("late.jsonl")));
  g->release();
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(find(cat, "late").size(), 1u);
  EXPECT_EQ(find(cat, "first").size(), 1u);
  EXPECT_EQ(cat->Status().Pending, 0);
  EXPECT_TRUE(cat->registeredRoots().contains(sessions()));
}

TEST_F(WorkerTest, RootsAreRegisteredCleanedOnceAndScopedProjectOrGlobal) {
  auto g = std::make_shared<gate>();
  Options o;
  o.OnRevision = g;
  auto cat = open(o);
  save("a.jsonl", {msg("user", "a")});
  ASSERT_TRUE(cat->EnqueuePath(pathOf("a.jsonl"), projectRoot()));
  g->awaitEntered();
  const size_t before = static_cast<size_t>(cat->Status().Pending);
  EXPECT_FALSE(cat->RegisterRoot({"  ", "project", "project", "/w", false, false}));
  EXPECT_TRUE(cat->RegisterRoot({"/r//one/./", "project", "project", "/w", false, false}));
  EXPECT_TRUE(cat->RegisterRoot({"/r/one", "archive", "", "/w", false, true}));
  EXPECT_TRUE(cat->RegisterRoot({"/r/two", "global", "Project", "/w", false, false}));
  // Three calls were accepted, but two name the same cleaned path, so Pending rises by two.
  EXPECT_EQ(static_cast<size_t>(cat->Status().Pending), before + 2);
  auto roots = cat->registeredRoots();
  ASSERT_TRUE(roots.contains("/r/one"));
  // The later registration replaced the first one; its empty scope became global, which cleared
  // /w.
  EXPECT_EQ(roots["/r/one"], (Root{"/r/one", "archive", "global", "", false, true}));
  EXPECT_EQ(roots["/r/two"], (Root{"/r/two", "global", "global", "", false, false}));
  // 64 roots wait in the channel at most; the next is owed as a dirty root.
  int accepted = 0;
  for (int i = 0; i < 70; ++i) accepted += cat->RegisterRoot({"/many/" + std::to_string(i), "global", "global", ""});
  // The channel does not merge: both calls for /r/one hold a place, as does /r/two, so 61 of the
  // 70 fit and 9 become dirty roots.
  EXPECT_EQ(accepted, 64 - 3);
  g->release();
  ASSERT_FALSE(cat->Flush(Background()));
  // The root is read back from the source's row in the database, which never.jsonl does not have
  // and the indexed a.jsonl does.
  EXPECT_FALSE(cat->EnqueueExisting(Background(), pathOf("never.jsonl")));
  EXPECT_TRUE(cat->EnqueueExisting(Background(), pathOf("a.jsonl")));
}

// A root that waits for its first scan counts as pending, also after another
// root's scan has refreshed the status.
TEST_F(WorkerTest, RootsWaitingForTheirFirstScanStayPending) {
  auto g = std::make_shared<gate>();
  Options o;
  o.OnRevision = g;
  auto cat = open(o);
  save("a.jsonl", {msg("user", "a")});
  ASSERT_TRUE(cat->EnqueuePath(pathOf("a.jsonl"), projectRoot()));
  g->awaitEntered();
  ASSERT_TRUE(cat->RegisterRoot(projectRoot()));
  ASSERT_TRUE(cat->RegisterRoot({(dir() / "none").string(), "global", "global", ""}));
  g->release();
  // Flush would not do here, as it does not wait for roots in the channel.
  ASSERT_TRUE(eventually([&] { return cat->Status().Pending == 0; }));
  std::lock_guard lock(g->mu);
  // source-indexed (queue), reconcile of the first root, reconcile of the second.
  ASSERT_EQ(g->reasons, (std::vector<std::string>{"source-indexed", "reconcile", "reconcile"}));
  EXPECT_EQ(g->pendings[1], 1) << "the second root had not been scanned yet";
  EXPECT_EQ(g->pendings[2], 0);
}

TEST_F(WorkerTest, TheTickReconcilesEveryRootAndAQuietTickWritesNothing) {
  auto cat = open();
  save("a.jsonl", {msg("user", "alpha")});
  ASSERT_TRUE(cat->RegisterRoot(projectRoot()));
  ASSERT_TRUE(eventually([&] { return cat->Status().Pending == 0 && find(cat, "alpha").size() == 1; }));
  const size_t published = observer->Reasons().size();
  // Nothing changed: the tick's scan finds the same signature.
  clock.Advance(std::chrono::seconds(300));
  // A single timer is back once the callback has re-armed it, which it does after setting the tick
  // flag.
  ASSERT_TRUE(eventually([&] { return clock.PendingTimers() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(cat->Flush(Background()));

  // A transcript nobody queued is found by the next tick's scan.
  save("b.jsonl", {msg("user", "beta")});
  EXPECT_TRUE(find(cat, "beta").empty());
  clock.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(eventually([&] {
    (void)cat->Flush(Background());
    // Flush does not cover a pending tick, so one call may come too early and the pair is
    // repeated.
    return find(cat, "beta").size() == 1;
  }));
  auto reasons = observer->Reasons();
  // The quiet tick added nothing: both reasons come from the scan that found b.jsonl.
  EXPECT_EQ(std::vector<std::string>(reasons.begin() + static_cast<std::ptrdiff_t>(published), reasons.end()),
            (std::vector<std::string>{"source-indexed", "reconcile"}));
}

TEST_F(WorkerTest, CloseIsOnceAndSaysTheSameToEveryCaller) {
  auto cat = open();
  save("a.jsonl", {msg("user", "alpha")});
  ASSERT_TRUE(cat->RegisterRoot(projectRoot()));
  std::vector<Error> results(4);
  std::vector<std::jthread> closers;
  for (auto& r : results) closers.emplace_back([&cat, &r] { r = cat->Close(Background()); });
  // Destroying the threads joins them, so the results are complete before they are read.
  closers.clear();
  for (const Error& r : results) EXPECT_FALSE(r);
  EXPECT_FALSE(cat->Close(Background()));
  // Closed: nothing is taken and a flush answers at once.
  EXPECT_FALSE(cat->EnqueuePath(pathOf("a.jsonl"), projectRoot()));
  EXPECT_FALSE(cat->Flush(Background()));
}

TEST_F(WorkerTest, IndexingWaitsForTheRunningTurnAndNeverHoldsTheClose) {
  save("a.jsonl", {msg("user", "where does the parser start"), msg("assistant", "in main")});
  {
    auto cat = open();
    std::optional<foreground::Scope> turn(std::in_place);
    ASSERT_TRUE(cat->EnqueuePath(pathOf("a.jsonl"), projectRoot()));
    // One waiter means that the worker is held in indexQueued, before it has taken the entry out
    // of paths_.
    ASSERT_TRUE(eventually([] { return foreground::Waiting() == 1; }));
    EXPECT_TRUE(find(cat, "parser").empty());
    // Saves made meanwhile wait as one entry.
    EXPECT_TRUE(cat->waiting(pathOf("a.jsonl")));
    turn.reset();
    ASSERT_FALSE(cat->Flush(Background()));
    EXPECT_EQ(find(cat, "parser").size(), 1u);
  }
  save("b.jsonl", {msg("user", "the lexer too")});
  auto cat = open();
  foreground::Scope turn;
  ASSERT_TRUE(cat->EnqueuePath(pathOf("b.jsonl"), projectRoot()));
  ASSERT_TRUE(eventually([] { return foreground::Waiting() == 1; }));
  // The turn lasts until the end of the test, so the worker has to be freed by the cancellation
  // that Close makes. The 20 seconds turn a hang into a failed check.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  EXPECT_FALSE(cat->Close(ctx));
  cancel(Error());
  EXPECT_EQ(foreground::Waiting(), 0);
}

}  // namespace
}  // namespace qm::historycatalog
