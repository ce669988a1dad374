// The assembled runtime keeps a checkpoint per turn of every file that its
// tools change, the task tool's children included, confined to the
// workspace and stored beside the transcript with private modes.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "checkpoint/blobs.h"
#include "checkpoint/store.h"
#include "config/test_env.h"
#include "control/session/session_save.h"
#include "event/recording_sink_test.h"
#include "store/paths.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;
using ::testing::HasSubstr;

// Drives a built runtime with scripted provider replies. The replies form one queue that the
// parent and any task child draw from in order, so a test must enqueue them in the exact order in
// which the requests will come.
class CheckpointsBuildTest : public testfixture::BuildFixture {
 protected:
  void SetUp() override {
    BuildFixture::SetUp();
    writeScriptedConfig();
  }
  Options options() {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    // The scripted turns end after their write; no readiness continuation asks for a check.
    o.Ablation = ablation::Set({{std::string(ablation::kEvidence), true}});
    return o;
  }
  // One reply that calls a single tool, with its JSON arguments in one piece. It stops with
  // "tool_use", so the runtime runs the tool and asks the provider again; that is why another
  // queued reply has to follow each of these.
  static ScriptedTurn tool(std::string id, std::string name, std::string args) {
    return ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use");
  }
  // The user messages of the conversation (the prompt follows the blocks
  // the runtime puts first).
  static std::vector<std::string> userTurns(const std::vector<provider::Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.Role == "user") out.push_back(m.Content);
    return out;
  }
};

// Three submitted prompts become turns 0, 1 and 2: a.txt is created, then edited, then b.txt is
// written by a child of the task tool. The child's two replies sit between the parent's task call
// and its closing text, because the parent asks for its next reply only when the child has
// answered. The child's write must land in the parent's turn 2.
TEST_F(CheckpointsBuildTest, EveryTurnsFilesAndTheTaskChildsAreCaptured) {
  server_.Enqueue(tool("t1", "write_file", R"({"path":"a.txt","content":"one"})"));
  server_.Enqueue(ScriptedTurn().Text("Created a.txt.").Usage(10, 2));
  server_.Enqueue(tool("t2", "edit_file", R"({"path":"a.txt","old_string":"one","new_string":"two"})"));
  server_.Enqueue(ScriptedTurn().Text("Edited a.txt.").Usage(10, 2));
  server_.Enqueue(tool("t3", "task", R"({"description":"b","prompt":"write bee into b.txt"})"));
  server_.Enqueue(tool("c1", "write_file", R"({"path":"b.txt","content":"bee"})"));  // the child
  server_.Enqueue(ScriptedTurn().Text("b.txt holds bee.").Usage(10, 2));            // the child's answer
  server_.Enqueue(ScriptedTurn().Text("The sub-agent wrote b.txt.").Usage(10, 2));

  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  // The checkpoint directory is derived from the session path, so the session gets its path before
  // the first turn writes anything.
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "create a.txt holding one");
  submit(*built, "change one to two");
  submit(*built, "let a sub-agent write b.txt");
  EXPECT_EQ(ReadFile(ws_ / "a.txt"), "two");
  EXPECT_EQ(ReadFile(ws_ / "b.txt"), "bee");

  const fs::path ckpt = store::SessionCheckpointsDir(built->Controller->SessionPath());
  ASSERT_TRUE(fs::is_directory(ckpt)) << ckpt;
  // Turns count from zero, so the first prompt's checkpoint is turn-0.json.
  auto turn = [&](int n) { return nlohmann::json::parse(ReadFile(ckpt / ("turn-" + std::to_string(n) + ".json"))); };
  auto t0 = turn(0), t1 = turn(1), t2 = turn(2);
  EXPECT_EQ(t0["schemaVersion"], 2);
  ASSERT_EQ(t0["files"].size(), 1u) << t0["files"].dump();
  EXPECT_EQ(t0["files"][0]["path"], (ws_ / "a.txt").string());  // as the tool's preview names it
  EXPECT_TRUE(t0["files"][0]["content"].is_null());  // it did not exist before turn 0
  EXPECT_EQ(t0["files"][0]["afterSha256"], checkpoint::Digest("one"));
  ASSERT_EQ(t1["files"].size(), 1u);
  // A record pairs the content before the turn with the digest after it. For turn 1 that is "one",
  // the text turn 0 left, although a.txt now holds "two".
  EXPECT_EQ(t1["files"][0]["content"], "one");
  const std::string ref = t1["files"][0]["blobRef"];
  EXPECT_EQ(ref, checkpoint::Digest("one"));
  // Blobs are named by digest and spread over two directory levels taken from its first four
  // characters: a digest starting "abcd" is stored as blobs/ab/cd/abcd..., under its full name.
  const fs::path blob = ckpt / "blobs" / ref.substr(0, 2) / ref.substr(2, 2) / ref;
  EXPECT_EQ(ReadFile(blob), "one");
  ASSERT_EQ(t2["files"].size(), 1u) << t2.dump();
  EXPECT_EQ(t2["files"][0]["path"], (ws_ / "b.txt").string());
  EXPECT_TRUE(t2["files"][0]["content"].is_null());
  EXPECT_EQ(t2["files"][0]["afterSha256"], checkpoint::Digest("bee"));

  // Private like the transcript they copy.
  for (const auto& e : fs::recursive_directory_iterator(ckpt)) {
    // The mask keeps just the nine permission bits, so that a directory's set-group bit, for
    // example, does not fail the comparison.
    const unsigned mode = static_cast<unsigned>(e.status().permissions()) & 0777;
    EXPECT_EQ(mode, e.is_directory() ? 0700u : 0600u) << e.path();
  }
  // The recursive iterator yields what lies below the directory but not the directory itself,
  // which therefore needs its own check.
  EXPECT_EQ(static_cast<unsigned>(fs::status(ckpt).permissions()) & 0777, 0700u);

  // What GET /checkpoints lists: three turns with one file each.
  auto list = built->Controller->Checkpointing().list();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& m : list) EXPECT_EQ(m.Paths.size(), 1u) << m.Turn;
  EXPECT_TRUE(list[1].CanUndoFiles);
  built->Close();
}

// Turn 0 writes a.txt "one"; turn 1 edits it to "two", b.txt (there before
// the session) from "bee" to "bees", and creates c.txt. A rewind to turn 1
// publishes a.txt and b.txt and deletes c.txt.
class RewindBuildTest : public CheckpointsBuildTest {
 protected:
  // Needs b.txt holding "bee" in the workspace, or the t3 edit has nothing to replace. The first
  // prompt uses two replies and the second uses four: three tool calls, all captured in turn 1,
  // and a closing text.
  void twoTurns(const BuildResult& b) {
    server_.Enqueue(tool("t1", "write_file", R"({"path":"a.txt","content":"one"})"));
    server_.Enqueue(ScriptedTurn().Text("Created a.txt.").Usage(10, 2));
    server_.Enqueue(tool("t2", "edit_file", R"({"path":"a.txt","old_string":"one","new_string":"two"})"));
    server_.Enqueue(tool("t3", "edit_file", R"({"path":"b.txt","old_string":"bee","new_string":"bees"})"));
    server_.Enqueue(tool("t4", "write_file", R"({"path":"c.txt","content":"cee"})"));
    server_.Enqueue(ScriptedTurn().Text("Edited them.").Usage(10, 2));
    b.Controller->Lifecycle().switching().EnsureSessionPath();
    submit(b, "create a.txt holding one");
    submit(b, "change one to two and more");
    ASSERT_EQ(ReadFile(ws_ / "a.txt"), "two");
  }
  // Puts the workspace back to b.txt alone and drops the stored sessions, so that a test which
  // builds several runtimes starts each from the same state. Call it before BuildRuntime, while no
  // runtime is using these directories.
  void freshWorkspace() {
    std::error_code ec;
    fs::remove_all(ws_, ec);
    fs::remove_all(dir() / "sessions", ec);
    fs::create_directories(ws_);
    WriteFile(ws_ / "b.txt", "bee");
  }
  // Reads a transaction's record from disk each time. The result is a parsed copy, so it has to be
  // read again after anything that may change the transaction's state.
  nlohmann::json manifest(const std::string& session, const std::string& id) {
    return nlohmann::json::parse(
        ReadFile(fs::path(store::SessionCheckpointsDir(session)) / "transactions" / (id + ".json")));
  }
  // Lists leftover working files directly in the workspace, without descending into
  // subdirectories. Names ending in ".bak" are left out, so a kept backup does not count as a
  // leftover.
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ws_)) {
      const std::string n = e.path().filename().string();
      if (n.find(".quillmot-") != std::string::npos && !n.ends_with(".bak")) out.push_back(n);
    }
    return out;
  }
};

// Every point at which a commit can fail or be cut off, through the
// controller's own commit and its conversation: afterwards, or once the
// session is resumed after the cut, the files are as the turns left them
// and no message is lost.
TEST_F(RewindBuildTest, EveryInjectedFaultOfACommitLeavesTheFilesAndTheConversationAsTheTurnsLeftThem) {
  // One place to break a commit. The count in "after" says how many files are handled before the
  // fault fires. "crash" separates a failure that the commit undoes itself, leaving an "aborted"
  // manifest, from a cut that leaves it at "committing" for the next start to settle.
  struct row {
    std::string phase;
    int after;
    std::string error;
    bool crash;
  };
  for (const auto& r : std::vector<row>{
           {"publish_file", 1, "injected failure at publish_file after 1 files", false},
           {"delete_file", 0, "injected failure at delete_file after 0 files", false},
           {"conversation", 0, "injected failure at conversation", false},
           {"truncate", 0, "injected failure at truncate", false},
           {"finalize", 0, "injected failure at finalize", false},
           {"after_publish_before_progress", 1, "injected crash after publish before progress", true},
           {"after_conversation_before_finalize", 0, "injected crash after conversation before finalize", true},
       }) {
    SCOPED_TRACE(r.phase);
    freshWorkspace();
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    twoTurns(*built);
    const std::string path = built->Controller->SessionPath();
    auto plan = built->Controller->Checkpointing().PrepareRewind(1, control::RewindScope::Both);
    ASSERT_TRUE(plan && plan->CanFiles && plan->CanConversation) << plan->DisabledReason;
    // The plan names files relative to the workspace, whereas the turn checkpoints record full
    // paths.
    ASSERT_THAT(plan->Files, ::testing::ElementsAre("a.txt", "b.txt", "c.txt"));
    checkpoint::RewindResult res;
    Error err;
    {
      // The fault is armed for this commit alone. The recovery and the second rewind below must
      // run without it, so the scope ends right after the call.
      checkpoint::ScopedInjectFail inject({r.phase, r.after});
      std::tie(res, err) = built->Controller->Checkpointing().CommitRewind(plan->PlanID);
    }
    EXPECT_EQ(err.Message(), r.error);
    EXPECT_FALSE(res.OK);
    // A failed commit still returns its transaction's ID, which is the way to find the manifest
    // that tells how far it came.
    ASSERT_FALSE(res.TransactionID.empty());
    auto m = manifest(path, res.TransactionID);
    // The checks after the branch apply to whichever controller is live: this one when the commit
    // failed and undid itself, or the resumed one after a crash. "resumed" is declared out here so
    // that the second runtime outlives the branch.
    control::ControllerPtr after = built->Controller;
    std::optional<BuildResult> resumed;
    if (!r.crash) {
      EXPECT_EQ(m["state"], "aborted");
      EXPECT_EQ(m["error"], r.error);
    } else {
      EXPECT_EQ(m["state"], "committing");
      // With one file handled before the cut, b.txt is already back at "bee" while the manifest
      // does not say so yet. Recovery must still bring it to "bees", so it cannot rely on recorded
      // progress alone.
      if (r.phase == "after_publish_before_progress") {
        EXPECT_EQ(ReadFile(ws_ / "b.txt"), "bee") << "published, not yet recorded";
      } else {
        EXPECT_THAT(userTurns(built->Controller->History()), ::testing::ElementsAre(HasSubstr("create a.txt")))
            << "cut, not yet recorded";
      }
      // The next start: the session is resumed and the controller recovers.
      built->Close();
      auto next = BuildRuntime(Background(), options());
      ASSERT_TRUE(next) << next.error().Message();
      auto loaded = control::loadSessionFromStore(path);
      ASSERT_TRUE(loaded && *loaded);
      // Resume returns an error, so false means success. Recovery is complete by the time it
      // returns, which is why the manifest is read again straight after.
      ASSERT_FALSE(next->Controller->Lifecycle().switching().Resume(*loaded, path));
      m = manifest(path, res.TransactionID);
      EXPECT_EQ(m["state"], "aborted");
      EXPECT_EQ(m["error"], "compensated after crash during commit");
      resumed = std::move(*next);
      after = resumed->Controller;
    }
    // These are the contents at the end of turn 1. They must hold for every row, whether the fault
    // came before a file was touched, after it was published or after the conversation was cut.
    EXPECT_EQ(ReadFile(ws_ / "a.txt"), "two");
    EXPECT_EQ(ReadFile(ws_ / "b.txt"), "bees");
    EXPECT_EQ(ReadFile(ws_ / "c.txt"), "cee");
    EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    const auto both = ::testing::ElementsAre(HasSubstr("create a.txt holding one"), HasSubstr("change one to two"));
    EXPECT_THAT(userTurns(after->History()), both);
    // The conversation is checked in memory and again from the store, since a half-undone commit
    // could leave the two different.
    auto onDisk = control::loadSessionFromStore(path);
    ASSERT_TRUE(onDisk && *onDisk);
    EXPECT_THAT(userTurns((*onDisk)->Snapshot()), both);
    EXPECT_EQ(after->Checkpointing().list().size(), 2u);
    // The work can still be rewound for good.
    auto again = after->Checkpointing().PrepareRewind(1, control::RewindScope::Both);
    ASSERT_TRUE(again && again->CanFiles) << again->DisabledReason;
    auto [done, derr] = after->Checkpointing().CommitRewind(again->PlanID);
    EXPECT_FALSE(derr) << derr.Message();
    // The second commit restores the state before turn 1: a.txt goes back to what turn 0 wrote,
    // b.txt to its content from before the session, and c.txt, which turn 1 created, is removed.
    EXPECT_EQ(ReadFile(ws_ / "a.txt"), "one");
    EXPECT_EQ(ReadFile(ws_ / "b.txt"), "bee");
    EXPECT_FALSE(fs::exists(ws_ / "c.txt"));
    if (resumed) {
      resumed->Close();
    } else {
      built->Close();
    }
  }
}

// What a background sub-agent does with the observer its tool call hands
// it: a clone of it that registers as a background writer once its job runs.
class startBackgroundWriterTool : public tool::Tool {
 public:
  std::string Name() const override { return "start_background_writer"; }
  std::string Description() const override { return "starts a background writer"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  // Works only inside a tool call whose context carries an observer, and fails otherwise. The
  // clone belongs to the calling turn but is merely stored here; the test registers it later, so
  // it can choose the moment the writer becomes active.
  Result<std::string> Execute(const Context& ctx, std::string_view) override {
    auto parent = checkpoint::MutationObserverFrom(ctx);
    if (!parent) return Fail(Error::New("no mutation observer"));
    std::lock_guard lock(mu_);
    writer_ = parent->CloneForSubagent("sa_bg", parent->OwnershipTurn(), true);
    return std::string("started");
  }
  checkpoint::MutationObserverPtr writer() {
    std::lock_guard lock(mu_);
    return writer_;
  }

 private:
  std::mutex mu_;
  checkpoint::MutationObserverPtr writer_;
};

// Follows one background writer through its life: plans made before it registers, commits and a
// preview while it is active, a new turn that starts beside it, and a rewind once it has
// unregistered.
TEST_F(RewindBuildTest, ABackgroundWriterRefusesRewindsAtOnceAndMarksTheNextTurn) {
  freshWorkspace();
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto starter = std::make_shared<startBackgroundWriterTool>();
  built->Registry->Add(starter);
  server_.Enqueue(tool("t1", "write_file", R"({"path":"a.txt","content":"one"})"));
  server_.Enqueue(ScriptedTurn().Text("Created a.txt.").Usage(10, 2));
  server_.Enqueue(tool("t2", "start_background_writer", "{}"));
  server_.Enqueue(tool("t3", "edit_file", R"({"path":"a.txt","old_string":"one","new_string":"two"})"));
  server_.Enqueue(ScriptedTurn().Text("Edited a.txt in the background.").Usage(10, 2));
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "create a.txt holding one");
  submit(*built, "change one to two in the background");
  auto writer = starter->writer();
  ASSERT_TRUE(writer);
  auto& c = *built->Controller;

  // Previewed before the writer started: the commit fails at once.
  auto plan = c.Checkpointing().PrepareRewind(1, control::RewindScope::Code);
  ASSERT_TRUE(plan && plan->CanFiles) << plan->DisabledReason;
  auto revert = c.Checkpointing().PrepareFileRevert("a.txt");
  ASSERT_TRUE(revert && revert->CanFiles) << revert->DisabledReason;
  // The clone counts as an active writer only from this call on. That is why both previews above
  // were allowed although the clone already existed.
  ASSERT_TRUE(writer->RegisterWriter("sa_bg", "task", 1));
  const auto started = std::chrono::steady_clock::now();
  auto [res, err] = c.Checkpointing().CommitRewind(plan->PlanID);
  auto [fres, ferr] = c.Checkpointing().CommitFileRevert(revert->PlanID, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "nothing waits for the writer";
  EXPECT_EQ(err.Message(), "workspace mutation in progress");
  ASSERT_EQ(res.Conflicts.size(), 1u);
  EXPECT_EQ(res.Conflicts[0].Reason, "active_writer");
  EXPECT_EQ(ferr.Message(), "workspace mutation in progress");
  // Neither refused commit changed the file: a partial rewind would have left "one" here.
  EXPECT_EQ(ReadFile(ws_ / "a.txt"), "two");

  // Previewed while it runs: refused, naming it, and not kept.
  auto busy = c.Checkpointing().PrepareRewind(1, control::RewindScope::Both);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->CanFiles);
  EXPECT_FALSE(busy->CanConversation);
  EXPECT_EQ(busy->DisabledReason, "active background writer");
  ASSERT_EQ(busy->ActiveWriters.size(), 1u);
  EXPECT_EQ(busy->ActiveWriters[0].ID, "sa_bg");
  EXPECT_EQ(busy->ActiveWriters[0].Kind, "task");
  EXPECT_EQ(busy->Conflicts.at(0).Reason, "active_writer");
  // The writer is still active, yet the error is about the plan and not about a mutation in
  // progress, so the plan is looked up before writers are considered.
  EXPECT_EQ(c.Checkpointing().CommitRewind(busy->PlanID).second.Message(), "unknown or expired plan \"" + busy->PlanID + "\"");

  // A turn that begins while it still runs records the gap, on the
  // checkpoint current at that start: the writer's own turn's.
  server_.Enqueue(ScriptedTurn().Text("Nothing to do.").Usage(10, 2));
  submit(*built, "wait");
  auto list = c.Checkpointing().list();
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(list[1].CoverageGaps.size(), 1u);
  EXPECT_EQ(list[1].CoverageGaps[0].Reason, "background_writer_cross_turn");
  EXPECT_EQ(list[1].CoverageGaps[0].Tool, "task");
  EXPECT_EQ(list[1].Coverage, "partial");
  EXPECT_TRUE(list[2].CoverageGaps.empty());

  // Uses the ID it was registered with. From here a new preview is allowed again, even though turn
  // 1 now has only partial coverage.
  writer->UnregisterWriter("sa_bg");
  auto fresh = c.Checkpointing().PrepareRewind(1, control::RewindScope::Code);
  ASSERT_TRUE(fresh && fresh->CanFiles) << fresh->DisabledReason;
  auto [ok, oerr] = c.Checkpointing().CommitRewind(fresh->PlanID);
  EXPECT_FALSE(oerr) << oerr.Message();
  EXPECT_EQ(ReadFile(ws_ / "a.txt"), "one");
  built->Close();
}

}  // namespace
}  // namespace qm::boot
