#include "installsource/installsource.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::installsource {
namespace {

TEST(InstallSourceTest, ArgumentErrors) {
  auto t = NewTool({});
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"op":"Install","source":"x"})", R"(install_source: op "Install" is not supported (want install|uninstall))"},
      {R"({"source":"  "})", "install_source requires a non-empty source"},
      {R"({"op":"uninstall","name":" "})", "install_source: op=uninstall requires a non-empty name"},
  };
  for (const auto& c : cases) {
    auto r = t->Execute(Context(), c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto bad = t->Execute(Context(), R"({"apply":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("install_source: invalid args: ")) << bad.error().Message();
}

TEST(InstallSourceTest, NothingFromASourceRunsWithoutApproval) {
  bool connected = false;
  ToolOptions o;
  o.ConnectMCP = [&](const config::PluginEntry&) -> Result<MCPConnectResult> {
    connected = true;
    return MCPConnectResult{};
  };
  o.RequireApprovedPlan = true;
  auto t = NewTool(o);
  auto r =
      t->Execute(Context(), R"({"source":"https://example.invalid/mcp","kind":"mcp","apply":true,"planId":"low:x"})");
  ASSERT_TRUE(r) << r.error().Message();
  auto j = nlohmann::json::parse(*r);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["status"], "blocked");
  EXPECT_EQ(j["applied"], false);
  EXPECT_TRUE(j["actions"].is_null());
  EXPECT_NE(j["next"].get<std::string>().find("approval"), std::string::npos);
  EXPECT_FALSE(connected);
  EXPECT_TRUE(r->starts_with(R"({"ok":false,"status":"blocked","op":"install","applied":false,"source":"https:)"))
      << *r;
}

}  // namespace
}  // namespace qm::installsource
