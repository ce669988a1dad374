/*
 * Serves the plugin list and single-plugin texts by handing an owned copy of the home path to
 * pluginpkg, whose Result goes back unchanged; the copy outlives the view that newPluginTexts
 * receives.
 */
#include "boot/plugin_texts.h"

#include <string>

#include "pluginpkg/describe.h"

namespace qm::boot {
namespace {

class homePluginTexts final : public control::PluginTexts {
 public:
  explicit homePluginTexts(std::string home) : home_(std::move(home)) {}
  Result<std::string> ListText() override { return pluginpkg::InstalledListText(home_); }
  Result<std::string> ShowText(std::string_view name) override { return pluginpkg::InstalledShowText(home_, name); }

 private:
  std::string home_;
};

}  // namespace

std::shared_ptr<control::PluginTexts> newPluginTexts(std::string_view home) {
  return std::make_shared<homePluginTexts>(std::string(home));
}

}  // namespace qm::boot
