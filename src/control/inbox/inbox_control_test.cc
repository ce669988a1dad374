// The inbox on its own over a real inbox folder, with a fake session behind
// its narrow view: follow-ups dispatched as turns and acknowledged only once
// the turn is saved, the ends of a turn that keep an item "uncertain", what
// holds dispatch back, and steering queued items into a running turn.
#include "control/inbox/inbox_control.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sessioninbox/http_forms.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace si = sessioninbox;

// The session as the inbox sees it; every turn runs only when the test says.
class fakeInboxSession : public inboxSession, public inboxTurns {
 public:
  explicit fakeInboxSession(SessionCore& core) : gateNow(core.gateLocked()) {}
  std::string sessionPath() const override { return path; }
  std::string sessionID() const override { return "s"; }
  std::function<void(event::Event)> detachedEmitter() const override {
    return [events = events](event::Event e) { events->add(std::move(e)); };
  }
  void later(Duration, std::function<void()> fn) override { tasks.push_back(std::move(fn)); }
  size_t messageCount() const override { return messages; }
  Error saveTurn() override {
    ++saves;
    return saveErr;
  }
  bool approvalPending() const override { return pendingApproval; }
  bool turnRunning() const override { return gateNow.running || gateNow.finishing; }
  void cancelTurn() override { ++cancels; }
  TurnAdmission admit(TurnFunc fn, std::function<void()> on_admit) override {
    if (gateNow.running || gateNow.finishing) return TurnAdmission::Busy;
    if (refuseWith) return *refuseWith;
    if (on_admit) on_admit();
    gateNow.running = true;
    running = std::move(fn);
    return TurnAdmission::Started;
  }
  Error runSynchronous(const Context& ctx, std::function<Error()> prepare, TurnFunc fn) override {
    if (gateNow.running) return Error::New("turn already running");
    gateNow.running = true;
    if (Error err = prepare ? prepare() : Error()) {
      gateNow.running = false;
      return err;
    }
    Error err = fn(ctx);
    gateNow.running = false;
    inbox->onTurnDone(err);
    return err;
  }
  bool steerItem(const std::string& id, std::function<Result<std::string>()> loader) override {
    if (!takeSteers) return false;
    steers[id] = std::move(loader);
    return true;
  }
  bool dropSteer(const std::string& id) override { return steers.erase(id) > 0; }
  TurnFunc itemTurn(inboxTurn turn) override {
    return [this, turn](const Context&) -> Error {
      ++ran;
      turns.push_back(turn);
      if (turnReachesSession) messages += 2;
      return turnErr;
    };
  }
  bool goalContinuationHeld() const override { return false; }
  bool startHeldContinuation() override { return false; }
  std::optional<skill::Skill> resolveSkill(std::string_view slash_input) const override {
    auto it = skills.find(std::string(slash_input.substr(1)));
    if (it == skills.end()) return std::nullopt;
    return it->second;
  }
  std::string renderSkill(const skill::Skill& s) const override { return "[" + s.Name + "]"; }

  // The turn the session runs ends: its error reaches the inbox, then the
  // session looks for the next item, as the controller's finisher does.
  void finishTurn() {
    ASSERT_TRUE(running);
    Error err = running(Background());
    running = nullptr;
    gateNow.running = false;
    inbox->onTurnDone(err);
    inbox->maybeDispatch();
  }

  InboxControl* inbox = nullptr;
  std::string path;
  // The store announces its changes from a task of its own.
  struct eventLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<event::Event> list;
    void add(event::Event e) {
      std::lock_guard l(mu);
      list.push_back(std::move(e));
      cv.notify_all();
    }
    bool waitFor(event::Kind kind) {
      std::unique_lock l(mu);
      return cv.wait_for(l, std::chrono::seconds(30), [&] {
        return std::any_of(list.begin(), list.end(), [&](const event::Event& e) { return e.Kind == kind; });
      });
    }
  };
  std::shared_ptr<eventLog> events = std::make_shared<eventLog>();
  std::vector<std::function<void()>> tasks;
  size_t messages = 1;
  Error saveErr;
  int saves = 0;
  bool pendingApproval = false;
  turnGate& gateNow;  // the core's
  int cancels = 0;
  std::optional<TurnAdmission> refuseWith;
  TurnFunc running;
  bool takeSteers = true;
  std::map<std::string, std::function<Result<std::string>()>> steers;
  int ran = 0;
  std::vector<inboxTurn> turns;
  bool turnReachesSession = true;
  Error turnErr;
  std::map<std::string, skill::Skill> skills;
};

// The owner's hold of automatic starts: counts the questions, answers open.
class countingHold final : public AutoStartHold {
 public:
  bool MayStartQueued() override {
    ++asked;
    return open;
  }
  int asked = 0;
  bool open = true;
};

// The fake serves as both of the inbox's views; the inbox owns it.
inboxViews viewsOf(fakeInboxSession* session) {
  std::shared_ptr<fakeInboxSession> owned(session);
  return {.session = owned, .turns = owned};
}

struct InboxFixture {
  testing::TempDir dir;
  SessionCore core{nullptr};
  std::shared_ptr<countingHold> hold = std::make_shared<countingHold>();
  fakeInboxSession* session;
  InboxControl inbox;

  InboxFixture() : session(new fakeInboxSession(core)), inbox(viewsOf(session), core, hold) {
    session->inbox = &inbox;
    session->path = (dir.Path() / "s.jsonl").string();
    inbox.rebind();
  }
  static InboxRequest req(std::string text) {
    InboxRequest r;
    r.Display = r.Raw = r.Submit = std::move(text);
    r.Source = "http";
    return r;
  }
  std::optional<si::InboxItemMeta> item(std::string_view id) {
    for (const auto& m : inbox.Snapshot().Items)
      if (m.ID == id) return m;
    return std::nullopt;
  }
  std::string state(std::string_view id) {
    auto m = item(id);
    return m ? m->State : "gone";
  }
};

TEST(InboxControl, FollowupsRunOneAtATimeAndAreAcknowledgedAfterTheSave) {
  InboxFixture f;
  auto a = f.inbox.TryEnqueueFollowup(f.req("first"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Disposition, si::DispositionQueuedFollowup);
  ASSERT_TRUE(f.session->running) << "an idle session starts the item at once";
  EXPECT_EQ(f.inbox.activeItemID(), a->ItemID);
  // The snapshot's orphan recovery leaves an item this runtime runs alone.
  EXPECT_EQ(f.state(a->ItemID), si::StateRunning);

  auto b = f.inbox.TryEnqueueFollowup(f.req("second"));
  ASSERT_TRUE(b);
  EXPECT_EQ(f.state(b->ItemID), si::StateQueued) << "waits for the running turn";

  f.session->finishTurn();
  EXPECT_EQ(f.session->saves, 1);
  EXPECT_EQ(f.state(a->ItemID), "gone");
  ASSERT_EQ(f.session->turns.size(), 1u);
  EXPECT_EQ(f.session->turns[0].submit, "first");
  ASSERT_TRUE(f.session->running) << "the end of a turn dispatches the next item";
  EXPECT_EQ(f.inbox.activeItemID(), b->ItemID);
  f.session->finishTurn();
  EXPECT_TRUE(f.inbox.Snapshot().Items.empty());
  EXPECT_FALSE(f.inbox.Snapshot().Paused);
  EXPECT_EQ(f.inbox.activeItemID(), "");
  EXPECT_TRUE(f.session->events->waitFor(event::Kind::kInboxChanged)) << "store changes are announced";
}

// The owner's hold is asked before a queued item starts by itself (at the
// end of a turn, or queued to an idle session), never when a client starts
// one; a held item stays queued until the owner resumes it, and then starts
// once without a second question.
TEST(InboxControl, TheOwnersHoldComesBeforeEveryAutomaticStart) {
  InboxFixture f;
  f.hold->open = false;
  auto a = f.inbox.TryEnqueueFollowup(f.req("held while idle"));
  ASSERT_TRUE(a);
  EXPECT_EQ(f.hold->asked, 1);
  EXPECT_FALSE(f.session->running);
  EXPECT_EQ(f.state(a->ItemID), si::StateQueued);

  f.inbox.ResumeHeld();
  EXPECT_EQ(f.hold->asked, 1) << "the resumption is the holder's own answer";
  ASSERT_TRUE(f.session->running);
  auto b = f.inbox.TryEnqueueFollowup(f.req("held after the turn"));
  ASSERT_TRUE(b);
  EXPECT_EQ(f.hold->asked, 1) << "nothing starts while a turn runs, so nothing is asked";
  f.session->finishTurn();
  EXPECT_EQ(f.hold->asked, 2);
  EXPECT_FALSE(f.session->running);
  EXPECT_EQ(f.state(b->ItemID), si::StateQueued) << "held, not lost";

  // A resumption that finds the session busy is used up: the next
  // automatic start asks again.
  auto started = f.inbox.TrySubmitItem(b->ItemID);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Disposition, "started");
  EXPECT_EQ(f.hold->asked, 2) << "a client's start is not held";
  auto c = f.inbox.TryEnqueueFollowup(f.req("third"));
  ASSERT_TRUE(c);
  f.inbox.ResumeHeld();
  f.session->finishTurn();
  EXPECT_EQ(f.hold->asked, 3);
  EXPECT_EQ(f.state(c->ItemID), si::StateQueued);
  f.hold->open = true;
  f.inbox.maybeDispatch();
  ASSERT_TRUE(f.session->running);
  f.session->finishTurn();
  EXPECT_TRUE(f.inbox.Snapshot().Items.empty());
  ASSERT_EQ(f.session->turns.size(), 3u);
  EXPECT_EQ(f.session->turns[0].submit, "held while idle");
  EXPECT_EQ(f.session->turns[1].submit, "held after the turn");
  EXPECT_EQ(f.session->turns[2].submit, "third");
}

TEST(InboxControl, TheTurnsEndSettlesTheItem) {
  struct Case {
    const char* name;
    Error turnErr;
    bool reachesSession;
    Error saveErr;
    std::string wantState;  // "gone": acknowledged
    std::string wantReason;
  };
  const Error boom = Error::New("boom");
  const std::vector<Case> cases = {
      {"done", Error(), true, Error(), "gone", ""},
      {"failed before its message", boom, false, Error(), std::string(si::StateUncertain),
       "turn failed before the message reached the transcript: boom"},
      {"failed after its message", boom, true, Error(), "gone", ""},
      {"done but unsaved", Error(), true, Error::New("disk full"), std::string(si::StateUncertain),
       "turn completed but transcript snapshot failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboxFixture f;
    f.session->turnErr = c.turnErr;
    f.session->turnReachesSession = c.reachesSession;
    f.session->saveErr = c.saveErr;
    auto r = f.inbox.TryEnqueueFollowup(f.req("keep me"));
    ASSERT_TRUE(r);
    f.session->finishTurn();
    auto m = f.item(r->ItemID);
    EXPECT_EQ(m ? m->State : "gone", c.wantState);
    if (m) {
      EXPECT_EQ(m->BlockReason, c.wantReason);
      EXPECT_TRUE(f.inbox.Snapshot().Paused) << "a kept item pauses the inbox";
      EXPECT_EQ(f.inbox.ReadItem(r->ItemID)->second.SubmitText, "keep me");
    }
    EXPECT_EQ(f.inbox.activeItemID(), "");
  }
}

TEST(InboxControl, PausesApprovalsAndABusySessionHoldDispatchBack) {
  InboxFixture f;
  ASSERT_FALSE(f.inbox.SetPaused(true));
  auto r = f.inbox.TryEnqueueFollowup(f.req("later"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(f.session->running);
  EXPECT_TRUE(Is(f.inbox.TrySubmitItem(r->ItemID).error(), si::ErrInboxPaused));
  // Resuming passively stores the switch only.
  ASSERT_FALSE(f.inbox.SetPausedPassive(false));
  EXPECT_FALSE(f.session->running);

  f.session->pendingApproval = true;
  f.inbox.maybeDispatch();
  EXPECT_FALSE(f.session->running) << "an open approval holds the queue";
  f.session->pendingApproval = false;
  f.session->gateNow.rotating = true;
  f.inbox.maybeDispatch();
  EXPECT_FALSE(f.session->running) << "a session change holds the queue";
  f.session->gateNow.rotating = false;

  // A refused admission puts the item back in the queue.
  f.session->refuseWith = TurnAdmission::SessionChanging;
  auto refused = f.inbox.TrySubmitItem(r->ItemID);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Disposition, "rejected_rotating");
  EXPECT_EQ(f.state(r->ItemID), si::StateQueued);
  f.session->refuseWith.reset();

  ASSERT_FALSE(f.inbox.SetPaused(true));
  ASSERT_FALSE(f.inbox.SetPaused(false));
  ASSERT_TRUE(f.session->running) << "resuming dispatches";
  f.session->finishTurn();
  EXPECT_EQ(f.state(r->ItemID), "gone");
}

TEST(InboxControl, SteeringAQueuedItem) {
  InboxFixture f;
  // Nothing runs: the steer waits as a follow-up and starts at once.
  auto idle = f.inbox.TryEnqueueAndSteer(f.req("idle steer"));
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(idle->Disposition, "queued_followup");
  EXPECT_EQ(f.item(idle->ItemID)->Intent, si::IntentFollowup);
  ASSERT_TRUE(f.session->running);

  // The running turn takes the next steer; the agent consumes it and the
  // turn's end acknowledges both.
  auto s = f.inbox.TryEnqueueAndSteer(f.req("use tabs"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Disposition, "steer_accepted");
  EXPECT_EQ(f.state(s->ItemID), si::StateSteerAccepted);
  ASSERT_TRUE(f.session->steers.contains(s->ItemID));
  EXPECT_EQ(*f.session->steers[s->ItemID](), "use tabs");
  f.session->steers.clear();
  f.inbox.onSteerConsumed(s->ItemID);
  EXPECT_EQ(f.state(s->ItemID), si::StateSteerConsumed);
  EXPECT_TRUE(Is(f.inbox.DeleteItem(s->ItemID), si::ErrSteerAlreadyApplied));

  // A steer still waiting in the turn's queue is withdrawn by a delete.
  auto w = f.inbox.TryEnqueueAndSteer(f.req("nevermind"));
  ASSERT_TRUE(w);
  EXPECT_FALSE(f.inbox.DeleteItem(w->ItemID));
  EXPECT_TRUE(f.session->steers.empty());
  EXPECT_EQ(f.state(w->ItemID), "gone");

  // A turn that will not take steers leaves the item a follow-up for later.
  f.session->takeSteers = false;
  auto later = f.inbox.TryEnqueueAndSteer(f.req("after this"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Disposition, "queued_followup");
  EXPECT_EQ(f.state(later->ItemID), si::StateQueued);
  f.session->takeSteers = true;

  f.session->finishTurn();
  EXPECT_EQ(f.state(idle->ItemID), "gone");
  EXPECT_EQ(f.state(s->ItemID), "gone");
  ASSERT_TRUE(f.session->running) << "the follow-up runs next";
  EXPECT_EQ(f.inbox.activeItemID(), later->ItemID);

  // A steer the turn took but never applied is kept, the inbox paused.
  auto lost = f.inbox.TryEnqueueAndSteer(f.req("also lint"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Disposition, "steer_accepted");
  f.inbox.onUnappliedSteer(lost->ItemID);
  EXPECT_EQ(f.state(lost->ItemID), si::StateUncertain);
  EXPECT_TRUE(f.inbox.Snapshot().Paused);
  f.session->finishTurn();
  EXPECT_EQ(f.state(lost->ItemID), si::StateUncertain) << "the turn's end does not acknowledge it";
  EXPECT_EQ(f.state(later->ItemID), "gone");

  // While the session changes, a steer is refused and stays queued.
  ASSERT_FALSE(f.inbox.SetPausedPassive(false));
  f.session->gateNow.rotating = true;
  auto rot = f.inbox.TryEnqueueAndSteer(f.req("during the change"));
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->Disposition, "rejected_rotating");
  EXPECT_EQ(f.state(rot->ItemID), si::StateQueued);
  EXPECT_FALSE(f.session->running);
}

TEST(InboxControl, ASynchronousRunClaimsTheItemUnderTheGate) {
  InboxFixture f;
  ASSERT_FALSE(f.inbox.SetPaused(true));
  auto r = f.inbox.TryEnqueueFollowup(f.req("now"));
  ASSERT_TRUE(r);
  // A paused inbox refuses the claim: the turn never runs, the item stays.
  Error refused = f.inbox.RunItemTurn(Background(), r->ItemID);
  EXPECT_TRUE(Is(refused, si::ErrInboxPaused)) << refused.Message();
  EXPECT_EQ(f.session->ran, 0);
  EXPECT_EQ(f.state(r->ItemID), si::StateQueued);

  ASSERT_FALSE(f.inbox.SetPausedPassive(false));
  f.session->gateNow.running = true;
  EXPECT_EQ(f.inbox.RunItemTurn(Background(), r->ItemID).Message(), "turn already running");
  f.session->gateNow.running = false;
  EXPECT_FALSE(f.inbox.RunItemTurn(Background(), r->ItemID));
  EXPECT_EQ(f.session->ran, 1);
  EXPECT_EQ(f.state(r->ItemID), "gone");
  EXPECT_TRUE(Is(f.inbox.RunItemTurn(Background(), r->ItemID), si::ErrInboxItemNotFound));
}

TEST(InboxControl, InvocationsResolveInTextOrderOrBlockTheItem) {
  InboxFixture f;
  skill::Skill lint;
  lint.Name = "lint";
  skill::Skill scout;
  scout.Name = "scout";
  scout.RunAs = "subagent";
  f.session->skills = {{"lint", lint}, {"scout", scout}};

  auto p = f.inbox.prepareInvocationTurn("fix it", {{"scout", "", 9}, {"lint", "skill", 0}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->composed, "[lint]\n\nfix it");
  ASSERT_EQ(p->subagents.size(), 1u);
  EXPECT_EQ(p->subagents[0].Name, "scout");
  EXPECT_EQ(f.inbox.prepareInvocationTurn(" ", {{"scout", "", 0}}).error().Message(),
            "subagent invocation requires a task");
  EXPECT_EQ(f.inbox.prepareInvocationTurn("x", {{"lint", "subagent", 0}}).error().Message(),
            "invocation /lint is skill, not subagent");

  // A queued item whose skill is gone is blocked with the reason when it comes up.
  InboxRequest req = f.req("go");
  req.Invocations = {{"gone", "", 0}};
  auto r = f.inbox.TryEnqueueFollowup(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(f.session->running);
  auto m = f.item(r->ItemID);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->State, si::StateBlocked);
  EXPECT_EQ(m->BlockReason, "unknown invocation: /gone");
  EXPECT_TRUE(f.inbox.Snapshot().Paused);

  req.Invocations = {{"lint", "", 0}};
  ASSERT_FALSE(f.inbox.SetPausedPassive(false));
  auto ok = f.inbox.TryEnqueueFollowup(req);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(f.session->running);
  ASSERT_EQ(f.session->turns.size(), 0u);
  f.session->finishTurn();
  ASSERT_EQ(f.session->turns.size(), 1u);
  ASSERT_TRUE(f.session->turns[0].invocation);
  EXPECT_EQ(f.session->turns[0].invocation->composed, "[lint]\n\ngo");
}

}  // namespace
}  // namespace qm::control
