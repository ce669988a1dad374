// The bootstrap against Debian's sshd on loopback: the far side is this
// machine, its programs are small shell scripts standing in for the
// command-line program and npm, so every command really runs in a shell.
#include "remote/bootstrap/serve.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/env.h"
#include "remote/bootstrap/adapters.h"
#include "remote/bootstrap/fake_far_test.h"
#include "remote/bootstrap/install.h"
#include "remote/client.h"
#include "remote/sftpfs/sftpfs.h"
#include "testing/result_matchers.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace qm::remote::bootstrap {
namespace {

namespace fs = std::filesystem;
using qm::testing::IsOk;

class acceptAll final : public HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const HostKeyQuestion&) override { return true; }
};

class BootstrapServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", (tmp_.Path() / "local").string()).Unset("SSH_AUTH_SOCK");
    fs::create_directories(tmp_.Path() / "local");
    farBin_ = tmp_.Path() / "farbin";
    fs::create_directories(farBin_);
    // npm stands in as a script: it records its arguments and installs into its prefix.
    fakefar::WriteExecutable(farBin_ / "npm", "#!/bin/sh\n"
                                     "P=" + (tmp_.Path() / "npmprefix").string() +
                                         "\n"
                                         "if [ \"$1\" = prefix ]; then echo \"$P\"; exit 0; fi\n"
                                         "echo \"$@\" >> " + (tmp_.Path() / "npm.args").string() +
                                         "\n"
                                         "if [ -e " + (tmp_.Path() / "npm.fail").string() +
                                         " ]; then echo 'npm ERR! nothing here'; exit 1; fi\n"
                                         "mkdir -p \"$P/bin\" && cp " + (tmp_.Path() / "npm.payload").string() +
                                         " \"$P/bin/quillmot\" && chmod 755 \"$P/bin/quillmot\"\n");
    sshd_ = std::make_unique<qm::testing::Sshd>(tmp_.Path() / "sshd", 0, "",
                                                "PATH=" + farBin_.string() + ":/usr/bin:/bin");
    home_ = sshd_->Home();
    remote::Options o;
    o.Host.Name = "far";
    o.Host.HostName = "127.0.0.1";
    o.Host.Port = sshd_->Port();
    o.Host.User = platform::AccountUserName().empty() ? platform::Getenv("USER") : platform::AccountUserName();
    o.Host.IdentityFile = sshd_->ClientKey().string();
    o.Host.IdentityFiles = {o.Host.IdentityFile};
    o.Auth.DisableAgent = true;
    o.HostKeys = std::make_shared<HostKeyPolicy>();
    o.HostKeys->SystemKnownHosts = {(tmp_.Path() / "none").string()};
    o.HostKeys->ManagedPath = (tmp_.Path() / "known_hosts").string();
    o.HostKeys->Prompt = &accept_;
    auto c = Client::New(o);
    ASSERT_THAT(c, IsOk());
    client_ = std::move(*c);
    ASSERT_THAT(client_->Start(Background()), IsOk());
    conn_ = std::make_unique<ClientConn>(*client_);
    // The far shell sees the test's home and path.
    auto probe = client_->Exec(Background(), "printf %s \"$HOME\"");
    ASSERT_THAT(probe, IsOk());
    ASSERT_EQ(probe->Stdout, home_.string());
    localBin_ = tmp_.Path() / "local-quillmot";
    fakefar::WriteExecutable(localBin_, fakefar::FakeProgram("2.9.0"));
  }
  void TearDown() override {
    // The stand-in servers outlive their sessions; stop every one this test started.
    for (const auto& e : fs::recursive_directory_iterator(home_, fs::directory_options::skip_permission_denied)) {
      if (e.path().extension() == ".pid") {
        int pid = std::atoi(fakefar::Slurp(e.path()).c_str());
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
    for (int pid : stopped_) ::kill(pid, SIGKILL);
    if (client_) client_->Close();
  }

  Options upload(const std::string& workspace) {
    Options o;
    o.Workspace = workspace;
    o.Install = "upload";
    o.LocalBinary = localBin_.string();
    o.LocalOS = "linux";
    o.LocalArch = "amd64";
    o.Version = "v2.9.0";
    o.MinVersion = "2.0.0";
    o.Progress = [this](const std::string& step, const std::string& detail) {
      steps_.push_back(detail.empty() ? step : step + " " + detail);
    };
    return o;
  }
  qm::testing::TempDir tmp_;
  platform::ScopedEnv env_;
  fs::path farBin_, home_, localBin_;
  acceptAll accept_;
  std::unique_ptr<qm::testing::Sshd> sshd_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<ClientConn> conn_;
  std::vector<std::string> steps_;
  std::vector<int> stopped_;
};

TEST_F(BootstrapServeTest, UploadLaunchesOnceAndTheNextCallReusesTheRecordedServer) {
  fs::create_directories(home_ / "ws");
  auto first = EnsureServe(Background(), *conn_, upload("~/ws"));
  ASSERT_THAT(first, IsOk());
  const std::string ws = (home_ / "ws").string();
  EXPECT_EQ(first->Workspace, ws);
  EXPECT_EQ(first->State.Addr, "127.0.0.1:4321");
  EXPECT_EQ(first->State.Version, "2.9.0");
  EXPECT_EQ(first->Token.size(), 64u);
  EXPECT_TRUE(fakefar::Running(first->State.PID));
  EXPECT_EQ(steps_, (std::vector<std::string>{"detect", "install upload", "waiting_lock", "launch", "health_check",
                                              "ready 127.0.0.1:4321"}));
  const fs::path bin = home_ / ".quillmot" / "remote" / "bin" / "quillmot";
  ASSERT_TRUE(fs::exists(bin));
  EXPECT_EQ(fs::status(bin).permissions() & fs::perms::all, fs::perms(0755));
  StatePaths paths = pathsFor(home_.string(), ws);
  EXPECT_EQ(fs::status(paths.StateJSON).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(paths.TokenFile).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fakefar::Slurp(paths.TokenFile), first->Token + "\n");
  auto state = UnmarshalState(fakefar::Slurp(paths.StateJSON));
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->PID, first->State.PID);
  EXPECT_FALSE(fs::exists(paths.LockDir));

  // Reused: no install, no lock, the same server and token.
  fs::remove(bin);
  steps_.clear();
  auto second = EnsureServe(Background(), *conn_, upload("~/ws"));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->State.PID, first->State.PID);
  EXPECT_EQ(second->Token, first->Token);
  EXPECT_EQ(steps_, (std::vector<std::string>{"detect", "reuse 127.0.0.1:4321"}));
  EXPECT_FALSE(fs::exists(bin));

  // "~/" names another workspace text than "~/ws" and "~": a state file written
  // for one is not reused for the other.
  auto homeSlash = EnsureServe(Background(), *conn_, upload("~/"));
  ASSERT_THAT(homeSlash, IsOk());
  auto homeBare = EnsureServe(Background(), *conn_, upload("~"));
  ASSERT_THAT(homeBare, IsOk());
  EXPECT_NE(homeBare->State.PID, homeSlash->State.PID);
}

TEST_F(BootstrapServeTest, AutoFindsAProgramOnTheFarPathWithoutInstalling) {
  fs::create_directories(home_ / "ws");
  fs::create_symlink(localBin_, farBin_ / "quillmot");
  Options o = upload("ws");
  o.Install = "";
  auto got = EnsureServe(Background(), *conn_, o);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(steps_, (std::vector<std::string>{"detect", "waiting_lock", "launch", "health_check",
                                              "ready 127.0.0.1:4321"}));
  EXPECT_FALSE(fs::exists(home_ / ".quillmot" / "remote" / "bin" / "quillmot"));
  EXPECT_FALSE(fs::exists(tmp_.Path() / "npm.args"));
}

TEST_F(BootstrapServeTest, AWorkspaceNameCannotRunACommandOnTheFarShell) {
  const std::string name = "it's $(touch pwned) `touch pwned2`";
  fs::create_directories(home_ / name);
  auto got = EnsureServe(Background(), *conn_, upload("~/" + name));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Workspace, (home_ / name).string());
  for (const auto& e : fs::recursive_directory_iterator(tmp_.Path(), fs::directory_options::skip_permission_denied)) {
    EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(BootstrapServeTest, InstallModesFindInstallOrRefuseWithTheirMessages) {
  fs::create_directories(home_ / "ws");
  // An old program on the far path and nothing allowed: too old, with the cause.
  fakefar::WriteExecutable(farBin_ / "quillmot", fakefar::FakeProgram("1.9.0"));
  Options never = upload("ws");
  never.Install = "never";
  auto old = EnsureServe(Background(), *conn_, never);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Message(),
            "bootstrap: remote quillmot 1.9.0 is older than 2.0.0: bootstrap: quillmot not found on remote and "
            "serve_install = never");
  ASSERT_NE(As<KernelTooOldError>(old.error()), nullptr);
  EXPECT_EQ(As<KernelTooOldError>(old.error())->Found, "1.9.0");

  // npm installs the program's own version, and only that version counts.
  fakefar::WriteExecutable(tmp_.Path() / "npm.payload", fakefar::FakeProgram("2.9.0"));
  Options npm = upload("ws");
  npm.Install = "npm";
  auto viaNpm = EnsureServe(Background(), *conn_, npm);
  ASSERT_THAT(viaNpm, IsOk());
  EXPECT_EQ(fakefar::Slurp(tmp_.Path() / "npm.args"), "i -g quillmot@2.9.0\n");
  EXPECT_EQ(viaNpm->State.Version, "2.9.0");

  // Another version from npm is not taken for the pinned one.
  fs::remove(tmp_.Path() / "npmprefix" / "bin" / "quillmot");
  fakefar::WriteExecutable(tmp_.Path() / "npm.payload", fakefar::FakeProgram("2.8.0"));
  Options npmOther = upload("other");
  npmOther.Install = "npm";
  fs::create_directories(home_ / "other");
  auto wrong = EnsureServe(Background(), *conn_, npmOther);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "bootstrap: remote quillmot 1.9.0 is older than 2.0.0: bootstrap: quillmot not found after npm install "
            "(check remote PATH / npm prefix)");

  // An upload across platforms, and the automatic sequence's collected failures.
  fs::remove(farBin_ / "quillmot");
  fs::remove_all(tmp_.Path() / "npmprefix");
  std::ofstream(tmp_.Path() / "npm.fail") << "";
  Options cross = upload("other");
  cross.LocalOS = "windows";
  auto refused = EnsureServe(Background(), *conn_, cross);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "bootstrap: cannot upload: local binary is windows/amd64 but remote is linux/amd64; use serve_install = npm");
  Options autoMode = upload("other");
  autoMode.Install = "pip";
  autoMode.LocalBinary.clear();
  autoMode.FetchBinary = [](const Context&, const std::string&, const std::string&, const std::string&) {
    return Result<std::string>(std::string());
  };
  auto none = EnsureServe(Background(), *conn_, autoMode);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "bootstrap: automatic install failed: bootstrap: npm install failed: npm ERR! nothing here\n"
            "bootstrap: no local Quillmot CLI is available for upload\nbootstrap: downloaded binary is empty");
  // A download that fails its checks leaves nothing at the upload path.
  autoMode.FetchBinary = [](const Context&, const std::string&, const std::string&, const std::string&) {
    return Result<std::string>(Fail(Errorf("SHA-256 mismatch for quillmot-linux-amd64.tar.gz")));
  };
  auto bad = EnsureServe(Background(), *conn_, autoMode);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("bootstrap: fetch official linux/amd64 CLI: SHA-256 mismatch"),
            std::string::npos)
      << bad.error().Message();
  EXPECT_FALSE(fs::exists(home_ / ".quillmot" / "remote" / "bin" / "quillmot"));
}

TEST_F(BootstrapServeTest, AServerWhoseTokenIsGoneIsStoppedBeforeTheNextLaunch) {
  fs::create_directories(home_ / "ws");
  auto first = EnsureServe(Background(), *conn_, upload("ws"));
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(fakefar::Running(first->State.PID));
  stopped_.push_back(static_cast<int>(first->State.PID));
  fs::remove(first->State.TokenFile);
  auto second = EnsureServe(Background(), *conn_, upload("ws"));
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(second->State.PID, first->State.PID);
  EXPECT_NE(second->Token, first->Token);
  // The orphan got the stop command (the stand-in exits on SIGTERM).
  for (int i = 0; i < 50 && fakefar::Running(first->State.PID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fakefar::Running(first->State.PID));
}

TEST_F(BootstrapServeTest, TheLockFolderIsWaitedForTakenOverWhenStaleAndRefusedWhenAFile) {
  fs::create_directories(home_ / "ws");
  StatePaths paths = pathsFor(home_.string(), (home_ / "ws").string());
  fs::create_directories(paths.LockDir);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::ofstream(paths.LockOwner) << (now - 30) << ":" << std::string(64, 'a') << "\n";
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  auto waited = EnsureServe(ctx, *conn_, upload("ws"));
  cancel();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message().rfind("bootstrap: wait for serve lock: ", 0), 0u) << waited.error().Message();
  EXPECT_TRUE(fs::exists(paths.LockOwner));  // another holder's lock stays

  std::ofstream(paths.LockOwner) << (now - 61) << ":" << std::string(64, 'a') << "\n";
  auto taken = EnsureServe(Background(), *conn_, upload("ws"));
  ASSERT_THAT(taken, IsOk());
  EXPECT_FALSE(fs::exists(paths.LockDir));

  fs::create_directories(home_ / "ws2");
  StatePaths p2 = pathsFor(home_.string(), (home_ / "ws2").string());
  std::ofstream(p2.LockDir) << "a file";
  auto file = EnsureServe(Background(), *conn_, upload("ws2"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message().rfind("bootstrap: create serve lock: ", 0), 0u) << file.error().Message();
}

}  // namespace
}  // namespace qm::remote::bootstrap
