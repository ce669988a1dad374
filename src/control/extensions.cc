// The session as its extension control sees it (the dispatcher's
// front-end sink inside the inbox sink, and the executor's binding). No
// extension call runs under the controller's mutex.
#include <memory>

#include "control/controller.h"
#include "control/services/extension_control.h"
#include "control/session/extension_session.h"
#include "control/session_sinks.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"
#include "extension_uihub/hub.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

// The session a dispatcher installs into.
class controllerExtensionHost final : public extensionHost {
 public:
  controllerExtensionHost(SessionCore& core, sessionSinkParts sinks, std::shared_ptr<Executor> executor)
      : core_(core), sinks_(std::move(sinks)), executor_(std::move(executor)) {}
  void locked(const std::function<void()>& step) override {
    auto lock = core_.lock();
    step();
  }
  event::SinkPtr wrapSinkLocked(const std::shared_ptr<extension::dispatch::Dispatcher>& d) override {
    return core_.sinkLocked() = withExtensionDispatcher(core_.sinkLocked(), d, sinks_);
  }
  void bindExecutor(const std::shared_ptr<extension::dispatch::Dispatcher>& d, event::SinkPtr sink) override {
    bindExtensionsTo(executor_, d, std::move(sink));
  }
  event::SinkPtr sink() const override { return core_.sink(); }

 private:
  SessionCore& core_;
  const sessionSinkParts sinks_;
  const std::shared_ptr<Executor> executor_;
};

std::unique_ptr<extensionHost> newExtensionHost(SessionCore& core, sessionSinkParts sinks,
                                                std::shared_ptr<Executor> executor) {
  return std::make_unique<controllerExtensionHost>(core, std::move(sinks), std::move(executor));
}

}  // namespace qm::control
