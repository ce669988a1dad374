// What a pane holds of its extension runtime: the dispatcher, the provider
// resolver that lists and resolves the models, and the UI hub whose actions
// and forms the front end drives. No extension call runs under its lock.
//
//   ExtensionControl ext;
//   ext.SetUI(hub);
//   auto message = ext.InvokeExtensionAction(ctx, "/guard:open", {});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/provider.h"

namespace qm::extension::dispatch {
class Dispatcher;
}
namespace qm::extension::uihub {
class Hub;
}

namespace qm::control {

// One action an extension offers the front end.
struct ExtensionActionView {
  std::string PluginID;
  std::string ActionID;
  std::string Label;
  std::string Slash;  // "/<plugin>:<action>"
  bool operator==(const ExtensionActionView&) const = default;
};

// The session a dispatcher installs into (the controller's adaptor).
class extensionHost {
 public:
  virtual ~extensionHost() = default;
  // Runs step under the session's lock.
  virtual void locked(const std::function<void()>& step) = 0;
  // The lock held: puts a front-end sink with d directly inside the inbox
  // sink of the session; the session's sink after.
  virtual event::SinkPtr wrapSinkLocked(const std::shared_ptr<extension::dispatch::Dispatcher>& d) = 0;
  // The executor, when there is one, takes d and sink.
  virtual void bindExecutor(const std::shared_ptr<extension::dispatch::Dispatcher>& d, event::SinkPtr sink) = 0;
  virtual event::SinkPtr sink() const = 0;
};

class ExtensionControl {
 public:
  // Without a host, the install binds no session.
  explicit ExtensionControl(std::unique_ptr<extensionHost> host = nullptr) : host_(std::move(host)) {}

  // Installs the dispatcher of the extension runtime once into the session; later calls
  // and an absent dispatcher change nothing. Replace installs it over any installed one.
  void SetExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) { installInto(std::move(d), false); }
  void ReplaceExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) { installInto(std::move(d), true); }
  // An event of the extension runtime, into the session's sink.
  void EmitExtensionEvent(event::Event e) const;
  // The warning log and notice "Extension <subject>: <err>".
  void extensionWarn(std::string_view subject, const Error& err) const;
  // Installs d; without replace, only when none is installed. Whether it did.
  bool Install(std::shared_ptr<extension::dispatch::Dispatcher> d, bool replace);
  std::shared_ptr<extension::dispatch::Dispatcher> Dispatcher() const;
  // Model switches and the model list go through it.
  void SetProviderResolver(std::shared_ptr<provider::Resolver> resolver);
  std::shared_ptr<provider::Resolver> ProviderResolver() const;
  // The models the resolver lists; empty without one.
  std::vector<provider::Descriptor> ProviderCatalog() const;
  // The first hub stays; an absent one changes nothing.
  void SetUI(std::shared_ptr<extension::uihub::Hub> hub);
  std::shared_ptr<extension::uihub::Hub> UI() const;

  // Sorted by slash name; empty while no extension runtime runs.
  std::vector<ExtensionActionView> ExtensionActions() const;
  // name: "/<plugin>:<action>"; the action's message.
  Result<std::string> InvokeExtensionAction(const Context& ctx, std::string_view name,
                                            std::map<std::string, std::string> args) const;
  // values: each a JSON text.
  Error SubmitExtensionForm(const Context& ctx, std::string_view plugin, std::string_view surface,
                            std::map<std::string, std::string> values) const;

 private:
  void installInto(std::shared_ptr<extension::dispatch::Dispatcher> d, bool replace);

  const std::unique_ptr<extensionHost> host_;
  mutable std::mutex mu_;
  std::shared_ptr<extension::dispatch::Dispatcher> dispatcher_;
  std::shared_ptr<extension::uihub::Hub> hub_;
  std::shared_ptr<provider::Resolver> resolver_;
};

}  // namespace qm::control
