/*
 * Drives connections over real sockets and pipes and checks what callers, handlers and the raw
 * wire get to see. Some tests join two connections back to back; others set one connection against
 * a test that writes raw lines itself, and the last two talk to a child process. Each connection
 * is served on a thread of its own, so handlers report through atomics, latches or locked state,
 * and the tests poll for these with a deadline. Handlers are registered before serving starts, and
 * a served connection's input has to end before its thread can be joined, which is why tests shut
 * their sockets down or let the child go.
 */
#include "extension/rpcwire/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/threads.h"

// POSIX leaves it to the program to declare this; posix_spawnp below passes it on as the child's
// environment.
extern char** environ;

namespace qm::extension::rpcwire {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs done on the calling thread about once a millisecond, so whatever it reads from other
// threads must be atomic or locked.
bool soon(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asked once more after the deadline, so that a condition which came true during the last sleep
  // still counts.
  return done();
}

// One end of a socket pair as a connection's streams.
struct End {
  int fd;
  std::shared_ptr<FDInput> in;
  std::shared_ptr<FDOutput> out;
  // Both streams share the one descriptor and neither closes it; End does. Two Ends on one
  // descriptor would close it twice, so they are handed around by unique_ptr.
  explicit End(int f) : fd(f), in(std::make_shared<FDInput>(f)), out(std::make_shared<FDOutput>(f)) {}
  ~End() { ::close(fd); }
};

// These are stream sockets, which keep no message borders: a line may arrive in pieces or together
// with the next one.
std::pair<std::unique_ptr<End>, std::unique_ptr<End>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<End>(fds[0]), std::make_unique<End>(fds[1])};
}

// A connection served on a thread of its own.
struct Served {
  std::unique_ptr<Conn> conn;
  std::thread thread;
  // Set after result is stored: a test that has seen done true may read result without a lock.
  std::atomic<bool> done{false};
  Error result;
  void start(const Context& ctx = Background()) {
    thread = std::thread([this, ctx] {
      result = conn->Serve(ctx);
      done = true;
    });
  }
  // Joins before the members go, so conn is still alive while Serve runs. The join has no time
  // limit: unless the input has ended or the connection was closed by then, the test hangs here.
  ~Served() {
    if (thread.joinable()) thread.join();
  }
};

// The test's side of a socket: raw lines in and out.
struct RawPeer {
  int fd;
  std::string buf{};
  // Repeats until the socket has taken everything, as one send may take only a part. It gives up
  // silently on an error; the test then notices by the answer that does not come.
  void send(std::string_view s) const {
    for (size_t off = 0; off < s.size();) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // The next line without its line feed; empty after 5 s.
  std::string line() {
    // Bytes gathered behind the line feed stay in buf for the next call, so two answers received
    // in one chunk still come out one by one. An ended or failed socket gives the empty string at
    // once instead of after the whole wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // The short poll lets the loop look at its deadline again even when nothing ever arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const size_t nl = buf.find('\n');
    if (nl == std::string::npos) return "";
    std::string out = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return out;
  }
};

// Parses params and answers with the same value. A request without params arrives here as empty
// text, which is not JSON, so it is answered with null.
RequestHandler echo() {
  return [](const Context&, std::string_view params) -> Result<HandlerResponse> {
    return HandlerResponse(nlohmann::json::parse(params.empty() ? "null" : params));
  };
}

// The order of the members matters: peer takes its descriptor from ends, so ends must be built
// first. On the way out served goes before ends, so the serving thread is joined and the
// connection destroyed while both descriptors are still open.
struct RawRig {
  std::pair<std::unique_ptr<End>, std::unique_ptr<End>> ends = socketPair();
  Served served;
  RawPeer peer{ends.second->fd};
  explicit RawRig(Options o, std::function<void(Conn&)> setup = nullptr) {
    served.conn = std::make_unique<Conn>(ends.first->in, ends.first->out, std::move(o));
    served.conn->Handle("echo", echo());
    // Has to come before start, since handlers may only be registered while nothing is being
    // served.
    if (setup) setup(*served.conn);
    served.start();
  }
  // Ends the connection's input, so that Serve returns and the join in served's destructor, which
  // runs after this body, does not hang.
  ~RawRig() {
    ::shutdown(ends.second->fd, SHUT_RDWR);
  }
};

TEST(ConnTest, TwoConnectionsRequestAndNotifyEachOther) {
  auto [a, b] = socketPair();
  // Declared after the two socket ends and so destroyed before them: the serving threads are gone
  // when the descriptors close.
  Served sa, sb;
  sa.conn = std::make_unique<Conn>(a->in, a->out, Options{.Name = "side-a", .StrictJSONRPC = true});
  sb.conn = std::make_unique<Conn>(b->in, b->out, Options{.Name = "side-b", .StrictJSONRPC = true});
  std::atomic<int> heard{0};
  std::string heardParams;
  sa.conn->Handle("add", [](const Context&, std::string_view params) -> Result<HandlerResponse> {
    auto j = nlohmann::json::parse(params);
    return HandlerResponse(j[0].get<int>() + j[1].get<int>());
  });
  sa.conn->Handle("fail", [](const Context&, std::string_view) -> Result<HandlerResponse> {
    // An RPCError chooses the code, message and data the peer sees; an exception, as in the next
    // handler, comes out as the internal error code with its text.
    return Fail(ToError(RPCError{.Code = 7, .Message = "no", .Data = R"({"why":"x"})"}));
  });
  sa.conn->Handle("throws", [](const Context&, std::string_view) -> Result<HandlerResponse> {
    throw std::runtime_error("boom");
  });
  sa.conn->HandleNotify("note", [&](const Context&, std::string_view params) {
    heardParams = params;
    ++heard;
  });
  sb.conn->Handle("echo", echo());
  sa.start();
  sb.start();

  // The braces decide the JSON: {2, 3} becomes the array [2,3], while a list of pairs that start
  // with a string, as in the next call, becomes an object. The result is the answer's raw JSON
  // text, hence "5" and not a number.
  EXPECT_EQ(*sb.conn->Request(Background(), "add", {2, 3}), "5");
  EXPECT_EQ(*sa.conn->Request(Background(), "echo", {{"a", "<b>"}}), R"({"a":"<b>"})");
  auto failed = sb.conn->Request(Background(), "fail", nlohmann::json::object());
  ASSERT_FALSE(failed);
  const auto* re = As<ResponseError>(failed.error());
  ASSERT_TRUE(re);
  EXPECT_EQ(re->Code, 7);
  EXPECT_EQ(re->Data, R"({"why":"x"})");
  EXPECT_EQ(failed.error().Message(), "no");
  // A handler's exception is an internal error answer; the connection lives on.
  auto threw = sb.conn->Request(Background(), "throws", nlohmann::json::object());
  ASSERT_FALSE(threw);
  EXPECT_EQ(As<ResponseError>(threw.error())->Code, -32603);
  EXPECT_EQ(threw.error().Message(), "boom");
  // Sent with an empty array because this peer is strict: with null params the answer would be
  // about the invalid request, as the next check shows, and not about the unknown method.
  auto missing = sb.conn->Request(Background(), "foo", nlohmann::json::array());
  // A strict peer takes no null params, and Request sends null for none.
  EXPECT_EQ(As<ResponseError>(sb.conn->Request(Background(), "add").error())->Code, -32600);
  EXPECT_EQ(As<ResponseError>(missing.error())->Code, -32601);
  EXPECT_EQ(missing.error().Message(), "method not found: foo");

  // An Error converts to true when something failed, so ASSERT_FALSE here means the notification
  // was sent.
  ASSERT_FALSE(sb.conn->Notify("note", {{"n", 1}}));
  ASSERT_FALSE(sb.conn->TryNotify("note", {{"n", 2}}));
  // A notification has no answer to wait for, so the only sign that both were handled is the
  // count.
  EXPECT_TRUE(soon([&] { return heard.load() == 2; }));

  // A cancelled request returns its context's error and leaves the connection open.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the request is even made, so the outcome does not depend on how fast the peer
  // would answer.
  cancel();
  EXPECT_TRUE(Is(sb.conn->Request(ctx, "add", {1, 1}).error(), kCanceled));
  EXPECT_EQ(*sb.conn->Request(Background(), "add", {1, 1}), "2");

  ::shutdown(b->fd, SHUT_WR);  // a's input ends
  ASSERT_TRUE(soon([&] { return sa.done.load(); }));
  // An input that ends between lines is a normal end and gives no error, yet later requests fail
  // with the closed message, which starts with the connection's own name.
  EXPECT_FALSE(sa.result);
  auto after = sa.conn->Request(Background(), "echo", nlohmann::json::object());
  EXPECT_EQ(after.error().Message(), "side-a: connection closed");
  ::shutdown(a->fd, SHUT_WR);
}

// Concurrent handlers each run on a worker of their own, round after round
// of reused workers: one waiting behind another would never meet the rest.
TEST(ConnTest, ConcurrentHandlersEachGetAWorkerRoundAfterRound) {
  auto [a, b] = socketPair();
  Served sa, sb;
  sa.conn = std::make_unique<Conn>(a->in, a->out, Options{});
  sb.conn = std::make_unique<Conn>(b->in, b->out, Options{});
  constexpr int kWide = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  sa.conn->Handle("meet", [&](const Context&, std::string_view params) -> Result<HandlerResponse> {
    const int round = nlohmann::json::parse(params).get<int>();
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // arrived is never set back, so each round waits for the running total: 8, then 16, then 24.
    // The callers are joined between rounds, so no round can borrow arrivals from the next. If one
    // handler had to wait for another's worker, the total would not be reached and the answer
    // would be false after five seconds.
    const bool met = cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kWide * round; });
    return HandlerResponse(met);
  });
  sa.start();
  sb.start();
  for (int round = 1; round <= 3; ++round) {
    std::vector<std::optional<Result<std::string>>> got(kWide);
    std::vector<std::thread> callers;
    for (int i = 0; i < kWide; ++i) {
      // i is copied because the loop changes it while the threads start; round can be shared, as
      // it stays put until all callers are joined. Each thread writes only its own slot of got,
      // which is read after the join.
      callers.emplace_back([&, i] { got[i] = sb.conn->Request(Background(), "meet", round); });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kWide; ++i) {
      ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << "round " << round;
      EXPECT_EQ(**got[i], "true") << "round " << round << " caller " << i;
    }
  }
  ::shutdown(a->fd, SHUT_RDWR);
  ::shutdown(b->fd, SHUT_RDWR);
}

// A socket takes what it can of a frame on the sender's thread and the
// writer the rest: frames larger than the socket's buffer, sent from many
// threads at once, arrive whole and unmixed; a peer that has gone is an
// error to the sender, never a SIGPIPE.
TEST(ConnTest, LargeFramesOverASocketArriveWholeAndAGonePeerIsAnError) {
  auto [a, b] = socketPair();
  // A send buffer this small cannot hold frames of 200000 bytes and more, so a single send takes
  // only a part and the rest has to follow in the right order.
  int small = 4096;
  ASSERT_EQ(::setsockopt(a->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(b->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Served sa, sb;
  sa.conn = std::make_unique<Conn>(a->in, a->out, Options{});
  sb.conn = std::make_unique<Conn>(b->in, b->out, Options{});
  sa.conn->Handle("echo", echo());
  std::atomic<int> notes{0};
  std::atomic<bool> notesWhole{true};
  sa.conn->HandleNotify("note", [&](const Context&, std::string_view params) {
    // params is the raw JSON text, so the quotes belong to the comparison. The flag is cleared
    // before the count rises: once notes has reached four, the verdict on all four is in.
    if (params != "\"" + std::string(300000, 'n') + "\"") notesWhole = false;
    ++notes;
  });
  sa.start();
  sb.start();
  constexpr int kSenders = 4;
  std::vector<std::optional<Result<std::string>>> got(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      // Every sender has its own letter and length, from 200000 times a to 200003 times d, so an
      // answer given to the wrong caller or mixed with another frame would show.
      got[i] = sb.conn->Request(Background(), "echo", std::string(200000 + i, static_cast<char>('a' + i)));
      EXPECT_FALSE(sb.conn->Notify("note", std::string(300000, 'n')));
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << i;
    EXPECT_EQ(**got[i], "\"" + std::string(200000 + i, static_cast<char>('a' + i)) + "\"") << i;
  }
  // Notify returns when its frame is written, which may be before the other side has handled it,
  // so joining the senders is not enough.
  EXPECT_TRUE(soon([&] { return notes.load() == kSenders; }));
  EXPECT_TRUE(notesWhole.load());

  // The far end stops reading: the next send fails and the process lives on.
  ASSERT_EQ(::shutdown(a->fd, SHUT_RD), 0);
  Error failed = sb.conn->Notify("note", std::string(1000, 'x'));
  EXPECT_THAT(failed.Message(), HasSubstr("Broken pipe"));
  // The failed write closes the connection from a task of its own.
  EXPECT_TRUE(soon([&] { return sb.conn->Closed(); }));
  ::shutdown(a->fd, SHUT_RDWR);
  ::shutdown(b->fd, SHUT_RDWR);
}

// The first request runs on the serving thread when nothing follows it; the
// end of the input still cancels the serving context it waits for, and
// Serve returns.
TEST(ConnTest, TheInputsEndCancelsAHandlerRunningOnTheServingThread) {
  std::atomic<bool> entered{false}, cancelled{false};
  auto rig = std::make_unique<RawRig>(Options{}, [&](Conn& c) {
    c.Handle("wait", [&](const Context& ctx, std::string_view) -> Result<HandlerResponse> {
      entered = true;
      // Sleep gives false when the context ends first. Twenty seconds is far more than the three
      // the test allows for Serve to return, so the test cannot pass by the sleep simply running
      // out.
      cancelled = !Sleep(ctx, std::chrono::seconds(20));
      return HandlerResponse("woke");
    });
  });
  rig->peer.send(R"({"jsonrpc":"2.0","id":1,"method":"wait"})" "\n");
  // Waits until the handler is really running; ending the input earlier would not test the
  // cancelling of a handler in progress.
  ASSERT_TRUE(soon([&] { return entered.load(); }));
  ::shutdown(rig->ends.second->fd, SHUT_WR);
  EXPECT_TRUE(soon([&] { return rig->served.done.load(); }, std::chrono::milliseconds(3000)));
  EXPECT_TRUE(cancelled.load());
  rig.reset();
}

// A closed connection leaves none of its threads: its writer, its watchdog,
// the kept workers its handlers ran on, the one serving its notifications.
// Closed from inside one of its handlers it ends without waiting for that
// handler; the owner's close from outside then waits for the rest.
TEST(ConnTest, AClosedConnectionLeavesNoneOfItsThreads) {
  constexpr int kWide = 6;
  for (const bool fromHandler : {false, true}) {
    SCOPED_TRACE(fromHandler ? "closed by a handler" : "closed by its owner");
    // Counted before the rig exists, so the connection's threads and the serving thread are all on
    // top of this number.
    const size_t before = qm::testing::ThreadsBefore();
    {
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
      std::atomic<bool> closedInside{false};
      // The queue limit gives the notifications a worker of their own and the stall limit starts
      // the watchdog, so that every kind of thread is there to be left behind.
      Options o{.MaxQueuedNotifications = 4, .MaxWriteStall = std::chrono::seconds(10)};
      RawRig rig(o, [&](Conn& c) {
        c.Handle("meet", [&](const Context&, std::string_view) -> Result<HandlerResponse> {
          std::unique_lock lock(mu);
          ++arrived;
          cv.notify_all();
          // No handler can answer true until all six are inside, which forces six threads to exist
          // at the same time.
          return HandlerResponse(cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= kWide; }));
        });
        c.Handle("close", [&c, &closedInside](const Context&, std::string_view) -> Result<HandlerResponse> {
          c.Close();
          // Set only after Close has returned, so seeing it proves that Close did not wait for the
          // very handler that called it.
          closedInside = true;
          return HandlerResponse(true);
        });
        c.HandleNotify("note", [](const Context&, std::string_view) {});
      });
      Conn& conn = *rig.served.conn;
      std::string burst = R"({"jsonrpc":"2.0","method":"note"})" "\n";
      for (int i = 1; i <= kWide; ++i) burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"meet"})" "\n";
      rig.peer.send(burst);
      for (int i = 0; i < kWide; ++i) EXPECT_THAT(rig.peer.line(), HasSubstr(R"("result":true)"));
      // Makes sure there is something to clean up: without at least six extra threads the check at
      // the end would prove nothing.
      EXPECT_GT(qm::testing::LiveThreads(), before + kWide - 1);
      if (fromHandler) {
        rig.peer.send(R"({"jsonrpc":"2.0","id":99,"method":"close"})" "\n");
        ASSERT_TRUE(soon([&] { return closedInside.load(); }));
      }
      conn.Close();
      EXPECT_TRUE(conn.Closed());
      ASSERT_TRUE(soon([&] { return rig.served.done.load(); }));
      // The serving thread belongs to the test, not to the connection, and must be gone before the
      // threads are counted. The destructor of served then finds nothing left to join.
      rig.served.thread.join();
      // The connection itself is still there: its close, not its end, let them go.
      EXPECT_TRUE(qm::testing::WaitThreadsAtMost(before)) << qm::testing::LiveThreads() << " threads, " << before << " before";
    }
  }
}

TEST(ConnTest, BadFramesGetTheirErrorAnswers) {
  struct Case {
    bool strict;
    std::string line;
    std::string answer;  // "" for none: the next answer is to a probe
  };
  const std::string parse = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";
  const std::string invalidNull = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";
  // Strictness changes some verdicts: [1] is valid JSON but no object, which a strict connection
  // calls an invalid request and a lenient one a parse error. An error answer repeats the id only
  // if it is valid, so 7 comes back but 1.5 becomes null. Ids are echoed as written: -0 stays -0.
  // The last line nests 20000 deep, beyond kMaxNesting, and counts as not being JSON.
  const std::vector<Case> cases = {
      {true, "hello", parse},
      {false, "hello", parse},
      {true, "[1]", invalidNull},
      {false, "[1]", parse},
      {true, "01", parse},  // not JSON at all
      {true, R"({"jsonrpc":"2.0","id":01,"method":"echo"})", parse},
      {true, R"({"jsonrpc":"2.0","id":1.5,"method":"echo"})", invalidNull},
      {true, R"({"jsonrpc":"2.0","id":7,"method":"echo","params":5})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {true, R"({"id":7,"method":"echo"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {true, R"({"jsonrpc":"2.0","id":7,"method":"echo","result":1})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {true, R"({"jsonrpc":"2.0","id":7,"error":null})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {false, R"({"jsonrpc":"2.0"})", invalidNull},
      {true, R"({"jsonrpc":"2.0","id":"a b","method":"foo"})",
       R"({"jsonrpc":"2.0","id":"a b","error":{"code":-32601,"message":"method not found: foo"}})"},
      {true, R"({"jsonrpc":"2.0","id":null,"method":"echo","params":[1]})", R"({"jsonrpc":"2.0","id":null,"result":[1]})"},
      {true, " \t{\"jsonrpc\":\"2.0\",\"id\":-0,\"method\":\"echo\",\"params\":{\"x\":\"<&>\"}}\t \r",
       R"({"jsonrpc":"2.0","id":-0,"result":{"x":"<&>"}})"},
      {false, R"({"jsonrpc":"2.0", "id" : { "k" : 1 }, "method":"echo"})",
       R"({"jsonrpc":"2.0","id":{"k":1},"result":null})"},
      {true, "   ", ""},
      {true, R"({"jsonrpc":"2.0","method":"unknown-note"})", ""},
      {true, std::string(20000, '[') + std::string(20000, ']'), parse},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, as one of the lines is 40000 long.
    SCOPED_TRACE(c.line.substr(0, 80));
    RawRig rig(Options{.StrictJSONRPC = c.strict});
    rig.peer.send(c.line + "\n");
    // The probe shows that the connection still serves after the bad line. Where no answer is
    // expected, it must be the first line to come back.
    rig.peer.send(R"({"jsonrpc":"2.0","id":99,"method":"echo","params":["probe"]})" "\n");
    const std::string probe = R"({"jsonrpc":"2.0","id":99,"result":["probe"]})";
    // Handlers answer on tasks of their own: the order of two answers is open.
    std::vector<std::string> want = {probe}, got = {rig.peer.line()};
    if (!c.answer.empty()) {
      want.push_back(c.answer);
      got.push_back(rig.peer.line());
    }
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  }
}

TEST(ConnTest, InboundSizeLimit) {
  constexpr int64_t L = 200;
  // A request line of exactly n bytes before its line feed.
  const auto frameOf = [](size_t n) {
    // The head has 51 bytes and the tail 3, so for n = 200 the filler is 146 characters. n must be
    // at least 54, or the unsigned subtraction below wraps around.
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[")";
    std::string tail = R"("]})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string input;
    bool answered;
    std::string serveError;
  };
  // The limit counts the bytes as read, line ending included: 199 plus a line feed is exactly 200
  // and passes, 200 plus a line feed is 201 and fails, and a carriage return counts as well,
  // giving 202. Without any line feed, 200 bytes just fit.
  const std::vector<Case> cases = {
      {frameOf(L - 1) + "\n", true, ""},
      {frameOf(L) + "\n", false, "lim: message exceeds size limit: rpcwire: inbound frame is 201 bytes; limit is 200"},
      {frameOf(L), true, ""},  // the last line, without its line feed
      {frameOf(L) + "\r\n", false, "lim: message exceeds size limit: rpcwire: inbound frame is 202 bytes; limit is 200"},
  };
  for (const auto& c : cases) {
    RawRig rig(Options{.MaxInboundBytes = L, .Name = "lim", .StrictJSONRPC = true});
    rig.peer.send(c.input);
    // Only the writing half is shut down, so the answer can still be read. The end of the input is
    // also what completes the line that has no line feed. Refused lines need no shutdown, as the
    // error itself ends Serve.
    if (c.answered) {
      ::shutdown(rig.peer.fd, SHUT_WR);
      EXPECT_THAT(rig.peer.line(), StartsWith(R"({"jsonrpc":"2.0","id":1,"result":["xxx)"));
    }
    ASSERT_TRUE(soon([&] { return rig.served.done.load(); }));
    if (c.serveError.empty()) {
      EXPECT_FALSE(rig.served.result) << rig.served.result.Message();
    } else {
      EXPECT_EQ(rig.served.result.Message(), c.serveError);
      const auto* too = As<FrameTooLargeError>(rig.served.result);
      ASSERT_TRUE(too);
      EXPECT_EQ(too->Direction, "inbound");
      EXPECT_EQ(too->Limit, L);
    }
  }
  // A joined line longer than the read buffer is served whole.
  RawRig big(Options{.StrictJSONRPC = true});
  // This is 196625 bytes, more than three read buffers and not a multiple of one, so the line has
  // to be joined from several reads.
  const std::string huge = frameOf(3 * kReadBufferBytes + 17);
  big.peer.send(huge + "\n");
  // The echoed text is unchanged and only the part before it differs: 51 bytes in the request, 35
  // in the answer, so 196609 bytes are expected.
  EXPECT_EQ(big.peer.line().size(), huge.size() - std::string(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":[")").size() +
                                        std::string(R"({"jsonrpc":"2.0","id":1,"result":[")").size());
}

TEST(ConnTest, BusySlotsAndQueueOverflow) {
  std::latch release(1);
  std::atomic<int> entered{0};
  const auto blocking = [&](Conn& c) {
    c.Handle("block", [&](const Context&, std::string_view) -> Result<HandlerResponse> {
      ++entered;
      release.wait();
      return HandlerResponse("done");
    });
    c.HandleNotify("note", [&](const Context&, std::string_view) { ++entered; });
  };
  {
    RawRig rig(Options{.MaxConcurrentHandlers = 1}, blocking);
    rig.peer.send(R"({"jsonrpc":"2.0","id":1,"method":"block"})" "\n");
    // The single slot is certainly taken from here on; sent sooner, the next lines might find it
    // free.
    ASSERT_TRUE(soon([&] { return entered.load() == 1; }));
    rig.peer.send(R"({"jsonrpc":"2.0","method":"note"})" "\n");  // no slot: dropped
    rig.peer.send(R"({"jsonrpc":"2.0","id":2,"method":"block"})" "\n");
    EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32099,"message":"server busy"}})");
    release.count_down();
    EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":1,"result":"done"})");
    // Still one: neither the notification nor the second request ever reached its handler.
    EXPECT_EQ(entered.load(), 1);
  }

  // One notification runs, one waits in the queue, the next overflows it.
  std::latch hold(1);
  std::atomic<int> ran{0};
  RawRig rig(Options{.Name = "q", .MaxQueuedNotifications = 1}, [&](Conn& c) {
    c.HandleNotify("slow", [&](const Context&, std::string_view) {
      ++ran;
      hold.wait();
    });
  });
  std::optional<Result<std::string>> waiting;
  // Nobody answers this request. It is there to show that the overflow also fails callers who are
  // already waiting.
  std::thread requester([&] { waiting = rig.served.conn->Request(Background(), "never-answered"); });
  // Reading the frame proves that the request is on its way before the overflow is brought about.
  EXPECT_THAT(rig.peer.line(), HasSubstr(R"("method":"never-answered")"));
  rig.peer.send(R"({"jsonrpc":"2.0","method":"slow"})" "\n");
  // The first notification must have left the queue and be running. Only then does the next one
  // fill the single place and the one after it overflow.
  ASSERT_TRUE(soon([&] { return ran.load() == 1; }));
  rig.peer.send(R"({"jsonrpc":"2.0","method":"slow"})" "\n" R"({"jsonrpc":"2.0","method":"slow"})" "\n");
  requester.join();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->error().Message(), "q: notification queue overflow");
  // The requester was joined before this, so its failure did not have to wait for the slow
  // handler. That handler is released now so that the connection can finish.
  hold.count_down();
  ASSERT_TRUE(soon([&] { return rig.served.done.load(); }));
  EXPECT_EQ(rig.served.result.Message(), "q: notification queue overflow");
  // Later requests get the recorded cause, not the plain closed message.
  EXPECT_EQ(rig.served.conn->Request(Background(), "x").error().Message(), "q: notification queue overflow");
}

TEST(ConnTest, OutboundLimitsAndTheAfterWriteCallback) {
  // The callback runs on one of the connection's threads while the test polls, so the outcome is
  // only touched under this lock.
  std::mutex afterMu;
  std::optional<Error> afterOutcome;
  const auto outcomeSeen = [&] {
    std::lock_guard lock(afterMu);
    return afterOutcome.has_value();
  };
  RawRig rig(Options{.MaxOutboundBytes = 120, .Name = "out"}, [&](Conn& c) {
    c.Handle("big", [&](const Context&, std::string_view) -> Result<HandlerResponse> {
      HandlerResponse r(std::string(200, 'y'));
      r.AfterWrite = [&](const Error& e) {
        std::lock_guard lock(afterMu);
        afterOutcome = e;
      };
      return r;
    });
    c.Handle("nan", [](const Context&, std::string_view) -> Result<HandlerResponse> {
      // NaN has no form in JSON, so the handler succeeds but its result cannot be encoded; the
      // peer still gets an answer.
      return HandlerResponse(std::nan(""));
    });
    c.Handle("bigerr", [](const Context&, std::string_view) -> Result<HandlerResponse> {
      // Here the error answer is itself too large for a frame, so a short fixed message has to
      // take its place.
      return Fail(Error::New(std::string(200, 'e')));
    });
    c.Handle("panics", [](const Context&, std::string_view) -> Result<HandlerResponse> {
      HandlerResponse r("ok");
      r.AfterWrite = [](const Error&) { throw std::runtime_error("late"); };
      return r;
    });
  });
  rig.peer.send(R"({"jsonrpc":"2.0","id":1,"method":"big"})" "\n");
  EXPECT_EQ(rig.peer.line(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"response exceeds frame size limit"}})");
  ASSERT_TRUE(soon(outcomeSeen));  // told after the answer went out
  // The callback hears what became of the handler's own response, which was too large, and not
  // that the short replacement was written.
  EXPECT_TRUE(As<FrameTooLargeError>(*afterOutcome));
  rig.peer.send(R"({"jsonrpc":"2.0","id":2,"method":"nan"})" "\n");
  EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"marshal result: json: unsupported value: NaN"}})");
  rig.peer.send(R"({"jsonrpc":"2.0","id":3,"method":"bigerr"})" "\n");
  EXPECT_EQ(rig.peer.line(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"error response exceeds frame size limit"}})");
  // Oversized sends report to the sender and leave the connection open.
  auto req = rig.served.conn->Request(Background(), "m", std::string(200, 'z'));
  ASSERT_FALSE(req);
  // The count for this frame: 46 bytes up to the value of params, 202 for the quoted text, one for
  // the closing brace and one for the line feed, which makes 250.
  EXPECT_EQ(req.error().Message(), "rpcwire: outbound frame is 250 bytes; limit is 120");
  EXPECT_TRUE(As<FrameTooLargeError>(rig.served.conn->Notify("m", std::string(200, 'z'))));
  EXPECT_TRUE(As<FrameTooLargeError>(rig.served.conn->TryNotify("m", std::string(200, 'z'))));
  EXPECT_FALSE(rig.served.conn->Closed());

  rig.peer.send(R"({"jsonrpc":"2.0","id":4,"method":"panics"})" "\n");
  // The answer goes out before the callback throws, so the peer has its result although the
  // connection ends right after it.
  EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":4,"result":"ok"})");
  ASSERT_TRUE(soon([&] { return rig.served.done.load(); }));
  EXPECT_EQ(rig.served.result.Message(), "out: after-response callback panic: late");
}

TEST(ConnTest, RequestIdsRiseAndResponsesMatchOnlyIntegers) {
  RawRig rig(Options{});
  std::optional<Result<std::string>> first, second;
  std::thread t1([&] { first = rig.served.conn->Request(Background(), "a"); });
  // Reading the first frame before the second thread starts is what makes the ids certain: a gets
  // 1 and b gets 2.
  EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":1,"method":"a","params":null})");
  std::thread t2([&] { second = rig.served.conn->Request(Background(), "b", {1}); });
  EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":2,"method":"b","params":[1]})");
  rig.peer.send(R"({"jsonrpc":"2.0","id":"1","result":"as text"})" "\n");  // not the number 1
  // Carries both a result and an error; the error wins, as the check after the join shows.
  rig.peer.send(R"({"jsonrpc":"2.0","id":2,"result":"two","error":{"code":5,"message":"both"}})" "\n");
  t2.join();
  EXPECT_EQ(second->error().Message(), "both");
  rig.peer.send(R"({"jsonrpc":"2.0","id":1,"result":{"ok" : true}})" "\n");
  t1.join();
  // The space before the colon survives because the result is handed over as the peer wrote it,
  // not parsed and encoded again. It also shows that the answer with the text id did not end this
  // request.
  EXPECT_EQ(**first, R"({"ok" : true})");

  // A request whose context ends while it waits returns the context's error;
  // the late answer is ignored and the connection goes on.
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<Result<std::string>> waited;
    std::thread t([&, c = ctx] { waited = rig.served.conn->Request(c, "slow"); });
    // Once the frame has been read the request is truly waiting, so the cancelling hits a wait in
    // progress and not a request that has yet to start.
    EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":3,"method":"slow","params":null})");
    cancel();
    t.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_TRUE(Is(waited->error(), kCanceled));
    rig.peer.send(R"({"jsonrpc":"2.0","id":3,"result":"late"})" "\n");
    std::optional<Result<std::string>> next;
    std::thread t4([&] { next = rig.served.conn->Request(Background(), "next"); });
    // The abandoned id 3 is not used again, so the late answer cannot be taken for the answer to
    // this request.
    EXPECT_EQ(rig.peer.line(), R"({"jsonrpc":"2.0","id":4,"method":"next","params":null})");
    rig.peer.send(R"({"jsonrpc":"2.0","id":4,"result":"four"})" "\n");
    t4.join();
    EXPECT_EQ(**next, R"("four")");
  }

  // TryNotify never waits: sixteen unwritten ones fill its slots.
  auto stuck = std::make_shared<std::latch>(1);
  // The writer task may outlive the test's frame: the output owns its latch.
  struct Blocked : Output {
    std::shared_ptr<std::latch> l;
    explicit Blocked(std::shared_ptr<std::latch> x) : l(std::move(x)) {}
    // Holds the writer until the latch opens and then claims the whole frame. TryWrite is not
    // overridden and takes nothing, so every frame is left to the writer.
    Result<size_t> Write(std::string_view d) override {
      l->wait();
      return d.size();
    }
  };
  auto [a, b] = socketPair();
  Conn c(a->in, std::make_shared<Blocked>(stuck), Options{});
  int full = 0;
  // Two more than the sixteen slots, so exactly two must be refused. The frame the writer is
  // already busy with keeps its slot as well, since it is not written yet.
  for (int i = 0; i < 18; ++i) {
    Error e = c.TryNotify("n");
    if (const auto* q = As<OutboundQueueFullError>(e)) {
      ++full;
      EXPECT_EQ(q->Limit, 16);
      EXPECT_EQ(e.Message(), "rpcwire: outbound notification queue is full (limit 16)");
    }
  }
  EXPECT_EQ(full, 2);
  // Must come before c is destroyed: its destructor waits for the writer, which sits in Write
  // until the latch opens.
  stuck->count_down();
}

// A node peer on the far end of two pipes.
struct NodePeer {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  int childInput = -1;  // kept to see how full the child's input is
  explicit NodePeer(const std::string& mode) {
    int in[2], out[2];
    // With close-on-exec the child keeps only the copies made as its standard input and output.
    // Otherwise it would also hold the writing end of its own input and would never see that input
    // end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string node = "node", script = QM_RPCWIRE_PEER;
    std::vector<char*> argv = {node.data(), script.data(), const_cast<char*>(mode.c_str()), nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The other end closed here is the parent's copy of the child's output: while it stayed open,
    // reading fromChild would not end when the child exits.
    childInput = in[0];
    ::close(out[1]);
    toChild = in[1];
    fromChild = out[0];
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as reaped, so that the destructor does not signal a process id that may
    // since belong to another process.
    pid = -1;
    return status;
  }
  ~NodePeer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    ::close(toChild);
    ::close(fromChild);
    ::close(childInput);
  }
};

TEST(ConnChildTest, ANodePeerAnswersAndOneThatExitsMidRequestClosesTheConnection) {
  {
    // Declared before the connection so that it outlives it: the pipes are closed only after the
    // serving thread has been joined.
    NodePeer peer("echo");
    Served s;
    s.conn = std::make_unique<Conn>(std::make_shared<FDInput>(peer.fromChild), std::make_shared<FDOutput>(peer.toChild),
                                    Options{.Name = "extension:echo", .StrictJSONRPC = true});
    std::atomic<bool> hello{false};
    s.conn->HandleNotify("hello", [&](const Context&, std::string_view) { hello = true; });
    s.start();
    EXPECT_EQ(*s.conn->Request(Background(), "ping", {{"n", 1}}), R"({"method":"ping","params":{"n":1}})");
    EXPECT_TRUE(soon([&] { return hello.load(); }));
    ::close(peer.toChild);  // the peer's input ends and so does the peer
    // Keeps the destructor from closing the same number again, which might by then stand for
    // another open file.
    peer.toChild = -1;
    ASSERT_TRUE(soon([&] { return s.done.load(); }));
    EXPECT_FALSE(s.result);
  }
  NodePeer peer("exit");
  Served s;
  s.conn = std::make_unique<Conn>(std::make_shared<FDInput>(peer.fromChild), std::make_shared<FDOutput>(peer.toChild),
                                  Options{.Name = "extension:exit", .StrictJSONRPC = true});
  s.start();
  auto r = s.conn->Request(Background(), "ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "extension:exit: connection closed");
  // The code 3 shows that the peer left through its own exit in the middle of the request and did
  // not die from a signal.
  EXPECT_EQ(WEXITSTATUS(peer.wait()), 3);
  ASSERT_TRUE(soon([&] { return s.done.load(); }));
  EXPECT_FALSE(s.result);
}

TEST(ConnChildTest, APeerThatStopsReadingFailsTheConnectionWithinOneAndAHalfStalls) {
  NodePeer peer("stall");
  constexpr auto stall = std::chrono::milliseconds(300);
  // Time for the watchdog moves only when the test advances it, so the stall is exact and costs no
  // real waiting. It is declared before the connection, which keeps a pointer to it.
  FakeClock clock;
  Served s;
  s.conn = std::make_unique<Conn>(std::make_shared<FDInput>(peer.fromChild), std::make_shared<FDOutput>(peer.toChild),
                                  Options{.Name = "extension:stall", .MaxWriteStall = stall, .clock = &clock});
  s.start();
  const std::string payload(1 << 20, 'p');  // far beyond what the pipe holds
  Error err;
  // The call blocks until the watchdog gives up on the write, so it needs a thread of its own; err
  // is read after the join.
  std::thread flood([&] { err = s.conn->Notify("flood", payload); });
  // The pipe takes its fill at once; then the write blocks for good.
  ASSERT_TRUE(soon([&] {
    int queued = 0;
    // FIONREAD tells how many bytes lie unread in the pipe. Once 65536 are there, the write has
    // begun and the child is not draining it.
    return ::ioctl(peer.childInput, FIONREAD, &queued) == 0 && queued >= 65536;
  }));
  // Gives the writer real time to run into the full pipe, so that its last progress lies before
  // the clock is first advanced.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto stalled = [&] { return As<WriteStallError>(s.conn->TerminalError()) != nullptr; };
  // The watchdog looks every half stall: at one stall the write is not yet over the limit.
  for (int tick = 1; tick <= 2; ++tick) {
    // Waits until the watchdog has set its next timer. Advancing sooner would move the clock with
    // no timer to fire, and that look would be missed.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(stall / 2);
    // The fake clock does not wait for the watchdog's thread, so it gets a moment to act;
    // otherwise a stall declared too early could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stalled()) << "tick " << tick;
  }
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The third look comes at 450 ms, the first one past the limit of 300 ms, after those at 150 and
  // 300.
  clock.Advance(stall / 2);
  ASSERT_TRUE(soon(stalled));
  flood.join();
  const auto* stallErr = As<WriteStallError>(err);
  ASSERT_TRUE(stallErr) << err.Message();
  EXPECT_EQ(stallErr->Direction, "outbound");
  EXPECT_THAT(err.Message(), StartsWith("rpcwire: outbound write of "));
  // The message names the configured limit, not the 450 ms that had passed on the clock.
  EXPECT_THAT(err.Message(), HasSubstr("made no progress for 300ms"));
  EXPECT_EQ(s.conn->Request(Background(), "x").error().Message(), err.Message());
  // Serve ends once the blocked output's owner ends the peer; the last read
  // end going lets the blocked write fail, so the writer ends too.
  ::kill(peer.pid, SIGKILL);
  // The kill takes effect in its own time; only after the child is reaped is its end of the pipe
  // surely closed.
  peer.wait();
  ::close(peer.childInput);
  peer.childInput = -1;
  ASSERT_TRUE(soon([&] { return s.done.load(); }));
  // The stall stays the recorded cause: the input ending afterwards does not turn it into a normal
  // end.
  EXPECT_EQ(s.result.Message(), err.Message());
}

}  // namespace
}  // namespace qm::extension::rpcwire
