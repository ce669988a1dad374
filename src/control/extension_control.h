// What a pane holds of its extension runtime: the dispatcher, the provider
// resolver that lists and resolves the models, and the UI hub whose actions
// and forms the front end drives. No extension call runs under its lock.
//
//   ExtensionControl ext;
//   ext.SetUI(hub);
//   auto message = ext.InvokeExtensionAction(ctx, "/guard:open", {});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

class ExtensionControl {
 public:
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
  mutable std::mutex mu_;
  std::shared_ptr<extension::dispatch::Dispatcher> dispatcher_;
  std::shared_ptr<extension::uihub::Hub> hub_;
  std::shared_ptr<provider::Resolver> resolver_;
};

}  // namespace qm::control
