/*
 * Tests the sub-agent store on a real temporary folder, together with the tools that read and list
 * its runs and the limits on steps and background tasks. Most tests write runs, either straight
 * through SaveRun or by way of PrepareFresh, MarkRunning and a final save, then check the status,
 * the files left on disk and the exact error texts. Failures are provoked by putting a folder or a
 * plain file where the store wants to write. Releasing a run matters in several tests, because a
 * ref that is still held cannot be read.
 */
#include "agent/subagent/subagent_store.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/call_context.h"
#include "agent/delegation/subagent_task.h"
#include "agent/turn_rig_test.h"
#include "jobs/jobs.h"
#include "log/log.h"
#include "store/lease.h"
#include "store/meta.h"
#include "testing/temp_dir.h"
#include "text/printf.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using qm::testing::WriteFile;

// Gives each test an empty store, two unrelated parent sessions and a task tool rooted at "/ws".
// saveRun defaults to that same root, so its runs are readable unless a test names another
// workspace.
class SubagentStoreTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    store_ = NewSubagentStore(dir().string());
    // Sessions without a parent of their own: another session's runs are not theirs.
    for (const char* id : {"parent-1", "parent-2"}) {
      store::BranchMeta m;
      m.ID = id;
      ASSERT_TRUE(store::SaveBranchMetaPreserveUpdated((dir() / (std::string(id) + ".jsonl")).string(), m));
    }
    TaskToolOptions o;
    o.Store = store_;
    o.WorkspaceRoot = "/ws";
    task_ = std::make_shared<TaskTool>(std::move(o));
  }
  // A finished run of the parent session with the answer as its last reply.
  std::string saveRun(std::string parent, std::string status, std::string answer, std::string workspace = "/ws") {
    auto ref = store_->NewRef();
    EXPECT_TRUE(ref);
    auto session = std::make_shared<Session>();
    // The blank assistant message at the end is deliberate: reading a run back has to skip it and
    // return the reply before it.
    for (auto [role, content] : std::initializer_list<std::pair<const char*, std::string>>{
             {"system", "be brief"}, {"user", "task"}, {"assistant", answer}, {"assistant", "  "}}) {
      provider::Message m;
      m.Role = role;
      m.Content = content;
      session->Add(std::move(m));
    }
    SubagentMeta meta;
    meta.Ref = *ref;
    meta.Kind = "task";
    meta.Name = "survey";
    meta.WorkspaceRoot = workspace;
    meta.ParentSession = std::move(parent);
    // The status is written as given without a live run behind it, which is how tests get a
    // "running" record that nobody holds.
    EXPECT_TRUE(store_->SaveRun(meta, status, session.get()));
    return *ref;
  }
  // Runs the tool as if called from the given parent session; an empty parent tests the call
  // without one.
  Result<std::string> call(tool::Tool& t, std::string_view args, std::string_view parent = "parent-1") {
    return t.Execute(WithParentSession(qm::Background(), parent), args);
  }

  SubagentStorePtr store_;
  TaskToolPtr task_;
};

// A run's transcript is written by its own run under the parent session's
// lease: saving it is no unleased write, however many runs there are.
TEST_F(SubagentStoreTest, SavedRunsAreNoUnleasedWrites) {
  // Has to exist before the saves, or their log lines would be missed.
  log::Capture logs;
  const std::string first = saveRun("parent-1", "completed", "one");
  const std::string second = saveRun("parent-1", "failed", "two");
  // The counterexample: a plain session saved without a lease does log the warning. That shows the
  // capture works, so exactly one line means the two runs logged none.
  auto loose = std::make_shared<Session>();
  provider::Message m;
  m.Role = "system";
  m.Content = "be brief";
  loose->Add(std::move(m));
  ASSERT_TRUE(loose->Save((dir() / "loose.jsonl").string()));
  std::vector<std::string> warned;
  for (const auto& line : logs.Lines()) {
    if (line.find("save without a held lease") != std::string::npos) warned.push_back(line);
  }
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_THAT(warned[0], HasSubstr("loose.jsonl"));
}

TEST_F(SubagentStoreTest, SavedRunsAreReadBackPaged) {
  EXPECT_THAT(*store_->NewRef(), MatchesRegex("sa_[0-9]{8}_[0-9]{6}_000000000_[0-9a-f]{12}"));
  // A blank folder name gives no store at all.
  EXPECT_FALSE(NewSubagentStore("  "));
  // 13 characters with two of two bytes make 15 bytes, and the 40 x's bring the answer to 55.
  // Character and byte counts differ, so a mix-up would show in the range "0-55 of 55".
  const std::string answer = "héllo wörld, " + std::string(40, 'x');
  const std::string ref = saveRun("parent-1", "completed", answer);
  EXPECT_TRUE(fs::exists(dir() / "subagents" / (ref + ".jsonl")));
  auto meta = store_->LoadMeta(ref);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Status, "completed");
  EXPECT_FALSE(text::IsZeroTime(meta->UpdatedAt));

  // A fresh store over the same folder (another runtime) reads it.
  TaskToolOptions o;
  o.Store = NewSubagentStore(dir().string());
  o.WorkspaceRoot = "/ws";
  SubagentResultTool result(std::make_shared<TaskTool>(std::move(o)));
  auto whole = call(result, R"({"ref":")" + ref + R"("})");
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "Subagent result " + ref + " (status=completed, bytes 0-" + std::to_string(answer.size()) + " of " +
                        std::to_string(answer.size()) + "):\n" + answer + "\n\nEnd of subagent result.");
  // A page never splits a character: "é" is bytes 1-2.
  auto page = call(result, R"({"ref":")" + ref + R"(","limit_bytes":2})");
  ASSERT_TRUE(page);
  // Two bytes would end inside "é", so the page stops after "h" and tells the reader to go on from
  // byte 1.
  EXPECT_THAT(*page, StartsWith("Subagent result " + ref + " (status=completed, bytes 0-1 of "));
  EXPECT_THAT(*page, HasSubstr("More remains. Call read_subagent_result with ref=\"" + ref + "\" and offset_bytes=1."));

  struct Case {
    std::string args, parent, err;
  };
  // One run for each reason to refuse a well-formed ref: not completed, owned by another session,
  // made in another workspace.
  const std::string failed = saveRun("parent-1", "failed", "partial");
  const std::string other = saveRun("parent-2", "completed", "theirs");
  const std::string elsewhere = saveRun("parent-1", "completed", "there", "/other");
  // Offset 2 falls inside "é", 999 lies past the 55 bytes, and 30000 is above the page limit.
  // Messages are compared by their start, since the one for 999 goes on with the size.
  for (const Case& c : {
           Case{R"({"ref":")" + ref + R"(","offset_bytes":2})", "parent-1",
                "offset_bytes 2 is not at a UTF-8 character boundary; use next_offset_bytes from the previous page"},
           Case{R"({"ref":")" + ref + R"(","offset_bytes":999})", "parent-1", "offset_bytes 999 exceeds result size "},
           Case{R"({"ref":")" + ref + R"(","limit_bytes":30000})", "parent-1",
                "limit_bytes must be between 1 and 24576"},
           Case{R"({"ref":" "})", "parent-1", "ref is required"},
           Case{R"({"ref":"../x"})", "parent-1", "invalid subagent reference \"../x\""},
           Case{R"({"ref":")" + failed + R"("})", "parent-1",
                "subagent reference \"" + failed + "\" is failed; only completed results can be read"},
           Case{R"({"ref":")" + other + R"("})", "parent-1",
                "subagent reference \"" + other + "\" does not belong to the current conversation lineage"},
           Case{R"({"ref":")" + elsewhere + R"("})", "parent-1",
                "subagent reference \"" + elsewhere + "\" belongs to a different workspace"},
           Case{R"({"ref":")" + ref + R"("})", "", "subagent result retrieval requires a persisted parent session"},
       }) {
    auto r = call(result, c.args, c.parent);
    ASSERT_FALSE(r) << c.args;
    EXPECT_THAT(r.error().Message(), StartsWith(c.err)) << c.args;
  }
}

TEST_F(SubagentStoreTest, ListingAndStaleRuns) {
  SubagentListTool list(task_);
  // Empty arguments are accepted and mean no filter, like "{}" further down.
  EXPECT_EQ(*call(list, ""), "This conversation owns no persisted sub-agents.");
  const std::string done = saveRun("parent-1", "completed", "a");
  const std::string running = saveRun("parent-1", "running", "b");
  saveRun("parent-2", "completed", "not ours");
  // A crash left one running: the next runtime settles it.
  EXPECT_EQ(*store_->CleanupStaleRunning(), 1);
  // Only this one of the three saved runs was marked running, hence the count of 1 above.
  EXPECT_EQ(store_->LoadMeta(running)->Status, "interrupted");
  auto listed = call(list, "{}");
  ASSERT_TRUE(listed);
  // The count of 2 leaves out the run of parent-2. The interrupted run comes first because it was
  // both saved and updated after the completed one.
  EXPECT_THAT(*listed, StartsWith("Sub-agents owned by this conversation (2, newest first):\n- " + running +
                                  "  status=interrupted  name=survey  updated="));
  EXPECT_THAT(*listed, HasSubstr("- " + done + "  status=completed"));
  EXPECT_THAT(*listed, HasSubstr("Read a completed child's full answer with read_subagent_result(ref=...)."));
  EXPECT_EQ(listed->find("not ours"), std::string::npos);
  EXPECT_EQ(*call(list, R"({"status":"failed"})"),
            "This conversation owns no persisted sub-agents in state \"failed\".");
  // An unknown status is an error that lists the valid ones, not an empty listing that could pass
  // for "no such runs".
  EXPECT_EQ(call(list, R"({"status":"done"})").error().Message(),
            "unknown status \"done\"; want completed, failed, interrupted, or running");

  // A held ref is refused at once, not waited for.
  auto held = store_->Lock(done);
  ASSERT_TRUE(held);
  SubagentResultTool result(task_);
  EXPECT_EQ(call(result, R"({"ref":")" + done + R"("})").error().Message(),
            "subagent reference \"" + done + "\" is already running; retry after it finishes");
  (*held)();
  // The same read succeeds once the lock is given back, so the refusal above came from the lock
  // alone.
  EXPECT_TRUE(call(result, R"({"ref":")" + done + R"("})"));
}


TEST_F(SubagentStoreTest, RefsFromOutsideAreChecked) {
  // Covers an upper-case prefix, a missing underscore, a path separator, a byte sequence outside
  // ASCII and a step out of the folder. LoadMeta and Lock must both refuse them, as refs arrive
  // from tool arguments and become file names.
  for (const char* bad : {"SA_1", "sa", "sa_a/b", "sa_\xc3\xa9", "../sa_x"}) {
    EXPECT_EQ(store_->LoadMeta(bad).error().Message(), text::Sprintf("invalid subagent reference %q", bad)) << bad;
    EXPECT_EQ(store_->Lock(bad).error().Message(), text::Sprintf("invalid subagent reference %q", bad)) << bad;
  }
  // Letters of either case, digits, "-" and "_" are fine after the prefix; a ref need not have the
  // generated form.
  for (const char* good : {"sa_x", "sa_a-B_9"}) {
    auto held = store_->Lock(good);
    ASSERT_TRUE(held) << good;
    (*held)();
  }
}

// Follows one run through its whole life and checks what is on disk at each stage, then repeats it
// for a parent that is being destroyed.
TEST_F(SubagentStoreTest, ARunGoesFromMemoryToRunningToCompletedOnDisk) {
  SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "docs";
  // The spaces are there to be trimmed: the saved meta must say "/ws".
  spec.WorkspaceRoot = " /ws ";
  spec.SystemPrompt = "be brief";
  spec.Registry = std::make_shared<tool::Registry>();
  // The parent session is still missing, so preparing fails before there is a run.
  EXPECT_EQ(store_->PrepareFresh(spec).error().Message(), "subagent transcript parent session is required");
  spec.ParentSession = "parent-1";
  auto run = store_->PrepareFresh(spec);
  ASSERT_TRUE(run) << run.error().Message();
  auto other = store_->PrepareFresh(spec);
  ASSERT_TRUE(other);
  EXPECT_NE((*run)->Ref, (*other)->Ref);
  // 28 characters are "sa_", 8 digits, "_", 6 digits, "_" and 9 digits: 3+8+1+6+1+9. The two refs
  // therefore differ only in their hex ending.
  EXPECT_EQ((*run)->Ref.substr(0, 28), (*other)->Ref.substr(0, 28));
  EXPECT_FALSE(fs::exists(dir() / "subagents"));  // nothing on disk before the run is marked or saved
  EXPECT_EQ((*run)->Session->Snapshot().size(), 1u);
  // PrepareFresh already holds the ref's lock, before anything is on disk, and keeps it until
  // Release.
  EXPECT_EQ(store_->Lock((*run)->Ref).error().Message(),
            "subagent reference \"" + (*run)->Ref + "\" is already running; retry after it finishes");

  ASSERT_TRUE(store_->MarkRunning(**run));
  auto meta = store_->LoadMeta((*run)->Ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, "running");
  EXPECT_EQ(meta->WorkspaceRoot, "/ws");
  EXPECT_EQ(meta->SystemPromptHash, bytesHash("be brief"));
  // The registry has no tools, so the saved scope is an empty list.
  EXPECT_EQ(meta->ToolScope, std::vector<std::string>{});
  EXPECT_EQ(meta->Capsule.SystemPromptSource, "task-default");
  // Hashing the capsule read back from disk gives the stored hash, so saving and loading lose
  // nothing that goes into it.
  EXPECT_EQ(meta->CapsuleHash, meta->Capsule.Hash());
  EXPECT_EQ(meta->Capsule.ParentSession, "parent-1");

  provider::Message answer;
  answer.Role = "assistant";
  answer.Content = "done";
  (*run)->Session->Add(answer);
  ASSERT_TRUE(store_->SaveCompleted(**run));
  EXPECT_EQ(store_->LoadMeta((*run)->Ref)->Status, "completed");
  EXPECT_TRUE(fs::exists(dir() / "subagents" / ((*run)->Ref + ".jsonl")));
  EXPECT_TRUE(fs::exists(dir() / "subagents" / ((*run)->Ref + ".jsonl.meta")));
  (*run)->Release();
  (*run)->Release();
  // Release was called twice above; the lock can still be taken, so the second call did no harm.
  auto again = store_->Lock((*run)->Ref);
  ASSERT_TRUE(again);
  (*again)();

  // While the parent is being destroyed nothing reappears on disk.
  auto gone = std::make_shared<SubagentStore>((dir() / "gone" / "subagents").string(),
                                              [](std::string_view p) { return p == "parent-1"; }, nullptr);
  // The predicate given to this store is true for parent-1. Marking and saving then report
  // success, yet not even the folder is made.
  auto doomed = gone->PrepareFresh(spec);
  ASSERT_TRUE(doomed);
  EXPECT_TRUE(gone->MarkRunning(**doomed));
  EXPECT_TRUE(gone->SaveCompleted(**doomed));
  EXPECT_TRUE(gone->SaveFailed(**doomed));
  EXPECT_FALSE(fs::exists(dir() / "gone"));
}

// The transcript's branch metadata comes with its first revision and keeps
// the run's opening time. A transcript that cannot be written leaves the meta
// as it was and no temporary file behind, and the branch metadata is still made.
TEST_F(SubagentStoreTest, TheFinalSaveWritesTheMetaOnlyAfterTheTranscript) {
  // Runs the same save twice, once normally and once with the transcript's path blocked, and
  // compares what each leaves behind.
  SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "docs";
  spec.WorkspaceRoot = "/ws";
  spec.SystemPrompt = "be brief";
  spec.ParentSession = "parent-1";
  const fs::path folder = dir() / "subagents";
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  };
  // Far from the present, so a branch meta stamped with the time of the save instead of the
  // opening time would fail the comparison.
  const Time opened = *text::ParseRFC3339("2026-01-02T03:04:05.123456789Z");
  for (bool transcript_blocked : {false, true}) {
    SCOPED_TRACE(transcript_blocked ? "transcript blocked" : "transcript written");
    auto run = store_->PrepareFresh(spec);
    ASSERT_TRUE(run) << run.error().Message();
    (*run)->Meta.CreatedAt = opened;
    ASSERT_TRUE(store_->MarkRunning(**run));
    const std::string transcript = (folder / ((*run)->Ref + ".jsonl")).string();
    // A folder at the transcript's path cannot be replaced by a file, so the write fails whatever
    // rights the test runs with.
    if (transcript_blocked) fs::create_directories(transcript);
    provider::Message answer;
    answer.Role = "assistant";
    answer.Content = "done";
    (*run)->Session->Add(answer);

    auto saved = store_->SaveCompleted(**run);
    EXPECT_EQ(static_cast<bool>(saved), !transcript_blocked);
    // The failed save returns before touching the meta, so it still says running. Written the
    // other way round, a completed meta could point to a transcript that is not there.
    EXPECT_EQ(store_->LoadMeta((*run)->Ref)->Status, transcript_blocked ? "running" : "completed");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    auto branch = store::LoadBranchMeta(transcript);
    // Holds in both rounds: the branch metadata is made even when the transcript itself could not
    // be written.
    ASSERT_TRUE(branch && branch->found);
    EXPECT_EQ(branch->meta.ID, (*run)->Ref);
    EXPECT_EQ(text::RFC3339UTC(branch->meta.CreatedAt), text::RFC3339UTC(opened));
    if (!transcript_blocked) {
      // The release has to come first, because reading the answer needs the ref's lock.
      EXPECT_GE(branch->meta.Revision, 1);
      (*run)->Release();
      auto final_answer = store_->ReadFinalAnswer((*run)->Ref, "parent-1", "/ws");
      ASSERT_TRUE(final_answer) << final_answer.error().Message();
      EXPECT_EQ(*final_answer, "done");
      continue;
    }
    // The transcript is still blocked, so the call reports an error. Unlike SaveCompleted it
    // records its status all the same, so the run does not stay marked as running.
    EXPECT_FALSE(store_->SaveFailed(**run));
    EXPECT_EQ(store_->LoadMeta((*run)->Ref)->Status, "failed");
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

// The saves of one fan-out call: new transcripts are written at once, their
// metas only at the commit, after every transcript; a meta that cannot be put
// in place is reported by ref and leaves nothing staged. A run whose
// transcript exists already is saved as ever, not held for the commit.
TEST_F(SubagentStoreTest, GroupedSavesNameTheirTranscriptsOnlyAtTheCommit) {
  SubagentSpec spec;
  spec.Kind = "task";
  spec.Name = "survey";
  spec.WorkspaceRoot = "/ws";
  spec.SystemPrompt = "be brief";
  spec.ParentSession = "parent-1";
  const fs::path folder = dir() / "subagents";
  auto staged = [&] {
    size_t n = 0;
    // Adds one for each name ending in ".tmp", that is, for each meta written but not yet put in
    // place.
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().ends_with(".tmp");
    return n;
  };
  // Leaves out MarkRunning, so no meta exists until a save puts one there. The check further down
  // that LoadMeta fails before the commit depends on this.
  auto answered = [&](std::string answer) {
    auto run = store_->PrepareFresh(spec);
    EXPECT_TRUE(run) << run.error().Message();
    provider::Message m;
    m.Role = "assistant";
    m.Content = std::move(answer);
    (*run)->Session->Add(std::move(m));
    return *run;
  };
  // Saved once before: its transcript exists.
  SubagentRunPtr again = answered("first");
  // Saved without a group, so transcript and meta are both in place before the group is used.
  ASSERT_TRUE(store_->SaveCompleted(*again));

  SubagentSaveGroup group;
  std::vector<SubagentRunPtr> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(answered("answer " + std::to_string(i)));
    // The transcript is on disk at once, but without its meta the run cannot be loaded yet.
    ASSERT_TRUE(store_->SaveCompleted(*runs.back(), &group));
    EXPECT_TRUE(fs::exists(folder / (runs.back()->Ref + ".jsonl")));
    EXPECT_FALSE(store_->LoadMeta(runs.back()->Ref)) << "named before the commit";
  }
  provider::Message more;
  more.Role = "assistant";
  more.Content = "second";
  again->Session->Add(more);
  // Given the same group, yet its meta is readable right after the call and not staged.
  ASSERT_TRUE(store_->SaveCompleted(*again, &group));
  EXPECT_EQ(store_->LoadMeta(again->Ref)->Status, "completed");
  // One for each of the three new runs; the repeated save added none.
  EXPECT_EQ(staged(), 3u);

  fs::create_directories(folder / (runs[2]->Ref + ".meta.json"));  // its meta cannot replace a folder
  // One meta that cannot be placed does not stop the others: runs 0 and 1 are readable afterwards,
  // and only run 2 is reported.
  auto lost = group.Commit();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, runs[2]->Ref);
  EXPECT_TRUE(lost[0].second) << "the reason";
  // The staged meta of the failed run is gone too, so nothing is left for a later cleanup.
  EXPECT_EQ(staged(), 0u);
  for (int i = 0; i < 2; ++i) {
    runs[i]->Release();
    EXPECT_EQ(store_->LoadMeta(runs[i]->Ref)->Status, "completed");
    auto read = store_->ReadFinalAnswer(runs[i]->Ref, "parent-1", "/ws");
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, "answer " + std::to_string(i));
  }
  again->Release();
  EXPECT_EQ(*store_->ReadFinalAnswer(again->Ref, "parent-1", "/ws"), "second");
  // A commit empties the group: a second one has nothing to do and does not report the lost run
  // again.
  EXPECT_TRUE(group.Commit().empty());
}

// Five running records and one broken meta, of which the cleanup may change exactly one.
TEST_F(SubagentStoreTest, StaleCleanupSparesLiveAndLeasedParentsAndSkipsBrokenMetas) {
  const std::string mine = saveRun("parent-1", "running", "a");
  const std::string live = saveRun("parent-live", "running", "b");
  const std::string leased = saveRun("parent-leased", "running", "c");
  const std::string orphan = saveRun("", "running", "d");
  // This parent name would lead out of the sessions folder, so the cleanup has no usable session
  // to check and leaves the run alone.
  const std::string unusable = saveRun("../x", "running", "e");
  // The broken meta must not stop the pass: the cleanup below still succeeds and settles the run
  // of parent-1.
  WriteFile(dir() / "subagents" / "sa_broken.meta.json", "{not json");
  EXPECT_TRUE(isSubagentMetaDecodeError(store_->LoadMeta("sa_broken").error()));
  EXPECT_THAT(store_->LoadMeta("sa_broken").error().Message(), StartsWith("decode subagent metadata \"sa_broken\": "));

  // Held during the first pass and released before the second, where the same run is then settled.
  auto lease = store::TryAcquireSessionLease((dir() / "parent-leased.jsonl").string());
  ASSERT_TRUE(lease) << lease.error().Message();
  // The last argument tells the store which sessions are live. It is asked with the path of the
  // parent's transcript, here true for parent-live only.
  SubagentStore probed((dir() / "subagents").string(), nullptr,
                       [&](std::string_view path) { return path == (dir() / "parent-live.jsonl").string(); });
  auto changed = probed.CleanupStaleRunning();
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(store_->LoadMeta(mine)->Status, "interrupted");
  // Spared for different reasons: a live parent, a leased one, no parent at all, and a parent name
  // that cannot be used.
  for (const std::string& ref : {live, leased, orphan, unusable}) EXPECT_EQ(store_->LoadMeta(ref)->Status, "running");
  (*lease)->Release();

  // A meta that finished between the two reads is left as it is.
  const std::string finishing = saveRun("parent-2", "running", "f");
  // Called between the cleanup's first read of a meta and its second. Saving "completed" there
  // plays a run that ends at that very moment; without the second read the cleanup would overwrite
  // it with "interrupted".
  ScopedCleanupRereadHook reread([&](std::string_view, std::string_view ref) {
    if (ref != finishing) return;
    auto m = store_->LoadMeta(ref);
    m->Status = "completed";
    ASSERT_TRUE(store_->SaveMeta(*m));
  });
  ASSERT_TRUE(probed.CleanupStaleRunning());
  EXPECT_EQ(store_->LoadMeta(finishing)->Status, "completed");
  // The same pass settles this run, as its parent's lease has been released by now.
  EXPECT_EQ(store_->LoadMeta(leased)->Status, "interrupted");

  // A folder that does not exist yet means there is nothing to clean, not an error. A file in its
  // place, as below, is one.
  EXPECT_EQ(*NewSubagentStore((dir() / "nowhere").string())->CleanupStaleRunning(), 0);
  WriteFile(dir() / "plain" / "subagents", "a file");
  EXPECT_EQ(NewSubagentStore((dir() / "plain").string())->CleanupStaleRunning().error().Message(),
            text::Sprintf("subagent store path %q is not a directory", (dir() / "plain" / "subagents").string()));
}

TEST(SubagentStepCap, HalfTheRuntimesAtLeastFiveUnlessAsked) {
  struct Case {
    int requested, runtime, want;
  };
  // 30 halves to 15, and 7 halves to 3 and is raised to 5. An explicit 100 stands even above the
  // runtime's 30, while -3 counts as not asked. A runtime of 0 stays 0 and is not raised to 5.
  for (const Case& c : {Case{0, 0, 0}, Case{0, 7, 5}, Case{0, 30, 15}, Case{100, 30, 100}, Case{-3, 30, 15}})
    EXPECT_EQ(subagentStepCap(c.requested, c.runtime), c.want) << c.requested << "/" << c.runtime;
}

// Without a scheduler a session runs at most three background tasks: the
// fourth is refused with the count and the limit, and starts nothing.
TEST(SubagentBackgroundLimit, AFourthBackgroundTaskWithoutASchedulerIsRefused) {
  // Guards release and asked, which the server's handler and the test body share.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int asked = 0;
  AgentRig rig;
  // Holds each model request until the test lets go, so the first three tasks are still running
  // when the fourth is asked for. The 30 seconds keep a broken test from hanging forever.
  rig.server.HTTP().SetHandler([&](const testing::Request& req, testing::ResponseWriter& w) {
    {
      std::unique_lock l(mu);
      ++asked;
      cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    }
    testing::ScriptedTurn().Text("done").ResponseFor(req)(req, w);
  });
  testing::TempDir dir;
  TaskToolOptions o;
  o.Provider = rig.Anthropic();
  o.Parent = std::make_shared<tool::Registry>();
  o.ModelRef = "t/m";
  o.WorkspaceRoot = dir.Path().string();
  o.Store = NewSubagentStore((dir.Path() / "sessions").string());
  auto task = std::make_shared<TaskTool>(std::move(o));
  auto jobs = jobs::NewManager(event::NopSink());
  // The limit counts per session, so the manager and the session id both have to be in the context
  // of every call.
  const Context ctx = jobs::WithSession(jobs::WithManager(Background(), jobs), "s1");
  for (int i = 0; i < 3; ++i) {
    auto started = task->Execute(ctx, R"({"prompt":"wait here","run_in_background":true})");
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(started->starts_with("Started background task \"task-")) << *started;
  }
  auto fourth = task->Execute(ctx, R"({"prompt":"one more","run_in_background":true})");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Message(),
            "3 background tasks are already running for this session (limit 3); collect their results with wait — "
            "or run this sub-task in the foreground — before starting more");
  {
    std::lock_guard l(mu);
    // Let go before the manager is closed, so held requests can end without waiting out their 30
    // seconds.
    release = true;
  }
  cv.notify_all();
  jobs->Close();
  std::lock_guard l(mu);
  // An upper bound is enough: the refused task must not add a request, and the check does not
  // depend on every started one having reached the server.
  EXPECT_LE(asked, 3);
}

}  // namespace
}  // namespace qm::agent
