#include "netclient/testutil/fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace qm::netclient::testutil {

namespace {
// The fake TLS servers write through OpenSSL's socket BIO, which uses write():
// a client that hangs up first must not kill the test process with SIGPIPE.
const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

// ---------------------------------------------------------------------------
// Listener and plain socket helpers

Listener::Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("listener: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { Loop(); });
}

Listener::~Listener() { Stop(); }

void Listener::Loop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    ++accepted_;
    conns_.push_back(c);
    threads_.emplace_back([this, c] {
      serve_(c);
      std::lock_guard l(mu_);
      std::erase(conns_, c);
      ::close(c);
    });
  }
}

void Listener::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// One side of a relay: a plain socket or TLS over it.
struct Side {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Read(char* buf, size_t n) const {
    if (!ssl) return ::recv(fd, buf, n, 0);
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view data) const {
    if (!ssl) return WriteAll(fd, data);
    while (!data.empty()) {
      int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
  bool Pending() const { return ssl && SSL_pending(ssl) > 0; }
};

bool ReadHeadFrom(const Side& s, std::string& head, std::string& rest) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (auto p = data.find("\r\n\r\n"); p != std::string::npos) {
      head = data.substr(0, p + 4);
      rest = data.substr(p + 4);
      return true;
    }
    ssize_t n = s.Read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

void RelaySides(const Side& a, const Side& b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
    if (!a.Pending() && !b.Pending() && ::poll(fds, 2, 200) < 0 && errno != EINTR) return;
    if (a.Pending() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = a.Read(buf, sizeof buf);
      if (n <= 0 || !b.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
    if (b.Pending() || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = b.Read(buf, sizeof buf);
      if (n <= 0 || !a.Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The port of "host:port" / "[v6]:port"; any host is served on loopback.
int PortOf(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return -1;
  return std::atoi(std::string(hostport.substr(colon + 1)).c_str());
}

SSL_CTX* ServerContext(const TestPKI& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(pki.cert_pem.data(), static_cast<int>(pki.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(pki.key_pem.data(), static_cast<int>(pki.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

void Relay(int a, int b) { RelaySides(Side{a, nullptr}, Side{b, nullptr}); }

bool ReadHead(int fd, std::string& head, std::string& rest) { return ReadHeadFrom(Side{fd, nullptr}, head, rest); }

// ---------------------------------------------------------------------------
// Certificates

namespace {

std::string PEMOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string PEMOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

}  // namespace

TestPKI::TestPKI() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "Loopback Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = NewCert(key, "127.0.0.1", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, ca_key, EVP_sha256());

  ca_pem = PEMOf(ca);
  cert_pem = PEMOf(leaf);
  key_pem = PEMOf(key);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
}

// ---------------------------------------------------------------------------
// CONNECT proxy

FakeConnectProxy::FakeConnectProxy(Options options) : options_(std::move(options)) {
  listener_ = std::make_unique<Listener>([this](int fd) { Serve(fd); });
}

std::string FakeConnectProxy::URL() const {
  return std::string(options_.tls ? "https://" : "http://") + listener_->Address();
}

std::vector<std::string> FakeConnectProxy::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void FakeConnectProxy::Serve(int fd) {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (options_.tls) {
    ctx = ServerContext(*options_.tls);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return;
    }
  }
  Side client{fd, ssl};
  [&] {
    std::string head, rest;
    if (!ReadHeadFrom(client, head, rest)) return;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    std::string_view line(head.data(), head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    std::string method(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!options_.user.empty()) {
      std::string want = "Proxy-Authorization: Basic " + Base64(options_.user + ":" + options_.password) + "\r\n";
      if (head.find(want) == std::string::npos) {
        client.Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\n\r\n");
        return;
      }
    }
    if (method == "CONNECT") {
      int dest = ConnectLoopback(PortOf(target));
      if (dest < 0) {
        client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n" + options_.greeting;
      client.Write(answer);
      if (!rest.empty()) WriteAll(dest, rest);
      RelaySides(client, Side{dest, nullptr});
      ::close(dest);
      return;
    }
    // A plain request in absolute form: "GET http://host:port/path HTTP/1.1".
    std::string_view hostpart = target;
    if (auto p = hostpart.find("://"); p != std::string_view::npos) hostpart.remove_prefix(p + 3);
    hostpart = hostpart.substr(0, hostpart.find('/'));
    int port = hostpart.find(':') == std::string_view::npos ? 80 : PortOf(hostpart);
    int dest = ConnectLoopback(port);
    if (dest < 0) {
      client.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    WriteAll(dest, head + rest);
    RelaySides(client, Side{dest, nullptr});
    ::close(dest);
  }();
  if (ssl) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

// ---------------------------------------------------------------------------
// SOCKS5 proxy

FakeSocks5Proxy::FakeSocks5Proxy(Options options) : options_(std::move(options)) {
  listener_ = std::make_unique<Listener>([this](int fd) { Serve(fd); });
}

std::vector<FakeSocks5Proxy::Seen> FakeSocks5Proxy::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeSocks5Proxy::Serve(int fd) {
  auto read_n = [&](unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  unsigned char hdr[2];
  if (!read_n(hdr, 2) || hdr[0] != 5) return;
  unsigned char methods[255];
  if (!read_n(methods, hdr[1])) return;
  bool want_auth = !options_.user.empty();
  unsigned char method = want_auth ? 0x02 : 0x00;
  if (std::memchr(methods, method, hdr[1]) == nullptr) {
    WriteAll(fd, std::string("\x05\xff", 2));
    return;
  }
  WriteAll(fd, std::string("\x05", 1) + static_cast<char>(method));
  Seen seen;
  if (want_auth) {
    unsigned char v[2];
    if (!read_n(v, 2)) return;
    std::string user(v[1], '\0');
    if (!read_n(reinterpret_cast<unsigned char*>(user.data()), user.size())) return;
    unsigned char plen;
    if (!read_n(&plen, 1)) return;
    std::string pass(plen, '\0');
    if (!read_n(reinterpret_cast<unsigned char*>(pass.data()), pass.size())) return;
    seen.user = user;
    seen.password = pass;
    bool good = user == options_.user && pass == options_.password;
    WriteAll(fd, std::string("\x01", 1) + (good ? '\x00' : '\x01'));
    if (!good) {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      return;
    }
    seen.authenticated = true;
  }
  unsigned char req[4];
  if (!read_n(req, 4) || req[0] != 5 || req[1] != 1) return;
  seen.atyp = req[3];
  if (req[3] == 1) {
    unsigned char a[4];
    if (!read_n(a, 4)) return;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, buf, sizeof buf);
    seen.host = buf;
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!read_n(a, 16)) return;
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a, buf, sizeof buf);
    seen.host = buf;
  } else if (req[3] == 3) {
    unsigned char l;
    if (!read_n(&l, 1)) return;
    seen.host.resize(l);
    if (!read_n(reinterpret_cast<unsigned char*>(seen.host.data()), l)) return;
  } else {
    return;
  }
  unsigned char p[2];
  if (!read_n(p, 2)) return;
  seen.port = (p[0] << 8) | p[1];
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
  }
  const std::string bound("\x00\x01\x7f\x00\x00\x01\x00\x00", 8);
  if (options_.reply != 0) {
    WriteAll(fd, std::string("\x05", 1) + static_cast<char>(options_.reply) + bound);
    return;
  }
  int dest = ConnectLoopback(seen.port);
  if (dest < 0) {
    WriteAll(fd, std::string("\x05\x05", 2) + bound);
    return;
  }
  WriteAll(fd, std::string("\x05\x00", 2) + bound);
  Relay(fd, dest);
  ::close(dest);
}

// ---------------------------------------------------------------------------
// TLS front

TLSFront::TLSFront(const TestPKI& pki, int backend_port) : ctx_(ServerContext(pki)), backend_port_(backend_port) {
  listener_ = std::make_unique<Listener>([this](int fd) { Serve(fd); });
}

TLSFront::~TLSFront() {
  listener_->Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TLSFront::Serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    int dest = ConnectLoopback(backend_port_);
    if (dest >= 0) {
      RelaySides(Side{fd, ssl}, Side{dest, nullptr});
      ::close(dest);
    }
  }
  SSL_free(ssl);
}

}  // namespace qm::netclient::testutil
