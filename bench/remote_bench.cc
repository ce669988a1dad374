// The SSH transport beside OpenSSH against the same test sshd: bytes through
// a local forward (ours, then `ssh -L`), connect-authenticate-exec (ours,
// then `ssh host true`), and the memory one idle connected client holds.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "netclient/conn.h"
#include "platform/account.h"
#include "platform/env.h"
#include "platform/sockets.h"
#include "remote/client.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
using namespace qm::remote;

// 1 GiB, which push() sends as 1,024 blocks of 1 MiB.
constexpr int64_t kBytes = int64_t(1) << 30;

class AcceptAll : public HostKeyPrompt {
 public:
  Result<bool> Ask(const Context&, const HostKeyQuestion&) override { return true; }
};

// The test sshd and a sink on loopback that both forwards lead to. The sink takes one connection
// at a time, reads it to its end and answers with one byte, which tells push() that everything has
// arrived.
struct World {
  qm::testing::TempDir dir;
  std::unique_ptr<qm::testing::Sshd> sshd;
  AcceptAll accept;
  platform::UniqueFd sink;
  std::string sinkAddr;
  std::thread sinkThread;
  std::atomic<int64_t> received{0};
  std::string user;
  World() {
    sshd = std::make_unique<qm::testing::Sshd>(dir.Path() / "sshd");
    user = platform::AccountUserName();
    // Port 0 lets the system pick a free port, so the address has to be read back from the socket.
    sink = std::move(*platform::ListenTCP("127.0.0.1", 0));
    sinkAddr = platform::SocketLocalAddr(sink.Get());
    // Started once the socket and its address are set, since the thread uses the socket through
    // this.
    sinkThread = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto c = platform::AcceptConn(sink.Get());
        // A failed accept ends the thread; the destructor brings that about by shutting the
        // listening socket down.
        if (!c) return;
        for (;;) {
          auto n = platform::ReadSome(c->Get(), buf.data(), buf.size());
          // A read of zero bytes means the sender has closed its writing side. An error also ends
          // this connection, and the thread goes on to the next.
          if (!n || *n == 0) break;
          received += static_cast<int64_t>(*n);
        }
        (void)platform::WriteAll(c->Get(), "k");
      }
    });
  }
  ~World() {
    // Must come before the join, which would otherwise wait on a thread blocked in accept.
    platform::ShutdownSocket(sink.Get());
    sinkThread.join();
  }
  Options options() {
    Options o;
    o.Host.Name = "bench";
    o.Host.HostName = "127.0.0.1";
    o.Host.Port = sshd->Port();
    o.Host.User = user;
    o.Host.IdentityFile = sshd->ClientKey().string();
    o.Host.IdentityFiles = {o.Host.IdentityFile};
    o.Auth.DisableAgent = true;
    o.HostKeys = std::make_shared<HostKeyPolicy>();
    o.HostKeys->SystemKnownHosts = {(dir.Path() / "none").string()};
    o.HostKeys->ManagedPath = (dir.Path() / "kh").string();
    o.HostKeys->Prompt = &accept;
    return o;
  }
  std::vector<std::string> sshArgs() {
    // The empty config and known-hosts files keep the user's SSH settings out, and BatchMode makes
    // ssh fail rather than ask. Callers append further options, then the host and any command.
    return {"/usr/bin/ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-F", "/dev/null", "-i", sshd->ClientKey().string(), "-p",
            std::to_string(sshd->Port()), "-l", user};
  }
};

World& world() {
  // Kept on the heap and not deleted, so the sink thread stays available until the process ends.
  static World* w = new World();
  return *w;
}

// Pushes kBytes into addr and waits for the sink's reply.
void push(const std::string& addr) {
  auto c = netclient::DialTCP(Background(), "tcp", addr);
  if (!c) return;
  std::string block(1 << 20, 'x');
  for (int64_t sent = 0; sent < kBytes; sent += static_cast<int64_t>(block.size())) {
    if (!(*c)->Write(block)) return;
  }
  // Closes the writing side alone: the sink sees the end of the data while the reply can still
  // come back. Without it the sink would wait for more bytes and push() for an answer.
  platform::ShutdownWrite((*c)->NativeHandle());
  char b[4];
  (void)(*c)->Read(b, sizeof b);
}

// Starts argv[0] without searching PATH, so it has to be a full path. The caller must wait for the
// returned pid.
pid_t spawn(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    // execv finds the end of the arguments by this null pointer.
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers that the child
    // copied from the benchmark.
    _exit(127);
  }
  return pid;
}

void BM_LocalForward1GiB(benchmark::State& state) {
  auto& w = world();
  auto c = Client::New(w.options());
  (void)(*c)->Start(Background());
  // Port 0 again; Add gives back the address really bound, and push() connects there. Connecting
  // and binding are done before the timed loop.
  auto bound = (*c)->Forwards().Add(forward::Spec{"b", forward::Direction::Local, "127.0.0.1:0", w.sinkAddr});
  for (auto _ : state) push(*bound);
  state.SetBytesProcessed(state.iterations() * kBytes);
  (*c)->Close();
}
BENCHMARK(BM_LocalForward1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSHLocalForward1GiB(benchmark::State& state) {
  auto& w = world();
  int port = qm::testing::FreeLoopbackPort();
  auto args = w.sshArgs();
  // -N runs no remote command, so ssh just carries the forward. The last argument is the host to
  // log in to.
  args.insert(args.end(), {"-N", "-L", "127.0.0.1:" + std::to_string(port) + ":" + w.sinkAddr, "127.0.0.1"});
  pid_t pid = spawn(args);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // Waits for ssh to open its port: up to 500 tries with 10 ms between them, about five seconds of
  // sleep. The probing connection closes at once, so the sink reads its end and is free for the
  // real transfer.
  for (int i = 0; i < 500; ++i) {
    if (netclient::DialTCP(Background(), "tcp", addr)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) push(addr);
  state.SetBytesProcessed(state.iterations() * kBytes);
  kill(pid, SIGTERM);
  // Collects the exit status, so that no zombie process remains.
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_OpenSSHLocalForward1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectAuthExecTrue(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto c = Client::New(w.options());
    (void)(*c)->Start(Background());
    auto r = (*c)->Exec(Background(), "true");
    benchmark::DoNotOptimize(r);
    (*c)->Close();
  }
}
BENCHMARK(BM_ConnectAuthExecTrue)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSHTrue(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto args = w.sshArgs();
    args.insert(args.end(), {"127.0.0.1", "true"});
    // Starting the ssh process is part of this time, whereas the client above runs inside the
    // benchmark.
    pid_t pid = spawn(args);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_OpenSSHTrue)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS: 5120 kB" the text after the six-character label is parsed; stoll skips the
    // blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void BM_IdleClientMemory(benchmark::State& state) {
  auto& w = world();
  // Read after world() is set up, so the sshd and sink are not charged to the clients.
  int64_t before = rssKiB();
  std::vector<std::unique_ptr<Client>> clients;
  for (auto _ : state) {
    auto c = Client::New(w.options());
    (void)(*c)->Start(Background());
    // Keeps the client connected past the loop, so that all of them are still held when memory is
    // read.
    clients.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Growth shared over the clients: 10,240 KiB more with 20 clients gives 512. The lower bound of
  // 1 avoids dividing by zero.
  state.counters["rss_KiB_per_client"] =
      static_cast<double>(rssKiB() - before) / static_cast<double>(std::max<size_t>(1, clients.size()));
  for (auto& c : clients) c->Close();
}
BENCHMARK(BM_IdleClientMemory)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
