/*
 * Drives an agent through scripted model responses and checks how a step limit or a token budget
 * ends a run: one grace round, one notice, then a pause error that InspectRunPause can take apart.
 * The first three tests build a Rig, whose sink, registry and session are shared with the agent it
 * makes, and read the recorded events and the session snapshot after Run returns. The last test
 * needs no agent: it calls the counters, the context binders and the pause errors directly.
 */
#include "agent/budget.h"

#include <gtest/gtest.h>

#include "agent/turn_rig_test.h"

namespace qm::agent {
namespace {

using provider::Chunk;

// The total is derived from the two parts, so 600 and 400 report 1000 tokens, exactly the limit
// that the token budget test binds.
Chunk UsageChunk(int64_t prompt, int64_t completion) {
  Chunk c;
  c.Type = provider::ChunkUsage;
  c.Usage = provider::Usage{};
  c.Usage->PromptTokens = prompt;
  c.Usage->CompletionTokens = completion;
  c.Usage->TotalTokens = prompt + completion;
  return c;
}

// The echo tool added by Make captures this to count in ran, so a Rig must stay in place and
// outlive the runs of its agent.
struct Rig {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
  SessionPtr session = std::make_shared<Session>();
  int ran = 0;

  // Each inner vector of script is the response to one model call; two entries therefore cover a
  // normal round and the grace round. ModelRef is overwritten whatever o held.
  AgentPtr Make(std::vector<std::vector<Chunk>> script, Options o = {}) {
    tools->Add(std::make_shared<EchoTool>([this] { ++ran; }));
    o.ModelRef = "scripted/m";
    return New(std::make_shared<ChunkScriptProvider>(std::move(script)), tools, session, sink, std::move(o));
  }
  // The pointers returned point into the events member, which the next call refills; use one
  // result before asking for another.
  std::vector<const event::Event*> Notices(std::string_view code) {
    events = sink->Events();
    std::vector<const event::Event*> out;
    for (const auto& e : events) {
      if (e.Kind == event::Kind::kNotice && e.Code == code) out.push_back(&e);
    }
    return out;
  }
  std::vector<event::Event> events;
};

TEST(RunLimitTest, TheStepLimitEndsInAPauseAfterOneGraceRound) {
  // With a limit of 1, call a runs and uses up the only round. The second response is the grace
  // round, so its calls b and c are refused and ran stays at 1.
  Rig rig;
  auto agent = rig.Make({{CallChunk("a", "echo", "{}")}, {CallChunk("b", "echo", "{}"), CallChunk("c", "echo", "{}")}},
                        {.MaxSteps = 1});
  Error err = agent->Run(Background(), "go");
  EXPECT_TRUE(isToolLoopPause(err));
  EXPECT_EQ(err.Message(),
            "paused after 1 tool-call rounds (max_steps) — the work so far is saved; send another message to continue, "
            "or set max_steps higher or to 0 for no limit");
  EXPECT_EQ(InspectRunPause(err), (RunPause{"max_steps", 1, "max_steps", false, "", true}));
  EXPECT_EQ(rig.ran, 1) << "the grace round's calls never run";
  auto log = rig.sink->Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "run_budget"), 2) << "one budget sample per model call";
  auto notices = rig.Notices("tool_budget");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->Text, "Tool round limit reached; asking the assistant to summarize progress.");
  EXPECT_EQ(notices[0]->Detail, "budget (max_steps=1) exhausted: one grace round to finalize");
  auto msgs = rig.session->Snapshot();
  // Seven messages: the prompt, the response with call a, its result, the request to finalize at
  // index 3, the grace response with b and c, and one refusal for each at 5 and 6.
  ASSERT_EQ(msgs.size(), 7u);
  EXPECT_EQ(msgs[3].Role, "user");
  EXPECT_NE(msgs[3].Content.find("Your tool-call round limit (max_steps) has been reached. Do not call any more tools. "
                                 "Synthesize a final answer from the work already completed: what was accomplished, "
                                 "what remains, and any decision the user should make. The user can increase "
                                 "max_steps or continue in the next turn if more work is needed."),
            std::string::npos)
      << msgs[3].Content;
  // A refused call still gets a result under its own id, so the saved history holds no unanswered
  // tool call when the user continues.
  for (size_t i : {5u, 6u}) {
    EXPECT_EQ(msgs[i].Content, "blocked: the tool-call round budget is exhausted; no more tools will run in this turn");
  }
  EXPECT_EQ(msgs[6].ToolCallID, "c");
}

TEST(RunLimitTest, AHostOwnedLimitLetsAVisibleAnswerStand) {
  Rig rig;
  auto agent = rig.Make({{CallChunk("a", "echo", "{}")}, {TextChunk("Here is what I found.")}}, {.MaxSteps = 5});
  // The limit of 1 bound in the context wins over MaxSteps = 5, and its key arrives trimmed.
  // Because the grace round brings a text answer, Run ends without an error.
  EXPECT_FALSE(agent->Run(withRunStepLimit(Background(), 1, " planner research rounds "), "go"));
  auto msgs = rig.session->Snapshot();
  EXPECT_NE(msgs[3].Content.find("Your tool-call round limit (planner research rounds) has been reached."),
            std::string::npos);
  EXPECT_NE(msgs[3].Content.find("keep the final answer actionable."), std::string::npos);
  // Not host-owned: the same answer pauses.
  Rig own;
  auto agent2 = own.Make({{CallChunk("a", "echo", "{}")}, {TextChunk("Here is what I found.")}}, {.MaxSteps = 1});
  EXPECT_EQ(InspectRunPause(agent2->Run(Background(), "go")).kind, "max_steps");
}

TEST(RunLimitTest, ATokenBudgetIsReachedAtItsLimit) {
  Rig rig;
  auto agent = rig.Make({{CallChunk("a", "echo", "{}"), UsageChunk(600, 400)}, {TextChunk("summary")}},
                        {.TaskBudget = {.Tokens = 5000}});
  // The context's 1000 replaces the agent's 5000. Usage of 600 + 400 equals the limit, and
  // reaching it is enough; it need not be passed.
  Error err = agent->Run(WithTaskBudget(Background(), {.Tokens = 1000}), "go");
  EXPECT_EQ(InspectRunPause(err),
            (RunPause{"task_budget", 0, "token", true, "task used 1000 tokens, reaching the 1000 budget", true}));
  EXPECT_EQ(err.Message(),
            "paused after reaching this task's token budget (task used 1000 tokens, reaching the 1000 budget) — the "
            "work so far is saved; send another message to continue");
  auto notices = rig.Notices("tool_budget");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->Text, "This task reached its spend budget; asking for a final answer.");
  // A bound budget of zeros overrides the agent's own: no limit.
  Rig free;
  auto agent2 = free.Make({{CallChunk("a", "echo", "{}"), UsageChunk(6000, 400)}, {TextChunk("done")}},
                          {.TaskBudget = {.Tokens = 1000}});
  // The 6400 tokens used are well over the agent's own 1000, so the run ends without a pause only
  // because the bound zeros take its place.
  EXPECT_FALSE(agent2->Run(WithTaskBudget(Background(), {}), "go"));
}

TEST(RunLimitTest, CountersAndContextValues) {
  runBudget b;
  // A response without usage still counts as a round, but adds no request.
  b.observe(nullptr, nullptr);
  EXPECT_EQ(b.rounds, 1);
  EXPECT_EQ(b.requests, 0);
  provider::Usage u;
  // A usage that reports 0 requests counts as one, and the later one adds its 3, which makes the 4
  // expected below.
  u.RequestCount = 0;
  b.observe(&u, nullptr);
  u.RequestCount = 3;
  provider::Pricing p;
  b.observe(&u, &p);
  EXPECT_EQ(b.requests, 4);
  EXPECT_FALSE(b.totals().Priced) << "one unpriced response";
  EXPECT_EQ(b.exceeded({}, 0, 0.0001).first, "") << "never stopped on cost with an unpriced response";
  EXPECT_EQ(std::get<2>(runStepLimitFromContext(withRunStepLimit(Background(), 0, "k"))), false);
  // Negative fields are clamped to 0, yet the budget stays bound: a budget of zeros is not the
  // same as none, since it overrides the agent's own.
  auto bound = taskBudgetFromContext(WithTaskBudget(Background(), {.Cost = -1, .Tokens = -5}));
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, TaskBudget{});
  // The pause is found through a wrapped error, so callers may add context to it on the way up.
  EXPECT_EQ(InspectRunPause(Wrap(TaskBudgetPause("time", "d"), "turn")),
            (RunPause{"task_budget", 0, "time", true, "d", true}));
  EXPECT_FALSE(InspectRunPause(Error::New("x")).ok);
  EXPECT_FALSE(isToolLoopPause(Error()));
}

}  // namespace
}  // namespace qm::agent
