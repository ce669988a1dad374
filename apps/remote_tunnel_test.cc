// A remote kernel reached through the SSH transport: the test's sshd on
// loopback stands for the far machine, `quillmot serve` is launched there over
// an exec channel, and a turn is driven with curl through a local forward,
// before and after the server restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/account.h"
#include "platform/env.h"
#include "remote/client.h"
#include "serve_fixture_test.h"
#include "testing/provider_server.h"
#include "testing/result_matchers.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace qm::remote {
namespace {

namespace fs = std::filesystem;
using qm::servetest::eventually;
using qm::testing::IsOk;

// Says yes to each host key question and counts them; nothing here refuses a second one. The
// test's checks on the count are what show that the key was asked about once and then remembered.
class AcceptOnce : public HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const HostKeyQuestion&) override {
    ++asked;
    return true;
  }
  std::atomic<int> asked{0};
};

// Quotes a string as one shell word. A single quote closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s', and an empty string still yields a word, ''.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns the HTTP status that -w prints, while the body goes to the file out. If popen fails the
// result is empty, which matches no expected code, so callers can simply compare or poll.
std::string curl(const std::string& addr, const std::string& token, const std::string& method, const std::string& path,
                 const std::string& body, const fs::path& out) {
  // Without this, a request that fails could leave the previous reply in place to be matched as if
  // it were new.
  fs::remove(out);
  std::string cmd = "curl -s --max-time 30 -o " + shq(out.string()) + " -w '%{http_code}' -X " + method + " -H " +
                    shq("Cookie: quillmot_token=" + token);
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary " + shq(body);
  cmd += " " + shq("http://" + addr + path);
  std::string code;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) code += buf;
  if (p != nullptr) pclose(p);
  return code;
}

// A missing file reads as an empty string, so polls on files not yet written just see no match.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RemoteTunnelTest, ServeLaunchedOverSSHIsDrivenThroughALocalForwardAcrossARestart) {
  qm::testing::TempDir tmp;
  fs::path local = tmp.Path() / "local-home";
  fs::path far = tmp.Path() / "far";
  fs::create_directories(local);
  fs::create_directories(far / "ws");
  fs::create_directories(far / "home");
  ASSERT_EQ(std::system(("git init -q " + (far / "ws").string()).c_str()), 0);
  platform::ScopedEnv env;
  // Keeps the user's own home and SSH agent out of the connection.
  env.Set("HOME", local.string()).Unset("SSH_AUTH_SOCK");

  qm::testing::ScriptedProviderServer provider;
  // One scripted reply is enough: the test submits a single turn and only replays its events after
  // the restart.
  provider.Enqueue(qm::testing::ScriptedTurn().Text("hello from the far side"));
  std::ofstream(far / "home" / "config.toml") << fmt::format(
      "default_model = \"scripted/scripted-model\"\n\n[[providers]]\nname = \"scripted\"\nkind = \"openai\"\n"
      "base_url = \"{}\"\nmodel = \"scripted-model\"\n",
      provider.OpenAIBaseURL());
  qm::testing::Sshd sshd(tmp.Path() / "sshd");

  AcceptOnce prompt;
  Options o;
  o.Host.Name = "far";
  o.Host.HostName = "127.0.0.1";
  o.Host.Port = sshd.Port();
  o.Host.User = platform::AccountUserName().empty() ? platform::Getenv("USER") : platform::AccountUserName();
  o.Host.IdentityFile = sshd.ClientKey().string();
  o.Host.IdentityFiles = {o.Host.IdentityFile};
  o.Auth.DisableAgent = true;
  o.HostKeys = std::make_shared<HostKeyPolicy>();
  // Nothing creates this file, so the first connection finds no known key and has to ask.
  o.HostKeys->SystemKnownHosts = {(local / "none").string()};
  o.HostKeys->ManagedPath = (tmp.Path() / "qm" / "remote" / "known_hosts").string();
  o.HostKeys->Prompt = &prompt;
  // Short delays let several reconnect attempts fit well inside the 30 second wait below.
  o.Backoff.Initial = std::chrono::milliseconds(50);
  o.Backoff.Max = std::chrono::milliseconds(200);
  // Declared before the client: its last events still reach them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> seen;
  auto client = Client::New(o);
  ASSERT_THAT(client, IsOk());
  Client& c = **client;
  auto unsub = c.Subscribe([&](const StatusEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.status);
    cv.notify_all();
  });
  ASSERT_THAT(c.Start(Background()), IsOk());
  EXPECT_EQ(prompt.asked, 1);
  // rfind with position 0 tests for a prefix: the accepted key must be the first entry, in the
  // bracketed host and port form.
  EXPECT_EQ(slurp(o.HostKeys->ManagedPath).rfind("[127.0.0.1]:" + std::to_string(sshd.Port()) + " ssh-ed25519 ", 0),
            0u);

  // Launched in the background on the far side; the launch returns at once.
  std::string launch = "(cd " + shq((far / "ws").string()) + " && QUILLMOT_HOME=" + shq((far / "home").string()) +
                       " QUILLMOT_STATE_HOME=" + shq((far / "home").string()) + " HOME=" + shq((far / "home").string()) +
                       " exec " + shq(QM_QUILLMOT_BIN) + " serve --addr 127.0.0.1:0 --auth token --token-file " +
                       shq((far / "token").string()) + " --port-file " + shq((far / "port").string()) + " --pid-file " +
                       shq((far / "pid").string()) + ") > " + shq((far / "serve.log").string()) +
                       " 2>&1 < /dev/null & echo started";
  auto launched = c.Exec(Background(), launch);
  ASSERT_THAT(launched, IsOk());
  // This is the exit code of the final echo, not of serve. A serve that fails to start shows up
  // only in the port file poll below, which prints its log.
  ASSERT_EQ(launched->ExitCode, 0) << launched->Stderr;
  auto sftp = c.SFTP();
  ASSERT_THAT(sftp, IsOk());
  std::string remoteAddr, token;
  ASSERT_TRUE(eventually([&] {
    auto r = (*sftp)->ReadFile(Background(), (far / "port").string(), 0);
    if (!r || r->Data.find(':') == std::string::npos) return false;
    remoteAddr = r->Data.substr(0, r->Data.find_first_of("\r\n"));
    return true;
  })) << slurp(far / "serve.log");
  // Read once without polling, so the token must be in place by the time the port file holds an
  // address.
  auto tok = (*sftp)->ReadFile(Background(), (far / "token").string(), 0);
  ASSERT_THAT(tok, IsOk());
  token = tok->Data.substr(0, tok->Data.find_first_of("\r\n"));
  // Waiting for the newline keeps a half-written number from being parsed as a shorter pid.
  ASSERT_TRUE(eventually([&] { return slurp(far / "pid").find('\n') != std::string::npos; }));
  int servePid = std::stoi(slurp(far / "pid"));
  // Serve runs in the background, so it is signalled here, also when a later ASSERT returns early.
  // Declared after the client and the temp folder, it is destroyed before them.
  struct StopServe {
    int pid;
    ~StopServe() { ::kill(pid, SIGTERM); }
  } stopServe{servePid};

  // Local port 0 leaves the choice to the system; the result holds the address actually bound,
  // which each later request uses.
  auto bound = c.Forwards().Add(forward::Spec{"serve:far", forward::Direction::Local, "127.0.0.1:0", remoteAddr});
  ASSERT_THAT(bound, IsOk());
  fs::path out = tmp.Path() / "reply";
  EXPECT_EQ(curl(*bound, token, "POST", "/submit", nlohmann::json{{"input", "hi"}}.dump(), out), "202") << slurp(out);
  // A 202 only means the turn was accepted, so its events are polled until the turn is done. The
  // curl call must come first in the condition, since it writes the file that slurp reads.
  ASSERT_TRUE(eventually([&] {
    return curl(*bound, token, "GET", "/events/replay", "", out) == "200" &&
           slurp(out).find("\"turn_done\"") != std::string::npos;
  })) << slurp(out) << slurp(far / "serve.log");
  EXPECT_NE(slurp(out).find("hello from the far side"), std::string::npos);
  EXPECT_EQ(curl(*bound, "wrong", "GET", "/events/replay", "", out), "401");

  // The server goes away and comes back: the same local port serves again.
  sshd.Kill();
  // Only sshd is restarted; serve is left alone, so the finished turn can still be replayed. The
  // client's options hold a fixed port, so sshd has to return on the same one.
  sshd.Start();
  {
    std::unique_lock lock(mu);
    // Looks for a drop followed by a recovery, as in Connected, Reconnecting, Connected. The size
    // check also keeps size() - 2 from wrapping around on a short list.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return seen.size() >= 3 && seen[seen.size() - 2] == Status::Reconnecting && seen.back() == Status::Connected;
    }));
  }
  // Still one question: the reconnect accepted the recorded key without asking again.
  EXPECT_EQ(prompt.asked, 1);
  // Polled because the forward need not answer at the instant the status turns to Connected.
  ASSERT_TRUE(eventually([&] {
    return curl(*bound, token, "GET", "/events/replay", "", out) == "200" &&
           slurp(out).find("\"turn_done\"") != std::string::npos;
  }));
  unsub();
  c.Close();
}

}  // namespace
}  // namespace qm::remote
