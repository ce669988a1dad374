#include "tool/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace qm::tool {
namespace {

// Refuses the tools it names; knows a rule for the rest when asked to.
class ListedGate : public Gate, public ExplicitDenyGate, public RuleAllowsGate {
 public:
  explicit ListedGate(std::set<std::string> denied) : denied_(std::move(denied)) {}
  GateVerdict Check(const Context&, std::string_view tool, std::string_view, bool) override {
    return {.Allowed = !denied_.contains(std::string(tool)), .Reason = "listed"};
  }
  bool ExplicitlyDenies(std::string_view tool, std::string_view) const override {
    return denied_.contains(std::string(tool));
  }
  bool RuleAllows(std::string_view tool, std::string_view, bool) const override {
    return !denied_.contains(std::string(tool));
  }

 private:
  std::set<std::string> denied_;
};

// Answers Check only.
class PlainGate : public Gate {
 public:
  GateVerdict Check(const Context&, std::string_view, std::string_view, bool) override { return {.Allowed = false}; }
};

TEST(GateSwitchTest, AsksTheCurrentTargetAndItsOptionalQuestions) {
  GateSwitch gates;
  // No target: allowed, and neither a deny list nor a rule is known.
  EXPECT_TRUE(gates.Check(Background(), "bash", "{}", false).Allowed);
  EXPECT_FALSE(gates.ExplicitlyDenies("bash", "{}"));
  EXPECT_FALSE(gates.RuleAllows("bash", "{}", false));

  auto listed = std::make_shared<ListedGate>(std::set<std::string>{"bash"});
  gates.Switch(listed);
  EXPECT_EQ(gates.Target(), listed);
  EXPECT_FALSE(gates.Check(Background(), "bash", "{}", false).Allowed);
  EXPECT_EQ(gates.Check(Background(), "bash", "{}", false).Reason, "listed");
  EXPECT_TRUE(gates.Check(Background(), "read_file", "{}", true).Allowed);
  EXPECT_TRUE(gates.ExplicitlyDenies("bash", "{}"));
  EXPECT_TRUE(gates.RuleAllows("read_file", "{}", true));

  // A target without the optional questions answers no to both.
  gates.Switch(std::make_shared<PlainGate>());
  EXPECT_FALSE(gates.Check(Background(), "read_file", "{}", true).Allowed);
  EXPECT_FALSE(gates.ExplicitlyDenies("bash", "{}"));
  EXPECT_FALSE(gates.RuleAllows("read_file", "{}", true));
}

}  // namespace
}  // namespace qm::tool
