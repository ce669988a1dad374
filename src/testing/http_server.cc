/*
 * Serves HTTP/1.x on a free loopback port for tests, with responses that are scripted or computed.
 * AcceptLoop gives each connection a worker thread; Serve reads its requests in turn, records
 * each, picks a handler and runs it on a ResponseWriter, and goes on only while KeepAlive allows.
 * A Response is itself such a handler, a list of steps replayed on the writer. mu_ guards the
 * routes, the queue, the fallback handler and the recorded requests. Stop sets a flag, makes the
 * stop pipe readable to wake waiting threads, and joins them before it closes the pipe.
 */
#include "testing/http_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm::testing {

namespace detail {

// One accepted socket. Every wait polls the server's stop pipe too, so no
// read, write or sleep outlives Stop.
struct Conn {
  // The socket is nonblocking: reads and writes are tried first, and WaitFor is used only when
  // they would block.
  int fd = -1;
  int stop_fd = -1;
  // Points into the server, which outlives the connection because Stop joins the workers.
  const std::atomic<bool>* stopping = nullptr;
  bool open = true;
  std::string in;  // received bytes not yet parsed

  bool Stopped() const { return stopping->load(); }

  // Waits until fd has events or the server stops; false on stop.
  bool WaitFor(short events, int timeout_ms, bool* timed_out = nullptr) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Stop is checked before the socket, so it wins even when data is ready.
      if (fds[1].revents != 0) return false;
      if (n == 0) {
        // Only a timeout sets this, which lets a caller tell it from a stop or a poll error.
        if (timed_out != nullptr) *timed_out = true;
        return false;
      }
      // An error or hangup on the socket also counts as an event; the recv or send that follows
      // then reports it.
      return true;
    }
  }

  // Receives more bytes into in; false on end of stream, error or stop.
  bool Fill() {
    char buf[16384];
    for (;;) {
      if (!open || Stopped()) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // There is no time limit: an idle connection waits here until the client acts or the server
      // stops.
      if (!WaitFor(POLLIN, -1)) return false;
    }
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      if (!open || Stopped()) return false;
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and could end
      // the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // send may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT, -1)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  void Abort() {
    if (!open) return;
    // Lingering switched on with a time of zero makes close send a reset and drop unsent data.
    // Clearing open afterwards keeps a later call from closing a descriptor number that may be in
    // use again.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    open = false;
  }

  // FIN first, then a short drain: closing with unread input would turn the
  // FIN into a reset and could cost the client the end of the response.
  void GracefulClose() {
    if (!open) return;
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    char buf[4096];
    while (!Stopped()) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and the drain does not end early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!WaitFor(POLLIN, static_cast<int>(left.count()))) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    ::close(fd);
    open = false;
  }
};

}  // namespace detail

namespace {

using detail::Conn;

// Only ASCII letters change, whatever the locale, as suits header names and tokens.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (case-insensitively).
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma substr takes all that remains. "keep-alive, Close" matches close at the
      // second item, while "closed" does not match, since whole items are compared.
      if (EqualFold(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view ReasonFor(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A code not listed gets an empty reason; the status line keeps the space before it.
    default: return "";
  }
}

bool StatusHasNoBody(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

// The whole trimmed text must be a number that fits and is not negative: "12x", "-1" and "" all
// fail. out may have been changed even when the result is false.
bool ParseLength(std::string_view s, long long& out) {
  s = Trim(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

constexpr std::size_t kMaxHead = 1 << 20;

// Serve ends the connection silently on kClosed and answers kBad with a 400.
enum class ReadStatus { kOk, kClosed, kBad };

// Takes one CRLF-terminated line from conn.in, reading more as needed.
ReadStatus ReadLine(Conn& conn, std::string& line, std::size_t limit) {
  for (;;) {
    auto pos = conn.in.find("\r\n");
    if (pos != std::string::npos) {
      line = conn.in.substr(0, pos);
      conn.in.erase(0, pos + 2);
      return ReadStatus::kOk;
    }
    // The limit is checked only while no line end has been received, so a line may exceed it by
    // what the last Fill brought.
    if (conn.in.size() > limit) return ReadStatus::kBad;
    if (!conn.Fill()) return ReadStatus::kClosed;
  }
}

// Appends to out, so the pieces of a chunked body add up. Bytes beyond n stay in conn.in for
// whatever is parsed next.
ReadStatus ReadExactly(Conn& conn, std::size_t n, std::string& out) {
  while (conn.in.size() < n) {
    if (!conn.Fill()) return ReadStatus::kClosed;
  }
  out.append(conn.in, 0, n);
  conn.in.erase(0, n);
  return ReadStatus::kOk;
}

ReadStatus ReadFields(Conn& conn, Headers& into) {
  std::size_t total = 0;
  for (;;) {
    std::string line;
    if (auto st = ReadLine(conn, line, kMaxHead); st != ReadStatus::kOk) return st;
    // The 2 stands for the line end removed by ReadLine. The sum bounds the whole block, so many
    // short fields cannot get past a limit meant for one line.
    total += line.size() + 2;
    if (total > kMaxHead) return ReadStatus::kBad;
    if (line.empty()) return ReadStatus::kOk;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return ReadStatus::kBad;
    // Add keeps repeated fields apart and in the order received.
    into.Add(line.substr(0, colon), std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

void SplitTarget(Request& req) {
  std::string_view t = req.target;
  if (auto q = t.find('?'); q != std::string_view::npos) {
    req.query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  if (auto scheme = t.find("://");
      scheme != std::string_view::npos && t.substr(0, scheme).find('/') == std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  req.path = std::string(t);
}

ReadStatus ReadRequest(Conn& conn, Request& req) {
  std::string line;
  // Tolerate empty lines between requests, as servers commonly do.
  do {
    if (auto st = ReadLine(conn, line, kMaxHead); st != ReadStatus::kOk) return st;
  } while (line.empty());

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  // Both spaces must be there, with a non-empty method and target around the first.
  if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) return ReadStatus::kBad;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!req.version.starts_with("HTTP/1.")) return ReadStatus::kBad;
  SplitTarget(req);

  if (auto st = ReadFields(conn, req.headers); st != ReadStatus::kOk) {
    return st == ReadStatus::kClosed ? ReadStatus::kClosed : ReadStatus::kBad;
  }

  // Looked at before Content-Length, so chunked framing decides when a request carries both.
  if (HasToken(req.headers, "Transfer-Encoding", "chunked")) {
    req.chunked = true;
    for (;;) {
      if (auto st = ReadLine(conn, line, 4096); st != ReadStatus::kOk) return st;
      // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" gives the
      // hexadecimal size 1a, 26 bytes.
      std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
      std::size_t size = 0;
      auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) return ReadStatus::kBad;
      if (size == 0) break;
      if (auto st = ReadExactly(conn, size, req.body); st != ReadStatus::kOk) return st;
      std::string crlf;
      // The data of each chunk is followed by a line end that is not counted in its size. Anything
      // else there means the framing is lost.
      if (auto st = ReadExactly(conn, 2, crlf); st != ReadStatus::kOk) return st;
      if (crlf != "\r\n") return ReadStatus::kBad;
    }
    // Needed even without trailers, because it also consumes the empty line that ends the body;
    // left in conn.in, it would sit before the next request.
    return ReadFields(conn, req.trailers);
  }
  if (req.headers.Has("Content-Length")) {
    long long n = 0;
    if (!ParseLength(req.headers.Get("Content-Length"), n)) return ReadStatus::kBad;
    return ReadExactly(conn, static_cast<std::size_t>(n), req.body);
  }
  // With neither header the request has no body.
  return ReadStatus::kOk;
}

// HTTP/1.1 connections stay open unless close is asked for, while HTTP/1.0 ones close unless
// keep-alive is asked for.
bool RequestKeepsAlive(const Request& req) {
  if (HasToken(req.headers, "Connection", "close")) return false;
  if (req.version == "HTTP/1.0") return HasToken(req.headers, "Connection", "keep-alive");
  return true;
}

}  // namespace

// Headers

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Removes every field of this name, whatever its case, and must come before name is moved away.
  // The new field goes to the end.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// Returns the first match. A missing field and an empty one look the same here; Has tells them
// apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ResponseWriter

ResponseWriter::ResponseWriter(detail::Conn& conn, const Request& req) : conn_(conn), req_(req) {}

bool ResponseWriter::Open() const { return conn_.open; }
bool ResponseWriter::Stopping() const { return conn_.Stopped(); }

void ResponseWriter::Status(int code, std::string reason) {
  // Too late to change what the client has seen, so the test is marked as failed and the call is
  // ignored. Header and AddHeader do the same.
  if (head_sent_) {
    ADD_FAILURE() << "HTTPTestServer: Status(" << code << ") after the head was sent";
    return;
  }
  status_ = code;
  reason_ = std::move(reason);
}

void ResponseWriter::Header(std::string name, std::string value) {
  if (head_sent_) {
    ADD_FAILURE() << "HTTPTestServer: Header(" << name << ") after the head was sent";
    return;
  }
  headers_.Set(std::move(name), std::move(value));
}

void ResponseWriter::AddHeader(std::string name, std::string value) {
  if (head_sent_) {
    ADD_FAILURE() << "HTTPTestServer: AddHeader(" << name << ") after the head was sent";
    return;
  }
  headers_.Add(std::move(name), std::move(value));
}

// After a failure the connection is closed, so later sends return false without touching the
// socket.
bool ResponseWriter::Send(std::string_view bytes) {
  if (!conn_.open) return false;
  if (!conn_.SendAll(bytes)) {
    // The client went away or the server stops: nothing more can go out.
    conn_.Abort();
    return false;
  }
  return true;
}

bool ResponseWriter::SendHead() {
  if (head_sent_) return conn_.open;
  // Set before sending, so the head is not tried again if the send fails. Further calls only
  // report whether the connection is open.
  head_sent_ = true;
  // Headers set by the handler are kept, which lets a test send framing that does not fit the
  // body.
  if (chunked_ && !headers_.Has("Transfer-Encoding")) headers_.Add("Transfer-Encoding", "chunked");
  if (!RequestKeepsAlive(req_) && !headers_.Has("Connection")) headers_.Add("Connection", "close");
  long long n = 0;
  // The announced length is kept for KeepAlive. A value that is no valid length still goes out as
  // written but is not recorded.
  if (headers_.Has("Content-Length") && ParseLength(headers_.Get("Content-Length"), n)) declared_length_ = n;

  std::string_view reason = reason_.empty() ? ReasonFor(status_) : std::string_view(reason_);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, reason);
  for (const auto& [k, v] : headers_.All()) head += fmt::format("{}: {}\r\n", k, v);
  head += "\r\n";
  return Send(head);
}

bool ResponseWriter::Body(std::string_view body) {
  if (!conn_.open) return false;
  if (chunked_) return Chunk(body);
  // The length is filled in only when none was set, so a script can announce more or fewer bytes
  // than it sends. After the head has gone, Body just adds bytes.
  if (!head_sent_ && !chunked_ && !headers_.Has("Content-Length")) {
    headers_.Set("Content-Length", std::to_string(body.size()));
  }
  return Write(body);
}

bool ResponseWriter::Flush() { return SendHead(); }

bool ResponseWriter::Write(std::string_view bytes) {
  if (!SendHead()) return false;
  // An empty write still sends the head, because SendHead ran first.
  if (bytes.empty()) return true;
  body_sent_ += static_cast<long long>(bytes.size());
  return Send(bytes);
}

// Sends bytes with no head or framing added. Marking the head as sent blocks later header changes,
// and raw_ makes Finish add nothing and KeepAlive refuse, since where the response ends is
// unknown.
bool ResponseWriter::WriteRaw(std::string_view bytes) {
  if (!conn_.open) return false;
  head_sent_ = true;
  raw_ = true;
  return Send(bytes);
}

bool ResponseWriter::StartChunked() {
  if (head_sent_) {
    ADD_FAILURE() << "HTTPTestServer: StartChunked after the head was sent";
    return conn_.open;
  }
  chunked_ = true;
  return SendHead();
}

bool ResponseWriter::Chunk(std::string_view data) {
  if (!chunked_ && !StartChunked()) return false;
  if (!SendHead()) return false;
  // An empty chunk would read as the end of the body, so nothing is sent; EndChunks is the way to
  // end it.
  if (data.empty()) return true;
  // The size line is hexadecimal: 26 bytes are announced as "1a".
  std::string framed = fmt::format("{:x}\r\n", data.size());
  framed.append(data);
  framed += "\r\n";
  return Send(framed);
}

bool ResponseWriter::EndChunks() {
  if (!chunked_ && !StartChunked()) return false;
  // A repeated call sends nothing, since a second end marker would be read as part of the next
  // response.
  if (chunks_ended_) return conn_.open;
  chunks_ended_ = true;
  return Send("0\r\n\r\n");
}

// True only after the full time. Only the stop pipe is watched, so a client that leaves meanwhile
// is noticed at the next send.
bool ResponseWriter::Sleep(std::chrono::milliseconds d) {
  if (!conn_.open || conn_.Stopped()) return false;
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{conn_.stop_fd, POLLIN, 0};
    // The wait is capped so that it fits poll's int argument; the loop makes up the rest of a
    // longer sleep.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Keeps the connection open without answering, discarding input until the client closes, an error
// occurs or the server stops.
void ResponseWriter::Stall() {
  if (!conn_.open) return;
  char buf[4096];
  while (conn_.WaitFor(POLLIN, -1)) {
    ssize_t n = ::recv(conn_.fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  conn_.GracefulClose();
}

void ResponseWriter::Reset() { conn_.Abort(); }

void ResponseWriter::Close() { conn_.GracefulClose(); }

void ResponseWriter::Finish() {
  // Raw output is left exactly as the handler wrote it.
  if (!conn_.open || raw_) return;
  if (!head_sent_) {
    // Without a length the client would wait for the connection to close. Statuses that never
    // carry a body, such as 204, get none.
    if (!chunked_ && !StatusHasNoBody(status_) && !headers_.Has("Content-Length")) {
      headers_.Set("Content-Length", "0");
    }
    if (!SendHead()) return;
  }
  if (chunked_ && !chunks_ended_) EndChunks();
}

bool ResponseWriter::KeepAlive() const {
  if (!conn_.open || raw_ || conn_.Stopped()) return false;
  if (!RequestKeepsAlive(req_) || HasToken(headers_, "Connection", "close")) return false;
  // An unfinished chunked body can only be ended by closing the connection.
  if (chunked_) return chunks_ended_;
  if (StatusHasNoBody(status_)) return true;
  // If 10 bytes were announced and 4 sent, the client would take the next response for the missing
  // 6, so the connection must close.
  return declared_length_ >= 0 && body_sent_ == declared_length_;
}

// Response

Response Response::Text(int status, std::string body) {
  Response r;
  r.Status(status).Header("Content-Type", "text/plain; charset=utf-8").Body(std::move(body));
  return r;
}

Response Response::JSON(int status, std::string body) {
  Response r;
  r.Status(status).Header("Content-Type", "application/json").Body(std::move(body));
  return r;
}

// Adds a step and returns the same object for chaining. The methods below capture their arguments
// by value, and nothing is sent until the response is called as a handler.
Response& Response::Then(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

Response& Response::Status(int code, std::string reason) {
  return Then([code, reason = std::move(reason)](const Request&, ResponseWriter& w) { w.Status(code, reason); });
}

Response& Response::Header(std::string name, std::string value) {
  return Then(
      [name = std::move(name), value = std::move(value)](const Request&, ResponseWriter& w) { w.Header(name, value); });
}

Response& Response::AddHeader(std::string name, std::string value) {
  return Then([name = std::move(name), value = std::move(value)](const Request&, ResponseWriter& w) {
    w.AddHeader(name, value);
  });
}

Response& Response::Body(std::string body) {
  return Then([body = std::move(body)](const Request&, ResponseWriter& w) { w.Body(body); });
}

Response& Response::Flush() {
  return Then([](const Request&, ResponseWriter& w) { w.Flush(); });
}

Response& Response::Write(std::string bytes) {
  return Then([bytes = std::move(bytes)](const Request&, ResponseWriter& w) { w.Write(bytes); });
}

Response& Response::WriteRaw(std::string bytes) {
  return Then([bytes = std::move(bytes)](const Request&, ResponseWriter& w) { w.WriteRaw(bytes); });
}

Response& Response::StartChunked() {
  return Then([](const Request&, ResponseWriter& w) { w.StartChunked(); });
}

Response& Response::Chunk(std::string data) {
  return Then([data = std::move(data)](const Request&, ResponseWriter& w) { w.Chunk(data); });
}

Response& Response::EndChunks() {
  return Then([](const Request&, ResponseWriter& w) { w.EndChunks(); });
}

Response& Response::Sleep(std::chrono::milliseconds d) {
  return Then([d](const Request&, ResponseWriter& w) { w.Sleep(d); });
}

Response& Response::Stall() {
  return Then([](const Request&, ResponseWriter& w) { w.Stall(); });
}

Response& Response::Reset() {
  return Then([](const Request&, ResponseWriter& w) { w.Reset(); });
}

Response& Response::Close() {
  return Then([](const Request&, ResponseWriter& w) { w.Close(); });
}

// Runs every step in order, even after one has closed the connection; sends then fail quietly. The
// steps are not used up, so one Response can answer many requests.
void Response::operator()(const Request& req, ResponseWriter& w) const {
  for (const auto& step : steps_) step(req, w);
}

// HTTPTestServer

HTTPTestServer::HTTPTestServer() {
  auto fail = [this](const char* what) {
    // The message is built first, because the closes below may change errno. They are needed here,
    // as the destructor does not run when the constructor throws.
    std::string msg = fmt::format("HTTPTestServer: {}: {}", what, std::strerror(errno));
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int& fd : stop_pipe_) {
      if (fd >= 0) ::close(fd);
    }
    throw std::runtime_error(msg);
  };
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // Nonblocking, so accept cannot hang when a client leaves between poll and accept.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so servers can
  // run side by side.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind 127.0.0.1:0");
  if (::listen(listen_fd_, 128) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the socket and the pipe set up above.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() { Stop(); }

std::string HTTPTestServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HTTPTestServer::Stop() {
  // Held for the whole shutdown, so a second caller returns only when the first is done. A handler
  // must not call Stop, because the join would wait for the handler's own thread.
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // Set before the byte is written, so a thread woken by the pipe already sees the flag.
  stopping_ = true;
  // Never read: the pipe stays readable and wakes every poll at once.
  char byte = 1;
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The accepting thread goes first because it adds to workers_; after this join the list no
  // longer changes under the loop below.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Workers still poll the pipe's read end, so they are joined before it is closed.
  for (auto& w : workers_) w.thread.join();
  workers_.clear();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  stop_pipe_[0] = stop_pipe_[1] = -1;
}

void HTTPTestServer::AcceptLoop() {
  int next_id = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    // Scripted pieces must leave at once, not wait for Nagle.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Ended workers are joined at each new connection, so a long test does not pile them up. done
    // is set as the thread's last act, which keeps the join short.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Shared between thread and entry, so the flag stays valid when the entry is moved within the
    // list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    int id = ++next_id;
    workers_.push_back(Worker{std::thread([this, fd, id, done] {
                                Serve(fd, id);
                                done->store(true);
                              }),
                              done});
  }
}

void HTTPTestServer::Serve(int fd, int id) {
  Conn conn;
  conn.fd = fd;
  conn.stop_fd = stop_pipe_[0];
  conn.stopping = &stopping_;
  // conn lives across the loop, so bytes of a following request that were already received are
  // used in the next round.
  for (int seq = 1; conn.open && !conn.Stopped(); ++seq) {
    Request req;
    ReadStatus st = ReadRequest(conn, req);
    // A request cut off midway is neither recorded nor answered.
    if (st == ReadStatus::kClosed) break;
    if (st == ReadStatus::kBad) {
      // After a parse error the start of the next request is unknown, so the connection ends here.
      conn.SendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    req.received = std::chrono::system_clock::now();
    req.connection = id;
    req.sequence = seq;
    // Recorded before the handler runs, so WaitForRequests can return while the response is still
    // being sent or stalled.
    Record(req);

    Handler handler = Pick(req);
    ResponseWriter w(conn, req);
    // An exception leaving the thread would end the whole test process. It becomes a test failure,
    // and the reset lets the client see an error instead of waiting.
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "HTTPTestServer: handler for " << req.method << " " << req.target << " threw: " << e.what();
      w.Reset();
    } catch (...) {
      ADD_FAILURE() << "HTTPTestServer: handler for " << req.method << " " << req.target << " threw";
      w.Reset();
    }
    // Must come before KeepAlive, which counts a chunked response as complete only once its end
    // has been sent.
    w.Finish();
    if (!w.KeepAlive()) break;
  }
  if (conn.Stopped()) {
    // The client must not keep the server waiting, even for a drain.
    if (conn.open) ::close(conn.fd);
    conn.open = false;
  }
  conn.GracefulClose();
}

// Routes come first, then the queue, then the fallback handler, then a 404, so a routed request
// uses up no queued response. The handler is returned by value and runs without the lock, which
// lets it call Enqueue or Requests itself.
Handler HTTPTestServer::Pick(const Request& req) {
  std::lock_guard lock(mu_);
  for (const auto& r : routes_) {
    // An empty method matches any. The path is compared exactly and without the query.
    if ((r.method.empty() || r.method == req.method) && r.path == req.path) return r.handler;
  }
  if (!queue_.empty()) {
    Handler h = std::move(queue_.front());
    queue_.pop_front();
    return h;
  }
  if (handler_) return handler_;
  return [](const Request& r, ResponseWriter& w) {
    w.Status(404);
    w.Header("Content-Type", "text/plain; charset=utf-8");
    w.Body(fmt::format("HTTPTestServer: no response scripted for {} {}\n", r.method, r.target));
  };
}

void HTTPTestServer::Record(const Request& req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
}

void HTTPTestServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // The same method and path replace the earlier handler in its place. Where an entry with an
  // empty method and a specific one both match, Pick takes the one added first.
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void HTTPTestServer::Enqueue(Response response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

void HTTPTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::size_t HTTPTestServer::PendingResponses() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Request> HTTPTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HTTPTestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts requests since the server started, not since this call. The condition is checked before
  // waiting, so requests already recorded return true at once.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace qm::testing
