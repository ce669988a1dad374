// Attaching a pane on another machine against the test sshd on loopback: a
// warm attach (the far server already running: dial, reuse, tunnel) beside
// a bare connect with Exec("true"); a cold attach (upload of the build's
// program, launch, health check) on its own; and events per second through
// the remote pump beside the local pump's loop over the same events.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "config/storage.h"
#include "desktop/remote_pump.h"
#include "platform/env.h"
#include "remote/attach/pool.h"
#include "remote/bootstrap/records.h"
#include "serve/http/broadcaster.h"
#include "testing/http_server.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;

// Accepts whatever host key is presented, so that connecting to the test sshd waits for no person.
class acceptAll final : public remote::HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const remote::HostKeyQuestion&) override { return true; }
};

// Holds the loopback sshd, its folders and the changed environment for the whole run. Members are
// destroyed in reverse order, so the sshd goes before the environment and the folder it was given.
struct World {
  qm::testing::TempDir dir;
  platform::ScopedEnv env;
  std::unique_ptr<qm::testing::Sshd> sshd;
  std::shared_ptr<acceptAll> accept = std::make_shared<acceptAll>();
  std::string user;
  World() {
    env.Set("QUILLMOT_HOME", (dir.Path() / "local").string()).Unset("SSH_AUTH_SOCK");
    fs::create_directories(dir.Path() / "local");
    // Has to follow the change of QUILLMOT_HOME, so that storage folders worked out from the
    // earlier value are not kept.
    config::InvalidateStorageDirs();
    sshd = std::make_unique<qm::testing::Sshd>(dir.Path() / "sshd", 0, "", "PATH=/usr/bin:/bin");
    // The workspace that attachOnce opens as "~/ws".
    fs::create_directories(sshd->Home() / "ws");
    // USER may be unset, as in some containers; the login name then falls back to root.
    user = platform::Getenv("USER").empty() ? std::string("root") : platform::Getenv("USER");
  }
  remote::Options clientOptions() {
    remote::Options c;
    c.Host.Name = "far";
    c.Host.HostName = "127.0.0.1";
    c.Host.Port = sshd->Port();
    c.Host.User = user;
    c.Host.IdentityFile = sshd->ClientKey().string();
    c.Host.IdentityFiles = {c.Host.IdentityFile};
    // With the agent off and SSH_AUTH_SOCK unset, the generated client key is the identity used.
    c.Auth.DisableAgent = true;
    c.HostKeys = std::make_shared<remote::HostKeyPolicy>();
    // Both known-hosts paths lie in the temporary folder, which keeps the user's own files out of
    // the measurement.
    c.HostKeys->SystemKnownHosts = {(dir.Path() / "none").string()};
    c.HostKeys->ManagedPath = (dir.Path() / "known_hosts").string();
    // A plain pointer into this World, so clients made from these options must not outlive it.
    c.HostKeys->Prompt = accept.get();
    return c;
  }
  remote::attach::Options poolOptions() {
    remote::attach::Options o;
    o.Install = "upload";
    o.LocalBinary = QM_QUILLMOT_BIN;
    o.Version = "v2.9.0";
    // Ignores the host name and prompts it is handed and connects to the test sshd. It captures
    // this, so a pool must end before the World does.
    o.Dial = [this](const std::string&, const remote::attach::Prompts&) { return remote::Client::New(clientOptions()); };
    return o;
  }
  // The far server and every file the bootstrap left, gone.
  void reset() {
    const fs::path dirp = sshd->Home() / ".quillmot" / "remote";
    // Before the first attach the folder may not exist; with the error code the loop is then
    // skipped and nothing is thrown.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dirp, ec)) {
      if (e.path().extension() == ".pid") {
        std::ifstream in(e.path());
        // Stays 0 when the file holds no number. The check below matters because kill treats 0 as
        // the caller's own process group and -1 as every process it may signal, while 1 is init.
        int pid = 0;
        in >> pid;
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
    // Comes after the kills, since the pid files removed here are what the loop finds the servers
    // by.
    fs::remove_all(dirp, ec);
  }
  // Runs while the members still exist, as reset() needs the sshd's home folder.
  ~World() { reset(); }
};

World& world() {
  static World w;
  return w;
}

void BM_BareConnectAndExecTrue(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto c = remote::Client::New(w.clientOptions());
    // The test of c comes first, so a failed New is not dereferenced.
    if (!c || !(*c)->Start(Background())) {
      state.SkipWithError("connect failed");
      return;
    }
    auto r = (*c)->Exec(Background(), "true");
    benchmark::DoNotOptimize(r);
    (*c)->Close();
  }
}
BENCHMARK(BM_BareConnectAndExecTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One pane attached and released through a fresh pool (so the dial counts too).
bool attachOnce(benchmark::State& state, World& w) {
  // The pool ends with this function, so its teardown is timed as well as the dial. The endpoint
  // is released before that.
  remote::attach::Pool pool(Background(), w.poolOptions());
  auto ep = pool.Attach(Background(), "far", "~/ws");
  if (!ep) {
    state.SkipWithError(ep.error().Message().c_str());
    return false;
  }
  ep->Release();
  return true;
}

void BM_WarmAttach(benchmark::State& state) {
  World& w = world();
  // One attach outside the timing, so that the far server is already running when the loop starts,
  // whatever state an earlier benchmark left.
  if (!attachOnce(state, w)) return;
  for (auto _ : state) {
    if (!attachOnce(state, w)) return;
  }
}
BENCHMARK(BM_WarmAttach)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ColdAttachWithUpload(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // Killing the server and deleting its files is left out of the time, but must happen in each
    // round, or the next attach would find a server to reuse.
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
    if (!attachOnce(state, w)) return;
  }
}
BENCHMARK(BM_ColdAttachWithUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Shared by both pump benchmarks, so that their rates cover the same number of events.
constexpr int kFrames = 20000;

std::string frameText(int i) {
  return "{\"seq\":" + std::to_string(i) + ",\"kind\":\"text_delta\",\"text\":\"a few words of a streamed answer\"}";
}

// The same events as server-sent frames, read by the remote pump's stream.
void BM_RemotePumpEvents(benchmark::State& state) {
  qm::testing::HTTPTestServer far;
  std::string body;
  // Ids run from 1 to kFrames, so the last id equals the count, which the check after the stream
  // relies on. The empty line ends a frame.
  for (int i = 1; i <= kFrames; ++i) body += "id: " + std::to_string(i) + "\ndata: " + frameText(i) + "\n\n";
  far.SetHandler([&](const qm::testing::Request&, qm::testing::ResponseWriter& w) {
    w.Header("Content-Type", "text/event-stream");
    w.Body(body);
  });
  serve::RemoteEndpoint ep;
  ep.Host = "far";
  ep.Addr = "127.0.0.1:" + std::to_string(far.Port());
  ep.Base = "/rt/r1";
  ep.Token = "t";
  int64_t emitted = 0;
  for (auto _ : state) {
    auto r = desktop::streamRemoteEvents(Background(), ep, 0, "qm:event:r1",
                                         [&](std::string_view, std::string_view text) {
                                           benchmark::DoNotOptimize(text.data());
                                           ++emitted;
                                         });
    // A stream cut off at, say, id 19,999 is reported as an error rather than as a fast run.
    if (r.lastID != kFrames) state.SkipWithError("short stream");
  }
  state.SetItemsProcessed(emitted);
}
BENCHMARK(BM_RemotePumpEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local pump's loop: the broadcaster's numbered frames received in batches and handed on.
void BM_LocalPumpEvents(benchmark::State& state) {
  int64_t emitted = 0;
  for (auto _ : state) {
    auto bc = std::make_shared<serve::Broadcaster>();
    // Subscribed before the producer starts, so that no event is emitted ahead of the
    // subscription.
    auto [frames, unsubscribe] = bc->SubscribeFrom(0);
    std::thread producer([&bc] {
      for (int i = 1; i <= kFrames; ++i) {
        event::Event e;
        e.Kind = event::Kind::kMessage;
        e.Text = "a few words of a streamed answer";
        bc->Emit(e);
      }
    });
    std::vector<serve::Frame> ready;
    int got = 0;
    while (got < kFrames) {
      // Emptied before each batch, so that the loop below counts just what this call delivered.
      ready.clear();
      auto st = frames->ReceiveAll(ready, Background(), std::chrono::seconds(2));
      // Two seconds without a frame, or a closed channel, ends the loop instead of hanging; the
      // count check further down then reports the loss.
      if (st != ChanStatus::kOk) break;
      for (const auto& f : ready) {
        if (f.Data) benchmark::DoNotOptimize(f.Data->data());
        ++got;
      }
    }
    // The thread uses bc by reference and must be joined before it goes out of scope; destroying a
    // joinable std::thread ends the program.
    producer.join();
    unsubscribe();
    if (got != kFrames) state.SkipWithError("frames were lost");
    emitted += got;
  }
  state.SetItemsProcessed(emitted);
}
BENCHMARK(BM_LocalPumpEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
