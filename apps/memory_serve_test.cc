// The memory tools through the real `quillmot serve`: a fact saved in
// Chinese is found by the memory tool from two of its characters, as
// automatic recall finds it, and the snippet shows the match.
#include "serve_fixture_test.h"

namespace qm {
namespace {

using testing::ScriptedTurn;

class MemoryServe : public servetest::ServeFixture {};

TEST_F(MemoryServe, AFactInChineseIsFoundByTwoOfItsCharactersWithTheMatchInTheSnippet) {
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("m1", "remember",
                                 {R"({"name":"deploy-host","description":"where we deploy","type":"project",)"
                                  R"("body":"部署服务器在上海机房，端口是八零八零。)" +
                                  std::string(300, 'x') + R"( 备用机房在杭州。"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("m2", "memory", {R"({"operation":"search","query":"上海"})"})
                        .ToolUse("m3", "memory", {R"({"operation":"search","query":"杭州"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("found it").StopReason("end_turn"));
  submit("where do we deploy? remember it", "found it");
  ASSERT_NE(toolResult("m1").find("deploy-host"), std::string::npos) << toolResult("m1");
  for (const auto& [id, term] : std::vector<std::pair<std::string, std::string>>{{"m2", "上海"}, {"m3", "杭州"}}) {
    const std::string found = toolResult(id);
    EXPECT_NE(found.find("reference: project/deploy-host.md"), std::string::npos) << found;
    const size_t at = found.find("   snippet: ");
    ASSERT_NE(at, std::string::npos) << found;
    EXPECT_NE(found.substr(at, found.find('\n', at) - at).find(term), std::string::npos) << found;
  }
}

}  // namespace
}  // namespace qm
