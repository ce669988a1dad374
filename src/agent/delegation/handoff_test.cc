/*
 * Checks the handoff text by its line positions, its round trip through HandoffTask, and the
 * shortening of long name lists.
 */
#include "agent/delegation/handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::agent {
namespace {

TEST(HandoffTest, TextAndTask) {
  std::string h = formatHandoffWithDecision("Fix bug", "P", {}, "light");
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = h.find('\n', start);
    lines.push_back(h.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The loop keeps the piece after the last newline, so 26 lines means 25 newlines and none at the
  // end. Adding a line to the template shifts the indexes below.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "# Quillmot executor handoff");
  EXPECT_EQ(lines[5], "Fix bug");
  EXPECT_EQ(lines[8], "P");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[11], "Planning depth: light");
  EXPECT_EQ(lines[25], "Carry out the task, adapting the plan as needed.");
  EXPECT_EQ(HandoffTask(h), "Fix bug");
  EXPECT_EQ(HandoffTask(" plain "), " plain ");
  // With a blank task there is nothing to take out, and the whole text comes back unchanged.
  std::string empty_task = formatHandoffWithDecision("  ", "P", {}, "light");
  EXPECT_EQ(HandoffTask(empty_task), empty_task);

  std::string with_tools = formatHandoffWithDecision("t", "P", {" ctx "}, "full");
  // One newline ends the planner line and two open the tool section, hence three in a row.
  EXPECT_NE(with_tools.find("P\n\n\nExecutor tool context:\nctx\n\nPlanning depth: full"), std::string::npos);

  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back("mcp__s__t" + std::to_string(i));
  std::string bounded = boundedToolNames(names, 16);
  EXPECT_TRUE(bounded.ends_with("mcp__s__t16, ... +4 more")) << bounded;
  EXPECT_EQ(boundedToolNames({}, 3), "(none)");
  EXPECT_EQ(boundedToolNames({"a", "b"}, 0), "a, ... +1 more");
}

}  // namespace
}  // namespace qm::agent
