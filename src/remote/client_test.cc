// The client against Debian's sshd on loopback: host keys, exec, SFTP, local
// and remote port forwards across a server restart, the agent, encrypted keys and a jump host.
#include "remote/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "platform/account.h"
#include "platform/env.h"
#include "platform/sockets.h"
#include "testing/result_matchers.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace qm::remote {
namespace {

using qm::testing::HasMessage;
using qm::testing::IsOk;
namespace fs = std::filesystem;

class CountingPrompt : public HostKeyPrompt {
 public:
  explicit CountingPrompt(bool accept) : accept(accept) {}
  Result<bool> Ask(const Context&, const HostKeyQuestion& q) override {
    std::lock_guard lock(mu);
    asked.push_back(q);
    return accept;
  }
  std::mutex mu;
  bool accept;
  std::vector<HostKeyQuestion> asked;
};

class ScriptedSecrets : public SecretPrompt {
 public:
  explicit ScriptedSecrets(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  Result<std::string> Ask(const Context&, SecretKind kind, const std::string& label, const std::string& file) override {
    asked.push_back(SecretKindString(kind) + " " + label + " " + file);
    if (answers_.empty()) return Fail(Error::New("cancelled"));
    std::string a = answers_.front();
    answers_.erase(answers_.begin());
    return a;
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> answers_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string currentUser() {
  std::string u = platform::AccountUserName();
  return u.empty() ? platform::Getenv("USER") : u;
}

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = dir_.Path() / "local-home";
    fs::create_directories(local_);
    env_.Set("HOME", local_.string()).Unset("SSH_AUTH_SOCK");
    sshd_ = std::make_unique<qm::testing::Sshd>(dir_.Path() / "sshd");
    managed_ = dir_.Path() / "qm" / "remote" / "known_hosts";
    prompt_ = std::make_shared<CountingPrompt>(true);
  }

  std::shared_ptr<HostKeyPolicy> policy(HostKeyPrompt* p) {
    auto pol = std::make_shared<HostKeyPolicy>();
    pol->SystemKnownHosts = {(local_ / "none").string()};
    pol->ManagedPath = managed_.string();
    pol->Prompt = p;
    return pol;
  }

  ResolvedHost host(const qm::testing::Sshd& s) {
    ResolvedHost h;
    h.Name = "test";
    h.HostName = "127.0.0.1";
    h.Port = s.Port();
    h.User = currentUser();
    h.IdentityFile = s.ClientKey().string();
    h.IdentityFiles = {h.IdentityFile};
    return h;
  }

  Options options(HostKeyPrompt* p) {
    Options o;
    o.Host = host(*sshd_);
    o.Auth.DisableAgent = true;
    o.HostKeys = policy(p);
    o.Backoff.Initial = std::chrono::milliseconds(50);
    o.Backoff.Max = std::chrono::milliseconds(200);
    return o;
  }

  std::unique_ptr<Client> started(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_THAT(c, IsOk());
    if (!c) return nullptr;
    auto r = (*c)->Start(Background());
    EXPECT_THAT(r, IsOk());
    return std::move(*c);
  }

  qm::testing::TempDir dir_;
  fs::path local_;
  fs::path managed_;
  platform::ScopedEnv env_;
  std::unique_ptr<qm::testing::Sshd> sshd_;
  std::shared_ptr<CountingPrompt> prompt_;
};

TEST_F(SshdTest, FirstKeyIsAskedRecordedAndThenKnown) {
  auto c = started(options(prompt_.get()));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(prompt_->asked.size(), 1u);
  EXPECT_EQ(prompt_->asked[0].KeyType, "ssh-ed25519");
  EXPECT_EQ(prompt_->asked[0].Fingerprint.rfind("SHA256:", 0), 0u);
  std::string line = slurp(managed_);
  EXPECT_EQ(line.rfind("[127.0.0.1]:" + std::to_string(sshd_->Port()) + " ssh-ed25519 ", 0), 0u) << line;
  EXPECT_EQ(slurp(sshd_->Dir() / "host_ed25519.pub").substr(0, 80).substr(12, 40), line.substr(line.find("ssh-ed25519 ") + 12, 40));
  EXPECT_EQ(c->CurrentStatus().status, Status::Connected);

  auto r = c->Exec(Background(), "echo out; echo err >&2; exit 3");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_EQ(r->ExitCode, 3);

  // A cancelled wait returns at once; the remote command runs on.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto slow = c->Exec(ctx, "sleep 2; touch " + (sshd_->Home() / "slept").string());
  cancel();
  EXPECT_FALSE(slow);
  c->Close();

  auto again = started(options(prompt_.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(prompt_->asked.size(), 1u);
  EXPECT_EQ(slurp(managed_), line);
}

TEST_F(SshdTest, HostKeyRefusalsStopTheClientAndAppendNothing) {
  std::string label = currentUser() + "@127.0.0.1:" + std::to_string(sshd_->Port());
  // Record the current key, then let the server present another one.
  started(options(prompt_.get()))->Close();
  std::string recorded = slurp(managed_);
  sshd_->Kill();
  sshd_->RotateHostKey();
  sshd_->Start();

  CountingPrompt decline(false);
  struct Case {
    HostKeyPrompt* prompt;
    bool clearRecord;
    std::string want;
  };
  const Case cases[] = {
      {prompt_.get(), false, "remote: host key mismatch for " + label + ": presented SHA256:"},
      {&decline, true, "remote: host key rejected for " + label},
      {nullptr, true, "remote: host key rejected for " + label + ": unknown host key SHA256:"},
  };
  for (const auto& c : cases) {
    if (c.clearRecord) std::ofstream(managed_, std::ios::trunc) << "";
    auto client = Client::New(options(c.prompt));
    ASSERT_THAT(client, IsOk());
    auto r = (*client)->Start(Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    EXPECT_EQ((*client)->CurrentStatus().status, Status::Stopped);
    EXPECT_EQ(slurp(managed_), c.clearRecord ? "" : recorded);
  }
  EXPECT_EQ(prompt_->asked.size(), 1u);
  EXPECT_EQ(decline.asked.size(), 1u);
  auto mismatch = Client::New(options(prompt_.get()));
  std::ofstream(managed_, std::ios::trunc) << recorded;
  auto r = (*mismatch)->Start(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHostKeyMismatch));
  EXPECT_NE(r.error().Message().find("; known_hosts records a different key (" + managed_.string() + ":1)"),
            std::string::npos)
      << r.error().Message();
}

TEST_F(SshdTest, RemoteFilesOverSFTP) {
  auto c = started(options(prompt_.get()));
  ASSERT_NE(c, nullptr);
  auto sftp = c->SFTP();
  ASSERT_THAT(sftp, IsOk());
  auto& fsys = **sftp;
  fs::path home = sshd_->Home();
  std::ofstream(home / "ten") << "0123456789";
  std::ofstream(home / "eleven") << "0123456789A";
  struct Case {
    std::string file;
    std::string data;
    bool truncated;
  };
  for (const Case& k : {Case{"ten", "0123456789", false}, Case{"eleven", "0123456789", true}}) {
    auto r = fsys.ReadFile(Background(), (home / k.file).string(), 10);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Data, k.data);
    EXPECT_EQ(r->Truncated, k.truncated);
    EXPECT_EQ(r->kind, sftpfs::Kind::Text);
  }
  EXPECT_FALSE(fsys.ReadFile(Background(), (home / "missing").string(), 0));

  // Over an existing file: replaced in one piece, with the mode asked for, and no temporary left.
  std::ofstream(home / "notes.txt") << "old";
  ASSERT_THAT(fsys.WriteFileAtomic(Background(), (home / "notes.txt").string(), "new content", 0640), IsOk());
  EXPECT_EQ(slurp(home / "notes.txt"), "new content");
  EXPECT_EQ(fs::status(home / "notes.txt").permissions() & fs::perms::all, fs::perms(0640));
  for (const auto& e : fs::directory_iterator(home)) {
    EXPECT_EQ(e.path().filename().string().find("quillmot-"), std::string::npos) << e.path();
  }

  // A final rename that cannot succeed leaves what stood there as it was.
  fs::create_directories(home / "taken" / "sub");
  std::ofstream(home / "taken" / "sub" / "f") << "kept";
  EXPECT_FALSE(fsys.WriteFileAtomic(Background(), (home / "taken").string(), "x", 0600));
  EXPECT_EQ(slurp(home / "taken" / "sub" / "f"), "kept");
  for (const auto& e : fs::directory_iterator(home)) {
    EXPECT_EQ(e.path().filename().string().find("quillmot-"), std::string::npos) << e.path();
  }

  // An upload from a reader, larger than one write: all of it or nothing.
  const std::string big = [] {
    std::string out;
    for (int i = 0; out.size() < 200000; ++i) out += std::to_string(i) + "\n";
    return out;
  }();
  std::ofstream(home / "upload.bin") << "before";
  size_t at = 0;
  auto fromBig = [&](char* buf, size_t size) -> Result<size_t> {
    const size_t n = std::min<size_t>({size, big.size() - at, 7000});
    std::memcpy(buf, big.data() + at, n);
    at += n;
    return n;
  };
  auto up = fsys.UploadAtomic(Background(), (home / "upload.bin").string(), fromBig, 0600);
  ASSERT_THAT(up, IsOk());
  EXPECT_EQ(*up, static_cast<int64_t>(big.size()));
  EXPECT_EQ(slurp(home / "upload.bin"), big);
  EXPECT_EQ(fs::status(home / "upload.bin").permissions() & fs::perms::all, fs::perms(0600));
  // A reader that fails half way leaves the target as it was and no temporary behind.
  at = 0;
  auto failing = [&](char* buf, size_t size) -> Result<size_t> {
    if (at > 50000) return Fail(Error::New("source went away"));
    return fromBig(buf, size);
  };
  EXPECT_THAT(fsys.UploadAtomic(Background(), (home / "upload.bin").string(), failing, 0600),
              HasMessage("source went away"));
  EXPECT_EQ(slurp(home / "upload.bin"), big);
  for (const auto& e : fs::directory_iterator(home)) {
    EXPECT_EQ(e.path().filename().string().find("quillmot-"), std::string::npos) << e.path();
  }

  auto st = fsys.Stat(Background(), "/");
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->Name, "/");
  EXPECT_TRUE(st->IsDir);
  auto real = fsys.RealPath(Background(), "~/notes.txt");
  ASSERT_THAT(real, IsOk());
  EXPECT_EQ(*real, fs::canonical(home / "notes.txt").string());

  // MkdirExclusive is a lock: the second one fails.
  ASSERT_THAT(fsys.MkdirAll(Background(), (home / "a/b/c").string()), IsOk());
  ASSERT_THAT(fsys.MkdirExclusive(Background(), (home / "a/lock").string()), IsOk());
  EXPECT_FALSE(fsys.MkdirExclusive(Background(), (home / "a/lock").string()));

  // Removing a link to a folder removes the link, never what it points at.
  fs::create_directories(home / "real");
  std::ofstream(home / "real" / "keep") << "k";
  fs::create_directory_symlink(home / "real", home / "link");
  ASSERT_THAT(fsys.Remove(Background(), (home / "link").string(), true), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "link")));
  EXPECT_EQ(slurp(home / "real" / "keep"), "k");
  ASSERT_THAT(fsys.Remove(Background(), (home / "a").string(), true), IsOk());
  EXPECT_FALSE(fs::exists(home / "a"));
  auto list = fsys.List(Background(), home.string());
  ASSERT_THAT(list, IsOk());
  EXPECT_GE(list->size(), 3u);
}

// A loopback server that answers once the request is complete (half-closed).
class ReplyServer {
 public:
  ReplyServer() {
    auto l = platform::ListenTCP("127.0.0.1", 0);
    listener_ = std::move(*l);
    addr_ = platform::SocketLocalAddr(listener_.Get());
    thread_ = std::thread([this] {
      for (;;) {
        auto c = platform::AcceptConn(listener_.Get());
        if (!c) return;
        std::string req;
        char buf[4096];
        for (;;) {
          auto n = platform::ReadSome(c->Get(), buf, sizeof buf);
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        (void)platform::WriteAll(c->Get(), "got:" + req);
      }
    });
  }
  ~ReplyServer() {
    platform::ShutdownSocket(listener_.Get());
    thread_.join();
  }
  const std::string& Addr() const { return addr_; }

 private:
  platform::UniqueFd listener_;
  std::string addr_;
  std::thread thread_;
};

std::string roundTrip(const std::string& addr, const std::string& request) {
  auto colon = addr.rfind(':');
  auto conn = netclient::DialTCP(Background(), "tcp", addr);
  if (!conn) return "dial: " + conn.error().Message();
  (void)colon;
  int fd = (*conn)->NativeHandle();
  if (!(*conn)->Write(request)) return "write failed";
  platform::ShutdownWrite(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The statuses a client publishes, with a wait for its reconnection.
class StatusLog {
 public:
  explicit StatusLog(Client& c)
      : unsub_(c.Subscribe([this](const StatusEvent& e) {
          std::lock_guard lock(mu_);
          seen_.push_back(e.status);
          cv_.notify_all();
        })) {}
  ~StatusLog() { unsub_(); }
  // True once the last two statuses are Reconnecting then Connected.
  bool WaitReconnected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return seen_.size() >= 3 && seen_[seen_.size() - 2] == Status::Reconnecting && seen_.back() == Status::Connected;
    });
  }
  std::string Seen() {
    std::lock_guard lock(mu_);
    std::string s;
    for (auto v : seen_) s += StatusString(v) + " ";
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> seen_;
  std::function<void()> unsub_;
};

TEST_F(SshdTest, LocalForwardKeepsItsPortAcrossAServerRestart) {
  ReplyServer target;
  auto c = started(options(prompt_.get()));
  ASSERT_NE(c, nullptr);
  auto log = std::make_unique<StatusLog>(*c);
  forward::Spec spec{"serve:test", forward::Direction::Local, "127.0.0.1:0", target.Addr()};
  auto bound = c->Forwards().Add(spec);
  ASSERT_THAT(bound, IsOk());
  EXPECT_EQ(roundTrip(*bound, "hello"), "got:hello");
  EXPECT_THAT(c->Forwards().Add(spec), HasMessage("forward: duplicate name"));

  sshd_->Kill();
  sshd_->Start();
  ASSERT_TRUE(log->WaitReconnected()) << log->Seen() << c->CurrentStatus().Err.Message();
  EXPECT_GE(c->CurrentStatus().Attempt, 1);
  EXPECT_EQ(roundTrip(*bound, "again"), "got:again");
  auto entries = c->Forwards().List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Up);
  EXPECT_EQ(entries[0].BoundAddr, *bound);
  log.reset();
  c->Close();
  EXPECT_EQ(c->CurrentStatus().status, Status::Stopped);
}

// The server is on this machine, so a connection to its loopback port is one
// made on the far side.
TEST_F(SshdTest, RemoteForwardCarriesFarConnectionsHereAndComesBackAfterARestart) {
  ReplyServer target;
  auto c = started(options(prompt_.get()));
  ASSERT_NE(c, nullptr);
  auto log = std::make_unique<StatusLog>(*c);
  for (const std::string bind : {"0.0.0.0:0", ":0", "*:0"}) {
    EXPECT_THAT(c->Forwards().Add(forward::Spec{"", forward::Direction::Remote, bind, target.Addr()}),
                HasMessage("forward: bind address \"" + bind + "\" is not a loopback address"));
  }
  forward::Spec spec{"", forward::Direction::Remote, "127.0.0.1:0", target.Addr()};
  auto bound = c->Forwards().Add(spec);
  ASSERT_THAT(bound, IsOk());
  ASSERT_TRUE(bound->starts_with("127.0.0.1:")) << *bound;
  EXPECT_NE(*bound, "127.0.0.1:0");
  EXPECT_EQ(roundTrip(*bound, "hello"), "got:hello");
  {
    // Two connections at once, each carried on its own.
    std::string a, b;
    std::thread ta([&] { a = roundTrip(*bound, std::string(200000, 'a')); });
    std::thread tb([&] { b = roundTrip(*bound, "second"); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, "got:" + std::string(200000, 'a'));
    EXPECT_EQ(b, "got:second");
  }

  sshd_->Kill();
  sshd_->Start();
  ASSERT_TRUE(log->WaitReconnected()) << log->Seen();
  auto entries = c->Forwards().List();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].Up);
  ASSERT_FALSE(entries[0].BoundAddr.empty());
  EXPECT_EQ(roundTrip(entries[0].BoundAddr, "again"), "got:again");

  // Removed: the server stops listening (the command after it runs once the
  // server has answered the cancel).
  ASSERT_THAT(c->Forwards().Remove(spec.DefaultName()), IsOk());
  ASSERT_THAT(c->Exec(Background(), "true"), IsOk());
  EXPECT_EQ(roundTrip(entries[0].BoundAddr, "gone").rfind("dial: ", 0), 0u);
  log.reset();
  c->Close();
}

// Draws from a fixed list and counts the draws.
class ListedRandom : public RandomSource {
 public:
  explicit ListedRandom(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return values_.at(draws_++ % values_.size());
  }
  size_t Draws() {
    std::lock_guard lock(mu_);
    return draws_;
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> values_;
  size_t draws_ = 0;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// After a loss the client waits before each dial for a time drawn from its
// random source below that round's bound, 1 s doubling up to 60 s, on its own
// clock: not a nanosecond less, and it dials as soon as the wait is over.
TEST_F(SshdTest, EachReconnectWaitIsDrawnWithinItsBoundOnTheClientsClock) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::vector<int64_t> bounds = {1, 2, 4, 8, 16, 32, 60, 60};
  std::vector<uint64_t> values;
  std::vector<nanoseconds> waits;
  for (size_t k = 0; k < bounds.size(); ++k) {
    const auto span = static_cast<uint64_t>(nanoseconds(seconds(bounds[k])).count()) + 1;
    // Whole multiples of the span are dropped; one round takes the bound itself.
    const uint64_t within = k == 6 ? span - 1 : span / 3 + k;
    values.push_back((k + 2) * span + within);
    waits.push_back(nanoseconds(within));
  }
  FakeClock clock;
  auto rand = std::make_shared<ListedRandom>(values);
  Options o = options(prompt_.get());
  o.Backoff = {};
  o.Keepalive.Interval = Duration(-1);
  o.clock = &clock;
  o.Rand = rand;
  auto c = started(std::move(o));
  ASSERT_NE(c, nullptr);
  sshd_->Kill();
  for (size_t k = 0; k < waits.size(); ++k) {
    // Asleep on the clock: one draw per round and its timer.
    ASSERT_TRUE(waitUntil([&] { return rand->Draws() == k + 1 && clock.PendingTimers() == 1; }))
        << "round " << k << ": " << rand->Draws() << " draws, " << clock.PendingTimers() << " timers";
    EXPECT_EQ(c->CurrentStatus().Attempt, static_cast<int>(k));
    clock.Advance(waits[k] - nanoseconds(1));
    EXPECT_EQ(clock.PendingTimers(), 1u) << "round " << k << " woke early";
    EXPECT_EQ(rand->Draws(), k + 1);
    if (k + 1 == waits.size()) sshd_->Start();
    clock.Advance(nanoseconds(1));
  }
  ASSERT_TRUE(waitUntil([&] { return c->CurrentStatus().status == Status::Connected; }))
      << StatusString(c->CurrentStatus().status) << " " << c->CurrentStatus().Err.Message();
  EXPECT_EQ(c->CurrentStatus().Attempt, static_cast<int>(waits.size()));
  EXPECT_EQ(rand->Draws(), waits.size());
  auto ran = c->Exec(Background(), "echo back");
  ASSERT_THAT(ran, IsOk());
  EXPECT_EQ(ran->Stdout, "back\n");
  c->Close();
}

// A peer that holds its socket open and answers nothing is given up after
// MaxMisses probes timed out on the client's clock, and the client dials
// again after its back-off wait; on the new connection answered probes keep
// it up.
TEST_F(SshdTest, ProbesTimedOutOnTheClientsClockDropASilentPeer) {
  using std::chrono::seconds;
  FakeClock clock;
  auto rand = std::make_shared<ListedRandom>(std::vector<uint64_t>{300000000});
  Options o = options(prompt_.get());
  o.Backoff = {};
  o.Keepalive = {seconds(10), 2, seconds(5)};
  o.clock = &clock;
  o.Rand = rand;
  auto c = started(std::move(o));
  ASSERT_NE(c, nullptr);
  // The clock's one timer: the wait for the next probe, a probe's time-out or the back-off.
  auto oneTimer = [&] { return waitUntil([&] { return clock.PendingTimers() == 1; }); };
  ASSERT_TRUE(oneTimer());

  sshd_->Pause();
  for (int miss = 1; miss <= 2; ++miss) {
    clock.Advance(seconds(10));
    ASSERT_TRUE(oneTimer()) << miss;
    EXPECT_EQ(rand->Draws(), 0u) << miss;
    EXPECT_THAT(c->SSH(), IsOk()) << miss;
    // The time-out is judged before Advance returns.
    clock.Advance(seconds(5));
    if (miss == 1) {
      ASSERT_TRUE(oneTimer());
    }
  }
  // The probe stuck on the connection ends once the peer runs again.
  sshd_->Resume();
  ASSERT_TRUE(waitUntil([&] { return rand->Draws() == 1 && clock.PendingTimers() == 1; }))
      << rand->Draws() << " draws, " << clock.PendingTimers() << " timers";
  EXPECT_THAT(c->SSH(), HasMessage("remote: not connected"));
  // Nothing is published during the back-off wait.
  EXPECT_EQ(c->CurrentStatus().status, Status::Connected);
  EXPECT_EQ(c->CurrentStatus().Attempt, 0);
  clock.Advance(std::chrono::nanoseconds(300000000));
  ASSERT_TRUE(waitUntil([&] {
    auto st = c->CurrentStatus();
    return st.status == Status::Connected && st.Attempt == 1;
  })) << StatusString(c->CurrentStatus().status) << " " << c->CurrentStatus().Err.Message();

  // Each tick's probe is answered: a command queued behind it returns only
  // after the answer, and the connection stays.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(oneTimer()) << round;
    clock.Advance(seconds(10));
    ASSERT_TRUE(oneTimer()) << round;
    auto ran = c->Exec(Background(), "true");
    ASSERT_THAT(ran, IsOk()) << round;
    clock.Advance(seconds(5));
    ASSERT_TRUE(oneTimer()) << round;
    EXPECT_EQ(rand->Draws(), 1u) << round;
  }
  auto ran = c->Exec(Background(), "echo again");
  ASSERT_THAT(ran, IsOk());
  EXPECT_EQ(ran->Stdout, "again\n");
  c->Close();
}

// With IdentitiesOnly the agent is still asked, but offers only its keys
// whose public halves are the identity files' (here their ".pub" alone).
TEST_F(SshdTest, IdentitiesOnlyOffersTheAgentsKeysOfTheIdentityFilesOnly) {
  fs::path sock = dir_.Path() / "agent.sock";
  pid_t agent = fork();
  if (agent == 0) {
    execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !platform::UnixSocketReachable(sock.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env_.Set("SSH_AUTH_SOCK", sock.string());
  // The agent holds a key the server does not know, then the one it does.
  const fs::path stranger = dir_.Path() / "stranger_key";
  qm::testing::GenerateKey(stranger);
  qm::testing::RunProgram({"/usr/bin/ssh-add", "-q", stranger.string()});
  qm::testing::RunProgram({"/usr/bin/ssh-add", "-q", sshd_->ClientKey().string()});
  const fs::path known = dir_.Path() / "known_id", unknown = dir_.Path() / "unknown_id";
  fs::copy_file(sshd_->ClientKey().string() + ".pub", known.string() + ".pub");
  fs::copy_file(stranger.string() + ".pub", unknown.string() + ".pub");
  struct Case {
    fs::path identity;
    bool identitiesOnly;
    bool ok;
  } cases[] = {
      {known, true, true},      // the matching agent key signs
      {unknown, true, false},   // only the stranger is offered, and refused
      {unknown, false, true},   // without the flag every agent key is offered
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.identity.filename().string() + (k.identitiesOnly ? " only" : ""));
    Options o = options(prompt_.get());
    o.Auth.DisableAgent = false;
    o.Host.IdentityFile = k.identity.string();
    o.Host.IdentityFiles = {k.identity.string()};
    o.Host.IdentitiesOnly = k.identitiesOnly;
    auto c = Client::New(std::move(o));
    ASSERT_THAT(c, IsOk());
    auto r = (*c)->Start(Background());
    EXPECT_EQ(bool(r), k.ok) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ((*c)->Exec(Background(), "echo agent")->Stdout, "agent\n");
    }
    (*c)->Close();
  }
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  env_.Unset("SSH_AUTH_SOCK");
}

TEST_F(SshdTest, AgentEncryptedKeyAndJumpHost) {
  // The agent: no key file, only what ssh-agent holds.
  fs::path sock = dir_.Path() / "agent.sock";
  pid_t agent = fork();
  if (agent == 0) {
    execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !platform::UnixSocketReachable(sock.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env_.Set("SSH_AUTH_SOCK", sock.string());
  qm::testing::RunProgram({"/usr/bin/ssh-add", "-q", sshd_->ClientKey().string()});
  Options viaAgent = options(prompt_.get());
  viaAgent.Auth.DisableAgent = false;
  viaAgent.Host.IdentityFile.clear();
  viaAgent.Host.IdentityFiles.clear();
  viaAgent.Host.IdentityFileNone = true;
  auto a = started(std::move(viaAgent));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Exec(Background(), "echo agent")->Stdout, "agent\n");
  a->Close();
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  env_.Unset("SSH_AUTH_SOCK");

  // An encrypted key: asked once; a wrong answer fails with the file named.
  fs::path enc = dir_.Path() / "enc_key";
  qm::testing::GenerateKey(enc, "s3cret");
  sshd_->Authorize(enc.string() + ".pub");
  struct Case {
    std::vector<std::string> answers;
    bool ok;
  };
  for (const Case& k : {Case{{"s3cret"}, true}, Case{{"wrong", "wrong"}, false}}) {
    auto secrets = std::make_shared<ScriptedSecrets>(k.answers);
    Options o = options(prompt_.get());
    o.Host.IdentityFile = enc.string();
    o.Host.IdentityFiles = {enc.string()};
    o.Auth.Prompt = secrets;
    auto c = Client::New(std::move(o));
    auto r = (*c)->Start(Background());
    if (k.ok) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(secrets->asked.size(), 1u);
      EXPECT_EQ(secrets->asked[0], "passphrase " + currentUser() + "@127.0.0.1:" + std::to_string(sshd_->Port()) +
                                       " " + enc.string());
    } else {
      EXPECT_THAT(r, HasMessage("decrypt key " + enc.string() + ": x509: decryption password incorrect"));
      EXPECT_EQ(secrets->asked.size(), 2u);
    }
    (*c)->Close();
  }

  // A jump host: the target is reached through a channel of the first server.
  qm::testing::Sshd target(dir_.Path() / "sshd2");
  target.Authorize(sshd_->ClientKey().string() + ".pub");
  Options o = options(prompt_.get());
  o.Host = host(target);
  o.Host.ProxyJump = {"jump"};
  o.JumpHosts = {JumpHostOptions{host(*sshd_), AuthOptions{}}};
  o.JumpHosts[0].Auth.DisableAgent = true;
  auto j = started(std::move(o));
  ASSERT_NE(j, nullptr);
  auto r = j->Exec(Background(), "echo through");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Stdout, "through\n");
  EXPECT_NE(slurp(managed_).find("[127.0.0.1]:" + std::to_string(target.Port()) + " ssh-ed25519 "), std::string::npos);
}

}  // namespace
}  // namespace qm::remote
