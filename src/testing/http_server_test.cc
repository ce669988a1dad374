/*
 * Drives the scripted server over real loopback TCP and checks what reaches the wire, down to
 * chunk sizes, timing and the way a connection ends. A test queues a script or installs a handler
 * before its client sends, since the response is chosen when the request arrives. RawClient
 * gathers received bytes in one buffer that is read in two ways: ReadUntil and ReadToEnd leave the
 * bytes there for checks on raw framing, while ReadResponse decodes one reply and removes it, so
 * the next reply starts at the front. Where order matters, promises and WaitForRequests tie the
 * server's threads to the test thread.
 */
#include "testing/http_server.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking client on raw sockets, so the server is checked byte for byte.
// Every read gives up after 5 s, so a broken server fails a test instead of
// hanging it.
class RawClient {
 public:
  // Throws on failure instead of using gtest assertions, so a client that cannot connect ends the
  // test at once.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // The limit holds per recv or send call, not for a whole exchange. When it expires the call
    // fails with EAGAIN, which ReadToEnd returns as an error distinct from a clean end.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  ~RawClient() { CloseNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Setting fd_ to -1 makes a second call harmless. A test can hang up early and the destructor
  // will not close a descriptor number that may since belong to another socket.
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops what was accepted and goes on with
      // the rest. MSG_NOSIGNAL turns a write to a closed peer into EPIPE, and so an exception,
      // where SIGPIPE would kill the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One recv into the buffer: >0 bytes, 0 at end of stream, -errno on error.
  ssize_t RecvOnce() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) data_.append(buf, static_cast<size_t>(n));
    // Negating errno keeps errors apart from byte counts and from the 0 of an end of stream. A
    // read time-out comes back as -EAGAIN.
    return n < 0 ? -errno : n;
  }

  // Looks in the buffer before reading, so a marker that came with earlier bytes is found without
  // blocking. Searching the whole buffer again also finds a marker split over two recv calls.
  // Nothing is consumed; false means the stream ended, failed or timed out first.
  bool ReadUntil(std::string_view marker) {
    while (data_.find(marker) == std::string::npos) {
      if (RecvOnce() <= 0) return false;
    }
    return true;
  }

  // Reads to the end of the stream: 0 for a clean end, else the errno seen.
  int ReadToEnd() {
    // Received bytes stay in the buffer for the caller to inspect. A connection the server leaves
    // open gives EAGAIN after the time-out, so a result of 0 proves that it was closed.
    for (;;) {
      ssize_t n = RecvOnce();
      if (n == 0) return 0;
      if (n < 0) return static_cast<int>(-n);
    }
  }

  struct Reply {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // Reads and removes one response from the stream, decoding its body.
  Reply ReadResponse() {
    Reply r;
    if (!ReadUntil("\r\n\r\n")) throw std::runtime_error("no response head in: " + data_);
    // Only the head is cut off here. Body bytes that came in the same recv stay at the front of
    // data_, where the body decoding below starts.
    size_t end = data_.find("\r\n\r\n");
    std::string head = data_.substr(0, end);
    data_.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string status_line = head.substr(0, eol);
    r.status = std::stoi(status_line.substr(9, 3));
    r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
    // pos stands on the CRLF before a header line, hence the steps of 2. With no header lines eol
    // is npos and the loop is skipped; after the last line next is npos, which ends it.
    for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated header overwrites the earlier value, so the map holds the last one.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    // Chunked framing takes precedence over a length. A reply with neither, such as a 204, keeps
    // an empty body and reads nothing more; a body that runs until close is not collected here.
    if (r.headers.count("transfer-encoding")) {
      for (;;) {
        if (!ReadUntil("\r\n")) throw std::runtime_error("cut chunk size");
        size_t le = data_.find("\r\n");
        size_t size = std::stoul(data_.substr(0, le), nullptr, 16);
        // Waits for the size line, its CRLF, the data and the data's CRLF. For "6\r\nhello \r\n",
        // le is 1 and size is 6, so 11 bytes are needed. The last chunk "0\r\n\r\n" fits the same
        // sum with 5, which assumes no trailers follow it.
        while (data_.size() < le + 2 + size + 2) {
          if (RecvOnce() <= 0) throw std::runtime_error("cut chunk");
        }
        r.body += data_.substr(le + 2, size);
        data_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      while (data_.size() < n) {
        if (RecvOnce() <= 0) throw std::runtime_error("cut body");
      }
      // Takes exactly n bytes, so anything beyond them is kept as the start of the next reply.
      r.body = data_.substr(0, n);
      data_.erase(0, n);
    }
    return r;
  }

  // Gives the bytes not yet removed by ReadResponse, head and framing included.
  std::string& data() { return data_; }

 private:
  int fd_ = -1;
  std::string data_;
};

TEST(HTTPTestServer, FixedBodyWithReasonAndHeaders) {
  HTTPTestServer server;
  EXPECT_EQ(server.URL(), "http://127.0.0.1:" + std::to_string(server.Port()));
  server.Enqueue(Response().Status(418, "I'm a teapot").Header("X-Trace", "abc").Body("short and stout"));
  server.Enqueue(Response::JSON(200, R"({"ok":true})"));

  RawClient c(server.Port());
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r1 = c.ReadResponse();
  EXPECT_EQ(r1.status, 418);
  EXPECT_EQ(r1.reason, "I'm a teapot");
  EXPECT_EQ(r1.headers["x-trace"], "abc");
  // The script sets no length, so the server must count the 15 bytes of the body itself.
  EXPECT_EQ(r1.headers["content-length"], "15");
  EXPECT_EQ(r1.body, "short and stout");

  // Reuses the same connection, so this also shows that the first reply was framed completely.
  c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.reason, "OK");
  EXPECT_EQ(r2.headers["content-type"], "application/json");
  EXPECT_EQ(r2.body, R"({"ok":true})");
  EXPECT_EQ(server.PendingResponses(), 0u);
}

TEST(HTTPTestServer, ChunkedBodyIsFramedPieceByPiece) {
  HTTPTestServer server;
  server.SetHandler([](const Request&, ResponseWriter& w) {
    w.Status(200);
    w.StartChunked();
    w.Chunk("hello ");
    w.Chunk("");  // must not end the body
    w.Chunk("chunked world, a longer piece");
  });  // the last chunk comes from the server when the handler returns

  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads raw bytes because ReadResponse would strip the framing under test.
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  EXPECT_NE(c.data().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::string body = c.data().substr(c.data().find("\r\n\r\n") + 4);
  // Chunk sizes are hexadecimal: the second piece has 29 bytes, hence 1d. The empty piece must
  // leave no trace, as a zero-size chunk would end the body.
  EXPECT_EQ(body, "6\r\nhello \r\n1d\r\nchunked world, a longer piece\r\n0\r\n\r\n");
}

TEST(HTTPTestServer, EventStreamPiecesArriveOneAtATime) {
  HTTPTestServer server;
  std::promise<void> saw_first;
  auto first_seen = saw_first.get_future();
  server.SetHandler([&](const Request&, ResponseWriter& w) {
    w.Status(200);
    w.Header("Content-Type", "text/event-stream");
    w.StartChunked();
    w.Chunk("data: one\n\n");
    // Nothing more is sent until the client has seen the first event, so
    // buffering anywhere in the server would fail the test.
    EXPECT_EQ(first_seen.wait_for(5s), std::future_status::ready);
    w.Sleep(100ms);
    w.Chunk("data: two\n\n");
    w.EndChunks();
  });

  RawClient c(server.Port());
  c.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(c.ReadUntil("data: one\n\n"));
  EXPECT_EQ(c.data().find("data: two"), std::string::npos);
  // The clock starts before the handler is released, so its whole 100 ms sleep falls inside the
  // measured time and the lower bound below cannot fail through scheduling.
  auto t0 = Clock::now();
  saw_first.set_value();
  ASSERT_TRUE(c.ReadUntil("data: two\n\n"));
  EXPECT_GE(Clock::now() - t0, 100ms);
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
}

TEST(HTTPTestServer, ScriptedStreamWithoutLengthEndsAtClose) {
  HTTPTestServer server;
  server.Enqueue(Response()
                     .Status(200)
                     .Header("Content-Type", "text/event-stream")
                     .Flush()
                     .Write("data: a\n\n")
                     .Sleep(80ms)
                     .Write("data: b\n\n"));

  RawClient c(server.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("data: a\n\n"));
  auto t0 = Clock::now();
  EXPECT_EQ(c.data().find("data: b"), std::string::npos);
  ASSERT_TRUE(c.ReadUntil("data: b\n\n"));
  // The bound is lower than the 80 ms sleep because the server may begin sleeping before the
  // client has seen the first event and started its clock.
  EXPECT_GE(Clock::now() - t0, 50ms);
  // No length and no chunks: the body ends with the connection.
  EXPECT_EQ(c.ReadToEnd(), 0);
}

TEST(HTTPTestServer, ResetIsSeenAsConnectionReset) {
  HTTPTestServer server;
  // Seven of the 100 declared bytes are written before the reset. A reset can discard data the
  // client has not read yet, so the test checks the error and not the partial body.
  server.Enqueue(Response().Status(200).Header("Content-Length", "100").Write("partial").Reset());
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(), ECONNRESET);
}

TEST(HTTPTestServer, EarlyEndClosesMidBody) {
  struct Case {
    const char* name;
    Response script;
    std::string tail;  // what the client holds last before the end of stream
  };
  // The second case has no Close step: 4 of 50 declared bytes are sent, so the framing is
  // incomplete and the server must close by itself. In the third, Write bypasses chunk framing to
  // announce 16 bytes (hex 10) and deliver 4.
  std::vector<Case> cases = {
      {"declared length, fewer bytes, close",
       Response().Status(200).Header("Content-Length", "100").Write("short").Close(), "\r\n\r\nshort"},
      {"declared length larger than body, handler returns",
       Response().Status(200).Header("Content-Length", "50").Body("tiny"), "\r\n\r\ntiny"},
      {"truncated chunk", Response().Status(200).StartChunked().Chunk("abc").Write("10\r\npart").Close(),
       "\r\n\r\n3\r\nabc\r\n10\r\npart"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPTestServer server;
    server.Enqueue(tc.script);
    RawClient c(server.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(), 0);
    // The tail begins with the blank line that ends the head, so the match proves the body is
    // exactly these bytes, with nothing added by the server.
    EXPECT_TRUE(c.data().ends_with(tc.tail)) << c.data();
  }
}

TEST(HTTPTestServer, RecordsRequestsWithBodiesInOrder) {
  HTTPTestServer server;
  RawClient c(server.Port());
  c.Send(
      "POST /v1/messages?beta=true&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key:  secret \r\n"
      "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}");
  // Nothing is scripted, so the replies are the default 404s. Waiting for one before sending the
  // next request fixes the order in which the three are recorded, even across two connections.
  c.ReadResponse();
  c.Send(
      "PUT /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n");
  c.ReadResponse();
  RawClient other(server.Port());
  other.Send("GET http://example.test/proxied?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  other.ReadResponse();

  ASSERT_TRUE(server.WaitForRequests(3, 2s));
  // A count that is not reached must time out with false; no fourth request is ever sent.
  EXPECT_FALSE(server.WaitForRequests(4, 20ms));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);

  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages?beta=true&x=1");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].query, "beta=true&x=1");
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
  // The value was sent with two spaces before it and one after, so this checks trimming as well as
  // the case-insensitive lookup.
  EXPECT_EQ(reqs[0].Header("x-api-key"), "secret");
  EXPECT_EQ(reqs[0].Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(reqs[0].Header("missing"), "");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
  EXPECT_FALSE(reqs[0].chunked);

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_TRUE(reqs[1].chunked);
  // The pieces are joined without their size lines, and the ";ext=1" extension on the second size
  // is ignored.
  EXPECT_EQ(reqs[1].body, "hello world");
  EXPECT_EQ(reqs[1].trailers.Get("x-checksum"), "42");
  EXPECT_EQ(reqs[1].connection, reqs[0].connection);

  EXPECT_EQ(reqs[2].target, "http://example.test/proxied?q=1");
  EXPECT_EQ(reqs[2].path, "/proxied");
  EXPECT_EQ(reqs[2].query, "q=1");
  EXPECT_NE(reqs[2].connection, reqs[0].connection);
}

TEST(HTTPTestServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  HTTPTestServer server;
  server.Enqueue(Response::Text(200, "first"));
  // No EndChunks step: the server must add the last chunk, or the client could not tell where this
  // reply ends and the next begins.
  server.Enqueue(Response().Status(200).StartChunked().Chunk("second"));
  server.Enqueue(Response().Status(204));
  server.Enqueue(Response::Text(200, "last"));

  RawClient c(server.Port());
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "first");
  c.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "second");
  c.Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.status, 204);
  // A 204 has no body and must not carry a length, so the "Content-Length: 0" given to other empty
  // replies is left out.
  EXPECT_EQ(r3.headers.count("content-length"), 0u);
  c.Send("GET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r4 = c.ReadResponse();
  EXPECT_EQ(r4.body, "last");
  EXPECT_EQ(r4.headers["connection"], "close");
  EXPECT_EQ(c.ReadToEnd(), 0);
  // ReadResponse removed the last reply, so an empty buffer shows that no stray bytes followed it
  // before the close.
  EXPECT_EQ(c.data(), "");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].connection, reqs[0].connection);
    EXPECT_EQ(reqs[i].sequence, i + 1);
  }
}

TEST(HTTPTestServer, ResponseConnectionCloseEndsTheConnection) {
  HTTPTestServer server;
  // The body is complete, so the header alone is what makes the server close.
  server.Enqueue(Response().Status(503).Header("Connection", "close").Body("busy"));
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "busy");
  EXPECT_EQ(c.ReadToEnd(), 0);
}

TEST(HTTPTestServer, DispatchPrefersRouteThenQueueThenHandler) {
  HTTPTestServer server;
  server.Handle("GET", "/models", Response::Text(200, "models"));
  server.Handle("", "/any", Response::Text(200, "any method"));
  server.Enqueue(Response::Text(200, "queued 1"));
  server.Enqueue(Response::Text(200, "queued 2"));
  server.SetHandler([](const Request& req, ResponseWriter& w) { w.Body("fallback " + req.path); });

  RawClient c(server.Port());
  auto get = [&](const std::string& method, const std::string& path) {
    // All calls share one connection and wait for their reply, so the two queued responses are
    // used in a known order.
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return c.ReadResponse().body;
  };
  // Routes compare the path without its query. The POST that follows misses this GET route and
  // takes the first queued response, while the routed requests leave the queue untouched.
  EXPECT_EQ(get("GET", "/models?limit=5"), "models");
  EXPECT_EQ(get("POST", "/models"), "queued 1");
  EXPECT_EQ(get("DELETE", "/any"), "any method");
  EXPECT_EQ(get("GET", "/models"), "models");  // routes serve every time
  EXPECT_EQ(get("POST", "/x"), "queued 2");
  EXPECT_EQ(get("POST", "/y"), "fallback /y");

  HTTPTestServer empty;
  RawClient e(empty.Port());
  e.Send("POST /v1/responses HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = e.ReadResponse();
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("POST /v1/responses"), std::string::npos);
}

TEST(HTTPTestServer, MalformedRequestGets400) {
  HTTPTestServer server;
  RawClient c(server.Port());
  c.Send("NONSENSE\r\n\r\n");
  // The bad request line gets an answer before the close, and the request is not recorded.
  EXPECT_EQ(c.ReadResponse().status, 400);
  EXPECT_EQ(c.ReadToEnd(), 0);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HTTPTestServer, StallEndsWhenTheClientGivesUp) {
  HTTPTestServer server;
  std::promise<void> stall_over;
  auto over = stall_over.get_future();
  // Queued rather than set as the handler, so the script plays once; a second set_value on the
  // same promise would throw.
  server.Enqueue(Response()
                     .Status(200)
                     .Header("Content-Type", "text/event-stream")
                     .Flush()
                     .Stall()
                     .Then([&](const Request&, ResponseWriter& w) {
                       // This step runs only after Stall returns, by which time the connection
                       // must already count as closed.
                       EXPECT_FALSE(w.Open());
                       stall_over.set_value();
                     }));
  RawClient c(server.Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  // The time-out is the expected result: the stall must hold while the client stays connected.
  // Only the CloseNow below may end it.
  EXPECT_EQ(over.wait_for(100ms), std::future_status::timeout);
  c.CloseNow();
  EXPECT_EQ(over.wait_for(5s), std::future_status::ready);
}

TEST(HTTPTestServer, StopDoesNotWaitForStalledOrSlowClients) {
  // Held by pointer so that the test can destroy the server at a chosen moment and time it.
  auto server = std::make_unique<HTTPTestServer>();
  server->Handle("GET", "/stall", Response().Stall());
  server->Handle("GET", "/sleep", Response().Status(200).Flush().Sleep(60s).Write("late"));
  // Far more than the socket buffers hold: the writer blocks on a client that never reads.
  server->Handle("GET", "/big", Response::Text(200, std::string(64 << 20, 'x')));
  server->Handle("GET", "/ok", Response::Text(200, "ok"));

  // Puts the server threads in four different waits: a stall, a sleep, a blocked write and a read
  // for the next request.
  RawClient stalled(server->Port()), sleeping(server->Port()), big(server->Port()), idle(server->Port());
  // The idle client first: under load the three others can keep the server
  // busy past the client's read time-out.
  idle.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(idle.ReadResponse().body, "ok");  // now idle on a kept connection
  stalled.Send("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n");
  sleeping.Send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Requests count on arrival, before their responses finish, so this returns although three
  // handlers are still busy. Without it, the server might stop before those requests were read.
  ASSERT_TRUE(server->WaitForRequests(4, 30s));
  // The flushed head shows that the script has passed Flush and has reached its sleep or is about
  // to.
  ASSERT_TRUE(sleeping.ReadUntil("\r\n\r\n"));

  // Well under the 60 s sleep, with room for a loaded machine.
  auto t0 = Clock::now();
  // Runs the destructor, which joins the server's threads, so a wait that ignores the stop would
  // show up as time here.
  server.reset();
  EXPECT_LT(Clock::now() - t0, 15s);

  for (RawClient* c : {&stalled, &sleeping, &idle}) {
    int err = c->ReadToEnd();
    // Either ending is accepted, depending on how the stop meets the connection. EAGAIN would mean
    // that a connection was left open.
    EXPECT_TRUE(err == 0 || err == ECONNRESET) << std::strerror(err);
  }
  // The sleep was cut short, so the Write step after it must send nothing.
  EXPECT_EQ(sleeping.data().find("late"), std::string::npos);
}

}  // namespace
}  // namespace qm::testing
