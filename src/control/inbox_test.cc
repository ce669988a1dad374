// The controller's side of the session inbox over real inbox folders: binding,
// queued messages with frozen references, follow-ups that become turns,
// acknowledgement only after the transcript is saved, steering, and the
// failures that leave an item "uncertain" and the inbox paused, never lost.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/controller_test.h"
#include "event/recording_sink_test.h"
#include "sessioninbox/sessioninbox.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::OfKind;
namespace si = sessioninbox;

// Polls 2000 times at 5 ms, so a condition that stays false costs at least 10 seconds before the
// last check decides.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Records each turn's input; may hold the turn open, and takes steers.
class SteerExecutor : public testfakes::FakeExecutor {
 public:
  // The lock covers only the recording. It is released before the wait below, so a test can read
  // the inputs and queue or drop steers while the turn is held open.
  Error Run(const Context& ctx, std::string_view input) override {
    {
      std::lock_guard l(mu);
      inputs.emplace_back(input);
    }
    while (hold.load() && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // A cancelled context also ends the wait, and the run still reports no error.
    return Error();
  }
  // The loader is stored without being called, so a test can call it later and see which text the
  // agent would have received.
  bool SteerItem(std::string id, std::function<Result<std::string>()> loader) override {
    if (!acceptSteers) return false;
    std::lock_guard l(mu);
    steers.emplace_back(std::move(id), std::move(loader));
    return true;
  }
  // False means the id is no longer queued, which is how a steer the agent has already taken looks
  // to the caller.
  bool DropSteer(std::string_view id) override {
    std::lock_guard l(mu);
    for (auto it = steers.begin(); it != steers.end(); ++it)
      if (it->first == id) {
        steers.erase(it);
        return true;
      }
    return false;
  }
  std::vector<std::string> Inputs() {
    std::lock_guard l(mu);
    return inputs;
  }
  // Guards inputs and steers, which the turn's thread and the test both touch. The hold flag is
  // atomic because Run reads it outside this lock.
  std::mutex mu;
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::function<Result<std::string>()>>> steers;
  std::atomic<bool> hold{false};
  bool acceptSteers = true;
};

struct InboxRig {
  // Declared first so that it is destroyed last: the controller and the executor are released
  // before the folder that holds their session file.
  testing::TempDir dir;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<SteerExecutor> exec = std::make_shared<SteerExecutor>();
  ControllerPtr c;
  std::string path;

  // Without a path the controller gets no session path at all, though the path member is still
  // filled in.
  explicit InboxRig(bool with_path = true) {
    path = (dir.Path() / "s.jsonl").string();
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.WorkspaceRoot = dir.Path().string();
    if (with_path) o.SessionPath = path;
    c = New(std::move(o));
    // "@missing" cannot be read; "@a.txt" freezes into a block.
    InboxRefFreezer f;
    f.hasRefs = [](std::string_view t) { return t.find('@') != std::string_view::npos; };
    // The first of the pair is the frozen block and the second the list of errors. A text that
    // names both files gets both.
    f.resolve = [](const Context&, std::string_view t) {
      std::pair<std::string, std::vector<std::string>> out;
      if (t.find("@missing") != std::string_view::npos) out.second.push_back("missing: file not found");
      if (t.find("@a.txt") != std::string_view::npos) out.first = "<file path=\"a.txt\">\nhi\n</file>";
      return out;
    };
    // Here the first of the pair holds image data URLs. The second stays empty, so an image
    // reference in these tests does not fail.
    f.images = [](std::string_view t) {
      std::pair<std::vector<std::string>, std::vector<std::string>> out;
      if (t.find("@shot.png") != std::string_view::npos) out.first.push_back("data:image/png;base64,AA==");
      return out;
    };
    c->Inbox().SetRefFreezer(f);
  }
  // The hold must be cleared before the wait, or a turn still spinning in Run would never let the
  // controller become idle.
  ~InboxRig() {
    exec->hold = false;
    c->Turns().waitTurnsIdle();
  }
  // All three texts are the same, so a test may compare whichever one the inbox stored or passed
  // on.
  InboxRequest req(std::string text, std::string key = "") {
    InboxRequest r;
    r.Display = r.Raw = r.Submit = std::move(text);
    r.Source = "http";
    r.Idempotency = std::move(key);
    return r;
  }
  // An id missing from the snapshot gives a default-constructed meta and no failure of its own;
  // the caller's comparison has to catch it.
  si::InboxItemMeta item(std::string_view id) {
    for (const auto& m : c->Inbox().Snapshot().Items)
      if (m.ID == id) return m;
    return {};
  }
  // The hold is set before sending, otherwise the turn could finish before the test looks. A
  // failed ASSERT here returns only from this helper and does not stop the calling test.
  void runTurnHeld() {
    exec->hold = true;
    c->Submission().Send("working");
    ASSERT_TRUE(Eventually([&] { return exec->Inputs().size() >= 1 && c->Turns().Running(); }));
  }
};

// Covers both ends of binding: without a path a message is refused and nothing is listed, and with
// a path that holds recovered items the controller announces them and stays paused.
TEST(InboxBinding, NeedsAPathAndAnnouncesRecoveredItems) {
  InboxRig none(false);
  auto r = none.c->Inbox().Enqueue(none.req("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "inbox requires a persisted session path");
  EXPECT_TRUE(none.c->Inbox().Snapshot().Items.empty());

  // A previous run left two items running: the next controller recovers them.
  testing::TempDir dir;
  std::string path = (dir.Path() / "s.jsonl").string();
  {
    // The store is filled and closed inside its own scope, so the controller below opens the path
    // after this handle is done with it.
    auto store = si::Open(path);
    ASSERT_TRUE(store);
    for (std::string t : {"a", "b"}) {
      si::EnqueueRequest er;
      er.Envelope.SubmitText = t;
      auto rec = store->Enqueue(er);
      ASSERT_TRUE(rec);
      // Claiming puts the item in flight; an item that was merely queued would give the recovery
      // below nothing to do.
      ASSERT_TRUE(store->ClaimItem(rec->ItemID));
    }
    // The predicate says that no owner is alive, so both claims count as orphaned and the result
    // is 2, the number that the notice later reports.
    ASSERT_EQ(store->RecoverOrphanedInFlightOwnedBy([](std::string_view) { return false; }).value_or(0), 2);
    store->Close();
  }
  auto sink = std::make_shared<event::RecordingSink>();
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = sink;
  o.SessionPath = path;
  auto c = New(std::move(o));
  // The notice is polled for, so the test does not depend on its being out by the time New
  // returns.
  ASSERT_TRUE(Eventually([&] { return !OfKind(sink->Events(), event::Kind::kNotice).empty(); }));
  auto n = OfKind(sink->Events(), event::Kind::kNotice)[0];
  EXPECT_EQ(n.Code, "inbox_recovered");
  EXPECT_EQ(n.Level, event::Level::kWarn);
  EXPECT_EQ(n.Text, "Recovered 2 pending instruction(s). Inbox is paused — review with /queue before resuming.");
  auto snap = c->Inbox().Snapshot();
  EXPECT_TRUE(snap.Paused);
  ASSERT_EQ(snap.Items.size(), 2u);
  EXPECT_EQ(snap.Items[0].State, si::StateUncertain);
  EXPECT_EQ(snap.Items[0].BlockReason, "in-flight owner is no longer active");
}

// Follows items through their stored bodies: which texts count as a body, how references are
// frozen into it, and how blocking, repeating, rewriting, moving and deleting change the item.
TEST(InboxItems, EnqueueBodiesFrozenReferencesAndIdempotency) {
  InboxRig rig;
  rig.exec->hold = true;  // keeps follow-ups from running while we look
  InboxRequest displayOnly;
  displayOnly.Display = "  shown text ";
  displayOnly.Intent = "Steer";  // only the HTTP layer folds case
  auto r = rig.c->Inbox().Enqueue(displayOnly);
  ASSERT_TRUE(r) << r.error().Message();
  auto [meta, body] = *rig.c->Inbox().ReadItem(r->ItemID);
  // With only a display text given, the submit text is taken from it with the outer blanks
  // trimmed.
  EXPECT_EQ(body.SubmitText, "shown text");
  // "Steer" with a capital is not recognised as an intent here, so the item falls back to a
  // follow-up.
  EXPECT_EQ(meta.Intent, si::IntentFollowup);
  EXPECT_EQ(rig.c->Inbox().Enqueue(InboxRequest{}).error().Message(), "inbox item body is empty");
  InboxRequest inv;
  // Invocations alone are enough of a body: this request has no text, yet it is accepted where the
  // empty one above was not.
  inv.Invocations = {{"cmd", "command", 0}};
  EXPECT_TRUE(rig.c->Inbox().Enqueue(inv));

  auto frozen = rig.c->Inbox().Enqueue(rig.req("see @a.txt"));
  ASSERT_TRUE(frozen);
  auto fb = rig.c->Inbox().ReadItem(frozen->ItemID)->second;
  EXPECT_EQ(fb.FrozenRefBlock, "<file path=\"a.txt\">\nhi\n</file>");
  auto applied = applyInboxReferences(fb);
  ASSERT_TRUE(applied);
  // The frozen block goes ahead of the message under its own heading, and the message keeps its
  // "@a.txt" as written.
  EXPECT_EQ(applied->text, "Referenced context:\n\n<file path=\"a.txt\">\nhi\n</file>\n\nsee @a.txt");

  // An explicit reference with a blank is frozen although the text does not name it.
  InboxRequest explicitRef = rig.req("look");
  explicitRef.FreezeRefs = {" my shot.png "};
  std::string scanned;
  InboxRefFreezer spy;
  // The attached file alone resolves (it exists); the detector is asked
  // about it by itself and then about the whole scan text.
  spy.hasRefs = [&](std::string_view t) {
    if (t.starts_with("@")) return true;
    scanned = std::string(t);
    return false;
  };
  EXPECT_TRUE(freezeInboxReferences(spy, Background(), "look", explicitRef.FreezeRefs).errors.empty());
  EXPECT_EQ(scanned, "look @my\\ shot.png");

  // A reference that cannot be read: stored blocked, the inbox paused.
  EXPECT_FALSE(rig.c->Inbox().Snapshot().Paused);
  auto bad = rig.c->Inbox().Enqueue(rig.req("fix @missing", "k1"));
  // Enqueue still succeeds for an unreadable reference. The trouble shows in the Paused flag of
  // the result and in the state of the item, not as an error.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->Paused);
  auto badMeta = rig.item(bad->ItemID);
  EXPECT_EQ(badMeta.State, si::StateBlocked);
  EXPECT_EQ(badMeta.BlockReason, "missing: file not found");
  auto again = rig.c->Inbox().Enqueue(rig.req("fix @missing", "k1"));
  ASSERT_TRUE(again);
  // The same key leads back to the first item, even though that item is blocked, instead of
  // storing a second one.
  EXPECT_EQ(again->Disposition, si::DispositionIdempotentHit);
  EXPECT_EQ(again->ItemID, bad->ItemID);

  // Rewriting it so its references resolve queues it again; the inbox stays paused.
  auto fixed = rig.c->Inbox().UpdateItem(bad->ItemID, "fix it", "fix it", "fix it");
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->State, si::StateQueued);
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Paused);
  // The appended text is joined with a newline, and its unreadable reference blocks the whole item
  // again, including the part that was fine.
  auto appended = rig.c->Inbox().AppendItem(bad->ItemID, "and @missing", "", {});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->State, si::StateBlocked);
  EXPECT_EQ(rig.c->Inbox().ReadItem(bad->ItemID)->second.SubmitText, "fix it\nand @missing");

  // Moves clamp; delete removes a pending item.
  EXPECT_FALSE(rig.c->Inbox().MoveItem(bad->ItemID, -5));
  // A target of -5 ends up at the front, and 99 below at the back. The moves return an Error,
  // which is true when it holds a failure, so EXPECT_FALSE means success; a Result reads the other
  // way round.
  EXPECT_EQ(rig.c->Inbox().Snapshot().Items[0].ID, bad->ItemID);
  EXPECT_FALSE(rig.c->Inbox().MoveItem(bad->ItemID, 99));
  EXPECT_EQ(rig.c->Inbox().Snapshot().Items.back().ID, bad->ItemID);
  EXPECT_FALSE(rig.c->Inbox().DeleteItem(bad->ItemID));
  EXPECT_EQ(rig.c->Inbox().DeleteItem(bad->ItemID).Message(), "inbox item not found");
}

// Without a freezer of its own the controller freezes with its reference
// resolver: the file's content of the moment the message was queued.
TEST(InboxItems, TheControllersResolverFreezesRealFiles) {
  // No SetRefFreezer call is made here, unlike in InboxRig, so the file is really read from the
  // workspace root.
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "notes.txt", "queued content\n");
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = std::make_shared<event::RecordingSink>();
  auto exec = std::make_shared<SteerExecutor>();
  // Holds a turn that the queued message may start, so the item is still there to be read below.
  exec->hold = true;
  o.Executor = exec;
  o.WorkspaceRoot = dir.Path().string();
  o.SessionPath = (dir.Path() / "s.jsonl").string();
  auto c = New(std::move(o));
  InboxRequest r;
  r.Display = r.Raw = r.Submit = "summarise @notes.txt";
  r.Source = "http";
  auto queued = c->Inbox().Enqueue(r);
  ASSERT_TRUE(queued) << queued.error().Message();
  // The file changes after queueing and before the body is read. A resolver that ran on reading
  // would find "changed later" and fail the check.
  testing::WriteFile(dir.Path() / "notes.txt", "changed later\n");
  auto body = c->Inbox().ReadItem(queued->ItemID)->second;
  EXPECT_NE(body.FrozenRefBlock.find("queued content"), std::string::npos) << body.FrozenRefBlock;
  EXPECT_TRUE(body.ReferenceErrors.empty());

  // There is no InboxRig to clean up here, so the test itself releases the turn and waits before
  // its locals go away.
  exec->hold = false;
  c->Turns().waitTurnsIdle();
}

// Calls applyInboxReferences directly on envelopes, without a controller. The call succeeds even
// for a blocked message; the reason is in the result.
TEST(InboxApply, BlockReasonsAndLegacySnapshots) {
  si::PromptEnvelope e;
  e.SubmitText = "run";
  e.ReferenceErrors = {"a: gone", "b: gone"};
  auto blocked = applyInboxReferences(e);
  ASSERT_TRUE(blocked);
  // Errors are joined with "; " in their order, and the text is left empty so that a blocked
  // message cannot be sent by mistake.
  EXPECT_EQ(blocked->blockReason, "a: gone; b: gone");
  EXPECT_EQ(blocked->text, "");
  e.ReferenceErrors.clear();
  // The same envelope without its errors and without a frozen block gives back the submit text
  // unchanged.
  EXPECT_EQ(applyInboxReferences(e)->text, "run");
  si::RefSnapshot old;
  old.Kind = "clean_git";
  old.Path = "src/x.go";
  e.Refs = {old};
  // An old snapshot of this kind blocks the message by itself, though ReferenceErrors is empty by
  // now.
  EXPECT_EQ(applyInboxReferences(e)->blockReason, "legacy clean-git reference src/x.go requires refresh");
}

// With no turn running, the follow-up starts one on its own; the test makes no call to submit it.
TEST(InboxDispatch, FollowupRunsAsATurnAndIsAcknowledged) {
  InboxRig rig;
  auto r = rig.c->Inbox().TryEnqueueFollowup(rig.req("next step"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Disposition, si::DispositionQueuedFollowup);
  rig.c->Turns().waitTurnsIdle();
  auto in = rig.exec->Inputs();
  ASSERT_EQ(in.size(), 1u);
  // Only the end is compared, since the controller may put text of its own ahead of the message.
  EXPECT_TRUE(in[0].ends_with("next step")) << in[0];
  // The acknowledged item disappears from the snapshot. This is polled because the removal may
  // come after the turns are idle.
  EXPECT_TRUE(Eventually([&] { return rig.c->Inbox().Snapshot().Items.empty(); }));
  auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  // The event names the item that the turn ran, so a listener can match the end of a turn to its
  // queued message.
  EXPECT_EQ(done[0].ItemID, r->ItemID);
  EXPECT_FALSE(OfKind(rig.sink->Events(), event::Kind::kInboxChanged).empty());
}

// Tries to submit an item in each state that prevents it: while another turn runs, while the inbox
// is paused, and with a reference that cannot be read.
TEST(InboxDispatch, BusyPausedAndBlockedSubmissions) {
  InboxRig rig;
  rig.runTurnHeld();
  auto r = rig.c->Inbox().TryEnqueueFollowup(rig.req("later"));
  ASSERT_TRUE(r);
  auto busy = rig.c->Inbox().TrySubmitItem(r->ItemID);
  ASSERT_TRUE(busy) << busy.error().Message();
  // Being busy is a successful result with its own disposition, not an error, and the item keeps
  // its place in the queue.
  EXPECT_EQ(busy->Disposition, "rejected_busy");
  EXPECT_EQ(rig.item(r->ItemID).State, si::StateQueued);
  // The end of the running turn dispatches it.
  rig.exec->hold = false;
  rig.c->Turns().waitTurnsIdle();
  // The two inputs are "working" from the held turn and "later" from the queue, which no one
  // submitted again.
  EXPECT_TRUE(Eventually([&] { return rig.exec->Inputs().size() == 2; }));
  rig.c->Turns().waitTurnsIdle();

  rig.exec->hold = true;
  ASSERT_FALSE(rig.c->Inbox().SetPaused(true));
  auto p = rig.c->Inbox().TryEnqueueFollowup(rig.req("held"));
  ASSERT_TRUE(p);
  EXPECT_EQ(rig.c->Inbox().TrySubmitItem(p->ItemID).error().Message(), "inbox is paused");
  // Still two inputs: the item queued under the pause did not start, and the refused submission
  // did not run it either.
  EXPECT_EQ(rig.exec->Inputs().size(), 2u);

  // An item retried without fixing its references is blocked again on submission.
  auto bad = rig.c->Inbox().Enqueue(rig.req("see @missing"));
  ASSERT_TRUE(bad);
  // The retry lifts the block without changing the text, so "@missing" is still in it when the
  // item is submitted below.
  ASSERT_FALSE(rig.c->Inbox().RetryItemPassive(bad->ItemID));
  ASSERT_FALSE(rig.c->Inbox().SetPausedPassive(false));
  // The held item is taken out so that it cannot start a turn now that the pause is lifted.
  ASSERT_FALSE(rig.c->Inbox().DeleteItem(p->ItemID));
  auto sub = rig.c->Inbox().TrySubmitItem(bad->ItemID);
  ASSERT_FALSE(sub);
  // The error matches the general state error through Is, while its message adds the reason for
  // this item after a colon.
  EXPECT_TRUE(Is(sub.error(), si::ErrInboxItemState));
  EXPECT_EQ(sub.error().Message(), "inbox item state does not allow this operation: missing: file not found");
  EXPECT_EQ(rig.item(bad->ItemID).State, si::StateBlocked);
  // The failed submission paused the inbox again, although the pause was lifted a few steps
  // earlier.
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Paused);
}

// A transcript that cannot be saved leaves the turn's item "uncertain" and
// the inbox paused: it is never acknowledged (and so never lost).
TEST(InboxDispatch, FailedSaveKeepsTheItemUncertain) {
  InboxRig rig;
  // The session gets a user message with no system message before it, and the save refuses such a
  // transcript. This makes the save fail without touching the disk.
  provider::Message m;
  m.Role = "user";
  m.Content = "no system message: the save refuses";
  rig.exec->Session()->Add(m);
  auto r = rig.c->Inbox().TryEnqueueFollowup(rig.req("important"));
  ASSERT_TRUE(r);
  rig.c->Turns().waitTurnsIdle();
  // The turn did run, once, so the uncertain state below comes from the save and not from a turn
  // that failed to start.
  ASSERT_EQ(rig.exec->Inputs().size(), 1u);
  auto snap = rig.c->Inbox().Snapshot();
  ASSERT_EQ(snap.Items.size(), 1u);
  EXPECT_EQ(snap.Items[0].State, si::StateUncertain);
  EXPECT_EQ(snap.Items[0].BlockReason, "turn completed but transcript snapshot failed");
  EXPECT_TRUE(snap.Paused);
  // The user retries and resumes; the body is intact.
  EXPECT_EQ(rig.c->Inbox().ReadItem(r->ItemID)->second.SubmitText, "important");
}

// Takes steers through each outcome in one session: no turn to steer, accepted and consumed,
// accepted but never applied, and refused or turned into a follow-up.
TEST(InboxSteer, AcceptedConsumedUnappliedAndFallback) {
  InboxRig rig;
  // No turn: a steer waits as a follow-up and runs at once.
  auto idle = rig.c->Inbox().TryEnqueueAndSteer(rig.req("idle steer"));
  ASSERT_TRUE(idle) << idle.error().Message();
  EXPECT_EQ(idle->Disposition, "queued_followup");
  rig.c->Turns().waitTurnsIdle();
  EXPECT_TRUE(Eventually([&] { return rig.exec->Inputs().size() == 1; }));
  rig.c->Turns().waitTurnsIdle();

  // The idle steer has run to its end by now, so this held turn is the one that the steers below
  // aim at.
  rig.runTurnHeld();
  auto s = rig.c->Inbox().TryEnqueueAndSteer(rig.req("use tabs", "sk"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Disposition, "steer_accepted");
  EXPECT_FALSE(s->Idempotent);
  EXPECT_EQ(rig.item(s->ItemID).State, si::StateSteerAccepted);
  auto repeat = rig.c->Inbox().TryEnqueueAndSteer(rig.req("use tabs", "sk"));
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->Idempotent);
  // The repeated request with key "sk" returned the first item and did not hand the executor a
  // second steer.
  ASSERT_EQ(rig.exec->steers.size(), 1u);
  // Calling the stored loader is what produces the text, as the agent would do when it takes the
  // steer.
  EXPECT_EQ(*rig.exec->steers[0].second(), "use tabs");
  // The agent reports that it took it; the snapshot's orphan recovery leaves it alone.
  rig.exec->steers.clear();  // the agent has taken it from its queue
  // The fake executor sends no steer reports, so the test emits them through the controller's own
  // sink, where the inbox picks them up.
  event::Event taken;
  taken.Kind = event::Kind::kSteer;
  taken.ItemID = s->ItemID;
  rig.c->sink()->Emit(taken);
  EXPECT_EQ(rig.item(s->ItemID).State, si::StateSteerConsumed);
  // A consumed steer can no longer be withdrawn; compare the delete of a steer that is still
  // queued in the next test.
  EXPECT_EQ(rig.c->Inbox().DeleteItem(s->ItemID).Message(), "that guidance has already reached the model");

  // A second steer the turn never applies: uncertain, paused, kept.
  auto lost = rig.c->Inbox().TryEnqueueAndSteer(rig.req("also lint"));
  ASSERT_TRUE(lost);
  event::Event unapplied;
  unapplied.Kind = event::Kind::kNotice;
  unapplied.Code = "unapplied_steer";
  unapplied.ItemID = lost->ItemID;
  rig.c->sink()->Emit(unapplied);
  EXPECT_EQ(rig.item(lost->ItemID).State, si::StateUncertain);
  EXPECT_EQ(rig.item(lost->ItemID).BlockReason, "steer accepted but unapplied before turn exit");
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Paused);

  // A steer with an image never steers; on a paused inbox steering fails.
  EXPECT_EQ(rig.c->Inbox().TryEnqueueAndSteer(rig.req("see @shot.png")).error().Message(), "inbox is paused");
  // The unapplied steer had paused the inbox, and the pause has to be lifted before the image case
  // can be tried.
  ASSERT_FALSE(rig.c->Inbox().SetPausedPassive(false));
  auto img = rig.c->Inbox().TryEnqueueAndSteer(rig.req("see @shot.png again"));
  ASSERT_TRUE(img);
  // A turn is running and the executor would accept steers, so only the image makes this a
  // follow-up.
  EXPECT_EQ(img->Disposition, "queued_followup");

  // The turn ends: the consumed steer is acknowledged, the unapplied one stays.
  rig.exec->hold = false;
  rig.c->Turns().waitTurnsIdle();
  rig.c->Inbox().SetPausedPassive(true);
  auto snap = rig.c->Inbox().Snapshot();
  // The test looks for the two ids and not at the number of items, because the image follow-up has
  // no expected state here.
  std::vector<std::string> ids;
  for (const auto& m : snap.Items) ids.push_back(m.ID);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), s->ItemID), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), lost->ItemID), 1);
}

// The delete has to reach the executor as well as the store: the steer is gone from its queue and
// the item from the snapshot.
TEST(InboxSteer, DeleteWithdrawsAQueuedSteer) {
  InboxRig rig;
  rig.runTurnHeld();
  auto s = rig.c->Inbox().TryEnqueueAndSteer(rig.req("nevermind"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Disposition, "steer_accepted");
  EXPECT_FALSE(rig.c->Inbox().DeleteItem(s->ItemID));
  EXPECT_TRUE(rig.exec->steers.empty());
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Items.empty());
}

// Only "a" is named in the cancel, while "b" waits in the same queue, so the call has to discard
// by id and not clear everything.
TEST(InboxItems, CancelWithItemsDiscardsAllOrNothing) {
  InboxRig rig;
  rig.runTurnHeld();
  auto a = rig.c->Inbox().TryEnqueueFollowup(rig.req("a"));
  auto b = rig.c->Inbox().TryEnqueueFollowup(rig.req("b"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(rig.c->Inbox().CancelWithItems({a->ItemID}, "http"));
  // The cancel has already ended the held turn through its context. Clearing the hold lets a turn
  // started for "b" finish too.
  rig.exec->hold = false;
  rig.c->Turns().waitTurnsIdle();
  auto done = OfKind(rig.sink->Events(), event::Kind::kTurnDone);
  ASSERT_FALSE(done.empty());
  // The first turn to end is the held "working" turn, so that is the one that must be marked as
  // cancelled.
  EXPECT_TRUE(done[0].Cancelled);
  EXPECT_EQ(rig.c->Inbox().ReadItem(a->ItemID).error().Message(), "inbox item not found");
  EXPECT_FALSE(rig.c->Inbox().Snapshot().Paused);  // it was not paused before
}

TEST(InboxItems, CancelWithARunningItemDiscardsNothing) {
  InboxRig rig;
  auto a = rig.c->Inbox().Enqueue(rig.req("a"));
  ASSERT_TRUE(a);
  // Set before the submission so that "a" is still in flight when the cancel below names it.
  rig.exec->hold = true;
  ASSERT_TRUE(rig.c->Inbox().TrySubmitItem(a->ItemID));
  auto b = rig.c->Inbox().Enqueue(rig.req("b"));
  ASSERT_TRUE(b);
  // "a" is running and cannot be discarded, which makes the whole call fail; "b" could have been
  // discarded but is kept as well.
  Error err = rig.c->Inbox().CancelWithItems({a->ItemID, b->ItemID}, "http");
  EXPECT_TRUE(Is(err, si::ErrInboxItemState)) << err.Message();
  EXPECT_TRUE(rig.c->Inbox().Snapshot().Paused);
  rig.exec->hold = false;
  rig.c->Turns().waitTurnsIdle();
  // The failed call left the inbox paused, so the end of the turn did not dispatch "b" and it is
  // still waiting in the queue.
  EXPECT_EQ(rig.item(b->ItemID).State, si::StateQueued);
}

}  // namespace
}  // namespace qm::control
