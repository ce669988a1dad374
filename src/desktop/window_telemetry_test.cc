/*
 * Runs windowTelemetry against a local HTTP server and judges it by three effects: a ping request,
 * a wrapped sink and an install ID file in the home directory. The fixture clears the environment
 * and registers the two endpoints before each test.
 */
#include "desktop/window_telemetry.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "telemetry/client.h"
#include "testing/http_server.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

class WindowTelemetry : public config::testenv::ConfigEnvTest {
 protected:
  WindowTelemetry() {
    // Values inherited from the machine that runs the tests must not influence the outcome.
    for (const char* v : {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
                          "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD", "DO_NOT_TRACK", "QUILLMOT_TELEMETRY"}) {
      env().Unset(v);
    }
    server_.Handle("POST", "/v1/ping", qm::testing::Response::JSON(200, "{}"));
    server_.Handle("POST", "/v1/metrics", qm::testing::Response::JSON(200, "{}"));
  }
  size_t pings() const {
    size_t n = 0;
    // The comparison adds one for each request to the ping path.
    for (const auto& r : server_.Requests()) n += r.path == "/v1/ping";
    return n;
  }
  qm::testing::HTTPTestServer server_;
};

TEST_F(WindowTelemetry, TheTwoSwitchesGovernThePingAndTheCounting) {
  struct Case {
    std::optional<bool> telemetry, metrics;
    bool pinged, counted, touched;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true, true},
      {std::nullopt, false, true, false, true},
      {false, std::nullopt, false, true, true},
      {false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const fs::path home = config::storageRootDir("home");
    // The home directory is emptied for each case, so an install ID file found at the end comes
    // from this case alone.
    fs::remove_all(home);
    // The server keeps its requests across cases, so a ping shows as growth over this count.
    const size_t before = pings();
    config::Config cfg;
    cfg.Desktop.Telemetry = c.telemetry;
    cfg.Desktop.Metrics = c.metrics;
    cfg.Network.ProxyMode = "off";
    auto rec = std::make_shared<event::RecordingSink>();
    {
      SinkDecorator decorate = windowTelemetry(cfg, server_.URL() + "/v1");
      event::SinkPtr sink = decorate(rec);
      // Without counting, the decorator hands back the same pointer; a different one means the
      // sink was wrapped.
      EXPECT_EQ(sink != rec, c.counted) << c.telemetry.value_or(true) << c.metrics.value_or(true);
    }  // the decorator's end waits for the start's flush
    EXPECT_EQ(pings() > before, c.pinged) << c.telemetry.value_or(true) << c.metrics.value_or(true);
    EXPECT_EQ(fs::exists(home / telemetry::kInstallIDFile), c.touched);
  }
}

TEST_F(WindowTelemetry, TheBuildsEmptyBaseSendsNothing) {
  config::Config cfg;
  { (void)windowTelemetry(cfg, ""); }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace qm::desktop
