// A new user's first start of the program: what `quillmot serve` prints and
// where it listens, the configuration mistakes it tells (at start, in
// GET /status and in the turn's error), the provider failures it explains,
// and the commands its messages name. The program runs as a child process in
// a private home.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "program_child_test.h"
#include "serve/serve_mode.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace first_start {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

fs::path binDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using qm::apptest::eventually;
using qm::apptest::Reply;
using qm::apptest::shellQuote;

// A loopback socket that listens until it goes: a port nobody else takes meanwhile.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { release(); }
};

// A loopback listener that never answers: whatever connects is counted
// (connections wait in its backlog).
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    // Non-blocking: Taken() counts what is pending and must not wait for more.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // The connections made since the last call (each is closed).
  int Taken() {
    int count = 0;
    while (true) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
      if (c < 0) break;
      ::close(c);
      ++count;
    }
    return count;
  }
  ~SilentListener() { ::close(fd); }
};

class FirstStart : public qm::apptest::ServedProgramTest {
 protected:
  void SetUp() override { makeFolders("project"); }

  std::string scriptedConfig(std::string_view defaultModel, std::string_view extra = "") {
    return fmt::format(
        "default_model = \"{}\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\n"
        "model = \"scripted-model\"\n{}",
        defaultModel, provider_.OpenAIBaseURL(), extra);
  }

  // The scripted provider under two names: scripted/scripted-model and other/other-model.
  std::string twoModels(std::string_view defaultModel) {
    return scriptedConfig(defaultModel) + fmt::format(
                                              "\n[[providers]]\nname = \"other\"\nkind = \"openai\"\nbase_url = "
                                              "\"{}\"\nmodel = \"other-model\"\n",
                                              provider_.OpenAIBaseURL());
  }

  nlohmann::json frames() {
    auto replay = nlohmann::json::parse(http("GET", "/events/replay").body, nullptr, false);
    if (replay.is_object() && replay.contains("frames")) return replay["frames"];
    return nlohmann::json::array();
  }

  // The texts of the replay's frames of one kind.
  std::vector<std::string> texts(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& f : frames()) {
      if (f.value("kind", "") == kind) out.push_back(f.value("text", "") + " " + f.value("detail", ""));
    }
    return out;
  }

  // The turn_done frames of the replay.
  std::vector<nlohmann::json> turnsDone() {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
      if (f.value("kind", "") == "turn_done") out.push_back(f);
    }
    return out;
  }

  // Submits a turn and waits for its end: the error it ended with ("" when none).
  std::string turn(const std::string& input) {
    const size_t before = turnsDone().size();
    Reply submitted = http("POST", "/submit", nlohmann::json{{"input", input}}.dump());
    EXPECT_EQ(submitted.status, 202) << submitted.body << log();
    std::string err;
    EXPECT_TRUE(eventually([&] {
      const std::vector<nlohmann::json> done = turnsDone();
      if (done.size() <= before) return false;
      err = done.back().value("err", "");
      return true;
    })) << log();
    return err;
  }

};

// `quillmot <args> --help`.
std::string helpOf(const std::string& args);

bool contains(const std::vector<std::string>& list, std::string_view part) {
  for (const std::string& s : list) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string readmeText() { return ReadFile(fs::path(QM_SOURCE_DIR) / "README.md"); }

// The README's indented blocks (what a user types or writes), each with the
// paragraph that leads to it: the block's lines without their indent, blank
// lines inside kept.
struct ReadmeBlock {
  std::string lead;
  std::string text;
};
std::vector<ReadmeBlock> readmeBlocks() {
  std::istringstream in(readmeText());
  std::vector<ReadmeBlock> out;
  std::string line, paragraph, lead;
  size_t textIndent = 0, indent = 0;
  bool inside = false, afterBlank = true;
  const auto indentOf = [](const std::string& l) { return l.find_first_not_of(' '); };
  while (std::getline(in, line)) {
    const bool blank = indentOf(line) == std::string::npos;
    if (inside && (blank || indentOf(line) >= indent)) {
      out.back().text += blank ? "\n" : line.substr(indent) + "\n";
      continue;
    }
    if (inside) {
      while (out.back().text.ends_with("\n\n")) out.back().text.pop_back();
      inside = false;
    }
    if (blank) {
      if (!paragraph.empty()) lead = paragraph;
      paragraph.clear();
      afterBlank = true;
      continue;
    }
    // A block stands past the indent of the text around it (a list item's
    // text at 3 spaces, its blocks at 7; the top level's blocks at 4).
    if (afterBlank && !lead.empty() && indentOf(line) >= textIndent + 4) {
      indent = indentOf(line);
      out.push_back({lead, line.substr(indent) + "\n"});
      inside = true;
      continue;
    }
    if (paragraph.empty()) textIndent = line.starts_with("#") ? 0 : (std::isdigit(line[0]) ? 3 : indentOf(line));
    paragraph += (paragraph.empty() ? "" : " ") + line.substr(indentOf(line));
    afterBlank = false;
  }
  if (inside) {
    while (out.back().text.ends_with("\n\n")) out.back().text.pop_back();
  }
  return out;
}

// The first block whose leading paragraph holds lead ("" when none).
std::string readmeBlockAfter(std::string_view lead) {
  for (const ReadmeBlock& b : readmeBlocks()) {
    if (b.lead.find(lead) != std::string::npos) return b.text;
  }
  return "";
}

// The README's sample configuration: the block of its step 2.
std::string readmeSampleConfig() { return readmeBlockAfter("Name a model in `~/.quillmot/config.toml`"); }

// The inline command of the README that begins with prefix ("" when none).
std::string readmeInlineCommand(std::string_view prefix) {
  const std::string text = readmeText();
  const std::regex code("`([^`]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str().starts_with(prefix)) return (*it)[1];
  }
  return "";
}

// Once listening, the server says which address to open and where the token
// is, never the token; a bare port is a port on 127.0.0.1.
TEST_F(FirstStart, ServePrintsTheAddressToOpenAndReadsABarePortAsLoopback) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  HeldPort free;
  const int port = free.port;
  free.release();
  start({"--addr", std::to_string(port)});
  EXPECT_EQ(addr_, fmt::format("127.0.0.1:{}", port));
  const std::string want =
      fmt::format("open http://127.0.0.1:{}/ in a browser; the access token is in {}", port, (home_ / "serve-token").string());
  ASSERT_TRUE(eventually([&] { return log().find(want) != std::string::npos; })) << log();
  ASSERT_FALSE(token_.empty());
  EXPECT_EQ(log().find(token_), std::string::npos) << "the token was printed: " << log();
  EXPECT_EQ(log().find("listening beyond this machine"), std::string::npos) << log();
}

// The README's way in: install, configure a provider, serve a project folder
// outside the checkout with the installed program, open the printed address,
// one turn.
TEST_F(FirstStart, TheInstalledProgramServesAProjectOutsideTheCheckout) {
  const fs::path prefix = tmp_.Path() / "prefix";
  const std::string installed = qm::testing::CaptureCommand(
      "cmake --install " + shellQuote(QM_BUILD_DIR) + " --prefix " + shellQuote(prefix.string()) +
      " --component program >/dev/null 2>&1; echo $?");
  ASSERT_EQ(installed.substr(0, 1), "0") << installed;
  program_ = prefix / "bin" / "quillmot";
  ASSERT_TRUE(fs::exists(program_));
  ASSERT_TRUE(fs::exists(prefix / "bin" / "quillmot-desktop"));
  ASSERT_FALSE(qm::testing::PathWithin(ws_, QM_SOURCE_DIR)) << ws_ << " is inside the checkout " << QM_SOURCE_DIR;

  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the scripted model"));
  start();
  const std::string open = "open http://" + addr_ + "/ in a browser; the access token is in " +
                           (home_ / "serve-token").string();
  ASSERT_TRUE(eventually([&] { return log().find(open) != std::string::npos; })) << log();
  Reply page = http("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(turn("say hello"), "") << log();
  auto history = http("GET", "/history");
  EXPECT_NE(history.body.find("hello from the scripted model"), std::string::npos) << history.body;
  // The session belongs to the project folder the program started in.
  auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(qm::testing::PathWithin(status.value("sessionPath", ""), home_)) << status.dump();
}

// A server that cannot listen leaves no token file behind for a token it never used.
TEST_F(FirstStart, AFailedListenWritesNoTokenFile) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  HeldPort taken;
  start({"--addr", fmt::format("127.0.0.1:{}", taken.port)}, {}, false);
  (void)cmd_->Wait();
  ASSERT_TRUE(cmd_->ExitState().has_value()) << log();
  EXPECT_NE(cmd_->ExitState()->code, 0) << log();
  EXPECT_NE(log().find("listen tcp"), std::string::npos) << log();
  EXPECT_NE(log().find("omit --addr for a free port"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(home_ / "serve-token")) << log();
  cmd_.reset();
}

// A second server in a folder a live server serves says where the first is
// (at start and in GET /status); once the first is gone, a start without
// --addr takes the port the folder had, so an open page reconnects.
TEST_F(FirstStart, ASecondServerSaysWhereTheFirstIsAndARestartKeepsThePort) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  start();
  const std::string first = addr_;
  ASSERT_TRUE(eventually([&] { return log().find("open http://" + first) != std::string::npos; })) << log();
  auto other = cmd_;
  cmd_.reset();
  {
    std::lock_guard lock(logMu_);
    log_.clear();
  }
  start();
  ASSERT_NE(addr_, first);
  const std::string want = fmt::format("already serves this folder at http://{}/", first);
  EXPECT_TRUE(eventually([&] { return log().find(want) != std::string::npos; })) << log();
  auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(contains(status.value("loadWarnings", std::vector<std::string>{}), want)) << status.dump();
  stop();
  ::kill(other->Pid(), SIGTERM);
  (void)other->Wait();

  {
    std::lock_guard lock(logMu_);
    log_.clear();
  }
  start();
  EXPECT_EQ(addr_, first) << log();
  EXPECT_EQ(log().find("already serves this folder"), std::string::npos) << log();
}

// Password sign-in: without a password set the server refuses to start and
// says how to set one; with one, a browser asking for "/" is sent to the
// sign-in page.
TEST_F(FirstStart, PasswordSignInNeedsAPasswordAndLeadsToTheSignInPage) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  start({"--auth", "password"}, {}, false);
  (void)cmd_->Wait();
  ASSERT_TRUE(cmd_->ExitState().has_value()) << log();
  EXPECT_NE(cmd_->ExitState()->code, 0) << log();
  EXPECT_NE(log().find("--auth password needs a password, and none is set"), std::string::npos) << log();
  EXPECT_NE(log().find("password_hash"), std::string::npos) << log();
  EXPECT_NE(log().find((home_ / "config.toml").string()), std::string::npos) << log();
  // The remedy is plain text to copy: its lines and quotes as they are.
  EXPECT_NE(log().find("  [serve]\n  password_hash = \"$2y$...\"\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("\\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("\\\""), std::string::npos) << log();
  EXPECT_EQ(log().find("level=ERROR"), std::string::npos) << log();
  cmd_.reset();

  // The bcrypt hash of "pw" (cost 4).
  WriteFile(home_ / "config.toml",
            scriptedConfig("scripted/scripted-model") +
                "\n[serve]\npassword_hash = \"$2b$04$pGQqO5acbVCclxrUcGXy6eIqF0pJkF9MPaa/g7Lj1756LWCuCK4/S\"\n");
  WriteFile(home_ / "serve-token", "unused by a password server\n");
  start({"--auth", "password"});
  const std::string headers = qm::testing::CaptureCommand(
      "curl -s -o /dev/null -D - -H 'Accept: text/html,application/xhtml+xml' " + shellQuote("http://" + addr_ + "/"));
  EXPECT_NE(headers.find(" 302"), std::string::npos) << headers;
  EXPECT_NE(headers.find("ocation: /login"), std::string::npos) << headers;
  const std::string page = qm::testing::CaptureCommand("curl -s " + shellQuote("http://" + addr_ + "/login"));
  EXPECT_NE(page.find("Enter the password to continue"), std::string::npos) << page;
  EXPECT_NE(helpOf("serve").find("password_hash"), std::string::npos) << helpOf("serve");
}

// The README's way to a password hash, run as written with a password of
// the user's, gives a hash the sign-in takes (htpasswd is apache2-utils', in
// scripts/deps-test).
TEST_F(FirstStart, TheReadmesPasswordHashSignsIn) {
  std::string command = readmeInlineCommand("htpasswd ");
  ASSERT_NE(command.find("'your password'"), std::string::npos) << command;
  if (qm::testing::CaptureCommand("command -v htpasswd").empty()) {
    GTEST_SKIP() << "htpasswd is missing: scripts/setup test installs apache2-utils";
  }
  command.replace(command.find("'your password'"), 15, "'correct horse'");
  std::string hash = qm::testing::CaptureCommand(command + " 2>&1");
  hash.erase(hash.find_last_not_of("\n") + 1);
  ASSERT_TRUE(hash.starts_with("$2")) << hash;
  WriteFile(home_ / "config.toml",
            scriptedConfig("scripted/scripted-model") + "\n[serve]\npassword_hash = \"" + hash + "\"\n");
  start({"--auth", "password"});
  for (const auto& [password, signedIn] :
       {std::pair<std::string, bool>{"correct horse", true}, {"wrong horse", false}}) {
    const std::string headers =
        qm::testing::CaptureCommand("curl -s -o /dev/null -D - --data-urlencode " + shellQuote("password=" + password) +
                                    " " + shellQuote("http://" + addr_ + "/login"));
    EXPECT_EQ(headers.find("quillmot_session=") != std::string::npos, signedIn) << password << "\n" << headers;
  }
}

// The README's block for a headless user: sessions start in full access.
TEST_F(FirstStart, TheReadmesFullAccessBlockStartsSessionsWithoutApprovals) {
  const std::string block = readmeBlockAfter("sessions in the \"yolo\" mode");
  ASSERT_NE(block.find("[desktop]"), std::string::npos) << block;
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model") + "\n" + block);
  start();
  const auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_EQ(status.value("toolApprovalMode", ""), "yolo") << status.dump();
}

// A key refused at its first use is not "retried with backoff", and an
// endpoint that refuses connections is named with the reason and the wait
// on every retry frame, not as a stream that disconnected.
TEST_F(FirstStart, ProviderFailuresAreToldAsTheyHappened) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model", "api_key_env = \"SCRIPTED_KEY\"\n"));
  WriteFile(home_ / ".env", "SCRIPTED_KEY=sk-wrong\n");
  ::chmod((home_ / ".env").c_str(), 0600);
  provider_.Enqueue(qm::testing::ScriptedTurn::HTTPError(401, R"({"error":{"message":"invalid api key"}})"));
  start();
  const std::string err = turn("say hello");
  EXPECT_NE(err.find("the server rejected your API key. It is wrong or expired"), std::string::npos) << err;
  EXPECT_NE(err.find("(SCRIPTED_KEY from"), std::string::npos) << err;
  EXPECT_NE(err.find("invalid api key"), std::string::npos) << err;
  EXPECT_EQ(err.find("retried with backoff"), std::string::npos) << err;
  EXPECT_EQ(err.find("quillmot setup"), std::string::npos) << err;
  EXPECT_TRUE(texts("retrying").empty());
  stop();

  HeldPort gone;
  const int port = gone.port;
  gone.release();
  WriteFile(home_ / "config.toml",
            "default_model = \"down/m\"\n\n[[providers]]\nname = \"down\"\nkind = \"openai\"\nbase_url = "
            "\"http://127.0.0.1:" + std::to_string(port) + "/v1\"\nmodel = \"m\"\n");
  start();
  const std::string refused = turn("say hello");
  const std::string want = fmt::format("can't reach http://127.0.0.1:{} (connection refused); retry 1 of 10 in", port);
  const std::vector<std::string> retries = texts("retrying");
  ASSERT_EQ(retries.size(), 10u) << log();
  EXPECT_NE(retries[0].find(want), std::string::npos) << retries[0];
  EXPECT_NE(retries[1].find("; retry 2 of 10 in"), std::string::npos) << retries[1];
  // Nothing listens on this machine's port: each retry is made within a
  // second, by the waits the retry lines name.
  for (const std::string& r : retries) {
    std::smatch wait;
    ASSERT_TRUE(std::regex_search(r, wait, std::regex(R"( in ([0-9.]+) s)"))) << r;
    EXPECT_LE(std::stod(wait[1]), 1.0) << r;
  }
  // The counts agree: a retry notice counts retries, in the words and the
  // numbers of its frame; a stream attempt counts attempts of the answer,
  // each of which makes its own request retries.
  int attempts = 0;
  for (const auto& f : frames()) {
    const std::string kind = f.value("kind", "");
    if (kind == "retrying") {
      const std::string said = fmt::format("retry {} of {} in", f.value("retryAttempt", 0), f.value("retryMax", 0));
      EXPECT_NE(f.value("text", "").find(said), std::string::npos) << f.dump();
      EXPECT_EQ(f.value("retryMax", 0), 10) << f.dump();
    } else if (kind == "stream_attempt") {
      const auto a = f.value("streamAttempt", nlohmann::json::object());
      EXPECT_LE(a.value("attempt", 0), a.value("max", 0)) << f.dump();
      ++attempts;
    }
  }
  EXPECT_EQ(attempts, 1) << "a refused request is one attempt of the answer, retried as a request";
  EXPECT_NE(refused.find("connection refused"), std::string::npos) << refused;
}

// A provider that takes the connection and never answers is given up on
// after its first-byte wait (here a configured second), told as such, and
// the turn's retries end within five such waits.
TEST_F(FirstStart, AProviderThatNeverAnswersIsGivenUp) {
  SilentListener silent;
  WriteFile(home_ / "config.toml",
            fmt::format("default_model = \"silent/m\"\n\n[[providers]]\nname = \"silent\"\nkind = \"openai\"\n"
                        "base_url = \"http://127.0.0.1:{}/v1\"\nmodel = \"m\"\nfirst_byte_timeout_seconds = 1\n",
                        silent.port));
  start();
  const std::string err = turn("say hello");
  EXPECT_NE(err.find("silent did not answer within 1 s"), std::string::npos) << err;
  EXPECT_EQ(err.find("can't reach"), std::string::npos) << err;
  // Within five waits, by the program's own account of the time it took.
  std::smatch took;
  ASSERT_TRUE(std::regex_search(err, took, std::regex(R"(attempts, about ([0-9]+) s in all)"))) << err;
  EXPECT_LE(std::stoi(took[1]), 5) << err;
  // One count: the retry lines count to the retries made, and the error says
  // how often and how long in all, and what to check.
  const std::vector<std::string> retries = texts("retrying");
  ASSERT_FALSE(retries.empty()) << log();
  const size_t n = retries.size();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_NE(retries[i].find(fmt::format("silent did not answer within 1 s; retry {} of {} in", i + 1, n)),
              std::string::npos)
        << retries[i];
  }
  EXPECT_NE(err.find(fmt::format("({} attempts, about ", n + 1)), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("check that the provider is up and that http://127.0.0.1:{}/v1/chat/completions is its address",
                                 silent.port)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("raise first_byte_timeout_seconds"), std::string::npos) << err;
  EXPECT_GE(silent.Taken(), static_cast<int>(n + 1)) << "the retries made no new request";
}

// An answer that breaks off every time is retried as an answer, with one
// count: the attempts the events name are the ones made, the retry lines
// count to the last of them, and the turn's error says how many there were.
TEST_F(FirstStart, AnAnswerThatKeepsBreakingOffIsCountedOnce) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  for (int i = 0; i < 6; ++i) {
    provider_.Enqueue(qm::testing::ScriptedTurn().TextDeltas({"bit"}).End(qm::testing::ScriptedTurn::Ending::kCutBody));
  }
  start();
  const std::string err = turn("say hello");
  int begun = 0, most = 0;
  std::vector<std::string> lines;
  for (const auto& f : frames()) {
    if (f.value("kind", "") == "stream_attempt" && f["streamAttempt"].value("action", "") == "begin") {
      ++begun;
      most = f["streamAttempt"].value("max", 0);
    }
    if (f.value("kind", "") == "retrying") {
      EXPECT_EQ(f.value("retryMax", 0) + 1, most) << f.dump();
      lines.push_back(f.value("text", ""));
    }
  }
  EXPECT_EQ(begun, most) << "the events name a count of attempts the turn does not make";
  ASSERT_EQ(lines.size(), static_cast<size_t>(most - 1)) << log();
  EXPECT_NE(lines.back().find(fmt::format("retry {} of {} in", most - 1, most - 1)), std::string::npos) << lines.back();
  EXPECT_NE(err.find(fmt::format("the answer broke off on each of its {} attempts, about ", most)), std::string::npos)
      << err;
}

// A conversation that crosses the fold trigger is folded before the next
// request; what the model is told of its room afterwards is the room left
// after the fold, not the "0" measured just before it.
TEST_F(FirstStart, AfterAFoldTheModelIsToldTheRoomThatIsLeft) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model", "context_window = 16000\n"));
  std::string long_answer;
  for (int i = 0; long_answer.size() < 60000; ++i) long_answer += fmt::format("line {} of a long answer\n", i);
  provider_.Enqueue(qm::testing::ScriptedTurn().Text(long_answer));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("## Goal\n- answer the questions\n"));  // the summary
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("second answer"));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("third answer"));
  start();
  EXPECT_EQ(turn("first question"), "") << log();
  EXPECT_EQ(turn("second question"), "") << log();
  EXPECT_EQ(turn("third question"), "") << log();
  ASSERT_FALSE(texts("compaction_done").empty()) << log();
  const std::vector<qm::testing::Request> requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 4u) << log();
  EXPECT_NE(requests[1].body.find("compacting"), std::string::npos) << "the second request is the summary's";
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].body.find("second question"), std::string::npos) << i;
    EXPECT_EQ(requests[i].body.find("About 0 tokens of room remain"), std::string::npos) << i << ": " << requests[i].body;
  }
}

// The listen addresses: which are this machine's only (the others warn), and
// how a bare port reads.
TEST(ServeAddress, BarePortsAreLoopbackAndOnlyLoopbackHostsAreLocal) {
  struct Case {
    std::string given, listen;
    bool loopback;
  } cases[] = {
      {"46799", "127.0.0.1:46799", true},  {"127.0.0.1:0", "127.0.0.1:0", true}, {"[::1]:8080", "[::1]:8080", true},
      {"localhost:9", "localhost:9", true}, {"0.0.0.0:8080", "0.0.0.0:8080", false}, {":8080", ":8080", false},
      {"[::]:8080", "[::]:8080", false},   {"192.168.1.4:80", "192.168.1.4:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qm::serve::ListenAddress(c.given), c.listen) << c.given;
    EXPECT_EQ(qm::serve::LoopbackAddress(qm::serve::ListenAddress(c.given)), c.loopback) << c.given;
  }
}

// Broken configurations: each is told at start (a notice on the pane and in
// GET /status) and is the turn's error, instead of a key of a provider the
// user never named.
TEST_F(FirstStart, EachBrokenConfigurationIsToldAtStartInStatusAndInTheTurn) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> extraEnv;
    std::string notice;     // in a start notice and in GET /status's loadWarnings
    std::string turnError;  // in the turn's error; "" when the turn works
    std::string notInTurnError;
  };
  const std::vector<Case> cases = {
      {"no config.toml yet",
       [] {},
       {},
       "no configuration yet: write " + (home_ / "config.toml").string() +
           " naming your provider and its model (default_model and a [[providers]] entry; step 2 of the README's "
           "“A first start, step by step” shows one)",
       "no configuration yet: write " + (home_ / "config.toml").string(),
       "DEEPSEEK_API_KEY"},
      {"a misspelt key",
       [&] {
         WriteFile(home_ / "config.toml", "defualt_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = "
                                          "\"scripted\"\nkind = \"openai\"\nbase_url = \"" +
                                              provider_.OpenAIBaseURL() + "\"\nmodle = \"scripted-model\"\n");
       },
       {},
       "unknown key defualt_model; did you mean default_model?",
       "unknown key defualt_model; did you mean default_model?",
       ""},
      {"config.toml does not parse",
       [&] { WriteFile(home_ / "config.toml", "default_model = \"scripted/scripted-model\n"); },
       {},
       "user config " + (home_ / "config.toml").string() + " is invalid",
       "config.toml line 1: ",
       "DEEPSEEK_API_KEY"},
      {"default_model with a typo",
       [&] { WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-modle")); },
       {},
       "default_model \"scripted/scripted-modle\" names no configured model (configured: scripted); did you mean "
       "\"scripted/scripted-model\"?",
       "unknown model \"scripted/scripted-modle\"",
       ""},
      {"the key only in the shell's environment",
       [&] {
         WriteFile(home_ / "config.toml",
                   "default_model = \"far/far-model\"\n\n[[providers]]\nname = \"far\"\nkind = \"openai\"\n"
                   "base_url = \"https://models.example.com/v1\"\nmodel = \"far-model\"\napi_key_env = \"FAR_API_KEY\"\n");
       },
       {"FAR_API_KEY=sk-in-the-shell"},
       "FAR_API_KEY is set in the shell's environment, but provider keys are read from " + (home_ / ".env").string() +
           " only",
       "FAR_API_KEY is set in the shell's environment, but provider keys are read from",
       "sk-in-the-shell"},
      {".env readable by others",
       [&] {
         WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model", "api_key_env = \"SCRIPTED_KEY\"\n"));
         WriteFile(home_ / ".env", "SCRIPTED_KEY=sk-local\n");
         ::chmod((home_ / ".env").c_str(), 0644);
       },
       {},
       "credentials file " + (home_ / ".env").string() + " can be read by other users (mode 0644); run chmod 600",
       "",
       ""},
  };
  // Whatever would leave the machine goes through this proxy instead; a
  // provider with no key, or one the user never named, is never asked.
  SilentListener proxy;
  const std::string via = fmt::format("http://127.0.0.1:{}", proxy.port);
  extraEnv_ = {"HTTPS_PROXY=" + via, "HTTP_PROXY=" + via, "https_proxy=" + via, "http_proxy=" + via,
               "NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"};
  ASSERT_NE(ReadFile(fs::path(QM_SOURCE_DIR) / "README.md").find("\n## A first start, step by step\n"),
            std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    {
      std::lock_guard lock(logMu_);
      log_.clear();
    }
    c.arrange();
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the scripted model"));
    start({}, c.extraEnv);
    ASSERT_TRUE(eventually([&] { return contains(texts("notice"), c.notice); })) << nlohmann::json(texts("notice"));
    auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    std::vector<std::string> warnings = status.value("loadWarnings", std::vector<std::string>{});
    EXPECT_TRUE(contains(warnings, c.notice)) << status.dump();

    // At start, on the terminal (where a quote in it is escaped).
    if (c.notice.find('"') == std::string::npos) {
      EXPECT_NE(log().find(c.notice), std::string::npos) << log();
    }
    (void)http("GET", "/models");
    const std::string err = turn("say hello");
    (void)http("GET", "/status");
    EXPECT_EQ(proxy.Taken(), 0) << "a request left the machine";
    if (c.turnError.empty()) {
      EXPECT_EQ(err, "") << log();
    } else {
      EXPECT_NE(err.find(c.turnError), std::string::npos) << err;
      if (!c.notInTurnError.empty()) {
        EXPECT_EQ(err.find(c.notInTurnError), std::string::npos) << err;
      }
    }
    stop();
  }
}

// A configuration written while the server runs serves the next turn, and
// the pane is told; a file that does not parse keeps the running one.
TEST_F(FirstStart, AConfigurationWrittenWhileServingServesTheNextTurn) {
  start();
  auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(contains(status.value("loadWarnings", std::vector<std::string>{}), "no configuration yet")) << status.dump();

  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the scripted model"));
  EXPECT_EQ(turn("say hello"), "") << log();
  EXPECT_NE(http("GET", "/history").body.find("hello from the scripted model"), std::string::npos);
  EXPECT_TRUE(contains(texts("notice"), (home_ / "config.toml").string() + " changed")) << nlohmann::json(texts("notice"));
  EXPECT_TRUE(contains(texts("notice"), "turns now go to scripted/scripted-model")) << nlohmann::json(texts("notice"));
  status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_EQ(status.value("modelRef", ""), "scripted/scripted-model") << status.dump();
  EXPECT_FALSE(contains(status.value("loadWarnings", std::vector<std::string>{}), "no configuration yet"))
      << status.dump();

  WriteFile(home_ / "config.toml", "default_model = \"scripted/scripted-model\n");
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("still the scripted model"));
  EXPECT_EQ(turn("again"), "") << log();
  EXPECT_NE(http("GET", "/history").body.find("still the scripted model"), std::string::npos);
  EXPECT_TRUE(contains(texts("notice"), "the running configuration stays")) << nlohmann::json(texts("notice"));
  EXPECT_TRUE(contains(texts("notice"), "config.toml line 1")) << nlohmann::json(texts("notice"));
}

// The model each chat request of the scripted provider asked for whose
// last message is text, in order, from the request numbered from on.
std::vector<std::string> modelsAskedFor(const qm::testing::ScriptedProviderServer& provider, std::string_view text,
                                        size_t from) {
  std::vector<std::string> out;
  const auto requests = provider.Requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (!r.path.ends_with("/chat/completions")) continue;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) continue;
    const std::string last = body["messages"].back().dump();
    if (last.find(text) != std::string::npos) out.push_back(body.value("model", ""));
  }
  return out;
}

// A configuration the server started with and the user edits later: the
// copy of a working configuration the program keeps meanwhile is no edit of
// its own that would hide the user's.
TEST_F(FirstStart, AnEditOfTheStartingConfigurationServesTheNextTurn) {
  WriteFile(home_ / "config.toml", twoModels("scripted/scripted-model"));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "repair" / "config.toml.last-known-good"); })) << log();
  WriteFile(home_ / "config.toml", twoModels("other/other-model"));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("from the edited configuration"));
  const size_t asked = provider_.Requests().size();
  EXPECT_EQ(turn("after the edit"), "") << log();
  EXPECT_EQ(modelsAskedFor(provider_, "after the edit", asked), std::vector<std::string>{"other-model"});
  EXPECT_TRUE(contains(texts("notice"), "turns now go to other/other-model (was scripted/scripted-model)"))
      << nlohmann::json(texts("notice"));
}

// A message queued while a turn runs starts by itself when that turn ends:
// a configuration written meanwhile serves it, with the notice of what
// changed; one that does not parse keeps the running configuration, said.
// Either way the message runs once.
TEST_F(FirstStart, AMessageQueuedDuringATurnRunsOnTheConfigurationWrittenMeanwhile) {
  struct Case {
    std::string name;
    std::string written;
    std::string model;   // the queued message's
    std::string notice;  // said to the pane
  };
  const std::vector<Case> cases = {
      {"a new default_model", twoModels("other/other-model"), "other-model",
       "turns now go to other/other-model (was scripted/scripted-model)"},
      {"a file that does not parse", "default_model = \"other/other-model\n", "scripted-model",
       "the running configuration stays until the file is fixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    WriteFile(home_ / "config.toml", twoModels("scripted/scripted-model"));
    start();
    // The running turn answers slowly enough for the queue and the write.
    provider_.Enqueue(qm::testing::ScriptedTurn()
                          .TextDeltas({"the ", "first ", "answer ", "comes ", "slowly"})
                          .EventDelay(std::chrono::milliseconds(400)));
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("the queued answer"));
    const size_t before = turnsDone().size();
    const size_t asked = provider_.Requests().size();
    ASSERT_EQ(http("POST", "/submit", nlohmann::json{{"input", "the running message"}}.dump()).status, 202) << log();
    ASSERT_TRUE(provider_.WaitForRequests(asked + 1, std::chrono::seconds(20))) << log();
    const Reply queued =
        http("POST", "/inbox/items", nlohmann::json{{"input", "the queued message"}, {"intent", "followup"}}.dump());
    ASSERT_EQ(queued.status, 202) << queued.body;
    EXPECT_NE(queued.body.find("queued_followup"), std::string::npos) << queued.body;
    WriteFile(home_ / "config.toml", c.written);

    ASSERT_TRUE(eventually([&] { return turnsDone().size() >= before + 2; })) << log();
    const std::vector<nlohmann::json> done = turnsDone();
    EXPECT_EQ(done.back().value("err", ""), "") << log();
    EXPECT_EQ(modelsAskedFor(provider_, "the running message", asked), std::vector<std::string>{"scripted-model"});
    EXPECT_EQ(modelsAskedFor(provider_, "the queued message", asked), std::vector<std::string>{c.model});
    EXPECT_NE(http("GET", "/history").body.find("the queued answer"), std::string::npos);
    EXPECT_TRUE(contains(texts("notice"), c.notice)) << nlohmann::json(texts("notice"));
    auto inbox = nlohmann::json::parse(http("GET", "/inbox").body, nullptr, false);
    EXPECT_TRUE(inbox.is_object() && inbox.value("items", nlohmann::json::array()).empty()) << inbox.dump();
    stop();
  }
}

// A configuration written just as the running turn ends races the start of
// the message queued behind it: whichever comes first, the message runs
// once, the pane keeps answering, and the next turn goes to the model
// written.
TEST_F(FirstStart, AQueuedStartRacingAConfigurationWriteRunsOnce) {
  WriteFile(home_ / "config.toml", twoModels("scripted/scripted-model"));
  start();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool toOther = round % 2 == 0;
    provider_.Enqueue(qm::testing::ScriptedTurn()
                          .TextDeltas({"running ", "for ", "a ", "while"})
                          .EventDelay(std::chrono::milliseconds(150)));
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("the queued answer"));
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("the next answer"));
    const size_t before = turnsDone().size();
    const size_t asked = provider_.Requests().size();
    const std::string running = fmt::format("running {}", round), queuedText = fmt::format("queued {}", round);
    ASSERT_EQ(http("POST", "/submit", nlohmann::json{{"input", running}}.dump()).status, 202) << log();
    ASSERT_TRUE(provider_.WaitForRequests(asked + 1, std::chrono::seconds(20))) << log();
    ASSERT_EQ(http("POST", "/inbox/items", nlohmann::json{{"input", queuedText}, {"intent", "followup"}}.dump()).status,
              202);
    ASSERT_TRUE(eventually([&] { return turnsDone().size() >= before + 1; })) << log();
    WriteFile(home_ / "config.toml", twoModels(toOther ? "other/other-model" : "scripted/scripted-model"));
    ASSERT_TRUE(eventually([&] { return turnsDone().size() >= before + 2; })) << log();
    EXPECT_EQ(modelsAskedFor(provider_, queuedText, asked).size(), 1u);
    EXPECT_EQ(http("GET", "/status").status, 200);
    const std::string next = fmt::format("next {}", round);
    EXPECT_EQ(turn(next), "") << log();
    EXPECT_EQ(modelsAskedFor(provider_, next, asked),
              std::vector<std::string>{toOther ? "other-model" : "scripted-model"});
  }
}

// A background job keeps the runtime that started it: a configuration
// written meanwhile waits for the job, and the turns that run on the old
// one say so, with how to end the job; the first turn after the job ends
// runs on the configuration written. The waiting is said once per change.
TEST_F(FirstStart, AConfigurationWrittenWhileABackgroundJobRunsWaitsForItAndSaysSo) {
  WriteFile(home_ / "config.toml", twoModels("scripted/scripted-model"));
  start();
  ASSERT_EQ(http("POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204) << log();
  // The job runs until the test's marker appears in the workspace.
  const nlohmann::json job = {{"command", "while [ ! -e job-may-end ]; do sleep 0.1; done"},
                              {"run_in_background", true}};
  provider_.Enqueue(qm::testing::ScriptedTurn().ToolUse("bg1", "bash", {job.dump()}).StopReason("tool_use"));
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("the job runs"));
  EXPECT_EQ(turn("start a job"), "") << log();
  auto jobsRunning = [&] {
    auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
    return status.is_object() && status.contains("jobs");
  };
  ASSERT_TRUE(jobsRunning()) << http("GET", "/status").body;

  WriteFile(home_ / "config.toml", twoModels("other/other-model"));
  const std::string waiting =
      (home_ / "config.toml").string() +
      " changed; it is applied at the first turn start after the background job (bash-1) ends; until then turns "
      "still go to scripted/scripted-model. To end it sooner, ask the agent to stop it with kill_shell";
  const size_t asked = provider_.Requests().size();
  for (const std::string meanwhile : {"while the job runs", "still while it runs"}) {
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("on the old configuration"));
    EXPECT_EQ(turn(meanwhile), "") << log();
    EXPECT_EQ(modelsAskedFor(provider_, meanwhile, asked), std::vector<std::string>{"scripted-model"});
  }
  const std::vector<std::string> told = texts("notice");
  EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const std::string& t) { return t.starts_with(waiting); }), 1)
      << nlohmann::json(told);

  WriteFile(ws_ / "job-may-end", "");
  ASSERT_TRUE(eventually([&] { return !jobsRunning(); })) << http("GET", "/status").body;
  provider_.Enqueue(qm::testing::ScriptedTurn().Text("on the new configuration"));
  EXPECT_EQ(turn("after the job"), "") << log();
  EXPECT_EQ(modelsAskedFor(provider_, "after the job", asked), std::vector<std::string>{"other-model"});
  EXPECT_TRUE(contains(texts("notice"), "turns now go to other/other-model (was scripted/scripted-model)"))
      << nlohmann::json(texts("notice"));
}

// A goal runs turn after turn on its own: a configuration written during
// one of them serves the goal's next turn, which starts once, after the
// notice; the goal then goes on as it would have.
TEST_F(FirstStart, AGoalsNextTurnRunsOnTheConfigurationWrittenMeanwhile) {
  using qm::testing::ScriptedTurn;
  WriteFile(home_ / "config.toml", twoModels("scripted/scripted-model"));
  start();
  auto report = [](std::string_view status, std::string_view reason) {
    return nlohmann::json{{"status", status}, {"reason", reason}, {"next_action", "do the second step"}}.dump();
  };
  // The goal's first turn reports slowly enough for the write to land during it.
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("g1", "update_goal", {report("continue", "one step is left")})
                        .StopReason("tool_use")
                        .EventDelay(std::chrono::milliseconds(400)));
  provider_.Enqueue(ScriptedTurn().Text("the first step is done"));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("g2", "update_goal", {report("blocked", "only the user can pick the name")})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("waiting for the user"));
  ASSERT_EQ(http("POST", "/goal", nlohmann::json{{"goal", "ship the two steps"}}.dump()).status, 204) << log();
  const size_t before = turnsDone().size();
  const size_t asked = provider_.Requests().size();
  ASSERT_EQ(http("POST", "/submit", nlohmann::json{{"input", "start on the goal"}}.dump()).status, 202) << log();
  ASSERT_TRUE(provider_.WaitForRequests(asked + 1, std::chrono::seconds(20))) << log();
  WriteFile(home_ / "config.toml", twoModels("other/other-model"));

  auto goalStatus = [&] {
    auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
    return status.is_object() ? status.value("goalStatus", "") : std::string();
  };
  ASSERT_TRUE(eventually([&] { return turnsDone().size() >= before + 2 && goalStatus() != "running"; }))
      << goalStatus() << log();
  // Nothing more starts once the goal waits for the user.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(turnsDone().size(), before + 2) << log();
  std::vector<std::string> models;
  const auto requests = provider_.Requests();
  for (size_t i = asked; i < requests.size(); ++i) {
    if (!requests[i].path.ends_with("/chat/completions")) continue;
    auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    if (body.is_object()) models.push_back(body.value("model", ""));
  }
  EXPECT_EQ(models, (std::vector<std::string>{"scripted-model", "scripted-model", "other-model", "other-model"}));
  EXPECT_EQ(modelsAskedFor(provider_, "do the second step", asked), std::vector<std::string>{"other-model"});
  EXPECT_NE(http("GET", "/history").body.find("waiting for the user"), std::string::npos);
  EXPECT_TRUE(contains(texts("notice"), "turns now go to other/other-model (was scripted/scripted-model)"))
      << nlohmann::json(texts("notice"));
  for (const auto& done : turnsDone()) EXPECT_EQ(done.value("err", ""), "") << done.dump();
}

// With no configuration the first page a browser gets is this machine's
// set-up card, which shows the README's sample and where it goes; without
// the token it tells nothing but that it wants the token.
TEST_F(FirstStart, WithNoConfigurationTheSetUpCardShowsTheReadmesSample) {
  start();
  const Reply page = http("GET", "/");
  EXPECT_NE(page.body.find("This machine's server"), std::string::npos);
  EXPECT_EQ(page.body.find("Remote server"), std::string::npos);
  EXPECT_NE(page.body.find("Access token"), std::string::npos);
  const Reply anonymous = qm::apptest::curlWithToken(tmp_.Path() / "anon", addr_, "", "GET", "/provider-setup");
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  auto setup = nlohmann::json::parse(http("GET", "/provider-setup").body, nullptr, false);
  ASSERT_TRUE(setup.is_object());
  EXPECT_EQ(setup.value("configFile", ""), (home_ / "config.toml").string()) << setup.dump();
  EXPECT_EQ(setup.value("credentialsFile", ""), (home_ / ".env").string()) << setup.dump();
  EXPECT_EQ(setup.value("sample", ""), readmeSampleConfig()) << setup.dump();
  ASSERT_FALSE(readmeSampleConfig().empty());
}

// The card judges the configuration on disk now, the one the next turn runs
// on: written while it is open, the card gives way to the session, whose
// first turn answers without a restart.
TEST_F(FirstStart, AConfigurationWrittenWhileTheSetUpCardIsOpenOpensTheSession) {
  start();
  auto setup = nlohmann::json::parse(http("GET", "/provider-setup").body, nullptr, false);
  ASSERT_TRUE(setup.is_object());
  EXPECT_TRUE(setup.value("required", false)) << setup.dump();
  EXPECT_NE(http("GET", "/").body.find("This machine's server"), std::string::npos);

  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model", "api_key_env = \"SCRIPTED_KEY\"\n"));
  WriteFile(home_ / ".env", "SCRIPTED_KEY=sk-written\n");
  EXPECT_TRUE(eventually([&] {
    setup = nlohmann::json::parse(http("GET", "/provider-setup").body, nullptr, false);
    return setup.is_object() && !setup.value("required", true);
  })) << setup.dump() << log();
  const Reply front = http("GET", "/");
  EXPECT_NE(front.body.find("id=\"composer\""), std::string::npos) << "the session page opens";
  EXPECT_EQ(front.body.find("This machine's server"), std::string::npos);
  const auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_EQ(status.value("modelRef", ""), "scripted/scripted-model") << status.dump();

  provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the written provider"));
  EXPECT_EQ(turn("say hello"), "") << log();
  EXPECT_NE(http("GET", "/history").body.find("hello from the written provider"), std::string::npos);
  // The warning told at start is taken back, by its own text.
  std::string told, withdrawn;
  for (const auto& f : frames()) {
    if (f.value("kind", "") != "notice") continue;
    if (f.value("code", "") == "config.load_warning" && f.value("text", "").starts_with("no configuration yet")) {
      told = f.value("text", "");
    }
    if (f.value("code", "") == "config.warning_withdrawn") withdrawn = f.value("text", "");
  }
  EXPECT_FALSE(told.empty()) << frames().dump();
  EXPECT_EQ(withdrawn, "no longer holds: " + told) << frames().dump();
}

// A configured provider without its key is told at start, as a sentence on
// the terminal, and in GET /status, before any turn finds out.
TEST_F(FirstStart, AProviderWithoutItsKeyIsToldAtStart) {
  WriteFile(home_ / "config.toml",
            "default_model = \"far/m\"\n\n[[providers]]\nname = \"far\"\nkind = \"openai\"\n"
            "base_url = \"https://models.far.test/v1\"\nmodel = \"m\"\napi_key_env = \"FAR_API_KEY\"\n");
  start();
  const std::string told = "the provider far (model far/m) has no API key on this machine: put the line "
                           "FAR_API_KEY=<your key> into " + (home_ / ".env").string();
  EXPECT_TRUE(eventually([&] { return log().find("quillmot serve: " + told) != std::string::npos; })) << log();
  const auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_TRUE(contains(status.value("loadWarnings", std::vector<std::string>{}), told)) << status.dump();
}

// A model this server does not have is the asker's mistake: a 400 that
// says where the list is, typed or through the settings route.
TEST_F(FirstStart, AnUnknownModelIsRefusedAsTheAskersMistake) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  start();
  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/submit", R"({"input":"/model nosuch/model"})"},
                                   {"/model", R"({"ref":"nosuch/model"})"}}) {
    const Reply r = http("POST", path, body);
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("code", ""), "model.unknown") << r.body;
    EXPECT_NE(j.value("error", "").find("GET /models"), std::string::npos) << r.body;
  }
  const auto status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_EQ(status.value("modelRef", ""), "scripted/scripted-model") << "the model in force stays";
}

// The README's configure step, as written (only the provider's address is
// the scripted one's): the sample configuration, the key's line in .env and
// the README's chmod of it, run in a home where ~ is the user's. Nothing is
// wrong with it at start, the key reaches the provider, and the page's
// meters get what they need: a context window and a price.
TEST_F(FirstStart, TheReadmesSampleConfigurationFeedsTheMeters) {
  std::string sample = readmeSampleConfig();
  const std::string url = "https://api.example.com/v1";
  ASSERT_NE(sample.find(url), std::string::npos) << sample;
  sample.replace(sample.find(url), url.size(), provider_.OpenAIBaseURL());
  WriteFile(home_ / "config.toml", sample);
  std::string keyLine = readmeBlockAfter("and put the key itself in `~/.quillmot/.env`");
  ASSERT_NE(keyLine.find("_API_KEY="), std::string::npos) << keyLine;
  WriteFile(home_ / ".env", keyLine);
  ::chmod((home_ / ".env").c_str(), 0644);  // as a new file is made
  const std::string chmod = readmeInlineCommand("chmod ");
  ASSERT_EQ(chmod, "chmod 600 ~/.quillmot/.env");
  const fs::path user = tmp_.Path() / "user";
  fs::create_directories(user);
  fs::create_directory_symlink(home_, user / ".quillmot");
  EXPECT_EQ(qm::testing::CaptureCommand("env -u QUILLMOT_HOME HOME=" + shellQuote(user.string()) + " sh -c " +
                                        shellQuote(chmod) + " 2>&1; echo $?"),
            "0\n");
  EXPECT_EQ(fs::status(home_ / ".env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the scripted model").Usage(1200, 80));
  start();
  const auto started = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
  EXPECT_EQ(started.value("loadWarnings", nlohmann::json::array()), nlohmann::json::array()) << started.dump();
  EXPECT_EQ(turn("say hello"), "") << log();
  keyLine.erase(keyLine.find_last_not_of('\n') + 1);
  const std::vector<qm::testing::Request> asked = provider_.Requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().headers.Get("Authorization"), "Bearer " + keyLine.substr(keyLine.find('=') + 1));
  nlohmann::json status;
  EXPECT_TRUE(eventually([&] {
    status = nlohmann::json::parse(http("GET", "/status").body, nullptr, false);
    return status.is_object() && status.value("window", 0) > 0;
  })) << status.dump();
  EXPECT_EQ(status.value("window", 0), 128000) << status.dump();
  EXPECT_GT(status.value("used", 0), 0) << status.dump();
  const auto quote = status.value("sessionCostQuote", nlohmann::json::object());
  EXPECT_NE(quote.dump().find("USD"), std::string::npos) << status.dump();
}

// The README's "a turn from the shell", run as written (the port file it
// reads is this test's own): the event stream shows the turn.
TEST_F(FirstStart, TheReadmesTurnFromTheShellRunsAsWritten) {
  WriteFile(home_ / "config.toml", scriptedConfig("scripted/scripted-model"));
  start();
  std::string lines = readmeBlockAfter("A turn from the shell");
  bool started = false;
  for (const ReadmeBlock& b : readmeBlocks()) {
    if (b.lead.starts_with("A turn from the shell"))
      started = b.lead.find("--port-file /tmp/quillmot.port") != std::string::npos;
  }
  // It says how the server it talks to was started.
  EXPECT_TRUE(started);
  ASSERT_NE(lines.find("/tmp/quillmot.port"), std::string::npos) << lines;
  for (size_t at; (at = lines.find("/tmp/quillmot.port")) != std::string::npos;) {
    lines.replace(at, std::string("/tmp/quillmot.port").size(), (tmp_.Path() / "port").string());
  }
  // ~/.quillmot is the home the server runs with; or QUILLMOT_HOME names it.
  const fs::path user = tmp_.Path() / "user", elsewhere = tmp_.Path() / "elsewhere";
  fs::create_directories(user);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(home_, user / ".quillmot");
  fs::path script = tmp_.Path() / "turn.sh";
  WriteFile(script, lines + "sleep 8\nkill %1\n");
  const std::string envs[] = {"env -u QUILLMOT_HOME HOME=" + shellQuote(user.string()),
                              "env HOME=" + shellQuote(elsewhere.string()) + " QUILLMOT_HOME=" + shellQuote(home_.string())};
  for (const std::string& env : envs) {
    provider_.Enqueue(qm::testing::ScriptedTurn().Text("hello from the scripted model"));
    const std::string out = qm::testing::CaptureCommand("cd " + shellQuote(ws_.string()) + " && " + env + " bash " +
                                                        shellQuote(script.string()) + " 2>&1");
    EXPECT_NE(out.find("turn_done"), std::string::npos) << env << "\n" << out << log();
    EXPECT_NE(out.find("hello from the scripted model"), std::string::npos) << env << "\n" << out;
  }
}

// The README's configuration step starts by making the folder the files go
// into: run as written on a machine that never ran the program.
TEST(ProgramCommands, TheReadmesConfigureStepMakesTheFolderFirst) {
  std::string command = readmeBlockAfter("Make the folder first:");
  while (command.ends_with("\n")) command.pop_back();
  ASSERT_EQ(command, "mkdir -p ~/.quillmot");
  qm::testing::TempDir tmp;
  const std::string out = qm::testing::CaptureCommand("env -u QUILLMOT_HOME HOME=" + shellQuote(tmp.Path().string()) +
                                                      " sh -c " + shellQuote(command) + " 2>&1");
  EXPECT_TRUE(fs::is_directory(tmp.Path() / ".quillmot")) << out;
}

// The subcommands a help text lists.
std::set<std::string> subcommandsIn(const std::string& help) {
  std::set<std::string> out;
  const size_t at = help.find("Subcommands:\n");
  if (at == std::string::npos) return out;
  std::istringstream lines(help.substr(at + 13));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string word;
    if (words >> word) out.insert(word);
  }
  return out;
}

std::string helpOf(const std::string& args) {
  return qm::testing::CaptureCommand(shellQuote((binDir() / "quillmot").string()) + " " + args + " --help");
}

// Every "quillmot <command>" that a message, a written configuration comment,
// a document or the README names is a command of this build: listed by
// `quillmot --help` (and its second word by that command's own help).
TEST(ProgramCommands, EveryCommandAMessageOrTheReadmeNamesExists) {
  const std::set<std::string> top = subcommandsIn(helpOf(""));
  ASSERT_TRUE(top.count("serve")) << helpOf("");
  // "quillmot" followed by a word that is no command: prose about the program.
  const std::set<std::string> prose = {"archive", "binary", "failed", "home", "not", "when"};
  const std::regex mention(R"(quillmot ([a-z][a-z0-9-]*)(?: ([a-z][a-z0-9-]*))?)");
  const fs::path root = QM_SOURCE_DIR;
  std::vector<fs::path> files = {root / "README.md"};
  for (const char* dir : {"src", "apps"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || name.ends_with("_test.cc") || name.ends_with("_test.h") || name == "CMakeLists.txt" || name == "hot_text.txt") {
        continue;
      }
      if (ext == ".cc" || ext == ".h" || ext == ".md" || ext == ".toml" || ext == ".txt" || ext == ".html" ||
          ext == ".js") {
        files.push_back(e.path());
      }
    }
  }
  std::set<std::string> named;
  for (const fs::path& f : files) {
    const std::string text = ReadFile(f);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mention); it != std::sregex_iterator(); ++it) {
      const std::string word = (*it)[1];
      if (prose.count(word) || std::regex_match(word, std::regex("v[0-9]*"))) continue;
      named.insert(word);
      EXPECT_TRUE(top.count(word)) << f << " names `quillmot " << word << "`, which is no command of this build";
      const std::set<std::string> sub = top.count(word) ? subcommandsIn(helpOf(word)) : std::set<std::string>{};
      if (!sub.empty() && (*it)[2].matched) {
        EXPECT_TRUE(sub.count((*it)[2])) << f << " names `quillmot " << word << " " << (*it)[2] << "`";
      }
    }
  }
  EXPECT_TRUE(named.count("serve"));
  EXPECT_TRUE(named.count("plugin"));
}

// Every command the README has a user type (each block, and each inline
// command) is run by a test here, by another named test, or by the CI's
// smoke run; for the smoke run, the script that runs it is checked. A
// command added to the README and run by nothing fails here.
TEST(ProgramCommands, EveryCommandTheReadmeGivesIsRun) {
  struct Runner {
    std::string command;  // a block's first line, or the inline command
    std::string by;       // the test that runs it, or the smoke script
    std::string needle;   // what the smoke script holds ("" for a test)
  };
  const std::vector<Runner> runners = {
      {"scripts/run serve --port-file /tmp/quillmot.port", "scripts/smoke-serve", "/scripts/run\" serve --port-file"},
      {"scripts/test", ".ci/run", "\nbash scripts/test\n"},
      {"scripts/install", ".ci/run", "\nbash scripts/install "},
      {"scripts/install /usr/local", ".ci/run", "\nbash scripts/install "},
      {"mkdir -p ~/.quillmot", "ProgramCommands.TheReadmesConfigureStepMakesTheFolderFirst", ""},
      {"default_model = \"myprovider/mymodel\"", "FirstStart.TheReadmesSampleConfigurationFeedsTheMeters", ""},
      {"MYPROVIDER_API_KEY=sk-...", "FirstStart.TheReadmesSampleConfigurationFeedsTheMeters", ""},
      {"chmod 600 ~/.quillmot/.env", "FirstStart.TheReadmesSampleConfigurationFeedsTheMeters", ""},
      {"cd ~/my-project", "FirstStart.TheInstalledProgramServesAProjectOutsideTheCheckout", ""},
      {"quillmot serve", "FirstStart.TheInstalledProgramServesAProjectOutsideTheCheckout", ""},
      {"htpasswd -nbB x 'your password' | cut -d: -f2", "FirstStart.TheReadmesPasswordHashSignsIn", ""},
      {"quillmot --help", "ProgramCommands.HelpVersionAndMistakesAnswerOnTheTerminal", ""},
      {"quillmot serve --help", "ProgramCommands.HelpVersionAndMistakesAnswerOnTheTerminal", ""},
      {"quillmot-desktop --help", "ProgramCommands.DesktopHelpAnswersWithoutAWindow", ""},
      {"QUILLMOT_DEV=1", "the desktop window's test (apps/desktop_window_test.cc)", ""},
      {"TOKEN=$(cat \"${QUILLMOT_HOME:-$HOME/.quillmot}/serve-token\"); ADDR=$(cat /tmp/quillmot.port)",
       "FirstStart.TheReadmesTurnFromTheShellRunsAsWritten", ""},
      {"quillmot serve --port-file /tmp/quillmot.port", "FirstStart.TheReadmesTurnFromTheShellRunsAsWritten", ""},
      {"[desktop]", "FirstStart.TheReadmesFullAccessBlockStartsSessionsWithoutApprovals", ""},
      {"quillmot plugin migrate <name> --to-v2", "ProgramCommands.PluginMigrateRewritesAnOldManifestByItsInstalledName",
       ""},
  };
  std::set<std::string> given;
  for (const ReadmeBlock& b : readmeBlocks()) given.insert(b.text.substr(0, b.text.find('\n')));
  const std::string text = readmeText();
  const std::regex inlineCode("`([^`]+)`");
  const std::regex command(
      R"(^(scripts/[a-z-]+|quillmot(-desktop)?|mkdir|chmod|htpasswd|cd|curl|QUILLMOT_[A-Z_]+=\S*)( .*)?$)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), inlineCode); it != std::sregex_iterator(); ++it) {
    const std::string code = (*it)[1];
    // A program's or a list's bare name is no command given.
    if (std::regex_match(code, command) &&
        (code.find(' ') != std::string::npos || code.find('=') != std::string::npos)) {
      given.insert(code);
    }
  }
  std::set<std::string> known;
  for (const Runner& r : runners) {
    known.insert(r.command);
    EXPECT_TRUE(given.count(r.command)) << "the README no longer gives `" << r.command << "`: drop it here";
    if (!r.needle.empty()) {
      EXPECT_NE(ReadFile(fs::path(QM_SOURCE_DIR) / r.by).find(r.needle), std::string::npos)
          << r.by << " no longer runs `" << r.command << "`";
    }
  }
  for (const std::string& g : given) {
    EXPECT_TRUE(known.count(g)) << "the README gives `" << g
                                << "`, which nothing runs: run it in a test or the smoke run";
  }
}

// The remedy the plugin loader names for an old manifest is a command that
// does it: the manifest is rewritten as version 2 with the old bytes kept.
TEST(ProgramCommands, PluginMigrateRewritesAnOldManifestByItsInstalledName) {
  qm::testing::TempDir tmp;
  const fs::path home = tmp.Path() / "home";
  const fs::path pkg = tmp.Path() / "pkgs" / "deploy";
  fs::create_directories(pkg / "skills" / "ship");
  const std::string old = R"({"name":"deploy","skills":"skills"})";
  WriteFile(pkg / "quillmot-plugin.json", old);
  WriteFile(pkg / "skills" / "ship" / "SKILL.md", "---\nname: ship\ndescription: ships it\n---\nShip.\n");
  fs::create_directories(home);
  WriteFile(home / "plugin-packages.json",
            nlohmann::json{{"version", 1},
                           {"plugins",
                            {{{"name", "deploy"}, {"source", pkg.string()}, {"root", pkg.string()}, {"enabled", true}}}}}
                .dump());
  const std::string cmd = "QUILLMOT_HOME=" + shellQuote(home.string()) + " " +
                          shellQuote((binDir() / "quillmot").string()) + " plugin migrate ";
  const std::string unknown = qm::testing::CaptureCommand(cmd + "nosuch --to-v2 2>&1; echo \"exit $?\"");
  EXPECT_NE(unknown.find("plugin \"nosuch\" is not installed"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("exit 1"), std::string::npos) << unknown;

  const std::string out = qm::testing::CaptureCommand(cmd + "deploy --to-v2 2>&1; echo \"exit $?\"");
  EXPECT_NE(out.find("deploy: migrated quillmot-plugin.json to"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(pkg / "quillmot-plugin.json.bak"), old);
  auto migrated = nlohmann::json::parse(ReadFile(pkg / "quillmot-plugin.json"), nullptr, false);
  ASSERT_TRUE(migrated.is_object()) << ReadFile(pkg / "quillmot-plugin.json");
  EXPECT_FALSE(migrated.value("apiVersion", "").empty());
  EXPECT_EQ(migrated["contributes"]["skills"], nlohmann::json::array({"skills"}));

  // A second migration is refused: the manifest is version 2 now.
  const std::string again = qm::testing::CaptureCommand(cmd + "deploy --to-v2 2>&1; echo \"exit $?\"");
  EXPECT_NE(again.find("already uses"), std::string::npos) << again;
  EXPECT_NE(again.find("exit 1"), std::string::npos) << again;
}

// The package names of one of the scripts/deps* lists.
std::vector<std::string> PackageList(const std::string& name) {
  std::istringstream in(ReadFile(fs::path(QM_SOURCE_DIR) / "scripts" / name));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Whether an installed package starts a service: it ships a systemd service,
// socket or timer unit, or an init script that starts a daemon (the boot-time
// scripts that only set the kernel's parameters or make a folder start none).
std::string ServiceOf(const std::string& package) {
  const std::string files = qm::testing::CaptureCommand("dpkg -L " + shellQuote(package) + " 2>/dev/null");
  if (files.empty()) return "it is not installed, so it cannot be checked";
  std::istringstream in(files);
  std::string file;
  const std::regex unit(R"(^(/usr)?/lib/systemd/(system|user)/[^/]+\.(service|socket|timer)$)");
  while (std::getline(in, file)) {
    if (std::regex_match(file, unit)) return "it ships " + file;
    if (file.rfind("/etc/init.d/", 0) == 0 && ReadFile(file).find("start-stop-daemon") != std::string::npos) {
      return "its init script " + file + " starts a daemon";
    }
  }
  return "";
}

// A fresh machine, for apt: a dpkg status file holding only the essential and
// required packages of this machine and what those depend on (a minimal
// Debian as debootstrap makes it).
// The value of one field of a dpkg status stanza ("" when absent).
std::string StanzaField(const std::string& stanza, const std::string& field) {
  const std::string key = field + ": ";
  size_t at = key.size();
  if (stanza.compare(0, key.size(), key) != 0) {
    at = stanza.find("\n" + key);
    if (at == std::string::npos) return "";
    at += key.size() + 1;
  }
  return stanza.substr(at, stanza.find('\n', at) - at);
}

std::string MinimalSystemStatus() {
  std::map<std::string, std::string> installed;
  std::map<std::string, std::string> provider;
  {
    std::istringstream in(ReadFile("/var/lib/dpkg/status"));
    std::string stanza, line;
    const auto take = [&] {
      if (StanzaField(stanza, "Status") != "install ok installed") return;
      const std::string name = StanzaField(stanza, "Package");
      if (name.empty()) return;
      installed[name] = stanza;
      if (const std::string provides_list = StanzaField(stanza, "Provides"); !provides_list.empty()) {
        std::istringstream provides(provides_list);
        std::string item;
        while (std::getline(provides, item, ',')) {
          std::istringstream word(item);
          std::string virt;
          word >> virt;
          provider.emplace(virt, name);
        }
      }
    };
    while (std::getline(in, line)) {
      if (line.empty()) {
        take();
        stanza.clear();
      } else {
        stanza += line + "\n";
      }
    }
    take();
  }
  const auto depends = [&](const std::string& stanza) {
    std::vector<std::string> out;
    for (const char* field : {"Depends", "Pre-Depends"}) {
      std::istringstream list(StanzaField(stanza, field));
      std::string alternatives;
      while (std::getline(list, alternatives, ',')) {
        std::istringstream alts(alternatives);
        std::string alt;
        while (std::getline(alts, alt, '|')) {
          std::istringstream word(alt);
          std::string name;
          word >> name;
          name = name.substr(0, name.find(':'));
          if (installed.count(name)) { out.push_back(name); break; }
          if (provider.count(name)) { out.push_back(provider[name]); break; }
        }
      }
    }
    return out;
  };
  std::set<std::string> base;
  std::vector<std::string> todo;
  for (const auto& [name, stanza] : installed) {
    if (StanzaField(stanza, "Essential") == "yes" || StanzaField(stanza, "Priority") == "required") {
      base.insert(name);
      todo.push_back(name);
    }
  }
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    for (const std::string& dep : depends(installed[name])) {
      if (base.insert(dep).second) todo.push_back(dep);
    }
  }
  std::string status;
  for (const std::string& name : base) status += installed[name] + "\n";
  return status;
}

// The run command installs what building and running need, and none of it
// starts a service (the test servers are the test command's alone, the
// desktop's session bus the install command's): neither a package of
// scripts/deps nor anything it pulls in on a fresh machine. apt computes what
// a fresh machine would install, on this machine's package lists.
TEST(ProgramCommands, TheRunCommandsPackagesStartNoServiceOnAFreshMachine) {
  const std::vector<std::string> deps = PackageList("deps");
  ASSERT_GT(deps.size(), 10u);
  for (const std::string& package : PackageList("deps-desktop")) {
    EXPECT_EQ(std::find(deps.begin(), deps.end(), package), deps.end()) << package << " is the desktop's alone";
  }
  for (const std::string& package : deps) {
    EXPECT_EQ(ServiceOf(package), "") << package << " (scripts/deps) starts a service: it belongs in scripts/deps-test";
  }
  const std::string policy = qm::testing::CaptureCommand("apt-cache policy " + shellQuote(deps.front()) + " 2>&1");
  if (policy.find("Candidate:") == std::string::npos || policy.find("Candidate: (none)") != std::string::npos) {
    GTEST_SKIP() << "no apt package lists on this machine (apt-get update fetches them): " << policy;
  }
  qm::testing::TempDir dir;
  const fs::path status = dir.Path() / "status";
  {
    std::ofstream out(status);
    out << MinimalSystemStatus();
  }
  std::string names;
  for (const std::string& package : deps) names += " " + shellQuote(package);
  const std::string plan = qm::testing::CaptureCommand(
      "apt-get -s -o Dir::State::status=" + shellQuote(status.string()) + " install --no-install-recommends" + names + " 2>&1");
  std::istringstream lines(plan);
  std::string line;
  int pulled = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    // "Inst name [version]" upgrades a package the minimal system already has.
    if (!std::regex_search(line, m, std::regex(R"(^Inst (\S+) \()"))) continue;
    ++pulled;
    const std::string package = m[1];
    EXPECT_EQ(ServiceOf(package), "") << package << " is pulled in by scripts/deps on a fresh machine and starts a service";
  }
  ASSERT_GT(pulled, static_cast<int>(deps.size()) / 2) << plan;
  // The run command sets up from scripts/deps alone; the test command adds the rest.
  const fs::path root = QM_SOURCE_DIR;
  EXPECT_NE(ReadFile(root / "scripts" / "run").find("\"$root/scripts/setup\" >&2"), std::string::npos);
  EXPECT_NE(ReadFile(root / "scripts" / "install").find("\"$root/scripts/setup\" desktop"), std::string::npos);
  EXPECT_NE(ReadFile(root / "scripts" / "test").find("\"$root/scripts/setup\" test"), std::string::npos);
}

// The desktop program's help answers on the terminal without a window (no
// display here: a window could not even open).
// Both programs answer help and version in the usual spellings, and refuse
// what they do not know with their usage; a command that needs a subcommand
// lists them.
TEST(ProgramCommands, HelpVersionAndMistakesAnswerOnTheTerminal) {
  struct Case {
    std::string program, args;
    int exit;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"quillmot", "help", 0, {"Usage: quillmot", "serve", "plugin"}},
      {"quillmot", "--help", 0, {"Usage: quillmot", "serve", "plugin"}},
      {"quillmot", "serve --help", 0, {"--port-file", "restart listens on the port this folder had", "serve-token"}},
      {"quillmot", "-h", 0, {"Usage: quillmot"}},
      {"quillmot", "help serve", 0, {"--port-file", "restart listens on the port this folder had", "serve-token"}},
      {"quillmot", "-v", 0, {"quillmot v"}},
      {"quillmot", "--version", 0, {"quillmot v"}},
      {"quillmot", "--bogus", 109, {"--bogus", "Usage: quillmot"}},
      {"quillmot", "serve --bogus", 109, {"--bogus", "Usage:"}},
      {"quillmot", "plugin", 2, {"quillmot plugin: name what to do", "migrate"}},
      {"quillmot-desktop", "help", 0, {"Usage: quillmot-desktop"}},
      {"quillmot-desktop", "-h", 0, {"Usage: quillmot-desktop"}},
      {"quillmot-desktop", "-v", 0, {"quillmot-desktop v"}},
      {"quillmot-desktop", "--version", 0, {"quillmot-desktop v"}},
      {"quillmot-desktop", "--bogus", 2, {"\"--bogus\" is no option", "Usage: quillmot-desktop"}},
  };
  for (const Case& c : cases) {
    const std::string out = qm::testing::CaptureCommand(
        "cd /tmp && env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 " + shellQuote((binDir() / c.program).string()) + " " +
        c.args + " 2>&1; echo \"exit $?\"");
    EXPECT_NE(out.find(fmt::format("exit {}\n", c.exit)), std::string::npos) << c.program << " " << c.args << "\n" << out;
    for (const std::string& want : c.says) {
      EXPECT_NE(out.find(want), std::string::npos) << c.program << " " << c.args << ": " << want << "\n" << out;
    }
  }
}

// The run command builds what it runs: the server, none of the tests (from a
// bare clone those were most of the compilations), which scripts/test builds.
TEST(ProgramCommands, TheRunCommandBuildsTheServerAlone) {
  const std::string run = ReadFile(fs::path(QM_SOURCE_DIR) / "scripts" / "run");
  EXPECT_NE(run.find("\"$root/scripts/build\" \"$QM_PRESET\" quillmot >&2"), std::string::npos) << run;
  const std::string commands = qm::testing::CaptureCommand(
      "ninja -C " + shellQuote(QM_BUILD_DIR) + " -t commands quillmot 2>&1");
  ASSERT_NE(commands.find("apps/quillmot.cc"), std::string::npos) << commands.substr(0, 2000);
  EXPECT_EQ(commands.find("_test"), std::string::npos) << "the server's build compiles a test";
}

TEST(ProgramCommands, DesktopHelpAnswersWithoutAWindow) {
  const std::string out = qm::testing::CaptureCommand("env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 " +
                                                      shellQuote((binDir() / "quillmot-desktop").string()) +
                                                      " --help 2>&1; echo \"exit $?\"");
  EXPECT_NE(out.find("Usage: quillmot-desktop"), std::string::npos) << out;
  EXPECT_NE(out.find("frontend-next/dist"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace first_start
