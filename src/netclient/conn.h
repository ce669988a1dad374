// Stream connections and the TCP dialer under the proxy dialer and the
// diagnosis. A Conn behaves like Go's net.Conn: reads and writes may run on two
// tasks at once, Close from any task ends both, and a deadline in the past ends
// a pending operation with a time-out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::netclient {

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data or fails.
  virtual Result<> Write(std::string_view data) = 0;
  // Idempotent; pending reads and writes end with kErrClosed.
  virtual void Close() = 0;
  // Absolute deadlines on the system clock; nullopt clears.
  virtual void SetDeadline(std::optional<Time> t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(std::optional<Time> t) = 0;
  virtual void SetWriteDeadline(std::optional<Time> t) = 0;
  // "host:port" of each end.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // The operating-system socket when this is a plain TCP connection whose reads
  // the caller may take over, else -1.
  virtual int NativeHandle() const { return -1; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads exactly n bytes; a stream that ends early gives kErrUnexpectedEOF
// (kErrEOF when nothing at all was read).
Result<> ReadFull(Conn& c, char* buf, size_t n);

struct DialOptions {
  // 0: no time-out of the dialer's own (the context still bounds it).
  Duration timeout{0};
  // TCP keep-alive probe interval; 0 means the default of 15 s, negative turns it off.
  Duration keep_alive{0};
  // Resolve and connect over IPv4 only.
  bool ipv4_only = false;
};

// Connects to "host:port" over TCP ("tcp", "tcp4" or "tcp6"). Errors read as Go's:
// "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp: lookup nosuch.invalid: no such host", "dial tcp 10.0.0.1:80: i/o timeout",
// "dial tcp: address example.com: missing port in address".
// A cancelled context gives "dial tcp <addr>: operation was canceled" wrapping kCanceled.
Result<ConnPtr> DialTCP(const Context& ctx, std::string_view network, std::string_view address,
                        const DialOptions& options = {});

// The addresses of a host name, in resolver order (IPv4 only when asked). An IP
// literal resolves to itself. Failures read "lookup <host>: no such host" and
// carry kDNS; the context bounds the wait.
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host, bool ipv4_only = false);

// Wraps a connection so that reads first drain bytes already read from it
// (the tail of a proxy's CONNECT answer).
class BufferedConn : public Conn {
 public:
  BufferedConn(ConnPtr conn, std::string pending) : conn_(std::move(conn)), pending_(std::move(pending)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Result<> Write(std::string_view data) override { return conn_->Write(data); }
  void Close() override { conn_->Close(); }
  void SetDeadline(std::optional<Time> t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(std::optional<Time> t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Conn& Underlying() { return *conn_; }
  size_t Buffered() const { return pending_.size() - offset_; }

 private:
  ConnPtr conn_;
  std::string pending_;
  size_t offset_ = 0;
};

// Ends the connection's pending and later I/O with a time-out once ctx ends,
// for as long as the guard lives; callers then report ctx.Err() instead.
class ContextWatch {
 public:
  ContextWatch(const Context& ctx, Conn& conn);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  Context ctx_;
  uint64_t id_ = 0;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qm::netclient
