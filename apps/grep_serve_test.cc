// The native grep engine through the real program: `quillmot serve` with a
// configured forbidden folder outside the workspace, a scripted model calling
// grep. The walk resolves each folder once; what lies beside links and in
// many folders is found in walk order, and no link leads into the forbidden
// folder.
#include <fstream>

#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedTurn;

class GrepServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    vault_ = tmp_.Path() / "vault";
    fs::create_directories(vault_);
    std::ofstream(vault_ / "k.txt") << "needle secret\n";
    // The vault outside and one file inside the workspace, named relative to it.
    writeHome(fmt::format(
        "[sandbox]\nforbid_read = [\"{}\", \"src/m03/f01.txt\"]\n\n[tools.search]\nengine = \"native\"\n\n",
        vault_.string()));
    start();
  }
  fs::path vault_;
};

TEST_F(GrepServe, TheWalkFindsEveryFileInOrderAndNoLinkIntoAForbiddenFolder) {
  // Twelve folders of a hundred files, one match in every seventh file: more
  // than one batch of the searchers, folders visited in name order; the
  // forbidden file among them is passed by.
  const fs::path real = fs::canonical(ws_);  // the tool shows paths below the served folder as it sees it
  std::vector<std::string> want;
  for (int d = 0; d < 12; ++d) {
    const std::string folder = fmt::format("src/m{:02}", d);
    fs::create_directories(ws_ / folder);
    for (int f = 0; f < 100; ++f) {
      const std::string name = fmt::format("f{:02}.txt", f);
      const bool hit = (d * 100 + f) % 7 == 0;
      std::ofstream(ws_ / folder / name) << "filler\n" << (hit ? "a needle here\n" : "none here\n");
      if (hit && folder + "/" + name != "src/m03/f01.txt") want.push_back((real / folder / name).string() + ":2:a needle here");
    }
  }
  // Links beside ordinary files: one onto a forbidden file, one onto the
  // forbidden folder, one onto a file of the workspace.
  fs::create_symlink(vault_ / "k.txt", ws_ / "src" / "m00" / "f00b.txt");
  fs::create_directory_symlink(vault_, ws_ / "src" / "vault");
  fs::create_symlink(ws_ / "src" / "m00" / "f00.txt", ws_ / "src" / "m00" / "f00c.txt");

  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "grep", {R"({"pattern":"needle"})"}).StopReason("tool_use"));
  provider_.Enqueue(
      ScriptedTurn().ToolUse("c2", "grep", {R"({"pattern":"needle","path":"src/m00/f00b.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(
      ScriptedTurn().ToolUse("c3", "grep", {R"({"pattern":"needle","path":"src/m00/f00c.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Searched.").StopReason("end_turn"));
  submit("find the needles", "Searched.");

  std::string joined;
  for (const std::string& line : want) joined += (joined.empty() ? "" : "\n") + line;
  EXPECT_EQ(toolResult("c1"), joined);
  EXPECT_EQ(toolResult("c2").find("secret"), std::string::npos) << toolResult("c2");
  EXPECT_NE(toolResult("c2").find("file does not exist"), std::string::npos) << toolResult("c2");
  // A link named directly is followed when it stays out of forbidden places.
  EXPECT_EQ(toolResult("c3"), (real / "src" / "m00" / "f00c.txt").string() + ":2:a needle here");
}

}  // namespace
}  // namespace qm
