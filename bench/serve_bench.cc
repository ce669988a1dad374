// The pane's fan-out, replay and start-up:
// - numbered events to 16 in-process subscribers that each read every frame,
//   beside the same events to 16 event-stream clients on loopback;
// - "GET /events/replay" under 64 concurrent clients (p50, p99), beside the
//   loopback test server answering the same bytes;
// - "GET /status" under 16 polling clients, beside the fixed login page;
// - "GET /models" and "GET /providers" of 20 providers of 10 models under 64
//   clients, beside "GET /status" of the same pane;
// - `quillmot serve` from start to its port file, its idle memory with one
//   pane, beside `quillmot --version`;
// - its first answer with 3,000 saved sessions beside the same with none;
// - "GET /mcp" of 50 servers with 500 cached tools and "GET /slash" of 200
//   commands under 64 clients, beside "GET /status" of the same program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/storage.h"
#include "control/controller.h"
#include "platform/env.h"
#include "plugin/schema_cache.h"
#include "serve/http/broadcaster.h"
#include "serve/http/listener.h"
#include "serve/routes/server.h"
#include "testing/http_server.h"
#include "testing/provider_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

event::Event toolResult() {
  event::Event e;
  e.Kind = event::Kind::kToolResult;
  e.Tool.Name = "read_file";
  e.Tool.Output = std::string(200, 'x');
  return e;
}

void BM_FanOutToSubscribers(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const int per_round = 512;  // stays inside one subscriber's queue bound
  event::Event e = toolResult();
  for (auto _ : state) {
    auto bc = std::make_shared<serve::Broadcaster>();
    std::vector<std::thread> readers;
    std::vector<std::pair<std::shared_ptr<serve::FrameChannel>, serve::Broadcaster::Unsubscribe>> chans;
    for (int i = 0; i < subs; ++i) chans.push_back(bc->Subscribe());
    for (auto& [ch, un] : chans) {
      readers.emplace_back([ch = ch, per_round] {
        for (int n = 0; n < per_round; ++n) {
          if (!ch->Receive()) break;
        }
      });
    }
    for (int n = 0; n < per_round; ++n) bc->Emit(e);
    for (auto& t : readers) t.join();
    for (auto& [ch, un] : chans) un();
  }
  state.SetItemsProcessed(state.iterations() * per_round);
}
BENCHMARK(BM_FanOutToSubscribers)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReplayFrames(benchmark::State& state) {
  auto bc = std::make_shared<serve::Broadcaster>();
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(300, 'n');
  for (int i = 0; i < 200; ++i) bc->Emit(e);
  for (auto _ : state) {
    auto r = bc->Replay(0);
    benchmark::DoNotOptimize(r.frames.data());
  }
}
BENCHMARK(BM_ReplayFrames)->Unit(benchmark::kMicrosecond);

// ---- loopback clients ----

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body on a keep-alive connection;
// gives the body's size, or -1.
long readResponse(int fd, std::string& buf) {
  size_t head_end;
  char chunk[64 * 1024];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = head.find("content-length:");
  if (at == std::string::npos) return -1;
  size_t length = std::stoul(head.substr(at + 15));
  size_t need = head_end + 4 + length;
  while (buf.size() < need) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
  }
  buf.erase(0, need);
  return static_cast<long>(length);
}

constexpr const char* kBenchToken = "bench-token-0123456789abcdef";

// A pane's server over a bare controller, serving on 127.0.0.1.
struct pane {
  std::shared_ptr<serve::Broadcaster> bc = std::make_shared<serve::Broadcaster>();
  serve::ServerPtr srv;
  std::unique_ptr<serve::Listener> listener;
  CancelFunc cancel;
  std::thread serving;

  explicit pane(std::string auth = "none") {
    control::SessionAPIPtr api = control::New(control::ControllerOptions{.Services = control::WaitingServices()});
    serve::ServerOptions so;
    so.Auth.Mode = std::move(auth);
    so.Auth.Token = kBenchToken;
    srv = serve::Server::New(api, bc, std::move(so));
    listener = std::move(*serve::Listen("127.0.0.1:0"));
    auto [ctx, c] = WithCancel(Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)serve::RunGracefulListener(ctx, *listener, srv->Handler()); });
  }
  ~pane() {
    cancel();
    serving.join();
    srv->ClosePane();
  }
  int port() const { return portOf(listener->Addr()); }
};

// Numbered events to 16 clients of "GET /events" on loopback; an iteration
// ends when every client has read every numbered frame of it.
void BM_FanOutToStreamClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int per_round = 2000;  // about 700 KB a client: no frame is dropped
  pane p;
  const size_t before = p.bc->Subscribers();  // the wire log's
  std::vector<int> fds;
  std::vector<std::atomic<int64_t>> seen(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) {
    int fd = dial(p.port());
    if (fd < 0 || !sendAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")) {
      state.SkipWithError("cannot open an event stream");
      return;
    }
    fds.push_back(fd);
    readers.emplace_back([fd, &count = seen[i], &stop] {
      std::string tail;
      char buf[64 * 1024];
      while (!stop) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        tail.append(buf, static_cast<size_t>(n));
        int64_t found = 0;
        for (size_t at = 0; (at = tail.find("\nid: ", at)) != std::string::npos; at += 5) ++found;
        count += found;
        tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
      }
    });
  }
  for (int i = 0; i < 500 && p.bc->Subscribers() < before + clients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  event::Event e = toolResult();
  int64_t want = 0;
  bool lost = false;
  for (auto _ : state) {
    want += per_round;
    for (int n = 0; n < per_round; ++n) p.bc->Emit(e);
    auto deadline = steady::now() + std::chrono::seconds(30);
    for (auto& s : seen) {
      while (s.load() < want && steady::now() < deadline) std::this_thread::yield();
      lost = lost || s.load() < want;
    }
    if (lost) break;
  }
  stop = true;
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  if (lost) state.SkipWithError("a client missed numbered frames");
  state.SetItemsProcessed(state.iterations() * per_round);
}
BENCHMARK(BM_FanOutToStreamClients)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 clients (or as many as given), each on its own keep-alive connection,
// ask for the same answer in turn; the latencies of all requests give p50 and p99.
void concurrentGets(benchmark::State& state, int port, const std::string& target, int kClients = 64,
                    const std::string& headers = "") {
  constexpr int kPerClient = 40;
  std::vector<double> all;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kClients);
    std::atomic<bool> bad{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c) {
      ts.emplace_back([&, c] {
        int fd = dial(port);
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        std::string buf;
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        for (int i = 0; i < kPerClient && fd >= 0; ++i) {
          auto t0 = steady::now();
          if (!sendAll(fd, req) || readResponse(fd, buf) <= 0) {
            bad = true;
            break;
          }
          lat[c].push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        }
        if (fd < 0) bad = true;
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& t : ts) t.join();
    failed = failed || bad;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  if (failed || all.empty()) {
    state.SkipWithError("a request failed");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["p90_us"] = all[all.size() * 90 / 100];
  state.counters["max_us"] = all.back();
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

// 200 kept frames of about 330 bytes each.
void fillRing(serve::Broadcaster& bc) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(300, 'n');
  for (int i = 0; i < 200; ++i) bc.Emit(e);
}

void BM_ReplayUnder64Clients(benchmark::State& state) {
  pane p;
  fillRing(*p.bc);
  concurrentGets(state, p.port(), "/events/replay");
}
BENCHMARK(BM_ReplayUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FixedAnswerUnder64Clients(benchmark::State& state) {
  // The same bytes as the replay, from the loopback test server.
  pane p;
  fillRing(*p.bc);
  std::string body;
  {
    int fd = dial(p.port());
    std::string buf;
    sendAll(fd, "GET /events/replay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    char chunk[64 * 1024];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) buf.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    body = buf.substr(buf.find("\r\n\r\n") + 4);
  }
  qm::testing::HTTPTestServer fixed;
  fixed.Handle("GET", "/answer", qm::testing::Response::JSON(200, body));
  concurrentGets(state, fixed.Port(), "/answer");
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_FixedAnswerUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Front ends poll the status; it should cost about what a fixed page does.
void BM_LoginPageUnder16Clients(benchmark::State& state) {
  pane p("token");
  concurrentGets(state, p.port(), "/login", 16);
}
BENCHMARK(BM_LoginPageUnder16Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatusUnder16Clients(benchmark::State& state) {
  pane p("token");
  concurrentGets(state, p.port(), "/status", 16, fmt::format("Cookie: quillmot_token={}\r\n", kBenchToken));
}
BENCHMARK(BM_StatusUnder16Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The settings screens' lists: "GET /models" with every model's capability
// fields and "GET /providers", 20 providers of 10 models each, under 64
// clients, beside "GET /status" of the same pane in the same run.
struct providerHome {
  qm::testing::TempDir dir;
  platform::ScopedEnv env;
  providerHome() {
    std::string cfg = "default_model = \"p0/m0\"\n";
    for (int p = 0; p < 20; ++p) {
      cfg += fmt::format("\n[[providers]]\nname = \"p{}\"\nkind = \"openai\"\nbase_url = \"https://vendor{}.example/v1\"\n"
                         "api_key_env = \"P{}_API_KEY\"\ncontext_window = 128000\nmodels = [",
                         p, p, p);
      for (int m = 0; m < 10; ++m) cfg += fmt::format("{}\"m{}\"", m ? ", " : "", m);
      cfg += "]\nprice = { input = 1.0, output = 4.0, currency = \"USD\" }\n";
    }
    fs::create_directories(dir.Path() / "home");
    std::ofstream(dir.Path() / "home" / "config.toml") << cfg;
    env.Set("QUILLMOT_HOME", (dir.Path() / "home").string());
    env.Set("QUILLMOT_STATE_HOME", (dir.Path() / "home").string());
    config::InvalidateStorageDirs();
  }
  ~providerHome() { config::InvalidateStorageDirs(); }
};

void settingsListUnder64Clients(benchmark::State& state, const std::string& target) {
  providerHome home;
  pane p("token");
  concurrentGets(state, p.port(), target, 64, fmt::format("Cookie: quillmot_token={}\r\n", kBenchToken));
}
void BM_ModelsUnder64Clients(benchmark::State& state) { settingsListUnder64Clients(state, "/models"); }
void BM_ProvidersUnder64Clients(benchmark::State& state) { settingsListUnder64Clients(state, "/providers"); }
void BM_StatusOfTheSamePaneUnder64Clients(benchmark::State& state) { settingsListUnder64Clients(state, "/status"); }
BENCHMARK(BM_ModelsUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProvidersUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusOfTheSamePaneUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the program ----

#ifdef QM_QUILLMOT_BIN
const char* kProgram = QM_QUILLMOT_BIN;


// Fields of /proc/<pid>/smaps_rollup and status, in KiB (and the thread count).
std::map<std::string, double> memoryOf(pid_t pid) {
  std::map<std::string, double> out;
  for (const char* file : {"smaps_rollup", "status"}) {
    std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (line.find("kB") == std::string::npos && !line.starts_with("Threads:")) continue;
      out[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
    }
  }
  return out;
}

struct serveSetup {
  qm::testing::TempDir tmp;
  fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  qm::testing::HTTPTestServer provider;  // never asked at start-up
  serveSetup() {
    fs::create_directories(ws);
    qm::testing::WriteFile(home / "config.toml", fmt::format("default_model = \"scripted/scripted-model\"\n\n"
                                                             "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
                                                             "base_url = \"{}/v1\"\nmodel = \"scripted-model\"\n",
                                                             provider.URL()));
  }
  std::map<std::string, std::string> env() const {
    return {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}};
  }
};

// A program that was just linked sits in the page cache as dirty pages, and
// smaps counts its text as Private_Dirty until the kernel writes it back;
// flushed first, the figures are those of an installed program.
void flushProgram() {
  int fd = ::open(kProgram, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

// Starts `quillmot serve`, waits for its port file; gives the seconds to it
// (negative when it never came) and leaves the process running in *pid.
double startToPortFile(const serveSetup& s, const fs::path& port, pid_t* pid) {
  auto t0 = steady::now();
  *pid = qm::testing::SpawnWithEnv({kProgram, "serve", "--port-file", port.string(), "--token-file", (s.tmp.Path() / "token").string()},
               s.ws, s.env());
  if (*pid < 0) return -1;
  std::error_code ec;
  while (!fs::exists(port, ec) && steady::now() - t0 < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double took = std::chrono::duration<double>(steady::now() - t0).count();
  return fs::exists(port, ec) ? took : -1;
}

void stopServe(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The timed starts are warm ones; the first start in a fresh home, which
// also probes the machine's tools for the system prompt (kept for a day),
// is reported on its own.
void BM_ServeStartToPortFile(benchmark::State& state) {
  serveSetup s;
  flushProgram();
  pid_t pid = -1;
  double cold = startToPortFile(s, s.tmp.Path() / "port-cold", &pid);
  if (pid > 0) stopServe(pid);
  if (cold < 0) {
    state.SkipWithError("no port file");
    return;
  }
  std::map<std::string, double> idle;
  std::vector<double> warm;
  int run = 0;
  for (auto _ : state) {
    double took = startToPortFile(s, s.tmp.Path() / fmt::format("port{}", run++), &pid);
    if (pid < 0 || took < 0) {
      if (pid > 0) stopServe(pid);
      state.SkipWithError(pid < 0 ? "cannot start the program" : "no port file");
      return;
    }
    state.SetIterationTime(took);
    warm.push_back(took * 1e3);
    if (run == 1) {
      // Idle with one pane: whatever start-up left behind has settled.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      idle = memoryOf(pid);
    }
    stopServe(pid);
  }
  std::sort(warm.begin(), warm.end());
  state.counters["cold_first_ms"] = cold * 1e3;
  state.counters["warm_median_ms"] = warm[warm.size() / 2];
  state.counters["warm_min_ms"] = warm.front();
  state.counters["idle_rss_kib"] = idle["VmRSS"];
  // Resident pages shared with other processes counted by their share.
  state.counters["idle_pss_kib"] = idle["Pss"];
  // Pages no other process maps (the program's own text among them).
  state.counters["idle_private_kib"] = idle["Private_Clean"] + idle["Private_Dirty"];
  state.counters["idle_private_dirty_kib"] = idle["Private_Dirty"];
  // Heap, stacks and relocated data: what Windows shows as the private working set.
  state.counters["idle_anon_kib"] = idle["Anonymous"];
  state.counters["idle_file_kib"] = idle["Rss"] - idle["Anonymous"];
  state.counters["idle_threads"] = idle["Threads"];
}
BENCHMARK(BM_ServeStartToPortFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The first answer of `quillmot serve` (spawn to a "GET /status" that
// answers) with a folder of saved sessions, beside the same with none: the
// start-up walk over the folder runs after the server answers.
double spawnToFirstAnswer(const serveSetup& s, const fs::path& port, pid_t* pid) {
  auto t0 = steady::now();
  *pid = qm::testing::SpawnWithEnv({kProgram, "serve", "--auth", "none", "--port-file", port.string()}, s.ws, s.env());
  if (*pid < 0) return -1;
  std::error_code ec;
  while (steady::now() - t0 < std::chrono::seconds(20)) {
    std::ifstream in(port);
    std::string addr;
    if (std::getline(in, addr) && addr.find(':') != std::string::npos) {
      int fd = dial(portOf(addr));
      if (fd >= 0) {
        std::string buf;
        bool ok = sendAll(fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && readResponse(fd, buf) >= 0;
        ::close(fd);
        if (ok) return std::chrono::duration<double>(steady::now() - t0).count();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return -1;
}

void writeSavedSessions(const serveSetup& s, int n) {
  std::string slug = fs::absolute(s.ws).string();
  std::replace(slug.begin(), slug.end(), '/', '-');
  const fs::path dir = s.home / "projects" / slug / "sessions";
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    const std::string stem = fmt::format("2025-01-01-session-{:05}", i);
    std::ofstream(dir / (stem + ".jsonl"))
        << fmt::format("{{\"role\":\"user\",\"content\":\"question {}\",\"createdAt\":\"2025-01-01T00:00:00Z\"}}\n"
                       "{{\"role\":\"assistant\",\"content\":\"answer {}\",\"createdAt\":\"2025-01-01T00:00:01Z\"}}\n",
                       i, i);
    std::ofstream(dir / (stem + ".jsonl.meta")) << fmt::format("{{\"id\":\"{}\",\"turns\":1}}", stem);
  }
}

void BM_FirstAnswerWithSavedSessions(benchmark::State& state) {
  serveSetup s;
  writeSavedSessions(s, static_cast<int>(state.range(0)));
  flushProgram();
  pid_t pid = -1;
  // The first start also probes the machine's tools; it is not timed.
  double cold = spawnToFirstAnswer(s, s.tmp.Path() / "port-cold", &pid);
  if (pid > 0) stopServe(pid);
  if (cold < 0) {
    state.SkipWithError("no first answer");
    return;
  }
  std::vector<double> took_ms;
  int run = 0;
  for (auto _ : state) {
    double took = spawnToFirstAnswer(s, s.tmp.Path() / fmt::format("port{}", run++), &pid);
    if (pid > 0) stopServe(pid);
    if (took < 0) {
      state.SkipWithError("no first answer");
      return;
    }
    state.SetIterationTime(took);
    took_ms.push_back(took * 1e3);
  }
  std::sort(took_ms.begin(), took_ms.end());
  state.counters["median_ms"] = took_ms[took_ms.size() / 2];
  state.counters["min_ms"] = took_ms.front();
}
BENCHMARK(BM_FirstAnswerWithSavedSessions)
    ->Arg(0)
    ->Arg(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_VersionRun(benchmark::State& state) {
  qm::testing::TempDir tmp;
  flushProgram();
  double cpu_ms = 0;
  for (auto _ : state) {
    pid_t pid = qm::testing::SpawnWithEnv({kProgram, "--version"}, tmp.Path(), {});
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    cpu_ms += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  }
  // The child's own CPU time, most of it the loader's.
  state.counters["child_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VersionRun)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The dynamic loader's own report of one start (LD_DEBUG=statistics):
// cycles in the loader, those in relocation and the symbol relocations,
// for the program's --version beside /bin/true, which loads libc alone.
void loaderStatistics(benchmark::State& state, const char* program) {
  double total = 0, reloc = 0, relocations = 0;
  for (auto _ : state) {
    const std::string out = qm::testing::CaptureCommand("LD_DEBUG=statistics " + std::string(program) +
                                                        " --version 2>&1 >/dev/null");
    auto field = [&](std::string_view label) {
      const size_t at = out.find(label);
      if (at == std::string::npos) return 0.0;
      return std::atof(out.c_str() + at + label.size());
    };
    total += field("total startup time in dynamic loader:");
    reloc += field("time needed for relocation:");
    relocations += field("number of relocations:");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["loader_kcycles"] = total / n / 1e3;
  state.counters["relocation_kcycles"] = reloc / n / 1e3;
  state.counters["symbol_relocations"] = relocations / n;
}
void BM_LoaderOfTheProgram(benchmark::State& state) { loaderStatistics(state, kProgram); }
void BM_LoaderOfTrue(benchmark::State& state) { loaderStatistics(state, "/bin/true"); }
BENCHMARK(BM_LoaderOfTheProgram)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LoaderOfTrue)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The settings pages' catalog lists under 64 clients, beside "GET /status" of
// the same program: "GET /mcp" with 50 configured servers whose schema
// caches hold 500 tools, and "GET /slash" with 200 commands.
struct catalogServe {
  serveSetup s;
  pid_t pid = -1;
  int port = 0;
  catalogServe() {
    std::string cfg = readFile(s.home / "config.toml");
    for (int i = 0; i < 50; ++i) {
      cfg += fmt::format("\n[[plugins]]\nname = \"srv{:02}\"\ncommand = \"srv-{:02}-mcp\"\nauto_start = false\n", i, i);
      plugin::CachedSchema cached;
      cached.CacheKey = "bench";
      cached.Instructions = fmt::format("Server {} of the benchmark.", i);
      for (int t = 0; t < 10; ++t) {
        cached.Tools.push_back({fmt::format("tool_{}", t), "Does one thing of the benchmark, described at some length.",
                                R"({"type":"object","properties":{"path":{"type":"string"}}})", "", t % 2 == 0, false});
      }
      (void)plugin::SaveCachedSchemaIn((s.home / "cache").string(), fmt::format("srv{:02}", i), cached);
    }
    qm::testing::WriteFile(s.home / "config.toml", cfg);
    for (int i = 0; i < 200; ++i) {
      qm::testing::WriteFile(s.ws / ".quillmot" / "commands" / fmt::format("cmd{:03}.md", i),
                             fmt::format("---\ndescription: Command {}\nargument-hint: <x>\n---\nDo {} $ARGUMENTS\n", i, i));
    }
    auto env = s.env();
    env["QUILLMOT_CACHE_HOME"] = (s.home / "cache").string();
    const fs::path portFile = s.tmp.Path() / "port";
    pid = qm::testing::SpawnWithEnv({kProgram, "serve", "--auth", "none", "--port-file", portFile.string()}, s.ws, env);
    const auto until = steady::now() + std::chrono::seconds(30);
    std::string addr;
    while (pid > 0 && steady::now() < until) {
      std::ifstream in(portFile);
      if (std::getline(in, addr) && addr.find(':') != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (addr.find(':') != std::string::npos) port = portOf(addr);
  }
  ~catalogServe() {
    if (pid > 0) stopServe(pid);
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

void catalogUnder64Clients(benchmark::State& state, const std::string& target) {
  catalogServe c;
  if (c.port == 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  concurrentGets(state, c.port, target, 64);
}
void BM_MCPOf50ServersUnder64Clients(benchmark::State& state) { catalogUnder64Clients(state, "/mcp"); }
void BM_SlashOf200CommandsUnder64Clients(benchmark::State& state) { catalogUnder64Clients(state, "/slash"); }
void BM_StatusBesideTheCatalogUnder64Clients(benchmark::State& state) { catalogUnder64Clients(state, "/status"); }
BENCHMARK(BM_MCPOf50ServersUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SlashOf200CommandsUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StatusBesideTheCatalogUnder64Clients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
