// The controller's extension services: the dispatcher and its front-end
// sink, the provider resolver, the system prompt a sidecar rewrote, the UI
// hub's actions and forms, and the interception of a turn's input. No
// extension call runs under the controller's mutex.
#include <memory>

#include "control/controller.h"
#include "control/extension_session.h"
#include "control/frontend_sink.h"
#include "control/inbox.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_dispatch/payload.h"
#include "extension_uihub/hub.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

void Controller::installExtensionsLocked(std::shared_ptr<extension::dispatch::Dispatcher> d) {
  extensions_ = d;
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

void Controller::SetExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) {
  if (!d) return;
  event::SinkPtr outer;
  {
    std::lock_guard lock(mu_);
    if (extensions_) return;
    installExtensionsLocked(d);
    outer = sink_;
  }
  if (executor_) {
    executor_->SetExtensions(d);
    executor_->SetSink(outer ? outer : event::NopSink());
  }
}

void Controller::ReplaceExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) {
  if (!d) return;
  event::SinkPtr outer;
  {
    std::lock_guard lock(mu_);
    installExtensionsLocked(d);
    outer = sink_;
  }
  if (executor_) {
    executor_->SetExtensions(d);
    executor_->SetSink(outer ? outer : event::NopSink());
  }
}

std::shared_ptr<extension::dispatch::Dispatcher> Controller::Extensions() const {
  std::lock_guard lock(mu_);
  return extensions_;
}

void Controller::SetProviderResolver(std::shared_ptr<provider::Resolver> resolver) {
  std::lock_guard lock(mu_);
  providerResolver_ = std::move(resolver);
}

std::shared_ptr<provider::Resolver> Controller::ProviderResolver() const {
  std::lock_guard lock(mu_);
  return providerResolver_;
}

std::vector<provider::Descriptor> Controller::ProviderCatalog() const {
  auto r = ProviderResolver();
  return r ? r->Catalog() : std::vector<provider::Descriptor>{};
}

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

void Controller::SetExtensionUI(std::shared_ptr<extension::uihub::Hub> hub) {
  if (!hub) return;
  std::lock_guard lock(mu_);
  if (!extensionUI_) extensionUI_ = std::move(hub);
}

std::shared_ptr<extension::uihub::Hub> Controller::ExtensionUI() const {
  std::lock_guard lock(mu_);
  return extensionUI_;
}

void Controller::EmitExtensionEvent(event::Event e) const {
  if (auto s = sink()) s->Emit(std::move(e));
}

namespace {

const Error& errNoExtensionHub() {
  static const Error e = Error::New("no extension UI hub is installed (no extension runtimes started)");
  return e;
}

}  // namespace

std::vector<ExtensionActionView> Controller::ExtensionActions() const {
  std::vector<ExtensionActionView> out;
  auto hub = ExtensionUI();
  if (!hub) return out;
  for (const auto& a : hub->Actions()) out.push_back({a.PluginID, a.ActionID, a.Label, a.Slash});
  return out;
}

Result<std::string> Controller::InvokeExtensionAction(const Context& ctx, std::string_view name,
                                                      std::map<std::string, std::string> args) {
  auto hub = ExtensionUI();
  if (!hub) return Fail(errNoExtensionHub());
  std::string plugin, action;
  if (!extension::uihub::ParseSlashName(text::TrimSpace(name), &plugin, &action) ||
      text::TrimSpace(plugin).empty() || !extension::uihub::ValidActionID(action)) {
    return Fail(Error::New(text::Sprintf("invalid extension action name %q: want /<plugin>:<action>", name)));
  }
  QM_ASSIGN_OR_RETURN(extension::protocol::UIActionResult r,
                      hub->InvokeAction(ctx, plugin, action, hub->SessionID(), std::move(args)));
  if (r.Accepted) return r.Message;
  if (!r.Message.empty()) return Fail(Error::New(r.Message));
  return Fail(Error::New(text::Sprintf("extension %s did not accept action %s", plugin, action)));
}

Error Controller::SubmitExtensionForm(const Context& ctx, std::string_view plugin, std::string_view surface,
                                      std::map<std::string, std::string> values) {
  auto hub = ExtensionUI();
  if (!hub) return errNoExtensionHub();
  std::map<std::string, extension::protocol::RawJSON> raw;
  for (auto& [k, v] : values) raw[k] = extension::protocol::RawJSON{std::move(v)};
  auto r = hub->Submit(ctx, plugin, surface, hub->SessionID(), std::move(raw));
  if (!r) return r.error();
  if (r->Accepted) return Error();
  return Error::New(text::Sprintf("extension %s did not accept the submission for surface %s", plugin, surface));
}

Result<std::optional<std::string>> Controller::interceptInputReceive(const Context& ctx, std::string_view text) {
  return services_.Extensions->InterceptInputReceive(ctx, Extensions(), text, *sink());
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

}  // namespace qm::control
