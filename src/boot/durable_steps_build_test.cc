// Durable steps through a built runtime: each completed step is in the
// session's event log before the event that shows it, while the log's syncs
// come in groups, not one a step.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build_fixture_test.h"
#include "fileutil/osfile.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;
using Clock = std::chrono::steady_clock;

// Reads the session's event log at each tool result, before passing it on:
// what a process started after a kill at that moment would find.
class LogAtResultSink : public event::Sink {
 public:
  explicit LogAtResultSink(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void SetLog(std::string log) {
    std::lock_guard l(mu_);
    log_ = std::move(log);
  }
  void Emit(event::Event e) override {
    if (e.Kind == event::Kind::kToolResult) {
      std::lock_guard l(mu_);
      auto text = fileutil::osfile::ReadFile(log_);
      const std::string key = "\"tool_call_id\":\"" + e.Tool.ID + "\"";
      if (!text || text->find(key) == std::string::npos) missing_.push_back(e.Tool.ID);
      ++results_;
    }
    inner_->Emit(std::move(e));
  }
  std::vector<std::string> Missing() {
    std::lock_guard l(mu_);
    return missing_;
  }
  int Results() {
    std::lock_guard l(mu_);
    return results_;
  }

 private:
  const event::SinkPtr inner_;
  std::mutex mu_;
  std::string log_;
  std::vector<std::string> missing_;
  int results_ = 0;
};

// The syncs of one file, as the store's writes report them.
class SyncsOf {
 public:
  explicit SyncsOf(std::string path)
      : path_(std::move(path)), steps_([this](std::string_view step, std::string_view path) {
          if (path != path_) return;
          std::lock_guard l(mu_);
          if (step == "event-append") written_ = true;
          if (step != "synced") return;
          ++n_;
          written_ = false;
          cv_.notify_all();
        }) {}
  int Count() {
    std::lock_guard l(mu_);
    return n_;
  }
  // Waits (up to a minute: a loaded machine is slow, the wait ends at the
  // sync) until every record written so far is synced.
  bool WaitAllSynced() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return !written_; });
  }
  bool Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  bool written_ = false;
  store::ScopedWriteSteps steps_;
};

class DurableStepsBuildTest : public testfixture::BuildFixture {
 protected:
  void SetUp() override {
    BuildFixture::SetUp();
    writeScriptedConfig("[environment]\nenabled = false\n");
    qm::testing::WriteFile(ws_ / "README.md", "# a workspace\n");
  }
  Options options() {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    o.Sink = checker_;
    return o;
  }
  std::shared_ptr<LogAtResultSink> checker_ = std::make_shared<LogAtResultSink>(sink_);
};

// Twenty calls, each result in the log when its event is shown; the log
// synced at the input, at the turn's end and once a group (a group spans at
// least kStepSyncGroup), not once a step (41 steps in this turn).
TEST_F(DurableStepsBuildTest, EachStepIsWrittenBeforeItsEventAndTheirSyncsAreGrouped) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  server_.Enqueue(ScriptedTurn().Text("ready"));
  submit(*built, "warm up");  // the session's files are created
  const std::string log = store::SessionEventLog(built->Controller->SessionPath());
  checker_->SetLog(log);

  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    server_.Enqueue(ScriptedTurn()
                        .ToolUse("c" + std::to_string(i), "read_file", {R"({"path":"README.md"})"})
                        .StopReason("tool_use"));
  }
  server_.Enqueue(ScriptedTurn().Text("read it twenty times"));
  SyncsOf syncs(log);
  const auto begin = Clock::now();
  submit(*built, "read the readme twenty times");
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(checker_->Results(), kCalls);
  EXPECT_TRUE(checker_->Missing().empty()) << "shown before written: " << checker_->Missing().front();
  // The input, the turn's end, and one for each group the turn's length allows.
  const int groups = static_cast<int>(elapsed / store::kStepSyncGroup) + 1;
  EXPECT_LE(syncs.Count(), 2 + groups) << "over " << std::chrono::duration<double, std::milli>(elapsed).count()
                                       << " ms";
  built->Close();
}

// A step written while nothing else of the turn comes (a long command runs)
// is synced once its group is due, not left for the turn's end.
TEST_F(DurableStepsBuildTest, AStepLeftUnsyncedIsSyncedWhenItsGroupIsDue) {
  if (!tool::LookupBuiltin("bash")) GTEST_SKIP() << "no bash tool here";
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  server_.Enqueue(ScriptedTurn().Text("ready"));
  submit(*built, "warm up");
  const std::string log = store::SessionEventLog(built->Controller->SessionPath());

  // The command waits for the test's marker, made once the log was synced.
  const fs::path started = ws_ / "started-marker";
  const fs::path marker = ws_ / "synced-marker";
  const std::string command =
      "touch '" + started.string() + "'; while [ ! -e '" + marker.string() + "' ]; do sleep 0.02; done";
  nlohmann::json args = {{"command", command}};
  server_.Enqueue(ScriptedTurn().ToolUse("wait", "bash", {args.dump()}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("done"));
  SyncsOf syncs(log);
  const size_t before = turnsDone();
  built->Controller->Submission().Submit(control::FrontEndTurnRequest("wait for the marker"));
  // The call's step is written before the command starts; nothing of the
  // turn is written while it runs, yet the step is synced.
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started)) << "the command never started";
  EXPECT_TRUE(syncs.WaitAllSynced()) << "the step's group was never synced";
  qm::testing::WriteFile(marker, "");
  for (int i = 0; i < 6000 && turnsDone() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(turnsDone(), before);
  built->Close();
}

}  // namespace
}  // namespace qm::boot

namespace qm::boot {
namespace {

// A session stored as a transcript alone (no event log), resumed and given a
// turn, then another: the log its saves leave holds each message once, and
// loads as the conversation.
TEST_F(DurableStepsBuildTest, TheLogOfASessionLoadedFromATranscriptHoldsEachMessageOnce) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  const fs::path session = dir() / "sessions" / "imported.jsonl";
  // Without its system prompt, as an imported conversation may come.
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines += R"({"role":"user","content":"stored question )" + std::to_string(i) + "\"}\n";
    lines += R"({"role":"assistant","content":"stored answer )" + std::to_string(i) + "\"}\n";
  }
  qm::testing::WriteFile(session, lines);
  auto loaded = store::LoadSession(session.string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_FALSE(built->Controller->Lifecycle().switching().Resume(*loaded, session.string()));
  server_.Enqueue(ScriptedTurn().Text("first reply"));
  submit(*built, "a question after the resume");
  server_.Enqueue(ScriptedTurn().Text("second reply"));
  submit(*built, "and another");
  const std::string log = store::SessionEventLog(built->Controller->SessionPath());
  auto copies = [&](std::string_view probe) {
    const std::string text = qm::testing::ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find(probe); at != std::string::npos; at = text.find(probe, at + 1)) ++n;
    return n;
  };
  for (const std::string probe : {"stored question 0\"", "stored answer 19\"", "first reply\"", "second reply\""}) {
    EXPECT_EQ(copies(probe), 1u) << probe;
  }
  // The second turn cut off again, as a cancel does: the whole conversation
  // is written anew, and the log holds it once.
  std::vector<provider::Message> kept = built->Controller->History();
  ASSERT_EQ(kept.size(), 1u + 40u + 4u) << "the prompt, the stored messages and two turns";
  kept.resize(kept.size() - 2);
  built->Controller->Lifecycle().saves().replaceAfterCut(kept);
  for (const std::string probe : {"stored question 0\"", "stored answer 19\"", "first reply\""}) {
    EXPECT_EQ(copies(probe), 1u) << probe << " after the cut";
  }
  EXPECT_EQ(copies("second reply\""), 0u);
  built->Close();
  auto again = store::LoadSession(session.string());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Len(), kept.size());
}

}  // namespace
}  // namespace qm::boot
