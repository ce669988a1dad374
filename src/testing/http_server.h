// A scripted HTTP/1.1 server on 127.0.0.1 for tests: every response is a
// script of steps (status, headers, body pieces, delays, stalls, resets), so a
// test can play the faults a real server or network produces.
//
//   HTTPTestServer server;
//   server.Enqueue(Response().Status(200).Header("Content-Type", "text/event-stream")
//                      .StartChunked().Chunk("data: a\n\n").Sleep(20ms).Chunk("data: b\n\n"));
//   server.SetHandler([](const Request& req, ResponseWriter& w) {
//     w.Status(429);
//     w.Header("Retry-After", "1");
//     w.Body(R"({"error":"slow down"})");
//   });
//
// One thread per connection; keep-alive connections serve several requests.
// Stop (and the destructor) never waits on a client: stalls, sleeps, reads and
// blocked writes all end when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any others of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// One request as the server received it.
struct Request {
  std::string method;
  std::string target;   // as on the request line, "/v1/x?a=1" (or "http://host/v1/x" through a proxy)
  std::string path;     // target without the query, and without scheme and host in absolute form
  std::string query;    // raw text after '?', without the '?'
  std::string version;  // "HTTP/1.1"
  Headers headers;
  Headers trailers;  // of a chunked request body
  std::string body;  // decoded: Content-Length or chunked
  bool chunked = false;
  int connection = 0;  // 1-based number of the connection it arrived on
  int sequence = 0;    // 1-based position among that connection's requests
  // When the whole request had been read: beside the clock of another
  // process (a child's `date +%s%N`), so the wall clock.
  std::chrono::system_clock::time_point received{};

  std::string Header(std::string_view name) const { return headers.Get(name); }
};

namespace detail {
struct Conn;
}

// Writes one response on the connection. The status line and headers are held
// until the first body byte (or Flush); each write goes out at once, so a test
// sees pieces arrive as scripted. Once the connection is reset or closed every
// later call does nothing and the bool-returning ones return false.
//
// When the handler returns, an unfinished response is completed: a head never
// sent goes out with "Content-Length: 0", a chunked body gets its last chunk.
// The connection is kept for the next request only when the response framing
// is complete (declared length fully sent, or last chunk sent) and neither side
// asked for "Connection: close"; otherwise the server closes it.
class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Status line; reason defaults to the standard text for code.
  void Status(int code, std::string reason = {});
  // Sets a header, replacing one of the same name.
  void Header(std::string name, std::string value);
  // Adds a header, keeping others of the same name.
  void AddHeader(std::string name, std::string value);

  // A fixed body. Sets Content-Length unless the script set one already (a
  // larger declared length makes an early end: the server closes after body).
  // After StartChunked it sends one chunk.
  bool Body(std::string_view body);
  // Sends the head now if it is still held.
  bool Flush();
  // Sends bytes as they are, after the head; no chunk framing.
  bool Write(std::string_view bytes);
  // Sends bytes with no head at all, for malformed responses; the server
  // closes the connection after the handler.
  bool WriteRaw(std::string_view bytes);

  // Chunked body: adds "Transfer-Encoding: chunked" and sends the head.
  bool StartChunked();
  // One chunk, framed and sent at once. An empty piece sends nothing.
  bool Chunk(std::string_view data);
  // The last chunk ("0\r\n\r\n").
  bool EndChunks();

  // Waits; returns false at once when the server stops or the connection is gone.
  bool Sleep(std::chrono::milliseconds d);
  // Sends nothing more (the held head included: Flush first to send it) and
  // keeps the connection open until the client closes it or the server stops;
  // then closes it.
  void Stall();
  // Aborts the connection with a TCP reset: the client sees ECONNRESET.
  void Reset();
  // Closes the connection now (FIN), whatever was sent: an early end mid-body.
  void Close();

  bool HeadSent() const { return head_sent_; }
  bool Open() const;
  // True once the server is stopping; handlers that wait on their own should check it.
  bool Stopping() const;

 private:
  friend class HTTPTestServer;
  ResponseWriter(detail::Conn& conn, const Request& req);
  bool SendHead();
  bool Send(std::string_view bytes);
  void Finish();
  bool KeepAlive() const;

  detail::Conn& conn_;
  const Request& req_;
  int status_ = 200;
  std::string reason_;
  Headers headers_;
  bool head_sent_ = false;
  bool raw_ = false;
  bool chunked_ = false;
  bool chunks_ended_ = false;
  long long declared_length_ = -1;
  long long body_sent_ = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// A response script: the ResponseWriter's calls recorded as steps and played
// in order. Copyable, and callable as a Handler, so one script can serve a
// route every time.
class Response {
 public:
  using Step = std::function<void(const Request&, ResponseWriter&)>;

  // A fixed body with "Content-Type: text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // A fixed body with "Content-Type: application/json".
  static Response JSON(int status, std::string body);

  Response& Status(int code, std::string reason = {});
  Response& Header(std::string name, std::string value);
  Response& AddHeader(std::string name, std::string value);
  Response& Body(std::string body);
  Response& Flush();
  Response& Write(std::string bytes);
  Response& WriteRaw(std::string bytes);
  Response& StartChunked();
  Response& Chunk(std::string data);
  Response& EndChunks();
  Response& Sleep(std::chrono::milliseconds d);
  Response& Stall();
  Response& Reset();
  Response& Close();
  // Any other step, e.g. waiting for the test to let the stream go on.
  Response& Then(Step step);

  void operator()(const Request& req, ResponseWriter& w) const;

 private:
  std::vector<Step> steps_;
};

class HTTPTestServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves at once. Throws
  // std::runtime_error when it cannot listen.
  HTTPTestServer();
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  int Port() const { return port_; }

  // Requests are answered by the first of: a route matching method ("" for
  // any) and path exactly; the next queued response; the catch-all handler;
  // a 404 that names the request. A route for the same method and path
  // replaces the earlier one.
  void Handle(std::string method, std::string path, Handler handler);
  void Enqueue(Response response);
  void SetHandler(Handler handler);
  // Queued responses not used yet.
  std::size_t PendingResponses() const;

  // Every complete request received so far, in order.
  std::vector<Request> Requests() const;
  // Waits until at least n requests arrived; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops listening, ends every connection and joins every thread. Idempotent.
  void Stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop();
  void Serve(int fd, int id);
  Handler Pick(const Request& req);
  void Record(const Request& req);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  bool stopped_ = false;
  std::thread accept_thread_;
  std::vector<Worker> workers_;  // touched by the accept thread, then by Stop after joining it

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::deque<Response> queue_;
  Handler handler_;
  std::vector<Request> requests_;
};

}  // namespace qm::testing
