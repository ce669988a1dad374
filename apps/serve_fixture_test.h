// The real `quillmot serve` in a process of its own, driven over HTTP on
// 127.0.0.1 with a scripted model: the fixture the black-box tests share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/provider_server.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qm::servetest {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// Running, not a zombie waiting for a parent that may never reap it.
inline bool processAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;  // the head, lower-cased
};

// A file's whole content, "" when it cannot be read.
// A file's bytes, or what was read before it failed: a /proc file of a process
// that goes mid-read fails with "No such process", which is not the test's fault.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  try {
    out.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
  }
  return out;
}

// A reply's body as JSON (discarded when it is not JSON).
inline nlohmann::json bodyOf(const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

inline std::string dechunk(std::string_view s) {
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    size_t eol = s.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    size_t n = std::stoul(std::string(s.substr(at, eol - at)), nullptr, 16);
    if (n == 0) break;
    out.append(s.substr(eol + 2, n));
    at = eol + 2 + n + 2;
  }
  return out;
}

// One request on a fresh connection to 127.0.0.1; a token goes in the gate's cookie.
// With a time limit, a reply not complete by then gives status 0.
inline Reply call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& token = "", const std::string& extra_header = "",
                  std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && limit.count() > 0) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return r;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  if (!token.empty()) req += "Cookie: quillmot_token=" + token + "\r\n";
  if (!extra_header.empty()) req += extra_header + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string buf;
  char chunk[16384];
  ssize_t n = 0;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) buf.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return r;  // the time limit passed first
  const size_t head = buf.find("\r\n\r\n");
  if (buf.size() < 12 || head == std::string::npos) return r;
  r.status = std::stoi(buf.substr(9, 3));
  std::string headers = buf.substr(0, head);
  for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = buf.substr(head + 4);
  r.headers = headers;
  if (headers.find("transfer-encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
  return r;
}

// The served conversation, an empty list when it cannot be read.
inline nlohmann::json historyAt(int port, const std::string& token = "") {
  auto r = call(port, "GET", "/history", "", token);
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

// A POST asked again while the pane answers 409: the turn before may still
// be landing. The last reply.
inline Reply postWhenIdle(int port, const std::string& target, const std::string& body,
                          const std::string& token = "") {
  Reply r;
  eventually([&] {
    r = call(port, "POST", target, body, token);
    return r.status != 409;
  });
  return r;
}

// A submit once the turn or command before has landed (postWhenIdle); the
// reply, without waiting for the answer.
inline Reply submitWhenIdle(int port, const std::string& input, const std::string& token = "") {
  return postWhenIdle(port, "/submit", nlohmann::json({{"input", input}}).dump(), token);
}

// Whether the conversation ends with the assistant's answer text.
inline bool answeredAt(int port, const std::string& text, const std::string& token = "") {
  auto h = historyAt(port, token);
  return !h.empty() && h.back().value("role", "") == "assistant" && h.back().value("content", "") == text;
}

// Submits and waits until the final answer is in the history.
inline void submitAt(int port, const std::string& input, const std::string& final_answer) {
  const Reply r = submitWhenIdle(port, input);
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return answeredAt(port, final_answer); })) << input;
}

// The pane's live event stream, transient events included.
class eventStream {
 public:
  explicit eventStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = fmt::format("GET /events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char chunk[16384];
      for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
        std::lock_guard l(mu_);
        buf_.append(chunk, static_cast<size_t>(n));
      }
      ended_ = true;
    });
  }
  ~eventStream() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // Whether the stream has ended (the server closed it).
  bool ended() const { return ended_; }
  // How often needle occurs in what the stream sent so far.
  size_t count(std::string_view needle) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (size_t at = buf_.find(needle); at != std::string::npos; at = buf_.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Every frame so far; chunk sizes of the transfer encoding are skipped.
  std::vector<nlohmann::json> frames() {
    std::string copy;
    {
      std::lock_guard l(mu_);
      copy = buf_;
    }
    std::vector<nlohmann::json> out;
    for (size_t at = copy.find("data: "); at != std::string::npos; at = copy.find("data: ", at + 1)) {
      const size_t end = copy.find('\n', at);
      if (end == std::string::npos) break;
      auto j = nlohmann::json::parse(copy.substr(at + 6, end - at - 6), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::string buf_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

// The port a server wrote to its port file ("host:port"); 0 when none came
// within limit.
inline int portFromFile(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string addr;
  if (!eventually(
          [&] {
            std::ifstream in(file);
            return static_cast<bool>(std::getline(in, addr)) && addr.find(':') != std::string::npos;
          },
          limit)) {
    return 0;
  }
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Starts `quillmot serve` with args in the folder cwd, under launcher when
// one is given (a program and its options, such as prlimit), with env set
// over this process's environment less the names in unset, and its output
// appended to log. The child's pid, or -1 when it could not be started.
inline pid_t spawnServe(const fs::path& cwd, const std::vector<std::string>& serveArgs,
                        const std::map<std::string, std::string>& env, const fs::path& log,
                        const std::vector<std::string>& launcher = {}, const std::set<std::string>& unset = {}) {
  std::vector<std::string> args = launcher;
  args.push_back(QM_QUILLMOT_BIN);
  args.push_back("serve");
  args.insert(args.end(), serveArgs.begin(), serveArgs.end());
  return qm::testing::SpawnWithEnv(args, cwd, env, log, unset);
}

// Requests to one pane on 127.0.0.1 carrying the token the fixture holds:
// what the served and the in-process fixtures offer their tests alike.
class PaneRequests {
 protected:
  Reply get(const std::string& target, const std::string& header = "") {
    return call(port_, "GET", target, "", token_, header);
  }
  Reply post(const std::string& target, const std::string& body) { return call(port_, "POST", target, body, token_); }
  Reply post(const std::string& target, const char* body) { return post(target, std::string(body)); }
  Reply post(const std::string& target, const nlohmann::json& body) { return post(target, body.dump()); }
  Reply postWhenIdle(const std::string& target, const std::string& body) {
    return servetest::postWhenIdle(port_, target, body, token_);
  }
  Reply submitOnly(const std::string& input) { return submitWhenIdle(port_, input, token_); }
  bool answered(const std::string& text) { return answeredAt(port_, text, token_); }

  int port_ = 0;
  // The token the helpers' requests carry; "" for none.
  std::string token_;
};

class ServeFixture : public ::testing::Test, protected PaneRequests {
 protected:
  // Every event of the pane so far, in order: each object with a "kind"
  // anywhere in the replay.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    auto j = nlohmann::json::parse(call(port_, "GET", "/events/replay", "", token_).body, nullptr, false);
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
      if (v.is_object()) {
        if (v.contains("kind") && v["kind"].is_string()) out.push_back(v);
        for (const auto& [k, child] : v.items()) walk(child);
      } else if (v.is_array()) {
        for (const auto& child : v) walk(child);
      }
    };
    if (!j.is_discarded()) walk(j);
    return out;
  }

  // A git workspace and a home whose config.toml uses the scripted provider:
  // top stands before the provider table, provider_extra inside it.
  void writeHome(std::string_view top = "", std::string_view provider_extra = "") {
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n{}[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
        "base_url = \"{}\"\nmodel = \"scripted-model\"\n{}",
        top, provider_.OpenAIBaseURL(), provider_extra);
  }
  void SetUp() override {
    writeHome();
    start();
  }
  // Stops the server (SIGTERM, then waits for it) and starts it again on the same home.
  void restart() {
    stopServer();
    fs::remove(tmp_.Path() / "port");
    start();
  }
  void stopServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Kills the server as a crash would (SIGKILL), reaps it and removes its
  // port file, so that a start after it waits for the new one.
  void kill9() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fs::remove(tmp_.Path() / "port");
  }
  // The approval requests of one tool on the replayed stream whose ids are not in seen.
  std::vector<nlohmann::json> approvalRequests(std::string_view tool, const std::set<std::string>& seen) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : events()) {
      if (e.value("kind", "") != "approval_request" || !e.contains("approval")) continue;
      const nlohmann::json& a = e["approval"];
      if (a.value("tool", "") == tool && !seen.contains(a.value("id", ""))) out.push_back(a);
    }
    return out;
  }
  void TearDown() override {
    stopServer();
    if (HasFailure()) {
      std::ifstream log(tmp_.Path() / "serve.log");
      std::stringstream text;
      text << log.rdbuf();
      ADD_FAILURE() << "serve's log:\n" << text.str();
    }
  }

  void start() {
    const fs::path portFile = tmp_.Path() / "port";
    std::vector<std::string> args = {"--auth", auth_, "--port-file", portFile.string()};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    std::map<std::string, std::string> env = {
        {"QUILLMOT_HOME", home_.string()}, {"QUILLMOT_STATE_HOME", home_.string()}, {"HOME", home_.string()}};
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    for (const std::string& k : unsetEnv_) env.erase(k);
    pid_ = spawnServe(ws_, args, env, tmp_.Path() / "serve.log", launcher_, unsetEnv_);
    ASSERT_GT(pid_, 0);
    port_ = portFromFile(portFile);
    ASSERT_GT(port_, 0);
  }
  // The token a server started with auth_ "token" keeps in home_/serve-token,
  // without its line end; "" when there is none.
  std::string servedToken() const {
    std::string token = readAll(home_ / "serve-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return token;
  }
  // The exit status of the server once it ended by itself within limit; -1 when it did not.
  int waitExit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  nlohmann::json history() { return historyAt(port_, token_); }
  std::string toolResult(const std::string& id) {
    for (const auto& m : history()) {
      if (m.value("role", "") == "tool" && m.value("toolCallId", "") == id) return m.value("content", "");
    }
    return "";
  }
  // Submits and waits until the final answer is in the history.
  void submit(const std::string& input, const std::string& final_answer) { submitAt(port_, input, final_answer); }

  qm::testing::TempDir tmp_;
  // "token" keeps the gate shut: the token is then in home_/serve-token.
  std::string auth_ = "none";
  // A program the server runs under (such as prlimit and its options), and
  // variables set for it besides the homes.
  std::vector<std::string> launcher_;
  std::map<std::string, std::string> extraEnv_;
  // Variables the server's environment goes without (the homes included).
  std::set<std::string> unsetEnv_;
  // Further options of serve.
  std::vector<std::string> extraArgs_;
  fs::path ws_ = tmp_.Path() / "ws";
  fs::path home_ = tmp_.Path() / "home";
  ScriptedProviderServer provider_;
  pid_t pid_ = -1;
};

}  // namespace qm::servetest
