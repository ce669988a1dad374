/*
 * Holds the in-memory Body and the loop that drains any Body. A read of 0 bytes marks the end for
 * both, and a mutex orders Read against a Close from another task.
 */
#include "netclient/http.h"

#include "netclient/errors.h"

namespace qm::netclient {

// ---------------------------------------------------------------------------
// Bodies

namespace {

class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrBodyClosed);
    // Becomes 0 once off_ reaches the size, which is how the end of the body is told.
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::string data_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<Body> StringBody(std::string data) { return std::make_shared<MemoryBody>(std::move(data)); }

Result<std::string> ReadAll(Body& body, int64_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t want = sizeof buf;
    if (limit >= 0) {
      // A limit of 0 returns before touching the body; with 2048 the first read asks for 2048
      // bytes, not 16384.
      if (static_cast<int64_t>(out.size()) >= limit) return out;
      want = std::min<size_t>(want, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    }
    QM_ASSIGN_OR_RETURN(size_t n, body.Read(buf, want));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace qm::netclient
