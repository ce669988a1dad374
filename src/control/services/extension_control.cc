/*
 * Keeps the extension dispatcher, provider resolver and UI hub behind one mutex, and passes
 * events, actions and form submissions between them and the host. The getters copy a shared
 * pointer under the lock and callers work on the copy, so resolver and hub calls run with mu_
 * released and the object outlives a replacement. Without a hub, listing actions gives an empty
 * list, while invoking or submitting gives an error.
 */
#include "control/services/extension_control.h"

#include "extension_uihub/hub.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

// The first dispatcher stays unless replace is set; false means the current one was left alone. A
// null d is stored like any other, so with replace it empties the slot; installInto turns null
// away beforehand.
bool ExtensionControl::Install(std::shared_ptr<extension::dispatch::Dispatcher> d, bool replace) {
  std::lock_guard lock(mu_);
  if (dispatcher_ && !replace) return false;
  dispatcher_ = std::move(d);
  return true;
}

void ExtensionControl::installInto(std::shared_ptr<extension::dispatch::Dispatcher> d, bool replace) {
  if (!d || !host_) return;
  bool installed = false;
  event::SinkPtr outer;
  // Install takes mu_ inside the host's locked call, so that is the lock order: code holding mu_
  // must not call host_->locked. Storing the dispatcher and wrapping the sink belong to the same
  // locked step.
  host_->locked([&] {
    if (!Install(d, replace)) return;
    installed = true;
    outer = host_->wrapSinkLocked(d);
  });
  // Binding waits until the locked call has returned, and is skipped when Install refused, so the
  // executor keeps its old binding. A null wrapped sink becomes a no-op sink.
  if (installed) host_->bindExecutor(d, outer ? outer : event::NopSink());
}

void ExtensionControl::EmitExtensionEvent(event::Event e) const {
  if (!host_) return;
  if (auto s = host_->sink()) s->Emit(std::move(e));
}

void ExtensionControl::extensionWarn(std::string_view subject, const Error& err) const {
  // Logging comes first so that the warning is recorded even when there is no host to show a
  // notice.
  log::Warn("controller: extension " + std::string(subject), {{"err", err}});
  if (!host_) return;
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = "Extension " + std::string(subject) + ": " + err.Message();
  host_->sink()->Emit(std::move(e));
}

std::shared_ptr<extension::dispatch::Dispatcher> ExtensionControl::Dispatcher() const {
  std::lock_guard lock(mu_);
  return dispatcher_;
}

void ExtensionControl::SetProviderResolver(std::shared_ptr<provider::Resolver> resolver) {
  std::lock_guard lock(mu_);
  resolver_ = std::move(resolver);
}

std::shared_ptr<provider::Resolver> ExtensionControl::ProviderResolver() const {
  std::lock_guard lock(mu_);
  return resolver_;
}

std::vector<provider::Descriptor> ExtensionControl::ProviderCatalog() const {
  // Goes through the getter so that Catalog runs without mu_ held.
  auto r = ProviderResolver();
  return r ? r->Catalog() : std::vector<provider::Descriptor>{};
}

void ExtensionControl::SetUI(std::shared_ptr<extension::uihub::Hub> hub) {
  if (!hub) return;
  std::lock_guard lock(mu_);
  // The first hub wins and later ones are dropped silently, unlike the resolver, which each call
  // overwrites, even with null.
  if (!hub_) hub_ = std::move(hub);
}

std::shared_ptr<extension::uihub::Hub> ExtensionControl::UI() const {
  std::lock_guard lock(mu_);
  return hub_;
}

namespace {

const Error& errNoExtensionHub() {
  static const Error e = Error::New("no extension UI hub is installed (no extension runtimes started)");
  return e;
}

}  // namespace

std::vector<ExtensionActionView> ExtensionControl::ExtensionActions() const {
  std::vector<ExtensionActionView> out;
  auto hub = UI();
  if (!hub) return out;
  for (const auto& a : hub->Actions()) out.push_back({a.PluginID, a.ActionID, a.Label, a.Slash});
  return out;
}

Result<std::string> ExtensionControl::InvokeExtensionAction(const Context& ctx, std::string_view name,
                                                            std::map<std::string, std::string> args) const {
  auto hub = UI();
  if (!hub) return Fail(errNoExtensionHub());
  std::string plugin, action;
  // Surrounding spaces are tolerated, but the plugin part must not be blank and the action must be
  // a valid ID. The error quotes the name as it was given.
  if (!extension::uihub::ParseSlashName(text::TrimSpace(name), &plugin, &action) ||
      text::TrimSpace(plugin).empty() || !extension::uihub::ValidActionID(action)) {
    return Fail(Error::New(text::Sprintf("invalid extension action name %q: want /<plugin>:<action>", name)));
  }
  QM_ASSIGN_OR_RETURN(extension::protocol::UIActionResult r,
                      hub->InvokeAction(ctx, plugin, action, hub->SessionID(), std::move(args)));
  // Acceptance returns the message even if it is empty. A refusal uses the extension's own message
  // as the error, or the general text below when it sent none.
  if (r.Accepted) return r.Message;
  if (!r.Message.empty()) return Fail(Error::New(r.Message));
  return Fail(Error::New(text::Sprintf("extension %s did not accept action %s", plugin, action)));
}

Error ExtensionControl::SubmitExtensionForm(const Context& ctx, std::string_view plugin, std::string_view surface,
                                            std::map<std::string, std::string> values) const {
  auto hub = UI();
  if (!hub) return errNoExtensionHub();
  std::map<std::string, extension::protocol::RawJSON> raw;
  // Values are passed on as raw JSON with no quoting added here, so a string must arrive with its
  // quotes, as "abc", while 42 stands as it is.
  for (auto& [k, v] : values) raw[k] = extension::protocol::RawJSON{std::move(v)};
  auto r = hub->Submit(ctx, plugin, surface, hub->SessionID(), std::move(raw));
  if (!r) return r.error();
  // An empty Error means the form was accepted; a failed call has already returned its own error
  // above.
  if (r->Accepted) return Error();
  return Error::New(text::Sprintf("extension %s did not accept the submission for surface %s", plugin, surface));
}

}  // namespace qm::control
