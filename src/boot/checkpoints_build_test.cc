// The assembled runtime keeps a checkpoint per turn of every file that its
// tools change, the task tool's children included, confined to the
// workspace and stored beside the transcript with private modes.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "boot/register.h"
#include "checkpoint/blobs.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "store/paths.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

class CheckpointsBuildTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    WriteFile(quillmotHome() / ".env", "QM_BOOT_KEY=secret\n", 0600);
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"local/scripted-model\"\n[[providers]]\nname = \"local\"\nkind = \"anthropic\"\n"
              "base_url = \"" +
                  server_.AnthropicBaseURL() + "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_BOOT_KEY\"\n");
  }
  Options options() {
    Options o;
    o.WorkspaceRoot = ws_.string();
    o.SessionDir = (dir() / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &stderr_;
    o.HeadlessApprovalMode = "yolo";
    // The scripted turns end after their write; no readiness continuation asks for a check.
    o.Ablation = ablation::Set({{std::string(ablation::kEvidence), true}});
    return o;
  }
  // Submits as the HTTP layer does and waits for the turn's end.
  void submit(const BuildResult& b, const std::string& input) {
    const size_t before = turnsDone();
    b.Controller->SubmitHTTPFormat(input, "");
    for (int i = 0; i < 3000 && turnsDone() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(turnsDone(), before) << "the turn did not end";
  }
  size_t turnsDone() {
    size_t n = 0;
    for (const auto& e : sink_->Events()) n += e.Kind == event::Kind::kTurnDone;
    return n;
  }
  static ScriptedTurn tool(std::string id, std::string name, std::string args) {
    return ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use");
  }

  fs::path ws_;
  qm::testing::ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;
};

TEST_F(CheckpointsBuildTest, EveryTurnsFilesAndTheTaskChildsAreCaptured) {
  server_.Enqueue(tool("t1", "write_file", R"({"path":"a.txt","content":"one"})"));
  server_.Enqueue(ScriptedTurn().Text("Created a.txt.").Usage(10, 2));
  server_.Enqueue(tool("t2", "edit_file", R"({"path":"a.txt","old_string":"one","new_string":"two"})"));
  server_.Enqueue(ScriptedTurn().Text("Edited a.txt.").Usage(10, 2));
  server_.Enqueue(tool("t3", "task", R"({"description":"b","prompt":"write bee into b.txt"})"));
  server_.Enqueue(tool("c1", "write_file", R"({"path":"b.txt","content":"bee"})"));  // the child
  server_.Enqueue(ScriptedTurn().Text("b.txt holds bee.").Usage(10, 2));            // the child's answer
  server_.Enqueue(ScriptedTurn().Text("The sub-agent wrote b.txt.").Usage(10, 2));

  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->EnsureSessionPath();
  submit(*built, "create a.txt holding one");
  submit(*built, "change one to two");
  submit(*built, "let a sub-agent write b.txt");
  EXPECT_EQ(ReadFile(ws_ / "a.txt"), "two");
  EXPECT_EQ(ReadFile(ws_ / "b.txt"), "bee");

  const fs::path ckpt = store::SessionCheckpointsDir(built->Controller->SessionPath());
  ASSERT_TRUE(fs::is_directory(ckpt)) << ckpt;
  auto turn = [&](int n) { return nlohmann::json::parse(ReadFile(ckpt / ("turn-" + std::to_string(n) + ".json"))); };
  auto t0 = turn(0), t1 = turn(1), t2 = turn(2);
  EXPECT_EQ(t0["schemaVersion"], 2);
  ASSERT_EQ(t0["files"].size(), 1u) << t0["files"].dump();
  EXPECT_EQ(t0["files"][0]["path"], (ws_ / "a.txt").string());  // as the tool's preview names it
  EXPECT_TRUE(t0["files"][0]["content"].is_null());  // it did not exist before turn 0
  EXPECT_EQ(t0["files"][0]["afterSha256"], checkpoint::Digest("one"));
  ASSERT_EQ(t1["files"].size(), 1u);
  EXPECT_EQ(t1["files"][0]["content"], "one");
  const std::string ref = t1["files"][0]["blobRef"];
  EXPECT_EQ(ref, checkpoint::Digest("one"));
  const fs::path blob = ckpt / "blobs" / ref.substr(0, 2) / ref.substr(2, 2) / ref;
  EXPECT_EQ(ReadFile(blob), "one");
  ASSERT_EQ(t2["files"].size(), 1u) << t2.dump();
  EXPECT_EQ(t2["files"][0]["path"], (ws_ / "b.txt").string());
  EXPECT_TRUE(t2["files"][0]["content"].is_null());
  EXPECT_EQ(t2["files"][0]["afterSha256"], checkpoint::Digest("bee"));

  // Private like the transcript they copy.
  for (const auto& e : fs::recursive_directory_iterator(ckpt)) {
    const unsigned mode = static_cast<unsigned>(e.status().permissions()) & 0777;
    EXPECT_EQ(mode, e.is_directory() ? 0700u : 0600u) << e.path();
  }
  EXPECT_EQ(static_cast<unsigned>(fs::status(ckpt).permissions()) & 0777, 0700u);

  // What GET /checkpoints lists: three turns with one file each.
  auto list = built->Controller->Checkpoints();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& m : list) EXPECT_EQ(m.Paths.size(), 1u) << m.Turn;
  EXPECT_TRUE(list[1].CanUndoFiles);
  built->Close();
}

}  // namespace
}  // namespace qm::boot
