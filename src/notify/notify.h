// Desktop notifications for a pane that needs the user: an approval, a
// question, a finished turn. A sink decorator watches the pane's events and
// hands a short message to a sender; the desktop's sender is the system's.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "config/config.h"
#include "event/sink.h"

namespace qm::notify {

inline constexpr std::string_view kAppID = "Quillmot";

struct Message {
  std::string Title;
  std::string Body;
  bool operator==(const Message&) const = default;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Send(const Message& m) = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

// The system's notifications under the app id "Quillmot". Showing one waits
// for the notification server, so Send only queues it for one sender task; a
// full queue drops the message as a failed show would be dropped, and a hung
// server never stalls the turn that emitted the event.
class PlatformSender final : public Sender {
 public:
  static constexpr size_t kQueue = 8;
  PlatformSender();
  ~PlatformSender() override;
  Error Send(const Message& m) override;

 private:
  std::shared_ptr<Channel<Message>> queue_;
  std::jthread worker_;
};

// Decides whether the event raises a notification and sends it; a send error is dropped.
void SendEvent(Sender* sender, const config::NotificationsConfig& cfg, const event::Event& e);

// The decorator: the inner sink first, then the notification.
class Sink final : public event::Sink, public event::AuditForwarder {
 public:
  Sink(event::SinkPtr inner, SenderPtr sender, config::NotificationsConfig cfg)
      : event::AuditForwarder(inner), inner_(std::move(inner)), sender_(std::move(sender)), cfg_(cfg) {}
  void Emit(event::Event e) override;

 private:
  event::SinkPtr inner_;
  SenderPtr sender_;
  config::NotificationsConfig cfg_;
};

}  // namespace qm::notify
