// The controller's extension services: the dispatcher and its front-end
// sink, the provider resolver, the system prompt a sidecar rewrote, the UI
// hub's actions and forms, and the interception of a turn's input. No
// extension call runs under the controller's mutex.
#include <memory>

#include "control/controller.h"
#include "control/extension_control.h"
#include "control/extension_session.h"
#include "control/frontend_sink.h"
#include "control/inbox_glue.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"
#include "extension_uihub/hub.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

void Controller::installExtensionsLocked(std::shared_ptr<extension::dispatch::Dispatcher> d) {
  std::weak_ptr<Controller> self = weak_from_this();
  if (auto inbox = std::dynamic_pointer_cast<inboxEventSink>(sink_)) {
    if (auto front = std::dynamic_pointer_cast<frontendEventSink>(inbox->inner())) {
      front->setDispatcher(d);
    } else {
      sink_ = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(inbox->inner(), d), self);
    }
  } else if (auto front = std::dynamic_pointer_cast<frontendEventSink>(sink_)) {
    front->setDispatcher(d);
    sink_ = std::make_shared<inboxEventSink>(front, self);
  } else {
    sink_ = std::make_shared<inboxEventSink>(std::make_shared<frontendEventSink>(sink_, d), self);
  }
}

void Controller::installExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d, bool replace) {
  if (!d) return;
  event::SinkPtr outer;
  {
    std::lock_guard lock(mu_);
    if (!extensions_.Install(d, replace)) return;
    installExtensionsLocked(d);
    outer = sink_;
  }
  if (executor_) {
    executor_->SetExtensions(d);
    executor_->SetSink(outer ? outer : event::NopSink());
  }
}

std::shared_ptr<extension::dispatch::Dispatcher> Controller::Extensions() const { return extensions_.Dispatcher(); }

void Controller::ApplyExtensionSystemPrompt(std::string_view prompt) {
  if (!executor_) return;
  {
    std::lock_guard lock(mu_);
    systemPrompt_ = std::string(prompt);
  }
  auto session = std::make_shared<agent::Session>();
  if (!prompt.empty()) session->Add(systemMessage(std::string(prompt)));
  executor_->SetSession(std::move(session));
}

void Controller::EmitExtensionEvent(event::Event e) const {
  if (auto s = sink()) s->Emit(std::move(e));
}

Result<std::optional<std::string>> Controller::interceptInputReceive(const Context& ctx, std::string_view text) {
  return services().Extensions->InterceptInputReceive(ctx, Extensions(), text, *sink());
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

void Controller::extensionWarn(std::string_view subject, const Error& err) const {
  log::Warn("controller: extension " + std::string(subject), {{"err", err}});
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = "Extension " + std::string(subject) + ": " + err.Message();
  emit(std::move(e));
}

void Controller::CompleteEnvironmentSection(std::string_view partial, std::string_view complete) {
  if (partial.empty() || partial == complete) return;
  auto replaced = [&](std::string text) -> std::optional<std::string> {
    const size_t at = text.find(partial);
    if (at == std::string::npos) return std::nullopt;
    text.replace(at, partial.size(), complete);
    return text;
  };
  std::lock_guard lock(mu_);
  if (auto p = replaced(systemPrompt_)) systemPrompt_ = std::move(*p);
  auto session = executor_ ? executor_->Session() : nullptr;
  if (!session || !session->HasSystemMessage()) return;
  provider::SharedMessages messages = session->Snapshot();
  auto prompt = replaced(messages.front().Content);
  if (!prompt) return;  // a resumed conversation keeps the prompt it was held with
  // The turn gate is read under the same lock that admits a turn: nothing
  // can start between this check and the swap.
  if (!turns_.busyLocked() && !session->HasContent()) {
    std::vector<provider::Message> fresh(messages.begin(), messages.end());
    fresh.front().Content = std::move(*prompt);
    session->Replace(std::move(fresh));
    return;
  }
  environmentUpdate_ = std::string(complete);
}

}  // namespace qm::control
