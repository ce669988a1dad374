// The listener on 127.0.0.1 driven over raw sockets: kept-alive and
// pipelined requests (served on the I/O thread or by the worker that answered
// the last one), requests that arrive in pieces, refusals of bad input, HEAD,
// streamed replies, clients that leave, and shutdown with workers busy or idle.
#include "serve/http/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hash/hash.h"
#include "json/decode.h"
#include "log/log.h"
#include "serve/http/reply.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

using namespace std::chrono_literals;

struct response {
  int status = 0;
  std::string head;  // lower-cased
  std::string body;
  bool chunked = false;
};

class client {
 public:
  explicit client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval tv{20, 0};  // a hung server fails the test instead of hanging it
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static std::string get(std::string_view target, std::string_view method = "GET") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", method, target);
  }

  // One response; a HEAD request's or a bodiless status's has no body.
  std::optional<response> read(bool head_request = false) {
    response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    r.head = buf_.substr(0, end + 2);
    for (auto& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    buf_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    if (head_request || r.status == 204 || r.status == 304) return r;
    if (size_t at = r.head.find("content-length: "); at != std::string::npos) {
      size_t n = std::stoul(r.head.substr(at + 16));
      while (buf_.size() < n) {
        if (!more()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    if (r.head.find("transfer-encoding: chunked") != std::string::npos) {
      r.chunked = true;
      for (;;) {
        size_t line;
        while ((line = buf_.find("\r\n")) == std::string::npos) {
          if (!more()) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, line), nullptr, 16);
        while (buf_.size() < line + 2 + n + 2) {
          if (!more()) return std::nullopt;
        }
        r.body += buf_.substr(line + 2, n);
        buf_.erase(0, line + 2 + n + 2);
        if (n == 0) return r;
      }
    }
    while (more()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }
  // Whether the server closed the connection (nothing more to read).
  bool closedByServer() {
    while (buf_.empty()) {
      if (!more()) return true;
    }
    return false;
  }

 private:
  bool more() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// A listener on 127.0.0.1 serving a small handler until the test ends.
class ListenerTest : public ::testing::Test {
 protected:
  void start(ListenerOptions o = {}) {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    port_ = std::stoi(listener_->Addr().substr(listener_->Addr().rfind(':') + 1));
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx, o] { served_ = RunGracefulListener(ctx, *listener_, handler(), o); });
  }
  void stop() {
    cancel_();
    if (serving_.joinable()) serving_.join();
  }
  void TearDown() override { stop(); }

  Handler handler() {
    return [this](ResponseWriter& w, const Request& r) {
      if (r.Path == "/echo") {
        // Answers the body and the query, JSON bytes handed over whole.
        return writeJSONBytes(w, 200, fmt::format("{{\"q\":\"{}\",\"n\":{}}}", r.RawQuery, r.Body.size()));
      }
      if (r.Path == "/digest") {
        // A copy of the body outlives the request when asked to.
        if (r.RawQuery == "hold") {
          std::lock_guard lock(heldMu_);
          held_ = r.Body;
        }
        return writeJSONBytes(w, 200, fmt::format("\"{}\"", hash::Sha256Hex(r.Body)));
      }
      if (r.Path == "/arriving") {
        // Tells how the body came: as it arrived (and in how many parts) or whole.
        if (r.RawQuery == "unread") return writeJSONBytes(w, 200, std::string("\"unread\""));
        const bool streamed = r.Body.Streamed();
        size_t parts = 0, before = 0;
        const bool whole = r.Body.ReadWhole([&](std::string_view in) {
          if (parts++ == 0) {
            before = in.size();
            if (!firstPartSeen_.exchange(true)) firstPart_.set_value();
          }
        });
        wholeSeen_ = whole;
        if (!whole) return;
        return writeJSONBytes(w, 200,
                              fmt::format("{{\"streamed\":{},\"parts\":{},\"first\":{},\"sha\":\"{}\"}}",
                                          streamed, parts, before, hash::Sha256Hex(r.Body)));
      }
      if (r.Path == "/big") return writeJSONBytes(w, 200, "\"" + std::string(70000, 'b') + "\"");
      if (r.Path == "/mixed") {
        w.Write("a");
        w.WriteString(std::string(3, 'b'));
        return;
      }
      if (r.Path == "/none") return w.WriteHeader(204);
      if (r.Path == "/chunks") {
        w.Header().Set("Content-Type", "text/plain");
        w.Write("one,");
        w.Flush();
        w.Write("two,");
        w.Flush();
        w.WriteString("three");
        return;
      }
      if (r.Path == "/fifo") {
        // Blocks opening a FIFO nobody writes: a handler that does not return.
        stuck_ = true;
        int fd = ::open(fifo_.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
        stuck_ = false;
        return w.WriteHeader(204);
      }
      if (r.Path == "/stream") {
        // Runs until the client leaves or the server stops.
        ++streaming_;
        w.Write("open\n");
        w.Flush();
        r.Ctx.Wait();
        --streaming_;
        ++streamsEnded_;
        return;
      }
      w.WriteHeader(404);
      w.Write("no\n");
    };
  }

  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  CancelFunc cancel_;
  std::thread serving_;
  Error served_;
  std::atomic<int> streaming_{0};
  std::atomic<int> streamsEnded_{0};
  std::mutex heldMu_;
  RequestBody held_;
  std::promise<void> firstPart_;  // the first part of the first streamed body was seen
  std::atomic<bool> firstPartSeen_{false};
  std::atomic<bool> wholeSeen_{false};
  qm::testing::TempDir tmp_;
  std::string fifo_ = (tmp_.Path() / "fifo").string();
  std::atomic<bool> stuck_{false};
};

bool logged(const log::Capture& c, std::string_view msg) {
  for (const auto& r : c.Records()) {
    if (r.msg == msg) return true;
  }
  return false;
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

// The same conversation on one connection, whether the next request is read
// by the worker that answered the last one, by the I/O thread, or by a fresh
// worker each time.
TEST_F(ListenerTest, KeptAliveConnectionCarriesManyRequests) {
  struct Case {
    std::string name;
    ListenerOptions options;
    std::chrono::milliseconds pause;
  };
  std::vector<Case> cases(4);
  cases[0].name = "worker reads the next request";
  cases[1].name = "handed back at once";
  cases[1].options.KeepAliveLinger = Duration::zero();
  cases[2].name = "pause longer than the wait";
  cases[2].options.KeepAliveLinger = 2ms;
  cases[2].pause = 30ms;
  cases[3].name = "no idle workers kept";
  cases[3].options.MaxIdleWorkers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture quiet;
    start(c.options);
    client cl(port_);
    ASSERT_TRUE(cl.ok());
    for (int i = 0; i < 60; ++i) {
      if (c.pause.count() > 0 && i % 20 == 0) std::this_thread::sleep_for(c.pause);
      switch (i % 4) {
        case 0: {
          ASSERT_TRUE(cl.send(client::get(fmt::format("/echo?i={}", i))));
          auto r = cl.read();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->status, 200);
          EXPECT_EQ(r->body, fmt::format("{{\"q\":\"i={}\",\"n\":0}}\n", i));
          break;
        }
        case 1: {
          ASSERT_TRUE(cl.send(client::get("/big")));
          auto r = cl.read();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->body.size(), 70003u);
          EXPECT_NE(r->head.find("content-type: application/json\r\n"), std::string::npos);
          break;
        }
        case 2: {
          ASSERT_TRUE(cl.send(client::get("/big", "HEAD")));
          auto r = cl.read(true);
          ASSERT_TRUE(r);
          EXPECT_EQ(r->status, 200);
          EXPECT_NE(r->head.find("content-length: 70003\r\n"), std::string::npos) << r->head;
          break;
        }
        case 3: {
          std::string body(5000, 'x');
          ASSERT_TRUE(cl.send(fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                          body.size(), body)));
          auto r = cl.read();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->body, "{\"q\":\"\",\"n\":5000}\n");
          break;
        }
      }
    }
    stop();
    EXPECT_FALSE(served_);
  }
}

// A route that takes its body as it arrives starts before the body is in,
// sees it in parts and then whole; one that leaves it unread is answered
// after it, and the connection carries the next request; a body cut short
// or stalled past the time-out gets no answer. Small bodies and other routes
// come whole as before.
TEST_F(ListenerTest, ABodyTakenAsItArrivesIsSeenInPartsThenWhole) {
  log::Capture quiet;
  ListenerOptions o;
  // The I/O thread reads each next request, so that each large one is streamed.
  o.KeepAliveLinger = Duration::zero();
  o.ReadHeaderTimeout = 2s;
  o.StreamsBody = [](std::string_view method, std::string_view target) {
    return method == "POST" && target.starts_with("/arriving");
  };
  start(o);
  auto post = [](std::string_view target, size_t length) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", target, length);
  };
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 11);
  const std::string sha = hash::Sha256Hex(body);
  client cl(port_);
  ASSERT_TRUE(cl.ok());
  {
    // The handler sees the first half before the client sends the rest.
    ASSERT_TRUE(cl.send(post("/arriving", body.size()) + body.substr(0, body.size() / 2)));
    ASSERT_EQ(firstPart_.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(cl.send(std::string_view(body).substr(body.size() / 2)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto v = json::Decode(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ((*v)["streamed"], true);
    EXPECT_GE((*v)["parts"].get<int>(), 2);
    EXPECT_LE((*v)["first"].get<size_t>(), body.size() / 2);
    EXPECT_EQ((*v)["sha"], sha);
  }
  // Left unread, then a request sent right behind the body: each answered in
  // turn, nothing of one read as the other's.
  ASSERT_TRUE(cl.send(post("/arriving?unread", body.size()) + body + post("/echo", 5) + "12345"));
  auto unread = cl.read();
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->body, "\"unread\"\n");
  auto behind = cl.read();
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->body, "{\"q\":\"\",\"n\":5}\n");
  // Below a megabyte, and a megabyte to another route: read whole first.
  for (const auto& [target, length] : {std::pair<std::string, size_t>{"/arriving", (1 << 20) - 1},
                                       std::pair<std::string, size_t>{"/digest", 1 << 20}}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(cl.send(post(target, length) + body.substr(0, length)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    if (target == "/digest") EXPECT_EQ(r->body, "\"" + hash::Sha256Hex(body.substr(0, length)) + "\"\n");
    else EXPECT_NE(r->body.find("\"streamed\":false"), std::string::npos) << r->body;
  }
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "cut short");
    wholeSeen_ = true;
    client cut(port_);
    ASSERT_TRUE(cut.send(post("/arriving", body.size()) + body.substr(0, body.size() / 3)));
    if (!stall) {
      std::this_thread::sleep_for(50ms);
      ::shutdown(cut.fd(), SHUT_WR);
    }
    EXPECT_TRUE(cut.closedByServer()) << "no answer to a body that never came whole";
    EXPECT_TRUE(waitFor([&] { return !wholeSeen_; }));
  }
  // The listener still serves.
  client after(port_);
  ASSERT_TRUE(after.send(client::get("/echo?after")));
  auto r = after.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Shutdown closes a body still arriving at once, as it does one read
  // before its handler, rather than waiting for it.
  client pending(port_);
  ASSERT_TRUE(pending.send(post("/arriving", body.size()) + body.substr(0, 4096)));
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(pending.closedByServer());
}

// Bodies of megabytes one after another: each handler sees exactly its own
// bytes, a shorter body after a longer one, sent with a length or in chunks,
// and a copy a handler keeps stays as it was.
TEST_F(ListenerTest, LargeBodiesArriveWholeOneAfterAnother) {
  start();
  auto body = [](size_t n, char seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 7 % 61);
    return b;
  };
  auto post = [](std::string_view target, std::string_view b) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", target, b.size(), b);
  };
  auto chunked = [](std::string_view b) {
    std::string out = "POST /digest HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < b.size(); at += 300000) {
      const std::string_view piece = b.substr(at, 300000);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  };
  const std::string kept = body(5 << 20, 'k');
  struct upload {
    std::string bytes;
    bool inChunks;
    bool freshConnection;
  };
  const std::vector<upload> uploads = {
      {body(3 << 20, 'a'), false, false},        {body(2 << 20, 'b'), false, false},
      {body((1 << 20) - 1, 'c'), false, false},  {body(1 << 20, 'd'), false, true},
      {body(4 << 20, 'e'), true, false},          {body(3 << 20, 'f'), false, true},
  };
  client c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(post("/digest?hold", kept)));
  auto first = c.read();
  ASSERT_TRUE(first);
  auto answered = [](std::string_view b) { return "\"" + hash::Sha256Hex(b) + "\"\n"; };
  EXPECT_EQ(first->body, answered(kept));
  std::optional<client> fresh;
  for (size_t i = 0; i < uploads.size(); ++i) {
    const upload& u = uploads[i];
    client* on = &c;
    if (u.freshConnection) on = &fresh.emplace(port_);
    ASSERT_TRUE(on->send(u.inChunks ? chunked(u.bytes) : post("/digest", u.bytes))) << i;
    auto r = on->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, answered(u.bytes)) << "upload " << i;
  }
  std::lock_guard lock(heldMu_);
  EXPECT_EQ(hash::Sha256Hex(held_), hash::Sha256Hex(kept)) << "the body a handler kept changed";
}

TEST_F(ListenerTest, PipelinedRequestsAnswerInOrder) {
  log::Capture quiet;
  start();
  client cl(port_);
  std::string all;
  for (int i = 0; i < 10; ++i) all += client::get(fmt::format("/echo?p={}", i));
  all += client::get("/none") + client::get("/mixed");
  ASSERT_TRUE(cl.send(all));
  for (int i = 0; i < 10; ++i) {
    auto r = cl.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, fmt::format("{{\"q\":\"p={}\",\"n\":0}}\n", i));
  }
  auto none = cl.read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->head.find("content-length"), std::string::npos) << none->head;
  auto mixed = cl.read();
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->body, "abbb");
}

// The next request comes in pieces with a pause between them: the worker
// reads the first piece, gives up waiting, and the I/O thread reads the rest
// into the same request.
TEST_F(ListenerTest, ARequestInPiecesAcrossTheHandOver) {
  log::Capture quiet;
  ListenerOptions o;
  o.KeepAliveLinger = 5ms;
  start(o);
  client cl(port_);
  ASSERT_TRUE(cl.send(client::get("/echo?first")));
  ASSERT_TRUE(cl.read());
  std::string body = "0123456789";
  std::string req = fmt::format("POST /echo?second HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                body.size(), body);
  for (size_t cut : {size_t{12}, req.size() - 4}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(cl.send(req.substr(0, cut)));
    std::this_thread::sleep_for(40ms);
    ASSERT_TRUE(cl.send(req.substr(cut)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"q\":\"second\",\"n\":10}\n");
  }
}

// Bad input on a kept-alive connection gets its refusal and the connection
// closes, whichever thread reads it.
TEST_F(ListenerTest, BadRequestsAreRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n", 413},
      {"not HTTP", "BLAH\r\n\r\n", 400},
      {"target not in origin form", "GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (bool first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (first ? " (first request)" : " (after another)"));
      log::Capture quiet;
      ListenerOptions o;
      o.BodyLimit = 1024;
      start(o);
      client cl(port_);
      if (!first) {
        ASSERT_TRUE(cl.send(client::get("/echo")));
        ASSERT_TRUE(cl.read());
      }
      ASSERT_TRUE(cl.send(c.request));
      auto r = cl.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      if (c.status == 413) {
        EXPECT_EQ(r->body, "413 request too large\n");
      }
      if (c.name != "target not in origin form") {
        EXPECT_TRUE(cl.closedByServer());
      }
      stop();
    }
  }
}

TEST_F(ListenerTest, FlushedRepliesAreChunkedAndKeepTheConnection) {
  log::Capture quiet;
  start();
  client cl(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cl.send(client::get("/chunks")));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->body, "one,two,three");
  }
  ASSERT_TRUE(cl.send(client::get("/echo")));
  auto after = cl.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "{\"q\":\"\",\"n\":0}\n");
  // A streamed HEAD reply has no chunks to end it, so it ends the connection.
  ASSERT_TRUE(cl.send(client::get("/chunks", "HEAD")));
  auto head = cl.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_NE(head->head.find("connection: close\r\n"), std::string::npos) << head->head;
  EXPECT_TRUE(cl.closedByServer());
}

// Streams hold their workers; one client leaving ends only its own handler,
// and other requests are still served meanwhile. Shutdown then ends the
// remaining streams.
TEST_F(ListenerTest, ClientLeavingMidStreamWhileThePoolIsBusy) {
  log::Capture quiet;
  ListenerOptions o;
  o.ShutdownTimeout = 200ms;
  start(o);
  constexpr int kStreams = 12;
  std::vector<std::unique_ptr<client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<client>(port_));
    ASSERT_TRUE(streams.back()->send(client::get("/stream")));
  }
  ASSERT_TRUE(waitFor([&] { return streaming_ == kStreams; }));
  streams[3]->close();
  ASSERT_TRUE(waitFor([&] { return streamsEnded_ == 1; }));
  EXPECT_EQ(streaming_, kStreams - 1);
  client other(port_);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other.send(client::get("/echo")));
    auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  stop();
  EXPECT_FALSE(served_);
  EXPECT_EQ(streamsEnded_, kStreams);
}

// Event streams never end by themselves: shutdown ends them at once, and
// their clients see the end of the reply rather than a cut connection.
TEST_F(ListenerTest, ShutdownEndsOpenStreamsCleanlyAndPromptly) {
  log::Capture quiet;
  start();
  client a(port_), b(port_);
  ASSERT_TRUE(a.send(client::get("/stream")));
  ASSERT_TRUE(b.send(client::get("/stream")));
  ASSERT_TRUE(waitFor([&] { return streaming_ == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "waited out the shutdown time-out";
  EXPECT_FALSE(served_);
  EXPECT_FALSE(logged(quiet, "serve: graceful shutdown failed"));
  for (client* c : {&a, &b}) {
    auto r = c->read();
    ASSERT_TRUE(r) << "the stream was cut, not ended";
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->body, "open\n");
    EXPECT_TRUE(c->closedByServer());
  }
}

// After a burst, workers sit idle and connections are kept alive (some still
// waited on by their worker): shutdown closes them all and returns promptly.
TEST_F(ListenerTest, ShutdownWithWorkersIdle) {
  for (auto linger : {Duration::zero(), Duration(std::chrono::seconds(10))}) {
    SCOPED_TRACE(linger.count());
    log::Capture quiet;
    ListenerOptions o;
    o.KeepAliveLinger = linger;
    start(o);
    std::vector<std::unique_ptr<client>> clients;
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<client>(port_));
    for (auto& c : clients) {
      ts.emplace_back([&c = *c] {
        for (int i = 0; i < 5; ++i) {
          ASSERT_TRUE(c.send(client::get("/echo")));
          ASSERT_TRUE(c.read());
        }
      });
    }
    for (auto& t : ts) t.join();
    auto t0 = std::chrono::steady_clock::now();
    stop();
    EXPECT_FALSE(served_);
    // Well under the linger of the second case: nobody waited it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(logged(quiet, "serve: graceful shutdown failed"));
    for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
  }
}

// A handler stuck for good (blocked opening a FIFO) does not keep the server
// past its deadline: it returns, naming the route that still runs.
TEST_F(ListenerTest, AHandlerThatNeverReturnsIsLeftBehindAtTheDeadline) {
  log::Capture quiet;
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  ListenerOptions o;
  o.ShutdownTimeout = 200ms;
  start(o);
  client c(port_);
  ASSERT_TRUE(c.send(client::get("/fifo?x=1")));
  ASSERT_TRUE(waitFor([&] { return stuck_.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "waited for the stuck handler";
  EXPECT_FALSE(served_);
  bool named = false;
  for (const auto& r : quiet.Records()) {
    if (r.msg == "serve: requests still running at shutdown") named = r.Get("routes") == "GET /fifo";
  }
  EXPECT_TRUE(named);
  // Let the handler go, so the test leaves no thread blocked behind.
  int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  EXPECT_TRUE(waitFor([&] { return !stuck_.load(); }));
}

}  // namespace
}  // namespace qm::serve
