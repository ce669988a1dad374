// The inbox routes over a real controller whose turn is still running.
#include "serve/routes/inbox_routes.h"

#include <fmt/format.h>

#include "serve/http/reply.h"
#include "serve/hub/tree_test.h"
#include "sessioninbox/http_forms.h"

namespace qm::serve {
namespace {

using namespace panetest;
namespace si = sessioninbox;

class InboxRoutesTest : public PaneTest {};

TEST_F(InboxRoutesTest, QueueReadEditMoveAndRefuse) {
  makeHub(a_);
  // The delay keeps this first turn going while the requests below arrive, since steering and
  // queueing behave differently once no turn runs.
  provider_.Enqueue(
      testing::ScriptedTurn().TextDeltas({"a", "b", "c", "d"}).EventDelay(std::chrono::milliseconds(600)));
  // Answers for the turns that queued items start later. A steer that comes too late turns into a
  // follow-up and needs one as well.
  for (int i = 0; i < 4; ++i) provider_.Enqueue(testing::ScriptedTurn().Text("done"));
  auto c = pane();
  ASSERT_EQ(call("POST", "/submit", R"({"input":"slow"})").status, 202);
  // The 202 only says that the input was accepted. Without this wait the first inbox requests
  // could meet an idle controller.
  ASSERT_TRUE(eventually([&] { return c->Turns().Running(); }));

  // Blank input queues nothing.
  for (std::string body : {R"({"input":"   "})", R"({"intent":"steer"})"}) {
    // The first body has only blanks and the second has no input at all; both must get the same
    // missing-field answer.
    auto refused = call("POST", "/inbox/items", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, R"({"code":"request.missing_field","error":"missing input","params":{"field":"input"}})"
                            "\n");
  }
  // A body that is not JSON says so.
  EXPECT_EQ(call("POST", "/inbox/items", "[1,").body,
            R"({"code":"request.bad_body","error":"the request body could not be read: unexpected end of JSON input at )"
            R"(byte 3","params":{"offset":3}})"
            "\n");
  // None of the refused requests above may have left an item behind.
  EXPECT_EQ(callJSON("GET", "/inbox")["items"], nlohmann::json::array());

  // "later" is a follow-up, queued as typed.
  auto queued = call("POST", "/inbox/items", R"({"input":"  keep my spaces ","intent":"later","idempotencyKey":"k1"})");
  // Stops here on a refusal, because its body has no itemId to parse.
  ASSERT_EQ(queued.status, 202) << queued.body;
  std::string followup = nlohmann::json::parse(queued.body)["itemId"];
  auto item = callJSON("GET", "/inbox/items/" + followup);
  EXPECT_EQ(item.begin().key(), "envelope");
  // The route hands the text over as typed; the controller keeps it without the outer blanks.
  EXPECT_EQ(item["envelope"]["displayText"], "keep my spaces");
  EXPECT_EQ(item["envelope"]["submitText"], "keep my spaces");
  // The word "later" is not kept; the item reads back with the inbox's own name for that intent.
  EXPECT_EQ(item["meta"]["intent"], "followup");
  EXPECT_EQ(item["meta"]["source"], "http");
  EXPECT_EQ(item["meta"]["idempotencyKey"], "k1");

  // STEER in capitals steers the running turn.
  auto steered = call("POST", "/inbox/items", R"({"input":"use tabs","intent":"STEER"})");
  ASSERT_EQ(steered.status, 202) << steered.body;
  std::string steer = nlohmann::json::parse(steered.body)["itemId"];
  // Handed to the turn, or, when the turn has just ended, kept as a follow-up.
  std::string how = nlohmann::json::parse(steered.body)["disposition"];
  EXPECT_TRUE(how == "steer_accepted" || how == "queued_followup") << steered.body;
  // The intent is checked only when the turn took the text. In the other outcome the item has
  // become a follow-up, and which one occurs depends on timing.
  if (how == "steer_accepted") {
    EXPECT_EQ(callJSON("GET", "/inbox/items/" + steer)["meta"]["intent"], "steer");
  }

  // The edit keeps the id, so the item is changed in place, and the new text loses its outer
  // blanks just as a queued one does.
  auto edited = call("PATCH", "/inbox/items/" + followup, R"({"input":" edited "})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(nlohmann::json::parse(edited.body)["id"], followup);
  EXPECT_EQ(callJSON("GET", "/inbox/items/" + followup)["envelope"]["submitText"], "edited");
  // An edit cannot empty an item; it is refused like blank input on queueing.
  EXPECT_EQ(call("PATCH", "/inbox/items/" + followup, R"({"input":""})").status, 400);

  // The missing id is reported although an index was sent.
  EXPECT_EQ(call("POST", "/inbox/move", R"({"toIndex":1})").body,
            R"({"code":"request.missing_field","error":"missing id","params":{"field":"id"}})"
            "\n");
  // An unknown id is a 409 here, not a 404. The body is plain text with a newline, because this
  // error carries no code of its own.
  auto missing = call("GET", "/inbox/items/nope");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body, "inbox item not found\n");
  EXPECT_EQ(call("POST", "/inbox/move", R"({"id":"nope"})").status, 409);
  EXPECT_EQ(call("POST", "/inbox/items/nope/retry").status, 409);

  // Too large for one item.
  std::string huge(5 * 1024 * 1024, 'x');
  // The body is well-formed JSON of a little over 5 MiB. The text of the answer shows that the
  // inbox's item limit refused it, not the reading of the request.
  auto big = call("POST", "/inbox/items", R"({"input":")" + huge + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "inbox item exceeds single-item size limit\n");

  EXPECT_EQ(call("POST", "/inbox/pause").status, 204);
  EXPECT_EQ(callJSON("GET", "/inbox")["paused"], true);
  // Resuming matters for the wait below, which does not count queued items as waiting while the
  // inbox is paused and would end with them still unrun.
  EXPECT_EQ(call("POST", "/inbox/resume").status, 204);
  // Everything queued has run before the folder goes.
  ASSERT_TRUE(eventually([&] {
    auto snap = c->Inbox().Snapshot();
    bool waiting = std::any_of(snap.Items.begin(), snap.Items.end(), [&](const si::InboxItemMeta& m) {
      return m.State == si::StateRunning || (m.State == si::StateQueued && !snap.Paused);
    });
    // The turn is asked as well as the items, since a turn still running could use the folder
    // while it is being removed.
    return !waiting && !c->Turns().Running();
  }));
}

TEST_F(InboxRoutesTest, ErrorMapping) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // Wrapped errors must be recognised by identity while their prefix stays in the text, as in
  // "enqueue: session inbox item limit reached". Errors with a code are answered as JSON, the
  // others as plain text. The last row brings its own status and code, which must win over the 500
  // for unknown errors.
  const Case cases[] = {
      {Wrap(si::ErrSteerAlreadyApplied, "delete"), 409,
       R"({"code":"steer.already_applied","error":"delete: that guidance has already reached the model"})"
       "\n"},
      {si::ErrInboxItemTooLarge, 413, "inbox item exceeds single-item size limit\n"},
      {Wrap(si::ErrInboxItemLimit, "enqueue"), 409, "enqueue: session inbox item limit reached\n"},
      {si::ErrInboxByteLimit, 409, "session inbox byte limit reached\n"},
      {si::ErrInboxItemState, 409, "inbox item state does not allow this operation\n"},
      {si::ErrInboxPaused, 409, "inbox is paused\n"},
      {si::ErrInboxItemNotFound, 409, "inbox item not found\n"},
      {si::ErrInboxEmptyBody, 400, "inbox item body is empty\n"},
      {Error::New("disk on fire"), 500, "disk on fire\n"},
      {Refusal(409, "busy.x", Error::New("busy")), 409,
       R"({"code":"busy.x","error":"busy"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so no status or body carries over from the one before.
    Recorder rec(false);
    writeInboxError(rec, c.err);
    EXPECT_EQ(rec.status, c.status) << c.err.Message();
    EXPECT_EQ(rec.body, c.body);
  }
}

}  // namespace
}  // namespace qm::serve
