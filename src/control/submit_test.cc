// Submission entry points and built-in command dispatch: routing of notes,
// goal commands, the shell escape and slash commands, and plain messages as
// turns through the real agent on the scripted provider server.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "control/turns/turn_helpers.h"
#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "permission/policy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeExecutor;
using testfakes::OfKind;

// Polls for about ten seconds (2000 times 5 ms) and checks once more after the last sleep, so a
// condition met during that sleep still counts.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Records each turn's input and response format.
class CaptureRunner : public agent::Runner {
 public:
  // Both lists grow under one lock, so inputs[i] and formats[i] belong to the same turn. A turn
  // without a response format records an empty string, which keeps the indexes aligned.
  Error Run(const Context& ctx, std::string_view input) override {
    std::lock_guard l(mu);
    inputs.emplace_back(input);
    auto f = agent::responseFormatFromRequest(ctx);
    formats.push_back(f ? f->Type : "");
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> inputs;
  std::vector<std::string> formats;
};

class TodoExecutor : public FakeExecutor {
 public:
  std::vector<evidence::TodoItem> CanonicalTodoState() const override { return todos; }
  // Fails at once with a fixed text, so the test can check how a compaction error is worded in the
  // notice.
  Error CompactNow(const Context&, std::string_view) override {
    return Error::New("cannot compact while a turn is running");
  }
  std::vector<evidence::TodoItem> todos;
};

struct SubmitRig {
  testing::TempDir dir;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<CaptureRunner> runner = std::make_shared<CaptureRunner>();
  std::shared_ptr<TodoExecutor> exec = std::make_shared<TodoExecutor>();
  std::vector<std::string> remembered;
  ControllerPtr c;

  SubmitRig() {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.Runner = runner;
    o.WorkspaceRoot = dir.Path().string();
    auto memory = std::make_shared<FakeMemory>();
    // The callback captures this, so the rig must stay where it was built and outlive any call.
    // The destructor closes the controller while the remembered list still exists.
    memory->rememberProjectNote = [this](std::string_view note) -> Result<std::string> {
      remembered.emplace_back(note);
      return std::string("/ws/QUILLMOT.md");
    };
    o.Services.Memory = memory;
    o.Shell = sandbox::Shell{sandbox::ShellKind::Bash, "/bin/bash"};
    c = New(std::move(o));
    command::Command cmd, deploy;
    cmd.Name = "cmd";
    // With arguments a and b, $1 becomes "a", $ARGUMENTS becomes "a b", $$ becomes a single dollar
    // sign, and $3 has no argument and becomes nothing.
    cmd.Body = "run $1 with $ARGUMENTS costs $$5 $3";
    // The capital letter is deliberate test data: "/deploy" must not find this command.
    deploy.Name = "Deploy";
    deploy.Body = "deploy it";
    c->Catalog().SetCustomCommands({cmd, deploy});
  }
  // Closed as the program closes its controllers: dropped instead, the last
  // holder could be one of its own tasks, which the process then never joins.
  ~SubmitRig() {
    c->Turns().waitTurnsIdle();
    c->Close();
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& e : OfKind(sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
  std::vector<std::string> Inputs() {
    // Waiting first means that a turn already started has recorded its input before the list is
    // copied; without it, counts taken right after Submit would depend on timing.
    c->Turns().waitTurnsIdle();
    std::lock_guard l(runner->mu);
    return runner->inputs;
  }
};

TEST(SubmitParsers, NotesGoalsAndCommands) {
  EXPECT_EQ(MemoryQuickAddNote("  # use tabs "), std::make_pair(std::string("use tabs"), true));
  EXPECT_EQ(MemoryQuickAddNote("#\tx"), std::make_pair(std::string("x"), true));
  // A heading mark needs a blank or tab behind it, so a tag is an ordinary message.
  EXPECT_FALSE(MemoryQuickAddNote("#tag").second);
  EXPECT_FALSE(MemoryQuickAddNote("# a\nb").second);
  EXPECT_FALSE(MemoryQuickAddNote("#").second);
  // Recognised with an empty note, unlike "#" alone above, which is no note at all.
  EXPECT_EQ(RememberCommandNote("/remember"), std::make_pair(std::string(""), true));
  EXPECT_EQ(RememberCommandNote("/remember  a b "), std::make_pair(std::string("a b"), true));
  EXPECT_FALSE(RememberCommandNote("/remembers x").second);

  auto g = ParseGoalCommand("/goal --strict --deep fix x");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Action, GoalCommandAction::Set);
  EXPECT_EQ(g->Text, "fix x");
  EXPECT_TRUE(g->Strict);
  EXPECT_EQ(g->ResearchMode, 1);
  EXPECT_TRUE(g->DeprecatedBudgetFlag);
  EXPECT_EQ(ParseGoalCommand("/goal STOP")->Action, GoalCommandAction::Clear);
  EXPECT_EQ(ParseGoalCommand("/goal stop the build")->Text, "stop the build");
  // With only a flag there is no goal text, so the action is Status, yet the flag itself is still
  // reported.
  auto st = ParseGoalCommand("/goal --strict");
  EXPECT_EQ(st->Action, GoalCommandAction::Status);
  EXPECT_TRUE(st->Strict);
  EXPECT_EQ(ParseGoalCommand("/goal --deep --simple x")->ResearchMode, 2);
  EXPECT_FALSE(ParseGoalCommand("/goals x"));

  // The expected text ends in a blank: it stood before $3, which vanishes for want of a third
  // argument.
  EXPECT_EQ(renderCustomCommand("run $1 with $ARGUMENTS costs $$5 $3", {"a", "b"}), "run a with a b costs $5 ");
  // $0 and the huge number name no argument and vanish, leaving their two blanks. The number is
  // too large for a 32-bit integer, so parsing must cope with that. A lone dollar at the end
  // stays.
  EXPECT_EQ(renderCustomCommand("$0 $99999999999 $", {"a"}), "  $");

  for (std::string s : {"", " ", "# n", "/remember x", "!ls", "/compact"}) EXPECT_TRUE(isNonTurnHTTPInput(s)) << s;
  EXPECT_FALSE(isNonTurnHTTPInput("hello"));
}

TEST(SubmitRouting, NotesShellAndFormats) {
  SubmitRig rig;
  rig.c->Submission().Submit("# use tabs");
  // The empty note gives a notice but adds nothing to the remembered list, which is why one entry
  // is expected against two notices.
  rig.c->Submission().Submit(FrontEndTurnRequest("/remember"));
  EXPECT_EQ(rig.remembered, std::vector<std::string>{"use tabs"});
  EXPECT_EQ(rig.Notices(), (std::vector<std::string>{"remembered → /ws/QUILLMOT.md", "nothing to remember"}));

  rig.c->Submission().Submit(control::FrontEndTurnRequest("!ls"));
  EXPECT_EQ(rig.Notices().back(), "shell commands are unavailable from this frontend");
  EXPECT_TRUE(OfKind(rig.sink->Events(), event::Kind::kToolDispatch).empty());
  // This request does not come from the front end, so the same escape that was refused above now
  // runs. The leading "!" is removed, leaving "echo hi" as the command.
  rig.c->Submission().Submit("!echo hi");
  rig.c->Turns().waitTurnsIdle();
  auto dispatch = OfKind(rig.sink->Events(), event::Kind::kToolDispatch);
  ASSERT_EQ(dispatch.size(), 1u);
  EXPECT_EQ(dispatch[0].Tool.Args, R"({"command":"echo hi"})");

  // The blanks around the format check that it is trimmed before it reaches the runner.
  rig.c->Submission().Submit(FrontEndTurnRequest("hello", "", " json_object "));
  rig.c->Turns().waitTurnsIdle();
  // The leading slash makes Submit drop the format before dispatch finds the command unknown, so
  // this message runs as a turn with an empty format.
  rig.c->Submission().Submit(FrontEndTurnRequest("/compactx", "", "json_object"));
  rig.c->Turns().waitTurnsIdle();
  {
    std::lock_guard l(rig.runner->mu);
    EXPECT_EQ(rig.runner->formats, (std::vector<std::string>{"json_object", ""}));
  }
  EXPECT_EQ(rig.Notices().back(), "unknown command: /compactx — sent as a regular message");
  auto inputs = rig.Inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0].ends_with("hello")) << inputs[0];
  EXPECT_TRUE(inputs[1].ends_with("/compactx")) << inputs[1];
}

TEST(SubmitDispatch, BuiltinCommands) {
  SubmitRig rig;
  rig.c->Submission().Submit("/compact");
  // The compaction runs on a task of its own, so its notice may come after Submit has returned and
  // has to be polled for.
  ASSERT_TRUE(Eventually([&] { return !rig.Notices().empty(); }));
  EXPECT_EQ(rig.Notices().back(), "compaction failed: cannot compact while a turn is running");

  rig.c->Submission().Submit("/rewind abc");
  EXPECT_EQ(rig.Notices().back(), "usage: /rewind [turn] [code|conversation|both]");

  rig.c->Submission().Submit("/plan-exec");
  EXPECT_EQ(rig.Notices().back(), "no active plan with todos to execute");
  // One item is completed, one in progress and one has no status; the last must be rendered as
  // pending.
  rig.exec->todos = {
      {"Add loader", "completed", "", 0, ""}, {"parse", "in_progress", "", 1, ""}, {"Ship", "", "", 0, ""}};
  rig.c->Submission().Submit("/plan-exec --strict");
  EXPECT_EQ(rig.Notices().back(), "plan-exec: dispatching 3 plan steps (strict=true)");
  // The goal takes its name from the first item in the list, even though that item is already
  // completed.
  EXPECT_EQ(rig.c->Goals().Goal(), "execute plan: Add loader");
  EXPECT_FALSE(rig.c->Approvals().PlanMode());
  auto inputs = rig.Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  // Only the completed item gets a ticked box; the one in progress keeps an empty box and shows
  // its status in brackets.
  EXPECT_NE(inputs[0].find("- [x] Add loader (completed)\n- [ ] parse (in_progress)\n- [ ] Ship (pending)\n"),
            std::string::npos);
  // One of three items is completed, so 3 - 1 = 2 remain.
  EXPECT_NE(inputs[0].find("Note: 1/3 steps are already completed. Focus on the remaining 2 steps."),
            std::string::npos);

  // The goal set by plan-exec is still active at this point and would otherwise carry over into
  // the commands that follow.
  rig.c->Goals().ClearGoal();
  // A flag without a description counts as no task, so the usage line comes back and no turn is
  // added to the inputs counted below.
  rig.c->Submission().Submit("/prometheus --strict");
  EXPECT_EQ(rig.Notices().back(), "usage: /prometheus <your task description>");

  // Custom commands match their name exactly.
  rig.c->Submission().Submit("/cmd a b");
  rig.c->Turns().waitTurnsIdle();  // a second message while a turn runs is refused as busy
  rig.c->Submission().Submit("/deploy now");
  inputs = rig.Inputs();
  // The three turns are the plan execution, the expanded "/cmd" and the unmatched "/deploy now";
  // the commands answered with a notice alone added none.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(inputs[1].ends_with("run a with a b costs $5 ")) << inputs[1];
  EXPECT_EQ(rig.Notices().back(), "unknown command: /deploy now — sent as a regular message");

  // A slash path naming a workspace file is a message, not an unknown command.
  std::filesystem::create_directories(rig.dir.Path() / "src");
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the message naming it is submitted.
  std::ofstream(rig.dir.Path() / "src/a.go") << "package a\n";
  size_t before = rig.Notices().size();
  // The path is taken from the workspace root in spite of its leading slash, and the ":12:3"
  // suffix must not keep the file from being found.
  rig.c->Submission().Submit("/src/a.go:12:3 why does this fail");
  inputs = rig.Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_TRUE(inputs[3].ends_with("/src/a.go:12:3 why does this fail"));
  // An unchanged count shows that no "unknown command" notice was sent for the path.
  EXPECT_EQ(rig.Notices().size(), before);
}

TEST(SubmitDispatch, GoalCommands) {
  SubmitRig rig;
  rig.c->Submission().Submit("/goal");
  EXPECT_EQ(rig.Notices().back(), "goal: none — set one with /goal <objective>");
  rig.c->Submission().Submit("/goal pause");
  EXPECT_EQ(rig.Notices().back(), "no running goal to pause");
  // Plan mode is switched on beforehand so that the later check proves that setting a goal turns
  // it off.
  rig.c->Approvals().SetPlanMode(true);
  rig.c->Submission().Submit("/goal --strict --deep fix x");
  // The goal's first turn may already have ended (and said so) by now.
  auto n = rig.Notices();
  auto set = std::find(n.begin(), n.end(), "goal set → fix x");
  ASSERT_NE(set, n.end());
  // Guards the step back to the preceding notice below, which would be undefined if the goal
  // notice came first.
  ASSERT_NE(set, n.begin());
  // "--deep" sets a research mode, and any such mode marks the budget flag as deprecated;
  // "--strict" alone would not. The warning has to come directly before the goal notice.
  EXPECT_EQ(*(set - 1),
            "This /goal budget flag is deprecated and no longer changes the execution limit; Goal now runs "
            "continuously by default.");
  EXPECT_EQ(rig.c->Goals().Goal(), "fix x");
  EXPECT_FALSE(rig.c->Approvals().PlanMode());
  EXPECT_TRUE(rig.c->Goals().machine().strict());
  auto inputs = rig.Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NE(inputs[0].find("Start pursuing the active goal now."), std::string::npos);
  EXPECT_NE(inputs[0].find("<active-goal contract=\"full\">\nfix x"), std::string::npos);
  rig.c->Submission().Submit("/goal clear");
  EXPECT_EQ(rig.Notices().back(), "goal cleared");
  EXPECT_EQ(rig.c->Goals().Goal(), "");
}

TEST(SubmitTurns, PlainMessageThroughHTTPReachesTheModel) {
  testing::ScriptedProviderServer server;
  provider::Config cfg;
  cfg.Name = "scripted";
  cfg.Model = "m";
  cfg.APIKey = "sk-test";
  cfg.BaseURL = server.AnthropicBaseURL();
  // Proxying is off, so proxy settings on the machine running the test cannot divert the request
  // from the scripted server.
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  auto client = provider::anthropic::NewClient(cfg);
  ASSERT_TRUE(client);
  auto sink = std::make_shared<event::RecordingSink>();
  agent::Options ao;
  ao.ModelRef = "scripted/m";
  ao.Gate = std::make_shared<tool::GateSwitch>();
  // The tool registry is empty and the agent shares the sink with the controller, so events from
  // both end up in one recording.
  auto a = agent::New(*client, std::make_shared<tool::Registry>(), std::make_shared<agent::Session>(), sink, ao);
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = sink;
  o.Executor = std::make_shared<AgentExecutor>(a);
  auto c = New(std::move(o));
  // The answer has to be queued before the message is submitted, because the turn may ask for it
  // at once.
  server.Enqueue(testing::ScriptedTurn().Text("pong").Usage(5, 1));
  c->Submission().Submit(control::FrontEndTurnRequest("ping"));
  c->Turns().waitTurnsIdle();
  auto done = OfKind(sink->Events(), event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err) << done[0].Err.Message();
  auto msgs = a->Session()->Snapshot();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().Content, "pong");
  // A single request shows that the message was sent once, with no retry or follow-up call.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].body.find("ping"), std::string::npos);
}

// "/compact" runs on a task the controller owns: closing the controller
// cancels the fold and waits for it, instead of leaving it running.
class SlowCompactExecutor : public FakeExecutor {
 public:
  // Signals that it has started, then blocks until it is cancelled or ten seconds pass. The short
  // sleep after that keeps the task busy a little longer, so a Close that merely cancelled without
  // waiting would return before ended is set.
  Error CompactNow(const Context& ctx, std::string_view) override {
    started = true;
    sawCancel = ctx.WaitFor(10s);
    std::this_thread::sleep_for(20ms);
    ended = true;
    return ctx.Err();
  }
  // Atomic because the compaction task writes them while the test thread reads them.
  std::atomic<bool> started{false}, sawCancel{false}, ended{false};
};

TEST(SubmitDispatch, CloseEndsARunningCompactAndWaitsForIt) {
  auto exec = std::make_shared<SlowCompactExecutor>();
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = std::make_shared<event::RecordingSink>();
  o.Executor = exec;
  o.Runner = std::make_shared<CaptureRunner>();
  auto c = New(std::move(o));
  c->Submission().Submit("/compact");
  // Closing earlier could end the task before it entered CompactNow, and the test would then prove
  // nothing about a running one.
  ASSERT_TRUE(Eventually([&] { return exec->started.load(); }));
  c->Close();
  // Read once, without polling: it can be relied on to be true here only if Close waited for the
  // task to finish.
  EXPECT_TRUE(exec->ended.load());
  // Separates a real cancellation from the ten-second wait simply running out.
  EXPECT_TRUE(exec->sawCancel.load());
}

}  // namespace
}  // namespace qm::control
