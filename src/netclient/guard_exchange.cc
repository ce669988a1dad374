/*
 * Carries out one HTTP/1.1 exchange on a connection of its own and hands back a response whose
 * body is read on demand. The request head is written after the dial and any TLS handshake, then
 * the answer's head is parsed line by line and decides how the body ends. Connection, context
 * watch and reader then move into the body object. The same reader must serve head and body,
 * because it may already hold body bytes when the head ends. Body reads remove the transfer
 * framing first and inflate gzip second.
 */
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "netclient/errors.h"
#include "netclient/guard.h"
#include "netclient/tls.h"
#include "text/quote.h"
#include "text/strings.h"
#include "url/net.h"
#include "url/url.h"

namespace qm::netclient {

namespace {


constexpr size_t kMaxResponseHead = 1 << 20;  // as Go's transport allows
constexpr size_t kMaxChunkLine = 4096;

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes of one connection, read ahead through a buffer.
class ConnReader {
 public:
  explicit ConnReader(Conn& c) : c_(c) {}

  size_t Buffered() const { return buf_.size() - off_; }
  // The pointer holds until the next Fill, which may move or clear the buffer.
  const char* Data() const { return buf_.data() + off_; }
  // Does not check n, so callers must keep it within Buffered().
  void Consume(size_t n) { off_ += n; }

  // Reads more; false at the end of the stream.
  Result<bool> Fill() {
    // Space is reclaimed once everything read has been consumed; until then new bytes go on the
    // end and off_ keeps its meaning.
    if (off_ > 0 && off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    char tmp[16384];
    QM_ASSIGN_OR_RETURN(size_t n, c_.Read(tmp, sizeof tmp));
    if (n == 0) return false;
    buf_.append(tmp, n);
    return true;
  }

  // One line without its CRLF (or LF); fails past limit bytes or at the end.
  Result<std::string> Line(size_t limit) {
    for (;;) {
      const char* p = static_cast<const char*>(std::memchr(Data(), '\n', Buffered()));
      if (p) {
        std::string line(Data(), static_cast<size_t>(p - Data()));
        Consume(line.size() + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Stops a peer that sends no newline from growing the buffer without end.
      if (Buffered() > limit) return Failf("net/http: response line too long");
      QM_ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Fail(Buffered() == 0 ? kErrEOF : kErrUnexpectedEOF);
    }
  }

 private:
  Conn& c_;
  std::string buf_;
  size_t off_ = 0;
};

// How the end of the body is found: at once, after a stated number of bytes, at a chunk of size
// zero, or when the peer closes.
enum class Framing { kNone, kLength, kChunked, kToEOF };

// The body: transfer framing, then gzip when the server used it.
class ExchangeBody : public Body {
 public:
  // The watch and the reader must refer to the connection passed here. Moving the pointer leaves
  // the connection object in place, so their references stay good.
  ExchangeBody(ConnPtr conn, std::unique_ptr<ContextWatch> watch, std::unique_ptr<ConnReader> reader,
               Framing framing, int64_t length, bool gzip)
      : conn_(std::move(conn)),
        watch_(std::move(watch)),
        reader_(std::move(reader)),
        framing_(framing),
        left_(length),
        gzip_(gzip) {
    if (gzip_) {
      std::memset(&z_, 0, sizeof z_);
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A failed setup
      // is reported by the first Read that needs it.
      z_ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
  }
  ~ExchangeBody() override {
    if (gzip_ && z_ok_) inflateEnd(&z_);
    // The watch refers to the connection, so it ends before the connection is closed.
    watch_.reset();
    conn_->Close();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_.load()) return Fail(kErrBodyClosed);
    // Without this, the gzip loop could go round forever with no room for output.
    if (n == 0) return size_t{0};
    if (!gzip_) return ReadFramed(buf, n);
    if (!z_ok_) return Failf("gzip: invalid header");
    // Inflate may use up input, such as the gzip header, without giving output. Returning zero
    // then would look like the end of the body, so the loop goes on until there are bytes, an end
    // or an error.
    for (;;) {
      if (z_end_) return size_t{0};
      if (z_.avail_in == 0) {
        QM_ASSIGN_OR_RETURN(size_t got, ReadFramed(zin_, sizeof zin_));
        // The framed body ended before the gzip stream did, so the data is cut short.
        if (got == 0) return Fail(kErrUnexpectedEOF);
        z_.next_in = reinterpret_cast<Bytef*>(zin_);
        z_.avail_in = static_cast<uInt>(got);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t out = std::min<size_t>(n, 1 << 30) - z_.avail_out;
      // The last bytes can arrive together with the end mark. They are returned now, and z_end_
      // makes the next Read return zero.
      if (rc == Z_STREAM_END)
        z_end_ = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return Failf("gzip: invalid data");
      if (out > 0) return out;
    }
  }

  void Close() override {
    // Set before the connection closes, so a Read that starts after that finds the flag. It is
    // atomic because Close may run on another thread than Read.
    closed_.store(true);
    conn_->Close();
  }

 private:
  Result<size_t> ReadFramed(char* buf, size_t n) {
    switch (framing_) {
      case Framing::kNone: return size_t{0};
      case Framing::kLength: {
        if (left_ <= 0) return size_t{0};
        QM_ASSIGN_OR_RETURN(size_t got, Raw(buf, std::min<size_t>(n, static_cast<size_t>(left_))));
        if (got == 0) return Fail(kErrUnexpectedEOF);
        left_ -= static_cast<int64_t>(got);
        return got;
      }
      case Framing::kToEOF: return Raw(buf, n);
      case Framing::kChunked: {
        if (chunks_done_) return size_t{0};
        // left_ starts at zero, so the first Read parses a size line. For "3\r\nabc\r\n0\r\n\r\n"
        // and a large enough buffer, that Read returns "abc"; the next takes the line end after
        // the data, sees size 0, reads the empty trailer line and returns zero.
        if (left_ <= 0) {
          if (started_) {
            QM_ASSIGN_OR_RETURN(std::string crlf, reader_->Line(kMaxChunkLine));
            if (!crlf.empty()) return Failf("malformed chunked encoding");
          }
          started_ = true;
          QM_ASSIGN_OR_RETURN(std::string line, reader_->Line(kMaxChunkLine));
          std::string_view size = text::TrimSpace(text::Cut(line, ";").before);
          int64_t v = 0;
          // Fifteen hex digits stay below 2^60, so v cannot overflow. Extensions after ';' are
          // dropped: "1a;x=1" gives 1 * 16 + 10 = 26.
          if (size.empty() || size.size() > 15) return Failf("malformed chunked encoding");
          for (char c : size) {
            int d = isDigit(c) ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
            if (d < 0) return Failf("malformed chunked encoding");
            v = v * 16 + d;
          }
          if (v == 0) {
            // Trailers up to the empty line.
            for (;;) {
              QM_ASSIGN_OR_RETURN(std::string t, reader_->Line(kMaxChunkLine));
              if (t.empty()) break;
            }
            chunks_done_ = true;
            return size_t{0};
          }
          left_ = v;
        }
        QM_ASSIGN_OR_RETURN(size_t got, Raw(buf, std::min<size_t>(n, static_cast<size_t>(left_))));
        if (got == 0) return Fail(kErrUnexpectedEOF);
        left_ -= static_cast<int64_t>(got);
        return got;
      }
    }
    return size_t{0};
  }

  // Buffered bytes first, then the connection.
  Result<size_t> Raw(char* buf, size_t n) {
    if (reader_->Buffered() == 0) {
      QM_ASSIGN_OR_RETURN(bool more, reader_->Fill());
      if (!more) return size_t{0};
    }
    const size_t k = std::min(n, reader_->Buffered());
    std::memcpy(buf, reader_->Data(), k);
    reader_->Consume(k);
    return k;
  }

  ConnPtr conn_;
  std::unique_ptr<ContextWatch> watch_;  // ends blocked reads when the call's context ends
  std::unique_ptr<ConnReader> reader_;
  Framing framing_;
  // Bytes still due in the body for kLength, or in the current chunk for kChunked.
  int64_t left_;
  bool started_ = false;
  bool chunks_done_ = false;
  bool gzip_;
  bool z_ok_ = false;
  bool z_end_ = false;
  z_stream z_{};
  // Compressed input lives here between Reads, since z_ keeps pointing into it until it is used
  // up.
  char zin_[16384];
  std::atomic<bool> closed_{false};
};

std::string requestURI(const url::URL& u) {
  std::string p = u.EscapedPath();
  if (p.empty()) p = "/";
  // force_query keeps a bare "?" whose query is empty.
  if (!u.raw_query.empty() || u.force_query) p += "?" + u.raw_query;
  return p;
}

// A failure once the context ended reads as the context's error.
Error contextual(const Context& ctx, Error e) {
  // Both errors stay in the chain, so Is finds the cancellation as well as the failure it caused.
  if (Error c = ctx.Err(); c && !Is(e, c)) return Error::WithCause(c.Message(), Error::Join({c, std::move(e)}));
  return e;
}

}  // namespace

Result<Response> guardedExchange(const Context& ctx, const Request& req, const GuardDialFunc& dial) {
  QM_ASSIGN_OR_RETURN(url::URL u, url::Parse(req.url));
  const bool tls = u.scheme == "https";
  if (u.Hostname().empty()) return Failf("http: no Host in request URL");
  std::string port = u.Port();
  if (port.empty()) port = tls ? "443" : "80";
  const std::string address = url::JoinHostPort(u.Hostname(), port);

  QM_ASSIGN_OR_RETURN(ConnPtr conn, dial(ctx, address));
  if (auto d = ctx.Deadline()) conn->SetDeadline(d);
  if (tls) {
    auto t = TLSClient(ctx, std::move(conn), u.Hostname(), ctx.Deadline());
    if (!t) return Fail(contextual(ctx, t.error()));
    conn = std::move(*t);
    // conn is now the TLS connection, while the earlier deadline was set on the one beneath it.
    if (auto d = ctx.Deadline()) conn->SetDeadline(d);
  }

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, requestURI(u), u.host);
  // A caller that sets its own Accept-Encoding gets the body as sent, without decoding.
  const bool askGzip = !req.header.Has("Accept-Encoding") && req.method != "HEAD";
  for (const auto& [k, v] : req.header.Fields()) head += k + ": " + v + "\r\n";
  if (askGzip) head += "Accept-Encoding: gzip\r\n";
  // Every exchange has its own connection, never reused.
  head += "Connection: close\r\n\r\n";

  // Made after TLS so it refers to the final connection, and before the write so a cancelled
  // context can interrupt that too.
  auto watch = std::make_unique<ContextWatch>(ctx, *conn);
  if (auto w = conn->Write(head); !w) return Fail(contextual(ctx, w.error()));
  auto reader = std::make_unique<ConnReader>(*conn);

  Response resp;
  for (;;) {
    size_t headBytes = 0;
    auto line = reader->Line(kMaxResponseHead);
    if (!line) return Fail(contextual(ctx, line.error()));
    auto [proto, status, found] = text::Cut(*line, " ");
    std::string_view codeText = text::Cut(status, " ").before;
    int code = 0;
    bool ok = found && proto.starts_with("HTTP/") && codeText.size() == 3;
    for (char c : codeText) {
      ok = ok && isDigit(c);
      code = code * 10 + (c - '0');
    }
    if (!ok) return Failf("malformed HTTP response {}", text::Quote(*line));
    // Starts afresh so that headers of an interim 1xx answer do not leak into the final one.
    resp = Response{};
    resp.status_code = code;
    resp.status = std::string(text::TrimSpace(status));
    resp.proto = std::string(proto);
    resp.url = req.url;
    for (;;) {
      auto h = reader->Line(kMaxResponseHead);
      if (!h) return Fail(contextual(ctx, h.error()));
      headBytes += h->size();
      if (headBytes > kMaxResponseHead)
        return Failf("net/http: server response headers exceeded {} bytes", kMaxResponseHead);
      if (h->empty()) break;
      auto [name, value, colon] = text::Cut(*h, ":");
      if (!colon) return Failf("malformed MIME header line: {}", *h);
      resp.header.Add(text::TrimSpace(name), std::string(text::TrimSpace(value)));
    }
    if (code >= 100 && code < 200 && code != 101) continue;  // 100 Continue and the like
    break;
  }

  // The order of these tests matters. A HEAD answer may state a length for a body that never
  // comes, so bodiless cases go first; chunked then wins over Content-Length, and with neither the
  // peer's close ends the body.
  Framing framing = Framing::kToEOF;
  int64_t length = -1;
  const int code = resp.status_code;
  if (req.method == "HEAD" || code == 204 || code == 304 || (code >= 100 && code < 200)) {
    framing = Framing::kNone;
  } else if (text::ToLowerASCII(resp.header.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    framing = Framing::kChunked;
    length = 0;
  } else if (std::string cl = resp.header.Get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    bool ok = cl.size() <= 18;
    for (char c : cl) {
      ok = ok && isDigit(c);
      v = v * 10 + (c - '0');
    }
    if (!ok) return Failf("bad Content-Length {}", text::Quote(cl));
    framing = Framing::kLength;
    length = v;
    resp.content_length = v;
  }
  const bool gzip =
      askGzip && framing != Framing::kNone && ascii::EqualFold(resp.header.Get("Content-Encoding"), "gzip");
  if (gzip) {
    // These headers describe the compressed form, which the caller does not see. The local length
    // is kept, because framing still counts compressed bytes.
    resp.header.Del("Content-Encoding");
    resp.header.Del("Content-Length");
    resp.content_length = -1;
    resp.uncompressed = true;
  }
  resp.body =
      std::make_shared<ExchangeBody>(std::move(conn), std::move(watch), std::move(reader), framing, length, gzip);
  return resp;
}

}  // namespace qm::netclient
