// The appearance pages of the real `quillmot serve`:
// - "GET /themes" over the nine built-in packs and 20 user packs (p50, p99),
//   beside "GET /status" of the same server in the same run;
// - a 12 MiB wallpaper upload, beside `cp` of the same file (and, for
//   context, `cp` followed by `sync` of the copy).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hash/base64.h"
#include "testing/http_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;


// One request on a kept connection; the status, or 0 when it failed.
int roundTrip(int fd, const std::string& req) {
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  std::string buf;
  char chunk[65536];
  size_t head = std::string::npos, want = 0;
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
    if (head == std::string::npos && (head = buf.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = buf.substr(0, head);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const size_t cl = lower.find("content-length: ");
      want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
    }
    if (head != std::string::npos && buf.size() >= want) return std::stoi(buf.substr(9, 3));
  }
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// `quillmot serve` in a private home holding 20 user theme packs.
struct servedProgram {
  qm::testing::TempDir tmp;
  fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  qm::testing::HTTPTestServer provider;  // never asked
  pid_t pid = -1;
  int port = 0;

  servedProgram() {
    fs::create_directories(ws);
    qm::testing::WriteFile(home / "config.toml", fmt::format("default_model = \"scripted/scripted-model\"\n\n"
                                                             "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
                                                             "base_url = \"{}/v1\"\nmodel = \"scripted-model\"\n",
                                                             provider.URL()));
    for (int i = 0; i < 20; ++i) {
      const fs::path pack = home / "themes" / fmt::format("user-pack-{:02}", i);
      qm::testing::WriteFile(pack / "theme.json",
                             fmt::format(R"({{"schemaVersion":1,"name":"Pack {}","tokens":{{"light":{{"bg":"#fff",)"
                                         R"("accent":"#36c","radiusMd":"8px"}},"dark":{{"bg":"#000","accent":"#9cf",)"
                                         R"("fontUi":"Inter, sans-serif"}}}},"background":{{"focusX":0.3}}}})",
                                         i));
      qm::testing::WriteFile(pack / "preview.png", std::string(2048, 'p'));
    }
    const fs::path portFile = tmp.Path() / "port";
    pid = qm::testing::SpawnWithEnv({QM_QUILLMOT_BIN, "serve", "--auth", "none", "--port-file", portFile.string()}, ws,
                       {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}});
    const auto until = steady::now() + std::chrono::seconds(30);
    std::string addr;
    while (pid > 0 && steady::now() < until) {
      std::ifstream in(portFile);
      if (std::getline(in, addr) && addr.find(':') != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (addr.find(':') != std::string::npos) port = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~servedProgram() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

void latencies(benchmark::State& state, const std::string& target) {
  servedProgram s;
  if (s.port == 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  int fd = dial(s.port);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 20; ++i) roundTrip(fd, req);  // warm
  std::vector<double> all;
  for (auto _ : state) {
    auto t0 = steady::now();
    if (roundTrip(fd, req) != 200) {
      state.SkipWithError("a request failed");
      break;
    }
    all.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
  }
  ::close(fd);
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
  state.counters["p99_ms"] = all[all.size() * 99 / 100];
}

void BM_ThemesWith20UserPacks(benchmark::State& state) { latencies(state, "/themes"); }
BENCHMARK(BM_ThemesWith20UserPacks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(400);

void BM_StatusOfTheSameServer(benchmark::State& state) { latencies(state, "/status"); }
BENCHMARK(BM_StatusOfTheSameServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(400);

std::string wallpaperBytes() {
  std::string img(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>((i * 2654435761u) >> 13);
  return img;
}

// The median of the runs beside their mean: on a shared host one run in
// twenty can take twice as long, which moves the mean but not the median.
void medianOf(benchmark::State& state, std::vector<double> all) {
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
}

// User and system time of a process so far, in milliseconds.
double cpuMsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_WallpaperUpload12MiB(benchmark::State& state) {
  servedProgram s;
  if (s.port == 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  const std::string img = wallpaperBytes();
  int n = 0;
  // Each upload a different image, so each is stored anew.
  auto nextUpload = [&] {
    std::string body = fmt::format(R"({{"mime":"image/png","data":"{}"}})",
                                   qm::hash::Base64Encode(img.substr(0, img.size() - 8) + fmt::format("{:08}", n++)));
    return fmt::format(
        "POST /appearance/wallpaper HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
  };
  // One upload before the timed ones: the program answers as soon as it
  // listens, while it still assembles its runtime, and the first upload
  // would time that start-up, which `cp` has no part of.
  {
    int fd = dial(s.port);
    const int status = roundTrip(fd, nextUpload());
    ::close(fd);
    if (status != 200) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  // The program's own time per upload: on a busy disk the wall time is
  // mostly the waits for the two syncs.
  const double cpuBefore = cpuMsOf(s.pid);
  std::vector<double> all;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string req = nextUpload();
    int fd = dial(s.port);
    state.ResumeTiming();
    const auto t0 = steady::now();
    const int status = roundTrip(fd, req);
    all.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
    if (status != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.counters["server_cpu_ms"] = (cpuMsOf(s.pid) - cpuBefore) / static_cast<double>(state.iterations());
  medianOf(state, all);
}
BENCHMARK(BM_WallpaperUpload12MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CopyOfTheSameFile(benchmark::State& state) {
  qm::testing::TempDir tmp;
  const fs::path from = tmp.Path() / "wallpaper.png";
  qm::testing::WriteFile(from, wallpaperBytes());
  int n = 0;
  std::vector<double> all;
  for (auto _ : state) {
    const auto t0 = steady::now();
    pid_t pid = qm::testing::SpawnWithEnv({"cp", from.string(), (tmp.Path() / fmt::format("copy-{}.png", n++)).string()},
                             tmp.Path(), {});
    int status = 0;
    ::waitpid(pid, &status, 0);
    all.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
  }
  medianOf(state, all);
}
BENCHMARK(BM_CopyOfTheSameFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Context only: the upload must leave its file on the disk, which `cp` does
// not wait for; `sync` of the copy waits for that one file.
void BM_CopyThenSyncOfTheSameFile(benchmark::State& state) {
  qm::testing::TempDir tmp;
  const fs::path from = tmp.Path() / "wallpaper.png";
  qm::testing::WriteFile(from, wallpaperBytes());
  int n = 0;
  for (auto _ : state) {
    const std::string to = (tmp.Path() / fmt::format("copy-{}.png", n++)).string();
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"cp", from.string(), to},
                                                 std::vector<std::string>{"sync", to}}) {
      pid_t pid = qm::testing::SpawnWithEnv(argv, tmp.Path(), {});
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}
BENCHMARK(BM_CopyThenSyncOfTheSameFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace


