// The controller as its extension control sees it (the dispatcher's
// front-end sink inside the inbox sink, and the executor's binding). No
// extension call runs under the controller's mutex.
#include <memory>

#include "control/controller.h"
#include "control/durable_steps.h"
#include "control/services/extension_control.h"
#include "control/frontend_sink.h"
#include "control/inbox_glue.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"
#include "extension_uihub/hub.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

// The controller as its extension control installs a dispatcher into it.
class controllerExtensionHost final : public extensionHost {
 public:
  explicit controllerExtensionHost(Controller& c) : c_(c) {}
  void locked(const std::function<void()>& step) override {
    auto lock = c_.core_.lock();
    step();
  }
  event::SinkPtr wrapSinkLocked(const std::shared_ptr<extension::dispatch::Dispatcher>& d) override {
    std::weak_ptr<Controller> self = c_.weak_from_this();
    // The step sink stays outermost, the inbox sink inside it.
    event::SinkPtr& current = c_.core_.sinkLocked();
    auto steps = std::dynamic_pointer_cast<durableStepSink>(current);
    event::SinkPtr sink = steps ? steps->inner() : current;
    if (auto inbox = std::dynamic_pointer_cast<inboxEventSink>(sink)) {
      if (auto front = std::dynamic_pointer_cast<frontendEventSink>(inbox->inner())) {
        front->setDispatcher(d);
      } else {
        sink = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(inbox->inner(), d), self);
      }
    } else if (auto front = std::dynamic_pointer_cast<frontendEventSink>(sink)) {
      front->setDispatcher(d);
      sink = std::make_shared<inboxEventSink>(front, self);
    } else {
      sink = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(sink, d), self);
    }
    current = std::make_shared<durableStepSink>(std::move(sink), self);
    return current;
  }
  void bindExecutor(const std::shared_ptr<extension::dispatch::Dispatcher>& d, event::SinkPtr sink) override {
    if (!c_.executor_) return;
    c_.executor_->SetExtensions(d);
    c_.executor_->SetSink(std::move(sink));
  }
  event::SinkPtr sink() const override { return c_.sink(); }

 private:
  Controller& c_;
};

std::unique_ptr<extensionHost> newExtensionHost(Controller& c) { return std::make_unique<controllerExtensionHost>(c); }

}  // namespace qm::control
