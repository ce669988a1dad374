/*
 * Exercises scopes, the RuntimeSet handle with its tracker functions, and the file prior store.
 * Callbacks append their names to a shared log, so the order and number of disposals can be
 * compared as a list, while receipts and error messages show how each outcome was recorded. Ids
 * are checked indirectly, by tracking them a second time and reading the duplicate error. The
 * prior store tests use real files in a temporary directory for restoring, and plain byte counts
 * for the limits.
 */
#include "extension/scope.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::extension {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a callback that records its name and returns the given error. The log is captured by
// reference and must outlive the scope; the name and error are copied.
std::function<Error(const Context&)> logging(std::vector<std::string>& log, std::string name, Error err = Error()) {
  return [&log, name, err](const Context&) {
    log.push_back(name);
    return err;
  };
}

TEST(LiveScopeTest, DisposesNewestFirstOnceAndKeepsReceipts) {
  FakeClock clock;
  LiveScope scope(7, &clock);
  std::vector<std::string> log;
  for (std::string id : {"A", "B", "C"}) ASSERT_FALSE(scope.Track({.ID = id, .Dispose = logging(log, id)}));
  // Has no Dispose, which this class permits, and so never shows up in the log.
  ASSERT_FALSE(scope.Track({.ID = "sent", .Owner = "control", .Class = EffectClass::kIrreversible}));
  ASSERT_FALSE(scope.Track({.ID = "undo-ok",
                            .Class = EffectClass::kCompensatable,
                            .Dispose = logging(log, "undo-ok"),
                            .Compensate = logging(log, "comp-ok")}));
  ASSERT_FALSE(scope.Track({.ID = "undo-bad",
                            .Class = EffectClass::kCompensatable,
                            .Dispose = logging(log, "undo-bad"),
                            .Compensate = logging(log, "comp-bad", Error::New("disk gone"))}));
  ASSERT_FALSE(scope.Track({.ID = "no-comp", .Class = EffectClass::kCompensatable, .Dispose = logging(log, "no-comp")}));
  EXPECT_EQ(scope.Len(), 7u);
  ASSERT_EQ(scope.Receipts().size(), 4u);  // only compensatable and irreversible effects keep one
  // The first receipt belongs to "sent", since A, B and C are plain resources without one. A zero
  // time means it is still open.
  EXPECT_TRUE(text::IsZeroTime(scope.Receipts()[0].CompletedAt));

  // Moves the clock so that the completion time differs from the start time.
  clock.Advance(1s);
  Error err = scope.Dispose(Background());
  // Exact reverse of tracking, with each Compensate right after its own Dispose. The failure of
  // "comp-bad" does not keep the older effects from being disposed.
  EXPECT_THAT(log, ElementsAre("no-comp", "undo-bad", "comp-bad", "undo-ok", "comp-ok", "C", "B", "A"));
  ASSERT_TRUE(err);
  // With one failure in the whole scope, its error is returned alone rather than joined, so the
  // message starts with that effect's prefix.
  EXPECT_THAT(err.Message(), StartsWith("dispose undo-bad: "));
  EXPECT_THAT(err.Message(), HasSubstr("compensate undo-bad: disk gone"));
  EXPECT_TRUE(scope.Closed());
  EXPECT_EQ(scope.Len(), 0u);

  std::map<std::string, EffectReceipt> by;
  for (const auto& r : scope.Receipts()) by[r.ID] = r;
  EXPECT_EQ(by["sent"].CompensationStatus, "not_applicable");
  EXPECT_EQ(by["sent"].CompletedAt, clock.Now());
  EXPECT_EQ(by["undo-ok"].CompensationStatus, "applied");
  EXPECT_EQ(by["undo-bad"].CompensationStatus, "failed");
  // The receipt keeps the inner message; the "dispose undo-bad: " prefix is added only to the
  // returned error.
  EXPECT_EQ(by["undo-bad"].Error, "compensate undo-bad: disk gone");
  // Without a Compensate callback there is no outcome to report, and the status stays empty.
  EXPECT_EQ(by["no-comp"].CompensationStatus, "");
  EXPECT_EQ(by["no-comp"].Generation, 7u);

  log.clear();
  // A second disposal succeeds without running anything again.
  EXPECT_FALSE(scope.Dispose(Background()));
  EXPECT_TRUE(log.empty());
}

TEST(LiveScopeTest, TrackRefusesAndClosedScopesDisposeAtOnce) {
  LiveScope scope(1);
  std::vector<std::string> log;
  struct Case {
    Effect e;
    std::string err;
  };
  ASSERT_FALSE(scope.Track({.ID = "dup", .Dispose = logging(log, "dup")}));
  // One case for each refusal, in the order Track checks them. The last passes the first two
  // checks and fails on its id alone.
  const std::vector<Case> refused = {
      {{.ID = ""}, "extension: effect id is required"},
      {{.ID = "x", .Class = EffectClass::kCompensatable}, "extension: effect \"x\" requires Dispose"},
      {{.ID = "dup", .Dispose = logging(log, "dup2")}, "extension: duplicate effect id \"dup\""},
  };
  for (const auto& c : refused) EXPECT_EQ(scope.Track(c.e).Message(), c.err);
  // Only the first "dup" is held; the refused effects left nothing behind.
  EXPECT_EQ(scope.Len(), 1u);
  ASSERT_FALSE(scope.Dispose(Background()));
  // Still a duplicate after disposal.
  EXPECT_EQ(scope.Track({.ID = "dup", .Dispose = logging(log, "dup3")}).Message(),
            "extension: duplicate effect id \"dup\"");
  log.clear();
  // The scope is closed by now, so Track itself runs both callbacks and returns their error.
  // Compensation follows although Dispose reported "busy", and the message carries no "dispose
  // late: " prefix.
  Error late = scope.Track({.ID = "late",
                            .Class = EffectClass::kCompensatable,
                            .Dispose = logging(log, "late", Error::New("busy")),
                            .Compensate = logging(log, "late-comp")});
  EXPECT_EQ(late.Message(), "busy");
  EXPECT_THAT(log, ElementsAre("late", "late-comp"));
  // "dup" was a plain resource and "late" was never kept, so neither has a receipt.
  EXPECT_TRUE(scope.Receipts().empty());
  EXPECT_EQ(scope.Len(), 0u);
}

TEST(RuntimeSetTest, TrackersAndNumberedClosers) {
  auto scope = std::make_shared<LiveScope>(7);
  RuntimeSet set(scope);
  std::vector<std::string> log;
  auto closer = [&log](std::string name) {
    return std::make_shared<FuncCloser>([&log, name] { log.push_back(name); });
  };
  // The null in the middle is skipped without using up a number.
  set.Add({closer("one"), nullptr, closer("two")});
  // A null closer or callback counts as success and tracks nothing, so the name stays free for the
  // next call.
  EXPECT_FALSE(TrackMCPClient(scope.get(), "plugin-host", nullptr));
  EXPECT_FALSE(TrackMCPClient(scope.get(), "plugin-host", closer("host")));
  EXPECT_FALSE(TrackUIHub(scope.get(), 7));
  EXPECT_FALSE(TrackWatcher(scope.get(), "lsp-manager", [&] { log.push_back("lsp"); return Error(); }));
  EXPECT_FALSE(TrackWatcher(scope.get(), "none", nullptr));
  EXPECT_FALSE(TrackEventSubscription(scope.get(), "sidecar:p", [&] { log.push_back("unsub"); return Error(); }));
  EXPECT_FALSE(TrackBackgroundJob(scope.get(), "session-temp", [&] { log.push_back("cancel"); },
                                  [&](const Context&) { log.push_back("wait"); return Error(); }));
  EXPECT_FALSE(TrackControllerCleanup(scope.get(), "session-resources", [&] { log.push_back("cleanup"); return Error(); }));
  EXPECT_FALSE(TrackUIHub(nullptr, 7));
  EXPECT_FALSE(scope->TrackCloser("", closer("anon")));
  // Two closers from Add, one effect from each of the six tracker functions, and the anonymous
  // closer make nine. The calls given null add none.
  EXPECT_EQ(set.Len(), 9u);
  EXPECT_EQ(set.Generation(), 7u);
  // A mismatched generation must leave the scope open, or the next call would have nothing to
  // dispose.
  EXPECT_FALSE(set.CloseIfGeneration(8));
  EXPECT_TRUE(set.CloseIfGeneration(7));
  // Newest first, with cancel before wait inside the background job. The hub sits between "lsp"
  // and "host" but its Dispose does nothing, so it leaves no entry.
  EXPECT_THAT(log, ElementsAre("anon", "cleanup", "cancel", "wait", "unsub", "lsp", "host", "two", "one"));
  EXPECT_TRUE(set.Closed());

  // Without a scope the handle counts as closed and closing it succeeds, but Track must fail,
  // because the effect would otherwise be lost unnoticed.
  RuntimeSet empty(nullptr);
  EXPECT_EQ(empty.Track({.ID = "x", .Class = EffectClass::kIrreversible}).Message(), "extension: nil RuntimeSet");
  EXPECT_TRUE(empty.Closed());
  EXPECT_FALSE(empty.Close());
  EXPECT_EQ(empty.Generation(), 0u);
}

TEST(RuntimeSetTest, TrackedIdsFollowTheirKinds) {
  auto scope = std::make_shared<LiveScope>(7);
  RuntimeSet set(scope);
  auto noop = [] { return Error(); };
  set.Add({std::make_shared<FuncCloser>(nullptr), nullptr, std::make_shared<FuncCloser>(nullptr)});
  ASSERT_FALSE(TrackMCPClient(scope.get(), "plugin-host", std::make_shared<FuncCloser>(nullptr)));
  ASSERT_FALSE(TrackUIHub(scope.get(), 7));
  ASSERT_FALSE(TrackWatcher(scope.get(), "lsp-manager", noop));
  ASSERT_FALSE(TrackEventSubscription(scope.get(), "sidecar:p", noop));
  // Both callbacks may be absent; the job still takes its id and disposes without error.
  ASSERT_FALSE(TrackBackgroundJob(scope.get(), "session-temp", nullptr, nullptr));
  ASSERT_FALSE(TrackControllerCleanup(scope.get(), "session-resources", noop));
  // Kept in a variable because its address is needed below to work out the id.
  auto closer = std::make_shared<FuncCloser>(nullptr);
  ASSERT_FALSE(scope->TrackCloser("", closer));
  // Every id is now taken; tracking it again names it.
  const std::vector<std::string> ids = {"closer-1", "closer-2", "mcp-client:plugin-host", "ui-hub-gen-7",
                                        "watcher:lsp-manager", "event-sub:sidecar:p", "bg:session-temp",
                                        "controller-cleanup:session-resources",
                                        fmt::format("closer-{}", static_cast<const void*>(closer.get()))};
  for (const auto& id : ids) {
    // The irreversible class needs no Dispose, so the probe gets as far as the duplicate check.
    // Being refused there, it adds nothing to the scope; a free id would be accepted and give a
    // different message.
    EXPECT_EQ(scope->Track({.ID = id, .Class = EffectClass::kIrreversible}).Message(),
              "extension: duplicate effect id \"" + id + "\"");
  }
  EXPECT_THAT(ids.back(), StartsWith("closer-0x"));
  EXPECT_FALSE(set.Close());
}

// Permission bits including set-id and sticky. stat follows links, and st starts zeroed, so a
// missing file gives 0.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FilePriorStoreTest, CaptureLimits) {
  constexpr int64_t MiB = 1 << 20;
  FilePriorStore s;
  // One byte over the default entry limit.
  const std::string big(8 * MiB + 1, 'x');
  EXPECT_FALSE(s.Capture("a", "/p", big, true));
  EXPECT_TRUE(s.Capture("a", "/p", std::string_view(big).substr(0, 8 * MiB), true));  // exactly 8 MiB is kept
  // An empty id or an empty path is refused, whatever the size.
  EXPECT_FALSE(s.Capture("", "/p", "x", true));
  EXPECT_FALSE(s.Capture("b", "", "x", true));

  FilePriorStore t;
  const std::string two(2 * MiB, 'x'), three(3 * MiB, 'x'), eight(8 * MiB, 'x'), four(4 * MiB, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Capture("e" + std::to_string(i), "/p", eight, true));
  ASSERT_TRUE(t.Capture("four", "/p", four, true));
  ASSERT_TRUE(t.Capture("two", "/p", two, true));
  // Three entries of 8 MiB plus 4 and 2 make 30, which leaves 2 below the store's limit of 32.
  EXPECT_EQ(t.RetainedBytes(), 30 * MiB);
  EXPECT_FALSE(t.Capture("three", "/p", three, true));  // 33 MiB is over
  EXPECT_TRUE(t.Capture("two", "/p", three, true));     // 2 MiB replaced by 3: 31 MiB
  EXPECT_EQ(t.RetainedBytes(), 31 * MiB);
  t.Forget("two");
  // Forgetting an unknown id changes nothing, so the 3 MiB are subtracted once: 31 - 3 = 28.
  t.Forget("two");
  EXPECT_EQ(t.RetainedBytes(), 28 * MiB);

  // Zero turns both limits off, so the content refused at the start is accepted.
  FilePriorStore unlimited(0, 0);
  EXPECT_TRUE(unlimited.Capture("a", "/p", big, true));
}

TEST(FilePriorStoreTest, CompensationPutsFilesBack) {
  testing::TempDir dir;
  FilePriorStore s;
  EXPECT_EQ(s.Compensate("none").Message(), "extension: no prior captured for none");

  // An existing file gets its bytes and its own mode back.
  const fs::path f = dir.Path() / "a.sh";
  std::ofstream(f) << "new";
  ::chmod(f.c_str(), 0750);
  // The mode is read from the file at this moment, 0750, while the content comes from the
  // argument, not from the disk.
  ASSERT_TRUE(s.Capture("w1", f.string(), "old", true));
  ::chmod(f.c_str(), 0600);  // a later change is undone too
  ASSERT_FALSE(s.Compensate("w1"));
  EXPECT_EQ(testing::ReadFile(f), "old");
  EXPECT_EQ(modeOf(f), 0750u);
  // Repeating the restore works because Compensate leaves the entry in place.
  ASSERT_FALSE(s.Compensate("w1"));  // the entry stays until forgotten

  // A deleted folder is made again.
  const fs::path deep = dir.Path() / "gone" / "b.txt";
  fs::create_directories(deep.parent_path());
  std::ofstream(deep) << "new";
  ASSERT_TRUE(s.Capture("w2", deep.string(), "before", true));
  fs::remove_all(deep.parent_path());
  ASSERT_FALSE(s.Compensate("w2"));
  EXPECT_EQ(testing::ReadFile(deep), "before");

  // A write that created the file is undone by removing it, also when it is already gone.
  const fs::path created = dir.Path() / "c.txt";
  std::ofstream(created) << "made";
  // With existed false the content is irrelevant: undoing means removing the file.
  ASSERT_TRUE(s.Capture("w3", created.string(), "", false));
  ASSERT_FALSE(s.Compensate("w3"));
  EXPECT_FALSE(fs::exists(created));
  // The file is already gone here, and its absence is not an error.
  EXPECT_FALSE(s.Compensate("w3"));

  // A file replaced by a symbolic link is not written through it.
  const fs::path target = dir.Path() / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  const fs::path linked = dir.Path() / "d.txt";
  std::ofstream(linked) << "new";
  // Captured while the path is still a regular file; the link takes its place afterwards, as
  // another process might do between write and restore.
  ASSERT_TRUE(s.Capture("w4", linked.string(), "old", true));
  fs::remove(linked);
  fs::create_symlink(target, linked);
  Error err = s.Compensate("w4");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("symbolic link"));
  EXPECT_EQ(testing::ReadFile(target), "keep me");
  // The refusal leaves both the link and the file it points to untouched.
  EXPECT_TRUE(fs::is_symlink(linked));
}

}  // namespace
}  // namespace qm::extension
