/*
 * Wraps POSIX sockets, wake descriptors, poll and private files, turning failures into errors that
 * carry the system's text. Functions that make a descriptor hand it over as a UniqueFd, except
 * DupFd, which returns a bare number for the caller to close; those that take an int only borrow
 * it. The read, write and poll loops start again after a signal, so EINTR does not reach their
 * callers. A full or empty non-blocking descriptor shows differently: ReadSome fails with a text
 * of its own, WriteSome returns 0 and WriteAll fails.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qm::platform {

const Error ErrAddrInUse = Error::Sentinel("address already in use");

namespace {

// EADDRINUSE gets ErrAddrInUse as its cause, so callers can tell it from other failures without
// reading the text.
Error errnoError(std::string_view what, int err) {
  std::string msg = fmt::format("{}: {}", what, std::strerror(err));
  if (err == EADDRINUSE) return Error::WithCause(msg, ErrAddrInUse);
  return Error::New(msg);
}

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

}  // namespace

// Tries the resolved addresses in turn and keeps the first that binds and listens; if none does,
// the error of the last one tried is returned. An empty host means the wildcard address, through a
// null node with AI_PASSIVE. With port 0 the system picks the port, which SocketLocalAddr then
// tells.
Result<UniqueFd> ListenTCP(std::string_view host, int port) {
  std::string h(host);
  // getaddrinfo takes ::1 but not [::1].
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string where = fmt::format("listen tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Error::New(fmt::format("{}: {}", where, gai_strerror(rc))));
  Error last = Error::New(where + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = errnoError(where, errno);
      continue;
    }
    int one = 1;
    // Without this a restart could fail while connections of the previous run linger in TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.Get(), 128) != 0) {
      last = errnoError(where, errno);
      continue;
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return Fail(last);
}

std::string SocketLocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

std::string SocketPeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

Result<UniqueFd> AcceptConn(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      // Small writes go out at once instead of being gathered. The result is ignored, so a
      // listener that is not TCP works too.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return UniqueFd(fd);
    }
    // A signal, or a client that left before it was accepted, says nothing about the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(errnoError("accept", errno));
  }
}

// The descriptor stays open, so its number is not reused while another thread still reads from it.
void ShutdownSocket(int fd) { shutdown(fd, SHUT_RDWR); }
void ShutdownWrite(int fd) { shutdown(fd, SHUT_WR); }

Result<std::pair<UniqueFd, UniqueFd>> StreamSocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(errnoError("socketpair", errno));
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Makes a real connection, so the listener sees one that closes without data. The zeroed sun
// supplies the NUL after at most 107 bytes of path.
bool UnixSocketReachable(const std::string& path) {
  sockaddr_un sun{};
  if (path.empty() || path.size() >= sizeof sun.sun_path) return false;
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
}

Result<UniqueFd> NewWakeFd() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(errnoError("eventfd", errno));
  return UniqueFd(fd);
}

// Wakes merge: three of them before a drain leave the counter at 3, and the one read in
// DrainWakeFd takes it back to 0.
void WakeFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd, &one, sizeof one);
}

void DrainWakeFd(int fd) {
  uint64_t v = 0;
  [[maybe_unused]] auto n = read(fd, &v, sizeof v);
}

Result<int> Poll(std::vector<PollItem>& items, int timeout_ms) {
  std::vector<pollfd> p(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // poll skips a negative descriptor. Without this, an item that asks for nothing would still
    // end the wait on a hang-up or error.
    p[i].fd = items[i].read || items[i].write ? items[i].fd : -1;
    p[i].events = static_cast<short>((items[i].read ? POLLIN : 0) | (items[i].write ? POLLOUT : 0));
  }
  int rc;
  do {
    rc = poll(p.data(), p.size(), timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(errnoError("poll", errno));
  for (size_t i = 0; i < items.size(); ++i) {
    // A hang-up or error counts as ready, so the caller's next read or write meets it.
    items[i].readable = items[i].read && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    items[i].writable = items[i].write && (p[i].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
  }
  return rc;
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Fail(Error::New("read: would block"));
    return Fail(errnoError("read", errno));
  }
}

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // Pipes and files refuse send with ENOTSOCK; the errno tested below is then the one of write.
    if (w < 0 && errno == ENOTSOCK) w = write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

// MSG_DONTWAIT makes the call non-blocking whatever the descriptor's mode. A 0 for non-empty data
// means there is no room now. Sockets only, as there is no fallback to write.
Result<size_t> WriteSome(int fd, std::string_view data) {
  for (;;) {
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Fail(errnoError("write", errno));
  }
}

Result<int> DupFd(int fd) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Fail(errnoError("dup", errno));
  return d;
}

Result<> AppendPrivateFile(const std::string& path, std::string_view data) {
  // The mode counts only when the file is created here. O_NOFOLLOW makes the open fail if the last
  // part of the path is a symbolic link.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(errnoError("open " + path, errno));
  while (!data.empty()) {
    ssize_t w = write(fd.Get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  if (fsync(fd.Get()) != 0) return Fail(errnoError("fsync " + path, errno));
  return Ok();
}

Result<> CreatePrivateFile(const std::string& path) {
  // With neither O_EXCL nor O_TRUNC, an existing file keeps its content and mode.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(errnoError("open " + path, errno));
  return Ok();
}

}  // namespace qm::platform
