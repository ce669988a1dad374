/*
 * Drives the indexed searcher, its tool and the shared catalog manager through opening, searching,
 * stale transcripts, failed opens and closing. The manager is one per process, so the fixture
 * closes it around each test, and a scoped opener points its catalog at a database in the test's
 * own folder. Building a searcher starts the open on another thread. Tests therefore either hold
 * that open at a known point with heldOpener or poll until the catalog appears and its pending
 * count reaches zero. The opener must be in place before the first searcher is built, because the
 * manager picks it up when the open starts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "history/manager.h"
#include "history/searcher_internal.h"
#include "projectiondb/sqlite.h"
#include "provider/message.h"
#include "store/session.h"
#include "testing/temp_dir.h"

namespace qm::history {
namespace {

namespace fs = std::filesystem;

provider::Message said(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Polls every 10 ms for up to 20 seconds. The last call after the loop still counts a condition
// that came true during the final sleep.
bool settled(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// An opener held until the test lets it go on.
class heldOpener {
 public:
  // Runs on the manager's opening thread and blocks there. The catalog is opened with Background()
  // and not with ctx, so a cancelled attempt still yields a real catalog, which the manager then
  // has to dispose of.
  Result<historycatalog::CatalogPtr> open(const Context& ctx, historycatalog::Options o, const std::string& path) {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // Without endsOnCancel a cancelled context does not end the wait; release() is then the sole
      // way on.
      cv_.wait(lock, [&] { return released_ || (cancelAware_ && ctx.Done()); });
    }
    if (fail_) return Fail(Error::New("cannot open"));
    o.Path = path;
    return historycatalog::Catalog::Open(Background(), o);
  }
  // The flag stays set, so a release before the open arrives lets it pass straight through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void awaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // Call this before a searcher is built: open() reads the flag outside the lock.
  void failing() { fail_ = true; }
  // The attempt ends once its context is cancelled (it then still opens).
  void endsOnCancel(const Context& watch) {
    cancelAware_ = true;
    watch.OnDone([this] {
      // Cancellation changes ctx outside mu_. Taking the lock here keeps the notification from
      // falling between the waiter's check of ctx.Done() and its sleep, where it would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, fail_ = false, cancelAware_ = false;
};

class IndexedTest : public qm::testing::TempDirTest {
 protected:
  // An Error converts to true when it holds one, so ASSERT_FALSE means the close succeeded. A
  // catalog left by an earlier test would otherwise be reused and the test's own opener never
  // called.
  void SetUp() override { ASSERT_FALSE(CloseSharedCatalog(Background())); }
  void TearDown() override { EXPECT_FALSE(CloseSharedCatalog(Background())); }

  std::string project() const { return (dir() / "sessions").string(); }
  std::string global() const { return (dir() / "global").string(); }
  std::string archive() const { return (dir() / "archive").string(); }
  std::string dbPath() const { return (dir() / "cache" / "v1.sqlite").string(); }

  // The caller must keep the returned object: its destructor puts the previous opener back.
  ScopedCatalogOpener directOpener() {
    return ScopedCatalogOpener([path = dbPath()](const Context& ctx, historycatalog::Options o) {
      o.Path = path;
      return historycatalog::Catalog::Open(ctx, o);
    });
  }

  // Saved through the store, with the program's observer installed.
  store::SessionPtr save(const std::string& path, const std::vector<provider::Message>& msgs, bool observed = true) {
    auto s = std::make_shared<store::Session>();
    // Unobserved saves leave the catalog to learn of the file by scanning its roots, or to be
    // caught out by a changed file.
    if (observed) s->SetPersistObserver(NewPersistObserver());
    for (const auto& m : msgs) s->Add(m);
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(s->Save(path));
    return s;
  }

  historycatalog::CatalogPtr awaitCatalog() {
    historycatalog::CatalogPtr cat;
    // The condition also stores what it found, so after a timeout the returned pointer is null and
    // the expectation has already failed.
    EXPECT_TRUE(settled([&] { return (cat = sharedCatalogManager().get()) != nullptr; }));
    return cat;
  }
  // Until every registered root has been scanned.
  void settle(const historycatalog::CatalogPtr& cat) {
    ASSERT_TRUE(settled([&] {
      (void)cat->Flush(Background());
      return cat->Status().Pending == 0;
    }));
  }

  std::string run(const tool::ToolPtr& t, const nlohmann::json& args) {
    auto r = t->Execute(Background(), args.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
};

TEST_F(IndexedTest, SearchesTheCatalogOnceItIsOpenAndChecksEachHitAgainstItsTranscript) {
  heldOpener held;
  ScopedCatalogOpener seam([&, path = dbPath()](const Context& ctx, historycatalog::Options o) {
    return held.open(ctx, o, path);
  });
  const std::string a = project() + "/a.jsonl";
  // Saved without an observer and before the catalog exists, so the hits further down can come
  // from nothing but the scan of the registered roots.
  auto session = save(a, {said("user", "fix the parser crash"), said("assistant", "the parser now checks its depth")}, false);
  // The tool's searcher starts the open. The second searcher finds one under way and joins it, so
  // the opener runs once.
  auto tool = NewIndexedTool(project(), global(), archive());
  IndexedSearcher searcher(project(), global(), archive());
  // From here until release() the open is known to be stuck, which makes the "opening" checks
  // independent of timing.
  held.awaitEntered();

  // Still opening: no hits, no error, and the notice says so.
  auto early = searcher.Search(Background(), {"parser", "", {}, "", 0});
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  EXPECT_EQ(searcher.IndexStatus().State, "opening");
  EXPECT_EQ(searcher.IndexStatus().Pending, 1);
  EXPECT_TRUE(run(tool, {{"operation", "search"}, {"query", "parser"}})
                  .starts_with("History index is still building (0/0); results may be incomplete.\n\n"
                               "No saved session history matched \"parser\"."));

  held.release();
  auto cat = awaitCatalog();
  settle(cat);
  auto hits = searcher.Search(Background(), {"parser", "", {}, "", 0});
  ASSERT_TRUE(hits) << hits.error().Message();
  // One hit for the user message and one for the assistant's.
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].SessionPath, a);
  EXPECT_EQ((*hits)[0].SessionID, "a");
  EXPECT_EQ((*hits)[0].Source, "project");
  const std::string text = run(tool, {{"operation", "search"}, {"query", "parser"}});
  EXPECT_TRUE(text.starts_with("History search results for \"parser\":\n\n1. score=")) << text;
  EXPECT_NE(text.find("session_id=a message_index=0 kind=user_text role=user\n"), std::string::npos) << text;

  // Saved again behind the catalog's back: the old candidates are no hits,
  // and the transcript is queued again.
  session->Add(said("user", "now about the lexer"));
  ASSERT_TRUE(session->Save(a));
  auto stale = searcher.Search(Background(), {"parser", "", {}, "", 0});
  ASSERT_TRUE(stale);
  // Messages 0 and 1 still contain "parser", but the saved content's digest no longer matches the
  // indexed one, and that rules out the whole transcript. The search itself queued the file again.
  EXPECT_TRUE(stale->empty());
  // Waits for the queued file to be indexed again; after that the new message and both old ones
  // are found.
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(searcher.Search(Background(), {"lexer", "", {}, "", 0})->size(), 1u);
  EXPECT_EQ(searcher.Search(Background(), {"parser", "", {}, "", 0})->size(), 2u);

  EXPECT_EQ(run(tool, {{"operation", "around"}, {"session_path", "/etc/passwd"}, {"message_index", 0}}),
            "ERR: session_path is outside the configured history roots");
  // Message 2 with one neighbour on each side. The transcript ends at 2, so the window is messages
  // 1 and 2.
  auto around = searcher.Around(Background(), {a, 2, 1, 1});
  ASSERT_TRUE(around);
  ASSERT_EQ(around->size(), 2u);
  EXPECT_EQ(around->back().Text, "[2 user]\nnow about the lexer");
}

TEST_F(IndexedTest, RootsFollowTheFoldersAndTheScope) {
  auto seam = directOpener();
  IndexedSearcher three(project(), global(), archive());
  EXPECT_EQ(three.rootsFor("project"), (std::vector<std::string>{project(), project() + "/subagents"}));
  EXPECT_EQ(three.rootsFor("global"), (std::vector<std::string>{project(), project() + "/subagents", global(),
                                                                global() + "/subagents", archive()}));
  EXPECT_TRUE(three.roots().back().Archive);
  EXPECT_EQ(three.roots()[2].WorkspaceRoot, "");
  // The trailing slash disappears when the paths are cleaned, so global equals project and adds no
  // roots. Three are left: the sessions, their sub-agents and the archive.
  IndexedSearcher same(project(), project() + "/", archive());
  EXPECT_EQ(same.roots().size(), 3u);
  // Four candidates are fetched per wanted hit, to leave spares for those dropped as stale, capped
  // at 200: 60 * 4 = 240 becomes 200.
  EXPECT_EQ(indexedCandidateLimit(3), 12);
  EXPECT_EQ(indexedCandidateLimit(20), 80);
  EXPECT_EQ(indexedCandidateLimit(60), 200);

  // Limit 3 of many: at most three hits.
  std::vector<provider::Message> many;
  for (int i = 0; i < 30; ++i) many.push_back(said("user", "parser step"));
  save(project() + "/m.jsonl", many);
  save(archive() + "/old.jsonl", {said("user", "archived parser")});
  auto cat = awaitCatalog();
  settle(cat);
  // Limit 3 asks the catalog for up to 12 candidates, and the checked hits are then cut to 3.
  auto hits = three.Search(Background(), {"parser", "project", {}, "", 3});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);
  auto wide = three.Search(Background(), {"archived", "global", {}, "", 0});
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 1u);
  EXPECT_EQ((*wide)[0].Source, "archive");
  EXPECT_TRUE(three.Search(Background(), {"archived", "project", {}, "", 0})->empty());
}

TEST_F(IndexedTest, SavesReachTheCatalogUnderTheLongestRoot) {
  auto seam = directOpener();
  auto observer = NewPersistObserver();
  store::SessionPersistEvent outside;
  // This path lies below the project folder, so the refusal that follows can come from nothing but
  // the absent catalog.
  outside.Path = project() + "/a.jsonl";
  EXPECT_FALSE(observer->EnqueueSessionPersist(outside)) << "no catalog yet";
  IndexedSearcher searcher(project(), global(), archive());
  auto cat = awaitCatalog();
  settle(cat);
  // Now the catalog is open and the path is what fails: no registered root holds it.
  outside.Path = (dir() / "elsewhere" / "a.jsonl").string();
  EXPECT_FALSE(observer->EnqueueSessionPersist(outside));

  // Both the sessions folder and its subagents folder hold this path. The Root checked at the end
  // shows that the longer one was chosen.
  const std::string sub = project() + "/subagents/sa_1.jsonl";
  save(sub, {said("user", "delegated parser work")});
  // Saving just queues the work, so the catalog has to be flushed before it is searched directly.
  ASSERT_FALSE(FlushSharedCatalog(Background()));
  historycatalog::SearchQuery q;
  q.Query = "delegated";
  auto found = cat->Search(Background(), q);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Candidates.size(), 1u);
  EXPECT_EQ(found->Candidates[0].Root, project() + "/subagents");
}

TEST_F(IndexedTest, ADegradedCatalogOrAFailedOpenIsNotBuilding) {
  // A file of a newer schema: the catalog runs in memory, "degraded".
  fs::create_directories(fs::path(dbPath()).parent_path());
  {
    // The database is prepared and closed in its own block, before the catalog opens the same
    // file.
    auto pool = projectiondb::DB::Create(dbPath(), false, 1, 1);
    ASSERT_TRUE(pool->Exec(Background(), "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at "
                                         "INTEGER NOT NULL);INSERT INTO schema_migrations VALUES(9,0)"));
    (void)pool->Close();
  }
  {
    auto seam = directOpener();
    save(project() + "/a.jsonl", {said("user", "parser")}, false);
    // A transcript that cannot be read counts as failed, not as still to do.
    fs::create_directories(project());
    std::ofstream(project() + "/bad.jsonl") << "{\"role\": oops\n";
    auto tool = NewIndexedTool(project(), global(), archive());
    auto cat = awaitCatalog();
    settle(cat);
    EXPECT_EQ(cat->Status().State, "degraded");
    // The good and the bad transcript both count in the total. The bad one is failed and no longer
    // pending, so settle() can finish and the tool shows no "still building" notice.
    EXPECT_EQ(cat->Status().Total, 2);
    EXPECT_EQ(cat->Status().Failed, 1);
    const std::string out = run(tool, {{"operation", "search"}, {"query", "parser"}});
    EXPECT_TRUE(out.starts_with("History search results for")) << out;
    // The next part needs a fresh open. With this catalog still published, building a tool would
    // reuse it and the failing opener would not run.
    ASSERT_FALSE(CloseSharedCatalog(Background()));
  }
  heldOpener held;
  held.failing();
  // Released in advance, so the open does not block and fails at once.
  held.release();
  ScopedCatalogOpener seam([&](const Context& ctx, historycatalog::Options o) { return held.open(ctx, o, ""); });
  auto tool = NewIndexedTool(project(), global(), archive());
  // A failed open publishes no catalog and leaves none under way, so the status is "absent" and
  // the output starts with the plain no-match line.
  ASSERT_TRUE(settled([] { return !sharedCatalogManager().opening(); }));
  const std::string out = run(tool, {{"operation", "search"}, {"query", "parser"}});
  EXPECT_TRUE(out.starts_with("No saved session history matched")) << out;
}

TEST_F(IndexedTest, RootsRegisteredDuringTheOpenArriveAndACloseCancelsTheOpen) {
  heldOpener held;
  ScopedCatalogOpener seam([&, path = dbPath()](const Context& ctx, historycatalog::Options o) {
    return held.open(ctx, o, path);
  });
  IndexedSearcher one(project(), "", "");
  held.awaitEntered();
  // The open is still held, so these roots go into the manager's table alone. The opening thread
  // hands them to the catalog before publishing it.
  IndexedSearcher two(global(), "", "");
  held.release();
  auto cat = awaitCatalog();
  auto roots = cat->registeredRoots();
  EXPECT_TRUE(roots.contains(project()));
  EXPECT_TRUE(roots.contains(global() + "/subagents"));
  ASSERT_FALSE(CloseSharedCatalog(Background()));
  EXPECT_FALSE(sharedCatalogManager().get());

  // Closed while an open is under way: the attempt is cancelled, and what it
  // opened afterwards is closed and never published.
  heldOpener late;
  // Holding this pointer keeps the catalog object alive after the manager drops it, so its closed
  // state can be tested at the end.
  historycatalog::CatalogPtr opened;
  std::mutex openedMu;
  ScopedCatalogOpener seam2([&, path = dbPath()](const Context& ctx, historycatalog::Options o) {
    // The watch must be set before open() starts to wait, or a cancellation would wake nobody.
    late.endsOnCancel(ctx);
    auto r = late.open(ctx, o, path);
    // This runs on the opening thread, while the test body reads the same variable.
    std::lock_guard lock(openedMu);
    if (r) opened = *r;
    return r;
  });
  IndexedSearcher three(project(), "", "");
  late.awaitEntered();
  // Nothing calls release() here, so the attempt can end through cancellation alone. Close waits
  // for it, which is why opening() is false straight afterwards.
  ASSERT_FALSE(CloseSharedCatalog(Background()));
  EXPECT_FALSE(sharedCatalogManager().get());
  EXPECT_FALSE(sharedCatalogManager().opening());
  std::lock_guard lock(openedMu);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->RegisterRoot({project(), "project", "project", project()})) << "closed";
}

TEST_F(IndexedTest, FlushAndCloseShareOneDeadline) {
  // With no catalog, flushing and closing both succeed and do nothing.
  EXPECT_FALSE(FlushSharedCatalog(Background()));
  EXPECT_FALSE(CloseSharedCatalog(Background()));
  auto seam = directOpener();
  IndexedSearcher searcher(project(), "", "");
  auto cat = awaitCatalog();
  ASSERT_TRUE(cat);
  auto [ctx, cancel] = WithCancel(Background());
  // The context has ended before either call, so their results are ignored. What matters is that
  // close takes the catalog away before it begins to wait.
  cancel();
  (void)FlushSharedCatalog(ctx);
  (void)CloseSharedCatalog(ctx);
  EXPECT_FALSE(sharedCatalogManager().get()) << "an ended context still forgets the catalog";
}

}  // namespace
}  // namespace qm::history
