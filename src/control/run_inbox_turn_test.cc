// Queued inbox items run as turns of the real agent against the scripted
// provider server: the synchronous run and its refusals, frozen references,
// skill invocations, and the failures that keep an item "uncertain" with the
// inbox paused instead of acknowledging a message the model never saw.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "control/inbox_glue.h"
#include "control/lifecycle_test.h"
#include "event/recording_sink_test.h"
#include "platform/env.h"
#include "sessioninbox/sessioninbox.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
namespace si = sessioninbox;
using namespace std::chrono_literals;
using testrig::TurnRig;

// Waits up to about 20 s (2000 polls at 10 ms). The last check catches a condition that turned
// true during the final sleep.
bool SoonTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Replaces the whole file, so a second call with the same name changes what a later read would
// find. The stream closes on return, so the text is there before the next step of the test.
void Write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A controller with a scripted provider and replaceable extensions and skills. The fakes are
// shared with the controller, so a test can set their callbacks after construction. The folder is
// the first member and therefore destroyed last, after everything that writes into it.
struct InboxTurnRig {
  testing::TempDir dir;
  std::unique_ptr<TurnRig> rig;
  ControllerPtr c;
  std::shared_ptr<FakeExtensions> extensions = std::make_shared<FakeExtensions>();
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();

  InboxTurnRig() {
    ControllerOptions o{.Services = WaitingServices()};
    o.Services.Extensions = extensions;
    o.Services.Skills = skills;
    o.SessionDir = dir.Path().string();
    o.WorkspaceRoot = dir.Path().string();
    // Fixed in advance, so that a test can open the same session's inbox store by path, beside the
    // controller.
    o.SessionPath = (dir.Path() / "s.jsonl").string();
    rig = std::make_unique<TurnRig>(std::move(o));
    c = rig->c;
  }
  ~InboxTurnRig() {
    // A turn may still be using the scripted server, so it has to end before the rig is taken
    // down.
    c->Turns().waitTurnsIdle();
    rig.reset();
  }
  // The three texts are equal, so a test can look for the same words in the queue, the request and
  // the transcript.
  InboxRequest req(std::string text) {
    InboxRequest r;
    r.Display = r.Raw = r.Submit = std::move(text);
    r.Source = "http";
    return r;
  }
  // Stored, not dispatched: the inbox is paused while it is queued.
  std::string queue(InboxRequest r) {
    EXPECT_FALSE(c->Inbox().SetPausedPassive(true));
    auto receipt = c->Inbox().TryEnqueueFollowup(std::move(r));
    EXPECT_TRUE(receipt) << receipt.error().Message();
    EXPECT_FALSE(c->Inbox().SetPausedPassive(false));
    return receipt ? receipt->ItemID : "";
  }
  // Takes a new snapshot on every call. No value means that the item has left the inbox, which the
  // tests read as acknowledged.
  std::optional<si::InboxItemMeta> item(std::string_view id) {
    for (const auto& m : c->Inbox().Snapshot().Items)
      if (m.ID == id) return m;
    return std::nullopt;
  }
  std::string lastRequestBody() {
    auto reqs = rig->server.Requests();
    return reqs.empty() ? "" : reqs.back().body;
  }
  // Makes the extension step return an error, which fails the turn before its message is added to
  // the session. The reason is captured by value because the callback outlives this call.
  void failInterception(std::string why) {
    extensions->intercept = [why](const Context&, std::string_view) -> Result<std::optional<std::string>> {
      return Fail(Error::New(why));
    };
  }
};

TEST(RunInboxTurn, RunsTheFrozenItemAndAcknowledgesItAfterTheSave) {
  InboxTurnRig t;
  Write(t.dir.Path() / "notes.md", "alpha version\n");
  std::string id = t.queue(t.req("summarise @notes.md"));
  ASSERT_EQ(t.item(id)->State, si::StateQueued);
  // The turn sends what the file held when the message was queued.
  Write(t.dir.Path() / "notes.md", "beta version\n");
  t.rig->Answer("summary");
  // Taken before the run and compared after it, since the claim is that no further event appears,
  // not that there is none.
  const size_t turn_dones = testfakes::CountKind(t.rig->sink->Events(), event::Kind::kTurnDone);

  // Runs on this thread and returns when the turn is over, so the checks below need no polling.
  Error err = t.c->Inbox().RunItemTurn(Background(), id);
  ASSERT_FALSE(err) << err.Message();
  std::string body = t.lastRequestBody();
  EXPECT_NE(body.find("alpha version"), std::string::npos) << body;
  EXPECT_EQ(body.find("beta version"), std::string::npos);
  EXPECT_NE(body.find("Referenced context:"), std::string::npos);
  EXPECT_FALSE(t.item(id));  // acknowledged
  EXPECT_FALSE(t.c->Turns().Running());
  // A synchronous turn has no "turn_done" and dispatches nothing after it.
  EXPECT_EQ(testfakes::CountKind(t.rig->sink->Events(), event::Kind::kTurnDone), turn_dones);
  // Reads the session file itself: the answer must already be saved when the call returns, because
  // the item that could have repeated it is gone.
  std::ifstream saved(t.c->SessionPath());
  std::string transcript((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(transcript.find("summary"), std::string::npos);
}

// Walks one item through four obstacles: a paused inbox, a busy gate, a deleted id and a state
// that does not run. The first two must leave it queued, so that a later run is still possible.
TEST(RunInboxTurn, RefusalsLeaveTheItemWhereItWas) {
  InboxTurnRig t;
  std::string id = t.queue(t.req("later"));

  // Paused: the claim refuses; the item stays queued and no turn runs.
  ASSERT_FALSE(t.c->Inbox().SetPausedPassive(true));
  Error paused = t.c->Inbox().RunItemTurn(Background(), id);
  // Is() compares by error identity, so the check holds even if the message gains a detail.
  EXPECT_TRUE(Is(paused, si::ErrInboxPaused)) << paused.Message();
  EXPECT_EQ(t.item(id)->State, si::StateQueued);
  EXPECT_FALSE(t.c->Turns().Running());
  ASSERT_FALSE(t.c->Inbox().SetPausedPassive(false));

  // A guarded turn is running.
  t.rig->server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  t.c->Submission().Send("busy work");
  // The request reaching the server proves that the busy turn holds the gate. Without this wait
  // the item might be run before that turn had begun.
  ASSERT_TRUE(t.rig->server.WaitForRequests(1, 10s));
  Error busy = t.c->Inbox().RunItemTurn(Background(), id);
  EXPECT_EQ(busy.Message(), "turn already running");
  EXPECT_EQ(t.item(id)->State, si::StateQueued);
  // Nothing may dispatch the item when the busy turn ends.
  ASSERT_FALSE(t.c->Inbox().SetPausedPassive(true));
  // The scripted answer stalls, so the busy turn ends by this cancel and not by itself.
  t.c->Turns().Cancel();
  t.c->Turns().waitTurnsIdle();

  // Gone, and in a state that does not run (written by another process).
  auto gone = t.c->Inbox().Enqueue(t.req("other"));
  ASSERT_TRUE(gone);
  // The inbox is still paused from above, so the item cannot be started between queueing and
  // deletion.
  ASSERT_FALSE(t.c->Inbox().DeleteItem(gone->ItemID));
  EXPECT_TRUE(Is(t.c->Inbox().RunItemTurn(Background(), gone->ItemID), si::ErrInboxItemNotFound));
  // A second handle on the same session's store stands in for the other process. Its calls give
  // results that are true on success, while the controller's calls checked with ASSERT_FALSE
  // return an Error that is true on failure.
  auto store = si::Open(t.c->SessionPath(), {});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetState(id, si::StateUncertain, "left over"));
  // The inbox is paused here too, yet the state error comes back: the item's state is looked at
  // before the claim that would notice the pause.
  EXPECT_TRUE(Is(t.c->Inbox().RunItemTurn(Background(), id), si::ErrInboxItemState));
  EXPECT_EQ(t.item(id)->State, si::StateUncertain);
  store->Close();
}

// The reference error is written into the stored body through a second handle, so the run meets it
// without the controller having seen it fail.
TEST(RunInboxTurn, StoredReferenceErrorsBlockTheItem) {
  InboxTurnRig t;
  std::string id = t.queue(t.req("fine"));
  // A body whose references failed (an older store, or a retry without a fix).
  auto store = si::Open(t.c->SessionPath(), {});
  ASSERT_TRUE(store);
  auto [meta, body] = store->ReadItem(id);
  ASSERT_TRUE(body);
  body->ReferenceErrors = {"@gone.md — file does not exist"};
  ASSERT_TRUE(store->UpdateItem(id, *body));
  store->Close();
  Error err = t.c->Inbox().RunItemTurn(Background(), id);
  EXPECT_TRUE(Is(err, si::ErrInboxItemState));
  // The reason is appended to the wrapped state error, so callers can still test for the kind of
  // error while the user sees which reference is at fault.
  EXPECT_EQ(err.Message(), "inbox item state does not allow this operation: @gone.md — file does not exist");
  EXPECT_EQ(t.item(id)->State, si::StateBlocked);
  EXPECT_TRUE(t.c->Inbox().Snapshot().Paused);
  // The item is blocked while it is being prepared, before a turn starts, so nothing is sent to
  // the model.
  EXPECT_TRUE(t.rig->server.Requests().empty());
}

// A failed turn whose message never reached the session keeps the item; a
// failure after the message was added, or a prompt blocked without an error,
// acknowledges it.
TEST(RunInboxTurn, FailuresBeforeTheMessageKeepTheItemUncertain) {
  {
    InboxTurnRig t;
    std::string id = t.queue(t.req("do the thing"));
    t.failInterception("extension exploded");
    Error err = t.c->Inbox().RunItemTurn(Background(), id);
    EXPECT_EQ(err.Message(), "extension exploded");
    auto m = t.item(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->State, si::StateUncertain);
    // The reason carries the turn's own error after a fixed prefix, so the cause can still be read
    // later from the item.
    EXPECT_EQ(m->BlockReason, "turn failed before the message reached the transcript: extension exploded");
    EXPECT_TRUE(t.c->Inbox().Snapshot().Paused);
    // The text survives the failure, which is what makes a retry possible.
    EXPECT_EQ(t.c->Inbox().ReadItem(id)->second.SubmitText, "do the thing");
  }
  {
    // The same through the dispatcher's guarded turn.
    InboxTurnRig t;
    // Set before the item is queued: the inbox is not paused here, and the dispatcher may start
    // the turn at once.
    t.failInterception("extension exploded");
    auto r = t.c->Inbox().TryEnqueueFollowup(t.req("queued while idle"));
    ASSERT_TRUE(r);
    // The dispatcher runs the turn on its own, so the state has to be polled. The first test in
    // the condition covers the item being absent.
    ASSERT_TRUE(SoonTrue([&] { return t.item(r->ItemID) && t.item(r->ItemID)->State == si::StateUncertain; }));
    t.c->Turns().waitTurnsIdle();
    EXPECT_TRUE(t.c->Inbox().Snapshot().Paused);
    auto done = testfakes::OfKind(t.rig->sink->Events(), event::Kind::kTurnDone);
    ASSERT_FALSE(done.empty());
    // A guarded turn does send "turn_done", and the event names the item it ran.
    EXPECT_EQ(done.back().ItemID, r->ItemID);
  }
  {
    // The provider refuses after the user message was added: the transcript
    // holds it, so the item is acknowledged and the error returned.
    InboxTurnRig t;
    std::string id = t.queue(t.req("reached the session"));
    t.rig->server.Enqueue(testing::ScriptedTurn::HTTPError(
        400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
    Error err = t.c->Inbox().RunItemTurn(Background(), id);
    EXPECT_TRUE(err);
    EXPECT_FALSE(t.item(id));
    // The inbox goes on: pausing is kept for items whose message may not have arrived.
    EXPECT_FALSE(t.c->Inbox().Snapshot().Paused);
  }
  {
    // An extension that handles the prompt itself blocks it without an error.
    InboxTurnRig t;
    std::string id = t.queue(t.req("handled elsewhere"));
    t.extensions->intercept = [](const Context&, std::string_view) -> Result<std::optional<std::string>> {
      // A successful result without a text, in contrast to the Fail above: the prompt was dealt
      // with, so no turn error arises and the item must not be offered again.
      return std::optional<std::string>();
    };
    EXPECT_FALSE(t.c->Inbox().RunItemTurn(Background(), id));
    EXPECT_FALSE(t.item(id));
  }
}

TEST(RunInboxTurn, AFailedSaveKeepsTheItemUncertain) {
  InboxTurnRig t;
  std::string id = t.queue(t.req("keep me"));
  // A folder where the transcript goes: every save of it fails, also as root.
  fs::remove(t.c->SessionPath());
  // The name of the transcript is now taken by a folder. The remove above it does no harm if no
  // transcript was written yet, and it clears the way if one was.
  fs::create_directories(t.c->SessionPath());
  // The model's answer succeeds, so the only thing that can fail in this turn is the save.
  t.rig->Answer("done");
  Error err = t.c->Inbox().RunItemTurn(Background(), id);
  // The failed save is the turn's error.
  EXPECT_TRUE(err.Message().starts_with("session save failed: ")) << err.Message();
  auto m = t.item(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State, si::StateUncertain);
  // A different reason from that of a message which never arrived: here the model did answer, and
  // a blind retry would ask it a second time.
  EXPECT_EQ(m->BlockReason, "turn completed but transcript snapshot failed");
  EXPECT_TRUE(t.c->Inbox().Snapshot().Paused);
  EXPECT_EQ(t.c->Inbox().ReadItem(id)->second.SubmitText, "keep me");
}

// RunAs separates the two kinds of skill. An "inline" one adds its body to the prompt and is
// called "skill" in an invocation; a "subagent" one runs apart with the task.
skill::Skill MakeSkill(std::string name, std::string body, std::string run_as = "inline") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Body = std::move(body);
  s.Scope = "project";
  s.RunAs = std::move(run_as);
  return s;
}

// Checks invocations first as they are prepared, then as queued items that run through the whole
// path.
TEST(RunInboxTurn, SkillInvocationsRunInTheirOrder) {
  InboxTurnRig t;
  t.skills->slash = [] {
    return std::vector<skill::Skill>{MakeSkill("lint", "LINT-BODY"), MakeSkill("tests", "TESTS-BODY"),
                                     MakeSkill("explore", "EXPLORE-BODY", "subagent")};
  };

  struct Case {
    std::string name;
    std::vector<InboxInvocationRequest> invocations;
    std::string input;
    std::string error;  // "" when it prepares
  };
  // An invocation is a name, a kind and a position. An empty kind accepts either sort, any other
  // must match the skill. In the last case "tests" is listed first at 30 and " lint " second at 5:
  // the name is trimmed and the lower position goes first. The task of two spaces counts as no
  // task.
  const std::vector<Case> cases = {
      {"unknown", {{"nope", "", 0}}, "x", "unknown invocation: /nope"},
      {"kind mismatch", {{"explore", "skill", 0}}, "x", "invocation /explore is subagent, not skill"},
      {"inline asked as subagent", {{"lint", "subagent", 0}}, "x", "invocation /lint is skill, not subagent"},
      {"subagent without a task", {{"explore", "", 0}}, "  ", "subagent invocation requires a task"},
      {"ordered", {{"tests", "", 30}, {" lint ", "skill", 5}}, "the task", ""},
  };
  for (const auto& c : cases) {
    auto p = t.c->Inbox().prepareInvocationTurn(c.input, c.invocations);
    if (!c.error.empty()) {
      // An assertion, because the error is read next and exists only when preparing failed.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    size_t lint = p->composed.find("LINT-BODY"), tests = p->composed.find("TESTS-BODY");
    ASSERT_NE(lint, std::string::npos);
    ASSERT_NE(tests, std::string::npos);
    // The order is judged by where the two bodies start in the composed text.
    EXPECT_LT(lint, tests) << c.name;
    // The user's own words come last, set off by a blank line from the skill bodies.
    EXPECT_TRUE(p->composed.ends_with("\n\nthe task")) << p->composed;
  }

  // A queued item with invocations runs them.
  InboxRequest r = t.req("check the diff");
  // Listed against their positions again, 9 before 2, so the request can only be right if the
  // stored positions were used.
  r.Invocations = {{"tests", "", 9}, {"lint", "", 2}};
  std::string id = t.queue(r);
  t.rig->Answer("checked");
  ASSERT_FALSE(t.c->Inbox().RunItemTurn(Background(), id));
  std::string body = t.lastRequestBody();
  size_t lint = body.find("LINT-BODY"), tests = body.find("TESTS-BODY"), task = body.find("check the diff");
  ASSERT_NE(lint, std::string::npos) << body;
  EXPECT_LT(lint, tests);
  // Follows the same rule as the composed text above, now in the body the model received: skills
  // first, task last.
  EXPECT_LT(tests, task);
  EXPECT_FALSE(t.item(id));

  // A skill that is gone by the time the item runs blocks it with the reason.
  InboxRequest gone = t.req("later");
  gone.Invocations = {{"vanished", "", 0}};
  // Queueing accepts the unknown name. Skills are looked up when the item is run, which is why the
  // refusal comes from the run.
  std::string gone_id = t.queue(gone);
  Error err = t.c->Inbox().RunItemTurn(Background(), gone_id);
  EXPECT_EQ(err.Message(), "inbox item state does not allow this operation: unknown invocation: /vanished");
  EXPECT_EQ(t.item(gone_id)->State, si::StateBlocked);
  // Blocking the item paused the inbox. It has to be resumed, or the next run would be refused at
  // the claim instead of reaching the skill.
  ASSERT_FALSE(t.c->Inbox().SetPausedPassive(false));

  // Sub-agent skills need a skill runner; without one the item is kept.
  InboxRequest sub = t.req("look around");
  sub.Invocations = {{"explore", "subagent", 0}};
  std::string sub_id = t.queue(sub);
  Error sub_err = t.c->Inbox().RunItemTurn(Background(), sub_id);
  EXPECT_EQ(sub_err.Message(), "sub-agent skills are unavailable in this runtime");
  // "Uncertain" and not "blocked": the item prepared well and was claimed, and the failure came
  // inside the turn.
  EXPECT_EQ(t.item(sub_id)->State, si::StateUncertain);
}

// Queued sub-agent skills run one after another as host-made run_skill
// calls; the first failure ends the turn and the rest never run.
TEST(RunInboxTurn, QueuedSubagentSkillsStopAtTheFirstFailure) {
  // Two parts share one rig: a pair of calls that both succeed and a pair whose first call fails.
  // The counter behind the call ids runs on from one to the other.
  auto commands = std::make_shared<FakeSkillCommands>();
  std::vector<std::string> ran;
  commands->runner = [&](const Context&, std::string_view task, const skill::Skill& s,
                         const skill::SubagentRunOptions& o) -> Result<std::string> {
    EXPECT_TRUE(o.HostInitiated);
    // Recorded before the failure is decided, so the list holds every skill that was started,
    // including the one that fails.
    ran.push_back(s.Name);
    EXPECT_NE(std::string(task).find("look around"), std::string::npos) << task;
    if (s.Name == "explore") return Fail(Error::New("explore child failed"));
    return std::string("answer of ") + s.Name;
  };
  testing::TempDir dir;
  auto skills = std::make_shared<FakeSkills>();
  skills->slash = [] {
    return std::vector<skill::Skill>{MakeSkill("explore", "E", "subagent"), MakeSkill("research", "R", "subagent")};
  };
  ControllerOptions o{.Services = WaitingServices()};
  o.Services.Skills = skills;
  o.Services.SkillCommands = commands;
  o.SessionDir = dir.Path().string();
  o.WorkspaceRoot = dir.Path().string();
  o.SessionPath = (dir.Path() / "s.jsonl").string();
  TurnRig rig(std::move(o));
  auto& c = rig.c;

  // Both succeed: two call pairs with consecutive ids and two answers.
  std::vector<InboxInvocationRequest> both = {{"research", "subagent", 0}, {"research", "subagent", 1}};
  // The same skill is asked for twice on purpose: repeated invocations are kept as two runs and
  // not merged.
  auto prepared = c->Inbox().prepareInvocationTurn("look around", both);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const size_t start = c->History().size();
  ASSERT_FALSE(c->Orchestration().RunInvocation(Background(), *prepared, "look around", "look around", {}));
  auto h = c->History();
  // One user message for the whole turn and one answer for each of the two runs; the task is not
  // repeated between them.
  ASSERT_EQ(h.size(), start + 3);
  EXPECT_EQ(h[start].Role, "user");
  EXPECT_EQ(h[start + 1].Content, "answer of research");
  // The fake answers at once, yet the first duration is at least 1 ms, and the second is never
  // below the first.
  EXPECT_GE(h[start + 2].WorkDurationMs, h[start + 1].WorkDurationMs);
  EXPECT_GE(h[start + 1].WorkDurationMs, 1);
  std::vector<std::string> ids;
  for (const auto& e : rig.sink->Events())
    if (e.Kind == event::Kind::kToolDispatch) ids.push_back(e.Tool.ID + ":" + e.Tool.Name);
  // The ids count from 1 in order of dispatch, and both calls go by the tool name run_skill, not
  // by the skill's name.
  EXPECT_EQ(ids, (std::vector<std::string>{"slash-skill-1:run_skill", "slash-skill-2:run_skill"}));

  // The first of two fails: the second never runs, no answer is added.
  ran.clear();
  // Clearing the list first matters, since it still names the two successful runs.
  std::vector<InboxInvocationRequest> failing = {{"explore", "subagent", 0}, {"research", "subagent", 1}};
  prepared = c->Inbox().prepareInvocationTurn("look around", failing);
  ASSERT_TRUE(prepared);
  const size_t before = c->History().size();
  Error err = c->Orchestration().RunInvocation(Background(), *prepared, "look around", "look around", {});
  EXPECT_EQ(err.Message(), "explore child failed");
  EXPECT_EQ(ran, std::vector<std::string>{"explore"});
  h = c->History();
  // The user message stays although the turn failed; no answer follows it.
  ASSERT_EQ(h.size(), before + 1);
  EXPECT_EQ(h.back().Role, "user");
  // The two calls above used ids 1 and 2, so the failing one is 3. If its result event never came,
  // the string would stay empty and the check below would fail.
  std::string failed;
  for (const auto& e : rig.sink->Events())
    if (e.Kind == event::Kind::kToolResult && e.Tool.ID == "slash-skill-3") failed = e.Tool.Err;
  EXPECT_EQ(failed, "explore child failed");
  c->Turns().waitTurnsIdle();
}

TEST(InboxFreeze, AnAttachedFileThatDoesNotExistBlocksTheItem) {
  InboxTurnRig t;
  // The space makes the two spellings differ: an attached path is given as it is, while the same
  // name typed after "@" needs a backslash before the space.
  Write(t.dir.Path() / "my notes.md", "spaced\n");
  struct Case {
    std::string text;
    std::vector<std::string> attached;
    std::string_view state;
    std::string reason;
  };
  // The second list holds paths attached explicitly, and those must exist. In the last case the
  // typed reference is fine and the attached one is missing, so the item is blocked for the
  // attached one, and the reason shows its path without a backslash.
  const std::vector<Case> cases = {
      // A typed "@word" naming nothing is plain text, like an address.
      {"mail me at someone@example.org", {}, si::StateQueued, ""},
      {"plain", {"my notes.md"}, si::StateQueued, ""},
      {"plain", {"missing.md"}, si::StateBlocked, "@missing.md — file does not exist"},
      {"see @my\\ notes.md", {"gone/a b.md"}, si::StateBlocked, "@gone/a b.md — file does not exist"},
  };
  for (const auto& c : cases) {
    InboxRequest r = t.req(c.text);
    r.FreezeRefs = c.attached;
    auto receipt = t.c->Inbox().Enqueue(r);
    ASSERT_TRUE(receipt) << c.text;
    auto m = t.item(receipt->ItemID);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->State, c.state) << c.text;
    EXPECT_EQ(m->BlockReason, c.reason) << c.text;
    if (c.state == si::StateBlocked) {
      // The receipt already reports the pause, so whoever queued the item learns of it without a
      // second call.
      EXPECT_TRUE(receipt->Paused);
    }
    auto body = t.c->Inbox().ReadItem(receipt->ItemID);
    ASSERT_TRUE(body);
    if (c.state == si::StateQueued && !c.attached.empty()) {
      // The file's content is stored with the item when it is queued, under the attached name,
      // although the text never mentions it.
      EXPECT_NE(body->second.FrozenRefBlock.find("spaced"), std::string::npos);
    }
    if (c.state == si::StateBlocked) {
      // Applying the references of a blocked body yields the reason and no text, so there is
      // nothing that could be sent by mistake.
      auto applied = applyInboxReferences(body->second);
      ASSERT_TRUE(applied);
      EXPECT_EQ(applied->blockReason, c.reason);
      EXPECT_TRUE(applied->text.empty());
    }
    // Removes the item so that the next case starts without leftovers.
    ASSERT_FALSE(t.c->Inbox().DeleteItem(receipt->ItemID));
  }
}

// Holds every turn open until it is cancelled.
class HoldingExecutor : public testfakes::FakeExecutor {
 public:
  // The context is polled, so a cancel is noticed after about 5 ms, and the context's error
  // becomes the result of the turn.
  Error Run(const Context& ctx, std::string_view) override {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return ctx.Err();
  }
};

// The child: queues an item, runs it as a turn that never ends, reports the
// item's id and waits to be killed.
TEST(InboxOwnerChild, HoldsAnItemRunning) {
  // In an ordinary test run no role is set and the body is skipped; the test below starts this
  // program again with the role that lets it run.
  if (testing::ChildRole() != "inbox-owner") GTEST_SKIP() << "runs only as a multi-process child";
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = std::make_shared<event::RecordingSink>();
  o.Executor = std::make_shared<HoldingExecutor>();
  // The parent chooses the path and hands it over in the environment, so that both processes use
  // the same inbox.
  o.SessionPath = platform::Getenv("QM_INBOX_OWNER_SESSION");
  auto c = New(std::move(o));
  InboxRequest r;
  r.Display = r.Raw = r.Submit = "survive the crash";
  auto receipt = c->Inbox().TryEnqueueFollowup(r);
  ASSERT_TRUE(receipt);
  // The report must wait for the running state. A kill before it would leave a queued item, which
  // is not the case to be recovered.
  ASSERT_TRUE(SoonTrue([&] {
    auto snap = c->Inbox().Snapshot();
    return snap.Items.size() == 1 && snap.Items[0].State == si::StateRunning;
  }));
  // The parent checks for "running " and takes the id from position 8, the length of that prefix.
  testing::ChildReport("running " + receipt->ItemID);
  // Longer than the 30 s the parent waits for the report, so the child does not exit by itself
  // before it is killed.
  std::this_thread::sleep_for(60s);
}

TEST(InboxTwoProcesses, AKilledOwnersRunningItemIsRecovered) {
  // Keeps a process started as a child from starting children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  auto child = testing::ChildProcess::SpawnSelf("InboxOwnerChild.HoldsAnItemRunning", "inbox-owner",
                                                {{"QM_INBOX_OWNER_SESSION", session}});
  auto line = child.ReadLine(30s);
  ASSERT_TRUE(line) << "the child started its turn";
  ASSERT_TRUE(line->starts_with("running "));
  const std::string id = line->substr(8);
  // SIGKILL cannot be handled, so the child gets no chance to tidy up and the item stays marked as
  // running on disk. Waiting makes sure the old owner is gone before the session is opened again.
  child.Kill(SIGKILL);
  child.Wait();

  ControllerOptions o{.Services = WaitingServices()};
  auto sink = std::make_shared<event::RecordingSink>();
  o.Sink = sink;
  // Takes the place of the executor that never returns, so that the retried turn at the end can
  // finish.
  o.Executor = std::make_shared<testfakes::FakeExecutor>();
  o.SessionPath = session;
  auto c = New(std::move(o));
  auto snap = c->Inbox().Snapshot();
  ASSERT_EQ(snap.Items.size(), 1u);
  EXPECT_EQ(snap.Items[0].ID, id);
  // Constructing the controller is enough to recover the item. It may have run in part before the
  // kill, so it is marked uncertain and not put back in the queue.
  EXPECT_EQ(snap.Items[0].State, si::StateUncertain);
  EXPECT_TRUE(snap.Paused);
  EXPECT_EQ(c->Inbox().ReadItem(id)->second.SubmitText, "survive the crash");
  // The notice may arrive after the constructor has returned, so it is polled for, while the
  // snapshot above is read directly.
  ASSERT_TRUE(SoonTrue([&] {
    for (const auto& e : sink->Events())
      if (e.Code == "inbox_recovered") return true;
    return false;
  }));
  for (const auto& e : sink->Events()) {
    if (e.Code != "inbox_recovered") continue;
    EXPECT_EQ(e.Level, event::Level::kWarn);
    EXPECT_EQ(e.Text, "Recovered 1 pending instruction(s). Inbox is paused — review with /queue before resuming.");
  }
  // Nothing runs by itself; the user retries, resumes, and the turn runs.
  ASSERT_FALSE(c->Inbox().RetryItem(id));
  // The retry alone starts nothing, because the inbox is still paused from the recovery.
  EXPECT_EQ(c->Inbox().Snapshot().Items.size(), 1u);
  ASSERT_FALSE(c->Inbox().SetPaused(false));
  // Resuming lets the dispatcher take the item; an empty inbox means that it ran and was
  // acknowledged.
  ASSERT_TRUE(SoonTrue([&] { return c->Inbox().Snapshot().Items.empty(); }));
  c->Turns().waitTurnsIdle();
}

// Leaving a session pauses its inbox on disk and binds the new session's;
// an unchanged path changes nothing; a cleared session's inbox stays removed.
TEST(InboxBinding, SessionChangesRebindTheInbox) {
  testing::TempDir dir;
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = std::make_shared<event::RecordingSink>();
  o.Executor = std::make_shared<testfakes::FakeExecutor>();
  o.SessionDir = dir.Path().string();
  o.SessionPath = (dir.Path() / "first.jsonl").string();
  auto c = New(std::move(o));
  const std::string first = c->SessionPath();
  InboxRequest r;
  r.Display = r.Raw = r.Submit = "left behind";
  ASSERT_TRUE(c->Inbox().Enqueue(r));
  c->Inbox().rebind();
  // The path is the same as before, so the rebind must not treat the session as left, which would
  // pause it.
  EXPECT_FALSE(c->Inbox().Snapshot().Paused);

  ASSERT_FALSE(c->Lifecycle().switching().NewSession());
  const std::string second = c->SessionPath();
  ASSERT_NE(second, first);
  // The new session begins with an inbox of its own: neither the old item nor the old pause
  // carries over.
  EXPECT_TRUE(c->Inbox().Snapshot().Items.empty());
  EXPECT_FALSE(c->Inbox().Snapshot().Paused);
  {
    // The controller is bound to the new session by now, so the old inbox is opened by its path.
    // Its item is still queued, and the pause keeps it from running unasked when that session is
    // opened again.
    auto old = si::Open(first, {});
    ASSERT_TRUE(old);
    auto snap = old->Snapshot();
    EXPECT_TRUE(snap.Paused);
    ASSERT_EQ(snap.Items.size(), 1u);
    EXPECT_EQ(snap.Items[0].State, si::StateQueued);
    old->Close();
  }

  ASSERT_TRUE(c->Inbox().Enqueue(r));
  // Checked first, so that its absence below can be put down to clearing the session and not to a
  // folder that was never made.
  ASSERT_TRUE(fs::exists(store::SessionInboxDir(second)));
  ASSERT_FALSE(c->Lifecycle().switching().ClearSession());
  EXPECT_NE(c->SessionPath(), second);
  EXPECT_FALSE(fs::exists(store::SessionInboxDir(second)));
  // The controller now has a fresh path, and reading its inbox must not bring back the item of the
  // cleared session.
  EXPECT_TRUE(c->Inbox().Snapshot().Items.empty());
}

}  // namespace
}  // namespace qm::control
