/*
 * Maps selected events to short fixed messages, each kind behind its own config switch, and passes
 * them to a Sender. PlatformSender queues them for a worker thread that makes the slow platform
 * call.
 */
#include "notify/notify.h"

#include "platform/notifications.h"

namespace qm::notify {

PlatformSender::PlatformSender() : queue_(std::make_shared<Channel<Message>>(kQueue)) {
  worker_ = std::jthread([q = queue_] {
    while (auto m = q->Receive()) (void)platform::ShowNotification(kAppID, m->Title, m->Body);
  });
}

// Must close the queue before the members go: worker_ is destroyed first and joins its thread,
// which leaves its loop only when Receive yields nothing.
PlatformSender::~PlatformSender() { queue_->Close(); }

Error PlatformSender::Send(const Message& m) {
  if (!queue_->TrySend(m)) return Errorf("notification: the queue is full");
  return Error();
}

void SendEvent(Sender* sender, const config::NotificationsConfig& cfg, const event::Event& e) {
  if (!cfg.Enabled || !sender) return;
  Message m;
  m.Title = std::string(kAppID);
  switch (e.Kind) {
    case event::Kind::kApprovalRequest:
      if (!cfg.ApprovalRequest) return;
      m.Body = "Approval needed";
      break;
    case event::Kind::kAskRequest:
      if (!cfg.AskRequest) return;
      m.Body = "Question needs your answer";
      break;
    case event::Kind::kTurnDone:
      if (!cfg.TurnDone) return;
      m.Body = e.Err ? "Turn failed" : "Turn finished";
      break;
    default:
      return;
  }
  (void)sender->Send(m);
}

void Sink::Emit(event::Event e) {
  // Passed on without a move, because SendEvent still reads e afterwards.
  if (inner_) inner_->Emit(e);
  SendEvent(sender_.get(), cfg_, e);
}

}  // namespace qm::notify
