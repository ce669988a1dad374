/*
 * Checks an ExtensionControl that has been given no hub or resolver, then the rule for installing
 * dispatchers. Each test builds its own object, so no state passes between them.
 */
#include "control/extension_control.h"

#include <gtest/gtest.h>

#include "extension_dispatch/dispatcher.h"

namespace qm::control {
namespace {

TEST(ExtensionControlTest, WithoutAHubActionsAreEmptyAndInvocationsSayWhy) {
  ExtensionControl ext;
  EXPECT_TRUE(ext.ExtensionActions().empty());
  EXPECT_TRUE(ext.ProviderCatalog().empty());
  // Both calls must fail with exactly this text, so a change to its wording has to be made here
  // too.
  const std::string why = "no extension UI hub is installed (no extension runtimes started)";
  auto invoked = ext.InvokeExtensionAction(Background(), "/guard:open", {});
  ASSERT_FALSE(invoked.has_value());
  EXPECT_EQ(invoked.error().Message(), why);
  EXPECT_EQ(ext.SubmitExtensionForm(Background(), "guard", "main", {}).Message(), why);
  // An absent hub installs nothing.
  ext.SetUI(nullptr);
  EXPECT_EQ(ext.UI(), nullptr);
}

TEST(ExtensionControlTest, TheFirstDispatcherStaysUnlessReplaced) {
  ExtensionControl ext;
  auto first = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  auto second = std::make_shared<extension::dispatch::Dispatcher>(extension::dispatch::Options{});
  EXPECT_TRUE(ext.Install(first, false));
  EXPECT_FALSE(ext.Install(second, false));
  // The two dispatchers are built from equal options, so only comparing pointers shows that the
  // refused install left the first in place.
  EXPECT_EQ(ext.Dispatcher(), first);
  EXPECT_TRUE(ext.Install(second, true));
  EXPECT_EQ(ext.Dispatcher(), second);
}

}  // namespace
}  // namespace qm::control
