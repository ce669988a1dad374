// The desktop window against `quillmot serve`, each program started for real:
// - GET /status from the page through the in-process bridge, beside the same
//   route over loopback HTTP to `quillmot serve` (a fresh connection each);
//   p50 and p99 in milliseconds;
// - start to the page's first paint, beside serve's start to its port file;
// - resident memory of the desktop program and of its web process apart.
// The window runs under an Xvfb the benchmark starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// The environment of this process, which spawnIn passes on to the programs it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Used by the page's loop and by the loopback loop alike, so both sets of percentiles aim at the
// same number of samples.
constexpr int kRequests = 300;

// Wall clock and not steady time, because the page reports its paint with Date.now() from another
// process, and the two values are subtracted.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts a program with its own working directory, environment and log, and returns its pid, or -1
// if the start failed. The caller has to wait for the child.
pid_t spawnIn(const std::string& bin, const std::vector<std::string>& args, const fs::path& cwd,
              const std::map<std::string, std::string>& env, const fs::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // An inherited variable is left out when env sets the same name; otherwise the child would get
    // DISPLAY, for example, twice.
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays only point into bin, args and envs. envs must be complete before its pointers are
  // taken, because growing it would move the strings. Both arrays end with a null pointer, as
  // posix_spawn expects.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries these actions out in this order: change the directory, open the log as
  // standard output, then copy that descriptor to standard error. The copy must come after the
  // open, or errors would go to the old output.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A file that does not exist yet gives an empty string, so callers can poll a log before the
// program has created it.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorts its own copy, so the caller's order is kept. For 300 values p50 takes index 150 and p99
// index 297; the min keeps q = 1 on the last element. No values give -1.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   1234 kB": the label takes six characters, and stod skips the
    // blanks and stops at the unit. A process that has gone gives 0.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return 0;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold blanks or brackets, so parsing
  // starts at the last one. From "42 (a b) S 7" the rest is "S 7", the state and then the parent.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The resident memory of the web processes the program started (through the sandbox's launcher).
double webProcessRssKiB(pid_t program) {
  double total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    // Linux keeps only 15 characters of a command name, so the final "s" is missing. rfind from
    // position 0 tests the beginning only.
    if (readAll(e.path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs at most eight parents and stops at pid 1 or when a process has vanished. The break
    // counts a web process once.
    for (pid_t up = parentOf(pid), hops = 0; up > 1 && hops < 8; up = parentOf(up), ++hops) {
      if (up == program) {
        total += rssKiB(pid);
        break;
      }
    }
  }
  return total;
}

// The provider is a member so that its URL is known when the configuration is written and its
// server lives as long as the fixture.
struct setup {
  qm::testing::TempDir tmp;
  fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  qm::testing::HTTPTestServer provider;  // never asked
  setup() {
    fs::create_directories(ws);
    qm::testing::WriteFile(home / "config.toml", fmt::format("default_model = \"scripted/scripted-model\"\n\n"
                                                             "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
                                                             "base_url = \"{}/v1\"\nmodel = \"scripted-model\"\n",
                                                             provider.URL()));
  }
  // All three point at the directory that holds config.toml, so a spawned program reads that file
  // and not the user's own.
  std::map<std::string, std::string> env() const {
    return {{"QUILLMOT_HOME", home.string()}, {"QUILLMOT_STATE_HOME", home.string()}, {"HOME", home.string()}};
  }
};

// The page: its first paint, then kRequests sequential GET /status; it
// reports through a link the program refuses and logs (the only line from a
// page into the program's log), and closes when asked.
std::string benchPage() {
  // Doubled braces are literal for fmt; the single pair takes kRequests. The inner animation
  // callback runs one frame after the outer, so a frame has passed before the paint is reported.
  // Paint and status reports come from independent tasks and may be logged in either order. The
  // last loop polls for close.txt, which keeps the window open until its memory has been read.
  return fmt::format(R"HTML(<!doctype html><html><body style="background:#fff"><p>bench</p><script>
const report = (text) => qm.call('OpenExternal', text);
requestAnimationFrame(() => requestAnimationFrame(() => report('QM_PAINT ' + Date.now())));
(async () => {{
  const times = [];
  for (let i = 0; i < {}; i++) {{
    const t0 = performance.now();
    const r = await fetch('/status');
    await r.text();
    times.push(performance.now() - t0);
  }}
  await report('QM_STATUS ' + JSON.stringify(times));
  for (;;) {{
    const r = await fetch('/close.txt', {{ cache: 'no-store' }});
    if (r.ok) {{ await qm.call('CloseWindow'); return; }}
    await new Promise((res) => setTimeout(res, 100));
  }}
}})();
</script></body></html>)HTML",
                     kRequests);
}

// Asks every 10 ms, and once more after the limit, so a condition met during the last sleep still
// counts.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = steady::now() + limit;
  while (steady::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

void BM_DesktopBridge(benchmark::State& state) {
  for (auto _ : state) {
    qm::testing::Xvfb x;
    if (x.Display().empty()) {
      state.SkipWithError("no Xvfb");
      return;
    }
    setup s;
    fs::create_directories(s.ws / "frontend-next" / "dist");
    // The program is started with ws as its working directory, and there the page is put in the
    // place of the frontend.
    qm::testing::WriteFile(s.ws / "frontend-next" / "dist" / "index.html", benchPage());
    fs::create_directories(s.tmp.Path() / "run");
    // The XDG runtime directory has to be accessible to its owner alone.
    fs::permissions(s.tmp.Path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto env = s.env();
    env["DISPLAY"] = x.Display();
    env["XDG_RUNTIME_DIR"] = (s.tmp.Path() / "run").string();
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    const fs::path log = s.tmp.Path() / "desktop.log";
    const int64_t started = nowMillis();
    pid_t pid = spawnIn(QM_QUILLMOT_DESKTOP_BIN, {}, s.ws, env, log);
    std::string text;
    // Waits for both reports, as either may come first. The text read last is kept and parsed
    // below.
    bool got = waitFor(
        [&] {
          text = readAll(log);
          return text.find("QM_STATUS ") != std::string::npos && text.find("QM_PAINT ") != std::string::npos;
        },
        std::chrono::seconds(180));
    if (!got) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("the page reported nothing");
      return;
    }
    // Read while the program still runs; after its exit the /proc entries are gone.
    const double programRss = rssKiB(pid), webRss = webProcessRssKiB(pid);
    // Makes the page's polling succeed, upon which it closes the window.
    qm::testing::WriteFile(s.ws / "frontend-next" / "dist" / "close.txt", "close\n");
    int status = 0;
    // waitpid with WNOHANG returns the pid once the program has exited, and reaps it. A program
    // still there after a minute is killed.
    if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    size_t at = text.find("QM_PAINT ");
    // 9 is the length of the label; stoll stops at the first character that is no digit.
    const int64_t painted = std::stoll(text.substr(at + 9));
    at = text.find("QM_STATUS ");
    // The label has ten characters, and the length includes the closing bracket. In "QM_STATUS
    // [1,2]" with at = 0 the bracket is at 14, so five characters, "[1,2]", are parsed.
    auto times =
        nlohmann::json::parse(text.substr(at + 10, text.find(']', at) - at - 9)).get<std::vector<double>>();
    // Manual time is given in seconds, hence the division; the library prints it in milliseconds.
    state.SetIterationTime(static_cast<double>(painted - started) / 1000.0);
    state.counters["status_p50_ms"] = percentile(times, 0.5);
    state.counters["status_p99_ms"] = percentile(times, 0.99);
    state.counters["start_to_paint_ms"] = static_cast<double>(painted - started);
    state.counters["program_rss_MiB"] = programRss / 1024.0;
    state.counters["web_process_rss_MiB"] = webRss / 1024.0;
  }
}
// A single iteration, since each one starts a display and a whole program.
BENCHMARK(BM_DesktopBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Returns a connected socket that the caller must close, or -1 with the socket already closed.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_ServeLoopback(benchmark::State& state) {
  for (auto _ : state) {
    setup s;
    const fs::path port = s.tmp.Path() / "port";
    const int64_t started = nowMillis();
    pid_t pid = spawnIn(QM_QUILLMOT_BIN, {"serve", "--auth", "none", "--port-file", port.string()}, s.ws, s.env(),
                        s.tmp.Path() / "serve.log");
    std::string addr;
    waitFor(
        [&] {
          // Opened afresh at each poll, so a file that appears later is found. A line without a
          // colon is not yet accepted as an address.
          std::ifstream in(port);
          return static_cast<bool>(std::getline(in, addr)) && addr.find(':') != std::string::npos;
        },
        std::chrono::seconds(60));
    const int64_t portWritten = nowMillis();
    if (addr.empty()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("no port file");
      return;
    }
    const int p = std::stoi(addr.substr(addr.rfind(':') + 1));
    std::vector<double> times;
    // Connection: close makes the server end the connection after its answer, and that end is what
    // stops the read loop below.
    const std::string req = fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", p);
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = steady::now();
      int fd = dialLoopback(p);
      // A failed connection adds no sample, so the percentiles then rest on fewer than kRequests
      // values.
      if (fd < 0) continue;
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[65536];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
      // The time spans connecting, sending, reading to the end and closing, the full cost of a
      // request on a fresh connection.
      times.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(static_cast<double>(portWritten - started) / 1000.0);
    state.counters["status_p50_ms"] = percentile(times, 0.5);
    state.counters["status_p99_ms"] = percentile(times, 0.99);
    state.counters["start_to_port_file_ms"] = static_cast<double>(portWritten - started);
  }
}
BENCHMARK(BM_ServeLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
