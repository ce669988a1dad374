/*
 * Keeps OpenSSL away from the socket: the SSL object reads and writes two memory BIOs, and TLSConn
 * carries bytes between them and the raw connection. TLSClient builds the context, loads the
 * roots, sets the expected name and drives the handshake before handing the connection out.
 * Incoming bytes go from raw_ through rbio_ to SSL_read; outgoing records go from wbio_ through
 * outq_ to raw_. The SSL lock is not held during raw I/O, so a blocked read does not hold up a
 * write.
 */
#include "netclient/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "netclient/errors.h"
#include "netclient/tls_verify.h"

namespace qm::netclient {
namespace {

std::mutex& RootsMu() {
  static std::mutex mu;
  return mu;
}
std::string& RootsPEM() {
  static std::string pem;
  return pem;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Uses OpenSSL's default paths when no PEM text is installed. Otherwise certificates are read
// until the first failed read, and those already added stay; it is an error only if none was
// added.
Result<> LoadRoots(SSL_CTX* ctx) {
  std::string pem = TrustedRootsPEM();
  if (pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Failf("{}", OpenSSLErrorText());
    return Ok();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends with a failed read, whose queued error could otherwise be taken for the cause of
  // a later failure.
  ERR_clear_error();
  if (added == 0) return Failf("tls: no certificates in the trusted roots");
  return Ok();
}

// ssl_mu_ guards the SSL object, its BIOs and outq_; out_mu_ keeps raw writes in record order;
// read_mu_ and write_mu_ admit one caller per direction. Locks are taken in the order read_mu_ or
// write_mu_, then out_mu_, then ssl_mu_.
class TLSConn : public Conn {
 public:
  TLSConn(ConnPtr raw, SSL_CTX* ctx, SSL* ssl, BIO* rbio, BIO* wbio)
      : raw_(std::move(raw)), ctx_(ctx), ssl_(ssl), rbio_(rbio), wbio_(wbio) {}
  ~TLSConn() override {
    Close();
    SSL_free(ssl_);  // frees both BIOs
    SSL_CTX_free(ctx_);
  }

  Result<> Handshake(const std::string& host) {
    bool first = true;
    for (;;) {
      int r;
      int err;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        TakeOutput();
      }
      // Flushed before the result is examined, so that an alert from a failed step still goes out
      // and the peer has our records before we wait for its answer.
      QM_TRY(FlushOutput());
      if (r == 1) return Ok();
      if (err == SSL_ERROR_WANT_READ) {
        char buf[16384];
        auto n = raw_->Read(buf, sizeof buf);
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(MakeNetError(NetErrorKind::kEOF, "EOF", kErrEOF));
        // Only the first byte of the stream is tested, because later reads may start inside a
        // record. A plain HTTP answer begins with 'H' (0x48), which is neither 0x16 nor 0x15, and
        // ends here.
        if (first && NotTLSRecordType(static_cast<unsigned char>(buf[0]))) return Fail(NotTLSError());
        first = false;
        std::lock_guard lock(ssl_mu_);
        BIO_write(rbio_, buf, static_cast<int>(*n));
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return Fail(CertificateError(verify, host));
      std::string text = OpenSSLErrorText();
      return Fail(MakeNetError(NetErrorKind::kTLS, text.empty() ? "tls: handshake failure" : text));
    }
  }

  // Returns decrypted bytes if the engine has them, otherwise feeds it one more raw read and tries
  // again. SSL_read can itself produce output, such as the answer to a TLS 1.3 key update, so the
  // queue is checked on each pass.
  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard op(read_mu_);
    if (n == 0) return size_t{0};
    for (;;) {
      int r;
      int err;
      bool out;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        TakeOutput();
        out = !outq_.empty();
      }
      // Waiting for the lock could deadlock both ends: its holder may be blocked writing to a peer
      // that is waiting for us to read.
      if (out && out_mu_.try_lock()) {
        std::lock_guard adopt(out_mu_, std::adopt_lock);
        QM_TRY(FlushLocked());
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) {
        std::string text = OpenSSLErrorText();
        return Fail(MakeNetError(NetErrorKind::kTLS, text.empty() ? "tls: read failure" : text));
      }
      char tmp[16384];
      auto got = raw_->Read(tmp, sizeof tmp);
      if (!got) return Fail(got.error());
      if (*got == 0) return size_t{0};
      std::lock_guard lock(ssl_mu_);
      BIO_write(rbio_, tmp, static_cast<int>(*got));
    }
  }

  // Encrypts all of data first, then sends it with ssl_mu_ released. The pieces are at most 1 <<
  // 20 bytes: 2.5 MiB goes in as 1, 1 and 0.5 MiB. The memory BIO grows as needed, so a slow peer
  // is felt only in FlushOutput.
  Result<> Write(std::string_view data) override {
    std::lock_guard op(write_mu_);
    {
      std::lock_guard lock(ssl_mu_);
      size_t off = 0;
      while (off < data.size()) {
        ERR_clear_error();
        int r = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
        if (r <= 0) {
          std::string text = OpenSSLErrorText();
          TakeOutput();
          return Fail(MakeNetError(NetErrorKind::kTLS, text.empty() ? "tls: write failure" : text));
        }
        off += static_cast<size_t>(r);
      }
      TakeOutput();
    }
    return FlushOutput();
  }

  void Close() override { raw_->Close(); }
  void SetDeadline(std::optional<Time> t) override { raw_->SetDeadline(t); }
  void SetReadDeadline(std::optional<Time> t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<Time> t) override { raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  // Moves records the TLS engine produced into the ordered output queue; ssl_mu_ held.
  void TakeOutput() {
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) outq_.append(buf, static_cast<size_t>(n));
  }

  // Writes the queue in order. A reader that cannot take out_mu_ leaves its
  // records to the writer holding it, which looks again after letting go.
  Result<> FlushOutput() {
    for (;;) {
      {
        std::lock_guard out(out_mu_);
        QM_TRY(FlushLocked());
      }
      // A reader may have queued records and failed its try_lock after FlushLocked saw an empty
      // queue; without this second look they could stay unsent.
      std::lock_guard lock(ssl_mu_);
      if (outq_.empty()) return Ok();
    }
  }

  Result<> FlushLocked() {
    for (;;) {
      std::string chunk;
      {
        std::lock_guard lock(ssl_mu_);
        chunk.swap(outq_);
      }
      if (chunk.empty()) return Ok();
      QM_TRY(raw_->Write(chunk));
    }
  }

  ConnPtr raw_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex ssl_mu_;
  std::mutex out_mu_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::string outq_;
};

}  // namespace

std::string TrustedRootsPEM() {
  std::lock_guard lock(RootsMu());
  return RootsPEM();
}

// Each instance restores the text it found, so nested instances must end in reverse order of
// creation.
ScopedTrustedRoots::ScopedTrustedRoots(std::string pem) {
  std::lock_guard lock(RootsMu());
  previous_ = std::exchange(RootsPEM(), std::move(pem));
}

ScopedTrustedRoots::~ScopedTrustedRoots() {
  std::lock_guard lock(RootsMu());
  RootsPEM() = std::move(previous_);
}

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  if (!reason) return fmt::format("tls: error {:#x}", e);
  return fmt::format("tls: {}", reason);
}

Error CertificateError(long v, std::string_view host) {
  std::string cause;
  switch (v) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: cause = "x509: certificate signed by unknown authority"; break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: cause = "x509: certificate has expired or is not yet valid"; break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_OK:  // the name check after a good chain
      cause = fmt::format("x509: certificate is not valid for {}", host);
      break;
    default: cause = fmt::format("x509: {}", X509_verify_cert_error_string(v));
  }
  return MakeNetError(NetErrorKind::kCertificate, "tls: failed to verify certificate: " + cause);
}

// Until the TLSConn exists, each failure path must free sctx and close conn itself; from then on
// the TLSConn owns both, along with ssl.
Result<ConnPtr> TLSClient(const Context& ctx, ConnPtr conn, std::string_view server_name,
                          std::optional<Time> deadline) {
  std::string host(server_name);
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) {
    conn->Close();
    return Failf("{}", OpenSSLErrorText());
  }
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  if (auto r = LoadRoots(sctx); !r) {
    SSL_CTX_free(sctx);
    conn->Close();
    return Fail(r.error());
  }
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(sctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The expected name goes into the verify parameters, so a mismatch fails the handshake itself.
  // An IP literal gets no SNI, which carries DNS names only.
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  auto tls = std::make_unique<TLSConn>(std::move(conn), sctx, ssl, rbio, wbio);
  if (deadline) tls->SetDeadline(deadline);
  Result<> hs;
  {
    ContextWatch watch(ctx, *tls);
    hs = tls->Handshake(host);
  }
  if (!hs) {
    tls->Close();
    // Checked first so that a cancelled caller gets the context's error, not the I/O error the
    // handshake stopped with.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(hs.error());
  }
  // The deadline was for the handshake alone; left set, it would cut off later reads and writes.
  tls->SetDeadline(std::nullopt);
  return ConnPtr(std::move(tls));
}

}  // namespace qm::netclient
