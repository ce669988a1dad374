// The attach pool against Debian's sshd on loopback, with a stand-in
// program uploaded as the far kernel: links and spaces are shared and
// counted, failures are never cached.
#include "remote/attach/pool.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "platform/account.h"
#include "platform/env.h"
#include "remote/bootstrap/fake_far_test.h"
#include "testing/result_matchers.h"
#include "testing/sshd.h"

namespace qm::remote::attach {
namespace {

namespace fs = std::filesystem;
namespace fake = qm::remote::bootstrap::fakefar;
using qm::testing::IsOk;

class acceptKeys final : public HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const HostKeyQuestion&) override {
    ++asked;
    return true;
  }
  std::atomic<int> asked{0};
};

class AttachPoolTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    user_ = platform::Getenv("USER").empty() ? std::string("root") : platform::Getenv("USER");
    env().Unset("SSH_AUTH_SOCK");
    sshd_ = std::make_unique<qm::testing::Sshd>(dir() / "sshd", 0, "", "PATH=/usr/bin:/bin");
    for (std::string ws : {"a", "b"}) fs::create_directories(sshd_->Home() / ws);
    fake::WriteExecutable(dir() / "local-quillmot", fake::FakeProgram("2.9.0"));
  }
  void TearDown() override {
    for (const auto& e : fs::recursive_directory_iterator(sshd_->Home(), fs::directory_options::skip_permission_denied)) {
      if (e.path().extension() == ".pid") ::kill(std::atoi(fake::Slurp(e.path()).c_str()), SIGKILL);
    }
  }
  Options options() {
    Options o;
    o.prompts.HostKey = keys_;
    o.Install = "upload";
    o.LocalBinary = (dir() / "local-quillmot").string();
    o.Version = "v2.9.0";
    o.Dial = [this](const std::string& host, const Prompts& p) -> Result<std::unique_ptr<Client>> {
      ++dials_;
      if (failDial_) return Fail(ErrAuthFailed);
      remote::Options c;
      c.Host.Name = host;
      c.Host.HostName = "127.0.0.1";
      c.Host.Port = sshd_->Port();
      c.Host.User = user_;
      c.Host.IdentityFile = sshd_->ClientKey().string();
      c.Host.IdentityFiles = {c.Host.IdentityFile};
      c.Auth.DisableAgent = true;
      c.HostKeys = std::make_shared<HostKeyPolicy>();
      c.HostKeys->SystemKnownHosts = {(dir() / "none").string()};
      c.HostKeys->ManagedPath = (dir() / "known_hosts").string();
      c.HostKeys->Prompt = p.HostKey.get();
      return Client::New(c);
    };
    return o;
  }

  std::string user_;
  std::unique_ptr<qm::testing::Sshd> sshd_;
  std::shared_ptr<acceptKeys> keys_ = std::make_shared<acceptKeys>();
  std::atomic<int> dials_{0};
  std::atomic<bool> failDial_{false};
};

TEST_F(AttachPoolTest, ConcurrentAttachesShareOneDialAndOneBootstrapAndReleasesCloseInTurn) {
  Pool pool(Background(), options());
  std::atomic<int> launches{0};
  Call counting;
  counting.Progress = [&](const std::string& step, const std::string&) {
    if (step == "launch") ++launches;
  };
  auto one = std::async(std::launch::async, [&] { return pool.Attach(Background(), " far ", "a", counting); });
  auto two = std::async(std::launch::async, [&] { return pool.Attach(Background(), "far", " a", counting); });
  auto e1 = one.get();
  auto e2 = two.get();
  ASSERT_THAT(e1, IsOk());
  ASSERT_THAT(e2, IsOk());
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(keys_->asked, 1);
  EXPECT_EQ(e1->Host, "far");
  EXPECT_EQ(e1->Addr, e2->Addr);
  EXPECT_EQ(e1->Token, e2->Token);
  EXPECT_EQ(e1->Workspace, (sshd_->Home() / "a").string());
  EXPECT_EQ(e1->Addr.rfind("127.0.0.1:", 0), 0u);

  // Another workspace on the same link: a second tunnel, no second dial.
  auto e3 = pool.Attach(Background(), "far", "b");
  ASSERT_THAT(e3, IsOk());
  EXPECT_EQ(dials_, 1);
  EXPECT_NE(e3->Addr, e1->Addr);
  auto states = pool.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states["far"].Panes, 3);
  EXPECT_EQ(states["far"].Status, 2);
  EXPECT_EQ(states["far"].Step, "");

  e1->Release();
  e1->Release();  // only the first acts
  EXPECT_EQ(pool.States()["far"].Panes, 2);
  e3->Release();
  EXPECT_EQ(pool.States()["far"].Panes, 1);
  e2->Release();
  EXPECT_TRUE(pool.States().empty());

  // The far server outlived its panes: the next attach reuses it.
  launches = 0;
  auto again = pool.Attach(Background(), "far", "a", counting);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(dials_, 2);
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(again->Token, e2->Token);
  again->Release();
}

TEST_F(AttachPoolTest, AFailedDialReachesEveryWaiterAndIsNotKept) {
  failDial_ = true;
  Pool pool(Background(), options());
  auto none = pool.Attach(Background(), "  ", "a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "attach: no host named");
  EXPECT_EQ(dials_, 0);
  auto failed = pool.Attach(Background(), "far", "a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrAuthFailed));
  EXPECT_TRUE(pool.States().empty());
  failDial_ = false;
  auto ok = pool.Attach(Background(), "far", "a");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(dials_, 2);
  ok->Release();
}

}  // namespace
}  // namespace qm::remote::attach
