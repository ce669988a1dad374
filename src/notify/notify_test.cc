/*
 * Checks how events become notifications, first through SendEvent alone and then through a Sink
 * that wraps another sink. The first test runs a table of event, switches and expected body, with
 * a fresh recording sender for each row. The second emits through a Sink and compares how many
 * events the inner sink held at the moment of each send, which proves the order of the two steps.
 * The inner sink must therefore exist before the sender that looks into it.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "event/recording_sink_test.h"

namespace qm::notify {
namespace {

// Records each message and what the inner sink held when it came; fails when asked.
class recordingSender final : public Sender {
 public:
  explicit recordingSender(event::RecordingSink* inner = nullptr, bool fail = false) : inner_(inner), fail_(fail) {}
  Error Send(const Message& m) override {
    std::lock_guard lock(mu_);
    sent.push_back(m);
    // Read at the time of the send, so the number shows whether the inner sink already had the
    // event: 1 for a first event that was passed on before the send, 0 if the send came first.
    if (inner_) innerSeen.push_back(inner_->Events().size());
    return fail_ ? Errorf("no notification server") : Error();
  }
  // The tests read both vectors without taking mu_, so they rely on every send being over when
  // SendEvent or Emit returns.
  std::vector<Message> sent;
  std::vector<size_t> innerSeen;

 private:
  std::mutex mu_;
  event::RecordingSink* inner_;
  bool fail_;
};

config::NotificationsConfig on() { return {true, true, true, true}; }

event::Event ev(event::Kind k, Error err = Error()) {
  event::Event e;
  e.Kind = k;
  e.Err = std::move(err);
  return e;
}

TEST(Notifications, WhichEventsRaiseWhatUnderWhichSwitches) {
  // Takes the config by value and the switch as a member pointer, so a row clears one flag of its
  // own copy and leaves the others true.
  auto off = [](config::NotificationsConfig c, bool config::NotificationsConfig::*flag) {
    c.*flag = false;
    return c;
  };
  struct row {
    const char* name;
    config::NotificationsConfig cfg;
    event::Event e;
    std::string body;  // empty: nothing sent
  };
  const row rows[] = {
      {"approval", on(), ev(event::Kind::kApprovalRequest), "Approval needed"},
      {"question", on(), ev(event::Kind::kAskRequest), "Question needs your answer"},
      {"turn done", on(), ev(event::Kind::kTurnDone), "Turn finished"},
      {"turn failed", on(), ev(event::Kind::kTurnDone, Errorf("provider down")), "Turn failed"},
      {"off", off(on(), &config::NotificationsConfig::Enabled), ev(event::Kind::kApprovalRequest), ""},
      {"turn_done off", off(on(), &config::NotificationsConfig::TurnDone), ev(event::Kind::kTurnDone), ""},
      {"approvals still with turn_done off", off(on(), &config::NotificationsConfig::TurnDone),
       ev(event::Kind::kApprovalRequest), "Approval needed"},
      {"approval_request off", off(on(), &config::NotificationsConfig::ApprovalRequest),
       ev(event::Kind::kApprovalRequest), ""},
      {"ask_request off", off(on(), &config::NotificationsConfig::AskRequest), ev(event::Kind::kAskRequest), ""},
      {"reasoning", on(), ev(event::Kind::kReasoning), ""},
      {"text", on(), ev(event::Kind::kText), ""},
      {"tool", on(), ev(event::Kind::kToolResult), ""},
      {"usage", on(), ev(event::Kind::kUsage), ""},
      {"turn started", on(), ev(event::Kind::kTurnStarted), ""},
  };
  for (const auto& r : rows) {
    recordingSender s;
    SendEvent(&s, r.cfg, r.e);
    if (r.body.empty()) {
      EXPECT_TRUE(s.sent.empty()) << r.name;
    } else {
      // An assertion that stops the test, because the next line indexes sent[0], which must exist.
      ASSERT_EQ(s.sent.size(), 1u) << r.name;
      EXPECT_EQ(s.sent[0], (Message{"Quillmot", r.body})) << r.name;
    }
  }
}

TEST(Notifications, TheInnerSinkTakesEachEventFirstAlsoWhenTheSendFails) {
  for (bool fail : {false, true}) {
    auto inner = std::make_shared<event::RecordingSink>();
    auto sender = std::make_shared<recordingSender>(inner.get(), fail);
    Sink sink(inner, sender, on());
    sink.Emit(ev(event::Kind::kApprovalRequest));
    sink.Emit(ev(event::Kind::kText));
    sink.Emit(ev(event::Kind::kTurnDone));
    EXPECT_EQ(inner->Events().size(), 3u);
    // The approval is sent when the inner sink holds 1 event. The text event raises nothing but
    // still reaches the inner sink, so the finished turn is sent at 3. A failing sender gives the
    // same counts.
    EXPECT_EQ(sender->innerSeen, (std::vector<size_t>{1, 3})) << fail;
    event::RecordTurnCompletion(&sink);
    EXPECT_EQ(inner->Log().back(), "turn_completion");
  }
  // No sender: everything passes, nothing is sent.
  auto inner = std::make_shared<event::RecordingSink>();
  Sink bare(inner, nullptr, on());
  bare.Emit(ev(event::Kind::kApprovalRequest));
  EXPECT_EQ(inner->Events().size(), 1u);
}

}  // namespace
}  // namespace qm::notify
