/*
 * Runs real builds against a scripted provider server and checks what a rebuild carries over,
 * reuses, cancels or leaves alone. The first tests call the capture and apply steps directly on
 * freshly built controllers; later ones go through BuildRuntime with reload options or through
 * rebuildWithPrevious. The drain tests give their runtimes an owner with a fake clock, so a drain
 * expires when the test advances the clock, while turns and streams still run in real time on
 * other threads. That is why they poll with real deadlines before moving the fake clock.
 */
#include "boot/rebuild.h"

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "recovery/recovery.h"
#include "recovery/rules.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

provider::Message rebuildMessage(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Role and content of each message, one line each.
std::vector<std::string> rolesAndTexts(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.Role + ": " + m.Content);
  return out;
}

// Each test starts with one command, one skill and one Stop hook on disk, which the reuse test
// later deletes and counts. Both configured providers point at the same scripted server, so
// switching from scripted/scripted-model to second/m2 changes the model without needing a second
// endpoint.
class RebuildTest : public testfixture::BuildFixture {
 protected:
  RebuildTest() : BuildFixture({.git = true, .keyEnv = ""}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    WriteFile(ws_ / ".quillmot" / "commands" / "hi.md", "Say hi to $ARGUMENTS\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
    WriteFile(quillmotHome() / "settings.json", R"({"hooks":{"Stop":[{"command":"true"}]}})");
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
              "base_url = \"" + server_.OpenAIBaseURL() + "\"\nmodel = \"scripted-model\"\n\n"
              "[[providers]]\nname = \"second\"\nkind = \"openai\"\nbase_url = \"" + server_.OpenAIBaseURL() +
              "\"\nmodel = \"m2\"\n");
  }

  Options options(extension::RuntimeOwnerPtr owner = nullptr) {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    o.Reload.Owner = std::move(owner);
    return o;
  }
  BuildResult build(Options o) {
    // A failed build is recorded as a test failure but still returns, with an empty BuildResult.
    // Callers therefore assert on Controller before they use it.
    auto built = BuildRuntime(Background(), std::move(o));
    EXPECT_TRUE(built) << built.error().Message();
    return built ? std::move(*built) : BuildResult{};
  }
  fs::path sessions() const { return dir() / "sessions"; }

  // A turn on the controller's own task, the way the turn pipeline runs one.
  static std::future<Error> startTurn(const control::ControllerPtr& c, std::string input) {
    // The lambda holds its own reference to the controller, so the controller outlives the turn.
    // The context from BeginTurn is what Turns().Cancel() reaches, and the resulting error comes
    // back through the future.
    return std::async(std::launch::async, [c, input] {
      Context turn = c->Turns().BeginTurn(Background());
      Error err = c->runner()->Run(turn, input);
      c->Turns().FinishTurn();
      return err;
    });
  }
};

TEST_F(RebuildTest, TheNewSystemMessageTakesThePlaceOfTheFirstOne) {
  // One controller serves all three cases, because each migration replaces its whole history. No
  // old controller is passed, so the steps that need one are skipped.
  BuildResult fresh = build(options());
  ASSERT_TRUE(fresh.Controller);
  const std::string prompt = "system: " + fresh.SystemPrompt;
  ASSERT_FALSE(fresh.SystemPrompt.empty());
  struct Case {
    std::string name;
    std::vector<provider::Message> history;
    std::vector<std::string> want;
  } cases[] = {
      {"no system message: the new one goes in front",
       {rebuildMessage("user", "a"), rebuildMessage("assistant", "b")},
       {prompt, "user: a", "assistant: b"}},
      {"the old one first: replaced",
       {rebuildMessage("system", "old prompt"), rebuildMessage("user", "a")},
       {prompt, "user: a"}},
      {"the first system message later on: replaced in place, later ones stay",
       {rebuildMessage("user", "a"), rebuildMessage("system", "old prompt"), rebuildMessage("user", "b"),
        rebuildMessage("system", "a later note")},
       {"user: a", prompt, "user: b", "system: a later note"}},
  };
  for (const Case& c : cases) {
    RuntimeMigration m;
    m.History = c.history;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the migration
    // succeeded.
    ASSERT_FALSE(ApplyRuntimeMigration(*fresh.Controller, nullptr, m)) << c.name;
    EXPECT_EQ(rolesAndTexts(fresh.Controller->History()), c.want) << c.name;
  }
  fresh.Close();
}

TEST_F(RebuildTest, WithoutASessionPathAFreshFileStartsAndTheAutoGuardStateCarries) {
  for (bool withPath : {false, true}) {
    BuildResult old = build(options());
    BuildResult fresh = build(options());
    ASSERT_TRUE(old.Controller && fresh.Controller);
    // Only the second pass gives the old controller a session path. The first leaves it empty,
    // which is the condition for carrying the Auto Guard state in memory.
    if (withPath) old.Controller->Lifecycle().switching().EnsureSessionPath();
    auto oldGate = old.Controller->Approvals().AutoGuard().recoveryGate();
    ASSERT_TRUE(oldGate);
    recovery::TaskStates tasks;
    recovery::FailureEvent failure{};
    failure.Tool = "bash";
    failure.ErrSummary = "exit status 1";
    // A failure recorded under the key "turn" serves as a marker: finding it in the new
    // controller's gate later shows that the state was carried across.
    tasks["turn"].LastFailure = failure;
    oldGate->Restore(&tasks);
    ASSERT_TRUE(oldGate->Snapshot().contains("turn"));
    old.Controller->Approvals().SetToolApprovalMode("auto");
    old.Controller->Approvals().SetPlanMode(true);

    RuntimeMigration m = CaptureRuntimeMigration(*old.Controller);
    // What the old controller could not persist without a path.
    m.History.push_back(rebuildMessage("user", "a"));
    m.History.push_back(rebuildMessage("assistant", "b"));
    EXPECT_EQ(m.ToolApprovalMode, "auto");
    EXPECT_TRUE(m.PlanMode);
    ASSERT_FALSE(ApplyRuntimeMigration(*fresh.Controller, old.Controller, m));
    const std::string path = fresh.Controller->SessionPath();
    EXPECT_EQ(fresh.Controller->Approvals().ToolApprovalMode(), "auto") << withPath;
    EXPECT_TRUE(fresh.Controller->Approvals().PlanMode()) << withPath;
    // Read from the new controller's own gate. The marker must be there in the pass without a path
    // and absent in the other, where the new controller takes over the old session path.
    const auto carried = fresh.Controller->Approvals().AutoGuard().recoveryGate()->Snapshot();
    if (withPath) {
      EXPECT_EQ(path, old.Controller->SessionPath());
      EXPECT_FALSE(carried.contains("turn")) << "a session file keeps its own Auto Guard state";
    } else {
      ASSERT_FALSE(path.empty());
      EXPECT_EQ(fs::path(path).parent_path(), sessions());
      ASSERT_TRUE(carried.contains("turn"));
      ASSERT_TRUE(carried.at("turn").LastFailure);
      EXPECT_EQ(carried.at("turn").LastFailure->Tool, "bash");
      // The new path has to be usable as well as named: the snapshot must succeed and the file
      // must exist afterwards.
      ASSERT_FALSE(fresh.Controller->Snapshot());
      EXPECT_TRUE(fs::exists(path));
    }
    old.Close();
    fresh.Close();
  }
}

// Covers the three conditions on a goal: it was running, it is not blank, and the new controller
// has none. The paused case expects an empty goal, since the text alone is not enough to carry it
// over.
TEST_F(RebuildTest, AGoalCarriesOnlyWhileItRunsAndOnlyIntoAControllerWithoutOne) {
  struct Case {
    std::string name;
    bool running;
    std::string freshGoal;
    std::string want;
  } cases[] = {
      {"running, the new controller has none", true, "", "ship the release"},
      {"paused", false, "", ""},
      {"running, the new controller has its own", true, "its own goal", "its own goal"},
  };
  for (const Case& c : cases) {
    BuildResult fresh = build(options());
    ASSERT_TRUE(fresh.Controller);
    if (!c.freshGoal.empty()) fresh.Controller->Goals().SetGoal(c.freshGoal);
    // Built by hand rather than captured, so that GoalRunning can be set independently of any
    // controller's real status.
    RuntimeMigration m;
    m.Goal = "ship the release";
    m.GoalRunning = c.running;
    ASSERT_FALSE(ApplyRuntimeMigration(*fresh.Controller, nullptr, m));
    EXPECT_EQ(fresh.Controller->Goals().Goal(), c.want) << c.name;
    fresh.Close();
  }
  // A goal that is set runs; the capture says so.
  BuildResult old = build(options());
  old.Controller->Goals().SetGoal("ship the release");
  EXPECT_TRUE(CaptureRuntimeMigration(*old.Controller).GoalRunning) << old.Controller->Goals().GoalStatus();
  old.Close();
}

TEST_F(RebuildTest, AModelSwitchWithNothingChangedReusesHooksCommandsAndSkills) {
  BuildResult first = build(options());
  ASSERT_TRUE(first.Plan && first.Assembly);
  // The first build has nothing to compare as changed, so its plan kind is SubgraphNone. The loop
  // below copies this plan and alters only the kind.
  ASSERT_EQ(first.Plan->Kind, extension::SubgraphKind::SubgraphNone);
  ASSERT_EQ(first.Assembly->Commands.size(), 1u);
  ASSERT_EQ(first.Assembly->Hooks.size(), 1u);
  // Since then the files are gone; a rebuild that may reuse never looks.
  fs::remove_all(ws_ / ".quillmot");
  // With the files deleted, the counts tell the two paths apart: a reused assembly still has 1
  // command and 1 hook, while a fresh look at the disk finds 0 of each.
  fs::remove(quillmotHome() / "settings.json");
  struct Case {
    extension::SubgraphKind kind;
    bool reused;
  } cases[] = {{extension::SubgraphKind::SubgraphNone, true}, {extension::SubgraphKind::SubgraphFull, false}};
  for (const Case& c : cases) {
    Options o = options(first.RuntimeOwner);
    o.Model = "second/m2";
    // A copy, because first.Plan is shared and must keep its own kind for the next case.
    auto plan = std::make_shared<extension::RuntimePlan>(*first.Plan);
    plan->Kind = c.kind;
    o.Reload.PreviousPlan = plan;
    o.Reload.PreviousSnapshot = first.Snapshot;
    o.Reload.ReuseAssembly = first.Assembly;
    // Set in both cases, so the differing results come from the kind of the previous plan and not
    // from this flag.
    o.Reload.ForceFullRebuild = true;
    BuildResult again = build(o);
    ASSERT_TRUE(again.Controller);
    EXPECT_EQ(again.ModelRef, "second/m2");
    EXPECT_EQ(again.Assembly->Commands.size(), c.reused ? 1u : 0u) << static_cast<int>(c.kind);
    EXPECT_EQ(again.Assembly->Hooks.size(), c.reused ? 1u : 0u) << static_cast<int>(c.kind);
    bool greet = false;
    // Looked up by name and not by count, so other skills in the assembly do not affect the
    // result.
    for (const auto& s : again.Assembly->Skills) greet = greet || s.Name == "greet";
    EXPECT_EQ(greet, c.reused) << static_cast<int>(c.kind);
    bool hi = false;
    for (const auto& cmd : again.Controller->Catalog().Commands()) hi = hi || cmd.Name == "hi";
    EXPECT_EQ(hi, c.reused) << static_cast<int>(c.kind);
    again.Close();
  }
  first.Close();
}

TEST_F(RebuildTest, ARebuildNeedsTheControllerItReplaces) {
  // The null check comes before anything is read from the old controller, so this returns an error
  // without a build.
  auto built = rebuildWithPrevious(Background(), nullptr, nullptr, options());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "boot: Rebuild requires the controller being replaced");
}

TEST_F(RebuildTest, AFailedRebuildLeavesTheOldRuntimePublishedAndServing) {
  BuildResult old = build(options());
  ASSERT_TRUE(old.Controller);
  const uint64_t gen = old.Controller->Lifecycle().generations().generation();
  ASSERT_NE(gen, 0u);
  // A visible piece of state that the failed rebuild must leave as it is; it is checked below and
  // then switched off before the turn.
  old.Controller->Approvals().SetPlanMode(true);
  Options o = options();
  // No configured provider has this name. Since it also differs from the current model, the
  // in-place path is skipped and the failure comes from the full build.
  o.Model = "nowhere/none";
  auto failed = rebuildWithPrevious(Background(), old.Controller, &old, o);
  ASSERT_FALSE(failed);
  // The gate must still publish the old generation and must not be draining it. Either would show
  // that the failed build had got as far as publishing.
  EXPECT_EQ(old.RuntimeOwner->Gate->Published(), gen);
  EXPECT_FALSE(old.RuntimeOwner->Gate->IsDraining(gen));
  EXPECT_EQ(old.Controller->Lifecycle().generations().generation(), gen);
  EXPECT_TRUE(old.Controller->Approvals().PlanMode());
  // And it still takes a turn.
  old.Controller->Approvals().SetPlanMode(false);
  server_.Enqueue(ScriptedTurn().Text("still here"));
  EXPECT_FALSE(startTurn(old.Controller, "hello").get());
  EXPECT_EQ(old.Controller->History().back().Content, "still here");
  old.Close();
}

// The rebuild publishes the new generation while the old one drains; a turn
// still running on the old one is cancelled when the drain expires, unless
// the old controller never had a generation.
TEST_F(RebuildTest, ATurnOfTheDrainingGenerationIsCancelledWhenItsDrainExpires) {
  for (bool published : {true, false}) {
    FakeClock clock;
    auto owner = extension::NewRuntimeOwner(&clock);
    Options first = options(owner);
    // Deferring the publish leaves the controller at generation 0, which is the second case: there
    // is no old generation to drain and no cancel is armed.
    first.deferPublish = !published;
    BuildResult old = build(first);
    ASSERT_TRUE(old.Controller);
    const uint64_t gen = old.Controller->Lifecycle().generations().generation();
    ASSERT_EQ(gen != 0, published);

    // The delay keeps the turn running while the rebuild replaces its controller.
    server_.Enqueue(ScriptedTurn().Text("slow").EventDelay(std::chrono::milliseconds(4000)));
    auto turn = startTurn(old.Controller, "take your time");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The rebuild must meet a turn that is already in flight, so wait until its request has
    // reached the server, for at most 10 seconds.
    while (server_.Requests().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(server_.Requests().empty());

    // The full path replaces the controller; a sidecar-only one would keep it.
    Options full = options(owner);
    full.Reload.ForceFullRebuild = true;
    auto next = rebuildWithPrevious(Background(), old.Controller, &old, full);
    ASSERT_TRUE(next) << next.error().Message();
    const uint64_t newGen = next->Controller->Lifecycle().generations().generation();
    // Holds in both passes: a published old generation is followed by a higher one, and from
    // generation 0 the new one is at least 1.
    EXPECT_GT(newGen, gen);
    EXPECT_EQ(owner->Gate->Published(), newGen);
    EXPECT_EQ(owner->Gate->IsDraining(gen), published);
    ASSERT_TRUE(next->Plan);
    EXPECT_EQ(next->Plan->FromGeneration, gen);
    EXPECT_EQ(next->Plan->ToGeneration, newGen);

    // One second past the limit on the fake clock, followed by a direct sweep, so the expiry does
    // not depend on a background watch.
    clock.Advance(extension::kDrainTTL + std::chrono::seconds(1));
    owner->Gate->SweepAndForceExpire();
    if (published) {
      ASSERT_EQ(turn.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "cancelled at the expiry";
      // The turn must end with an error. Ending alone would not be enough, as a turn that simply
      // finished would return none.
      EXPECT_TRUE(turn.get());
    } else {
      EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
          << "generation 0 has no drain to expire";
      // Nothing else stops this turn, so the test cancels it and waits for it before closing the
      // controllers.
      old.Controller->Turns().Cancel();
      turn.wait();
    }
    next->Close();
    old.Close();
  }
}

// A model stream is tracked under the generation published when it began:
// once that generation has drained past its limit the stream is cancelled,
// while a stream that already ended is no longer tracked.
TEST_F(RebuildTest, AModelStreamOfAGenerationWhoseDrainExpiresIsCancelled) {
  FakeClock clock;
  auto owner = extension::NewRuntimeOwner(&clock);
  BuildResult built = build(options(owner));
  ASSERT_TRUE(built.Controller);
  auto c = built.Controller;
  const uint64_t gen = c->Lifecycle().generations().generation();
  ASSERT_NE(gen, 0u);
  // Counts finished turns from the recorded events: 1 after the quick turn, 2 once the slow one
  // has been cancelled.
  auto turnsDone = [&] {
    size_t n = 0;
    for (const auto& e : sink_->Events()) n += e.Kind == event::Kind::kTurnDone;
    return n;
  };
  // Polls on the real clock, because the server and the turn run in real time. The condition is
  // tested once more after the deadline, so a change during the last sleep still counts.
  auto waitFor = [](auto pred, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };

  c->Lifecycle().switching().EnsureSessionPath();
  server_.Enqueue(ScriptedTurn().Text("quick"));
  c->Submission().Submit(control::FrontEndTurnRequest("hello"));
  ASSERT_TRUE(waitFor([&] { return turnsDone() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(owner->HostStreams->Count(gen), 0u) << "an ended stream is untracked";

  // The 20 second delay is longer than the 10 and 5 second waits below put together, so the stream
  // does not end by itself while they run.
  server_.Enqueue(ScriptedTurn().Text("slow").EventDelay(std::chrono::milliseconds(20000)));
  c->Submission().Submit(control::FrontEndTurnRequest("take your time"));
  ASSERT_TRUE(waitFor([&] { return owner->HostStreams->Count(gen) == 1; }, std::chrono::seconds(10)));

  // Another generation takes over; the stream may finish within the drain.
  owner->Gate->Publish(gen + 1);
  owner->Gate->ScheduleDrainWatch();
  // The watch has to set its timer on the fake clock first. Advancing before that would start its
  // wait from the later time, and the expiry checked below would come too late.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // One millisecond short of the limit the stream must still be tracked and the turn unfinished.
  // The next advance adds exactly that millisecond, which pins the boundary.
  clock.Advance(extension::kDrainTTL - std::chrono::milliseconds(1));
  EXPECT_EQ(owner->HostStreams->Count(gen), 1u);
  EXPECT_EQ(turnsDone(), 1u);

  // The watch finds the drain expired and cancels the stream.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitFor([&] { return turnsDone() == 2; }, std::chrono::seconds(5))) << "cancelled at the expiry";
  EXPECT_EQ(owner->HostStreams->Count(gen), 0u);
  // The cancelled turn must not have left the delayed reply as the last message of the history.
  EXPECT_NE(c->History().back().Content, "slow");
  // The expiry also leaves a receipt keyed by the generation, for example drain-timeout-1 for
  // generation 1.
  EXPECT_TRUE(owner->Receipts->Get(fmt::format("drain-timeout-{}", gen)));
  built.Close();
}

}  // namespace
}  // namespace qm::boot
