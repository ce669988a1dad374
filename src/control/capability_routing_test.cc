/*
 * Checks how a user's request is matched against a skill's triggers and how the outcome is put in
 * front of the composed text as a block. The fixture offers one built-in skill, triggered by
 * "review changes", and builds a fresh routing object on request, with or without a semantic
 * router. Routing objects of one test share its audit, so the counters add up over the calls and
 * the expected numbers depend on their order.
 */
#include "control/services/capability_routing.h"

#include <gtest/gtest.h>

#include "control/turns/fake_services_test.h"
#include "tool/fake_tool_test.h"

namespace qm::control {
namespace {

class CapabilityRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds a new list on each call, so a caller cannot alter what the next one sees.
    skills_->enabled = [] {
      skill::Skill s;
      s.Name = "review";
      s.Scope = "builtin";
      s.Triggers = {"review changes"};
      s.AutoUse = "suggest";
      return std::vector<skill::Skill>{s};
    };
    reg_->Add(std::make_shared<tool::FakeTool>("run_skill"));
  }
  // Without a router the decision is lexical alone.
  std::shared_ptr<CapabilityRoutes> routing(capability::SemanticRouterPtr router = nullptr) {
    return NewCapabilityRouting({.Registry = reg_,
                                 .Skills = skills_,
                                 .MCP = std::make_shared<FakeMCP>(),
                                 .Router = std::move(router),
                                 .Audit = audit_,
                                 .CapabilityProxy = true});
  }
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  std::shared_ptr<FakeSkills> skills_ = std::make_shared<FakeSkills>();
  capability::AuditPtr audit_ = std::make_shared<capability::Audit>();
};

TEST_F(CapabilityRoutingTest, TheBlockLeadsTheComposedTextOnlyWhenSomethingIsRouted) {
  auto r = routing();
  const std::string routed = r->WithCapabilityRoute(Background(), "COMPOSED", "please review changes", "balanced");
  EXPECT_TRUE(routed.starts_with("<capability-route version=\"1\">\n")) << routed;
  EXPECT_TRUE(routed.ends_with("</capability-route>\n\nCOMPOSED")) << routed;
  EXPECT_NE(routed.find("- skill:review suggest: the skill trigger matches the user request\n"), std::string::npos);
  // The delivery preset promotes the built-in skill.
  EXPECT_NE(r->WithCapabilityRoute(Background(), "x", "review changes", "vedidadu").find("- skill:review prefer: "),
            std::string::npos);
  // Nothing routed: the composed text unchanged, no blank lines added.
  EXPECT_EQ(r->WithCapabilityRoute(Background(), "COMPOSED", "hello", "balanced"), "COMPOSED");
  // Only transient blocks in the user's text: the composed text is routed.
  EXPECT_TRUE(r->WithCapabilityRoute(Background(), "review changes", "<hook-context>\nx\n</hook-context>", "balanced")
                  .starts_with("<capability-route"));
  // Blank text with no user text comes back as it is, spaces included.
  EXPECT_EQ(r->WithCapabilityRoute(Background(), "  ", "", "balanced"), "  ");
  const auto c = audit_->Snapshot();
  // Five calls but four routes, as the blank one is not counted. "hello" counts without a match;
  // the plain request and the hook-context one give the two suggestions, and the delivery call
  // gives the preference.
  EXPECT_EQ(c.Routes, 4);
  EXPECT_EQ(c.RoutedSuggest, 2);
  EXPECT_EQ(c.RoutedPrefer, 1);
  EXPECT_EQ(c.SemanticRoutes, 0);
}

// With no strong candidate in delivery the semantic router is asked; a
// router that cannot answer leaves the lexical decision and counts a fallback.
TEST_F(CapabilityRoutingTest, TheSemanticStepRunsInDeliveryOnly) {
  // Default options give it nothing to answer with, which forces the fallback.
  auto router = std::make_shared<capability::SemanticRouter>(capability::SemanticRouterOptions{});
  auto r = routing(router);
  r->routeCapabilities(Background(), "something else entirely", "balanced");
  EXPECT_EQ(audit_->Snapshot().SemanticRoutes, 0);
  capability::RouteDecision d = r->routeCapabilities(Background(), "something else entirely", "vedidadu");
  EXPECT_TRUE(d.CapabilityProxy);
  EXPECT_EQ(audit_->Snapshot().SemanticRoutes, 1);
  EXPECT_EQ(audit_->Snapshot().SemanticFallbacks, 1);
  // The trigger already gives a strong candidate, so even in delivery the router is not asked and
  // the count stays at 1.
  r->routeCapabilities(Background(), "review changes", "vedidadu");
  EXPECT_EQ(audit_->Snapshot().SemanticRoutes, 1);
}

}  // namespace
}  // namespace qm::control
