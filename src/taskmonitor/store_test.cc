/*
 * Checks the file store against a real temporary workspace, looking at the files it leaves on disk
 * as well as at the values it returns. Snap and Ev build records that pass validation, so a test
 * can spoil one thing and know which rule answered. The fixture gives each test its own store and
 * context over the workspace. The last two tests work as a pair: the first starts this test
 * program again, twice, to run the second as a child, and passes the workspace through an
 * environment variable.
 */
#include "taskmonitor/store.h"

#include <sys/wait.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "taskmonitor/taskfile.h"
#include "testing/child_process.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::taskmonitor {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::IsOk;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// The version is left to the caller because SaveTask decides by it. The rest satisfies
// TaskSnapshot::Validate as long as the id is not empty.
TaskSnapshot Snap(std::string id, uint64_t version) {
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = std::move(id);
  s.JobID = "bash-1";
  s.State = "running";
  s.RuntimeState = "alive";
  s.RuntimeOwnerID = "me";
  s.Version = version;
  // One clock reading fills both times, so UpdatedAt cannot fall before CreatedAt, which Validate
  // refuses.
  s.CreatedAt = s.UpdatedAt = Now();
  // The lease ends well after a test is over. Once it has ended, ReconcileRuntime would turn the
  // running task into a stale one.
  s.RuntimeLeaseUntil = LocalTime(Now().instant + std::chrono::seconds(30));
  return s;
}

// Sequence 42 is a decoy: the store must replace it with its own number. Passing an empty type
// gives an event that Validate refuses.
TaskEvent Ev(std::string id, std::string type = "state_change") {
  TaskEvent e;
  e.Sequence = 42;
  e.Timestamp = Now();
  e.EventType = std::move(type);
  e.TaskID = std::move(id);
  e.State = "running";
  e.RuntimeState = "alive";
  return e;
}

class StoreTest : public qm::testing::TempDirTest {
 protected:
  std::string ws() const { return dir().string(); }
  fs::path TaskDir(const std::string& id) const { return dir() / ".quillmot" / "tasks" / id; }
  FileStore store;
  Context ctx;
};

TEST_F(StoreTest, SavesNeedAGreaterVersionAndAFailedSaveLeavesTheFile) {
  ASSERT_THAT(store.SaveTask(ctx, ws(), Snap("t1", 1)), IsOk());
  std::string first = ReadFile(TaskDir("t1") / "snapshot.json");
  // An equal version is a conflict too, not a harmless repeat.
  EXPECT_THAT(store.SaveTask(ctx, ws(), Snap("t1", 1)),
              HasMessage("save task: task store version conflict: stored=1, given=1"));
  auto lower = store.SaveTask(ctx, ws(), Snap("t1", 0));
  ASSERT_FALSE(lower);
  EXPECT_TRUE(Is(lower.error(), ErrTaskStoreVersionConflict));
  EXPECT_EQ(ReadFile(TaskDir("t1") / "snapshot.json"), first);
  // Versions may skip numbers: 5 after 1 is accepted, since it only has to be greater.
  ASSERT_THAT(store.SaveTask(ctx, ws(), Snap("t1", 5)), IsOk());
  EXPECT_EQ(store.GetTask(ctx, ws(), "t1").value()->Version, 5u);
  EXPECT_EQ(qm::testing::FileMode(TaskDir("t1") / "snapshot.json"), 0600u);
  EXPECT_EQ(qm::testing::FileMode(TaskDir("t1")), 0700u);
  // Two entries are snapshot.json and one other. A temporary file left by any of the saves above
  // would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(TaskDir("t1")), fs::directory_iterator()), 2);  // no temp left
  EXPECT_FALSE(store.GetTask(ctx, ws(), "nope").value().has_value());
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  // Version 9 is greater than the stored 5, so the version rule would let this save pass and only
  // the cancelled context can refuse it.
  EXPECT_THAT(store.SaveTask(cancelled, ws(), Snap("t1", 9)), HasMessage("context canceled"));
}

TEST_F(StoreTest, IdentifiersAreRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string id, message;
  };
  // The message quotes the id with its backslash escaped, so a\b appears there with two
  // backslashes, written as four in the literal. The id "a/.." is reported as invalid, not as
  // containing a separator.
  for (const auto& c : std::vector<Case>{{"", "identifier must not be empty"},
                                         {".", "invalid identifier \".\""},
                                         {"..", "invalid identifier \"..\""},
                                         {"a/b", "identifier \"a/b\" contains path separator"},
                                         {"a\\b", "identifier \"a\\\\b\" contains path separator"},
                                         {"a/..", "invalid identifier \"a/..\""}}) {
    EXPECT_THAT(store.SaveTask(ctx, ws(), Snap(c.id, 1)), HasMessage(c.message)) << c.id;
    EXPECT_THAT(store.AppendAuditEvent(ctx, ws(), Ev(c.id)), HasMessage(c.message)) << c.id;
  }
  // Both calls must refuse the id before they create even the base folder.
  EXPECT_FALSE(fs::exists(dir() / ".quillmot"));
  // Windows style drops the drive prefix, so "C:abc" becomes "abc" and "C:" has nothing left to
  // name a file. In Posix style the colon is an ordinary character.
  EXPECT_EQ(safeID("C:abc", path::PathStyle::Windows).value(), "abc");
  EXPECT_THAT(safeID("C:", path::PathStyle::Windows), HasMessage("invalid identifier \"C:\""));
  EXPECT_EQ(safeID("C:abc", path::PathStyle::Posix).value(), "C:abc");
}

// Task t was never saved, so without the link the reads would succeed with nothing found. The
// error shows that the folder is checked before the task is looked up.
TEST_F(StoreTest, ASymlinkedStoreFolderFailsEveryOperation) {
  fs::create_directories(dir() / "elsewhere");
  fs::create_symlink(dir() / "elsewhere", dir() / ".quillmot");
  std::string want = "task store path \"" + (dir() / ".quillmot").string() + "\" is a symlink";
  EXPECT_THAT(store.SaveTask(ctx, ws(), Snap("t", 1)), HasMessage(want));
  EXPECT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), HasMessage(want));
  EXPECT_THAT(store.GetTask(ctx, ws(), "t"), HasMessage(want));
  EXPECT_THAT(store.ListTasks(ctx, ws()), HasMessage(want));
  EXPECT_THAT(store.ListEvents(ctx, ws(), "t", 0), HasMessage(want));
  EXPECT_THAT(store.ReadEventTail(ctx, ws(), "t", 0), HasMessage(want));
  EXPECT_THAT(store.RenewRuntimeLease(ctx, ws(), "t", "me", Now()), HasMessage(want));
  // Nothing was written through the link either.
  EXPECT_TRUE(fs::is_empty(dir() / "elsewhere"));
}

TEST_F(StoreTest, AppendsAreNumberedByTheStoreAndSurviveDamagedLines) {
  ASSERT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), IsOk());
  EXPECT_THAT(ReadFile(TaskDir("t") / "events.jsonl"), ::testing::HasSubstr("\"sequence\":1,"));
  EXPECT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t", "")),
              HasMessage("append audit event: TaskEvent.EventType is required"));
  // A damaged middle line and a torn last line (a crash mid-write).
  std::string log = ReadFile(TaskDir("t") / "events.jsonl");
  WriteFile(TaskDir("t") / "events.jsonl", log + "garbage\n" + log.substr(0, log.size() - 1) + "{\"sequence\":", 0600);
  ASSERT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), IsOk());
  auto events = store.ListEvents(ctx, ws(), "t", 0);
  ASSERT_THAT(events, IsOk());
  std::vector<int64_t> seqs;
  for (auto& e : *events) seqs.push_back(e.Sequence);
  // The new event gets 2, one past the last readable sequence. The refused event used up no
  // number, and both damaged lines are skipped.
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2}));
  // The torn text stays in its own (skipped) line; the new event is whole.
  EXPECT_THAT(ReadFile(TaskDir("t") / "events.jsonl"), ::testing::HasSubstr("{\"sequence\":\n{\"sequence\":2,"));
  // The bound is exclusive: asking for events after 2 leaves out event 2 itself.
  EXPECT_TRUE(store.ListEvents(ctx, ws(), "t", 2).value().empty());
  EXPECT_TRUE(store.ListEvents(ctx, ws(), "none", 0).value().empty());
  EXPECT_TRUE(store.ListTasks(ctx, (dir() / "nowhere").string()).value().empty());
}

TEST_F(StoreTest, ReadEventTailFollowsCompleteLines) {
  auto missing = store.ReadEventTail(ctx, ws(), "t", 77);
  ASSERT_THAT(missing, IsOk());
  // With no log yet, the offset comes back unchanged and without a reset, so a reader that polls
  // early keeps its place.
  EXPECT_EQ(missing->NextOffset, 77);
  EXPECT_FALSE(missing->Reset);
  ASSERT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), IsOk());
  ASSERT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), IsOk());
  std::string log = ReadFile(TaskDir("t") / "events.jsonl");
  auto all = store.ReadEventTail(ctx, ws(), "t", 0);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->Items.size(), 2u);
  EXPECT_EQ(all->NextOffset, static_cast<int64_t>(log.size()));
  // Both offsets lie just outside the file. The log size itself is valid and means that nothing
  // new has arrived, as the read further down relies on.
  for (int64_t bad : {int64_t{-1}, static_cast<int64_t>(log.size()) + 1}) {
    auto r = store.ReadEventTail(ctx, ws(), "t", bad);
    EXPECT_TRUE(r->Reset);
    EXPECT_EQ(r->Items.size(), 2u);
  }
  WriteFile(TaskDir("t") / "events.jsonl", log + "{\"sequence\":3", 0600);
  auto partial = store.ReadEventTail(ctx, ws(), "t", all->NextOffset);
  EXPECT_TRUE(partial->Items.empty());
  // The offset stays before the unfinished line, so a later read gets that line whole once its
  // newline is there.
  EXPECT_EQ(partial->NextOffset, static_cast<int64_t>(log.size()));
}

TEST_F(StoreTest, LeasesRenewOnlyAliveTasksOfTheSameOwner) {
  ASSERT_THAT(store.SaveTask(ctx, ws(), Snap("t", 1)), IsOk());
  TaskTime end = LocalTime(Now().instant + std::chrono::minutes(1));
  // A refused renewal is a plain false, not an error, and leaves the stored version alone.
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, ws(), "t", "other", end).value());
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, ws(), "t", "", end).value());
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, ws(), "gone", "me", end).value());
  EXPECT_EQ(store.GetTask(ctx, ws(), "t").value()->Version, 1u);
  EXPECT_TRUE(store.RenewRuntimeLease(ctx, ws(), "t", "me", end).value());
  auto s = store.GetTask(ctx, ws(), "t").value();
  // A renewal is itself a save and raises the version from 1 to 2, so the next SaveTask has to
  // bring 3.
  EXPECT_EQ(s->Version, 2u);
  EXPECT_EQ(s->RuntimeLeaseUntil, end);
  // The copy keeps the alive runtime, the owner and the unexpired lease, so only the finished
  // state can make the last renewal fail.
  TaskSnapshot done = *s;
  done.Version = 3;
  done.State = "succeeded";
  ASSERT_THAT(store.SaveTask(ctx, ws(), done), IsOk());
  EXPECT_FALSE(store.RenewRuntimeLease(ctx, ws(), "t", "me", end).value());
  EXPECT_EQ(store.GetTask(ctx, ws(), "t").value()->Version, 3u);
}

TEST_F(StoreTest, ALinkedLogOrLockIsNeverFollowed) {
  ASSERT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")), IsOk());
  WriteFile(dir() / "outside.txt", "keep", 0600);
  fs::remove(TaskDir("t") / "events.jsonl");
  fs::create_symlink(dir() / "outside.txt", TaskDir("t") / "events.jsonl");
  EXPECT_THAT(store.AppendAuditEvent(ctx, ws(), Ev("t")),
              HasMessage("append audit event: task store path \"" + (TaskDir("t") / "events.jsonl").string() +
                         "\" is a symlink"));
  EXPECT_EQ(ReadFile(dir() / "outside.txt"), "keep");
  // Even a link swapped in after the check: the open itself refuses it.
  auto opened = taskfile::File::OpenNoFollow((TaskDir("t") / "events.jsonl").string());
  EXPECT_FALSE(opened);
  EXPECT_EQ(ReadFile(dir() / "outside.txt"), "keep");
}

// Two processes append to one task at once: the task lock numbers every
// event exactly once.
TEST(StoreTwoProcess, AppendsFromTwoProcessesGetEachSequenceOnce) {
  qm::testing::TempDir d;
  std::vector<qm::testing::ChildProcess> children;
  // Both children are started before either is waited for, otherwise their appends would never
  // overlap.
  for (int i = 0; i < 2; ++i) {
    children.push_back(qm::testing::ChildProcess::SpawnSelf("StoreTwoProcessChild.Appender", "append",
                                                            {{"QM_TASK_WS", d.Path().string()}}));
  }
  for (auto& c : children) {
    int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto lines = c.ReadRest();
    ASSERT_FALSE(lines.empty());
    // A child that stops at a failed append still returns normally and can exit with 0, so its
    // last line has to confirm success.
    EXPECT_EQ(lines.back(), "done");
  }
  FileStore store;
  auto events = store.ListEvents(Context(), d.Path().string(), "shared", 0);
  ASSERT_THAT(events, IsOk());
  ASSERT_EQ(events->size(), 1000u);
  std::set<int64_t> seen;
  for (const auto& e : *events) seen.insert(e.Sequence);
  // A thousand distinct numbers from 1 to 1000 leave no room for a gap or a repeat.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 1000);
}

// In an ordinary run this test skips itself. It does its work only when started with the append
// role.
TEST(StoreTwoProcessChild, Appender) {
  if (qm::testing::ChildRole() != "append") GTEST_SKIP() << "runs only as a child of the two-process test";
  FileStore store;
  std::string ws = platform::Getenv("QM_TASK_WS");
  for (int i = 0; i < 500; ++i) {
    if (!store.AppendAuditEvent(Context(), ws, Ev("shared"))) {
      qm::testing::ChildReport("failed");
      return;
    }
  }
  qm::testing::ChildReport("done");
}

}  // namespace
}  // namespace qm::taskmonitor
