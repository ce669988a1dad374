// The runtime's extension owner as the served program reaches it: each build
// publishes its generation on the pane owner's gate, a reload publishes the
// next while the old one drains, and the turns' writes and messages leave
// receipts from which a resume is judged and a write put back.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::servetest;
using ::testing::ElementsAre;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ExtensionEffectsTest : public InProcessServe {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    fs::create_directories(quillmotHome());
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
        provider_.OpenAIBaseURL());
    // The program's own assembly, each build's controller kept for the checks.
    openPane(ws_, [this](const serve::BuildResult& built) {
      std::lock_guard lock(mu_);
      controllers_.push_back(built.Runtime ? built.Runtime->Controller : nullptr);
    });
  }

  control::ControllerPtr controller(size_t i) {
    std::lock_guard lock(mu_);
    return i < controllers_.size() ? controllers_[i] : nullptr;
  }
  void writeTurn(const std::string& id, const fs::path& path, const std::string& content, const std::string& answer) {
    provider_.Enqueue(ScriptedTurn()
                          .ToolUse(id, "write_file", {nlohmann::json({{"path", path.string()}, {"content", content}}).dump()})
                          .StopReason("tool_use"));
    // A check after the write, so the turn may end on its answer.
    provider_.Enqueue(ScriptedTurn()
                          .ToolUse(id + "-check", "bash", {nlohmann::json({{"command", "wc -c " + path.string()}}).dump()})
                          .StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text(answer));
    submitAt(port_, "write " + path.filename().string(), answer);
  }

  ScriptedProviderServer provider_;
  fs::path ws_;
  std::mutex mu_;
  std::vector<control::ControllerPtr> controllers_;
};

TEST_F(ExtensionEffectsTest, ReloadPublishesTheNextGenerationAndWritesLeaveReceipts) {
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  auto first = controller(0);
  ASSERT_TRUE(first);
  const auto owner = first->Lifecycle().generations().owner();
  const uint64_t n = first->Lifecycle().generations().generation();
  ASSERT_NE(n, 0u);
  EXPECT_EQ(owner->Gate->Published(), n);
  EXPECT_EQ(first->Lifecycle().generations().phase(), "Active");

  ASSERT_EQ(call(port_, "POST", "/extensions/reload").status, 204);
  auto second = controller(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Lifecycle().generations().owner(), owner);  // the rebuild keeps the owner
  EXPECT_EQ(second->Lifecycle().generations().generation(), n + 1);
  EXPECT_EQ(owner->Gate->Published(), n + 1);
  EXPECT_TRUE(owner->Gate->IsDraining(n));
  EXPECT_FALSE(owner->Gate->AdmitNewWork(n));
  EXPECT_TRUE(owner->Gate->Watching());
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);

  // A turn's write over an existing file keeps the prior.
  const fs::path f = ws_ / "notes.txt";
  std::ofstream(f) << "old bytes\n";
  ::chmod(f.c_str(), 0751);
  writeTurn("w1", f, "new bytes\n", "written");
  EXPECT_EQ(qm::testing::ReadFile(f), "new bytes\n");
  const std::string id = fmt::format("file-write:{}:1", n + 1);
  auto r = owner->Receipts->Get(id);
  ASSERT_TRUE(r) << id;
  EXPECT_EQ(r->CompensationStatus, "prior_captured");
  EXPECT_EQ(r->Owner, "write_file");
  EXPECT_EQ(r->Generation, n + 1);

  // The turn's own message went on record; a resume is allowed, not clean, and nothing blocks it.
  auto d = second->Lifecycle().generations().assessResume();
  EXPECT_TRUE(d.AllowResume);
  EXPECT_FALSE(d.CleanRollback);
  EXPECT_TRUE(d.HasIrreversible);
  EXPECT_TRUE(d.Blocking.empty());
  bool sent = false;
  for (const auto& rec : owner->Receipts->ForGeneration(n + 1)) sent |= rec.ID.starts_with("message-sent:turn-");
  EXPECT_TRUE(sent);

  // A prior over 8 MiB cannot be kept: that write blocks a clean rollback.
  const fs::path big = ws_ / "big.txt";
  std::ofstream(big) << std::string(9 << 20, 'b');
  writeTurn("w2", big, "small now\n", "big written");
  const std::string bigID = fmt::format("file-write:{}:2", n + 1);
  ASSERT_TRUE(owner->Receipts->Get(bigID));
  EXPECT_EQ(owner->Receipts->Get(bigID)->CompensationStatus, "prior_truncated");
  EXPECT_THAT(second->Lifecycle().generations().assessResume().Blocking, ElementsAre(bigID));

  // The first write is put back: its old bytes and mode.
  ASSERT_FALSE(owner->ApplyFileWriteCompensation(id));
  EXPECT_EQ(qm::testing::ReadFile(f), "old bytes\n");
  EXPECT_EQ(modeOf(f), 0751u);
  EXPECT_EQ(owner->Receipts->Get(id)->CompensationStatus, "applied");
}

}  // namespace
