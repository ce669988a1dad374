// The sink that lets an extension's "frontend_events" strategy rewrite or
// suppress an event on its way to the front end. It stands directly inside
// the controller's inbox sink once a dispatcher is installed, and passes
// every audit inward like the other decorators of the chain.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "event/sink.h"

namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::control {

class frontendEventSink : public event::Sink, public event::AuditForwarder {
 public:
  frontendEventSink(event::SinkPtr inner, std::shared_ptr<extension::dispatch::Dispatcher> d);
  void Emit(event::Event e) override;
  // An absent dispatcher is ignored.
  void setDispatcher(std::shared_ptr<extension::dispatch::Dispatcher> d);
  std::shared_ptr<extension::dispatch::Dispatcher> dispatcher() const;
  const event::SinkPtr& inner() const { return inner_; }

 private:
  // Logs message once per key for the sink's life.
  void warnOnce(const std::string& key, const std::string& message);

  const event::SinkPtr inner_;
  mutable std::mutex warnMu_;
  std::shared_ptr<extension::dispatch::Dispatcher> d_;  // under warnMu_
  std::set<std::string> warned_;                         // under warnMu_
};

}  // namespace qm::control
