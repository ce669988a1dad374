// The session as its extension control sees it (the dispatcher's
// front-end sink inside the inbox sink, and the executor's binding), and the
// session phases extensions rule on. No extension call runs under the
// controller's mutex.
#include <memory>

#include "control/controller.h"
#include "control/extension_control.h"
#include "control/extension_session.h"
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

void extensionSessionPayloadEvent(const extensionDispatcherPtr& d, std::string_view event, std::string_view path,
                                  std::string_view phase) {
  if (!d) return;
  extension::dispatch::SessionPayload p;
  p.SessionPath = std::string(path);
  p.Phase = std::string(phase);
  d->Event(event, p);
}

extensionSessionRuling extensionSessionStrategy(const Context& ctx, const extensionDispatcherPtr& d,
                                                std::string_view event, std::string_view phase, std::string_view path) {
  extensionSessionRuling out{std::string(path), std::string(phase), Error()};
  if (!d || !d->Strategy("session_policy").second) return out;
  extension::dispatch::SessionPayload p;
  p.SessionPath = out.path;
  p.Phase = out.phase;
  if (auto r = d->RunStrategy(ctx, "session_policy", event, &p); !r) {
    out.err = r.error();
    return out;
  }
  out.path = std::move(p.SessionPath);
  out.phase = std::move(p.Phase);
  return out;
}

Error extensionSessionPhase(const Context& ctx, const extensionDispatcherPtr& d, std::string_view event,
                            std::string_view phase, std::string_view path) {
  if (!d) return Error();
  extensionSessionRuling r = extensionSessionStrategy(ctx, d, event, phase, path);
  if (r.err) return r.err;
  extensionSessionPayloadEvent(d, event, r.path, r.phase);
  return Error();
}

}  // namespace qm::control
