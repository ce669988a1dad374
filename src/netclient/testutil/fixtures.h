// Loopback fakes for the network tests: a TCP listener that serves each
// connection on its own thread, CONNECT and SOCKS5 proxies that tunnel to
// loopback destinations, a throw-away certificate authority, and a TLS front
// that terminates TLS and relays to a plain server. Nothing here reaches
// beyond 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::netclient::testutil {

// Accepts on 127.0.0.1 at a free port; serve(fd) runs on a thread per
// connection and the fd is closed after it returns. Stop shuts every
// connection down (a blocked read in serve returns) and joins the threads.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  void Stop();

 private:
  void Loop();
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Copies bytes both ways until either side ends.
void Relay(int a, int b);
// A TCP connection to 127.0.0.1:port, -1 on failure.
int ConnectLoopback(int port);
bool WriteAll(int fd, std::string_view data);
// Reads up to "\r\n\r\n"; what came after it is left in rest.
bool ReadHead(int fd, std::string& head, std::string& rest);

// A throw-away CA and a server certificate it signed, valid for 127.0.0.1,
// ::1 and localhost.
struct TestPKI {
  TestPKI();
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// An HTTP CONNECT proxy. Tunnels CONNECT requests to 127.0.0.1 destinations
// and relays plain requests in absolute form to their host.
class FakeConnectProxy {
 public:
  struct Options {
    std::string user{};  // when set, requests without these Basic credentials get 407
    std::string password{};
    std::string greeting{};        // sent with the 200 answer in one write
    const TestPKI* tls = nullptr;  // serve as an https proxy with this certificate
  };
  FakeConnectProxy() : FakeConnectProxy(Options{}) {}
  explicit FakeConnectProxy(Options options);

  // "http://127.0.0.1:PORT" (or "https://...").
  std::string URL() const;
  int Port() const { return listener_->Port(); }
  // The request heads received, in order.
  std::vector<std::string> Heads() const;

 private:
  void Serve(int fd);
  Options options_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::unique_ptr<Listener> listener_;
};

// A SOCKS5 proxy (RFC 1928, RFC 1929) that connects to 127.0.0.1 whatever the
// requested host; the requested host and the credentials are recorded.
class FakeSocks5Proxy {
 public:
  struct Options {
    std::string user{};  // when set, only user name and password authentication is accepted
    std::string password{};
    uint8_t reply = 0;  // a non-zero reply refuses every CONNECT
  };
  struct Seen {
    int atyp = 0;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    bool authenticated = false;
  };
  FakeSocks5Proxy() : FakeSocks5Proxy(Options{}) {}
  explicit FakeSocks5Proxy(Options options);

  std::string URL() const { return "socks5://" + listener_->Address(); }
  int Port() const { return listener_->Port(); }
  std::vector<Seen> Requests() const;

 private:
  void Serve(int fd);
  Options options_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<Listener> listener_;
};

// Terminates TLS with the PKI's certificate and relays to 127.0.0.1:backend_port.
class TLSFront {
 public:
  TLSFront(const TestPKI& pki, int backend_port);
  ~TLSFront();
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_->Port()); }
  int Port() const { return listener_->Port(); }

 private:
  void Serve(int fd);
  void* ctx_;  // SSL_CTX
  int backend_port_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qm::netclient::testutil
