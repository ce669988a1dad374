// Sub-agents through the real `quillmot serve`: a task child's tool calls
// stream under the task's call, and its answer ends with what the host saw
// it change.
#include <gtest/gtest.h>

#include "serve_fixture_test.h"

namespace {

using namespace qm::servetest;
using Json = nlohmann::json;

// Runs one task call from a scripted model and checks it from two sides: the tool result the
// parent receives, and the frames replayed afterwards.
class ServeSubagentTest : public ServeFixture {};

TEST_F(ServeSubagentTest, AChildsCallsStreamUnderTheTaskAndItsAnswerCarriesHostReceipts) {
  // Set before the submit, because nothing in this test answers an approval request.
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  std::ofstream(ws_ / "a.txt") << "alpha\n";
  auto tool = [&](std::string id, std::string name, std::string args) {
    provider_.Enqueue(ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use"));
  };
  // Queue order is the script: the parent's turn takes c1, the child takes r1, w1, b1 and its
  // closing text, then the parent says "Copied.".
  tool("c1", "task", R"({"description":"copy","prompt":"read a.txt, then write out.txt"})");
  tool("r1", "read_file", R"({"path":"a.txt"})");
  tool("w1", "write_file", R"({"path":"out.txt","content":"alpha\n"})");
  tool("b1", "bash", R"({"command":"cat out.txt"})");
  provider_.Enqueue(ScriptedTurn().Text("The child copied a.txt."));
  provider_.Enqueue(ScriptedTurn().Text("Copied."));
  submit("copy a.txt into out.txt with a sub-agent", "Copied.");

  const std::string result = toolResult("c1");
  EXPECT_NE(result.find("Subagent reference: sa_"), std::string::npos) << result;
  // Matching the end pins the whole list: a.txt was only read and cat changed nothing, so out.txt
  // stands alone.
  EXPECT_TRUE(result.ends_with(
      "Host receipts (recorded by the host as the sub-agent ran, not claimed by it):\n  changed: out.txt"))
      << result;

  const Json replay = Json::parse(call(port_, "GET", "/events/replay").body);
  std::map<std::string, std::vector<std::string>> kindsByID;
  for (const auto& f : replay["frames"]) {
    const std::string kind = f.value("kind", "");
    // Only text frames are barred from carrying the child's words; other kinds, such as c1's tool
    // result, may hold them.
    if (kind == "text") {
      EXPECT_EQ(f.dump().find("The child copied"), std::string::npos) << f.dump();
    }
    if (!f.contains("tool")) continue;
    const Json& t = f["tool"];
    const std::string id = t.value("id", "");
    // A child's call id is prefixed with the task's, so r1 under c1 becomes c1/r1.
    if (id.starts_with("c1/")) {
      EXPECT_EQ(t.value("parentId", ""), "c1") << f.dump();
    }
    kindsByID[id].push_back(kind);
  }
  for (const char* id : {"c1/r1", "c1/w1", "c1/b1"}) {
    // A missing id gets an empty list here, so both expectations fail and name it.
    const auto& kinds = kindsByID[id];
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_dispatch"), kinds.end()) << id;
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool_result"), kinds.end()) << id;
  }
  // A bare r1 would mean the child's call was also streamed as a top-level one.
  EXPECT_FALSE(kindsByID.contains("r1"));
}

}  // namespace
