/*
 * Pins down the state classification and the exact JSON text of graph patches. One test walks a
 * table of states, the other goes from an empty Delta to a fully filled node. Whole strings are
 * compared, so a renamed, reordered or newly written key fails the test.
 */
#include "agentgraph/graph.h"

#include <gtest/gtest.h>

namespace qm::agentgraph {
namespace {

TEST(NodeStateTest, AnsweredAndTerminal) {
  struct Case {
    std::string_view state;
    bool answered, terminal;
  };
  // The last two rows show that the empty state and a differently cased word are terminal but not
  // answered.
  const Case cases[] = {
      {"pending", false, false},  {"queued", false, false}, {"running", false, false},
      {"completed", true, true},  {"adopted", true, true},  {"failed", false, true},
      {"cancelled", false, true}, {"", false, true},        {"Running", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Answered(c.state), c.answered) << c.state;
    EXPECT_EQ(Terminal(c.state), c.terminal) << c.state;
  }
}

TEST(DeltaTest, EmptyAndJSON) {
  Delta d;
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(ToJSON(d), "{}");

  d.Edges.push_back(Edge{"a", "b", "spawn"});
  EXPECT_FALSE(d.Empty());
  EXPECT_EQ(ToJSON(d), R"({"edges":[{"from":"a","to":"b","kind":"spawn"}]})");

  // A patch entry carries its ID and the changed fields only.
  Delta start;
  Node running;
  running.ID = "w1";
  running.State = "running";
  running.StartedAt = 1700000000000;
  start.Nodes.push_back(running);
  // An empty edge still writes its three keys, unlike the unset node fields.
  start.Edges.push_back(Edge{});
  EXPECT_EQ(
      ToJSON(start),
      R"({"nodes":[{"id":"w1","state":"running","startedAt":1700000000000}],"edges":[{"from":"","to":"","kind":""}]})");

  Delta full;
  // The values follow the order in which Node declares its fields, so reordering the struct breaks
  // this initializer.
  full.Nodes.push_back(
      Node{"n", "p", "worker", "failed", "Fix <it>", "coder", "m", "high", "write", "claim", "r", 1, 2, 3, "boom"});
  EXPECT_EQ(ToJSON(full),
            R"({"nodes":[{"id":"n","parentId":"p","kind":"worker","state":"failed","label":"Fix \u003cit\u003e",)"
            R"("profile":"coder","model":"m","effort":"high","grant":"write","wait":"claim","ref":"r",)"
            R"("queuedAt":1,"startedAt":2,"endedAt":3,"err":"boom"}]})");
}

}  // namespace
}  // namespace qm::agentgraph
