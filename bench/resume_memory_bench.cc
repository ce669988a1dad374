// The peak memory of `quillmot serve` that resumes a long stored session
// with "POST /resume" and runs one scripted turn on it, beside the same
// program resuming a ten-message session in the same run. Counters:
//   peak_kib        the server's VmHWM after the turn
//   resume_peak_kib its VmHWM after the resume, before the turn
//   indexed_peak_kib its VmHWM once the history catalog holds the transcript
//                   (-1 when it never did)
//   transcript_kib  the resumed transcript's size
//   limit_kib       five times the transcript plus 30 MiB (four times plus
//                   50 MiB for a session of 100,000 with its system prompt)
//   resume_ms       the "POST /resume" call's wall time
//   turn_ms         submit to the turn's end
//   submit_ms       the "POST /submit" call's wall time
//   *_cpu_ms        the server's CPU time over the same spans
//   model_requests  requests the turn sent to the scripted provider
//   event_log_kib   the session's event log when resumed
// BM_ResumeProgramsOwnAndOneTurn does the same on the session as the
// program itself left it: stored as a transcript alone, resumed and given a
// turn by a server that then ends.
// and, in a run of its own, SIGTERM right after such a resume to the
// server's exit (exit_ms), while the history catalog may still index it.
// BM_TurnBesideIndexing resumes, runs one turn (whose save hands the whole
// transcript to the history catalog) and times the next turn, submitted at
// once while the catalog indexes (/0), beside the same turn submitted once
// the catalog holds the transcript (/1, the reference):
//   turn_ms, turn_cpu_ms   the second turn's submit to its end, the server's CPU then
//   indexed_ms             first submit to the transcript's documents committed
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "coding_conversation.h"
#include "store/paths.h"
#include "store/session.h"
#include "testing/provider_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// QM_BENCH_PROGRAM names another build of the program to measure (an older
// one as the reference, or a wrapper that profiles it).
const char* program() {
  const char* other = std::getenv("QM_BENCH_PROGRAM");
  return other && *other ? other : QM_QUILLMOT_BIN;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string trimmedFile(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  s.erase(s.find_last_not_of("\n") + 1);
  return s;
}

// A field of /proc/<pid>/status in KiB.
double statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The process's CPU time so far (user and system), in milliseconds.
double cpuMs(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct resumeRun {
  qm::testing::TempDir tmp;
  fs::path home = tmp.Path() / "home", ws = tmp.Path() / "ws";
  qm::testing::ScriptedProviderServer provider;
  pid_t pid = -1;
  std::string addr, token;

  // A context window of some tokens makes the first turn on a long session fold.
  explicit resumeRun(int64_t contextWindow = 0) {
    fs::create_directories(home);
    fs::create_directories(ws);
    std::ofstream(home / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n{}",
        provider.OpenAIBaseURL(), contextWindow > 0 ? fmt::format("context_window = {}\n", contextWindow) : "");
  }
  ~resumeRun() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  bool start() {
    const fs::path port = tmp.Path() / "port";
    pid = qm::testing::SpawnWithEnv(
        {program(), "serve", "--port-file", port.string(), "--token-file", (tmp.Path() / "token").string()}, ws,
        {{"QUILLMOT_HOME", home.string()},
         {"QUILLMOT_STATE_HOME", home.string()},
         {"QUILLMOT_CACHE_HOME", (home / "cache").string()},
         {"HOME", home.string()}});
    if (pid < 0) return false;
    const auto deadline = steady::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (steady::now() < deadline && (!fs::exists(port, ec) || trimmedFile(port).empty())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    addr = trimmedFile(port);
    token = trimmedFile(tmp.Path() / "token");
    return !addr.empty();
  }

  // The status code; the body lands in *body when asked.
  int http(const std::string& method, const std::string& path, const std::string& body = "",
           std::string* reply = nullptr) {
    const fs::path out = tmp.Path() / "reply";
    std::string cmd = "curl -s --max-time 120 -o " + shellQuote(out.string()) + " -w '%{http_code}' -X " + method +
                      " -H " + shellQuote("Cookie: quillmot_token=" + token);
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
    cmd += " " + shellQuote("http://" + addr + path);
    const int status = std::atoi(qm::testing::CaptureCommand(cmd).c_str());
    if (reply) *reply = trimmedFile(out);
    return status;
  }

  // SIGTERM and the exit waited for, so that start() can run the program again.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    std::error_code ec;
    fs::remove(tmp.Path() / "port", ec);
  }

  bool running() {
    std::string body;
    if (http("GET", "/status", "", &body) != 200) return true;
    auto j = nlohmann::json::parse(body, nullptr, false);
    return !j.is_object() || j.value("running", true);
  }
};

// Writes an n-message conversation into the pane's session folder, as the
// program reports it; the transcript's path, or empty (the reason in *why).
std::string storeConversation(resumeRun& run, int n, std::string* why) {
  std::string status_body;
  run.http("GET", "/status", "", &status_body);
  auto status = nlohmann::json::parse(status_body, nullptr, false);
  const fs::path dir = status.is_object() ? status.value("cwd", "") : "";
  if (dir.empty()) {
    *why = "no session folder";
    return "";
  }
  fs::create_directories(dir);
  const std::string session = (dir / "long.jsonl").string();
  // A stored conversation starts with its system prompt.
  std::vector<qm::provider::Message> messages = qm::bench::Conversation(n);
  qm::provider::Message system;
  system.Role = "system";
  system.Content = "You are a coding agent working in this workspace." + std::string(8000, '.');
  messages.insert(messages.begin(), std::move(system));
  auto s = std::make_shared<qm::store::Session>(std::move(messages));
  if (!s->Save(session)) {
    *why = "cannot save the session";
    return "";
  }
  return session;
}

// Starts the server and stores an n-message conversation; the transcript's
// path, or empty with the benchmark's error set.
std::string startWithConversation(resumeRun& run, int n, benchmark::State& state) {
  if (!run.start()) {
    state.SkipWithError("no port file");
    return "";
  }
  std::string why;
  std::string session = storeConversation(run, n, &why);
  if (session.empty()) state.SkipWithError(why.c_str());
  return session;
}

// Whether the history catalog in home holds all n messages of session.
bool catalogHolds(const fs::path& home, const std::string& session, int64_t n) {
  const fs::path db = home / "cache" / "history-search" / "v1.sqlite";
  std::error_code ec;
  if (!fs::exists(db, ec)) return false;
  sqlite3* h = nullptr;
  bool held = false;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT indexed_message_count FROM history_sources WHERE path=? AND health='ok'", -1,
                           &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
      held = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) >= n;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return held;
}

// Resumes session on the running server and runs one turn to its end; false
// with the benchmark's error set.
bool resumeAndTurn(resumeRun& run, const std::string& session, benchmark::State& state) {
  run.provider.Enqueue(qm::testing::ScriptedTurn().Text("The parser takes it now."));
  if (run.http("POST", "/resume", nlohmann::json{{"path", session}}.dump()) != 204) {
    state.SkipWithError("resume refused");
    return false;
  }
  const size_t asked = run.provider.Requests().size();
  if (run.http("POST", "/submit", nlohmann::json{{"input", "where were we?"}}.dump()) != 202) {
    state.SkipWithError("submit refused");
    return false;
  }
  if (!run.provider.WaitForRequests(asked + 1, std::chrono::seconds(120))) {
    state.SkipWithError("the turn never asked the model");
    return false;
  }
  const auto deadline = steady::now() + std::chrono::seconds(120);
  while (run.running() && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

// programsOwn: the session is first left by the program itself: stored as a
// transcript alone (no event log, as an imported or older session is),
// resumed and given one turn by a server that then ends; the measured
// server resumes what that one left.
void resumeAndOneTurn(benchmark::State& state, int64_t contextWindow, bool programsOwn = false) {
  const int n = static_cast<int>(state.range(0));
  double peak = 0, resume_peak = 0, transcript = 0, resume_ms = 0, turn_ms = 0, resume_cpu = 0, turn_cpu = 0,
         requests = 0, submit_ms = 0, indexed_peak = 0, log_kib = 0;
  for (auto _ : state) {
    resumeRun run(contextWindow);
    const std::string session = startWithConversation(run, n, state);
    if (session.empty()) return;
    int64_t stored = n;
    if (programsOwn) {
      for (const std::string& p : {qm::store::SessionEventLog(session), qm::store::SessionEventIndex(session),
                                   qm::store::SessionDisplayIndexPath(session), qm::store::SessionMeta(session)}) {
        std::error_code ec;
        fs::remove(p, ec);
      }
      if (!resumeAndTurn(run, session, state)) return;
      stored += 2;
      // As a session of a while ago: its catalog documents are in place.
      const auto held_by = steady::now() + std::chrono::seconds(120);
      while (!catalogHolds(run.home, session, stored + 1) && steady::now() < held_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      run.stop();
      if (!run.start()) {
        state.SkipWithError("no port file at the second start");
        return;
      }
    }
    transcript = static_cast<double>(fs::file_size(session)) / 1024;
    std::error_code ec;
    log_kib = static_cast<double>(fs::file_size(qm::store::SessionEventLog(session), ec)) / 1024;
    for (int i = 0; i < 8; ++i) run.provider.Enqueue(qm::testing::ScriptedTurn().Text("The parser takes it now."));

    const double cpu0 = cpuMs(run.pid);
    auto t0 = steady::now();
    std::string refusal;
    if (int status = run.http("POST", "/resume", nlohmann::json{{"path", session}}.dump(), &refusal); status != 204) {
      state.SkipWithError(fmt::format("resume refused: {} {}", status, refusal).c_str());
      return;
    }
    auto t1 = steady::now();
    const double cpu1 = cpuMs(run.pid);
    resume_peak = statusKiB(run.pid, "VmHWM");
    const auto submitted = steady::now();
    if (int status = run.http("POST", "/submit", nlohmann::json{{"input", "and the closing bracket?"}}.dump(),
                              &refusal);
        status != 202) {
      state.SkipWithError(fmt::format("submit refused: {} {}", status, refusal).c_str());
      return;
    }
    submit_ms = std::chrono::duration<double, std::milli>(steady::now() - submitted).count();
    if (!run.provider.WaitForRequests(1, std::chrono::seconds(120))) {
      state.SkipWithError("the turn never asked the model");
      return;
    }
    const auto deadline = steady::now() + std::chrono::seconds(120);
    // Polled as a window would, a few times a second.
    while (run.running() && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto t2 = steady::now();
    peak = statusKiB(run.pid, "VmHWM");
    // The history catalog indexes the resumed transcript once the turn has
    // ended: the program's peak counts that too.
    const auto index_deadline = steady::now() + std::chrono::seconds(120);
    while (!catalogHolds(run.home, session, stored + 1) && steady::now() < index_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    indexed_peak = catalogHolds(run.home, session, stored + 1) ? statusKiB(run.pid, "VmHWM") : -1;
    resume_cpu = cpu1 - cpu0;
    turn_cpu = cpuMs(run.pid) - cpu1;
    requests = static_cast<double>(run.provider.Requests().size());
    resume_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    turn_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["peak_kib"] = peak;
  state.counters["resume_peak_kib"] = resume_peak;
  state.counters["indexed_peak_kib"] = indexed_peak;
  state.counters["transcript_kib"] = transcript;
  state.counters["event_log_kib"] = log_kib;
  // The bound of a long session; a very long one has a tighter factor.
  state.counters["limit_kib"] = n > 50000 ? 4 * transcript + 50 * 1024 : 5 * transcript + 30 * 1024;
  state.counters["resume_ms"] = resume_ms;
  state.counters["turn_ms"] = turn_ms;
  state.counters["submit_ms"] = submit_ms;
  state.counters["resume_cpu_ms"] = resume_cpu;
  state.counters["turn_cpu_ms"] = turn_cpu;
  state.counters["model_requests"] = requests;
}
void BM_ResumeAndOneTurn(benchmark::State& state) { resumeAndOneTurn(state, 0); }
BENCHMARK(BM_ResumeAndOneTurn)->Arg(10)->Arg(20000)->Arg(99999)->Iterations(1)->Unit(benchmark::kMillisecond);
// The same with a context window of 128k tokens, so that the turn folds first.
void BM_ResumeAndOneTurnThatFolds(benchmark::State& state) { resumeAndOneTurn(state, 128000); }
BENCHMARK(BM_ResumeAndOneTurnThatFolds)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
// The session as the program itself left it (see resumeAndOneTurn).
void BM_ResumeProgramsOwnAndOneTurn(benchmark::State& state) { resumeAndOneTurn(state, 0, true); }
// 99995: with its system prompt, the first server's turn and the measured
// turn, the longest session the program keeps (100,000 messages); a session
// already that long refuses another input.
BENCHMARK(BM_ResumeProgramsOwnAndOneTurn)
    ->Arg(10)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(99995)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The wall time of "POST /submit" on a resumed n-message session, beside a
// fresh session's (/0, the reference) in the same run: submit_ms is the
// call's own time (submit_min_ms and submit_max_ms its fastest and slowest),
// turn_ms the submit to the turn's end.
void BM_SubmitOnResumed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double submit_ms = 0, turn_ms = 0, peak = 0;
  std::vector<double> submits;
  for (auto _ : state) {
    resumeRun run;
    if (!run.start()) {
      state.SkipWithError("no port file");
      return;
    }
    if (n > 0) {
      std::string why;
      const std::string session = storeConversation(run, n, &why);
      if (session.empty()) {
        state.SkipWithError(why.c_str());
        return;
      }
      if (run.http("POST", "/resume", nlohmann::json{{"path", session}}.dump()) != 204) {
        state.SkipWithError("resume refused");
        return;
      }
    }
    for (int i = 0; i < 8; ++i) run.provider.Enqueue(qm::testing::ScriptedTurn().Text("The parser takes it now."));
    // Both cases answer a request first, so neither times the start.
    (void)run.running();
    const auto t0 = steady::now();
    if (run.http("POST", "/submit", nlohmann::json{{"input", "and the closing bracket?"}}.dump()) != 202) {
      state.SkipWithError("submit refused");
      return;
    }
    submits.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
    submit_ms += submits.back();
    if (!run.provider.WaitForRequests(1, std::chrono::seconds(120))) {
      state.SkipWithError("the turn never asked the model");
      return;
    }
    const auto deadline = steady::now() + std::chrono::seconds(120);
    while (run.running() && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    turn_ms += std::chrono::duration<double, std::milli>(steady::now() - t0).count();
    peak += statusKiB(run.pid, "VmHWM");
  }
  // Means over the iterations.
  state.counters["submit_ms"] = benchmark::Counter(submit_ms, benchmark::Counter::kAvgIterations);
  state.counters["turn_ms"] = benchmark::Counter(turn_ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_kib"] = benchmark::Counter(peak, benchmark::Counter::kAvgIterations);
  // One stall of a busy disk shows in the mean; the fastest and slowest apart.
  if (!submits.empty()) {
    state.counters["submit_min_ms"] = *std::min_element(submits.begin(), submits.end());
    state.counters["submit_max_ms"] = *std::max_element(submits.begin(), submits.end());
  }
}
BENCHMARK(BM_SubmitOnResumed)->Arg(0)->Arg(20000)->Arg(40000)->Iterations(3)->Unit(benchmark::kMillisecond);

// One request on a connection of its own; the status, or -1. Sockets, not
// curl, so that 16 clients at once time the server and not 16 process starts.
int rawRequest(const std::string& addr, const std::string& token, const std::string& method,
               const std::string& target, const std::string& body = "", std::string* reply = nullptr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\nCookie: quillmot_token=" +
                    token + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    off += static_cast<size_t>(n);
  }
  std::string in;
  char chunk[16 * 1024];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) in.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (in.size() < 12 || !in.starts_with("HTTP/1.1 ")) return -1;
  if (reply) {
    const size_t head = in.find("\r\n\r\n");
    *reply = head == std::string::npos ? "" : in.substr(head + 4);
  }
  return std::atoi(in.c_str() + 9);
}

// The wall time of "POST /submit" while n clients submit at once, each to
// a server of its own, turn after turn (16; 1 is the reference). Each
// client's first submit, a new session's first save, is left out. Counters:
// p50_ms, p99_ms and max_ms of the submits, held_over_1s (how many took a
// second or more) and submits.
void BM_SubmitUnderConcurrentClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kTurns = 12;
  std::vector<double> all;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::unique_ptr<resumeRun>> runs;
    for (int c = 0; c < clients; ++c) {
      runs.push_back(std::make_unique<resumeRun>());
      if (!runs.back()->start()) {
        state.SkipWithError("no port file");
        return;
      }
      for (int i = 0; i < kTurns; ++i) runs.back()->provider.Enqueue(qm::testing::ScriptedTurn().Text("Done."));
    }
    std::vector<std::vector<double>> lat(clients);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&, c] {
        resumeRun& run = *runs[c];
        ++ready;
        while (ready.load() < clients) std::this_thread::yield();
        for (int i = 0; i < kTurns && !failed; ++i) {
          const auto t0 = steady::now();
          const std::string body = nlohmann::json{{"input", fmt::format("step {} of the parser work", i)}}.dump();
          if (rawRequest(run.addr, run.token, "POST", "/submit", body) != 202) {
            failed = true;
            return;
          }
          if (i > 0) lat[c].push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
          const auto deadline = steady::now() + std::chrono::seconds(60);
          for (;;) {
            std::string reply;
            if (rawRequest(run.addr, run.token, "GET", "/status", "", &reply) == 200) {
              auto j = nlohmann::json::parse(reply, nullptr, false);
              if (j.is_object() && !j.value("running", true)) break;
            }
            if (steady::now() > deadline) {
              failed = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  if (failed || all.empty()) {
    state.SkipWithError("a submit or its turn failed");
    return;
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_ms"] = all[all.size() / 2];
  state.counters["p99_ms"] = all[all.size() * 99 / 100];
  state.counters["max_ms"] = all.back();
  state.counters["held_over_1s"] = static_cast<double>(std::count_if(all.begin(), all.end(), [](double ms) { return ms >= 1000; }));
  state.counters["submits"] = static_cast<double>(all.size());
}
BENCHMARK(BM_SubmitUnderConcurrentClients)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminateAfterResume(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double exit_ms = 0;
  for (auto _ : state) {
    resumeRun run;
    const std::string session = startWithConversation(run, n, state);
    if (session.empty()) return;
    if (run.http("POST", "/resume", nlohmann::json{{"path", session}}.dump()) != 204) {
      state.SkipWithError("resume refused");
      return;
    }
    const auto t0 = steady::now();
    ::kill(run.pid, SIGTERM);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    exit_ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
    run.pid = -1;
  }
  state.counters["exit_ms"] = exit_ms;
}
BENCHMARK(BM_TerminateAfterResume)->Arg(10)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TurnBesideIndexing(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool indexedFirst = state.range(1) != 0;
  double turn_ms = 0, turn_cpu = 0, indexed_ms = -1;
  for (auto _ : state) {
    resumeRun run;
    const std::string session = startWithConversation(run, n, state);
    if (session.empty()) return;
    for (int i = 0; i < 8; ++i) run.provider.Enqueue(qm::testing::ScriptedTurn().Text("The parser takes it now."));
    if (run.http("POST", "/resume", nlohmann::json{{"path", session}}.dump()) != 204) {
      state.SkipWithError("resume refused");
      return;
    }
    // One turn; false when it did not run to its end.
    auto turn = [&](size_t requestsBefore, std::string_view input) {
      if (run.http("POST", "/submit", nlohmann::json{{"input", input}}.dump()) != 202) return false;
      if (!run.provider.WaitForRequests(requestsBefore + 1, std::chrono::seconds(120))) return false;
      const auto deadline = steady::now() + std::chrono::seconds(120);
      while (run.running()) {
        if (steady::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return true;
    };
    // The first save after the resume hands the whole transcript to the catalog.
    const auto t0 = steady::now();
    if (!turn(0, "where does the parser start?")) {
      state.SkipWithError("the first turn did not end");
      return;
    }
    auto indexedBy = [&](steady::time_point deadline) {
      while (steady::now() < deadline) {
        if (catalogHolds(run.home, session, n + 1)) {
          indexed_ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    if (indexedFirst && !indexedBy(steady::now() + std::chrono::seconds(120))) {
      state.SkipWithError("the catalog never held the transcript");
      return;
    }
    const double cpu1 = cpuMs(run.pid);
    const auto t1 = steady::now();
    if (!turn(run.provider.Requests().size(), "and the closing bracket?")) {
      state.SkipWithError("the timed turn did not end");
      return;
    }
    turn_ms = std::chrono::duration<double, std::milli>(steady::now() - t1).count();
    turn_cpu = cpuMs(run.pid) - cpu1;
    // The indexing put off for the turn still ends.
    if (!indexedFirst && !indexedBy(steady::now() + std::chrono::seconds(120))) {
      state.SkipWithError("the catalog never held the transcript after the turn");
      return;
    }
  }
  state.counters["turn_ms"] = turn_ms;
  state.counters["turn_cpu_ms"] = turn_cpu;
  state.counters["indexed_ms"] = indexed_ms;
}
BENCHMARK(BM_TurnBesideIndexing)
    ->ArgsProduct({{20000}, {0, 1}})
    ->ArgNames({"messages", "indexed_first"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
