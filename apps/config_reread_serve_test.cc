// A configuration file edited while `quillmot serve` runs turns: an editor
// that saves in place writes it in pieces, and no turn may run on a file
// caught between two of them. Each whole version of the file gives the
// model's requests a cap of its own, so every request shows what it ran on.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedTurn;

class ConfigRereadServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    writeHome("", "max_output_tokens = 1000\n");
    start();
  }
  // Version n of the user file, as writeHome lays it out.
  std::string version(int n) {
    return fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\nmax_output_tokens = {}\n",
        provider_.OpenAIBaseURL(), 1000 + n);
  }
};

// 50 edits, each written in place in two pieces 30 ms apart (the cap last),
// while turns run back to back: every request carries the cap of a whole
// version, never the default of a file cut before its cap.
TEST_F(ConfigRereadServe, NoTurnRunsOnAFileWrittenInPieces) {
  constexpr int kEdits = 50;
  auto capOf = [](const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("messages")) return int64_t{-1};
    return j.value("max_tokens", j.value("max_completion_tokens", int64_t{0}));
  };
  provider_.Enqueue(ScriptedTurn().Text("first"));
  submit("first question", "first");
  ASSERT_EQ(capOf(provider_.Requests().back().body), 1000) << provider_.Requests().back().body.substr(0, 200);
  std::atomic<bool> done{false};
  std::thread editor([&] {
    const std::string path = (home_ / "config.toml").string();
    for (int n = 1; n <= kEdits; ++n) {
      const std::string text = version(n);
      const size_t cut = text.find("max_output_tokens");
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) break;
      (void)!::write(fd, text.data(), cut);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (void)!::write(fd, text.data() + cut, text.size() - cut);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + n % 4 * 10));
    }
    done = true;
  });
  int turns = 0;
  while (!done && !HasFatalFailure()) {
    const std::string answer = "answer " + std::to_string(turns);
    provider_.Enqueue(ScriptedTurn().Text(answer));
    submit("question " + std::to_string(turns), answer);
    ++turns;
  }
  editor.join();
  ASSERT_GT(turns, 0);
  // Once it is whole and quiet, the last version is taken up.
  provider_.Enqueue(ScriptedTurn().Text("last"));
  submit("last question", "last");
  EXPECT_EQ(capOf(provider_.Requests().back().body), 1000 + kEdits);
  std::vector<std::string> torn;
  for (const auto& req : provider_.Requests()) {
    const int64_t cap = capOf(req.body);
    if (cap >= 0 && (cap < 1000 || cap > 1000 + kEdits)) torn.push_back(std::to_string(cap));
  }
  EXPECT_EQ(torn, std::vector<std::string>{}) << torn.size() << " of " << turns << " turns ran on a torn file";
}

}  // namespace
}  // namespace qm
