// Two pane operations over the program's own pane: the window's replay
// request shows the open approvals and questions of a local pane to every
// subscriber of the pane once more, the page's event streams as well as the
// window's pumps; and closing a pane whose session is being removed saves
// nothing back and leaves its jobs, already being torn down, to end in the
// background instead of holding the close for their grace.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/build.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "inprocess_serve_test.h"
#include "jobs/jobs.h"
#include "serve/recorder_test.h"
#include "serve_fixture_test.h"
#include "store/cleanup.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::servetest;

class PanePromptsCloseServe : public InProcessServe {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    fs::create_directories(quillmotHome());
    std::ofstream(quillmotHome() / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
        provider_.OpenAIBaseURL());
    openPane(ws_, [this](const serve::BuildResult& built) {
      std::lock_guard lock(mu_);
      if (!runtime_) runtime_ = built.Runtime;
    });
  }
  std::shared_ptr<const boot::BuildResult> runtime() {
    std::lock_guard lock(mu_);
    return runtime_;
  }
  // The next ask_request on frames, its id; "" when none comes within a few seconds.
  static std::string nextAsk(serve::FrameChannel& frames) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = frames.Receive(Background(), Duration(std::chrono::milliseconds(100)));
      if (!got.value || !got.value->Data) continue;
      auto j = nlohmann::json::parse(*got.value->Data, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "ask_request" && j.contains("ask")) return j["ask"].value("id", "");
    }
    return "";
  }

  ScriptedProviderServer provider_;
  fs::path ws_;
  std::mutex mu_;
  std::shared_ptr<const boot::BuildResult> runtime_;
};

TEST_F(PanePromptsCloseServe, AReplayShowsAnOpenQuestionToEverySubscriberAgain) {
  auto rt = runtime();
  ASSERT_TRUE(rt && rt->Controller);
  auto panes = hub_->Runtimes();
  ASSERT_FALSE(panes.empty());
  auto pane = panes.front();
  ASSERT_TRUE(pane->Events);
  // A subscriber as the page's event stream is one, not a pump of the window.
  auto [frames, unsubscribe] = pane->Events->Subscribe();
  auto [ctx, cancel] = WithCancel(Background());
  event::AskQuestion q;
  q.ID = "q1";
  q.Prompt = "Which branch?";
  auto c = rt->Controller;
  auto asked = std::async(std::launch::async, [c, q, ctx = ctx] { return c->Approvals().Ask(ctx, {q}); });
  const std::string id = nextAsk(*frames);
  ASSERT_FALSE(id.empty()) << "the question did not go out";

  desktop::App app(i18n::English());
  app.setHub(hub_.get());
  desktop::Bridge bridge(app, hub_->Handler(), "");
  serve::Request r;
  r.Method = "GET";
  r.Target = "/rt/" + pane->ID + "/qm-replay";
  ASSERT_TRUE(serve::SplitTarget(r));
  serve::Recorder w;
  bridge.serve(w, r);
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(nextAsk(*frames), id) << "the replay did not reach the page's subscriber";

  cancel();
  EXPECT_FALSE(asked.get());
  unsubscribe();
}

TEST_F(PanePromptsCloseServe, APaneWhoseSessionIsBeingRemovedClosesWithoutWaitingForItsJobs) {
  auto rt = runtime();
  ASSERT_TRUE(rt && rt->Controller && rt->Jobs);
  auto panes = hub_->Runtimes();
  ASSERT_FALSE(panes.empty());
  const std::string id = panes.front()->ID;
  auto& c = *rt->Controller;
  c.Lifecycle().switching().EnsureSessionPath();
  const std::string path = c.SessionPath();
  ASSERT_FALSE(path.empty());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto job = rt->Jobs->Start("test", "holds on", [released](const Context&, const jobs::Writer&) {
    // Deaf to its cancel until the test lets it go.
    released.wait_for(std::chrono::seconds(60));
    return jobs::RunResult{};
  });
  ASSERT_TRUE(store::MarkCleanupPending(path, "delete"));

  auto closed = std::async(std::launch::async, [&] { return hub_->Close(id); });
  // A close with the jobs' grace would wait 15 s for this job.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(job->Done().Done());
  EXPECT_FALSE(fs::exists(path)) << "the transcript was written back";
  release.set_value();
  EXPECT_TRUE(job->Done().WaitFor(std::chrono::seconds(30)));
}

}  // namespace
