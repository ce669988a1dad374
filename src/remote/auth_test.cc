// Passwords and keyboard-interactive answers against a libssh test server:
// a rejected password is asked for again and never sent twice.
#include "remote/auth.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "remote/client.h"
#include "testing/result_matchers.h"
#include "testing/ssh_auth_server.h"
#include "testing/temp_dir.h"

namespace qm::remote {
namespace {

using qm::testing::IsOk;
using qm::testing::SSHAuthServer;

class Answers : public SecretPrompt {
 public:
  explicit Answers(std::vector<std::string> a) : answers_(std::move(a)) {}
  Result<std::string> Ask(const Context&, SecretKind kind, const std::string&, const std::string&) override {
    kinds.push_back(SecretKindString(kind));
    if (answers_.empty()) return Fail(Error::New("cancelled"));
    auto a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }
  std::vector<std::string> kinds;

 private:
  std::vector<std::string> answers_;
};

class FixedSource : public SecretSource {
 public:
  explicit FixedSource(std::string v) : v_(std::move(v)) {}
  Result<std::string> Get() override {
    ++calls;
    return v_;
  }
  int calls = 0;

 private:
  std::string v_;
};

class AcceptAll : public HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const HostKeyQuestion&) override { return true; }
};

TEST(AuthTest, PasswordsAndKeyboardInteractive) {
  qm::testing::TempDir dir;
  platform::ScopedEnv env;
  env.Set("HOME", dir.Path().string()).Unset("SSH_AUTH_SOCK");
  AcceptAll accept;
  struct Case {
    std::string name;
    SSHAuthServer::Mode mode;
    std::string source;  // "" for none
    std::vector<std::string> answers;
    bool ok;
    std::vector<std::string> offered;
    size_t asked;
  };
  const Case cases[] = {
      {"wrong first answer", SSHAuthServer::Mode::Password, "", {"wrong", "right"}, true, {"wrong", "right"}, 2},
      {"rejected credential", SSHAuthServer::Mode::Password, "stale", {"right"}, true, {"stale", "right"}, 1},
      {"three wrong answers", SSHAuthServer::Mode::Password, "", {"a", "b", "c"}, false, {"a", "b", "c"}, 3},
      {"keyboard-interactive", SSHAuthServer::Mode::KeyboardInteractive, "", {"right"}, true, {"right"}, 1},
      {"keyboard-interactive retry", SSHAuthServer::Mode::KeyboardInteractive, "", {"no", "right"}, true,
       {"no", "right"}, 2},
      {"no prompt", SSHAuthServer::Mode::Password, "", {}, false, {}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SSHAuthServer server(dir.Path() / ("srv" + std::to_string(n++)), "right", c.mode);
    Options o;
    o.Host.Name = c.name;
    o.Host.HostName = "127.0.0.1";
    o.Host.Port = server.Port();
    o.Host.User = "tester";
    o.Host.IdentityFileNone = true;
    o.Auth.DisableAgent = true;
    auto answers = std::make_shared<Answers>(c.answers);
    if (c.name != "no prompt") o.Auth.Prompt = answers;
    std::shared_ptr<FixedSource> source;
    if (!c.source.empty()) o.Auth.Password = source = std::make_shared<FixedSource>(c.source);
    o.HostKeys = std::make_shared<HostKeyPolicy>();
    o.HostKeys->SystemKnownHosts = {(dir.Path() / "none").string()};
    o.HostKeys->ManagedPath = (dir.Path() / "kh").string();
    o.HostKeys->Prompt = &accept;
    auto client = Client::New(o);
    ASSERT_THAT(client, IsOk());
    auto r = (*client)->Start(Background());
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrAuthFailed)) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*client)->CurrentStatus().status, Status::Stopped) << c.name;
    }
    (*client)->Close();
    EXPECT_EQ(server.Offered(), c.offered) << c.name;
    EXPECT_EQ(answers->kinds.size(), c.asked) << c.name;
    if (source) {
      EXPECT_EQ(source->calls, 1) << c.name;
    }
  }
}

TEST(AuthTest, HelpersByName) {
  EXPECT_EQ(agentAddress("  /tmp/agent.sock \n"), "/tmp/agent.sock");
  EXPECT_EQ(agentAddress(""), R"(\\.\pipe\openssh-ssh-agent)");
  EXPECT_EQ(SecretKindString(SecretKind::Password), "password");
  EXPECT_EQ(SecretKindString(static_cast<SecretKind>(9)), "passphrase");
  ResolvedHost h;
  h.IdentityFileNone = true;
  EXPECT_TRUE(identityFiles(h).empty());
  h.IdentityFile = "/k";
  EXPECT_EQ(identityFiles(h), std::vector<std::string>{"/k"});
  h.IdentityFiles = {"/a", "/b"};
  EXPECT_EQ(identityFiles(h), (std::vector<std::string>{"/a", "/b"}));
  std::string s = "secret";
  wipeSecret(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace qm::remote
