// "GET /events" over real sockets on 127.0.0.1: a client that stops reading
// beside one that keeps up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "control/controller.h"
#include "serve/http/listener.h"
#include "serve/routes/server.h"

namespace qm::serve {
namespace {

// An event-stream client on a raw socket that decodes the chunked body and
// collects the "id:" numbers.
class streamClient {
 public:
  // A small receive buffer keeps the kernel from soaking up the backlog of
  // a client that stops reading.
  streamClient(int port, int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~streamClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Reads until the body holds `text` or the stream ends or stalls.
  bool readUntil(std::string_view text) {
    watching_ = true;
    seen_ = body_;
    bool found = true;
    while (found && seen_.find(text) == std::string::npos) found = readSome();
    watching_ = false;
    seen_.clear();
    return found;
  }
  // Reads until a frame numbered `seq` arrived.
  bool readThrough(int64_t seq) {
    while (ids_.empty() || ids_.back() < seq) {
      if (!readSome()) return false;
    }
    return true;
  }
  const std::vector<int64_t>& ids() const { return ids_; }
  size_t idCount() const { return count_.load(); }

 private:
  bool readSome() {
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      raw_.erase(0, end + 4);
      headDone_ = true;
    }
    // Chunks: a hex size line, the bytes, a line end.
    while (true) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) break;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
    }
    // Whole events end with an empty line; keep the unfinished tail.
    size_t cut = body_.rfind("\n\n");
    if (cut == std::string::npos) return true;
    for (size_t at = 0; (at = body_.find("id: ", at)) < cut; at += 4) {
      if (at == 0 || body_[at - 1] == '\n') {
        ids_.push_back(std::stoll(body_.substr(at + 4)));
        ++count_;
      }
    }
    if (watching_) seen_.append(body_, 0, cut + 2);
    body_.erase(0, cut + 2);
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool headDone_ = false;
  std::string raw_, body_;
  bool watching_ = false;
  std::string seen_;  // what readUntil looks through
  std::vector<int64_t> ids_;
  std::atomic<size_t> count_{0};
};

struct streamPane {
  BroadcasterPtr bc = std::make_shared<Broadcaster>();
  ServerPtr srv;
  std::unique_ptr<Listener> listener;
  CancelFunc cancel;
  std::thread serving;

  streamPane() {
    ServerOptions so;
    so.Auth.Mode = "none";
    srv = Server::New(control::New(control::ControllerOptions{.Services = control::WaitingServices()}), bc, std::move(so));
    listener = std::move(*Listen("127.0.0.1:0"));
    auto [ctx, c] = WithCancel(Background());
    cancel = c;
    serving = std::thread([this, ctx = ctx] { (void)RunGracefulListener(ctx, *listener, srv->Handler()); });
  }
  ~streamPane() {
    cancel();
    serving.join();
    srv->ClosePane();
  }
  int port() const {
    std::string a = listener->Addr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
};

TEST(EventStream, AClientThatStopsReadingLosesOnlyItsOwnFrames) {
  streamPane p;
  streamClient fast(p.port(), 0), stopped(p.port(), 64 << 10);
  ASSERT_TRUE(fast.ok() && stopped.ok());
  // ": connected" follows the subscription: both are in the set after it.
  ASSERT_TRUE(fast.readUntil(": connected\n\n"));
  ASSERT_TRUE(stopped.readUntil(": connected\n\n"));

  // 400 frames of 64 KiB: far beyond what the stopped client's socket, its
  // 64 handed-over frames and its 4 MiB queue hold.
  constexpr int kRounds = 20, kPerRound = 20;
  constexpr int64_t kLast = kRounds * kPerRound;
  bool fastDone = false;
  std::thread reader([&] { fastDone = fast.readThrough(kLast); });
  event::Event big;
  big.Kind = event::Kind::kNotice;
  big.Text = std::string(64 << 10, 'x');
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) p.bc->Emit(big);
    // The fast client keeps up: its own queue never fills.
    for (int i = 0; i < 2000 && fast.idCount() < static_cast<size_t>(round * kPerRound); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  ASSERT_TRUE(fastDone);
  std::vector<int64_t> all(kLast);
  for (int64_t i = 0; i < kLast; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(fast.ids(), all);

  // Reading again, the stopped client sees a jump in the numbers and the newest frame.
  ASSERT_TRUE(stopped.readThrough(kLast));
  const auto& got = stopped.ids();
  EXPECT_LT(got.size(), all.size());
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), kLast);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]);
}

}  // namespace
}  // namespace qm::serve
