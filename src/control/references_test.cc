/*
 * Checks that an outside folder dropped on one References object can be resolved by that object
 * alone. Two objects without a workspace root share one fake service, and a file is dropped on the
 * first. The resulting reference must carry the folder's token, reach the service once and yield
 * the file's text, while the second object finds nothing for the same input.
 */
#include "control/refs/references.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/turns/fake_services_test.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// Two panes' references: an outside folder one of them registered is its own.
TEST(ReferencesTest, AnOutsideFolderBelongsToThePaneItWasDroppedOn) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "notes");
  // DroppedRef resolves links before it makes the token, so the expected token must come from the
  // canonical folder too.
  const fs::path outside = fs::canonical(tmp.Path() / "notes");
  std::ofstream(outside / "todo.md") << "buy milk\n";
  auto services = std::make_shared<FakeRefs>();
  std::vector<std::string> registered;
  services->registerOutsideFolder = [&](std::string_view token, std::string_view folder) {
    registered.push_back(std::string(token) + " " + std::string(folder));
  };
  References dropped("", services);
  References other("", services);

  auto ref = dropped.DroppedRef((outside / "todo.md").string());
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  const std::string token = externalFolderRefToken(outside.string());
  EXPECT_EQ(ref->first, token + "/todo.md");
  EXPECT_EQ(registered, std::vector<std::string>{token + " " + outside.string()});

  const std::string input = "see @" + ref->first;
  EXPECT_TRUE(dropped.HasRefs(input));
  EXPECT_EQ(dropped.ResolveRefs(Background(), input).blocks,
            "<file path=\"" + (outside / "todo.md").string() + "\">\nbuy milk\n\n</file>");
  EXPECT_FALSE(other.HasRefs(input));
  EXPECT_EQ(other.ResolveScopedRefs(Background(), input).blocks, "");
}

}  // namespace
}  // namespace qm::control
